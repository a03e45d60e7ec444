#!/usr/bin/env python3
"""Draws the skin's images: the marks of image and video links (the tray draws its own icons).

Each image is a small RGBA PNG computed pixel by pixel, written with zlib and
the standard library only, so the drawings stay ours and can be redrawn:

  python3 tools/draw_skin_images.py [SKIN_FOLDER]
"""
import math
import os
import struct
import sys
import zlib


def png_bytes(width, height, pixel):
    """pixel(x, y) -> (r, g, b, a); returns the PNG file's bytes."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows.extend(bytes(pixel(x, y)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def image_mark():
    """A framed picture: sky, a sun and a hill."""
    def pixel(x, y):
        if x in (1, 14) and 2 <= y <= 13 or y in (2, 13) and 1 <= x <= 14:
            return (70, 70, 90, 255)
        if not (1 < x < 14 and 2 < y < 13):
            return (0, 0, 0, 0)
        if math.hypot(x - 10, y - 5.5) <= 1.8:
            return (240, 190, 40, 255)
        if y >= 12 - 4 * math.exp(-((x - 6) ** 2) / 8.0):
            return (60, 150, 60, 255)
        return (170, 210, 240, 255)
    return png_bytes(16, 16, pixel)


def video_mark():
    """A rounded screen with a play triangle."""
    def pixel(x, y):
        px, py = x + 0.5, y + 0.5
        inside = 1 <= px <= 15 and 3 <= py <= 13
        corner = min(abs(px - 1), abs(px - 15)) < 1.5 and min(abs(py - 3), abs(py - 13)) < 1.5
        if not inside or corner:
            return (0, 0, 0, 0)
        if px >= 6 and abs(py - 8) <= (11 - px) * 0.6 and px <= 11:
            return (255, 255, 255, 255)
        return (200, 40, 40, 255)
    return png_bytes(16, 16, pixel)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "skin")
    images = {
        "mark_image.png": image_mark(),
        "mark_video.png": video_mark(),
    }
    for name, data in images.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
