#!/usr/bin/env bash
# The whole-catalogue download and the live catalogue at 100,000 articles
# (seeded through POST /api/v1/catalog), each phase on a freshly started
# rilo-server over the same data:
#   downloads: the idle server's memory (on an empty database, and with the
#     articles, whose live catalogue it builds at start); the first GET /api/v1/catalog (it
#     builds the body) against 30 concurrent downloads of the same version
#     afterwards, plain and gzip; server time is the server's CPU time (from
#     /proc), each later download's share of its burst against the first;
#   a burst of 30 concurrent downloads on a fresh server: its peak memory
#     (VmHWM) and how long the burst took;
#   lookups: the first item lookup after the catalogue changed (right after
#     the seed) and after a start (both build the live catalogue), and the
#     memory with the catalogue cached.
# Prints every figure with its target.
# Usage: bench/catalog_download.sh [articles]
# RILO_BUILD_DIR=<dir> uses the rilo-server already built there (Release)
# instead of building the release preset.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
burst=30
source bench/release_server.sh

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
dir="$work/rilo"
# Starts a server over $dir; sets pid, base and key.
start() {
  local port
  port=$(free_port)
  "$server" -dir "$dir" -addr "127.0.0.1:$port" >>"$work/server.out" 2>&1 &
  pid=$!
  base="http://127.0.0.1:$port"
  for _ in $(seq 300); do [[ -f "$dir/server.json" ]] && curl -s -o /dev/null "$base/api/v1/config" && break; sleep 0.1; done
  key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["laneToken"])' "$dir/server.json")
}
status_kb() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status"; }
# The server's user and system CPU time in milliseconds.
cpu_ms() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15) * 1000 / t}' "/proc/$pid/stat"; }
lane() { curl -fsS -H "Authorization: $key" "$@"; }
# count concurrent downloads with the extra curl arguments; one line each:
# "<seconds to the first byte> <bytes> <status>".
downloads() {
  local count=$1 out=$2
  shift 2
  local curls=()
  for i in $(seq "$count"); do
    curl -sS -o /dev/null -w '%{time_starttransfer} %{size_download} %{http_code}\n' \
      -H "Authorization: $key" "$@" "$base/api/v1/catalog" >"$out.$i" &
    curls+=($!)
  done
  wait "${curls[@]}"
  cat "$out".* >"$out"
  if awk '$3 != 200 {bad = 1} END {exit !bad}' "$out"; then echo "a download failed: $out" >&2; exit 1; fi
}
# "<cpu ms>" spent by the server on a burst.
timed_downloads() {
  local before
  before=$(cpu_ms)
  downloads "$@"
  awk -v a="$before" -v b="$(cpu_ms)" 'BEGIN {print b - a}'
}

shop_config='{"store":{"name":"Бенчмарк","timezone":"Asia/Almaty"},"rules":{"version":"1","defaultMinAge":18,"categories":[],"windows":[]},"staff":[{"id":"m1","name":"Менеджер","role":"manager","pinHash":"x"}],"languages":["ru"],"maxBasketItems":0,"manualWeight":"off"}'
python3 bench/make_catalog.py "$n" "$work/catalog.json" "$work/codes.txt"
gtin=$(head -1 "$work/codes.txt")
lookup_s() { curl -fsS -o /dev/null -w '%{time_total}' -H "Authorization: $key" "$base/api/v1/catalog/item?gtin=$gtin"; }

# The idle server on an empty database (it builds its live catalogue at
# start, so with articles it holds them), then the seed and the first
# lookup after that change.
start
sleep 1
empty_kb=$(status_kb VmRSS)
lane -o /dev/null -X PUT --data-binary "$shop_config" "$base/api/v1/config"
lane -o /dev/null -X POST -H "X-Lane: bench" --data-binary "@$work/catalog.json" "$base/api/v1/catalog"
lookup_after_change=$(lookup_s)
sleep 1
seeded_kb=$(status_kb VmRSS)
stop

# Downloads.
start
sleep 1
idle_kb=$(status_kb VmRSS)
first_cpu=$(timed_downloads 1 "$work/first")
plain_cpu=$(timed_downloads "$burst" "$work/plain")
gzip_first_cpu=$(timed_downloads 1 "$work/gzfirst" -H "Accept-Encoding: gzip")
gzip_cpu=$(timed_downloads "$burst" "$work/gzip" -H "Accept-Encoding: gzip")
stop

# A cold burst: every download arrives before any body exists.
start
t0=$(date +%s%N)
cold_cpu=$(timed_downloads "$burst" "$work/cold")
t1=$(date +%s%N)
cold_hwm_kb=$(status_kb VmHWM)
stop

# Lookups on a fresh start.
start
lookup_after_start=$(lookup_s)
sleep 1
cached_kb=$(status_kb VmRSS)
stop

python3 - "$n" "$burst" "$idle_kb" "$first_cpu" "$plain_cpu" "$gzip_first_cpu" "$gzip_cpu" \
  "$(((t1 - t0) / 1000000))" "$cold_cpu" "$cold_hwm_kb" "$lookup_after_change" \
  "$lookup_after_start" "$cached_kb" "$seeded_kb" "$work" "$empty_kb" <<'PY'
import statistics, sys
(n, burst, idle_kb, first_cpu, plain_cpu, gzip_first_cpu, gzip_cpu, cold_s, cold_cpu, cold_hwm_kb,
 after_change, after_start, cached_kb, seeded_kb, work, empty_kb) = sys.argv[1:]
burst = int(burst)
def lines(name):
    return [list(map(float, l.split())) for l in open(f"{work}/{name}")]
def ttfb(name):
    t = [r[0] for r in lines(name)]
    return f"first byte after {statistics.median(t):.3f} s median, {max(t):.3f} s max"
first, plain, gz1, gz = float(first_cpu), float(plain_cpu) / burst, float(gzip_first_cpu), float(gzip_cpu) / burst
size, gz_size = lines("first")[0][1], lines("gzfirst")[0][1]
mb = lambda kb: float(kb) / 1024
print(f"{n} articles; body {size / 1e6:.1f} MB, gzip {gz_size / 1e6:.1f} MB")
print(f"idle server, empty database:           {mb(empty_kb):7.1f} MB resident   (target: at most 30 MB)")
print(f"idle server with the articles:        {mb(idle_kb):7.1f} MB resident   (its live catalogue built at start)")
print(f"first download:                       {first:7.0f} ms server time  ({ttfb('first')})")
print(f"each of {burst} concurrent downloads after: {plain:7.1f} ms = {plain / first * 100:.1f} % of the first"
      f"   (target: at most 5 %; {ttfb('plain')})")
print(f"first gzip download:                  {gz1:7.0f} ms server time")
print(f"each of {burst} concurrent gzip downloads:  {gz:7.1f} ms = {gz / first * 100:.1f} % of the first download"
      f"   ({ttfb('gzip')})")
print(f"{burst} concurrent downloads on a fresh server: {float(cold_s) / 1000:.2f} s, {float(cold_cpu):.0f} ms server time,"
      f" peak {mb(cold_hwm_kb):.1f} MB resident   (target: at most 300 MB)")
print(f"first lookup after a change:          {float(after_change):7.3f} s   (target: at most 0.5 s)")
print(f"first lookup after a start:           {float(after_start):7.3f} s   (target: at most 0.5 s)")
print(f"catalogue cached, after a start:      {mb(cached_kb):7.1f} MB resident   (target: at most 200 MB)")
print(f"catalogue cached, after the seed:     {mb(seeded_kb):7.1f} MB resident   (target: at most 200 MB)")
PY
