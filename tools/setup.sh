#!/usr/bin/env bash
# Installs what the project needs from Debian 12. Quiet when everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libopenni-dev libopenni0 libopenni-sensor-pointclouds0
  libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libspng-dev libdeflate-dev libisal-dev libjpeg62-turbo-dev libcli11-dev bsdutils
  locales clang-tidy clang-format
  clang libclang-rt-14-dev valgrind
  libyaml-cpp-dev
  doxygen
  pybind11-dev python3-pybind11 python3-numpy python3-pytest
  python3-open3d python3-mypy python3-distributed
  libboost-dev nlohmann-json3-dev
  libzstd-dev liblz4-dev
  chromium nodejs
  openni-utils dpkg-dev file lintian
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Debian's npm, unless a node that brings its own is installed.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A comma-decimal locale for the text-form tests; they skip with a message without it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ -f /etc/locale.gen ]; then
    $sudo sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
    $sudo locale-gen >/dev/null 2>&1 || true
  fi
fi

# The viewer's page: three.js (served by `orvo-openni view`) and the browser
# driver of its tests, as pinned by the lock file; skipped when installed from it.
web="$(cd "$(dirname "$0")/.." && pwd)/apps/orvo-openni/view/web"
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$web/package-lock.json" "$web/node_modules/.installed-lock.json"
fi

# The independent MCAP and ROS 2 message readers of the export's and convert's
# tests (@mcap/core, @foxglove/rosmsg2-serialization), as pinned by their lock file.
ros2="$(cd "$(dirname "$0")/.." && pwd)/tests/ros2"
if ! cmp -s "$ros2/package-lock.json" "$ros2/node_modules/.installed-lock.json" 2>/dev/null; then
  (cd "$ros2" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$ros2/package-lock.json" "$ros2/node_modules/.installed-lock.json"
fi
