#!/usr/bin/env python3
"""Finds the students' thumbnails on a screenshot of the master, for scripts/classroom.sh.

    classroom-tiles.py find SCREEN KINDS      prints one line per student, "n kind WxH+X+Y", in the
                                              master's order, when every student's tile is there
    classroom-tiles.py locked SCREEN TILES    succeeds when every X11 student's tile of TILES (the
                                              lines printed by find) shows the lock screen
    classroom-tiles.py shows SCREEN KIND      succeeds when SCREEN (a window) shows a student's screen
                                              of the kind, large: a filled rectangle of its
                                              colour at least SHOWN_SIDE pixels wide and high

KINDS holds a letter per student, in the master's order: "o" for a student serving the offscreen
VNC server (a screen of one colour), "x" for one serving an X11 screen with the moving test picture
(its top left quarter of one colour). A tile is found by its content: a filled rectangle of the
offscreen colour, or the picture's quarter, which gives the whole picture's rectangle. It counts by
its position: all tiles have one size, none lies inside another, and the tiles read row by row,
left to right, hold the students' kinds in order. A region of the colour that is not a whole tile
(a bar of the test picture, a label) does not count.
Exit status: 0 when all are there, 1 when not (yet), 2 on a usage or tool error.
"""
import re
import subprocess
import sys

OFFSCREEN = '#198cb3'
PICTURE = '#d2691e'
LOCK = '#404040'
MINIMUM_AREA = 1000
# A screen shown in a window (a remote view, a demo) is far larger than a label, and its colour
# fills a rectangle wider than any bar of the test picture.
SHOWN_SIDE = 100
# A tile made from the picture's quarter may be a few pixels off: scaling rounds both halves.
SIZE_TOLERANCE = 0.08


def regions(screen, colour):
    """The 4-connected regions of the colour (10% tolerance) as (x, y, w, h, area)."""
    output = subprocess.run(
        ['convert', screen, '-fuzz', '10%', '-fill', '#ff00ff', '-opaque', colour, '-fuzz', '0', '-fill', 'black',
         '+opaque', '#ff00ff', '-define', 'connected-components:verbose=true', '-connected-components', '4', 'null:'],
        capture_output=True, text=True, check=True).stdout
    found = []
    for line in output.splitlines():
        match = re.match(r'\s*\d+: (\d+)x(\d+)\+(\d+)\+(\d+) \S+ (\d+) srgb\(255,0,255\)', line)
        if match:
            w, h, x, y, area = map(int, match.groups())
            if area >= MINIMUM_AREA:
                found.append((x, y, w, h, area))
    return found


def inside(inner, outer):
    return (inner[0] >= outer[0] and inner[1] >= outer[1] and inner[0] + inner[2] <= outer[0] + outer[2] and
            inner[1] + inner[3] <= outer[1] + outer[3])


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def find(screen, kinds):
    # An offscreen student's thumbnail is its screen's colour all over: a filled rectangle.
    candidates = [('o', (x, y, w, h)) for x, y, w, h, area in regions(screen, OFFSCREEN) if area >= 0.9 * w * h]
    # The picture's marked quarter gives the whole picture: twice as wide and high.
    if 'x' in kinds:
        candidates += [('x', (x, y, 2 * w, 2 * h)) for x, y, w, h, _ in regions(screen, PICTURE)]
    # The tile size is the one most tiles have; a region of another size is no tile.
    def same_size(a, b):
        return (abs(a[2] - b[2]) <= SIZE_TOLERANCE * max(a[2], b[2]) and
                abs(a[3] - b[3]) <= SIZE_TOLERANCE * max(a[3], b[3]))
    best = []
    for _, rect in candidates:
        group = [c for c in candidates if same_size(c[1], rect)]
        if len(group) > len(best):
            best = group
    tiles = [c for c in best if not any(other is not c and inside(c[1], other[1]) for other in best)]
    for i, a in enumerate(tiles):
        for b in tiles[i + 1:]:
            if overlap(a[1], b[1]):
                return None
    if not tiles:
        return []
    # Row by row: tiles of one row start within half a tile's height of each other.
    height = max(rect[3] for _, rect in tiles)
    tiles.sort(key=lambda tile: (tile[1][1], tile[1][0]))
    rows = []
    for tile in tiles:
        if rows and abs(tile[1][1] - rows[-1][0][1][1]) < height / 2:
            rows[-1].append(tile)
        else:
            rows.append([tile])
    return [tile for row in rows for tile in sorted(row, key=lambda t: t[1][0])]


def lock_share(screen, rect):
    x, y, w, h = rect
    output = subprocess.run(
        ['convert', screen, '-crop', f'{w}x{h}+{x}+{y}', '+repage', '-fuzz', '6%', '-fill', 'white', '-opaque', LOCK,
         '-fill', 'black', '+opaque', 'white', '-format', '%[fx:mean]', 'info:'],
        capture_output=True, text=True, check=True).stdout
    return float(output or 0)


def main(argv):
    if len(argv) != 4 or argv[1] not in ('find', 'locked', 'shows'):
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    try:
        if argv[1] == 'shows':
            if argv[3] not in ('o', 'x'):
                print('KIND is "o" or "x"', file=sys.stderr)
                return 2
            colour = OFFSCREEN if argv[3] == 'o' else PICTURE
            return 0 if any(w >= SHOWN_SIDE and h >= SHOWN_SIDE and area >= 0.9 * w * h
                            for _, _, w, h, area in regions(argv[2], colour)) else 1
        if argv[1] == 'find':
            kinds = argv[3]
            if not re.fullmatch('[ox]+', kinds):
                print('KINDS holds only "o" and "x"', file=sys.stderr)
                return 2
            tiles = find(argv[2], kinds)
            if tiles is None or ''.join(kind for kind, _ in tiles) != kinds:
                return 1
            for number, (kind, (x, y, w, h)) in enumerate(tiles, 1):
                print(f'{number} {kind} {w}x{h}+{x}+{y}')
            return 0
        with open(argv[3]) as file:
            lines = [line.split() for line in file if line.strip()]
        x11 = [line for line in lines if line[1] == 'x']
        if not x11:
            return 1
        for _, _, geometry in x11:
            w, h, x, y = map(int, re.fullmatch(r'(\d+)x(\d+)\+(\d+)\+(\d+)', geometry).groups())
            # The lock window is dark grey with a light padlock in the middle.
            if lock_share(argv[2], (x, y, w, h)) < 0.6:
                return 1
        return 0
    except (OSError, subprocess.CalledProcessError, ValueError, AttributeError) as error:
        print(f'classroom-tiles: {error}', file=sys.stderr)
        return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
