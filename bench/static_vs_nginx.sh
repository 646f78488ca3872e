#!/usr/bin/env bash
# Serves the console's start page from rilo-server and the same bytes from
# nginx, loads both with wrk (-t2 -c32) in one run and prints the ratio.
# Usage: bench/static_vs_nginx.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
scripts/setup.sh --bench >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target rilo-server >/dev/null

work=$(mktemp -d)
cleanup() {
  [[ -n "${rilo_pid:-}" ]] && kill "$rilo_pid" 2>/dev/null && wait "$rilo_pid" 2>/dev/null
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rilo_port=$(free_port)
nginx_port=$(free_port)

build/release/rilo-server -dir "$work/rilo" -addr "127.0.0.1:$rilo_port" >"$work/rilo.out" 2>&1 &
rilo_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$rilo_port/" >/dev/null && break; sleep 0.1; done

mkdir -p "$work/www"
curl -fs "http://127.0.0.1:$rilo_port/" -o "$work/www/index.html"
cat >"$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/html html; }
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    index index.html;
  }
}
CONF
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -p "$work"
for _ in $(seq 50); do curl -fs "http://127.0.0.1:$nginx_port/" >/dev/null && break; sleep 0.1; done

rate() { wrk -t2 -c32 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
echo "warming up..."
wrk -t2 -c32 -d2s "http://127.0.0.1:$rilo_port/" >/dev/null
wrk -t2 -c32 -d2s "http://127.0.0.1:$nginx_port/" >/dev/null
rilo=$(rate "http://127.0.0.1:$rilo_port/")
nginx=$(rate "http://127.0.0.1:$nginx_port/")
echo "rilo-server GET /: $rilo requests/s"
echo "nginx       GET /: $nginx requests/s"
python3 -c "print(f'ratio: {float($rilo)/float($nginx)*100:.0f} % of nginx (target: at least 60 %)')"
