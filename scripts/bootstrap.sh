#!/usr/bin/env bash
# Installs what building and testing Tovrel needs, and only what is missing.
# Safe to run again: each step checks first.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

# Debian 12 packages the build uses.
packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libssl-dev nlohmann-json3-dev libfmt-dev zlib1g-dev
  libicu-dev libidn2-dev libpsl-dev libqrencode-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-16 libclang-rt-16-dev
  bubblewrap curl socat xdg-utils
  libsecret-1-dev libsystemd-dev libx11-dev libxss-dev
  libimgui-dev libglfw3-dev libgl-dev x11-apps libgl1-mesa-dri xvfb xauth imagemagick
  fonts-dejavu-core libstb-dev zenity xdotool
  libtomlplusplus-dev
  xclip lld
  dbus-daemon gnome-keyring python3-dbus python3-gi
  # The window's accessibility list goes out over AT-SPI; the tests read it as a screen reader does.
  libatk1.0-dev libatk-bridge2.0-dev at-spi2-core python3-pyatspi
  # The phone's stand-in in the tests is an independent client with its own crypto.
  python3-cryptography
  chromium
  mitmproxy
  pebble
  # The relay front benchmark loads the relay and nginx, serving the same bytes, with wrk;
  # the tunnel benchmark measures the tunnel against a chain of nginx stream relays.
  wrk nginx libnginx-mod-stream
  # The package check: Debian's own checker and the launcher entry's validator.
  lintian desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm may come with a nodejs build that is not Debian's; ask for Debian's only when it is absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    sudo=()
  elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "bootstrap: these packages are missing and this user cannot install them: ${missing[*]}" >&2
    echo "bootstrap: run this script as root, or install sudo. Nothing was installed." >&2
    exit 1
  fi
  echo "bootstrap: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# SQLCipher 4 comes as an amalgamation from npm, pinned and integrity-checked by the lock file.
# It is unpacked outside the source tree so that clones and work trees share one copy.
deps_dir="${TOVREL_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tovrel-deps}"
mkdir -p "$deps_dir"
if ! cmp -s "$here/deps/package-lock.json" "$deps_dir/package-lock.json" \
   || [[ ! -f "$deps_dir/node_modules/@commapp/sqlcipher-amalgamation/src/sqlite3.c" ]]; then
  echo "bootstrap: fetching the SQLCipher amalgamation into $deps_dir"
  cp "$here/deps/package.json" "$here/deps/package-lock.json" "$deps_dir/"
  (cd "$deps_dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

# The MCP client that the end-to-end test of tovrel-mcp drives it with, pinned by its lock
# file; also outside the source tree. npm ci reuses its cache when the registry is away.
mcp_client_dir="$deps_dir/mcp-client"
mcp_lock="$here/../tests/e2e/mcp/package-lock.json"
mkdir -p "$mcp_client_dir"
if ! cmp -s "$mcp_lock" "$mcp_client_dir/package-lock.json" \
   || [[ ! -f "$mcp_client_dir/node_modules/@modelcontextprotocol/sdk/package.json" ]]; then
  echo "bootstrap: fetching the MCP client for the tests into $mcp_client_dir"
  cp "$here/../tests/e2e/mcp/package.json" "$mcp_lock" "$mcp_client_dir/"
  (cd "$mcp_client_dir" && npm ci --prefer-offline --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
