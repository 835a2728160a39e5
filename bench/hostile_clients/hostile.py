#!/usr/bin/env python3
"""Drives one node's mesh HTTP listener as a careless or hostile crowd would,
and measures whether a normal client is still served.

  hostile.py --url http://127.0.0.1:PORT --pid PID --cluster C
      [--idle 4200] [--slow 100] [--websockets 1000] [--hold 60]

Phases: before (a normal client alone), during (idle keep-alive
connections, slow request bodies and silent WebSockets all held open) and
after (everything closed). Each phase prints the node's threads and RSS and
the latency of a normal GET /mesh/v1/health on a fresh connection. Only the
loopback address given is contacted; every loop is bounded in count and time.
"""
import argparse
import asyncio
import base64
import os
import resource
import statistics
import sys
import time
from urllib.parse import urlparse


def proc_status(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("Threads", "VmRSS"):
                    out[k] = v.strip()
    except OSError:
        out["gone"] = "yes"
    return out


async def normal_request(host, port, timeout=5.0):
    start = time.monotonic()
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
        w.write(b"GET /mesh/v1/health HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")
        await w.drain()
        line = await asyncio.wait_for(r.readline(), timeout)
        w.close()
        parts = line.split()
        if len(parts) < 2:
            return None, "no status line"
        return (time.monotonic() - start) * 1000.0, parts[1].decode()
    except (asyncio.TimeoutError, OSError) as e:
        return None, type(e).__name__


async def probe(phase, host, port, pid, n=20):
    lat, errors, codes = [], 0, {}
    for _ in range(n):
        ms, code = await normal_request(host, port)
        if ms is None:
            errors += 1
        else:
            lat.append(ms)
            codes[code] = codes.get(code, 0) + 1
        await asyncio.sleep(0.05)
    st = proc_status(pid)
    p50 = f"{statistics.median(lat):.2f}" if lat else "-"
    mx = f"{max(lat):.2f}" if lat else "-"
    print(f"{phase}: threads={st.get('Threads', '-')} rss={st.get('VmRSS', '-')} "
          f"normal_requests={n} answered={len(lat)} failed={errors} codes={codes} "
          f"latency_ms_p50={p50} max={mx}", flush=True)


class Crowd:
    def __init__(self):
        self.writers = []
        self.opened = {"idle": 0, "slow": 0, "websocket": 0}
        self.refused = {"idle": 0, "slow": 0, "websocket": 0}
        self.closed_by_node = {"idle": 0, "slow": 0, "websocket": 0}
        self.tasks = []
        self.stop = asyncio.Event()

    async def drain(self, kind, r):
        # Reads (and drops) whatever the node sends, so its writes never
        # block on us; notes when it closes the connection.
        try:
            while not self.stop.is_set():
                data = await r.read(65536)
                if not data:
                    self.closed_by_node[kind] += 1
                    return
        except (OSError, asyncio.CancelledError):
            return

    async def open_one(self, kind, host, port, request, expect=None):
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection(host, port), 10)
            w.write(request)
            await w.drain()
            if expect is not None:
                line = await asyncio.wait_for(r.readline(), 10)
                if expect not in line:
                    self.refused[kind] += 1
                    w.close()
                    return
            self.opened[kind] += 1
            self.writers.append(w)
            self.tasks.append(asyncio.create_task(self.drain(kind, r)))
            return w
        except (asyncio.TimeoutError, OSError):
            self.refused[kind] += 1
            return None

    async def slow_body(self, host, port, path):
        req = (f"POST {path} HTTP/1.1\r\nHost: node\r\n"
               "Content-Type: application/vnd.qim.vpn-packet-batch.v1\r\n"
               "Content-Length: 1073741824\r\n\r\n").encode()
        w = await self.open_one("slow", host, port, req)
        if w is None:
            return
        try:
            while not self.stop.is_set():
                await asyncio.sleep(1)
                w.write(b"\x00")
                await w.drain()
        except OSError:
            pass


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--cluster", required=True)
    ap.add_argument("--idle", type=int, default=4200)
    ap.add_argument("--slow", type=int, default=100)
    ap.add_argument("--websockets", type=int, default=1000)
    ap.add_argument("--hold", type=float, default=60)
    a = ap.parse_args()
    u = urlparse(a.url)
    host, port = u.hostname, u.port
    if not host.startswith("127.") and host not in ("localhost", "::1"):
        sys.exit("hostile.py only drives loopback addresses")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.idle + a.slow + a.websockets + 512
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, want), hard), hard))

    await probe("before", host, port, a.pid)
    crowd = Crowd()
    t0 = time.monotonic()
    base = f"/api/v1/clusters/{a.cluster}/vpn-connections"
    idle_req = b"GET /mesh/v1/health HTTP/1.1\r\nHost: node\r\n\r\n"
    for i in range(0, a.idle, 200):
        await asyncio.gather(*(crowd.open_one("idle", host, port, idle_req)
                               for _ in range(min(200, a.idle - i))))
    slow = [asyncio.create_task(crowd.slow_body(host, port, f"{base}/slow-{i}/tunnel/client/packets"))
            for i in range(a.slow)]
    for i in range(0, a.websockets, 100):
        reqs = []
        for j in range(i, min(i + 100, a.websockets)):
            key = base64.b64encode(os.urandom(16)).decode()
            reqs.append((f"GET {base}/ws-{j}/tunnel/client/packets/ws HTTP/1.1\r\nHost: node\r\n"
                         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                         f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        await asyncio.gather(*(crowd.open_one("websocket", host, port, q, expect=b"101")
                               for q in reqs))
    print(f"crowd opened in {time.monotonic() - t0:.1f} s: opened={crowd.opened} "
          f"refused={crowd.refused}", flush=True)
    await asyncio.sleep(2)
    await probe("during (held)", host, port, a.pid)
    rest = a.hold - (time.monotonic() - t0)
    if rest > 0:
        await asyncio.sleep(rest)
    await probe(f"during (+{a.hold:.0f} s)", host, port, a.pid)
    print(f"closed by the node while held: {crowd.closed_by_node}", flush=True)
    crowd.stop.set()
    for w in crowd.writers:
        w.close()
    for t in slow + crowd.tasks:
        t.cancel()
    await asyncio.gather(*slow, *crowd.tasks, return_exceptions=True)
    await asyncio.sleep(5)
    await probe("after (+5 s)", host, port, a.pid)


if __name__ == "__main__":
    asyncio.run(main())
