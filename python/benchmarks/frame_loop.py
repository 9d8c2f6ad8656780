"""Frames per second of a Python loop reading everything a tracking program
reads (an update, the depth and image frames as numpy arrays, the users and
24 joints of each), beside the same loop in C++, on the free-running virtual
sensor (every update renders the next frame at once, so the loop runs as fast
as sensor and reader allow). tools/bench.sh runs it:

    OPEN_NI_INSTALL_PATH=SENSOR PYTHONPATH=build/python /usr/bin/python3 \\
        python/benchmarks/frame_loop.py SENSOR/VirtualSensor.xml [--cpp build/benchmarks/orvo_openni_frame_loop]

with SENSOR a folder that `tools/register-virtual-sensor.sh --pacing FreeRunning`
filled. Both loops start from a fresh context and time the same frames of the
scene (after WARM_UP frames both people are tracked). Prints frames per second
on the clock and per second of the loop thread's CPU time (what the loop costs
its core, whatever else a shared machine runs; the virtual sensor also draws
on threads of its own), the margin over a real sensor's 30, then the loop
thread's CPU per frame in each step: the update (the framework's call, with
the virtual sensor's share of rendering the frame) and the reads.
"""

import argparse
import subprocess
import sys
import time

import orvo_openni

SENSOR_FPS = 30
WARM_UP = 250  # the scene's two people are tracked from about frame 200 to 450


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("configuration")
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--cpp", help="the C++ loop (orvo_openni_frame_loop), run beside")
    arguments = parser.parse_args()

    steps = ("update", "depth.frame()", "image.frame()", "users.users()", "skeleton() of each user")
    spent = dict.fromkeys(steps, 0.0)
    with orvo_openni.Context(arguments.configuration) as context:
        depth = orvo_openni.DepthGenerator.find(context)
        image = orvo_openni.ImageGenerator.find(context)
        users = orvo_openni.UserGenerator.find(context)

        def calibrated(user: int, success: bool) -> None:
            if success:
                users.start_skeleton_tracking(user)

        with users.on_user_entered(lambda user: users.request_skeleton_calibration(user, True)), \
                users.on_calibration_end(calibrated):
            context.start()
            for _ in range(WARM_UP):
                context.wait_and_update_all()
                depth.frame(), image.frame()
                for user in users.users():
                    users.skeleton(user)
            tracked = sum(users.is_skeleton_tracking(user) for user in users.users())

            clock = time.thread_time  # the steps: CPU of this thread
            start, cpu_start = time.perf_counter(), clock()
            for _ in range(arguments.frames):
                t0 = clock()
                context.wait_and_update_all()
                t1 = clock()
                depth.frame()
                t2 = clock()
                image.frame()
                t3 = clock()
                ids = users.users()
                t4 = clock()
                for user in ids:
                    users.skeleton(user)
                t5 = clock()
                for step, seconds in zip(steps, (t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4)):
                    spent[step] += seconds
            python_fps = arguments.frames / (time.perf_counter() - start)
            python_cpu_fps = arguments.frames / (clock() - cpu_start)

    reads = sum(spent.values()) - spent["update"]
    print(f"Python: {python_fps:.0f} frames/s on the clock, {python_cpu_fps:.0f} per second of its thread's CPU "
          f"({python_cpu_fps / SENSOR_FPS:.1f}x 30 fps)")
    print(f"(frames {WARM_UP} to {WARM_UP + arguments.frames}, {tracked} users tracked)")
    sys.stdout.flush()
    if arguments.cpp:
        subprocess.run([arguments.cpp, arguments.configuration, str(arguments.frames)], check=True)
    print("Per frame in Python, CPU of the loop's thread:")
    for step, seconds in spent.items():
        print(f"  {step:<26}{seconds / arguments.frames * 1e6:>10.1f} us")
    per_frame = reads / arguments.frames
    print(f"The reads alone: {per_frame * 1e6:.0f} us a frame, "
          f"{1 / per_frame:.0f} frames/s ({1 / per_frame / SENSOR_FPS:.0f}x 30 fps)")


if __name__ == "__main__":
    main()
