#!/usr/bin/env bash
# Fuzzes the workbook reader with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer: scripts/fuzz_xlsx.sh [seconds] (default 600).
# The seeds are the openpyxl workbooks, small hand-made containers and the
# kept regression inputs (core/xlsx/testdata/fuzz, which xlsx_test reads on
# every run). A crash is written to build/fuzz/crashes: keep it under
# core/xlsx/testdata/fuzz once mended.
#
# GCC has no libFuzzer, and clang 14's C++23 cannot use libstdc++ 12's
# std::expected (it lacks conditionally trivial special members), so this
# takes clang 16 from Debian unless CXX says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --fuzz
seconds=${1:-600}
cxx=${CXX:-clang++-16}
out=build/fuzz
mkdir -p "$out/corpus" "$out/seeds" "$out/crashes"

# libstdc++ 12 hides std::expected from compilers that report concepts older
# than C++20's final form; clang 16 implements what it needs.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -g -O1
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I.)
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" core/xlsx/xlsx_fuzz.cpp core/xlsx/xlsx.cpp core/text/text.cpp core/errors/errors.cpp \
  $(pkg-config --cflags --libs libzip expat icu-uc fmt) -o "$out/xlsx_fuzz"

/usr/bin/python3 core/xlsx/testing/make_workbooks.py "$out/seeds" prices
/usr/bin/python3 - "$out/seeds" <<'PY'
import sys, zipfile
d = sys.argv[1]
wb = '<workbook xmlns:r="r"><sheets><sheet name="S" r:id="a"/></sheets></workbook>'
rels = '<Relationships><Relationship Id="a" Target="worksheets/s.xml"/></Relationships>'
sheet = ('<worksheet><sheetData><row r="2"><c r="B2" t="s"><v>0</v></c><c t="inlineStr"><is><r><t>a</t></r></is></c>'
         '<c t="b"><v>1</v></c></row></sheetData></worksheet>')
sst = '<sst><si><t>x</t><r><t>y</t></r></si></sst>'
with zipfile.ZipFile(f"{d}/small.xlsx", "w", zipfile.ZIP_STORED) as z:
    z.writestr("xl/workbook.xml", wb)
    z.writestr("xl/_rels/workbook.xml.rels", rels)
    z.writestr("xl/worksheets/s.xml", sheet)
    z.writestr("xl/sharedStrings.xml", sst)
PY
cp core/xlsx/testdata/fuzz/* "$out/seeds/" 2>/dev/null || true

"$out/xlsx_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2560 \
  -print_final_stats=1 -artifact_prefix="$out/crashes/" "$out/corpus" "$out/seeds"
