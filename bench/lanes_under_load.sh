#!/usr/bin/env bash
# Lane heartbeats (POST /api/v1/lanes, a 20-line basket, once a second per
# lane) against the release server, driven by bench/lanes_bench:
#   1. 100 lanes for 30 s: p99 (target: under 20 ms);
#   2. 100 lanes while a 1C price list of 100,000 articles is applied
#      (POST /api/v1/import/products over a seeded catalogue of the same
#      articles): p99 of the heartbeats started while the feed's request was
#      open (target: under 500 ms);
#   3. more and more lanes until p99 passes 100 ms: how many lanes one server
#      holds at one heartbeat a second.
# Usage: bench/lanes_under_load.sh [articles]
# RILO_BUILD_DIR=<dir> uses rilo-server and bench/lanes_bench already built
# there (Release) instead of building the release preset.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
targets=lanes_bench
source bench/seeded_server.sh

echo "== 1. 100 lanes (target p99 under 20 ms)"
"$build/bench/lanes_bench" run "$address" "$lane_key" 100 30
echo "== 2. 100 lanes while a 1C price list of $n articles is applied (target p99 during under 500 ms)"
"$build/bench/lanes_bench" feed "$address" "$lane_key" 100 "$work/feed.json" "$import_key"
echo "== 3. lanes one server holds at one heartbeat a second before p99 passes 100 ms"
"$build/bench/lanes_bench" find "$address" "$lane_key" 100 200
