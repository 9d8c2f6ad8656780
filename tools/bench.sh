#!/usr/bin/env bash
# Measures what the library costs over the same framework calls made by hand
# and prints one table (Markdown): per operation the time of one call through
# the library and by hand (median of the repetitions, Google Benchmark), then
# the instructions of one call under callgrind (fixed iterations, only the
# measured loops instrumented, the empty loop's own cost taken off). After it,
# the point cloud's throughput beside the machine's memory bandwidth. Last,
# frames per second of a loop reading everything (update, depth, image, users,
# 24 joints each) in Python and in C++ on the free-running virtual sensor
# (python/benchmarks/frame_loop.py, benchmarks/FrameLoop.cpp).
#
# A measurement, not a test: CI does not run it. Builds its own optimised tree
# (build-bench). Takes about ten minutes.
#
#   tools/bench.sh                 # every row
#   tools/bench.sh 'Depth|Event'   # the rows whose id the regular expression finds
#   REPETITIONS=3 tools/bench.sh   # fewer timed repetitions (default 5)
#   tools/bench.sh --loop          # only the Python and C++ loops (a minute)
set -euo pipefail
cd "$(dirname "$0")/.."
rows="${1:-.*}"
repetitions="${REPETITIONS:-5}"

tools/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_OPENNI_TOOL=OFF >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

frame_loop() {
  cmake --build build-bench -j 2 --target orvo_openni_python orvo_openni_frame_loop orvo_virtual_sensor >/dev/null
  tools/register-virtual-sensor.sh --quiet --pacing FreeRunning \
    --module build-bench/modules/virtual-sensor/libOrvoVirtualSensor.so "$work/sensor"
  echo "Timing the loop in Python and C++..." >&2
  echo
  echo '```'
  OPEN_NI_INSTALL_PATH="$work/sensor" PYTHONPATH=build-bench/python /usr/bin/python3 python/benchmarks/frame_loop.py \
    "$work/sensor/VirtualSensor.xml" --cpp build-bench/benchmarks/orvo_openni_frame_loop
  echo '```'
}
if [ "$rows" = "--loop" ]; then
  frame_loop
  exit
fi

cmake --build build-bench -j 2 --target orvo_openni_benchmarks >/dev/null
program=build-bench/benchmarks/orvo_openni_benchmarks

echo "Timing the table's rows ($repetitions repetitions)..." >&2
"$program" --benchmark_filter="^Table/($rows)/" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_out="$work/table.json" --benchmark_out_format=json >/dev/null 2>"$work/benchmark.log"
if [ "$rows" = ".*" ]; then
  echo "Timing the point cloud and memory bandwidth..." >&2
  "$program" --benchmark_filter='^(Cloud640x480|MemoryBandwidth)' --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true --benchmark_out="$work/cloud.json" --benchmark_out_format=json >/dev/null 2>"$work/benchmark.log"
fi

echo "Counting instructions under callgrind..." >&2
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/callgrind.out" \
  "$program" --instructions="^($rows)$" >"$work/rows.tsv" 2>"$work/valgrind.log" ||
  { cat "$work/valgrind.log" >&2; exit 1; }

/usr/bin/python3 - "$work" <<'EOF'
import glob, json, os, re, subprocess, sys

work = sys.argv[1]

def medians(path):
    """Median real time in ns (per iteration) and the counters of each benchmark."""
    if not os.path.exists(path):
        return {}
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    found = {}
    for b in json.load(open(path))["benchmarks"]:
        # A single repetition has no aggregates: its one run is the median.
        if b.get("aggregate_name", "median") != "median":
            continue
        name = re.sub(r"(/iterations:\d+)?(/min_time:[\d.]+)?(/real_time)?$", "", b["run_name"])
        found[name] = dict(b, ns=b["real_time"] * scale[b["time_unit"]])
    return found

times = medians(os.path.join(work, "table.json"))

# One dump per measured loop, named by the client request that made it.
counted = {}
request = "desc: Trigger: Client Request: "
for dump in glob.glob(os.path.join(work, "callgrind.out.*")):
    label = total = None
    for line in open(dump):
        if line.startswith(request):
            label = line[len(request):].strip()
        elif line.startswith("totals: "):
            total = int(line.split()[1])
    if label is not None and total is not None:
        counted[label] = total

rows = [line.rstrip("\n").split("\t") for line in open(os.path.join(work, "rows.tsv")) if line.strip()]
loop = next(r for r in rows if r[0] == "loop")
per_loop = counted["loop"] / int(loop[2])

def number(value, digits=1):
    return f"{value:,.{digits}f}" if value < 1000 else f"{value:,.0f}"

print("| operation | library ns | C ns | ratio | library instructions | C instructions | added | ratio |")
print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
for row_id, calls, iterations, name in (r for r in rows if r[0] != "loop"):
    calls, iterations = int(calls), int(iterations)
    ways = {}
    for way in ("library", "C"):
        ns = times.get(f"Table/{row_id}/{way}", {}).get("ns")
        instructions = (counted[f"{row_id}/{way}"] / iterations - per_loop) / calls
        ways[way] = (ns / calls if ns is not None else None, instructions)
    (lib_ns, lib_ir), (c_ns, c_ir) = ways["library"], ways["C"]
    time_part = (f"{number(lib_ns)} | {number(c_ns)} | {lib_ns / c_ns:.2f}" if lib_ns and c_ns else "- | - | -")
    ratio = f"{lib_ir / c_ir:.3f}" if c_ir > 0 else "-"
    print(f"| {name} | {time_part} | {number(lib_ir)} | {number(c_ir)} | {number(lib_ir - c_ir)} | {ratio} |")
print()
print(f"Instructions are per call (the rows of 24 joints per joint), less the measuring loop's own "
      f"{per_loop:.0f} per iteration. Times are medians, per call.")

cloud = medians(os.path.join(work, "cloud.json"))
if cloud:
    points = 640 * 480
    memory = cloud["MemoryBandwidth/1024"]["bytes_per_second"]
    print()
    print("| whole frame, 640x480 | per frame | points per second | bytes moved per second |")
    print("| --- | ---: | ---: | ---: |")
    for name, label in (("Cloud640x480/Points", "point cloud"), ("Cloud640x480/WithColours", "point cloud with colours")):
        b = cloud[name]
        print(f"| {label} | {b['ns'] / 1e3:,.0f} us | {b['items_per_second'] / 1e6:,.0f} M | "
              f"{b['bytes_per_second'] / 1e9:.2f} GB/s ({b['bytes_per_second'] / memory:.0%} of the copy's) |")
    print(f"| memory copy of 1 GiB (read + written) | | | {memory / 1e9:.2f} GB/s |")
    convert = times.get("Table/ToRealWorldFrame/C", {}).get("ns")
    computed = times.get("Table/PointCloud/library", {}).get("ns")
    if convert and computed:
        print()
        print(f"Per point: the cloud {computed / points:.2f} ns, the framework's ConvertProjectiveToRealWorld "
              f"{convert / points:.2f} ns: the cloud takes {computed / convert:.2f} of the conversion's time.")

model = re.search(r"Model name:\s*(.*)", subprocess.run(["lscpu"], capture_output=True, text=True).stdout)
print()
print(f"Machine: {model.group(1).strip() if model else 'unknown'}, {os.cpu_count()} cores.")
EOF

[ "$rows" != ".*" ] || frame_loop
