"""Writes CLDR's windowsZones.xml from ICU's windowsZones resource as
`derb -c` prints it: every Windows zone name with its territories and IANA
names, the lines date/tz reads."""
import re
import sys
from xml.sax.saxutils import quoteattr

zone = None
entries = []
for line in open(sys.argv[1], encoding="utf-8-sig"):
    line = line.strip()
    if m := re.fullmatch(r'(\S+)\s*\{\s*"([^"]*)"\s*\}', line):
        if zone:
            entries.append((zone, m.group(1), m.group(2)))
    elif m := re.fullmatch(r'"?([^"{]+?)"?\s*\{', line):
        if m.group(1) not in ("windowsZones", "mapTimezones"):
            zone = m.group(1)
    elif line == "}":
        zone = None
if not entries:
    sys.exit("windows_zones: no zones found in " + sys.argv[1])
print('<?xml version="1.0" encoding="UTF-8" ?>')
print("<supplementalData>")
print("<windowsZones>")
print('<mapTimezones otherVersion="icu" typeVersion="icu">')
for zone, territory, names in entries:
    print(f"<mapZone other={quoteattr(zone)} territory={quoteattr(territory)} type={quoteattr(names)}/>")
print("</mapTimezones>")
print("</windowsZones>")
print("</supplementalData>")
