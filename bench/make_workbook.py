#!/usr/bin/python3
"""The benchmark's workbook: make_workbook.py <path> [rows]. A price list of
<rows> x 10 columns written by openpyxl (write-only mode), then moved to
shared strings as Excel and LibreOffice keep texts."""
import os
import sys
import tempfile

import openpyxl

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "xlsx", "testing"))
from make_workbooks import share_strings  # noqa: E402


def main():
    path = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Прайс")
    ws.append(["Штрихкод", "Наименование", "Атауы", "Артикул", "Цена", "Ед. изм.", "НДС", "Категория",
               "Категория 2", "Остаток"])
    groups = ["Молочные", "Бакалея", "Напитки", "Овощи", "Хлеб", "Табак", "Бытовая химия", "Заморозка"]
    for i in range(rows):
        ws.append([4870000000000 + i, f"Товар номер {i} — упаковка {i % 7 + 1} шт", f"Тауар {i % 5000}",
                   f"A-{i:06d}", 100 + (i % 9000) / 4, "кг" if i % 10 == 0 else "шт", 16,
                   groups[i % len(groups)], f"Полка {i % 40}", i % 300])
    fd, tmp = tempfile.mkstemp(suffix=".xlsx", dir=os.path.dirname(os.path.abspath(path)))
    os.close(fd)
    try:
        wb.save(tmp)
        share_strings(tmp, path)
    finally:
        os.unlink(tmp)


if __name__ == "__main__":
    main()
