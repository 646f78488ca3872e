#!/usr/bin/env bash
# A full 1C price list of 100,000 articles (POST /api/v1/import/products, every
# price changed) onto a server seeded with the same articles, while lanes keep
# looking articles up:
#   the feed's wall time (its reply comes after the live catalogue is rebuilt)
#     against inserting the same stored rows with raw SQLite into the same
#     schema in one transaction (feed_bench --raw, same run);
#   lane lookups before, during and after the apply: count, p50, p99, max and
#     errors; during = started while the feed's request was open.
# Usage: bench/feed_under_load.sh [articles]
# RILO_BUILD_DIR=<dir> uses rilo-server and bench/feed_bench already built
# there (Release) instead of building the release preset.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
targets=feed_bench
source bench/seeded_server.sh

python3 - "$port" "$dir/server.json" "$work/feed.json" "$work/codes.txt" <<'PY'
import http.client, json, random, statistics, sys, threading, time

port, keys_path, feed_path, codes_path = sys.argv[1:]
keys = json.load(open(keys_path))
lane = {"Authorization": keys["laneToken"], "X-Lane": "bench"}
codes = open(codes_path).read().split()
feed = open(feed_path, "rb").read()
import_headers = {"Authorization": "Bearer " + keys["importToken"], "Content-Type": "application/json"}

def call(method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=600)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data

samples = []  # (start, seconds, ok)
stop = threading.Event()
def lookups():
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    rnd = random.Random()
    while not stop.is_set():
        code = rnd.choice(codes)
        t0 = time.monotonic()
        try:
            c.request("GET", f"/api/v1/catalog/item?gtin={code}", headers=lane)
            r = c.getresponse()
            r.read()
            ok = r.status == 200
        except Exception:
            ok = False
            c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
        samples.append((t0, time.monotonic() - t0, ok))
        time.sleep(0.002)  # a few lanes scanning, not a flood

threads = [threading.Thread(target=lookups) for _ in range(4)]
for t in threads: t.start()
time.sleep(3)
f0 = time.monotonic()
status, body = call("POST", "/api/v1/import/products", feed, import_headers)
f1 = time.monotonic()
assert status == 200, body[:500]
result = json.loads(body)
time.sleep(3)
stop.set()
for t in threads: t.join()

def report(name, part):
    if not part:
        print(f"lookups {name}: none"); return
    ms = sorted(s[1] * 1000 for s in part)
    p = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
    bad = sum(1 for s in part if not s[2])
    print(f"lookups {name:7}: {len(ms):6} answered, p50 {p(0.5):6.1f} ms, p99 {p(0.99):6.1f} ms, "
          f"max {ms[-1]:7.1f} ms, failed {bad}")
print(f"{len(codes)} articles; 1C feed: {len(feed) / 1e6:.1f} MB, updated {result['updated']}, "
      f"created {result['created']}, delisted {result['delisted']}")
print(f"next 1C feed over HTTP (reply after the rebuild): {(f1 - f0) * 1000:8.1f} ms")
open(keys_path + ".feed_ms", "w").write(str((f1 - f0) * 1000))
report("before", [s for s in samples if s[0] < f0])
report("during", [s for s in samples if f0 <= s[0] < f1])
report("after", [s for s in samples if s[0] >= f1])
PY
feed_ms=$(cat "$dir/server.json.feed_ms")
kill "$pid"
wait "$pid" || true
pid=""
raw_ms=$("$build/bench/feed_bench" --raw "$dir/data/store.db")
python3 -c "import sys; f, r = map(float, sys.argv[1:]); print(f'raw SQLite insert of the same rows:              {r:8.1f} ms'); print(f'ratio 1C feed / raw insert:                      {f / r:8.2f}   (target: at most 3)')" "$feed_ms" "$raw_ms"
