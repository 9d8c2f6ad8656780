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


@pytest.fixture(scope="module")
def shared_cluster(tmp_path_factory):
    """One cluster for the cases that kill nothing."""
    started = Cluster(tmp_path_factory.mktemp("cluster"))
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


def while_exporting(run, act):
    """Calls act() while the run goes until it returns something (it found an
    export to act on), and returns that."""
    deadline = time.monotonic() + 60
    while True:
        assert run.poll() is None, "the run ended before an export was caught: " + run.communicate()[0]
        assert time.monotonic() < deadline, "no worker started an export"
        caught = act()
        if caught is not None:
            return caught
        time.sleep(0.02)


def test_a_worker_killed_mid_run_leaves_the_tree_of_a_local_export(cluster, tmp_path, recordings, local_export):
    import psutil
    out = tmp_path / "out"
    run = driver(["--scheduler", cluster.address, *map(str, recordings), "--out", str(out)])
    # Kill a worker while its export runs.
    victim = while_exporting(run, lambda: next((w for w in cluster.workers if exports_of(w.pid)), None))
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
    # nothing else: no hidden file of the killed worker's export left.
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


def test_an_export_stopped_by_a_signal_is_run_again(cluster, tmp_path, recordings, local_export):
    """The worker lives, its export is killed: the task is run again (on
    either worker) and the recording is exported, not reported failed."""
    import psutil
    out = tmp_path / "out"
    run = driver(["--scheduler", cluster.address, *map(str, recordings), "--out", str(out)])

    def kill_an_export():
        for export in (export for worker in cluster.workers for export in exports_of(worker.pid)):
            try:
                recording = next(argument for argument in export.cmdline() if argument.endswith(".oni"))
                export.send_signal(signal.SIGKILL)
                return recording
            except (psutil.NoSuchProcess, StopIteration):
                continue
        return None

    killed = while_exporting(run, kill_an_export)
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 1, stdout + stderr  # the cut recording alone
    assert all(worker.poll() is None for worker in cluster.workers)
    # Run again, it is exported (or found complete, when the kill came as it ended).
    assert "4 done, 1 failed" in stdout and f"failed: {killed}:" not in stderr, stdout + stderr
    # The killed export's hidden files are gone with the run that redid it.
    assert tree(out) == tree(local_export)


def link_beside(folder, target, name):
    folder.mkdir(exist_ok=True)
    (folder / name).symlink_to(target)
    return str(folder / name)


def incomplete_with_notes(out, recordings, tool):
    """DIR/first cut short by an earlier export, and a user's file in it."""
    (out / "first" / "depth").mkdir(parents=True)
    (out / "first" / "depth" / "000001.png").write_bytes(b"cut")
    (out / "first" / ".frames.csv.abcdef").write_text("index\n1")
    (out / "first" / "notes.txt").write_text("mine\n")
    return [str(recordings[0])]


def complete_with_notes(out, recordings, tool):
    """DIR/first complete, with a user's file in it, exported again with --overwrite."""
    subprocess.run([tool, "export", str(recordings[0]), "--out", str(out), "--streams", "depth", "--jobs", "1"],
                   check=True, capture_output=True)
    (out / "first" / "notes.txt").write_text("mine\n")
    (out / "first" / "labels").mkdir()
    (out / "first" / "labels" / "mine.txt").write_text("in the export's folder\n")
    return [str(recordings[0]), "--overwrite"]


def long_name(out, recordings, tool):
    """A legal file name of 240 characters."""
    folder = out.parent / "in"
    folder.mkdir(exist_ok=True)
    name = folder / ("n" * 236 + ".oni")
    if not name.exists():
        os.link(recordings[0], name)
    return [str(name), "--streams", "depth"]


def link_alone(out, recordings, tool):
    """A link exports under its own name, as the tool's folder is named."""
    return [link_beside(out.parent / "in", recordings[0], "linked.oni"), "--streams", "depth"]


def link_and_target(out, recordings, tool):
    """A link and its target: two names, two folders."""
    return [link_beside(out.parent / "in", recordings[0], "linked.oni"), str(recordings[0]), "--streams", "depth"]


