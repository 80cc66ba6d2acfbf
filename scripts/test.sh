#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Each phase's time, printed at the end however the command ends; scripts/fuzz.sh adds its
# build and run times to the same list.
export TOVREL_PHASE_LOG
TOVREL_PHASE_LOG="$(mktemp)"
phase_start=$SECONDS
phase_done() {
  echo "$1 $((SECONDS - phase_start))" >>"$TOVREL_PHASE_LOG"
  phase_start=$SECONDS
}
print_phases() {
  echo "test: phase times:"
  awk '{ name = $1; for (i = 2; i < NF; i++) name = name " " $i; printf "  %-16s %4d s\n", name, $NF }' "$TOVREL_PHASE_LOG"
  rm -f "$TOVREL_PHASE_LOG"
}
trap print_phases EXIT

"$root/scripts/bootstrap.sh"
phase_done bootstrap
# Libraries include only libraries listed before them in CMakeLists.txt.
python3 "$root/scripts/check_layers.py"
phase_done "layer check"
# JSON from outside the process is read only by the bounded readers of common/json.hpp.
python3 "$root/scripts/check_json_readers.py"
phase_done "JSON reader check"
# The texts name this computer a computer and its folders as Linux keeps them.
python3 "$root/scripts/check_texts.py"
phase_done "text check"
build="${TOVREL_TEST_BUILD_DIR:-$root/build-asan}"
jobs="$(nproc)"
# The largest units take up to 2 GiB to compile with the sanitizers: one job per 2 GiB of memory.
build_jobs="$(awk '/^MemTotal:/ { print int($2 / (2 * 1024 * 1024)) }' /proc/meminfo)"
if ((build_jobs < 1 || build_jobs > jobs)); then build_jobs="$jobs"; fi
# The build is also the check for dropped results: the result types are [[nodiscard]]
# (common/error.hpp) and -Werror=unused-result makes ignoring one a compile error.
# -O1 -g1: the sanitizers' own advice, and line tables are all their reports read. Against -O0 -g
# the units compile a little faster, in three quarters of the memory, into objects a third the
# size, and the tests run faster.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVREL_SANITIZE=ON -DTOVREL_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" >/dev/null
# The window redraws allocate and free a quarter of a gigabyte within seconds, and the default
# quarantine would keep all of it in every app of the end-to-end tests that run side by side.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:quarantine_size_mb=64}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The timed window test waits out 15 minutes without input, doing almost nothing: it starts as
# soon as the app and its own small test program are built, and waits beside the rest of the
# build, the fuzz step and the other tests instead of after them.
timed_tests='^DesktopLifecycleTimed\.'
ninja -C "$build" -j "$build_jobs" tovrel_e2e_timed_tests
timed_log="$(mktemp)"
# In a process group of its own, so that a failed build stops the test's app and X server too.
setsid ctest --test-dir "$build" --output-on-failure --timeout 1200 -R "$timed_tests" >"$timed_log" 2>&1 &
timed_pid=$!
stop_timed() {
  if kill -0 "$timed_pid" 2>/dev/null; then kill -- "-$timed_pid" 2>/dev/null || true; fi
}
trap 'stop_timed; print_phases' EXIT
ninja -C "$build" -j "$build_jobs"
phase_done "sanitizer build"
# The Debian package of this build, checked by lintian and run from a root of its own.
package_status=0
"$root/scripts/check_package.sh" "$build" >"$build/package-check.log" 2>&1 || package_status=$?
if ((package_status != 0)); then cat "$build/package-check.log"; fi
phase_done package
# The fuzz targets run first, within their one time budget (TOVREL_FUZZ_SECONDS), so that
# CTest's summary closes the output; a fuzz failure still fails the command at the end.
fuzz_status=0
if [[ -x "$root/scripts/fuzz.sh" ]]; then
  "$root/scripts/fuzz.sh" || fuzz_status=$?
fi
phase_start=$SECONDS
ctest_status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 -E "$timed_tests" || ctest_status=$?
phase_done tests
timed_status=0
wait "$timed_pid" || timed_status=$?
echo "test: the timed window test:"
cat "$timed_log"
rm -f "$timed_log"
phase_done "timed test wait"
if ((ctest_status != 0)); then
  exit "$ctest_status"
fi
if ((timed_status != 0)); then
  exit "$timed_status"
fi
if ((package_status != 0)); then
  echo "test: the package check failed (see its output above)." >&2
  exit "$package_status"
fi
if ((fuzz_status != 0)); then
  echo "test: the fuzz step failed (see its output above)." >&2
  exit "$fuzz_status"
fi
