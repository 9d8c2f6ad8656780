#!/usr/bin/env bash
# CPU time per frame of `orvo-openni export` (docs/performance.md, "Export"):
# records a 640x480 recording of the virtual sensor once, then exports it with
# each choice of streams, every tool given in turn (to compare two builds
# under the same load), and prints the median and the least CPU time (user +
# system) per frame of the runs. Not part of CI.
#
#   tools/measure-export.sh [--runs N] [--frames N] [--work DIR] [TOOL ...]
#
# TOOL defaults to build/apps/orvo-openni/orvo-openni; a tool must sit in a
# build folder, where it finds the virtual sensor's user node.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs=5
frames=150
work="${TMPDIR:-/tmp}/orvo-measure-export"
tools=()
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --frames) frames="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
        *) tools+=("$1"); shift ;;
    esac
done
[ ${#tools[@]} -gt 0 ] || tools=("$root/build/apps/orvo-openni/orvo-openni")

mkdir -p "$work"
recording="$work/mid-$frames.oni"
if [ ! -f "$recording" ]; then
    OPEN_NI_INSTALL_PATH="$root/build/tests/tool/sensor" "${tools[0]}" record "$recording" --frames "$frames" >/dev/null
fi

printf '%-28s %-40s %10s %10s\n' streams tool 'median ms' 'least ms'
for streams in skeleton depth image labels depth,image,labels,skeleton; do
    declare -A times=()
    for ((run = 0; run < runs; run++)); do
        for tool in "${tools[@]}"; do
            rm -rf "$work/out"
            seconds=$(/usr/bin/time -f '%U %S' "$tool" export "$recording" --out "$work/out" --jobs 1 \
                --streams "$streams" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2}')
            times[$tool]+="$seconds "
        done
    done
    for tool in "${tools[@]}"; do
        # shellcheck disable=SC2086
        printf '%-28s %-40s %10s %10s\n' "$streams" "$(basename "$tool")" \
            "$(printf '%s\n' ${times[$tool]} | sort -g | awk -v f="$frames" '{a[NR] = $1} END {printf "%.1f", a[int((NR + 1) / 2)] * 1000 / f}')" \
            "$(printf '%s\n' ${times[$tool]} | sort -g | awk -v f="$frames" 'NR == 1 {printf "%.1f", $1 * 1000 / f}')"
    done
    unset times
done
rm -rf "$work/out"
