#!/usr/bin/env bash
# Builds the release programs (as scripts/run.sh does) and the Debian package made from them:
#   scripts/package.sh            -> build-release/package/tovrel_<version>_<arch>.deb
# Then: sudo apt install ./build-release/package/tovrel_*.deb
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/run.sh" --smoke-test >/dev/null
"$root/scripts/check_package.sh" "${TOVREL_BUILD_DIR:-$root/build-release}"
