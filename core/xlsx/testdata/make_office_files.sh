#!/usr/bin/env bash
# Writes the committed workbooks saved by LibreOffice Calc and Gnumeric from
# the openpyxl ones of ../testing/make_workbooks.py (the tests cannot count
# on either program being installed). Needs libreoffice-calc-nogui,
# python3-uno and gnumeric; run it again when make_workbooks.py changes
# what they are from.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 ../testing/make_workbooks.py "$tmp" formats
/usr/bin/python3 ../testing/make_workbooks.py "$tmp" prices
office() { soffice -env:UserInstallation="file://$tmp/profile" --headless "$@" >/dev/null 2>&1; }

# Numbers as Gnumeric stores them (899.9 as 899.899999999999977263).
ssconvert "$tmp/formats.xlsx" gnumeric/formats_gnumeric.xlsx 2>/dev/null
# The same list through LibreOffice, hidden sheets kept.
office --convert-to xlsx --outdir "$tmp/lo" "$tmp/formats.xlsx"
cp "$tmp/lo/formats.xlsx" libreoffice/formats_lo.xlsx
# The price list in the formats that are no .xlsx.
office --convert-to xls --outdir libreoffice "$tmp/prices.xlsx"
office --convert-to ods --outdir libreoffice "$tmp/prices.xlsx"
# The price list with a password (python3-uno).
/usr/bin/python3 save_with_password.py "$tmp/prices.xlsx" libreoffice/prices_encrypted.xlsx
