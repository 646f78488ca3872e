#!/usr/bin/env bash
# The workbook reader on a price list of 100,000 rows x 10 columns with shared
# strings (written by openpyxl once, kept under the build directory), against
# decompressing the same parts with `unzip -p` to /dev/null, and beside
# openpyxl's read-only mode, all in one run. Targets: read time at most 4
# times unzip's; peak resident memory of the reading process at most 200 MB.
# RILO_BUILD_DIR=<release build dir> (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RILO_BUILD_DIR:-build/release}
[[ -d "$build" ]] || cmake --preset release >/dev/null
cmake --build "$build" -j1 --target xlsx_bench >/dev/null

data="$build/bench/data"
book="$data/workbook_100k.xlsx"
mkdir -p "$data"
if [[ ! -f "$book" ]]; then
  echo "writing $book with openpyxl (once)..."
  /usr/bin/python3 bench/make_workbook.py "$book" 100000
fi

runs=3
best() { sort -n | head -1; }
now_ms() { date +%s%3N; }

unzip_times=()
for _ in $(seq $runs); do
  t0=$(now_ms); unzip -p "$book" >/dev/null; t1=$(now_ms)
  unzip_times+=($((t1 - t0)))
done
unzip_ms=$(printf '%s\n' "${unzip_times[@]}" | best)

reader=$("$build/bench/xlsx_bench" "$book" $runs)
reader_ms=$(sed -E 's/.*best_ms=([0-9.]+).*/\1/' <<<"$reader")
rss_mb=$(sed -E 's/.*peak_rss_mb=([0-9.]+).*/\1/' <<<"$reader")

openpyxl_ms=$(/usr/bin/python3 - "$book" <<'PY'
import sys, time
import openpyxl
t = time.monotonic()
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
n = sum(1 for ws in wb.worksheets for _ in ws.iter_rows(values_only=True))
wb.close()
print(round((time.monotonic() - t) * 1000))
PY
)

echo "workbook: $book ($(stat -c %s "$book") bytes, $(unzip -Z -t "$book" | sed -E 's/.* ([0-9]+) bytes uncompressed.*/\1/') bytes unpacked)"
echo "reader:   $reader"
echo "unzip -p: best of $runs ${unzip_ms} ms"
echo "openpyxl read-only: ${openpyxl_ms} ms"
awk -v r="$reader_ms" -v u="$unzip_ms" -v m="$rss_mb" -v o="$openpyxl_ms" 'BEGIN {
  printf "read / unzip = %.2f (target at most 4)\n", r / u
  printf "peak RSS = %.1f MB (target at most 200)\n", m
  printf "openpyxl / reader = %.1f\n", o / r
}'
