#!/usr/bin/env python3
"""A small BBS of our own for trying Kelmor: boards, threads, thread lists and
posting, on loopback, with no outside site involved.

It answers both ordinary requests and the absolute-form requests of a proxy,
so Kelmor can use it as its upstream proxy ("host" and "port" in kelmor.ini)
and every BBS host name (news.bbs.test, chat.bbs2.test, ...) reaches it
without any name resolution.

The boards live in demo/data/<host>/<board>/<key>.dat as Shift_JIS thread
data, one res a line: name<>mail<>date ID:xxx<>message<>title. Posts are kept
in memory and are gone when the server stops. Every Japanese text the server
sends comes from the Shift_JIS files in demo/data/pages/.

With --tls-cert and --tls-key it is an https BBS too: a CONNECT to one of its
hosts on port 443 is answered and then served over TLS with that certificate
(demo/run.sh makes one from a demo CA that stands for the public roots).

  python3 demo/bbs_server.py [--port 8125] [--data DIR] [--tls-cert PEM --tls-key PEM]
"""
import argparse
import hashlib
import html
import math
import os
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

# The skin's image tool already writes PNG files from a pixel function; the
# demo's pictures use that writer rather than a second copy of it. No cached
# byte code, so that running the demo leaves no new files in tools/.
sys.dont_write_bytecode = True
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tools"))
from draw_skin_images import png_bytes  # noqa: E402

ENCODING = "cp932"

# Boards written as an independent server of the same protocol writes them:
# reply anchors stay plain text in the dat, and the thread list has no base
# element and links every thread by its absolute read.cgi URL, with no blank
# before the count.
PLAIN_BOARDS = {("news.bbs.test", "real")}


def draw_sakura(x, y):
    # Five pink petals round a yellow heart on a pale sky.
    cx, cy = x - 80, y - 60
    r, a = math.hypot(cx, cy), math.atan2(cy, cx)
    petal = 28 + 22 * abs(math.cos(2.5 * a))
    if r < 9:
        return (240, 200, 60)
    if r < petal:
        return (245, 160 + int(r), 190)
    return (215, 235, 250)


def draw_yama(x, y):
    # A snowy mountain under a blue sky, grass in front.
    peak = 30 + abs(x - 80) * 0.9
    if y > 100:
        return (90, 160, 80)
    if y > peak:
        return (250, 250, 250) if y < peak + 14 else (110, 120, 140)
    return (120, 170, 230)


def draw_hana(x, y):
    # A red tulip on a green stem.
    if 76 <= x <= 84 and y > 60:
        return (60, 140, 60)
    if math.hypot(x - 80, y - 45) < 24 and y > 28:
        return (220, 50, 60)
    return (250, 245, 225)


def draw_icon(x, y):
    # A small round face.
    r = math.hypot(x - 16, y - 16)
    if r > 15:
        return (255, 255, 255)
    if math.hypot(x - 11, y - 12) < 2.5 or math.hypot(x - 21, y - 12) < 2.5:
        return (40, 40, 40)
    if 17 < y < 23 and abs(r - 9) < 1.6:
        return (40, 40, 40)
    return (250, 210, 90)


def opaque(draw):
    # The writer takes RGBA pixels; the demo's drawings give RGB and fill
    # the whole picture.
    return lambda x, y: draw(x, y) + (255,)


IMAGES = {
    "sakura.png": (160, 120, draw_sakura),
    "yama.png": (160, 120, draw_yama),
    "hana.png": (160, 120, draw_hana),
    "icon.png": (32, 32, draw_icon),
}


