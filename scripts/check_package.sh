#!/usr/bin/env bash
# Makes the Debian package from a build folder and checks it as Debian and a user would:
# lintian reports no error, the launcher's entry is valid, and the programs run from the
# package unpacked into an empty root, every link in it resolving inside the package.
#   scripts/check_package.sh BUILD_DIR     (prints the package's path last)
set -euo pipefail
build="$(cd "$1" && pwd)"
out="$build/package"
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }
deb="$(ls "$out"/tovrel_*.deb)"

# Errors fail; warnings and notes are printed for the reader.
lintian_log="$out/lintian.log"
lintian --no-tag-display-limit "$deb" >"$lintian_log" 2>&1 || true
cat "$lintian_log"
if grep -q '^E: ' "$lintian_log"; then
  echo "check_package: lintian reports errors" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/tovrel.desktop"
for size in 16 32 48 128 256; do
  test -s "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/tovrel.png"
done
# Every link resolves to a file inside the unpacked package.
while IFS= read -r -d '' link; do
  target="$(readlink -f "$link" || true)"
  if [[ -z "$target" || "$target" != "$work/root/"* || ! -e "$target" ]]; then
    echo "check_package: ${link#"$work/root"} does not resolve inside the package" >&2
    exit 1
  fi
done < <(find "$work/root" -type l -print0)
for program in tovrel tovrel-team tovrel-mcp tovrel-hook tovrel-sandbox; do
  test -x "$work/root/usr/bin/$program"
done

# The programs run from there, in a home of their own.
export HOME="$work/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
"$work/root/usr/bin/tovrel" --smoke-test >"$out/smoke.log" 2>&1 || { cat "$out/smoke.log" >&2; exit 1; }
"$work/root/usr/bin/tovrel" help >/dev/null
"$work/root/usr/bin/tovrel-team" help >/dev/null
echo "$deb"
