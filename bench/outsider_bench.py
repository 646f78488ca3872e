#!/usr/bin/env python3
"""What anyone on the shop's network can throw at a running rilo-server, on
loopback only (127.0.0.0/8), each figure beside its target and a baseline
taken in the same run:

  memory  ADDR PID            100 callers announce 8 MiB to sign-in, set-up
                              and an unknown path, send what the server reads
                              and stall: the server's peak resident memory
                              (target: at most 60 MB), against its idle memory.
  flood   ADDR LANEKEY        3,000 silent connections and 500 that send their
                              headers a byte a second, all from 127.0.0.1,
                              kept up while lane health checks come from
                              127.0.0.2: their p99 (target: under 100 ms),
                              against the p99 without the flood.
  pins    ADDR UID PIN COOKIE 100 addresses sign in with wrong PINs at once
                              while the signed-in manager confirms a change
                              with a PIN: the slowest confirmation (target:
                              under 1.5 s), against one without the flood.
"""
import json
import random
import resource
import selectors
import socket
import statistics
import sys
import threading
import time


def host_port(addr):
    host, port = addr.rsplit(":", 1)
    return host, int(port)


def connect(addr, source="127.0.0.1", timeout=10.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(host_port(addr))
    return s


def request(addr, method, target, headers=None, body=b"", source="127.0.0.1", timeout=10.0):
    """One request on a new connection: (status, body, seconds)."""
    start = time.monotonic()
    s = connect(addr, source, timeout)
    try:
        head = f"{method} {target} HTTP/1.1\r\nHost: {addr}\r\nConnection: close\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        head += f"Content-Length: {len(body)}\r\n\r\n"
        s.sendall(head.encode() + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    elapsed = time.monotonic() - start
    line, _, rest = data.partition(b"\r\n")
    status = int(line.split()[1]) if line.startswith(b"HTTP/") else 0
    return status, rest.partition(b"\r\n\r\n")[2], elapsed


def rss_mb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def raise_open_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def p99(samples):
    return statistics.quantiles(samples, n=100)[98] if len(samples) >= 2 else samples[0]


def show(name, value, unit, target, baseline, within):
    ok = "meets" if within else "MISSES"
    ratio = value / baseline if baseline else float("inf")
    print(f"{name}: {value:.1f} {unit} (target {target}; {ok}) — {ratio:.2f}x the baseline of {baseline:.1f} {unit}")


def memory(addr, pid):
    raise_open_files()
    time.sleep(1)
    idle = rss_mb(pid)
    targets = ["POST /api/admin/login", "POST /api/setup", "POST /anything"]
    socks = []
    for i in range(100):
        s = connect(addr)
        s.setblocking(False)
        head = (f"{targets[i % 3]} HTTP/1.1\r\nHost: {addr}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {8 << 20}\r\n\r\n")
        s.send(head.encode())
        socks.append(s)
    # Send all but the last byte, as far as the server takes it, then stall.
    piece = b"x" * 65536
    sent = [0] * len(socks)
    peak = idle
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        for i, s in enumerate(socks):
            if sent[i] >= (8 << 20) - 1:
                continue
            try:
                n = s.send(piece[: (8 << 20) - 1 - sent[i]])
                sent[i] += n
            except (BlockingIOError, OSError):
                pass
        peak = max(peak, rss_mb(pid))
        time.sleep(0.05)
    for s in socks:
        s.close()
    show("peak memory under 100 stalled 8 MiB announcements", peak, "MB", "<= 60 MB", idle, peak <= 60)


class Flood:
    """Keeps `silent` idle and `slow` header-dripping connections open from
    one address, reopening each one the server closes a second later (as a
    client that insists would)."""

    def __init__(self, addr, silent, slow):
        self.addr, self.silent, self.slow = addr, silent, slow
        self.stop = threading.Event()
        self.opened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open(self, kind):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.bind(("127.0.0.1", 0))
            s.connect_ex(host_port(self.addr))
        except OSError:
            return None
        self.opened += 1
        return [s, kind, 0]

    def run(self):
        sel = selectors.DefaultSelector()
        conns = []
        for kind, n in (("silent", self.silent), ("slow", self.slow)):
            for _ in range(n):
                c = self.open(kind)
                if c:
                    conns.append(c)
                    sel.register(c[0], selectors.EVENT_READ, c)
        head = f"GET /api/v1/health HTTP/1.1\r\nHost: {self.addr}\r\nX-Slow: ".encode()
        last_drip = 0.0
        closed = []  # (when, connection) waiting to be opened again
        while not self.stop.is_set():
            for key, _ in sel.select(timeout=0.1):
                c = key.data
                try:
                    data = c[0].recv(4096)
                except OSError:
                    data = b""
                if not data:  # closed by the server: another in its place a second later
                    sel.unregister(c[0])
                    c[0].close()
                    closed.append((time.monotonic(), c))
            now = time.monotonic()
            while closed and now - closed[0][0] >= 1.0:
                _, c = closed.pop(0)
                n = self.open(c[1])
                if n:
                    c[0], c[2] = n[0], 0
                    sel.register(c[0], selectors.EVENT_READ, c)
            if now - last_drip >= 1.0:
                last_drip = now
                for c in conns:
                    if c[1] == "slow" and c[2] < len(head) + 1000:
                        byte = head[c[2]:c[2] + 1] if c[2] < len(head) else b"a"
                        try:
                            c[0].send(byte)
                            c[2] += 1
                        except OSError:
                            pass
        for c in conns:
            c[0].close()


def lane_p99(addr, key, n=200):
    times, failed = [], 0
    for _ in range(n):
        try:
            status, _, t = request(addr, "GET", "/api/v1/health", {"Authorization": "Bearer " + key},
                                   source="127.0.0.2", timeout=5)
            if status != 200:
                failed += 1
            times.append(t * 1000)
        except OSError:
            failed += 1
            times.append(5000.0)
        time.sleep(0.01)
    return p99(times), failed


def flood(addr, key):
    raise_open_files()
    base, base_failed = lane_p99(addr, key)
    f = Flood(addr, 3000, 500)
    f.thread.start()
    time.sleep(8)  # past the header time-out: the server has closed and the flood reopened some
    loaded, failed = lane_p99(addr, key)
    f.stop.set()
    f.thread.join()
    print(f"flood: {f.opened} connections opened from 127.0.0.1; lane checks failed: {failed} of 200 "
          f"(baseline {base_failed})")
    show("lane p99 under 3,000 idle and 500 slow-header connections", loaded, "ms", "< 100 ms", base,
         loaded < 100 and failed == 0)


def random_code():
    return "".join(random.choice("ABCDEFGHJKLMNPQRSTUVWXYZ23456789") for _ in range(6))


def pins(addr, uid, pin, cookie):
    headers = {"Cookie": cookie, "Content-Type": "application/json"}
    body = json.dumps({"pin": pin}).encode()

    def confirm():
        status, text, t = request(addr, "POST", "/api/admin/integration", headers, body, timeout=60)
        if status != 200:
            raise SystemExit(f"the manager's confirmation answered {status}: {text[:200]!r}")
        return t

    base = statistics.median(confirm() for _ in range(3))
    stop = threading.Event()
    answers = {}

    def wrong(n):
        source = f"127.0.1.{n}"
        while not stop.is_set():
            b = json.dumps({"uid": random_code(), "pin": "0000"}).encode()
            try:
                status, _, _ = request(addr, "POST", "/api/admin/login", {"Content-Type": "application/json"}, b,
                                       source=source, timeout=60)
            except OSError:
                status = 0
            answers[status] = answers.get(status, 0) + 1

    threads = [threading.Thread(target=wrong, args=(n,), daemon=True) for n in range(1, 101)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    worst = max(confirm() for _ in range(5))
    stop.set()
    for t in threads:
        t.join()
    print("wrong sign-ins answered: " + ", ".join(f"{k}: {v}" for k, v in sorted(answers.items())))
    show("a signed-in manager's confirmation during 100 concurrent wrong sign-ins", worst, "s", "< 1.5 s", base,
         worst < 1.5)


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "memory":
        memory(args[0], int(args[1]))
    elif mode == "flood":
        flood(args[0], args[1])
    elif mode == "pins":
        pins(*args)
    else:
        raise SystemExit(__doc__)
