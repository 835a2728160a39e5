#!/usr/bin/env python3
"""Drives one node's mesh HTTP listener (and a node's QUIC fabric port) as a
careless or hostile crowd would, and measures whether a normal client is
still served.

  hostile.py --url http://127.0.0.1:PORT --pid PID --cluster C
      [--idle 4200] [--slow 100] [--websockets 1000] [--hold 60]
      [--pipelining 0 [--pipeline-depth 1000] [--rcvbuf 4096]]
      [--chunk-ext 0 [--chunk-ext-rate 1024]]
      [--fabric-streams MxK --fabric-bin PATH --fabric-addr HOST:PORT
       --fabric-pin SHA256 [--fabric-pid PID] [--fabric-node b]
       [--fabric-mode silent|unread] [--fabric-requests 3500]]
      [--forward-url URL]

Phases: before (a normal client alone), during (the crowd held open) and
after (everything closed). The crowd: idle keep-alive connections, slow
request bodies, silent WebSockets, connections that pipeline GETs through a
small receive buffer and never read, chunked POSTs whose first chunk
extension never ends (bytes at a bounded rate), and M fabric connections of
K streams each (silent after one ping, or sending requests whose answers
they never read), run by the C++ program qim_hostile_fabric_streams. Each
phase prints the node's threads and RSS and the latency of a normal GET
/mesh/v1/health on a fresh connection; with --forward-url also the fabric
node's threads and RSS and the latency of a normal VPN packet batch POSTed
there (it crosses the fabric node). Only loopback addresses are contacted;
every loop is bounded in count and time.
"""
import argparse
import asyncio
import base64
import os
import resource
import socket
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


async def status_of(host, port, request, timeout):
    # One request on a fresh connection: its status code and milliseconds.
    start = time.monotonic()
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(host, port), timeout)
        w.write(request)
        await w.drain()
        line = await asyncio.wait_for(r.readline(), timeout)
        w.close()
        parts = line.split()
        if len(parts) < 2:
            return None, "no status line"
        return (time.monotonic() - start) * 1000.0, parts[1].decode()
    except (asyncio.TimeoutError, OSError) as e:
        return None, type(e).__name__


async def normal_request(host, port, timeout=5.0):
    return await status_of(
        host, port, b"GET /mesh/v1/health HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n",
        timeout)


# Two packets, each a 4-byte big-endian length and its bytes (as the demo's).
BATCH = (b"\x00\x00\x00\x14\x45\x00\x00\x14demo-packet-one!"
         b"\x00\x00\x00\x14\x45\x00\x00\x14demo-packet-two!")


async def forward_request(url, timeout=10.0):
    u = urlparse(url)
    path = u.path + (f"?{u.query}" if u.query else "")
    request = (f"POST {path} HTTP/1.1\r\nHost: node\r\nConnection: close\r\n"
               "Content-Type: application/vnd.qim.vpn-packet-batch.v1\r\n"
               f"Content-Length: {len(BATCH)}\r\n\r\n").encode() + BATCH
    return await status_of(u.hostname, u.port, request, timeout)


def summary(lat, errors, codes, n, what):
    p50 = f"{statistics.median(lat):.2f}" if lat else "-"
    mx = f"{max(lat):.2f}" if lat else "-"
    return (f"{what}={n} answered={len(lat)} failed={errors} codes={codes} "
            f"latency_ms_p50={p50} max={mx}")


async def measure(request, n):
    lat, errors, codes = [], 0, {}
    for _ in range(n):
        ms, code = await request()
        if ms is None:
            errors += 1
        else:
            lat.append(ms)
            codes[code] = codes.get(code, 0) + 1
        await asyncio.sleep(0.05)
    return lat, errors, codes


async def probe(phase, host, port, pid, a, n=20):
    lat, errors, codes = await measure(lambda: normal_request(host, port), n)
    st = proc_status(pid)
    print(f"{phase}: threads={st.get('Threads', '-')} rss={st.get('VmRSS', '-')} "
          f"{summary(lat, errors, codes, n, 'normal_requests')}", flush=True)
    if a.forward_url:
        lat, errors, codes = await measure(lambda: forward_request(a.forward_url), n)
        fst = proc_status(a.fabric_pid) if a.fabric_pid else {}
        print(f"{phase}: node {a.fabric_node}: threads={fst.get('Threads', '-')} "
              f"rss={fst.get('VmRSS', '-')} "
              f"{summary(lat, errors, codes, n, 'forwards_through_it')}", flush=True)


KINDS = ("idle", "slow", "websocket", "pipelining", "chunk_ext")


