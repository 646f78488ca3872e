# Sourced by the benchmarks that run the server: sets $server to the
# rilo-server of $RILO_BUILD_DIR, or builds the release preset's; makes
# $work, removed at exit with the server stopped (stop ends it earlier);
# and start_server <dir> [log] starts it over that base directory on a free
# loopback port, setting port, address and pid once it answers.
if [[ -n "${RILO_BUILD_DIR:-}" ]]; then
  server="$RILO_BUILD_DIR/rilo-server"
else
  scripts/setup.sh >/dev/null
  cmake --preset release >/dev/null
  cmake --build --preset release --target rilo-server >/dev/null
  server=build/release/rilo-server
fi

work=$(mktemp -d)
pid=""
stop() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; fi
  pid=""
}
trap 'stop; rm -rf "$work"' EXIT

start_server() {
  local base=$1 log=${2:-/dev/null}
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  address="127.0.0.1:$port"
  "$server" -dir "$base" -addr "$address" >>"$log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do [[ -f "$base/server.json" ]] && curl -s -o /dev/null "http://$address/" && break; sleep 0.1; done
}