def same_file_twice(out, recordings, tool):
    return [str(recordings[1]), str(recordings[1]), "--streams", "depth", "--from", "3", "--every", "4"]


@pytest.mark.parametrize("case", [incomplete_with_notes, complete_with_notes, long_name, link_alone, link_and_target,
                                  same_file_twice], ids=lambda case: case.__name__)
def test_the_batchs_dir_equals_the_tools_for_the_same_arguments(shared_cluster, tmp_path, tool, recordings, case):
    """Name for name and byte for byte, what a user left there included."""
    results = {}
    for who in ("tool", "batch"):
        out = tmp_path / who / "out"
        out.mkdir(parents=True)
        arguments = case(out, recordings, tool)
        if who == "tool":
            run = subprocess.run([tool, "export", *arguments, "--out", str(out), "--jobs", "1"], capture_output=True,
                                 text=True, stdin=subprocess.DEVNULL)
            code, output = run.returncode, run.stdout + run.stderr
        else:
            started = driver(["--scheduler", shared_cluster.address, *arguments, "--out", str(out)])
            stdout, stderr = started.communicate(timeout=120)
            code, output = started.returncode, stdout + stderr
        results[who] = code, tree(out), output
    assert results["batch"][0] == results["tool"][0] == 0, results["tool"][2] + results["batch"][2]
    assert sorted(results["batch"][1]) == sorted(results["tool"][1])
    assert results["batch"][1] == results["tool"][1]
    if case in (incomplete_with_notes, complete_with_notes):
        assert results["batch"][1]["first/notes.txt"] == b"mine\n"


def test_the_format_passes_through_to_one_mcap_file_per_recording(cluster, tmp_path, tool, recordings):
    good = recordings[:2]
    local = tmp_path / "local"
    subprocess.run([tool, "export", *map(str, good), "--out", str(local), "--jobs", "1", "--format", "mcap"],
                   check=True, capture_output=True)
    out = tmp_path / "out"
    run = driver(["--scheduler", cluster.address, *map(str, good), "--out", str(out), "--format", "mcap"])
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 0, stdout + stderr
    # The tool's own files, byte for byte, and nothing else.
    assert tree(out) == tree(local)
    again = driver(["--scheduler", cluster.address, *map(str, good), "--out", str(out), "--format", "mcap"])
    stdout, stderr = again.communicate(timeout=120)
    assert again.returncode == 0 and stdout.count(": complete: complete already in ") == len(good), stdout + stderr


def test_wrong_arguments_are_refused_with_the_tools_message_before_any_cluster(tmp_path, tool, recordings):
    other = tmp_path / "elsewhere"
    other.mkdir()
    shutil.copy(recordings[0], other / recordings[0].name)
    for name in (".oni", "...oni"):
        shutil.copy(recordings[0], other / name)
    (tmp_path / "afile").write_text("a file, not a folder\n")
    first, out = str(recordings[0]), str(tmp_path / "out")
    cases = [
        [first, "--out", out, "--every", "0"],
        [first, "--out", out, "--streams", "bogus"],
        [first, "--out", out, "--from", "0"],
        [first, "--out", out, "--from", "9", "--to", "3"],
        [first, "--out", out, "--format", "bogus"],
        [first, str(other / recordings[0].name), "--out", out],
        [str(other / ".oni"), "--out", out],
        [str(other / "...oni"), "--out", out],
        [first, "--out", str(tmp_path / "afile")],
    ]
    for arguments in cases:
        expected = subprocess.run([tool, "export", *arguments], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL)
        said = expected.stderr.splitlines()
        assert expected.returncode in (1, 2) and said, (arguments, expected.stderr)
        # A scheduler that cannot be reached: the checks come before any cluster.
        run = driver(["--scheduler", "tcp://127.0.0.1:9", *arguments])
        stdout, stderr = run.communicate(timeout=120)
        assert run.returncode == expected.returncode, (arguments, stdout, stderr)
        assert said[0] in stderr.splitlines(), (arguments, expected.stderr, stderr)
        assert "Traceback" not in stderr and "scheduler" not in stderr, stderr
        assert not (tmp_path / "out" / recordings[0].stem).exists()
    assert (tmp_path / "afile").read_text() == "a file, not a folder\n"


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
