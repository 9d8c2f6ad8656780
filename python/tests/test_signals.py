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
