#!/usr/bin/env bash
# Installs what is missing, builds the release programs (and the benchmarks), and starts
# `tovrel` with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/bootstrap.sh"
build="${TOVREL_BUILD_DIR:-$root/build-release}"
# -g1: line tables, all that a profile or a crash's stack reads; full debug information made
# the units compile about half as long again.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTOVREL_TESTS=OFF -DTOVREL_BENCH=ON >/dev/null
ninja -C "$build"
exec "$build/Tovrel.app/Contents/MacOS/tovrel" "$@"
