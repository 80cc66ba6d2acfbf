#!/usr/bin/env bash
# Builds the release programs and the Debian package made from them:
#   scripts/package.sh            -> build-release/package/tovrel_<version>_<arch>.deb
# Then: sudo apt install ./build-release/package/tovrel_*.deb
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/bootstrap.sh"
build="${TOVREL_BUILD_DIR:-$root/build-release}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTOVREL_TESTS=OFF -DTOVREL_BENCH=ON >/dev/null
ninja -C "$build"
"$root/scripts/check_package.sh" "$build"