class Crowd:
    def __init__(self):
        self.writers = []
        self.sockets = []  # the never-reading pipeliners'
        self.opened = dict.fromkeys(KINDS, 0)
        self.refused = dict.fromkeys(KINDS, 0)
        self.closed_by_node = dict.fromkeys(KINDS, 0)
        self.pipelined = 0  # GETs the pipeliners got into the node's socket
        self.stalled = 0    # pipeliners whose writes the node stopped taking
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

    async def trickle(self, kind, host, port, path, framing, piece, every):
        # A POST to `path` whose headers end with `framing`, then `piece`
        # each `every` seconds until released.
        req = (f"POST {path} HTTP/1.1\r\nHost: node\r\n"
               "Content-Type: application/vnd.qim.vpn-packet-batch.v1\r\n"
               f"{framing}").encode()
        w = await self.open_one(kind, host, port, req)
        if w is None:
            return
        try:
            while not self.stop.is_set():
                await asyncio.sleep(every)
                w.write(piece)
                await asyncio.wait_for(w.drain(), 5)
        except (asyncio.TimeoutError, OSError):
            pass

    async def slow_body(self, host, port, path):
        await self.trickle("slow", host, port, path, "Content-Length: 1073741824\r\n\r\n",
                           b"\x00", 1)

    async def pipeline_connect(self, host, port, rcvbuf):
        # The small receive buffer is set before connecting, so the window
        # the node sees is small from the start.
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.setblocking(False)
            await asyncio.wait_for(loop.sock_connect(sock, (host, port)), 10)
        except (asyncio.TimeoutError, OSError):
            self.refused["pipelining"] += 1
            sock.close()
            return None
        self.opened["pipelining"] += 1
        self.sockets.append(sock)
        return sock

    async def pipelining(self, sock, depth):
        # Pipelines `depth` GETs and never reads: the node's answers fill
        # this socket's buffer, then the node's.
        loop = asyncio.get_running_loop()
        req = b"GET /mesh/v1/health HTTP/1.1\r\nHost: node\r\n\r\n"
        sent = 0
        while sent < depth and not self.stop.is_set():
            n = min(100, depth - sent)
            try:
                await asyncio.wait_for(loop.sock_sendall(sock, req * n), 5)
            except asyncio.TimeoutError:
                self.stalled += 1
                break
            except OSError:
                break
            sent += n
        self.pipelined += sent

    def pipeliners_closed_by_node(self):
        # Peeks, so nothing is taken from the buffer: a reset, or an end
        # with nothing left unread, shows the node closed the connection.
        n = 0
        for sock in self.sockets:
            try:
                if sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    n += 1
            except BlockingIOError:
                pass
            except OSError:
                n += 1
        return n

    async def chunk_ext(self, host, port, path, rate):
        # A chunked body whose first chunk extension never ends: "5;a="
        # and then letters at `rate` bytes a second until released.
        await self.trickle("chunk_ext", host, port, path,
                           "Transfer-Encoding: chunked\r\n\r\n5;a=", b"a" * max(1, rate // 4), 0.25)


class FabricCrowd:
    """qim_hostile_fabric_streams as a child, its lines printed as they come."""

    def __init__(self, a):
        m, _, k = a.fabric_streams.partition("x")
        if not (m.isdigit() and k.isdigit()):
            sys.exit("--fabric-streams takes MxK, such as 12x90")
        if not (a.fabric_bin and a.fabric_addr and a.fabric_pin):
            sys.exit("--fabric-streams needs --fabric-bin, --fabric-addr and --fabric-pin")
        host = a.fabric_addr.rpartition(":")[0].strip("[]")
        if not host.startswith("127.") and host not in ("localhost", "::1"):
            sys.exit("hostile.py only drives loopback addresses")
        self.args = [a.fabric_bin, "--addr", a.fabric_addr, "--pin", a.fabric_pin,
                     "--conns", m, "--streams", k, "--mode", a.fabric_mode,
                     "--requests", str(a.fabric_requests),
                     # Held until released; the bound is a safety net.
                     "--hold", str(a.hold + 120), "--report", "10"]
        self.proc = None
        self.held = asyncio.Event()
        self.reader = None

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            *self.args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        self.reader = asyncio.create_task(self.relay())

    async def relay(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                self.held.set()
                return
            text = line.decode(errors="replace").rstrip()
            if text == "fabric_streams: held":
                self.held.set()
            else:
                print(text, flush=True)

    async def wait_held(self, timeout=300):
        try:
            await asyncio.wait_for(self.held.wait(), timeout)
        except asyncio.TimeoutError:
            print("fabric_streams: not held in time", flush=True)

    async def release(self):
        if self.proc is None:
            return
        if self.proc.returncode is None:
            self.proc.stdin.close()
        try:
            await asyncio.wait_for(self.proc.wait(), 30)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()
        await self.reader


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--cluster", required=True)
    ap.add_argument("--idle", type=int, default=4200)
    ap.add_argument("--slow", type=int, default=100)
    ap.add_argument("--websockets", type=int, default=1000)
    ap.add_argument("--hold", type=float, default=60)
    ap.add_argument("--pipelining", type=int, default=0,
                    help="never-reading connections pipelining GETs")
    ap.add_argument("--pipeline-depth", type=int, default=1000,
                    help="GETs each pipelining connection sends at most")
    ap.add_argument("--rcvbuf", type=int, default=4096,
                    help="SO_RCVBUF of each pipelining connection")
    ap.add_argument("--chunk-ext", type=int, default=0,
                    help="chunked POSTs whose chunk extension never ends")
    ap.add_argument("--chunk-ext-rate", type=int, default=1024,
                    help="bytes a second each chunk-extension POST sends")
    ap.add_argument("--fabric-streams", default="",
                    help="MxK: M fabric connections of K streams each")
    ap.add_argument("--fabric-mode", choices=("silent", "unread"), default="silent")
    ap.add_argument("--fabric-requests", type=int, default=3500,
                    help="requests each unread fabric stream sends")
    ap.add_argument("--fabric-bin", default="")
    ap.add_argument("--fabric-addr", default="")
    ap.add_argument("--fabric-pin", default="")
    ap.add_argument("--fabric-pid", type=int, default=0)
    ap.add_argument("--fabric-node", default="b")
    ap.add_argument("--forward-url", default="",
                    help="a VPN packet batch route whose batches cross the fabric node")
    a = ap.parse_args()
    for name in ("pipelining", "pipeline_depth", "chunk_ext"):
        if not 0 <= getattr(a, name) <= 100000:
            sys.exit(f"--{name.replace('_', '-')} is out of range")
    if not 1 <= a.chunk_ext_rate <= 1 << 20 or not 0 < a.hold <= 3600:
        sys.exit("--chunk-ext-rate or --hold is out of range")
    u = urlparse(a.url)
    host, port = u.hostname, u.port
    if not host.startswith("127.") and host not in ("localhost", "::1"):
        sys.exit("hostile.py only drives loopback addresses")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = a.idle + a.slow + a.websockets + a.pipelining + a.chunk_ext + 512
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, want), hard), hard))

    fabric = FabricCrowd(a) if a.fabric_streams else None
    await probe("before", host, port, a.pid, a)
    crowd = Crowd()
    t0 = time.monotonic()
    if fabric:
        await fabric.start()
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
    pipes = []
    for i in range(0, a.pipelining, 200):
        socks = await asyncio.gather(*(crowd.pipeline_connect(host, port, a.rcvbuf)
                                       for _ in range(min(200, a.pipelining - i))))
        pipes += [asyncio.create_task(crowd.pipelining(s, a.pipeline_depth))
                  for s in socks if s is not None]
    chunked = [asyncio.create_task(crowd.chunk_ext(host, port, f"{base}/chunk-{i}/tunnel/client/packets",
                                                   a.chunk_ext_rate))
               for i in range(a.chunk_ext)]
    if fabric:
        await fabric.wait_held()
    print(f"crowd opened in {time.monotonic() - t0:.1f} s: opened={crowd.opened} "
          f"refused={crowd.refused}", flush=True)
    await asyncio.sleep(2)
    await probe("during (held)", host, port, a.pid, a)
    rest = a.hold - (time.monotonic() - t0)
    if rest > 0:
        await asyncio.sleep(rest)
    await probe(f"during (+{a.hold:.0f} s)", host, port, a.pid, a)
    crowd.closed_by_node["pipelining"] = crowd.pipeliners_closed_by_node()
    print(f"closed by the node while held: {crowd.closed_by_node}", flush=True)
    if a.pipelining:
        print(f"pipelining: gets_sent={crowd.pipelined} connections_whose_writes_stalled="
              f"{crowd.stalled}", flush=True)
    crowd.stop.set()
    for w in crowd.writers:
        w.close()
    for t in slow + chunked + pipes + crowd.tasks:
        t.cancel()
    await asyncio.gather(*slow, *chunked, *pipes, *crowd.tasks, return_exceptions=True)
    for sock in crowd.sockets:
        sock.close()
    if fabric:
        await fabric.release()
    await asyncio.sleep(5)
    await probe("after (+5 s)", host, port, a.pid, a)


if __name__ == "__main__":
    asyncio.run(main())
