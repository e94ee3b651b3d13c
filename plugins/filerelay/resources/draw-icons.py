#!/usr/bin/env python3
"""Draws the file transfer plug-in's icons as PNG files with the helpers of scripts/draw-icons.py.

Run from the repository root; the PNGs are committed, so the build does not need this script.
"""
import importlib.util
import os

spec = importlib.util.spec_from_file_location('icons', os.path.join('scripts', 'draw-icons.py'))
icons = importlib.util.module_from_spec(spec)
spec.loader.exec_module(icons)
rect, union, triangle, grow = icons.rect, icons.union, icons.triangle, icons.grow

OUT = 'plugins/filerelay/resources/'
INK, LIGHT_INK = (60, 64, 72), (225, 228, 232)
BLUE, GREEN, GREY, AMBER = (52, 120, 200), (60, 160, 80), (150, 155, 160), (230, 170, 40)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


page = union(rect(8, 4, 24, 28))
paper = rect(9, 5, 23, 27)
down = union(rect(14, 8, 18, 18), triangle((10, 17), (22, 17), (16, 25)))
up = union(rect(14, 14, 18, 24), triangle((10, 15), (22, 15), (16, 7)))
tray = union(rect(4, 24, 28, 28), rect(4, 18, 7, 28), rect(25, 18, 28, 28))


def main():
    icons.write_png(OUT + 'distribute-files.png', icons.render([(tray, INK), (grow(up, 1), (20, 60, 120)), (up, BLUE)]))
    icons.write_png(OUT + 'distribute-files-dark.png', icons.render([(tray, LIGHT_INK), (up, BLUE)]))
    icons.write_png(OUT + 'collect-files.png', icons.render([(tray, INK), (grow(down, 1), (20, 80, 40)), (down, GREEN)]))
    for name, colour in (('scheduled', GREY), ('transferring', BLUE), ('finished', GREEN), ('waiting', AMBER)):
        icons.write_png(OUT + 'file-%s.png' % name, icons.render([(page, INK), (paper, (250, 250, 250)),
                                                                  (circle(16, 17, 5), colour)]))


main()
