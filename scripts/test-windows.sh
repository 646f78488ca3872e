#!/usr/bin/env bash
# Cross-builds the Windows program and its tests (scripts/build-windows.sh),
# then runs them under Wine through ctest: the unit tests (wine64 is the
# cross-compiling emulator), and the program's first day and its self-update
# driven from Linux (tests/windows); then packs the zip.
# JOBS=n sets the parallel jobs (4).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${RILO_WINDOWS_BUILD:-build/windows}")
export RILO_WINDOWS_BUILD=$build
scripts/build-windows.sh

# One Wine prefix for the build, made before tests run side by side.
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
fi
# A wineserver that outlives each test program, with Wine's own services
# started here: started by the first test, they would hold ctest's output
# pipe until they end.
/usr/lib/wine/wineserver -p 60
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
ctest --test-dir "$build" -j "${JOBS:-4}" --output-on-failure
scripts/package-windows.sh "$build"
