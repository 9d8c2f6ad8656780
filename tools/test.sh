#!/usr/bin/env bash
# Installs, builds and runs every test: once in a build optimised as a user's
# Release build is (-O3), with line tables for valgrind's reports and the API
# reference built from the headers (then the configuration-path tests as an
# unprivileged user, and valgrind memcheck), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the call-level tests once more under
# ThreadSanitizer; then the Debian packages' install test, the fuzzers for a
# short time each, and clang-tidy.
# Warnings are errors in every build (ORVO_OPENNI_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
jobs=$(nproc)

# ccache keeps the objects of earlier runs on this machine; relative to the
# checkout, so a fresh clone in another folder reuses them. Not for clang-tidy's
# build, which must compile (and check) every source.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# -O3 as in Release, where GCC warns of what it does not see at -O2; -g1 is
# enough for valgrind's reports (functions and lines) at a fraction of -g's cost.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_OPENNI_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O3 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O3 -g1 -DNDEBUG" "${launcher[@]}"
cmake --build build -j "$jobs"
# The API reference of include/ (Doxygen; an undocumented public name fails it).
cmake --build build --target docs
(cd build && ctest --output-on-failure -j "$jobs")

# Root reads files whatever their permissions: the refusal of an unreadable
# configuration file is tested again as an unprivileged user where it can be.
if [ "$(id -u)" -eq 0 ]; then
  if setpriv --reuid=65534 --regid=65534 --clear-groups test -x build/tests/orvo_openni_runtime_tests 2>/dev/null; then
    for program in build/tests/orvo_openni_unit_tests build/tests/orvo_openni_runtime_tests; do
      setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp \
        "$program" --gtest_filter='ConfigurationPath*' --gtest_brief=1
    done
  else
    echo "test.sh: the build is out of an unprivileged user's reach; unreadable configuration files stay untested"
  fi
fi

# valgrind memcheck over the tests against the real framework, less the
# slowest (tools/memcheck.sh without --quick runs them all).
tools/memcheck.sh --quick

# The Python package too: its tests run with the sanitizers' runtime preloaded
# into the interpreter (python/tests/CMakeLists.txt).
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVO_OPENNI_SANITIZE=ON -DORVO_OPENNI_BENCHMARKS=OFF \
  -DORVO_OPENNI_WERROR=ON -DORVO_OPENNI_PYTHON=ON "${launcher[@]}"
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ctest --output-on-failure -j "$jobs")

# The call-level tests under ThreadSanitizer (the framework is not built for
# it, so the tests against the real runtime stay with the other sanitizers).
cmake -S . -B build-thread -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DORVO_OPENNI_BENCHMARKS=OFF -DORVO_OPENNI_TOOL=OFF -DORVO_OPENNI_WERROR=ON "${launcher[@]}"
cmake --build build-thread -j "$jobs" --target orvo_openni_unit_tests
TSAN_OPTIONS=halt_on_error=1 build-thread/tests/orvo_openni_unit_tests --gtest_brief=1

# The Debian packages: built (Release, shared), checked with lintian, installed
# with apt-get, used, upgraded, removed and purged; needs root, and leaves the
# machine as it was (tools/package-test.sh).
if [ "$(id -u)" -eq 0 ]; then
  tools/package-test.sh build-package
else
  echo "test.sh: not root; the Debian packages' install test is skipped (tools/package-test.sh)"
fi

# libFuzzer harnesses (tests/fuzz), a short fixed time each; tools/fuzz.sh
# with a longer time for more.
tools/fuzz.sh 15

# The library's sources under clang-tidy (.clang-tidy; warnings are errors).
cmake -S . -B build-tidy -G Ninja -DORVO_OPENNI_CLANG_TIDY=ON -DBUILD_TESTING=OFF -DORVO_OPENNI_BENCHMARKS=OFF -DORVO_OPENNI_TOOL=OFF \
  -DORVO_OPENNI_WERROR=ON
cmake --build build-tidy -j "$jobs" --target orvo_openni_objects
