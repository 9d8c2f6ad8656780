"""Fixtures of the orvo_openni tests: the virtual sensor's private registry
(OPEN_NI_INSTALL_PATH, set by CTest) and its configuration."""

import os
import subprocess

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


@pytest.fixture
def context(configuration):
    """A started context on the virtual sensor, disposed after the test."""
    with orvo_openni.Context(configuration) as context:
        context.start()
        yield context
