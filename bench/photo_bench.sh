#!/usr/bin/env bash
# The photo store's 4000 × 3000 JPEG and WebP -> 720-pixel photograph against
# vipsthumbnail doing the same in the same run (targets: JPEG no slower,
# WebP at most 0.6 of its time), the JPEG with a Display P3 profile against
# it without (target: at most 1.1), and a
# 100-link photo job from a stand-in site on loopback. Release build in
# build/release (RILO_BUILD_DIR elsewhere); needs libvips-tools
# (scripts/setup.sh --bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RILO_BUILD_DIR:-build/release}
runs=${1:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/photo_bench" "$work" "$runs" | tee "$work/ours.txt"

# vipsthumbnail on the big picture, and on the 720-pixel result (mostly its
# own start-up, which the photo store does not pay), best and median.
vips() {
  local input=$1 label=$2 times=() sorted
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    vipsthumbnail "$input" --size 720x720 -o "$work/vips.jpg[Q=86]"
    times+=($(( ($(date +%s%N) - start) / 1000 )))
  done
  mapfile -t sorted < <(printf '%s\n' "${times[@]}" | sort -n)
  printf 'vipsthumbnail %s: best %.1f ms, median %.1f ms (%d runs)\n' "$label" \
    "$(echo "${sorted[0]} / 1000" | bc -l)" "$(echo "${sorted[$((runs / 2))]} / 1000" | bc -l)" "$runs"
}
vips "$work/big.jpg" "4000x3000 JPEG -> 720 px" | tee "$work/vips-jpeg.txt"
vips "$work/big.webp" "4000x3000 WebP -> 720 px" | tee "$work/vips-webp.txt"
vips "$work/photos/big.jpg" "720 px -> 720 px (start-up)"

# The photo store's median against vipsthumbnail's, same run.
median_of() { sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' "$1" | head -1; }
ours() { grep " $1 " "$work/ours.txt" | sed -n 's/.*median \([0-9.]*\) ms.*/\1/p'; }
# Colour management's share: the same JPEG with a Display P3 profile against
# it without one, same run (target: at most 1.1).
printf 'JPEG with a Display P3 profile / without = %.2f (target: at most 1.1)\n' \
  "$(echo "$(ours JPEG+P3) / $(ours JPEG)" | bc -l)"
for kind in JPEG WebP; do
  target=$([[ $kind == WebP ]] && echo "at most 0.6" || echo "at most 1")
  theirs=$(median_of "$work/vips-$(echo "$kind" | tr A-Z a-z).txt")
  printf '%s: photo store / vipsthumbnail = %.2f (target: %s)\n' "$kind" "$(echo "$(ours "$kind") / $theirs" | bc -l)" "$target"
done
