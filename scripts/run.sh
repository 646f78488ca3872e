#!/usr/bin/env bash
# Builds the server in Release and runs it with its files in ./run
# (server.json, data/store.db and the log are made on the first start).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target rilo-server
mkdir -p run
exec build/release/rilo-server -dir run "$@"
