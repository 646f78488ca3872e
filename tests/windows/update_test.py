"""The server's own update on Windows, under Wine: a stand-in publisher on
loopback signs a release whose Windows server build is this program with
the next version; the server holds it, a manager installs it, the running
program is renamed to rilo-server.old.exe, the new one takes its name and
is started detached with the same arguments, and it serves the same
folder on the same address.

    update_test.py <build dir>   (rilo-server.exe, rilo-server-next.exe, tzdata, magic.mgc)
"""
import base64
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smoke_test  # noqa: E402  (the same server driver)
from smoke_test import BUILD, Server, fetch  # noqa: E402

SEED = b"\x2a" * 32


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True).stdout


class Signer:
    """The publisher's Ed25519 key, through the openssl command."""

    def __init__(self, folder):
        # PKCS#8 of a raw Ed25519 seed.
        der = bytes.fromhex("302e020100300506032b657004220420") + SEED
        self.key = os.path.join(folder, "publisher.pem")
        with open(self.key, "wb") as f:
            f.write(openssl("pkey", "-inform", "DER", data=der))
        self.public = openssl("pkey", "-in", self.key, "-pubout", "-outform", "DER")[-32:]

    def sign(self, message):
        # Ed25519 signs the whole message at once: openssl wants it as a file.
        path = self.key + ".msg"
        with open(path, "wb") as f:
            f.write(message)
        return openssl("pkeyutl", "-sign", "-inkey", self.key, "-rawin", "-in", path)


class Publisher:
    def __init__(self, files):
        self.files = files  # path -> bytes
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = outer.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.http.server_address[1]}{path}"

    def close(self):
        self.http.shutdown()


def next_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        version = next(line.split("=", 1)[1].strip() for line in f if line.startswith("RILO_VERSION:"))
    return f"{int(version.split('.')[0]) + 1}.0.0"


def manifest(version, build):
    lane = b"lane"
    return json.dumps({
        "version": version, "released": "2026-12-15",
        "files": [{"os": "windows", "arch": "amd64", "name": "lane.exe", "url": "lane.exe", "size": len(lane),
                   "sha256": hashlib.sha256(lane).hexdigest()}],
        "server": [{"os": "windows", "arch": "amd64", "name": "rilo-server.exe", "url": "rilo-server.exe",
                    "size": len(build), "sha256": hashlib.sha256(build).hexdigest()}]}).encode()


def wine_processes_in(folder):
    """Process ids of programs Wine runs from folder, a name no other test
    uses (the restarted program is no child of ours)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if "rilo-server" in cmd and folder in cmd:
            found.append(int(pid))
    return found


class SelfUpdateUnderWine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="rilo-wine-update-")
        self.folder = os.path.join(self.tmp, "rilo-server")
        os.makedirs(self.folder)
        shutil.copy(os.path.join(BUILD, "rilo-server.exe"), self.folder)
        shutil.copytree(os.path.join(BUILD, "tzdata"), os.path.join(self.folder, "tzdata"))
        shutil.copy(os.path.join(BUILD, "magic.mgc"), self.folder)
        self.prefix = os.environ.get("WINEPREFIX") or os.path.join(BUILD, "wine")
        self.publisher = None

    def tearDown(self):
        for pid in wine_processes_in(os.path.basename(self.tmp)):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if self.publisher:
            self.publisher.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_the_held_build_replaces_the_program_and_starts_detached(self):
        with open(os.path.join(BUILD, "rilo-server-next.exe"), "rb") as f:
            build = f.read()
        with open(os.path.join(BUILD, "rilo-server.exe"), "rb") as f:
            old_build = f.read()
        version = next_version()
        signer = Signer(self.tmp)
        doc = manifest(version, build)
        signed = json.dumps({"payload": base64.b64encode(doc).decode(),
                             "signature": base64.b64encode(signer.sign(doc)).decode()}).encode()
        self.publisher = Publisher({"/releases/manifest.json": signed, "/releases/rilo-server.exe": build,
                                    "/releases/lane.exe": b"lane"})

        server = Server(self.folder, self.prefix)
        server.start()
        self.assertEqual(server.stop(), 0, server.console())
        with open(os.path.join(self.folder, "server.json"), encoding="utf-8") as f:
            cfg = json.load(f)
        cfg["updateUrl"] = self.publisher.url("/releases/manifest.json")
        cfg["updateKey"] = base64.b64encode(signer.public).decode()
        with open(os.path.join(self.folder, "server.json"), "w", encoding="utf-8") as f:
            json.dump(cfg, f)

        server.start()
        status, _, body = fetch(server.addr, "POST", "/api/setup", {},
                                json.dumps({"store": "Магазин у дома", "manager": "Алия"}, ensure_ascii=False))
        self.assertEqual(status, 200, body)
        manager = json.loads(body)
        login = json.dumps({"uid": manager["uid"], "pin": manager["pin"]})

        def console():
            status, headers, body = fetch(server.addr, "POST", "/api/admin/login", {}, login)
            self.assertEqual(status, 200, body)
            return {"Cookie": headers["Set-Cookie"].split(";")[0]}

        def floor(who):
            status, _, body = fetch(server.addr, "GET", "/api/floor", who)
            self.assertEqual(status, 200, body)
            return json.loads(body)["server"]

        who = console()
        was = floor(who)["version"]
        status, _, body = fetch(server.addr, "POST", "/api/admin/release/check", who, "{}")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["latest"], version)
        deadline = time.time() + 120
        while time.time() < deadline and floor(who).get("held") != version:
            time.sleep(0.2)
        self.assertEqual(floor(who).get("held"), version, server.log())

        pin = json.dumps({"pin": manager["pin"]})
        status, _, body = fetch(server.addr, "POST", "/api/admin/server/update", who, pin)
        self.assertEqual(status, 200, body)
        self.assertEqual((json.loads(body)["version"], json.loads(body)["was"]), (version, was))
        # A second install while the first restarts is refused.
        try:
            status, _, body = fetch(server.addr, "POST", "/api/admin/server/update", who, pin)
            self.assertNotEqual(status, 200, body)
        except OSError:
            pass  # already gone: refused all the same

        # The old program stops in order and exits; the new one comes up on
        # the same address.
        self.assertEqual(server.proc.wait(timeout=60), 0, server.console())
        server.out.close()
        running = None
        deadline = time.time() + 90
        while time.time() < deadline and running != version:
            time.sleep(0.3)
            try:
                running = floor(console())["version"]
            except (OSError, AssertionError):
                pass  # between the old program's end and the new one's start
        self.assertEqual(running, version, server.log())
        with open(os.path.join(self.folder, "rilo-server.old.exe"), "rb") as f:
            self.assertEqual(f.read(), old_build)
        with open(os.path.join(self.folder, "rilo-server.exe"), "rb") as f:
            self.assertEqual(f.read(), build)
        self.assertIn("starting the new version", server.log())
        self.assertEqual(len(wine_processes_in(os.path.basename(self.tmp))), 1)


if __name__ == "__main__":
    smoke_test.unittest.main()
