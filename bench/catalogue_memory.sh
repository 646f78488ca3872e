#!/usr/bin/env bash
# The server's memory through 1C re-uploads at 100,000 articles: a release
# rilo-server seeded with the catalogue takes four partial price lists
# through POST /api/v1/import/products, each with 2 % of the prices changed;
# its resident memory (VmRSS) after the four and its peak (VmHWM) are
# printed beside the idle server's and the target (200 MB after).
# Usage: bench/catalogue_memory.sh [articles]
# RILO_BUILD_DIR=<dir> uses the rilo-server already built there (Release).
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
targets=""
source bench/seeded_server.sh

rss() { awk -v k="$1:" '$1 == k { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }
idle=$(rss VmRSS)
for round in 1 2 3 4; do
  python3 - "$work/feed.json" "$work/upload.json" "$round" <<'PY'
import json, sys
feed = json.load(open(sys.argv[1]))
feed["mode"] = "partial"
for i, item in enumerate(feed["items"]):
    if i % 50 == 0:
        item["price"] = "%d.00" % (1000 + i % 500 + int(sys.argv[3]))
json.dump(feed, open(sys.argv[2], "w"), ensure_ascii=False, separators=(",", ":"))
PY
  code=$(curl -s -o "$work/reply.json" -w '%{http_code}' -X POST "http://$address/api/v1/import/products" \
    -H "Authorization: Bearer $import_key" -H 'Content-Type: application/json' --data-binary "@$work/upload.json")
  [[ "$code" == 200 ]] || { echo "upload $round: $code $(head -c 300 "$work/reply.json")" >&2; exit 1; }
done
sleep 2
after=$(rss VmRSS)
peak=$(rss VmHWM)
echo "articles: $n"
echo "idle server after the seed:      $idle MB"
echo "after four 2 % re-uploads:       $after MB (target <= 200; ratio to idle $(python3 -c "print(round($after / $idle, 2))"))"
echo "peak during the re-uploads:      $peak MB"
