#!/usr/bin/env bash
# Item lookups by barcode against catalogues of 1,000 and 100,000 articles,
# each seeded through POST /api/v1/catalog into its own rilo-server, loaded
# with wrk (-t2 -c32) rotating over every seeded barcode; the baseline is the
# same server's GET /api/v1/config with a current "have" (204). Prints the
# rates and the ratios.
# Usage: bench/lookups.sh [seconds]
# RILO_BUILD_DIR=<dir> uses the rilo-server already built there (Release)
# instead of building the release preset.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
if [[ -n "${RILO_BUILD_DIR:-}" ]]; then
  server="$RILO_BUILD_DIR/rilo-server"
else
  scripts/setup.sh --bench >/dev/null
  cmake --preset release >/dev/null
  cmake --build --preset release --target rilo-server >/dev/null
  server=build/release/rilo-server
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A catalogue of n articles with valid EAN-13 barcodes, and the barcodes.
make_catalog() { python3 bench/make_catalog.py "$1" "$2" "$3"; }

cat >"$work/item.lua" <<'LUA'
-- Each thread walks the barcode list from its own starting point.
local codes = {}
for line in io.lines(os.getenv("CODES")) do codes[#codes + 1] = line end
local key = os.getenv("LANE_KEY")
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("start", threads * 7919)
end
local i = 0
function init(args)
  i = (start or 0) % #codes
end
request = function()
  i = i % #codes + 1
  return wrk.format("GET", "/api/v1/catalog/item?gtin=" .. codes[i], {["Authorization"] = key})
end
LUA

# The baseline goes through the same kind of Lua request function, so the
# driver's own cost per request is the same on both sides.
cat >"$work/base.lua" <<'LUA'
local key = os.getenv("LANE_KEY")
local path = "/api/v1/config?have=" .. os.getenv("HAVE")
request = function()
  return wrk.format("GET", path, {["Authorization"] = key})
end
LUA

shop_config='{"store":{"name":"Бенчмарк","timezone":"Asia/Almaty"},"rules":{"version":"1","defaultMinAge":18,"categories":[],"windows":[]},"staff":[{"id":"m1","name":"Менеджер","role":"manager","pinHash":"x"}],"languages":["ru"],"maxBasketItems":0,"manualWeight":"off"}'

# Starts a server with a catalogue of n articles; sets port_, key_ and revision_.
start_server() {
  local n=$1 dir="$work/rilo-$1"
  local port key revision
  port=$(free_port)
  "$server" -dir "$dir" -addr "127.0.0.1:$port" >"$work/rilo-$n.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [[ -f "$dir/server.json" ]] && curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/config" && break; sleep 0.1; done
  key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["laneToken"])' "$dir/server.json")
  revision=$(curl -fsS -X PUT -H "Authorization: $key" --data-binary "$shop_config" \
    "http://127.0.0.1:$port/api/v1/config" | python3 -c 'import json,sys; print(json.load(sys.stdin)["revision"])')
  make_catalog "$n" "$work/catalog-$n.json" "$work/codes-$n.txt"
  local seeded
  seeded=$(curl -fsS -X POST -H "Authorization: $key" -H "X-Lane: bench" \
    --data-binary "@$work/catalog-$n.json" "http://127.0.0.1:$port/api/v1/catalog")
  echo "seeded $n articles: $seeded"
  # The first lookup builds the live catalogue; it is not part of the load.
  curl -fsS -o /dev/null -H "Authorization: $key" \
    "http://127.0.0.1:$port/api/v1/catalog/item?gtin=$(head -1 "$work/codes-$n.txt")"
  port_=$port key_=$key revision_=$revision
}

# One timed run; prints requests per second, fails on any non-2xx reply.
run() {
  local out
  out=$(wrk -t2 -c32 -d"${secs}s" "$@")
  if grep -q Non-2xx <<<"$out"; then echo "non-2xx replies: $*" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
items() { CODES="$work/codes-$1.txt" LANE_KEY="${key[$1]}" run -s "$work/item.lua" "http://127.0.0.1:${port[$1]}"; }
base() { HAVE="${revision[$1]}" LANE_KEY="${key[$1]}" run -s "$work/base.lua" "http://127.0.0.1:${port[$1]}"; }
best() { printf '%s\n' "$@" | sort -g | tail -1; }

declare -A port key revision
for n in 1000 100000; do
  start_server "$n"
  port[$n]=$port_ key[$n]=$key_ revision[$n]=$revision_
  [[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: ${key[$n]}" \
    "http://127.0.0.1:${port[$n]}/api/v1/config?have=${revision[$n]}")" == 204 ]]
done

# The machine is shared and noisy: the four loads take turns for five
# rounds; each round gives its own ratios and the medians are reported, so
# one lucky or unlucky slice of time does not decide the result.
echo "warming up..."
for n in 1000 100000; do secs=2 items "$n" >/dev/null; secs=2 base "$n" >/dev/null; done
rounds=()
for round in 1 2 3 4 5; do
  rounds+=("$(items 1000) $(base 1000) $(items 100000) $(base 100000)")
done
python3 - "${rounds[@]}" <<'PY'
import statistics, sys
rows = [list(map(float, r.split())) for r in sys.argv[1:]]
med = lambda xs: statistics.median(xs)
items_small, base_small, items_large, base_large = (med([r[i] for r in rows]) for i in range(4))
print(f"GET /api/v1/catalog/item,   1,000 articles: {items_small:9.0f} requests/s (median)")
print(f"GET /api/v1/config (204), same server:     {base_small:9.0f} requests/s")
print(f"GET /api/v1/catalog/item, 100,000 articles: {items_large:9.0f} requests/s")
print(f"GET /api/v1/config (204), same server:     {base_large:9.0f} requests/s")
large_vs_base = med([r[2] / r[3] for r in rows]) * 100
small_vs_base = med([r[0] / r[1] for r in rows]) * 100
large_vs_small = med([r[2] / r[0] for r in rows]) * 100
print(f"lookups at 100,000 / baseline: {large_vs_base:.0f} % (target: at least 80 %)")
print(f"lookups at 1,000 / baseline:   {small_vs_base:.0f} %")
print(f"lookups at 100,000 / at 1,000: {large_vs_small:.0f} % (target: within 10 %)")
PY
