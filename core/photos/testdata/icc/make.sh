#!/usr/bin/env bash
# Makes the pictures with an embedded Adobe RGB profile that image_test reads,
# with real tools (Debian's imagemagick, libjpeg-turbo-progs, webp,
# libimage-exiftool-perl; the profile from icc-profiles-free). Four flat
# patches of 32 × 32, their values as the Adobe RGB file holds them:
# (200, 60, 40) (60, 160, 90) / (50, 80, 200) (128, 128, 128).
set -euo pipefail
cd "$(dirname "$0")"
profile=/usr/share/color/icc/compatibleWithAdobeRGB1998.icc
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/convert -size 32x32 xc:'rgb(200,60,40)' xc:'rgb(60,160,90)' +append "$tmp/top.png"
/usr/bin/convert -size 32x32 xc:'rgb(50,80,200)' xc:'rgb(128,128,128)' +append "$tmp/bottom.png"
/usr/bin/convert "$tmp/top.png" "$tmp/bottom.png" -append -depth 8 "$tmp/patches.ppm"
# JPEG: cjpeg writes it, exiftool puts the profile in.
cjpeg -quality 95 -sample 1x1 -outfile adobe-rgb.jpg "$tmp/patches.ppm"
exiftool -q -overwrite_original "-ICC_Profile<=$profile" adobe-rgb.jpg
# PNG: ImageMagick gives a picture without a profile the one named.
/usr/bin/convert "$tmp/patches.ppm" -profile "$profile" -define png:exclude-chunks=date,time adobe-rgb.png
# WebP: cwebp copies the profile of the JPEG it reads.
cwebp -quiet -lossless -metadata icc adobe-rgb.jpg -o adobe-rgb.webp
