"""Exports many recordings on a Dask cluster, one task per recording.

    python3 -m orvo_openni.batch [--scheduler ADDRESS] RECORDING.oni... --out DIR
        [--retries N] [--workers N] [--tool PATH]
        [--streams S] [--cloud] [--from A] [--to B] [--every N] [--overwrite]
        [--format folder|mcap] [--image-format png|jpeg]

Each task runs `orvo-openni export RECORDING --out STAGING --jobs 1` as a
child process, so a crash or a kill of one export cannot take a worker down
and every file is the tool's own: DIR ends up as `orvo-openni export` leaves
it (docs/export.md). With no scheduler a local cluster of --workers processes
(default: the cores) runs the tasks.

Tasks are idempotent: a recording whose folder DIR/NAME is complete
(export.json present) is skipped; with --format mcap its file DIR/NAME.mcap,
which the tool writes under another name and renames once complete. Concurrent tasks cannot share DIR (the tool
locks its output folder), so each exports into a staging folder of its own
inside DIR, `.orvo-batch-RUN-NAME-XXXX/`, and moves DIR/NAME into place when
the tool ends; what the tool left for a failed recording is moved too, as a
local export leaves it. A worker that dies mid-task (killed, out of memory)
takes its export with it (the child gets SIGTERM when its worker goes) and
the scheduler runs the task on another worker; the run's staging folders
left behind are removed at the end.

Paths must mean the same on every worker (a shared file system), and the
workers must import this package (PYTHONPATH) and find the tool: --tool
PATH, else ORVO_OPENNI_TOOL in the worker's environment, else the build
tree's tool beside the package (build/apps/orvo-openni/orvo-openni for
build/python/orvo_openni), else orvo-openni on the worker's PATH.

Prints one line per recording as it ends and the failures with the tool's
message; exits 0 when every recording is exported or complete already, 1
when some failed, 2 on wrong arguments.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import uuid
from typing import Dict, List, Optional, Sequence

TOOL_VARIABLE = "ORVO_OPENNI_TOOL"
COMPLETE_MARKER = "export.json"
STAGING_PREFIX = ".orvo-batch-"


def find_tool(explicit: Optional[str] = None) -> str:
    """The export tool: the given path, else $ORVO_OPENNI_TOOL, else the build
    tree's beside this package, else orvo-openni on PATH."""
    if explicit:
        return explicit
    if os.environ.get(TOOL_VARIABLE):
        return os.environ[TOOL_VARIABLE]
    package = pathlib.Path(__file__).resolve().parent
    built = package.parent.parent / "apps" / "orvo-openni" / "orvo-openni"
    if built.is_file() and os.access(built, os.X_OK):
        return str(built)
    found = shutil.which("orvo-openni")
    if found is None:
        raise FileNotFoundError(f"no orvo-openni tool: give --tool PATH or set {TOOL_VARIABLE}, "
                                "or put orvo-openni on the workers' PATH")
    return found


def _complete(folder: pathlib.Path) -> bool:
    return (folder / COMPLETE_MARKER).is_file()


class ExportInterrupted(RuntimeError):
    """The export was stopped by a signal: worth running again (Dask's retries)."""


