#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang in build-fuzz and
# runs each for the given number of seconds (default 300), starting from the
# committed seeds in tests/fuzz/corpus and from what earlier runs here found
# (build-fuzz/corpus). Prints the executions of each; a broken property leaves
# the input in build-fuzz/artifacts and fails the script.
#
#   tools/fuzz.sh          # five minutes each
#   tools/fuzz.sh 15       # what tools/test.sh runs
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: tools/fuzz.sh [seconds per harness]" >&2; exit 2; }
root="$(pwd)"
build="$root/build-fuzz"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DORVO_OPENNI_FUZZ=ON \
  -DBUILD_TESTING=OFF -DORVO_OPENNI_BENCHMARKS=OFF -DORVO_OPENNI_TOOL=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvo_openni_fuzzers

# The recording-file harness starts from a recording the framework makes now
# and from that recording damaged field by field; without them it would
# start from nothing, so a failure here fails the run.
# The framework mismatches new and delete of its own (never ours): allowed here, as in the tests.
ASAN_OPTIONS=alloc_dealloc_mismatch=0:new_delete_type_mismatch=0:detect_leaks=0 "$build/tests/fuzz/orvo_openni_make_oni_seeds" "$build/seeds/recording-file" || {
  echo "fuzz.sh: no seed recordings made for the recording-file harness" >&2
  exit 1
}
echo "== recording-file seeds: $(find "$build/seeds/recording-file" -name '*.oni' | wc -l) recordings"
# The MCAP harness starts from files the formats' writer makes now, and damaged copies.
"$build/tests/fuzz/orvo_openni_make_mcap_seeds" "$build/seeds/mcap-reader" || {
  echo "fuzz.sh: no seed files made for the mcap-reader harness" >&2
  exit 1
}
echo "== mcap-reader seeds: $(find "$build/seeds/mcap-reader" -name '*.mcap' | wc -l) files"

summary=()
status=0
for name in general-number status-text configuration-path recording-file mcap-reader; do
  program="$build/tests/fuzz/orvo_openni_fuzz_${name//-/_}"
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  seeds="$root/tests/fuzz/corpus/$name"
  [[ -d "$seeds" ]] || seeds="$build/seeds/$name"
  mkdir -p "$seeds"
  log="$build/fuzz-$name.log"
  echo "== $name: ${seconds}s"
  # -timeout: a path that blocks (a FIFO opened for reading) is a failure, not a hang.
  if "$program" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1; then
    result="ok"
  else
    result="FAILED (see $log and $artifacts)"
    status=1
    tail -n 40 "$log" >&2
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  summary+=("$name: ${runs:-?} executions in ${seconds}s, $result")
done
printf '%s\n' "${summary[@]}"
exit "$status"