class Bbs:
    """Boards and threads in memory, loaded from the data folder."""

    def __init__(self, data):
        self.data = data
        self.lock = threading.Lock()
        self.images = {name: png_bytes(w, h, opaque(f)) for name, (w, h, f) in IMAGES.items()}
        pages = os.path.join(data, "pages")
        self.pages = {}
        for name in os.listdir(pages):
            with open(os.path.join(pages, name), "rb") as f:
                self.pages[name] = f.read()
        self.texts = {}
        for line in self.pages["texts.txt"].split(b"\n"):
            if b"\t" in line:
                k, v = line.split(b"\t", 1)
                self.texts[k.decode("ascii")] = v
        self.board_titles = {}
        for line in self.pages["board.txt"].split(b"\n"):
            parts = line.split(b"\t")
            if len(parts) == 3:
                self.board_titles[(parts[0].decode(), parts[1].decode())] = parts[2]
        # The hosts that also answer over https.
        self.hosts = {host for host, _ in self.board_titles} | {"be.bbs.test"}
        # threads[(host, board)] = {key: [line bytes, ...]}; order = last post first
        self.threads = {}
        self.order = {}
        for host, board in self.board_titles:
            folder = os.path.join(data, host, board)
            entries = {}
            for name in sorted(os.listdir(folder)):
                if name.endswith(".dat"):
                    with open(os.path.join(folder, name), "rb") as f:
                        entries[name[:-4]] = f.read().splitlines(keepends=True)
            self.threads[(host, board)] = entries
            self.order[(host, board)] = sorted(entries)

    def board(self, host, board):
        return self.threads.get((host, board))

    def dat(self, host, board, key):
        with self.lock:
            lines = (self.board(host, board) or {}).get(key)
            return b"".join(lines) if lines is not None else None

    def subback(self, host, board, scheme="http"):
        title = self.board_titles[(host, board)]
        plain = (host, board) in PLAIN_BOARDS
        head = self.fill("subback_head_plain.html" if plain else "subback_head.html", host=host,
                         board=board, board_title=title, scheme=scheme)
        rows = []
        with self.lock:
            for n, key in enumerate(self.order[(host, board)], 1):
                lines = self.threads[(host, board)][key]
                thread_title = lines[0].rstrip(b"\n").split(b"<>")[-1]
                if plain:
                    rows.append(b'<a href="%s://%s/test/read.cgi/%s/%s/l50">%d: %s(%d)</a>\n' %
                                (scheme.encode(), host.encode(), board.encode(), key.encode(), n,
                                 thread_title, len(lines)))
                else:
                    rows.append(b'<a href="%s/l50">%d: %s (%d)</a>\n' %
                                (key.encode(), n, thread_title, len(lines)))
        return head + b"".join(rows) + self.pages["subback_tail.html"]

    def index(self, host, board):
        title = self.board_titles[(host, board)]
        items = []
        with self.lock:
            for key in self.order[(host, board)]:
                lines = self.threads[(host, board)][key]
                thread_title = lines[0].rstrip(b"\n").split(b"<>")[-1]
                items.append(b'<li><a href="http://%s/test/read.cgi/%s/%s/">%s</a> (%d)</li>\n' %
                             (host.encode(), board.encode(), key.encode(), thread_title, len(lines)))
        return self.fill("index.html", board_title=title, threads=b"".join(items))

    def read_cgi(self, host, board, key):
        """A plain page of the thread, for a browser that reads without Kelmor."""
        dat = self.dat(host, board, key)
        if dat is None:
            return None
        lines = dat.splitlines()
        title = lines[0].split(b"<>")[-1] if lines else b""
        out = [b'<html><head><meta http-equiv="Content-Type" content="text/html; charset=Shift_JIS">'
               b"<title>" + title + b"</title></head><body><h1>" + title + b"</h1><dl>"]
        for n, line in enumerate(lines, 1):
            f = line.split(b"<>")
            if len(f) < 4:
                continue
            out.append(b"<dt>%d : <b>%s</b> [%s] %s</dt><dd>%s</dd>" % (n, f[0], f[1], f[2], f[3]))
        out.append(b"</dl></body></html>")
        return b"".join(out)

    def post(self, host, form, client, scheme="http"):
        """Appends a res. Returns (page bytes, ok)."""
        board = form.get(b"bbs", b"").decode("latin-1")
        key = form.get(b"key", b"").decode("latin-1")
        message = form.get(b"MESSAGE", b"")
        name = escape(form.get(b"FROM", b"")) or self.texts["default_name"]
        mail = escape(form.get(b"mail", b""))
        with self.lock:
            threads = self.board(host, board)
            if threads is None or key not in threads:
                return self.fill("error.html", reason=self.texts["no_thread"]), False
            if not message.strip():
                return self.fill("error.html", reason=self.texts["no_message"]), False
            body = escape(message).replace(b"\r\n", b"\n").replace(b"\n", b" <br> ")
            if (host, board) not in PLAIN_BOARDS:
                body = re.sub(rb"&gt;&gt;(\d{1,4}(?:-\d{1,4})?)",
                              lambda m: b'<a href="../test/read.cgi/%s/%s/%s" target="_blank">&gt;&gt;%s</a>'
                              % (board.encode(), key.encode(), m.group(1), m.group(1)), body)
            line = b"%s<>%s<>%s ID:%s<> %s <>\n" % (name, mail, self.now(), poster_id(client, board),
                                                   body)
            threads[key].append(line)
            order = self.order[(host, board)]
            if b"sage" not in mail:
                order.remove(key)
                order.insert(0, key)
        return self.fill("posted.html", host=host, board=board, key=key, scheme=scheme), True

    def now(self):
        t = time.localtime()
        days = self.texts["weekdays"].decode(ENCODING)
        wd = days[(t.tm_wday + 1) % 7].encode(ENCODING)
        return b"%04d/%02d/%02d(%s) %02d:%02d:%02d.%02d" % (
            t.tm_year, t.tm_mon, t.tm_mday, wd, t.tm_hour, t.tm_min, t.tm_sec,
            int(time.time() * 100) % 100)

    def fill(self, page, **values):
        out = self.pages[page]
        for k, v in values.items():
            out = out.replace(b"{" + k.encode() + b"}", v if isinstance(v, bytes) else v.encode())
        return out


def escape(text):
    return (text.replace(b"&", b"&amp;").replace(b"<", b"&lt;").replace(b">", b"&gt;")
            .replace(b'"', b"&quot;"))