def export_one(recording: str, out: str, run: str, options: Sequence[str], tool: Optional[str] = None,
               overwrite: bool = False, output_format: str = "folder") -> Dict[str, str]:
    """One recording: the task each worker runs. Returns its outcome
    (recording, status exported / complete / failed, message); raises
    ExportInterrupted when a signal stopped the tool. `output_format` is the
    export's --format: a folder DIR/NAME, or a file DIR/NAME.mcap."""
    name = pathlib.Path(recording).stem
    mcap = output_format == "mcap"
    if mcap:
        name += ".mcap"
    target = pathlib.Path(out) / name
    complete = target.is_file() if mcap else _complete(target)
    if not overwrite and complete:
        return {"recording": recording, "status": "complete", "message": f"complete already in {target}"}
    staging = pathlib.Path(tempfile.mkdtemp(prefix=f"{STAGING_PREFIX}{run}-{name}-", dir=out))
    try:
        command = [find_tool(tool), "export", recording, "--out", str(staging), "--jobs", "1", *options]
        # The export ends (SIGTERM: it stops at a frame and cleans up) when the
        # worker thread that started it dies, e.g. with its worker killed:
        # util-linux's setpriv sets the parent-death signal before the tool runs.
        setpriv = shutil.which("setpriv")
        if setpriv is not None:
            command = [setpriv, "--pdeathsig", "TERM", "--", *command]
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, check=False)
        if result.returncode < 0 or result.returncode >= 128:
            raise ExportInterrupted(f"{recording}: the export was stopped by a signal ({result.returncode})")
        staged = staging / name
        if mcap and staged.is_file():
            os.replace(staged, target)  # the tool wrote it whole: it has its name only once complete
        elif staged.exists() and (overwrite or not _complete(target)):
            if target.exists():
                (target / COMPLETE_MARKER).unlink(missing_ok=True)  # a replacement stopped midway is redone
                shutil.rmtree(target)
            os.rename(staged, target)
        if result.returncode == 0:
            return {"recording": recording, "status": "exported", "message": f"exported into {target}"}
        errors = [line for line in result.stderr.splitlines() if line.startswith("orvo-openni:")]
        message = "\n".join(errors) or result.stderr.strip() or f"the tool exited {result.returncode}"
        return {"recording": recording, "status": "failed", "message": message}
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def _arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python3 -m orvo_openni.batch",
                                     description="Exports recordings on a Dask cluster, one task per recording.")
    parser.add_argument("recordings", nargs="+", metavar="RECORDING")
    parser.add_argument("--out", required=True, metavar="DIR")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1,
                        help="worker processes of the local cluster (default: the cores)")
    parser.add_argument("--retries", type=int, default=2,
                        help="runs more of a task whose export a signal stopped (default 2)")
    parser.add_argument("--tool", help=f"the orvo-openni tool (default: ${TOOL_VARIABLE}, the build's, PATH)")
    export = parser.add_argument_group("passed to orvo-openni export")
    export.add_argument("--streams")
    export.add_argument("--cloud", action="store_true")
    export.add_argument("--from", dest="first")
    export.add_argument("--to")
    export.add_argument("--every")
    export.add_argument("--overwrite", action="store_true")
    export.add_argument("--format", choices=("folder", "mcap"), default="folder")
    export.add_argument("--image-format", choices=("png", "jpeg"))
    arguments = parser.parse_args(argv)
    if arguments.workers < 1 or arguments.retries < 0:
        parser.error("--workers is at least 1 and --retries at least 0")
    names: Dict[str, pathlib.Path] = {}
    for recording in arguments.recordings:
        path = pathlib.Path(recording).resolve()
        if path.stem in names and names[path.stem] != path:
            parser.error(f"{names[path.stem]} and {path} would both export into {arguments.out}/{path.stem}")
        names[path.stem] = path
    return arguments


def _passed_on(arguments: argparse.Namespace) -> List[str]:
    options: List[str] = []
    for option, value in (("--streams", arguments.streams), ("--from", arguments.first), ("--to", arguments.to),
                          ("--every", arguments.every), ("--format", arguments.format),
                          ("--image-format", arguments.image_format)):
        if value is not None:
            options += [option, value]
    if arguments.cloud:
        options.append("--cloud")
    return options


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = _arguments(argv)
    import distributed  # only here: the tasks' module must import without it being needed

    out = pathlib.Path(arguments.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    # Absolute paths, unique, in the order given: they go to other processes.
    recordings = list(dict.fromkeys(str(pathlib.Path(r).resolve()) for r in arguments.recordings))
    run = uuid.uuid4().hex[:8]
    options = _passed_on(arguments)

    cluster = None
    if arguments.scheduler:
        try:
            client = distributed.Client(arguments.scheduler)
        except OSError as error:
            print(f"cannot reach the scheduler {arguments.scheduler}: {error}", file=sys.stderr)
            return 1
    else:
        cluster = distributed.LocalCluster(n_workers=arguments.workers, threads_per_worker=1,
                                           dashboard_address=None)
        client = distributed.Client(cluster)
    failed: List[Dict[str, str]] = []
    try:
        futures = {
            client.submit(export_one, recording, str(out), run, options, arguments.tool, arguments.overwrite,
                          arguments.format, pure=False, retries=arguments.retries, key=f"export-{run}-{index}"): recording
            for index, recording in enumerate(recordings)}
        done = 0
        for future in distributed.as_completed(futures):
            done += 1
            recording = futures[future]
            try:
                outcome = future.result()
            except Exception as error:  # the task raised every time, or its workers died (KilledWorker)
                outcome = {"recording": recording, "status": "failed", "message": f"{type(error).__name__}: {error}"}
            if outcome["status"] == "failed":
                failed.append(outcome)
            print(f"[{done}/{len(futures)}] {recording}: {outcome['status']}: {outcome['message']}", flush=True)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
        # What tasks on killed workers left behind.
        for leftover in out.glob(f"{STAGING_PREFIX}{run}-*"):
            shutil.rmtree(leftover, ignore_errors=True)

    print(f"{len(recordings)} recordings: {len(recordings) - len(failed)} done, {len(failed)} failed")
    for outcome in failed:
        print(f"failed: {outcome['recording']}: {outcome['message']}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
