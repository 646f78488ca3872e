# A shop's day, shortened: lanes with live baskets posting heartbeats (1 Hz),
# looking articles up and recording receipts and refunds, a 1C price list
# every few minutes with 2 % of its prices changed, and the server killed
# (SIGKILL) and started again a few times. Loopback only, bounded in time.
#
# At the end it checks that every receipt and refund the server acknowledged
# is stored once with its total, that the database passed its integrity
# check after every kill, and prints the requests, 5xx answers, latencies
# (receipts also while a price list was being applied) and the server's
# memory at the end of the day and after a minute idle.
#
# Usage: day.py server dir port codes.txt feed.json [--minutes M] [--lanes N]
#               [--lists K] [--kills K] [--idle S]
import argparse, http.client, json, os, random, signal, sqlite3, subprocess, sys, threading, time

ap = argparse.ArgumentParser()
ap.add_argument("server"); ap.add_argument("dir"); ap.add_argument("port", type=int)
ap.add_argument("codes"); ap.add_argument("feed")
ap.add_argument("--minutes", type=float, default=5); ap.add_argument("--lanes", type=int, default=40)
ap.add_argument("--lists", type=int, default=2); ap.add_argument("--kills", type=int, default=3)
ap.add_argument("--idle", type=float, default=60)
args = ap.parse_args()

codes = open(args.codes).read().split()
keys = json.load(open(os.path.join(args.dir, "server.json")))
lane_key, import_key = keys["laneToken"], keys["importToken"]
db_path = os.path.join(args.dir, "data", "store.db")
stop = threading.Event()
lock = threading.Lock()
samples = []          # (kind, start, seconds, status)
acked = {}            # fiscal id -> total
refunds_done = set()  # request ids
integrity = []        # after each kill
lists = []            # (start, end, status)
server = {"proc": None}


def start_server():
    log = open(os.path.join(args.dir, "day-server.out"), "ab")
    server["proc"] = subprocess.Popen([args.server, "-dir", args.dir, "-addr", f"127.0.0.1:{args.port}"],
                                      stdout=log, stderr=log)
    for _ in range(600):
        try:
            c = http.client.HTTPConnection("127.0.0.1", args.port, timeout=2)
            c.request("GET", "/api/v1/health", headers={"Authorization": lane_key})
            if c.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    sys.exit("the server did not come up")


def rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


class Client:
    def __init__(self, headers):
        self.headers, self.conn = headers, None

    def call(self, kind, method, path, body=None):
        start = time.monotonic()
        try:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=30)
            self.conn.request(method, path, body=body, headers=self.headers)
            r = self.conn.getresponse()
            data = r.read()
            status = r.status
        except (OSError, http.client.HTTPException):
            self.conn, status, data = None, 0, b""
        with lock:
            samples.append((kind, start, time.monotonic() - start, status))
        return status, data


