#!/usr/bin/env bash
# valgrind memcheck over the test programs that run the real framework:
# tests/runtime (the library) and tests/virtual-sensor (our module), each whole
# in one process, shuffled. The suppressions (tests/memcheck/framework.supp)
# name only frames of the framework's own libraries; any error or definite
# leak elsewhere fails the script. Logs go to build/memcheck/.
#
#   tools/memcheck.sh          # everything (about 15 minutes on 2 cores)
#   tools/memcheck.sh --quick  # what tools/test.sh runs: leaves out the tests
#                              # that take longest under valgrind
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: tools/memcheck.sh [--quick]" >&2; exit 2 ;;
esac
build="build"
logs="$build/memcheck"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvo_openni_runtime_tests orvo_virtual_sensor_tests \
  orvo_openni_memcheck_frames
mkdir -p "$logs"

# Tests of many seconds of simulated time: minutes each under valgrind.
slowest="UserGeneratorRuntimeTest.EachUserIsSeenCalibratedTrackedAndLostInOrder"
slowest+=":UserGeneratorRuntimeTest.FindAfterDisposalGivesANewObjectThatHearsTheNode"
slowest+=":UserGeneratorRuntimeTest.UsersJointsSmoothingAndTrackingControl"
slowest+=":UserGeneratorRuntimeTest.ASubscriberMayDisposeOrDestroyItsObject"
slowest+=":UserGeneratorRuntimeTest.TrackedSkeletonPixelsAndCentreOfMassAgree"
slowest+=":VirtualSensorNodesTest.SceneFloorLabelsAndMetaDataAgree"
# The lifetime matrix, the threads' scenarios and the long recordings: they
# run under the sanitizers in every CI run, and here in the full run.
slowest+=":LifetimeTest.EveryDisposalOrderFromOutsideFromASubscriberAndFromAnotherThread"
slowest+=":LifetimeTest.RemovedSubscribersAreNotCalledAgain"
slowest+=":LifetimeTest.UpdatesOfOneContextFromSeveralThreadsAreSerialised"
slowest+=":LifetimeTest.QueriesOnOneThreadWhileAnotherUpdates"
slowest+=":ReplayedUsersRuntimeTest.SameUsersCentresAndJointsAsLive"
slowest+=":RecorderRuntimeTest.RecordingKeepsUpWithTheSensorAt640x480"
slowest+=":PlayerRuntimeTest.PaceAgainstWallTime"
slowest+=":PlayerRuntimeTest.ControlFromAnotherThreadWaitsForTheRunningUpdate"
# The sweeps over damaged and cut recordings and the recorder's file-system
# limits: thousands of contexts and forked children, minutes under valgrind.
slowest+=":DamagedRecordingRuntimeTest.EverySingleFieldChangeIsRefusedOrPlayed"
slowest+=":RepairRuntimeTest.CutAnywhereRepairsToEveryCompleteFrame"
slowest+=":RecorderRuntimeTest.AFileOutOfRoomEndsTheRecordingAndTheProcessLives"

status=0
run() {
  local name="$1"
  shift
  local started=$SECONDS
  echo "== memcheck: $name"
  # ShutdownFrame keeps xnShutdown's frame on the stack (see tests/memcheck).
  if env LD_PRELOAD="$PWD/$build/tests/libOrvoMemcheckFrames.so" \
      valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
      --errors-for-leak-kinds=definite --num-callers=40 --suppressions=tests/memcheck/framework.supp \
      --log-file="$logs/$name.log" "$@" --gtest_shuffle --gtest_brief=1 >"$logs/$name.out" 2>&1; then
    echo "   no error, no definite leak ($((SECONDS - started)) s; $logs/$name.log)"
  else
    echo "   FAILED after $((SECONDS - started)) s: see $logs/$name.log and $logs/$name.out" >&2
    grep -E "^==[0-9]+== (Invalid|Mismatched|Conditional|Use of|Syscall|Source and| *[0-9,]+ .*definitely)" \
      "$logs/$name.log" | head -n 20 >&2 || tail -n 20 "$logs/$name.out" >&2
    status=1
  fi
}

# A child forked from a process with the virtual sensor's threads leaves by
# _exit, and valgrind counts those threads' stacks as lost and fails the
# child: tests that fork such a child run under the sanitizers only.
forked="RecorderRuntimeTest.OneFileHasOneRecorderAtATimeWhateverItsNameOrProcess:RecorderRuntimeTest.AFileBeingPlayedIsNeverEmptiedByARecorder"

if $quick; then
  run runtime "$build/tests/orvo_openni_runtime_tests" --gtest_filter="-$slowest:$forked"
else
  run runtime "$build/tests/orvo_openni_runtime_tests" --gtest_filter="-$forked"
  run virtual-sensor "$build/tests/virtual-sensor/orvo_virtual_sensor_tests"
fi
exit "$status"
