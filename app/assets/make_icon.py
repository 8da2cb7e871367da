#!/usr/bin/env python3
"""Draws the window icon (icon.png, 256 x 256): a note sheet on a blue tile."""
import struct
import sys
import zlib

SIZE = 256
SS = 4  # supersampling per axis


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    blue = (10, 132, 255, 255)
    white = (255, 255, 255, 255)
    line = (170, 196, 230, 255)
    fold = (200, 220, 245, 255)
    if not inside_round_rect(x, y, 8, 8, 248, 248, 52):
        return (0, 0, 0, 0)
    # The sheet with its top-right corner folded.
    sx0, sy0, sx1, sy1, f = 68, 48, 188, 208, 36
    if inside_round_rect(x, y, sx0, sy0, sx1, sy1, 10) and not (x > sx1 - f and y < sy0 + f and (x - (sx1 - f)) > (y - sy0)):
        if x > sx1 - f and y < sy0 + f:
            return fold
        for ly in (100, 128, 156, 184):
            if ly - 5 <= y <= ly + 5 and sx0 + 20 <= x <= (sx1 - 20 if ly != 184 else sx0 + 70):
                return line
        return white
    return blue


def main(path):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = colour_at(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    for k in range(3):
                        acc[k] += c[k] * c[3]
                    acc[3] += c[3]
            n = SS * SS
            a = acc[3] / n
            if acc[3]:
                row += bytes(int(round(acc[k] / acc[3])) for k in range(3))
            else:
                row += b"\0\0\0"
            row.append(int(round(a)))
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "icon.png")
