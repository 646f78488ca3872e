#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl python3 tzdata
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libargon2-dev libhowardhinnant-date-dev
  libzip-dev libmagic-dev zlib1g-dev libexpat1-dev libjpeg62-turbo-dev libpng-dev libwebp-dev liblcms2-dev libicu-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  argon2 openssl
  python3-aiosmtpd  # the real SMTP server the mail tests send to
  python3-openpyxl  # writes the real workbooks the workbook tests read
  libreoffice-calc-nogui  # reads the sales export back as a manager's spreadsheet would (soffice --headless)
  chromium chromium-l10n  # the console's browser tests drive it headless, in Russian
)
bench_packages=(wrk nginx-light libvips-tools)  # vipsthumbnail: bench/photo_bench.sh
# scripts/fuzz_xlsx.sh: libFuzzer comes with clang's runtime.
fuzz_packages=(clang-16 libclang-rt-16-dev)

want=("${packages[@]}")
if [[ "${1:-}" == "--bench" ]]; then want+=("${bench_packages[@]}"); fi
if [[ "${1:-}" == "--fuzz" ]]; then want+=("${fuzz_packages[@]}"); fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The console is built with npm and Vite, which need Node.js 20.19 or newer
# (Debian 12's own nodejs is older; the machine image brings Node.js 20).
node_ok=0
if command -v node >/dev/null && command -v npm >/dev/null; then
  node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a == 20 && b >= 19) ? 0 : 1)' && node_ok=1
fi
if ((node_ok == 0)); then
  echo "setup: the console needs Node.js 20.19 or newer with npm on PATH (https://nodejs.org)" >&2
  exit 1
fi
