#!/usr/bin/env python3
"""Writes the BBS-path fixtures of the benchmarks into a folder:

  www/board/dat/KEY.dat          a thread of RES res (default 1000, about 193 bytes each)
  www/board/subback.html         a thread list of ROWS rows (default 800)
  home/log/127.0.0.1/news.bbs.test/board/K.red, K.dat (and K.txt for every 10th)
                                 archive files for every row of the list
  grow/N.dat                     the thread with N more res appended, for the
                                 differential-fetch benchmark (N = 1, 50)

Usage: bbs_fixtures.py FOLDER [RES] [ROWS]
Deterministic: the same arguments give the same bytes.
"""
import os
import sys

KEY = "1700000000"
BOARD = "board"
HOST = "news.bbs.test"


def res_line(i, key):
    name = "名無しさん".encode("cp932")
    date = b"2026/12/18(Fri) 12:%02d:%02d.%02d ID:Ab%05dx" % (i // 60 % 60, i % 60, i % 100, i % 997)
    parts = [b"rest of res %d with some text, and a second sentence that is longer" % i]
    if i % 3 == 0:
        parts.append(b'<a href="../test/read.cgi/%s/%s/%d" target="_blank">&gt;&gt;%d</a>'
                     % (BOARD.encode(), key.encode(), max(1, i - 2), max(1, i - 2)))
    if i % 7 == 0:
        parts.append(b"http://img.example.test/p/%d.jpg" % i)
    if i % 11 == 0:
        parts.append(b"see ttp://www.example.test/page%d.html" % i)
    parts.append("日本語の本文です".encode("cp932"))
    body = b" <br> ".join(parts) + b" "
    title = ("ベンチマークのスレ".encode("cp932") + b" part1") if i == 1 else b""
    mail = b"sage" if i % 5 == 0 else b""
    return name + b"<>" + mail + b"<>" + date + b"<> " + body + b"<>" + title + b"\n"


def dat(n, key=KEY):
    return b"".join(res_line(i, key) for i in range(1, n + 1))


def main():
    folder = sys.argv[1]
    nres = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else 800
    www = os.path.join(folder, "www", BOARD)
    os.makedirs(os.path.join(www, "dat"), exist_ok=True)
    with open(os.path.join(www, "dat", KEY + ".dat"), "wb") as f:
        f.write(dat(nres))
    grow = os.path.join(folder, "grow")
    os.makedirs(grow, exist_ok=True)
    for extra in (0, 1, 50):
        with open(os.path.join(grow, "%d.dat" % extra), "wb") as f:
            f.write(dat(nres + extra))
    head = (b'<html><head><meta http-equiv="Content-Type" content="text/html; charset=Shift_JIS">\n'
            b"<title>board list</title>\n<base href=\"http://news.bbs.test/test/read.cgi/board/\">\n"
            b"</head><body><font size=2>\n")
    lines = []
    arch = os.path.join(folder, "home", "log", "127.0.0.1", HOST, BOARD)
    os.makedirs(arch, exist_ok=True)
    for r in range(1, rows + 1):
        k = "%d" % (1600000000 + r * 97)
        count = (r * 37) % 1000 + 1
        lines.append(b'<a href="%s/l50">%d: thread title number %d (%d)</a>\n'
                     % (k.encode(), r, r, count))
        with open(os.path.join(arch, k + ".red"), "wb") as f:
            f.write(b"%d\r\n" % max(1, count - r % 3))
        with open(os.path.join(arch, k + ".dat"), "wb") as f:
            f.write(b"x<>y<>z ID:a<>m<>t\r\n")
        if r % 10 == 0:
            with open(os.path.join(arch, k + ".txt"), "wb") as f:
                f.write(b"kelmor@[2026/12/18 PM 01:00:00 (Friday)][FROM=][mail=][MESSAGE=hi]\r\n")
    tail = b"</font><div align=right><a href=\"/board/kako/\">old</a></div></body></html>\n"
    with open(os.path.join(www, "subback.html"), "wb") as f:
        f.write(head + b"".join(lines) + tail)


if __name__ == "__main__":
    main()
