#!/usr/bin/env bash
# Installs what is missing, builds the release programs (and the benchmarks), and starts
# `tovrel` with the given arguments.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/bootstrap.sh"
build="${TOVREL_BUILD_DIR:-$root/build-release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVREL_TESTS=OFF -DTOVREL_BENCH=ON >/dev/null
ninja -C "$build"
exec "$build/Tovrel.app/Contents/MacOS/tovrel" "$@"
