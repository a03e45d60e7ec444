#!/usr/bin/env python3
"""Held connections and a fresh request: N connections to the proxy held in one
way while fresh requests, one at a time, are timed; then everything is closed and
the proxy's threads and descriptors are watched going back to where they were.

Usage: hardening_load.py PROXY_PID ORIGIN_PORT MODE N [FRESH]

MODE  idle       each connection made one request and stays open, kept alive
      slowloris  each connection sends its head one byte every 5 s, never ending it
      active     each connection sends its next request as soon as a reply came

Prints one line of figures: how the N connections fared (answered, refused with
503, reset or closed without an answer), the fresh requests' p50/p99/max in ms and
failures, the proxy's RSS, threads and descriptors fresh / held / after.
"""
import errno
import os
import selectors
import socket
import sys
import time

pid = int(sys.argv[1])
origin = int(sys.argv[2])
mode = sys.argv[3]
n = int(sys.argv[4])
fresh_count = int(sys.argv[5]) if len(sys.argv) > 5 else 200
target = "http://127.0.0.1:%d/1k.bin" % origin
request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, origin)).encode()
slow_head = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: " % (target, origin)).encode()


def proc():
    out = {"fds": len(os.listdir("/proc/%d/fd" % pid))}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                out[k] = int(v.split()[0])
    return out


def reply_len(buf):
    """Bytes of the first whole reply in buf, or 0."""
    head, sep, body = buf.partition(b"\r\n\r\n")
    if not sep:
        return 0
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    if len(body) < length:
        return 0
    return len(head) + 4 + length


class Conn:
    def __init__(self, sel):
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.buf = b""
        self.state = "connecting"
        self.replies = 0
        self.outcome = None  # "503", "reset", "closed"
        self.sent = 0
        err = self.sock.connect_ex(("127.0.0.1", 1121))
        if err not in (0, errno.EINPROGRESS):
            self.outcome = "reset"
        sel.register(self.sock, selectors.EVENT_WRITE, self)


def fresh_request():
    """One request on a new connection: (milliseconds, ok)."""
    t0 = time.monotonic()
    s = socket.socket()
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", 1121))
        s.sendall(request)
        buf = b""
        while not reply_len(buf):
            d = s.recv(65536)
            if not d:
                return (time.monotonic() - t0) * 1000, False
            buf += d
        ok = buf.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    finally:
        s.close()
    return (time.monotonic() - t0) * 1000, ok


def pump(conns, sel, seconds):
    """Runs the held connections for `seconds`."""
    end = time.monotonic() + seconds
    last_drip = time.monotonic()
    while time.monotonic() < end:
        for key, ev in sel.select(timeout=0.2):
            c = key.data
            if c.state == "connecting":
                if c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    c.outcome = "reset"
                    sel.unregister(c.sock)
                    continue
                c.sock.send(slow_head[:1] if mode == "slowloris" else request)
                c.sent = 1
                c.state = "sent"
                sel.modify(c.sock, selectors.EVENT_READ, c)
                continue
            try:
                data = c.sock.recv(65536)
            except OSError:
                data = None
            if not data:
                if c.outcome is None:
                    c.outcome = "503" if c.buf.startswith(b"HTTP/1.1 503") else (
                        "reset" if data is None else "closed")
                sel.unregister(c.sock)
                continue
            c.buf += data
            k = reply_len(c.buf)
            while k:
                if c.buf.startswith(b"HTTP/1.1 503"):
                    c.outcome = "503"
                c.buf = c.buf[k:]
                c.replies += 1
                if mode == "active" and c.outcome is None:
                    c.sock.send(request)
                k = reply_len(c.buf)
        if mode == "slowloris" and time.monotonic() - last_drip >= 5:
            last_drip = time.monotonic()
            for c in conns:
                if c.state == "sent" and c.outcome is None and c.sent < len(slow_head):
                    try:
                        c.sock.send(slow_head[c.sent:c.sent + 1])
                        c.sent += 1
                    except OSError:
                        pass


def main():
    before = proc()
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    conns = [Conn(sel) for _ in range(n)]
    pump(conns, sel, 3)  # connected, and the first request answered
    setup = time.monotonic() - t0
    held = proc()
    times, failures = [], 0
    for _ in range(fresh_count):
        ms, ok = fresh_request()
        times.append(ms)
        failures += 0 if ok else 1
        pump(conns, sel, 0.01)
    held_after = proc()
    counts = {}
    for c in conns:
        key = c.outcome or ("answered" if c.replies else "waiting")
        counts[key] = counts.get(key, 0) + 1
    for c in conns:
        c.sock.close()
    # Back to where it was: the workers end as their connections close.
    deadline = time.monotonic() + 30
    after = proc()
    while time.monotonic() < deadline and (after["Threads"] > before["Threads"] or
                                           after["fds"] > before["fds"]):
        time.sleep(0.5)
        after = proc()
    back = time.monotonic() - (deadline - 30)
    times.sort()

    def pct(p):
        return times[min(len(times) - 1, int(len(times) * p))]

    print("mode=%s N=%d setup=%.1fs held: %s | fresh x%d p50=%.1fms p99=%.1fms max=%.1fms "
          "failed=%d | RSS MiB %.1f/%.1f/%.1f threads %d/%d/%d fds %d/%d/%d (back in %.1fs)" %
          (mode, n, setup, " ".join("%s=%d" % kv for kv in sorted(counts.items())),
           fresh_count, pct(0.5), pct(0.99), times[-1], failures,
           before["VmRSS"] / 1024, max(held["VmRSS"], held_after["VmRSS"]) / 1024,
           after["VmRSS"] / 1024, before["Threads"], max(held["Threads"], held_after["Threads"]),
           after["Threads"], before["fds"], max(held["fds"], held_after["fds"]), after["fds"],
           back), flush=True)


main()
