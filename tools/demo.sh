#!/usr/bin/env bash
# Installs, builds and runs orvo-openni track on the virtual sensor's two-person
# room for 22 seconds: people enter, are calibrated and tracked, and leave. The
# pictures and point cloud of the frame showing the most of the tracked users
# (both people, whole), and the joints of the whole run, go to demo-output/.
# Extra arguments go to the tool (for example --seconds 8).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target orvo_openni_tool
registry="$PWD/build/apps/orvo-openni/sensor"
OPEN_NI_INSTALL_PATH="$registry" build/apps/orvo-openni/orvo-openni track "$registry/VirtualSensor.xml" \
    --seconds 22 --out demo-output "$@"
