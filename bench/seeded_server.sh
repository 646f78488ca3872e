# Sourced by the load benchmarks: a release rilo-server holding a shop and a
# catalogue of $n articles, seeded by bench/seed_shop.py, on a free loopback
# port in a temporary folder. Builds rilo-server and the bench targets named
# in $targets with the release preset, or takes both from $RILO_BUILD_DIR.
# Sets build, work, dir, pid, port, address, lane_key, import_key, and leaves
# the next 1C price list in $work/feed.json; an EXIT trap stops the server and
# removes $work.
if [[ -n "${RILO_BUILD_DIR:-}" ]]; then
  build="$RILO_BUILD_DIR"
else
  scripts/setup.sh >/dev/null
  cmake --preset release >/dev/null
  cmake --build --preset release --target rilo-server $targets >/dev/null
  build=build/release
fi

work=$(mktemp -d)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
address="127.0.0.1:$port"
dir="$work/rilo"
"$build/rilo-server" -dir "$dir" -addr "$address" >>"$work/server.out" 2>&1 &
pid=$!
for _ in $(seq 300); do [[ -f "$dir/server.json" ]] && curl -s -o /dev/null "http://$address/" && break; sleep 0.1; done
python3 bench/make_catalog.py "$n" "$work/catalog.json" "$work/codes.txt"
python3 bench/seed_shop.py "$port" "$dir/server.json" "$work/catalog.json" "$work/feed.json"
# The seeding leaves tens of megabytes for the kernel to write back; flushed
# now, they do not stall the first fsyncs measured.
sync
key_of() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$dir/server.json" "$1"; }
lane_key=$(key_of laneToken)
import_key=$(key_of importToken)
