#!/usr/bin/env python3
"""Draws the tray icons of kelmor-tray as 32x32 RGBA PNG files.

  make_icons.py OUTDIR

kelmor_128.png is the icon at rest (a white "K" on a blue disc); kelmor_130.png
and kelmor_132.png are the two blink images: the same disc with a small lamp
at the lower right, lit green in one and dark amber in the other, so the
alternation reads as a heartbeat.
"""
import os
import struct
import sys
import zlib

SIZE = 32


def png(pixels):
    raw = b"".join(b"\0" + bytes(sum(row, ())) for row in pixels)

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def inside_disc(x, y, cx, cy, r):
    return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r


def on_k(x, y):
    # A "K" of strokes 4 pixels wide inside the disc.
    if 9 <= x <= 12 and 7 <= y <= 24:
        return True
    for yy in range(7, 25):
        d = abs(yy - 16)
        xx = 13 + d * 9 // 9
        if yy == y and xx - 1 <= x <= xx + 2:
            return True
    return False


def draw(lamp):
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            px = (0, 0, 0, 0)
            if inside_disc(x, y, 16, 16, 15):
                px = (32, 84, 170, 255)
                if inside_disc(x, y, 16, 16, 15) and not inside_disc(x, y, 16, 16, 13.5):
                    px = (18, 50, 110, 255)
                if on_k(x, y):
                    px = (255, 255, 255, 255)
            if lamp and inside_disc(x, y, 25, 25, 6.5):
                px = (20, 20, 20, 255)
                if inside_disc(x, y, 25, 25, 5):
                    px = lamp
            row.append(px)
        rows.append(row)
    return png(rows)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    icons = {128: None, 130: (60, 220, 90, 255), 132: (150, 95, 20, 255)}
    for number, lamp in icons.items():
        with open(os.path.join(out, "kelmor_%d.png" % number), "wb") as f:
            f.write(draw(lamp))


if __name__ == "__main__":
    main()
