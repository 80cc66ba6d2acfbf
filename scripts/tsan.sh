#!/usr/bin/env bash
# Builds the tests of the threaded libraries (the relay, sync with its two-device processes,
# the node, and the desktop's sync worker, companion server, companion relay and questions
# worker) with ThreadSanitizer in a build folder of its own, and runs them. Any report fails
# the script; reports inside third-party code that TSan cannot see into are suppressed in
# scripts/tsan.supp, each with its reason. Not part of scripts/test.sh: it is a second full
# build of those libraries.
#
#   TOVREL_TSAN_BUILD_DIR  build folder (default build-tsan)
#   TOVREL_TSAN_JOBS       build and test jobs (default 4)
#   TOVREL_TSAN_REGEX      only the CTest tests whose names match (default: all of them)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOVREL_TSAN_BUILD_DIR:-$root/build-tsan}"
jobs="${TOVREL_TSAN_JOBS:-4}"

# -O1 -g1 as in the sanitizer build: line tables are all a report reads.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVREL_TSAN=ON -DTOVREL_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" >/dev/null
ninja -C "$build" -j "$jobs" tovrel_relay_tests tovrel_sync_tests tovrel_sync_devices_tests tovrel_node_tests \
  tovrel_desktop_threaded_tests

# A report makes its test fail (exit code 66) after the test has run to its end, so one run
# shows every race a test meets.
export TSAN_OPTIONS="${TSAN_OPTIONS:-suppressions=$root/scripts/tsan.supp halt_on_error=0 exitcode=66 second_deadlock_stack=1 history_size=4}"
log="$build/tsan-tests.log"
status=0
ctest --test-dir "$build" -L '^(relay|sync|node|desktop_threaded)$' ${TOVREL_TSAN_REGEX:+-R "$TOVREL_TSAN_REGEX"} \
  -j "$jobs" --timeout 1200 --output-on-failure --output-log "$log" || status=$?
reports="$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)"
echo "tsan: $reports reports; the whole output is in $log"
exit "$status"
