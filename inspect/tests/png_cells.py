#!/usr/bin/env python3
"""Finds the tile cells of a screenshot of the inspector's page.

Usage: png_cells.py PNG SIZE COLOUR...   (COLOUR as rrggbb)

Decodes the PNG (8-bit RGB or RGBA, not interlaced) with the standard library alone, finds each
connected area of pixels of exactly one of the colours that is a SIZE x SIZE square (the grid's
cells; the legend's smaller swatches are left out), and prints one line per cell in reading
order, top row first: "x y rrggbb".
"""

import struct
import sys
import zlib


def decode(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        sys.exit(f"{path}: only 8-bit RGB or RGBA without interlacing is read")
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                near = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + near) & 255
        rows.append(["%02x%02x%02x" % tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return rows


def main():
    rows = decode(sys.argv[1])
    size = int(sys.argv[2])
    colours = set(sys.argv[3:])
    height, width = len(rows), len(rows[0])
    seen = set()
    cells = []
    for y in range(height):
        for x in range(width):
            colour = rows[y][x]
            if colour not in colours or (x, y) in seen:
                continue
            stack, area = [(x, y)], []
            seen.add((x, y))
            while stack:
                px, py = stack.pop()
                area.append((px, py))
                for nx, ny in ((px + 1, py), (px - 1, py), (px, py + 1), (px, py - 1)):
                    if 0 <= nx < width and 0 <= ny < height and (nx, ny) not in seen and rows[ny][nx] == colour:
                        seen.add((nx, ny))
                        stack.append((nx, ny))
            xs = [p[0] for p in area]
            ys = [p[1] for p in area]
            w, h = max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
            if w == size and h == size and len(area) == size * size:
                cells.append((min(ys), min(xs), colour))
    for y, x, colour in sorted(cells):
        print(x, y, colour)


main()
