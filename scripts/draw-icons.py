#!/usr/bin/env python3
"""Draws the small toolbar icons of the core and the internal directory as 32x32 PNG files.

The master's icons are drawn by master/resources/draw-icons.py with the helpers of this file.

Run from the repository root; the PNGs are committed, so the build does not need this script.
Shapes are sampled 4x4 per pixel for smooth edges; only the standard library is used.
"""
import struct
import zlib

SIZE = 32
SAMPLES = 4


def write_png(path, pixels):
    raw = b''.join(b'\x00' + bytes(v for px in row for v in px) for row in pixels)

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)

    header = struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0)
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def render(layers):
    """layers: list of (inside(x, y) -> bool, (r, g, b)) painted in order over transparency."""
    pixels = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            r = g = b = a = 0.0
            for inside, colour in layers:
                hits = sum(inside(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                           for sx in range(SAMPLES) for sy in range(SAMPLES))
                cover = hits / (SAMPLES * SAMPLES)
                if cover:
                    r = colour[0] * cover + r * (1 - cover)
                    g = colour[1] * cover + g * (1 - cover)
                    b = colour[2] * cover + b * (1 - cover)
                    a = cover + a * (1 - cover)
            if a > 0:
                row.append((round(r), round(g), round(b), round(a * 255)))
            else:
                row.append((0, 0, 0, 0))
        pixels.append(row)
    return pixels


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def triangle(a, b, c):
    def sign(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])

    def inside(x, y):
        d1, d2, d3 = sign((x, y), a, b), sign((x, y), b, c), sign((x, y), c, a)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)
    return inside


def thick_line(a, b, width):
    ax, ay = a
    bx, by = b
    length2 = (bx - ax) ** 2 + (by - ay) ** 2

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / length2))
        cx, cy = ax + t * (bx - ax), ay + t * (by - ay)
        return (x - cx) ** 2 + (y - cy) ** 2 <= (width / 2) ** 2
    return inside


def grow(shape, d):
    return lambda x, y: any(shape(x + dx, y + dy) for dx in (-d, 0, d) for dy in (-d, 0, d))


GREEN, DARK_GREEN = (60, 170, 60), (30, 100, 30)
RED, DARK_RED = (215, 55, 45), (130, 25, 20)
BLUE, DARK_BLUE = (55, 120, 210), (25, 65, 135)


def main():
    plus = union(rect(13, 5, 19, 27), rect(5, 13, 27, 19))
    cross = union(thick_line((8, 8), (24, 24), 5.5), thick_line((24, 8), (8, 24), 5.5))
    up = union(triangle((16, 4), (4, 17), (28, 17)), rect(11.5, 16, 20.5, 28))
    down = union(triangle((16, 28), (4, 15), (28, 15)), rect(11.5, 4, 20.5, 16))

    # The directory: a location box above two computer screens linked to it.
    screen_a = rect(3, 19, 14, 27)
    screen_b = rect(18, 19, 29, 27)
    room = rect(10, 3, 22, 11)
    links = union(rect(15, 11, 17, 15), rect(8, 14, 24, 16), rect(7.5, 14, 9.5, 19), rect(22.5, 14, 24.5, 19))
    directory = [
        (union(grow(room, 1), grow(screen_a, 1), grow(screen_b, 1)), (40, 40, 50)),
        (room, (240, 190, 60)),
        (screen_a, (110, 170, 230)),
        (screen_b, (110, 170, 230)),
        (links, (40, 40, 50)),
    ]

    write_png('core/resources/list-add.png', render([(grow(plus, 1), DARK_GREEN), (plus, GREEN)]))
    write_png('core/resources/edit-delete.png', render([(grow(cross, 1), DARK_RED), (cross, RED)]))
    write_png('core/resources/go-up.png', render([(grow(up, 1), DARK_BLUE), (up, BLUE)]))
    write_png('core/resources/go-down.png', render([(grow(down, 1), DARK_BLUE), (down, BLUE)]))
    write_png('plugins/internaldirectory/resources/internaldirectory.png', render(directory))


if __name__ == '__main__':
    main()
