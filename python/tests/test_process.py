"""Whole programs in a child process: the interpreter's exit with contexts, callbacks and daemon
threads still alive, a forked child, and waits across the interpreter lock. The assertions are on
the child's exit code and output; a child that hangs fails (see the child fixture)."""

import textwrap

import pytest

# Plays a recording with an end-of-file callback subscribed, then leaves the interpreter with the
# callback still held: by the library for the context's player (`with`), or with the context too.
PLAYED_WITH_A_CALLBACK = textwrap.dedent(
    """
    import sys
    import orvo_openni

    def play(context):
        player = orvo_openni.Player.find(context)
        player.playback_speed = 0
        player.on_end_of_file(lambda: print("end of file", flush=True))
        return sum(1 for _ in player.frames())

    if sys.argv[2] == "with":
        with orvo_openni.open_recording(sys.argv[1]) as context:
            print("played", play(context), flush=True)
    else:
        context = orvo_openni.open_recording(sys.argv[1])
        print("played", play(context), flush=True)
    """
)


@pytest.mark.parametrize("keep", ["with", "global"])
def test_a_program_with_a_played_recording_and_its_callback_exits(child, recorded, keep):
    from conftest import FRAMES

    done = child(PLAYED_WITH_A_CALLBACK, recorded[0], keep)
    assert (done.returncode, done.stdout) == (0, f"end of file\nplayed {FRAMES}\n"), done.stderr


# A daemon thread loops on the update when the main thread leaves: with frame reads only, with a
# user callback per update that reads frames, or with the end-of-file callback of a recording
# played in a loop (a callback running at nearly every update).
DAEMON_UPDATING_AT_EXIT = textwrap.dedent(
    """
    import sys
    import threading
    import orvo_openni

    kind, source = sys.argv[1], sys.argv[2]
    if kind == "recording":
        context = orvo_openni.open_recording(source)
        player = orvo_openni.Player.find(context)
        player.playback_speed = 0
        depth = orvo_openni.DepthGenerator.find(context)
        player.on_end_of_file(lambda: depth.frame())
    else:
        context = orvo_openni.Context(source)
        depth = orvo_openni.DepthGenerator.find(context)
        if kind == "users":
            users = orvo_openni.UserGenerator.find(context)
            users.on_user_entered(lambda user: depth.frame())
            users.on_user_left(lambda user: depth.frame())
        context.start()
    updated = threading.Event()

    def loop():
        while True:
            context.wait_and_update_all()
            depth.frame()
            updated.set()

    threading.Thread(target=loop, daemon=True).start()
    for _ in range(3):
        updated.wait()
        updated.clear()
    print("leaving", flush=True)
    """
)


@pytest.mark.parametrize("kind", ["frames", "users", "recording"])
def test_a_daemon_thread_updating_at_exit_leaves_a_clean_exit(child, configuration, recorded, kind):
    done = child(DAEMON_UPDATING_AT_EXIT, kind, recorded[0] if kind == "recording" else configuration)
    assert (done.returncode, done.stdout, done.stderr) == (0, "leaving\n", "")


# Forks while another thread updates the context (so its lock may be held at the fork). The child
# touches the parent's context and nodes (refused), disposes them (nothing happens) or leaves the
# `with` blocks with sys.exit(); the parent goes on with its context and recording afterwards.
FORKED = textwrap.dedent(
    """
    import os
    import sys
    import threading
    import orvo_openni

    mode, recording = sys.argv[2], sys.argv[3]
    with orvo_openni.Context(sys.argv[1]) as context, orvo_openni.Recorder(context, recording) as recorder:
        depth = orvo_openni.DepthGenerator.find(context)
        users = orvo_openni.UserGenerator.find(context)
        recorder.add_node(depth)
        subscription = users.on_user_left(print)
        context.start()
        stop = threading.Event()

        def loop():
            while not stop.is_set():
                context.wait_and_update_all()

        updater = threading.Thread(target=loop)
        updater.start()
        while depth.frame().frame_id < 2:
            pass
        pid = os.fork()
        if pid == 0:
            if mode == "touch":
                for call in (depth.frame, context.wait_and_update_all, lambda: orvo_openni.DepthGenerator(context),
                             users.users, recorder.record):
                    try:
                        call()
                    except orvo_openni.OpenNIError as error:
                        print("refused:", error, flush=True)
            elif mode == "dispose":
                subscription.unsubscribe()
                users.dispose()
                recorder.dispose()
                context.dispose()
                print("disposed", context.is_disposed, flush=True)
            sys.exit(0)  # in the `with` blocks: leaving them disposes the recorder and the context
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status), flush=True)
        stop.set()
        updater.join()
        before = depth.frame().frame_id
        context.wait_and_update_all()
        print("parent goes on", depth.frame().frame_id > before, flush=True)
    with orvo_openni.open_recording(recording) as played:
        print("recorded", orvo_openni.Player.find(played).number_of_frames("Depth") > 0, flush=True)
    """
)

@pytest.mark.parametrize("mode", ["touch", "dispose", "exit"])
def test_a_forked_child_is_refused_the_parent_context_and_exits(child, configuration, tmp_path, mode):
    done = child(FORKED, configuration, mode, tmp_path / "forked.oni")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[-3:] == ["child 0", "parent goes on True", "recorded True"]
    if mode == "touch":
        assert len(lines) == 8 and all(line.startswith("refused: Context belongs to process ") for line in lines[:5])
        assert "forked from it and cannot use it" in lines[0]
    else:
        assert lines[:-3] == (["disposed True"] if mode == "dispose" else [])


# The main thread unsubscribes while the callback runs on the updating thread; the callback needs
# the interpreter lock to finish after the unsubscribing call has begun (a profile hook sees the
# call start and lets the callback go on), so unsubscribe() must wait without that lock.
UNSUBSCRIBE_DURING_THE_CALLBACK = textwrap.dedent(
    """
    import sys
    import threading
    import orvo_openni

    with orvo_openni.open_recording(sys.argv[1]) as context:
        player = orvo_openni.Player.find(context)
        player.playback_speed = 0
        inside, unsubscribing, stop = threading.Event(), threading.Event(), threading.Event()
        calls = []

        def callback():
            calls.append("in")
            inside.set()
            unsubscribing.wait()
            calls.append("out")

        subscription = player.on_end_of_file(callback)

        def loop():
            while not stop.is_set():
                context.wait_and_update_all()

        updater = threading.Thread(target=loop)
        updater.start()
        inside.wait()

        def hook(frame, event, function):
            if event == "c_call" and getattr(function, "__name__", "") == "unsubscribe":
                unsubscribing.set()

        sys.setprofile(hook)
        subscription.unsubscribe()
        sys.setprofile(None)
        print("unsubscribed after", calls, flush=True)
        stop.set()
        updater.join()
    """
)


def test_unsubscribing_while_the_callback_runs_waits_without_the_interpreter_lock(child, recorded):
    done = child(UNSUBSCRIBE_DURING_THE_CALLBACK, recorded[0])
    assert (done.returncode, done.stdout) == (0, "unsubscribed after ['in', 'out']\n"), done.stderr
