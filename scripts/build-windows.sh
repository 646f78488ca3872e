#!/usr/bin/env bash
# Cross-builds rilo-server.exe for Windows x86-64 with MinGW-w64, console
# embedded, in build/windows (RILO_WINDOWS_BUILD names another folder). The
# libraries are built from Debian's sources once, into build/windows/deps.
# JOBS=n sets the parallel jobs (4); RILO_TESTS=OFF leaves the tests out.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${RILO_WINDOWS_BUILD:-build/windows}")
jobs=${JOBS:-4}
scripts/setup.sh --windows
JOBS=$jobs scripts/windows-deps.sh "$build/deps"

# The embedding generator runs here, so it is built for this machine.
mkdir -p "$build/host"
if [[ ! -x $build/host/rilo_embedgen || cmake/embedgen.cpp -nt $build/host/rilo_embedgen ]]; then
  c++ -std=c++2b -O2 cmake/embedgen.cpp -o "$build/host/rilo_embedgen"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DRILO_WINDOWS_PREFIX="$build/deps/prefix" -DRILO_EMBEDGEN="$build/host/rilo_embedgen" \
  -DCMAKE_BUILD_TYPE=Release -DRILO_BENCH=OFF -DRILO_TESTS="${RILO_TESTS:-ON}" >/dev/null
cmake --build "$build" -j "$jobs"
echo "build-windows: $build/rilo-server.exe"
