"""Fixtures of the orvo_openni tests: the virtual sensor's private registry
(OPEN_NI_INSTALL_PATH, set by CTest) and its configuration."""

import contextlib
import os
import subprocess
import sys
import threading

import pytest

import orvo_openni


def _required(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run the tests through ctest (label runtime)")
    return value


@pytest.fixture(scope="session")
def configuration():
    """The virtual sensor's configuration: depth, image, user and scene nodes, free-running."""
    _required("OPEN_NI_INSTALL_PATH")
    return _required("ORVO_OPENNI_TEST_CONFIG")


@pytest.fixture(scope="session")
def tool():
    """The orvo-openni command-line tool (the batch tests)."""
    return _required("ORVO_OPENNI_TOOL")


@pytest.fixture(scope="session")
def reference():
    """Runs the C++ reader on a configuration for some updates; one tuple of ints per update."""
    program = _required("ORVO_OPENNI_TEST_REFERENCE")

    def run(config, updates):
        out = subprocess.run([program, config, str(updates)], check=True, capture_output=True, text=True).stdout
        return [tuple(int(v) for v in line.split()) for line in out.splitlines()]

    return run


@contextlib.contextmanager
def repeating_on_another_thread(step):
    """Calls step() over and over on another thread while the `with` block runs; what it raised
    is raised when the block ends."""
    stop, errors = threading.Event(), []

    def loop():
        try:
            while not stop.is_set():
                step()
        except Exception as error:  # noqa: BLE001 - handed to the test
            errors.append(error)

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
    if errors:
        raise errors[0]


@pytest.fixture(scope="session")
def child():
    """Runs a Python program in a child process and returns its CompletedProcess (text output).
    A child that does not end within a generous bound (a safety net for a hang, never a
    measure) is killed and fails the test."""

    def run(program, *arguments):
        try:
            return subprocess.run([sys.executable, "-c", program, *map(str, arguments)], capture_output=True,
                                  text=True, env=os.environ, timeout=120)
        except subprocess.TimeoutExpired as expired:
            pytest.fail(f"the child did not exit (hung); its output so far: {expired.stdout!r} {expired.stderr!r}")

    return run


FRAMES = 6  # in the recording of `recorded`


@pytest.fixture(scope="session")
def recorded(tmp_path_factory, configuration):
    """A recording of FRAMES depth and image frames of the virtual sensor, and the depth
    frames' (frame id, timestamp, sum of pixels) as read live."""
    path = tmp_path_factory.mktemp("recording") / "session.oni"
    live = []
    with orvo_openni.Context(configuration) as context:
        depth = orvo_openni.DepthGenerator.find(context)
        image = orvo_openni.ImageGenerator.find(context)
        context.start()
        context.wait_and_update_all()
        with orvo_openni.Recorder(context, path) as recorder:
            recorder.add_node(depth)
            recorder.add_node(image, orvo_openni.Codec.UNCOMPRESSED)
            recorder.record()
            live.append(depth.frame())
            for _ in range(FRAMES - 1):
                context.wait_and_update_all()
                live.append(depth.frame())
        assert recorder.is_disposed and recorder.file_name == str(path)
    return path, live


@pytest.fixture
def context(configuration):
    """A started context on the virtual sensor, disposed after the test."""
    with orvo_openni.Context(configuration) as context:
        context.start()
        yield context
