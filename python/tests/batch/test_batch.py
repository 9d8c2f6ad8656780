"""Batch export on Dask (orvo_openni.batch) against a real scheduler and two
worker processes on loopback, and the exported intrinsics through Open3D.

Run by CTest (orvo_openni_python_batch_tests) with the tool in
ORVO_OPENNI_TOOL (the fixture `tool`) and the free-running virtual sensor
(`configuration`); the recordings are made here with the tool's record.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

import numpy
import pytest

import orvo_openni

GOOD = ["first", "second", "third", "fourth"]
FRAMES = 20


@pytest.fixture(scope="module")
def recordings(tmp_path_factory, tool, configuration):
    """Four recordings of the virtual sensor and one cut short (unplayable)."""
    folder = tmp_path_factory.mktemp("recordings")
    for name in GOOD:
        subprocess.run([tool, "record", str(folder / f"{name}.oni"), configuration, "--frames", str(FRAMES)],
                       check=True, capture_output=True)
    whole = (folder / GOOD[0]).with_suffix(".oni").read_bytes()
    (folder / "cut.oni").write_bytes(whole[: len(whole) // 3])
    return [folder / f"{name}.oni" for name in GOOD] + [folder / "cut.oni"]


@pytest.fixture(scope="module")
def local_export(tmp_path_factory, tool, recordings):
    """The same recordings exported by the tool alone, in one process."""
    out = tmp_path_factory.mktemp("local")
    result = subprocess.run([tool, "export", *map(str, recordings), "--out", str(out), "--jobs", "1"],
                            capture_output=True, text=True)
    assert result.returncode == 1, result.stderr  # the cut recording fails
    return out


def tree(folder):
    """Every file and folder below `folder` (hidden ones too): relative path -> bytes (None for a folder)."""
    return {str(path.relative_to(folder)): None if path.is_dir() else path.read_bytes()
            for path in sorted(folder.rglob("*"))}


class Cluster:
    """A scheduler and two workers, each its own process, on 127.0.0.1."""

    def __init__(self, folder):
        self.processes = []
        scheduler_file = folder / "scheduler.json"
        self.scheduler = self.start(["dask-scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                     "--scheduler-file", str(scheduler_file)], folder / "scheduler.log")
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() or not scheduler_file.read_text().strip():
            assert self.scheduler.poll() is None, (folder / "scheduler.log").read_text()
            assert time.monotonic() < deadline, "the scheduler wrote no address"
            time.sleep(0.1)
        self.address = json.loads(scheduler_file.read_text())["address"]
        # No nanny: a killed worker stays dead (a nanny would start it again),
        # so its task must finish on the other worker.
        self.workers = [self.start(["dask-worker", self.address, "--host", "127.0.0.1", "--nthreads", "1",
                                    "--no-nanny", "--no-dashboard", "--local-directory", str(folder / f"w{i}")],
                                   folder / f"worker{i}.log") for i in range(2)]
        import distributed
        with distributed.Client(self.address, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)

    def start(self, command, log):
        process = subprocess.Popen(command, stdout=log.open("w"), stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture
def cluster(tmp_path):
    started = Cluster(tmp_path)
    try:
        yield started
    finally:
        started.close()


def driver(arguments, **popen):
    return subprocess.Popen([sys.executable, "-m", "orvo_openni.batch", *arguments], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL, **popen)


def exports_of(pid):
    import psutil
    try:
        return [child for child in psutil.Process(pid).children(recursive=True)
                if child.name() == "orvo-openni"]
    except psutil.NoSuchProcess:
        return []


def test_a_worker_killed_mid_run_leaves_the_tree_of_a_local_export(cluster, tmp_path, recordings, local_export):
    import psutil
    out = tmp_path / "out"
    run = driver(["--scheduler", cluster.address, *map(str, recordings), "--out", str(out)])
    # Kill a worker while its export runs.
    deadline = time.monotonic() + 60
    victim = None
    while victim is None:
        assert run.poll() is None, "the run ended before a worker could be killed: " + run.communicate()[0]
        assert time.monotonic() < deadline, "no worker started an export"
        victim = next((w for w in cluster.workers if exports_of(w.pid)), None)
        time.sleep(0.02)
    orphans = exports_of(victim.pid)
    victim.send_signal(signal.SIGKILL)
    victim.wait()
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 1, stdout + stderr
    # Its export ended with it (parent-death signal), not left writing.
    gone, alive = psutil.wait_procs(orphans, timeout=20)
    assert not alive

    lines = stdout.splitlines()
    for recording in recordings[:-1]:
        assert any(line.endswith(f"{recording}: exported: exported into {out / recording.stem}") for line in lines), \
            stdout
    cut = recordings[-1]
    assert f"failed: {cut}: orvo-openni: cannot export {cut}" in stderr
    assert "repair" in stderr  # the tool's own message, pointing to the repair
    assert "4 done, 1 failed" in stdout
    # Byte for byte what the tool alone writes (no file carries a time), and
    # no staging folder of the run left, the killed worker's included.
    assert tree(out) == tree(local_export)

    # Again, on the one worker left: a folder left incomplete (no export.json,
    # as a stopped export leaves it) is redone, a complete one kept as it is
    # (even changed) and the rest complete already.
    first, second = recordings[0], recordings[1]
    (out / first.stem / "export.json").unlink()
    (out / second.stem / "frames.csv").write_text("changed\n")
    again = driver(["--scheduler", cluster.address, *map(str, recordings), "--out", str(out)])
    stdout, stderr = again.communicate(timeout=120)
    assert again.returncode == 1, stdout + stderr
    assert f"{first}: exported" in stdout, stdout
    assert stdout.count(": complete: complete already in ") == len(GOOD) - 1, stdout
    assert (out / second.stem / "frames.csv").read_text() == "changed\n"
    # --overwrite replaces a complete folder.
    again = driver(["--scheduler", cluster.address, str(second), "--out", str(out), "--overwrite"])
    stdout, stderr = again.communicate(timeout=120)
    assert again.returncode == 0, stdout + stderr
    assert tree(out) == tree(local_export)


def test_the_format_passes_through_to_one_mcap_file_per_recording(cluster, tmp_path, tool, recordings):
    good = recordings[:2]
    local = tmp_path / "local"
    subprocess.run([tool, "export", *map(str, good), "--out", str(local), "--jobs", "1", "--format", "mcap"],
                   check=True, capture_output=True)
    out = tmp_path / "out"
    run = driver(["--scheduler", cluster.address, *map(str, good), "--out", str(out), "--format", "mcap"])
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 0, stdout + stderr
    # The tool's own files, byte for byte, and nothing else (no staging folder left).
    assert tree(out) == tree(local)
    again = driver(["--scheduler", cluster.address, *map(str, good), "--out", str(out), "--format", "mcap"])
    stdout, stderr = again.communicate(timeout=120)
    assert again.returncode == 0 and stdout.count(": complete: complete already in ") == len(good), stdout + stderr


def test_wrong_arguments_are_refused_before_any_work(tmp_path, recordings):
    other = tmp_path / "elsewhere"
    other.mkdir()
    shutil.copy(recordings[0], other / recordings[0].name)
    run = driver([str(recordings[0]), str(other / recordings[0].name), "--out", str(tmp_path / "out")])
    stdout, stderr = run.communicate(timeout=60)
    assert run.returncode == 2 and "would both export into" in stderr
    assert not (tmp_path / "out").exists()


def test_the_intrinsics_rebuild_the_librarys_point_cloud_through_open3d(recordings, local_export):
    import open3d

    index = 10
    recording = recordings[0]
    folder = local_export / recording.stem
    intrinsic = open3d.io.read_pinhole_camera_intrinsic(str(folder / "intrinsics.json"))
    depth_png = open3d.io.read_image(str(folder / "depth" / f"{index:06}.png"))
    image_png = open3d.io.read_image(str(folder / "image" / f"{index:06}.png"))
    rgbd = open3d.geometry.RGBDImage.create_from_color_and_depth(
        image_png, depth_png, depth_scale=1000.0, depth_trunc=1e6, convert_rgb_to_intensity=False)
    rebuilt = numpy.asarray(open3d.geometry.PointCloud.create_from_rgbd_image(rgbd, intrinsic).points)

    with orvo_openni.open_recording(recording) as context:
        player = orvo_openni.Player.find(context)
        player.playback_speed = 0
        depth = orvo_openni.DepthGenerator.find(context)
        cloud = orvo_openni.PointCloud()
        for frame in player.frames(depth):
            if frame.frame_id == index:
                assert numpy.array_equal(frame, numpy.asarray(depth_png))  # the same frame
                cloud.compute(depth)
                break
    points = cloud.points().reshape(-1, 3)
    library = points[~numpy.isnan(points[:, 2])]
    assert len(library) == len(rebuilt) > 100000
    # Open3D: metres, Y down; the library: millimetres, Y up.
    difference = numpy.abs(rebuilt * 1000 * numpy.array([1, -1, 1]) - library)
    assert difference.max() < 1.0, difference.max()
