#!/usr/bin/env bash
# The console's load time on loopback in Debian's chromium against the
# release build: to the sign-in form in a fresh context, and to the floor of
# a signed-in manager, ten runs each (target: usable within 1 second); then
# the Товары section with 10,000 and 100,000 articles, shown and searched;
# then a selling day's floor (console_floor.mjs): Сегодня with 2,000 receipts
# and two waiting customers (≤ 1 s), bytes per poll while selling (≤ 50 KB),
# and Чеки with 20,000 receipts in its days to the first screen (≤ 1 s).
# RILO_BUILD_DIR=<release build dir> (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RILO_BUILD_DIR:-build/release}
[[ -d "$build" ]] || cmake --preset release >/dev/null
cmake --build "$build" -j1 --target rilo-server >/dev/null
RILO_SERVER_BIN="$build/rilo-server" node bench/console_load.mjs "$PWD/$build/apps/shop/ui/console/e2e/harness.mjs"
RILO_SERVER_BIN="$build/rilo-server" node bench/console_floor.mjs "$PWD/$build/apps/shop/ui/console/e2e/harness.mjs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for n in 10000 100000; do
  python3 bench/make_catalog.py "$n" "$scratch/catalog.json" "$scratch/codes.txt"
  RILO_SERVER_BIN="$build/rilo-server" node bench/console_catalogue.mjs "$PWD/$build/apps/shop/ui/console/e2e/harness.mjs" "$scratch/catalog.json"
done
echo "built JavaScript: $(gzip -c "$build/apps/shop/ui/console-files/vue-assets/shop.js" | wc -c) bytes gzipped (limit 153600)"
