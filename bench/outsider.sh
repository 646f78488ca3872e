#!/usr/bin/env bash
# What anyone on the shop's network can throw at the server, against a
# release rilo-server on loopback (bench/outsider_bench.py has the details):
#   memory — peak memory under 100 stalled 8 MiB announcements (target: <= 60 MB);
#   flood  — lane p99 from 127.0.0.2 under 3,000 idle and 500 slow-header
#            connections from 127.0.0.1 (target: < 100 ms);
#   pins   — a signed-in manager's confirmation during 100 concurrent wrong
#            sign-ins from 100 addresses (target: < 1.5 s).
# Each figure is printed beside its target and a baseline from the same run.
# Usage: bench/outsider.sh [memory|flood|pins ...]   (all three by default)
# RILO_BUILD_DIR=<dir> uses the rilo-server already built there.
set -euo pipefail
cd "$(dirname "$0")/.."
modes=("$@")
[[ ${#modes[@]} -eq 0 ]] && modes=(memory flood pins)
source bench/release_server.sh
# The flood needs more descriptors than the usual 1,024 on this side too.
ulimit -n "$(ulimit -Hn)"

for mode in "${modes[@]}"; do
  dir="$work/rilo-$mode"
  start_server "$dir" "$work/server.out"
  case "$mode" in
    memory) python3 bench/outsider_bench.py memory "$address" "$pid" ;;
    flood)
      key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["laneToken"])' "$dir/server.json")
      python3 bench/outsider_bench.py flood "$address" "$key" ;;
    pins)
      read -r uid pin < <(curl -s -H 'Content-Type: application/json' \
        -d '{"store":"Магазин","manager":"Алия"}' "http://$address/api/setup" |
        python3 -c 'import json, sys; d=json.load(sys.stdin); print(d["uid"], d["pin"])')
      cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
        -d "{\"uid\":\"$uid\",\"pin\":\"$pin\"}" "http://$address/api/admin/login" |
        sed -n 's/^Set-Cookie: \(rilo_shop=[^;]*\).*/\1/p' | tr -d '\r')
      python3 bench/outsider_bench.py pins "$address" "$uid" "$pin" "$cookie" ;;
    *) echo "unknown: $mode" >&2; exit 2 ;;
  esac
  stop
done