def poster_id(client, board):
    digest = hashlib.sha1(("%s/%s/%s" % (client, board, time.strftime("%Y%m%d"))).encode()).digest()
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    return bytes(alphabet[b % 64] for b in digest[:8])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelmorDemoBBS/1.0"

    def log_message(self, fmt, *args):
        if not self.server.quiet:
            sys.stderr.write("demo-bbs: %s\n" % (fmt % args))

    def target(self):
        parts = urlsplit(self.path)
        host = parts.hostname or (self.headers.get("Host") or "").split(":")[0]
        path = parts.path if parts.scheme else self.path.split("?")[0]
        query = parts.query
        return host.lower(), path, query

    def scheme(self):
        # The links a page writes to its own site keep the scheme it came by.
        return "https" if isinstance(self.connection, ssl.SSLSocket) else "http"

    def send(self, status, body, ctype="text/html; charset=Shift_JIS", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def not_found(self):
        self.send(404, b"<html><body>404 Not Found (demo BBS)</body></html>")

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        bbs = self.server.bbs
        host, path, query = self.target()
        segs = [s for s in path.split("/") if s]
        if segs[:1] == ["img"] and len(segs) == 2 and segs[1] in bbs.images:
            return self.send(200, bbs.images[segs[1]], "image/png")
        if host == "be.bbs.test" and path == "/test/p.php":
            return self.send(200, b"<html><body>Be profile (demo): %s</body></html>"
                             % html.escape(query).encode())
        if len(segs) == 1 and (host, segs[0]) in bbs.board_titles:
            return self.send(200, bbs.index(host, segs[0]))
        if len(segs) == 2 and (host, segs[0]) in bbs.board_titles:
            if segs[1] == "subback.html":
                return self.send(200, bbs.subback(host, segs[0], self.scheme()))
            if segs[1] == "index.html":
                return self.send(200, bbs.index(host, segs[0]))
        if len(segs) == 3 and segs[1] == "dat" and segs[2].endswith(".dat"):
            dat = bbs.dat(host, segs[0], segs[2][:-4])
            if dat is not None:
                # A server under Apache sends a dat file with its validators and
                # lets caches keep it; a page built from it must not be kept.
                extra = ()
                if (host, segs[0]) in PLAIN_BOARDS:
                    digest = hashlib.sha1(dat).hexdigest()[:16]
                    extra = (("Last-Modified", time.strftime("%a, %d %b %Y %H:%M:%S GMT",
                                                             time.gmtime())),
                             ("ETag", '"%s"' % digest), ("Cache-Control", "max-age=3600"))
                return self.send(200, dat, "text/plain", extra)
        if len(segs) >= 4 and segs[:2] == ["test", "read.cgi"]:
            page = bbs.read_cgi(host, segs[2], segs[3])
            if page is not None:
                return self.send(200, page)
        if path == "/" and any(h == host for h, _ in bbs.board_titles):
            board = [b for h, b in bbs.board_titles if h == host][0]
            return self.send(200, bbs.index(host, board))
        return self.not_found()

    def do_CONNECT(self):
        # An https BBS: a CONNECT to one of our hosts is answered, then the
        # same handler serves the requests that come inside TLS.
        host, _, port = self.path.rpartition(":")
        tls = self.server.tls
        if tls is None or port != "443" or host.lower() not in self.server.bbs.hosts:
            self.send(502, b"<html><body>502 no such https host (demo BBS)</body></html>")
            self.close_connection = True
            return
        self.send_response_only(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        try:
            inner = tls.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.log_message("TLS handshake for %s failed: %s", host, e)
            return
        try:
            Handler(inner, self.client_address, self.server)
        except (ssl.SSLError, OSError):
            pass

    def do_POST(self):
        host, path, _ = self.target()
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(min(length, 1 << 20)) if length > 0 else b""
        if path != "/test/bbs.cgi":
            return self.not_found()
        # Keep the form's Shift_JIS bytes as they are: latin-1 maps bytes 1:1.
        form = {k.encode("latin-1"): v.encode("latin-1")
                for k, v in parse_qsl(raw.decode("latin-1"), keep_blank_values=True,
                                      encoding="latin-1")}
        page, _ = self.server.bbs.post(host, form, self.client_address[0], self.scheme())
        self.send(200, page)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=8125)
    ap.add_argument("--data", default=os.path.join(here, "data"))
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--tls-cert", help="certificate chain (PEM) for the https hosts")
    ap.add_argument("--tls-key", help="its private key (PEM)")
    args = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.bbs = Bbs(args.data)
    server.quiet = args.quiet
    server.tls = None
    if args.tls_cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.minimum_version = ssl.TLSVersion.TLSv1_2
        server.tls.load_cert_chain(args.tls_cert, args.tls_key)
        server.tls.set_alpn_protocols(["http/1.1"])
    sys.stderr.write("demo-bbs: serving on 127.0.0.1:%d\n" % args.port)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
