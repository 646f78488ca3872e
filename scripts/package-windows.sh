#!/usr/bin/env bash
# Packs the Windows build as the release manifest names server builds:
# rilo-server-<version>-windows-amd64.zip with rilo-server.exe, its zone
# data and a short README.txt in Russian (CRLF and a BOM, for Notepad).
#
#   scripts/package-windows.sh [build dir]     (build/windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/windows}")
version=$(sed -n 's/^RILO_VERSION:STRING=//p' "$build/CMakeCache.txt")
name=rilo-server-$version-windows-amd64
stage=$build/package/$name
rm -rf "$stage" && mkdir -p "$stage"
cp "$build/rilo-server.exe" "$stage/"
cp -r "$build/tzdata" "$stage/tzdata"
cp "$build/magic.mgc" "$stage/"
{ printf '\xef\xbb\xbf'; sed 's/$/\r/' packaging/windows/README.txt; } >"$stage/README.txt"
rm -f "$build/$name.zip"
(cd "$build/package" && zip -qr9 "$build/$name.zip" "$name")
echo "$build/$name.zip"
