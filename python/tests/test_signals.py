"""Ctrl-C in a waiting loop ends it with KeyboardInterrupt, and `with` disposes the context."""

import os
import signal
import subprocess
import sys
import textwrap

LOOP = textwrap.dedent(
    """
    import sys
    import orvo_openni
    context = None
    try:
        with orvo_openni.Context(sys.argv[1]) as context:
            depth = orvo_openni.DepthGenerator.find(context)
            context.start()
            print("waiting", flush=True)
            while True:
                context.wait_and_update_all()
                depth.frame()
    except KeyboardInterrupt:
        print("interrupted", context.is_disposed, flush=True)
    """
)


def test_sigint_ends_a_waiting_loop_with_keyboard_interrupt(configuration):
    child = subprocess.Popen([sys.executable, "-c", LOOP, configuration], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert child.stdout.readline().strip() == "waiting"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out.strip() == "interrupted True"


# A Ctrl-C that arrives during a wait that then fails: KeyboardInterrupt, not the failure. The
# signal is sent by the end-of-file callback inside the failing update, straight from C (ctypes'
# kill), so that no Python code runs between it and the wait's return.
INTERRUPTED_FAILING_WAITS = textwrap.dedent(
    """
    import ctypes
    import functools
    import os
    import signal
    import sys
    import orvo_openni

    kill = functools.partial(ctypes.CDLL(None).kill, os.getpid(), signal.SIGINT)
    for kind in ("context", "node", "frames"):
        with orvo_openni.open_recording(sys.argv[1]) as context:
            player = orvo_openni.Player.find(context)
            depth = orvo_openni.DepthGenerator.find(context)
            player.playback_speed = 0
            player.repeat = False
            for _ in range(player.number_of_frames(depth)):
                context.wait_and_update_all()
            player.on_end_of_file(kill)
            wait = {"context": context.wait_and_update_all, "node": depth.wait,
                    "frames": lambda: next(player.frames())}[kind]
            try:
                wait()
                print(kind, "returned", flush=True)
            except BaseException as raised:
                print(kind, type(raised).__name__, flush=True)
    """
)


def test_ctrl_c_during_a_failing_wait_raises_keyboard_interrupt(child, recorded):
    done = child(INTERRUPTED_FAILING_WAITS, recorded[0])
    assert (done.returncode, done.stdout) == (
        0, "context KeyboardInterrupt\nnode KeyboardInterrupt\nframes KeyboardInterrupt\n"), done.stderr
