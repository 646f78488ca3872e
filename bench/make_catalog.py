# A catalogue document of n articles with valid EAN-13 barcodes (one a line
# in the codes file), as the benchmarks seed it through POST /api/v1/catalog.
# Usage: make_catalog.py n catalog.json codes.txt
import json, sys

n, doc_path, codes_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def ean(body):
    s = sum(int(d) * (3 if i % 2 else 1) for i, d in enumerate(body))
    return body + str((10 - s % 10) % 10)


products, codes = [], []
for i in range(n):
    code = ean("46%010d" % i)
    codes.append(code)
    products.append({"sku": "B%06d" % i, "names": {"ru": "Товар %d" % i}, "barcodes": [code],
                     "price": "%d.50" % (100 + i % 900), "vat": "16", "unit": "piece",
                     "inPicker": i % 50 == 0, "group": "Полка %d" % (i % 20)})
json.dump({"version": "bench", "products": products, "embeddedBarcodes": []},
          open(doc_path, "w"), ensure_ascii=False, separators=(",", ":"))
open(codes_path, "w").write("\n".join(codes) + "\n")
