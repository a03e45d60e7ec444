#!/usr/bin/env python3
"""Held connections: N browser connections that each made one request through
the proxy and are in the middle of the next one (its first line sent, the rest
held back), so the proxy holds N connections that are doing nothing.

Usage: held_connections.py PROXY_PID N [ORIGIN_PORT]

Prints the proxy's RSS and threads fresh, while the N connections are held,
and a few seconds after they all finished; and how long the connecting took.
The origin must serve /1k.bin on ORIGIN_PORT (18080).
"""
import os
import selectors
import socket
import sys
import time

pid = int(sys.argv[1])
n = int(sys.argv[2])
origin = int(sys.argv[3]) if len(sys.argv) > 3 else 18080
target = "http://127.0.0.1:%d/1k.bin" % origin
first_line = ("GET %s HTTP/1.1\r\n" % target).encode()
rest = ("Host: 127.0.0.1:%d\r\n\r\n" % origin).encode()
whole = first_line + rest


def status():
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM", "Threads"):
                out[k] = int(v.split()[0])
    return out


def show(label):
    s = status()
    print("%-34s RSS %8.1f MiB  HWM %8.1f MiB  threads %6d" %
          (label, s["VmRSS"] / 1024, s["VmHWM"] / 1024, s["Threads"]), flush=True)
    return s


class Conn:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.buf = b""
        self.state = "connecting"
        self.replies = 0


def reply_done(buf):
    head, sep, body = buf.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return len(body) >= int(line.split(b":")[1])
    return False


def run(conns, sel, until_state, deadline):
    while any(c.state != until_state for c in conns):
        if time.time() > deadline:
            raise SystemExit("timed out; states: %s" %
                             {s: sum(c.state == s for c in conns) for s in set(c.state for c in conns)})
        for key, ev in sel.select(timeout=1):
            c = key.data
            if c.state == "connecting":
                if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    raise SystemExit("connect failed")
                c.sock.sendall(whole)
                c.state = "first"
                sel.modify(c.sock, selectors.EVENT_READ, c)
            elif ev & selectors.EVENT_READ:
                data = c.sock.recv(65536)
                if not data:
                    raise SystemExit("the proxy closed a connection (state %s)" % c.state)
                c.buf += data
                if reply_done(c.buf):
                    c.buf = b""
                    c.replies += 1
                    if c.state == "first":
                        c.sock.sendall(first_line)   # the next request, begun
                        c.state = "held"
                    elif c.state == "finishing":
                        c.state = "done"


def main():
    fresh = show("fresh")
    sel = selectors.DefaultSelector()
    conns = []
    t0 = time.time()
    # Connect four at a time: the listen backlog (5) must not overflow.
    for i in range(n):
        c = Conn()
        c.sock.connect_ex(("127.0.0.1", 1121))
        sel.register(c.sock, selectors.EVENT_WRITE, c)
        conns.append(c)
        if len(conns) % 4 == 0:
            run([x for x in conns if x.state != "held"], sel, "held", time.time() + 120)
    run(conns, sel, "held", time.time() + 120)
    print("%d connections held after %.1f s" % (n, time.time() - t0), flush=True)
    time.sleep(2)
    held = show("%d connections held" % n)
    t1 = time.time()
    for c in conns:
        c.sock.sendall(rest)
        c.state = "finishing"
    run(conns, sel, "done", time.time() + 120)
    print("%d requests finished and answered after %.1f s" % (n, time.time() - t1), flush=True)
    for c in conns:
        sel.unregister(c.sock)
        c.sock.close()
    time.sleep(7)  # past the accept loop's tick, which gives free memory back
    after = show("after, all closed")
    print("per held connection: %.1f KiB" % ((held["VmRSS"] - fresh["VmRSS"]) / n))
    if os.environ.get("HELD_SMAPS"):
        # Where the resident memory is: the largest mappings.
        maps, cur = [], None
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                if line[0] in "0123456789abcdef" and "-" in line.split()[0]:
                    cur = [line.strip(), 0]
                    maps.append(cur)
                elif line.startswith("Rss:"):
                    cur[1] = int(line.split()[1])
        for name, rss in sorted(maps, key=lambda m: -m[1])[:8]:
            print("%8d KiB  %s" % (rss, name))


main()
