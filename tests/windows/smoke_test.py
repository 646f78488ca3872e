"""The Windows program under Wine, driven from Linux the way a shop uses it:
the first start writes server.json beside the program, set-up through the
API, a lane uploads its catalogue, posts receipts and downloads the
catalogue, 1C sends a price list, the day's backup is taken, Ctrl+C stops
it in order, and a restart keeps everything.

    smoke_test.py <build dir>      (rilo-server.exe and tzdata in it)
"""
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/windows")
WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(addr, method, path, headers=None, body=None):
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(f"http://{addr}{path}", data=data, method=method, headers=dict(headers or {}))
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


def wine_env(prefix):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("RILO_TZDATA", None)  # the program must find its own zone data
    return env


class Server:
    """rilo-server.exe in a folder of its own, as unpacked from the zip."""

    def __init__(self, folder, prefix):
        self.folder = folder
        self.prefix = prefix
        self.addr = f"127.0.0.1:{free_port()}"
        self.proc = None
        self.out = None

    def start(self, *args):
        self.out = open(os.path.join(self.folder, "console.txt"), "ab")
        self.proc = subprocess.Popen([WINE, os.path.join(self.folder, "rilo-server.exe"), "-addr", self.addr, *args],
                                     cwd=tempfile.gettempdir(), env=wine_env(self.prefix), stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 90
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"the server ended at start ({self.proc.returncode}): {self.console()}")
            try:
                if fetch(self.addr, "GET", "/api/setup")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.3)
        raise AssertionError("the server did not answer within 90 s: " + self.console())

    def stop(self):
        """Ctrl+C: Wine turns SIGINT into the console's Ctrl+C event."""
        self.proc.send_signal(signal.SIGINT)
        try:
            code = self.proc.wait(timeout=60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
            self.out.close()
        return code

    def console(self):
        with open(os.path.join(self.folder, "console.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log(self):
        with open(os.path.join(self.folder, "data", "rilo-server.log"), encoding="utf-8") as f:
            return f.read()

    def settings(self):
        with open(os.path.join(self.folder, "server.json"), encoding="utf-8") as f:
            return json.load(f)

    def lane(self):
        return {"Authorization": "Bearer " + self.settings()["laneToken"], "X-Lane": "lane-01"}

    def back_office(self):
        return {"Authorization": "Bearer " + self.settings()["importToken"]}


def receipt(fiscal_id, n):
    a, b = 100 + n, 1 + n
    return json.dumps({
        "fiscalId": fiscal_id, "laneId": "lane-01", "transactionId": "T-" + fiscal_id, "shiftId": "S1",
        "issuedAt": "2026-03-02T08:30:00Z", "total": a + b,
        "lines": [{"index": 1, "sku": "MILK", "name": "Молоко", "total": a},
                  {"index": 2, "sku": "BREAD", "name": "Хлеб", "total": b}],
        "payments": [{"kind": 2, "amount": a + b}]}, ensure_ascii=False)


def price(download, sku):
    return next(p["price"] for p in json.loads(download)["products"] if p["sku"] == sku)


class ShopDayUnderWine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rilo-wine-")
        self.folder = os.path.join(self.tmp, "Касса")  # a folder named in Russian
        os.makedirs(self.folder)
        shutil.copy(os.path.join(BUILD, "rilo-server.exe"), self.folder)
        shutil.copytree(os.path.join(BUILD, "tzdata"), os.path.join(self.folder, "tzdata"))
        shutil.copy(os.path.join(BUILD, "magic.mgc"), self.folder)
        self.prefix = os.environ.get("WINEPREFIX") or os.path.join(BUILD, "wine")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_first_day_stop_and_restart(self):
        server = Server(self.folder, self.prefix)
        server.start()
        settings = server.settings()
        self.assertTrue(settings["laneToken"])
        self.assertTrue(os.path.isfile(os.path.join(self.folder, "data", "store.db")))
        self.assertIn("Ctrl+C — остановить", server.console())  # the banner, as UTF-8

        status, _, body = fetch(server.addr, "GET", "/api/setup")
        self.assertEqual(status, 200, body)
        self.assertIs(json.loads(body)["needed"], True, body)
        status, _, body = fetch(server.addr, "POST", "/api/setup", {},
                                json.dumps({"store": "Магазин у дома", "manager": "Алия"}, ensure_ascii=False))
        self.assertEqual(status, 200, body)
        manager = json.loads(body)
        self.assertEqual(manager["store"], "Магазин у дома")
        login = json.dumps({"uid": manager["uid"], "pin": manager["pin"]})
        status, headers, body = fetch(server.addr, "POST", "/api/admin/login", {}, login)
        self.assertEqual(status, 200, body)
        cookie = headers["Set-Cookie"].split(";")[0]

        lane = server.lane()
        status, _, body = fetch(server.addr, "POST", "/api/v1/catalog", lane, json.dumps({"products": [
            {"sku": "MILK", "posId": "1c-milk", "names": {"ru": "Молоко 3,2%"}, "barcodes": ["4870001234560"],
             "price": "450.00", "vat": "16", "unit": "piece"},
            {"sku": "BREAD", "posId": "1c-bread", "names": {"ru": "Хлеб"}, "barcodes": ["96385074"],
             "price": "180", "vat": "exempt", "unit": "piece"}]}, ensure_ascii=False))
        self.assertEqual(status, 201, body)
        for n in range(5):
            status, _, body = fetch(server.addr, "POST", "/api/v1/sales", lane, receipt(f"F-{n}", n))
            self.assertIn(status, (200, 201), body)
        status, _, body = fetch(server.addr, "GET", "/api/v1/catalog/item?gtin=4870001234560", lane)
        self.assertEqual(status, 200, body)
        self.assertTrue(json.loads(body)["found"])

        # 1C's price list reaches the lanes' download.
        status, _, body = fetch(server.addr, "POST", "/api/v1/import/products", server.back_office(), json.dumps({
            "mode": "partial", "source": "1С:Розница", "items": [
                {"sku": "MILK", "posId": "1c-milk", "name": "Молоко 3,2%", "barcodes": ["4870001234560"],
                 "price": "470.00"}]}, ensure_ascii=False))
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["updated"], 1, body)
        status, _, body = fetch(server.addr, "GET", "/api/v1/catalog", lane)
        self.assertEqual(status, 200)
        self.assertEqual(price(body, "MILK"), "470.00")

        # A price list saved as text is told apart by libmagic, whose
        # database lies beside the program, in the Russian-named folder.
        status, _, body = fetch(server.addr, "POST", "/api/admin/import/sheet?dry=1", {"Cookie": cookie},
                                "Артикул;Цена\nMILK;470\n".encode())
        self.assertEqual(status, 422, body)
        self.assertIn("текстовый файл", json.dumps(json.loads(body), ensure_ascii=False))

        # The console is the one built into the program.
        status, _, body = fetch(server.addr, "GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("<html", body.lower())
        status, _, body = fetch(server.addr, "GET", "/api/admin/config", {"Cookie": cookie})
        self.assertEqual(status, 200, body)

        # The day's copy is made at start, checked, and then named.
        backups = os.path.join(self.folder, "data", "backups")
        deadline = time.time() + 60
        daily = []
        while time.time() < deadline and not daily:
            daily = [f for f in os.listdir(backups) if f.startswith("rilo-") and f.endswith(".db")] \
                if os.path.isdir(backups) else []
            time.sleep(0.3)
        self.assertEqual(len(daily), 1, os.listdir(backups) if os.path.isdir(backups) else "no backups folder")
        with sqlite3.connect(f"file:{os.path.join(backups, daily[0])}?mode=ro", uri=True) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")

        self.assertEqual(server.stop(), 0, server.console())
        self.assertIn("shutting down", server.log())

        # A restart keeps the shop, its manager, the receipts and the prices.
        again = Server(self.folder, self.prefix)
        again.start()
        try:
            self.assertIs(json.loads(fetch(again.addr, "GET", "/api/setup")[2])["needed"], False)
            self.assertEqual(fetch(again.addr, "POST", "/api/admin/login", {}, login)[0], 200)
            status, _, body = fetch(again.addr, "GET", "/api/v1/sales/F-3", again.lane())
            self.assertEqual(status, 200, body)
            self.assertEqual(price(fetch(again.addr, "GET", "/api/v1/catalog", again.lane())[2], "MILK"), "470.00")
            self.assertEqual(again.settings()["laneToken"], settings["laneToken"])
        finally:
            self.assertEqual(again.stop(), 0, again.console())


if __name__ == "__main__":
    unittest.main()