def lane(n):
    lane_id = f"lane-{n:02d}"
    c = Client({"Authorization": lane_key, "X-Lane": lane_id, "Content-Type": "application/json"})
    rng = random.Random(n)
    next_beat, next_receipt, receipts = time.monotonic(), time.monotonic() + rng.uniform(2, 10), 0
    while not stop.is_set():
        now = time.monotonic()
        if now >= next_beat:
            basket = [{"name": f"Товар {rng.randrange(1000)}", "qty": "1", "total": "100.50"} for _ in range(5)]
            c.call("heartbeat", "POST", "/api/v1/lanes", json.dumps(
                {"laneId": lane_id, "storeName": "Бенчмарк", "version": "3.1.0", "online": True, "shiftOpen": True,
                 "phase": "scanning", "total": "502.50", "items": 5, "catalog": "bench", "lines": basket},
                ensure_ascii=False).encode())
            next_beat += 1
        if now >= next_receipt:
            receipts += 1
            fiscal = f"{lane_id}-{receipts}"
            lines = []
            for i in range(1, 4):
                price = 100 * rng.randrange(1, 500) + 50
                lines.append({"index": i, "sku": f"B{rng.randrange(len(codes)):06d}", "name": "Товар", "unit": "piece",
                              "qty": 1000, "unitPrice": price, "total": price, "vatRate": 1600, "vatAmount": 0})
            total = sum(l["total"] for l in lines)
            body = json.dumps({"fiscalId": fiscal, "laneId": lane_id, "transactionId": "T-" + fiscal,
                               "shiftId": "S-" + lane_id, "issuedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                               "docNumber": receipts, "total": total, "lines": lines,
                               "payments": [{"kind": 1 + receipts % 2, "amount": total}]}).encode()
            while not stop.is_set():  # a lane keeps a receipt until the server has it
                status, _ = c.call("receipt", "POST", "/api/v1/sales", body)
                if 200 <= status < 300:
                    with lock:
                        acked[fiscal] = total
                    break
                time.sleep(0.2)
            if receipts % 5 == 0 and fiscal in acked:
                rid = "R-" + fiscal
                claim = json.dumps({"requestId": rid, "fiscalId": fiscal, "laneId": lane_id, "by": "m1",
                                    "byName": "Менеджер", "state": "pending",
                                    "startedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                                    "amount": lines[0]["total"], "lines": [1]}).encode()
                status, _ = c.call("refund", "POST", "/api/v1/refunds", claim)
                if 200 <= status < 300:
                    done = json.dumps({"state": "done", "finishedAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                                       "amount": lines[0]["total"], "refundFiscalId": "RF-" + fiscal}).encode()
                    for _ in range(50):
                        status, _ = c.call("refund", "PUT", "/api/v1/refunds/" + rid, done)
                        if 200 <= status < 300:
                            with lock:
                                refunds_done.add(rid)
                            break
                        time.sleep(0.2)
            next_receipt = time.monotonic() + rng.uniform(8, 12)
        code = codes[rng.randrange(len(codes))]
        c.call("lookup", "GET", "/api/v1/catalog/item?gtin=" + code)
        time.sleep(0.4)


def price_lists(period):
    feed = json.load(open(args.feed))
    feed["mode"] = "partial"
    c = Client({"Authorization": "Bearer " + import_key, "Content-Type": "application/json"})
    for k in range(args.lists):
        if stop.wait(period if k else period / 2):
            return
        for i, item in enumerate(feed["items"]):
            if i % 50 == 0:
                item["price"] = "%d.00" % (1000 + i % 500 + k + 1)
        body = json.dumps(feed, ensure_ascii=False).encode()
        start = time.monotonic()
        status, _ = c.call("price list", "POST", "/api/v1/import/products", body)
        lists.append((start, time.monotonic(), status))


def kills(period):
    for _ in range(args.kills):
        if stop.wait(period):
            return
        server["proc"].send_signal(signal.SIGKILL)
        server["proc"].wait()
        with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as db:
            integrity.append(db.execute("PRAGMA integrity_check").fetchone()[0])
        start_server()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] * 1000 if values else 0.0


start_server()
seconds = args.minutes * 60
threads = [threading.Thread(target=lane, args=(n + 1,)) for n in range(args.lanes)]
threads.append(threading.Thread(target=price_lists, args=(seconds / max(1, args.lists),)))
threads.append(threading.Thread(target=kills, args=(seconds / (args.kills + 1),)))
for t in threads:
    t.start()
time.sleep(seconds)
end_rss = rss_mb(server["proc"].pid)
stop.set()
for t in threads:
    t.join()
time.sleep(args.idle)
idle_rss = rss_mb(server["proc"].pid)
server["proc"].send_signal(signal.SIGTERM)
server["proc"].wait()

with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as db:
    stored = dict(db.execute("SELECT fiscal_id, total FROM sales"))
    done = {r for (r,) in db.execute("SELECT request_id FROM refunds WHERE state = 'done'")}
    final_check = db.execute("PRAGMA integrity_check").fetchone()[0]
lost = [f for f in acked if f not in stored]
wrong = [f for f in acked if f in stored and stored[f] != acked[f]]
lost_refunds = [r for r in refunds_done if r not in done]

def during_list(start):
    return any(a <= start <= b for a, b, _ in lists)

print(f"{args.lanes} lanes, {args.minutes:g} minutes, {len(lists)} price lists "
      f"({', '.join(str(s) for *_, s in lists)}), {args.kills} kills")
print(f"requests: {len(samples)}, 5xx: {sum(1 for s in samples if s[3] >= 500)}, "
      f"refused or cut while the server was down: {sum(1 for s in samples if s[3] == 0)}")
for kind in ("heartbeat", "lookup", "receipt", "refund"):
    ms = [s[2] for s in samples if s[0] == kind and 200 <= s[3] < 300]
    print(f"  {kind:10s} {len(ms):7d}  p50 {pct(ms, 0.5):7.1f} ms  p99 {pct(ms, 0.99):8.1f} ms  max {pct(ms, 1):8.1f} ms")
during = [s[2] for s in samples if s[0] == "receipt" and 200 <= s[3] < 300 and during_list(s[1])]
print(f"  receipts while a price list was applied: {len(during)}, p99 {pct(during, 0.99):.1f} ms (target: under 100 ms)")
print(f"receipts acknowledged {len(acked)}, stored {len(stored)}, lost {len(lost)}, wrong total {len(wrong)}; "
      f"refunds acknowledged {len(refunds_done)}, lost {len(lost_refunds)}")
print(f"integrity after each kill: {', '.join(integrity) or '-'}; at the end: {final_check}")
print(f"server memory: {end_rss:.0f} MB at the end of the day, {idle_rss:.0f} MB after {args.idle:g} s idle "
      f"(targets: at most 250 MB; under 200 MB idle)")
ok = not lost and not wrong and not lost_refunds and all(i == "ok" for i in integrity) and final_check == "ok"
sys.exit(0 if ok else 1)
