"""Exports many recordings on a Dask cluster, one task per recording.

    python3 -m orvo_openni.batch [--scheduler ADDRESS] RECORDING.oni... --out DIR
        [--retries N] [--workers N] [--tool PATH]
        [--streams S] [--cloud] [--from A] [--to B] [--every N] [--overwrite]
        [--format folder|mcap] [--image-format png|jpeg]

The arguments are checked first by the tool itself (`orvo-openni export
... --check`, run where the driver runs): wrong ones are refused with its
message and exit code before any cluster starts.

Each task runs `orvo-openni export RECORDING --out DIR --jobs 1` as a child
process, so a crash or a kill of one export cannot take a worker down, and
every file, and every file removed or kept, is the tool's own: DIR ends up as
`orvo-openni export` of the same arguments leaves it (docs/export.md). The
tool locks DIR shared and each recording's folder on its own, so the tasks
share DIR. With no scheduler a local cluster of --workers processes
(default: the cores) runs the tasks.

Tasks are idempotent: a recording whose folder DIR/NAME is complete
(export.json present) is skipped, and with --format mcap one whose file
DIR/NAME.mcap is there (the tool writes it under another name and renames it
once complete). A worker that dies mid-task (killed, out
of memory) takes its export with it (the child gets SIGTERM when its worker
goes) and the scheduler runs the task on another worker; an export stopped
by a signal is run again (--retries).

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
import fcntl
import os
import pathlib
import shutil
import subprocess
import sys
import time
import uuid
from typing import Dict, List, Optional, Sequence

TOOL_VARIABLE = "ORVO_OPENNI_TOOL"
COMPLETE_MARKER = "export.json"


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


def folder_name(recording: str) -> str:
    """The folder of a recording in DIR, as the tool names it: the file name
    as given (a link's own name) without ".oni"."""
    return os.path.basename(recording)[:-4]


class ExportInterrupted(RuntimeError):
    """The export was stopped by a signal: worth running again (Dask's retries)."""


def _wait_until_free(folder: pathlib.Path, seconds: float = 60) -> None:
    """Waits, for a while, until no export holds the recording's folder: a
    task run again after its worker died may find the dead worker's export
    still stopping (it got SIGTERM), which would refuse it as in use."""
    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return  # not made yet: nobody exports into it
    try:
        deadline = time.monotonic() + seconds
        while True:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() > deadline:
                    return  # the tool says who holds it
                time.sleep(0.1)
    finally:
        os.close(descriptor)  # the lock goes with it


def export_one(recording: str, out: str, options: Sequence[str], tool: Optional[str] = None,
               overwrite: bool = False, output_format: Optional[str] = None) -> Dict[str, str]:
    """One recording: the task each worker runs. Returns its outcome
    (recording, status exported / complete / failed, message); raises
    ExportInterrupted when a signal stopped the tool. `output_format` is the
    export's --format: a folder DIR/NAME (the default), or a file DIR/NAME.mcap."""
    if output_format == "mcap":
        target = pathlib.Path(out) / (folder_name(recording) + ".mcap")
        complete = target.is_file()
    else:
        target = pathlib.Path(out) / folder_name(recording)
        complete = _complete(target)
    if not overwrite and complete:
        return {"recording": recording, "status": "complete", "message": f"complete already in {target}"}
    _wait_until_free(target)
    # Straight into DIR: the tool locks DIR shared and the recording's folder
    # alone, so tasks of other recordings run beside it, and what it removes
    # and keeps in the folder (a user's own files) is the tool's own rule.
    command = [find_tool(tool), "export", recording, "--out", out, "--jobs", "1", *options]
    if overwrite:
        command.append("--overwrite")
    # The export ends (SIGTERM: it stops at a frame and cleans up) when the
    # worker thread that started it dies, e.g. with its worker killed:
    # util-linux's setpriv sets the parent-death signal before the tool runs.
    setpriv = shutil.which("setpriv")
    if setpriv is not None:
        command = [setpriv, "--pdeathsig", "TERM", "--", *command]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, check=False)
    if result.returncode < 0 or result.returncode >= 128:
        raise ExportInterrupted(f"{recording}: the export was stopped by a signal ({result.returncode})")
    if result.returncode == 0:
        return {"recording": recording, "status": "exported", "message": f"exported into {target}"}
    errors = [line for line in result.stderr.splitlines() if line.startswith("orvo-openni:")]
    message = "\n".join(errors) or result.stderr.strip() or f"the tool exited {result.returncode}"
    return {"recording": recording, "status": "failed", "message": message}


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
    export.add_argument("--format")
    export.add_argument("--image-format")
    arguments = parser.parse_args(argv)
    if arguments.workers < 1 or arguments.retries < 0:
        parser.error("--workers is at least 1 and --retries at least 0")
    return arguments


def _passed_on(arguments: argparse.Namespace) -> List[str]:
    options: List[str] = []
    for option, value in (("--streams", arguments.streams), ("--from", arguments.first), ("--to", arguments.to),
                          ("--every", arguments.every), ("--format", arguments.format),
                          ("--image-format", arguments.image_format)):
        if value is not None:
            options += [f"{option}={value}"]  # one word: a value may start with "-"
    if arguments.cloud:
        options.append("--cloud")
    return options


def _check(tool: str, arguments: argparse.Namespace, options: Sequence[str]) -> int:
    """The tool's own checks of the same arguments (export --check), before
    any cluster: its message and exit code when it refuses them; DIR is made."""
    command = [tool, "export", *arguments.recordings, "--out", arguments.out, *options, "--check"]
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, check=False)
    except OSError as error:
        print(f"cannot run the tool {tool}: {error}", file=sys.stderr)
        return 1
    if result.returncode != 0:
        sys.stderr.write(result.stderr or f"{tool} export --check exited {result.returncode}\n")
    return result.returncode


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = _arguments(argv)
    options = _passed_on(arguments)
    try:
        tool = find_tool(arguments.tool)
    except FileNotFoundError as error:
        print(error, file=sys.stderr)
        return 1
    refused = _check(tool, arguments, options)
    if refused != 0:
        return refused
    import distributed  # only here: the tasks' module must import without it being needed

    # Absolute paths, as given (a link keeps its own name, as the tool's
    # folder does): they go to other processes. One task per folder: the tool
    # has refused two files of one name, so these are one file given twice.
    out = os.path.abspath(arguments.out)
    folders: Dict[str, str] = {}
    for given in arguments.recordings:
        folders.setdefault(folder_name(given), os.path.abspath(given))
    recordings = list(folders.values())
    run = uuid.uuid4().hex[:8]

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
            client.submit(export_one, recording, out, options, arguments.tool, arguments.overwrite,
                          arguments.format, pure=False, retries=arguments.retries,
                          key=f"export-{run}-{index}"): recording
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

    print(f"{len(recordings)} recordings: {len(recordings) - len(failed)} done, {len(failed)} failed")
    for outcome in failed:
        print(f"failed: {outcome['recording']}: {outcome['message']}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
