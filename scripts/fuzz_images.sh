#!/usr/bin/env bash
# Fuzzes the picture decoders (JPEG, PNG, WebP, shrinking and JPEG writing)
# with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer:
# scripts/fuzz_images.sh [seconds] (default 600). The seeds are small
# pictures of every kind (core/photos/testing/make_seeds.cpp) and the kept
# regression inputs (core/photos/testdata/fuzz, which photos_test reads on
# every run). A crash is written to build/fuzz-images/crashes: keep it under
# core/photos/testdata/fuzz once mended. Clang 16 as for scripts/fuzz_xlsx.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --fuzz
seconds=${1:-600}
cxx=${CXX:-clang++-16}
out=build/fuzz-images
mkdir -p "$out/corpus" "$out/seeds" "$out/crashes"

flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1 -I.)
libs=$(pkg-config --cflags --libs libjpeg libpng libwebp libwebpdemux libwebpmux lcms2 fmt zlib)
# shellcheck disable=SC2086
"$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  core/photos/image_fuzz.cpp core/photos/image.cpp core/errors/errors.cpp $libs -o "$out/image_fuzz"
# shellcheck disable=SC2086
"$cxx" "${flags[@]}" core/photos/testing/make_seeds.cpp core/photos/testing/testing.cpp core/photos/image.cpp \
  core/errors/errors.cpp $libs -o "$out/make_seeds"
"$out/make_seeds" "$out/seeds"
cp core/photos/testdata/fuzz/* "$out/seeds/" 2>/dev/null || true

# One job on one core; large inputs are where the declared sizes live.
"$out/image_fuzz" -max_total_time="$seconds" -max_len=262144 -timeout=20 -rss_limit_mb=2560 \
  -print_final_stats=1 -artifact_prefix="$out/crashes/" "$out/corpus" "$out/seeds"
