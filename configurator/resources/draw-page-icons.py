#!/usr/bin/env python3
"""Draws the icons of the configurator's access-control and master pages as 32x32 PNG files.

Run from the repository root; the PNGs are committed, so the build does not need this script.
It uses the shape helpers of scripts/draw-icons.py.
"""
import importlib.util
import os

spec = importlib.util.spec_from_file_location('icons', os.path.join('scripts', 'draw-icons.py'))
icons = importlib.util.module_from_spec(spec)
spec.loader.exec_module(icons)
rect, union, thick_line, grow, render, write_png = (icons.rect, icons.union, icons.thick_line, icons.grow,
                                                    icons.render, icons.write_png)


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


WHITE = (250, 250, 250)
AMBER, DARK_AMBER = (240, 175, 40), (150, 100, 10)
GREY, DARK_GREY = (150, 150, 155), (85, 85, 90)


def badge(colour, dark, mark):
    disc = circle(16, 16, 13)
    return render([(grow(disc, 1), dark), (disc, colour), (mark, WHITE)])


def main():
    out = 'configurator/resources'
    check = union(thick_line((9, 16.5), (14, 21.5), 4), thick_line((14, 21.5), (23, 10.5), 4))
    big_check = union(thick_line((5, 17), (12, 25), 5.5), thick_line((12, 25), (27, 7), 5.5))
    cross = union(thick_line((11, 11), (21, 21), 4), thick_line((21, 11), (11, 21), 4))
    question = union(thick_line((12, 11), (16, 8), 3.5), thick_line((16, 8), (20, 11), 3.5),
                     thick_line((20, 11), (16, 16), 3.5), rect(14.3, 15, 17.7, 19), circle(16, 23, 2))
    minus = rect(9, 14, 23, 18)

    write_png(f'{out}/dialog-ok-apply.png', render([(grow(big_check, 1), icons.DARK_GREEN), (big_check, icons.GREEN)]))
    write_png(f'{out}/vcs-normal.png', badge(icons.GREEN, icons.DARK_GREEN, check))
    write_png(f'{out}/vcs-conflicting.png', badge(icons.RED, icons.DARK_RED, cross))
    write_png(f'{out}/access-rule-ask.png', badge(AMBER, DARK_AMBER, question))
    write_png(f'{out}/vcs-removed.png', badge(GREY, DARK_GREY, minus))


if __name__ == '__main__':
    main()
