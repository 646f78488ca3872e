#!/usr/bin/env bash
# The spreadsheet preview of a price list of 100,000 rows x 10 columns
# (bench/make_workbook.py, written by openpyxl once and kept under the build
# directory) through POST /api/admin/import/sheet?dry=1: targets at most 2 s
# and at most 100 MB more resident memory, beside the workbook reader alone.
# RILO_BUILD_DIR=<release build dir> (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RILO_BUILD_DIR:-build/release}
[[ -d "$build" ]] || cmake --preset release >/dev/null
cmake --build "$build" -j2 --target sheet_preview_bench >/dev/null

data="$build/bench/data"
book="$data/workbook_100k.xlsx"
mkdir -p "$data"
if [[ ! -f "$book" ]]; then
  echo "writing $book with openpyxl (once)..."
  /usr/bin/python3 bench/make_workbook.py "$book" 100000
fi
"$build/bench/sheet_preview_bench" "$book"
