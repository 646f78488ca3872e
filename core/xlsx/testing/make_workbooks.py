#!/usr/bin/python3
"""Real workbooks for the reader's and the price-list import's tests,
written by openpyxl: make_workbooks.py <dir> [all|prices|formats|bombs].

openpyxl writes every text as an inline string; share_strings() rewrites a
saved workbook so its texts live in xl/sharedStrings.xml, the form Excel
and LibreOffice write, keeping every other byte that openpyxl wrote.
"""
import re
import sys
import zipfile
from xml.sax.saxutils import escape

import openpyxl

_INLINE = re.compile(rb'<c ([^>]*?)t="inlineStr"([^>]*)><is><t>(.*?)</t></is></c>', re.S)
_CT_SST = (b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
           b'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>')
_REL_SST = (b'<Relationship Id="rIdSst" Type="http://schemas.openxmlformats.org/officeDocument/'
            b'2006/relationships/sharedStrings" Target="sharedStrings.xml"/>')


def share_strings(src, dst):
    table, index = [], {}

    def to_shared(m):
        text = m.group(3)
        if text not in index:
            index[text] = len(table)
            table.append(text)
        return b'<c %st="s"%s><v>%d</v></c>' % (m.group(1), m.group(2), index[text])

    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = zin.read(info.filename)
            if info.filename.startswith("xl/worksheets/"):
                data = _INLINE.sub(to_shared, data)
            elif info.filename == "[Content_Types].xml":
                data = data.replace(b"</Types>", _CT_SST + b"</Types>")
            elif info.filename == "xl/_rels/workbook.xml.rels":
                data = data.replace(b"</Relationships>", _REL_SST + b"</Relationships>")
            zout.writestr(info.filename, data)
        sst = b"".join(b"<si><t>%s</t></si>" % t for t in table)
        zout.writestr("xl/sharedStrings.xml",
                      b'<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/'
                      b'spreadsheetml/2006/main" count="%d" uniqueCount="%d">%s</sst>' % (len(table), len(table), sst))


def prices(path):
    """Two sheets: notes, then a price list whose header is on row 3, with
    a blank row, gaps, Cyrillic and Kazakh names and numbers as stored."""
    wb = openpyxl.Workbook()
    notes = wb.active
    notes.title = "Справка"
    notes["A1"] = "Цены на 1 декабря"
    p = wb.create_sheet("Прайс")
    p["A1"] = "Прайс-лист"
    p.append([])
    p.append(["Штрих-код", "Наименование", "Атауы", "Бағасы, тг", "Ед. изм.", "НДС %", "Категория", "Категория 2",
              "Маркировка"])
    p.append([4870001234560, "Молоко 2,5%", "Сүт 2,5%", 1250.5, "шт", 16, "Молочные", "Молоко"])
    p.append([])
    p.append([2000000000015, "Соль поваренная", None, 0.001, "кг", None, "Бакалея"])
    p.append(["1234565", "Қымыз", "Қымыз", "1 250,50 тг", None, None, None])
    p.append([4607001234567, "Кефир"])
    p.append([4870009999997, "Сигареты", None, 900, "шт", 16, "Табак", None, "табак", "последняя"])
    wb.save(path)


def formats(path):
    """Old prices on a hidden sheet in front, a very hidden one, then the
    price list with numbers as openpyxl stores floats, VAT cells formatted
    as percentages, and codes stored as numbers."""
    wb = openpyxl.Workbook()
    old = wb.active
    old.title = "Старые цены"
    old.sheet_state = "hidden"
    old.append(["Штрихкод", "Наименование", "Цена"])
    old.append([4870001234560, "Молоко (старая цена)", 100])
    secret = wb.create_sheet("Служебный")
    secret.sheet_state = "veryHidden"
    secret.append(["Штрихкод", "Наименование"])
    p = wb.create_sheet("Прайс")
    p.append(["Штрихкод", "Наименование", "Цена", "ҚҚС", "Өлшем бірлігі"])
    p.append([4870001234560, "Молоко", 518.18 - 1e-13, 0.16, "кг."])
    p.append([1.23e12, "Кефир", 899.9, 0.125, "Кг"])
    p.append([12345678901234567, "Сыр", 0, 0, "шт"])
    p["D2"].number_format = "0%"
    p["D3"].number_format = "0.0%"
    p["D4"].number_format = '0" %"'
    wb.save(path)


MIB = 1 << 20
_FRAME = {
    "xl/workbook.xml": '<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>',
    "xl/_rels/workbook.xml.rels":
        '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>',
}


def padded(zout, name, head, mib, tail):
    """A part of about mib MiB, almost all white space: small when zipped."""
    with zout.open(name, "w") as f:
        f.write(head)
        for _ in range(mib):
            f.write(b" " * MIB)
        f.write(tail)


def bomb(path, strings_mib, sheet_mib):
    """A small file whose shared strings and sheet expand to the given sizes."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, text in _FRAME.items():
            z.writestr(name, text)
        if strings_mib:
            padded(z, "xl/sharedStrings.xml", b"<sst><si><t>x</t></si>", strings_mib, b"</sst>")
        padded(z, "xl/worksheets/sheet1.xml", b"<worksheet><sheetData>", sheet_mib, b"</sheetData></worksheet>")


def main():
    out = sys.argv[1]
    which = sys.argv[2] if len(sys.argv) > 2 else "all"
    if which in ("all", "prices"):
        prices(f"{out}/prices.xlsx")
        share_strings(f"{out}/prices.xlsx", f"{out}/prices_shared.xlsx")
    if which in ("all", "formats"):
        formats(f"{out}/formats.xlsx")
    if which in ("all", "bombs"):
        bomb(f"{out}/bomb_strings.xlsx", 257, 0)
        bomb(f"{out}/bomb_together.xlsx", 128, 129)


if __name__ == "__main__":
    main()
