#!/bin/sh
# Prints the update manifest "latest.json" for a release archive, signed with the release's
# Ed25519 key:
#
#   scripts/update_manifest.sh ARCHIVE VERSION COMMIT ARCH MINIMUM_DEBIAN KEY.pem > latest.json
#
# ARCHIVE is the gzip'd tar of the install tree "Tovrel.app" (named Tovrel-VERSION.tar.gz
# on the server, under /download/); COMMIT the build's 40-digit commit; ARCH Debian's
# architecture name (amd64, arm64). The builds that may install it are configured with the
# key's public half:
#
#   openssl pkey -in KEY.pem -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n'
set -eu
[ "$#" -eq 6 ] || { echo "usage: $0 ARCHIVE VERSION COMMIT ARCH MINIMUM_DEBIAN KEY.pem" >&2; exit 2; }
archive=$1 version=$2 commit=$3 arch=$4 minimum=$5 key=$6
sha=$(sha256sum "$archive" | cut -d' ' -f1)
size=$(stat -c %s "$archive")
message=$(mktemp)
trap 'rm -f "$message"' EXIT
# The signed text: the label and the archive's digest, each ended by a line feed.
printf 'tovrel-update-archive v1\n%s\n' "$sha" > "$message"
signature=$(openssl pkeyutl -sign -rawin -inkey "$key" -in "$message" | base64 -w0)
build=$(printf '%s' "$commit" | cut -c1-7)
date=$(date -u +%Y-%m-%dT%H:%M:%SZ)
cat <<JSON
{
  "version": "$version",
  "build": "$build",
  "commit": "$commit",
  "date": "$date",
  "file": "Tovrel-$version.tar.gz",
  "size": $size,
  "sha256": "$sha",
  "signature": "$signature",
  "notarized": true,
  "minimum_macos": "$minimum",
  "arch": "$arch"
}
JSON
