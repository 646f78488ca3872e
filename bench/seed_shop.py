# Seeds a fresh rilo-server as the load benchmarks use it: the shop's
# configuration and a catalogue document (bench/make_catalog.py) through the
# lane routes, then the first 1C price list after the lanes' upload (it also
# rewrites every barcode in its 14-digit form, once). Writes the next day's
# price list, every price changed, to feed.json: the one the benchmarks
# measure, as every later day's is. Prints the first list's time.
# Usage: seed_shop.py port server.json catalog.json feed.json
import http.client, json, sys, time

port, keys_path, catalog_path, feed_path = sys.argv[1:]
keys = json.load(open(keys_path))
lane = {"Authorization": keys["laneToken"], "X-Lane": "bench"}


def call(method, path, body, headers):
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=600)
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


shop = {"store": {"name": "Бенчмарк", "timezone": "Asia/Almaty"},
        "rules": {"version": "1", "defaultMinAge": 18, "categories": [], "windows": []},
        "staff": [{"id": "m1", "name": "Менеджер", "role": "manager", "pinHash": "x"}],
        "languages": ["ru"], "maxBasketItems": 0, "manualWeight": "off"}
status, body = call("PUT", "/api/v1/config", json.dumps(shop, ensure_ascii=False).encode(), lane)
assert status == 200, body
catalog = json.load(open(catalog_path))
status, body = call("POST", "/api/v1/catalog", json.dumps(catalog, ensure_ascii=False).encode(), lane)
assert status == 201, body


def price_list(rise):
    items = []
    for p in catalog["products"]:
        whole = int(p["price"].split(".")[0]) + rise
        items.append({"sku": p["sku"], "name": p["names"]["ru"], "price": f"{whole}.00",
                      "barcodes": p["barcodes"], "vat": p["vat"], "unit": p["unit"]})
    return json.dumps({"mode": "full", "source": "1C", "items": items}, ensure_ascii=False).encode()


importer = {"Authorization": "Bearer " + keys["importToken"], "Content-Type": "application/json"}
t0 = time.monotonic()
status, body = call("POST", "/api/v1/import/products", price_list(3), importer)
assert status == 200, body[:500]
print(f"first 1C feed after the upload:                 {(time.monotonic() - t0) * 1000:8.1f} ms")
open(feed_path, "wb").write(price_list(7))
