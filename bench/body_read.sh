#!/usr/bin/env bash
# A large request body over loopback: 12 MiB and 32 MiB posted with curl to
# the lanes' catalogue upload (POST /api/v1/catalog, which takes 64 MiB; the
# body is not JSON, so the server reads all of it and answers 400) and, in
# the same run, to Python's http.server reading the same body. Prints the
# median of 7 rounds each and the ratio (target: at most 2).
# Usage: bench/body_read.sh
# RILO_BUILD_DIR=<dir> uses the rilo-server already built there (Release).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -n "${RILO_BUILD_DIR:-}" ]]; then
  build="$RILO_BUILD_DIR"
else
  scripts/setup.sh >/dev/null
  cmake --preset release >/dev/null
  cmake --build --preset release --target rilo-server >/dev/null
  build=build/release
fi

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

rilo_port=$(free_port)
"$build/rilo-server" -dir "$work/rilo" -addr "127.0.0.1:$rilo_port" >>"$work/server.out" 2>&1 &
pids+=($!)
py_port=$(free_port)
python3 - "$py_port" >>"$work/python.out" 2>&1 <<'PY' &
import http.server, sys

class Reader(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        left = int(self.headers["Content-Length"])
        while left > 0:
            got = self.rfile.read(min(left, 1 << 20))
            if not got:
                break
            left -= len(got)
        self.send_response(400)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass

http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Reader).serve_forever()
PY
pids+=($!)
for _ in $(seq 300); do
  [[ -f "$work/rilo/server.json" ]] && curl -s -o /dev/null "http://127.0.0.1:$rilo_port/" &&
    curl -s -o /dev/null -X POST --data-binary x "http://127.0.0.1:$py_port/" && break
  sleep 0.1
done
lane_key=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["laneToken"])' "$work/rilo/server.json")

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
time_post() {  # url, file, extra header
  curl -s -o /dev/null -w '%{time_total}\n' -X POST -H 'Content-Type: application/json' -H "$3" \
    --data-binary "@$2" "$1"
}
for mib in 12 32; do
  head -c $((mib << 20)) /dev/zero | tr '\0' 'x' >"$work/body"
  ours=() theirs=()
  for _ in 1 2 3 4 5 6 7; do
    ours+=("$(time_post "http://127.0.0.1:$rilo_port/api/v1/catalog" "$work/body" "Authorization: $lane_key")")
    theirs+=("$(time_post "http://127.0.0.1:$py_port/" "$work/body" "X-Bench: 1")")
  done
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  python3 -c 'import sys; mib, a, b = sys.argv[1:]; a, b = float(a), float(b)
print(f"{mib} MiB body: rilo-server {a * 1000:.1f} ms, Python http.server {b * 1000:.1f} ms, ratio {a / b:.2f} (target: at most 2)")' \
    "$mib" "$a" "$b"
done
