#!/usr/bin/env bash
# A shortened shop's day against a release rilo-server seeded with $n
# articles (bench/day.py: lanes, receipts, refunds, price lists, kills; the
# checks that nothing acknowledged was lost, and the figures).
# Usage: bench/day.sh [articles] [day.py options, e.g. --minutes 25 --lanes 40 --lists 5 --kills 10]
# RILO_BUILD_DIR=<dir> uses the rilo-server already built there (Release).
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
shift || true
targets=""
source bench/seeded_server.sh
# The driver starts, kills and restarts the server itself.
kill "$pid" && wait "$pid" 2>/dev/null || true
pid=""
python3 bench/day.py "$build/rilo-server" "$dir" "$port" "$work/codes.txt" "$work/feed.json" "$@"
