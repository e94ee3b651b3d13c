#!/usr/bin/env python3
"""Draws the icons of the configurator's access-control and master pages as 32x32 PNG files, and
the four page-list icons (General, Service, Master, Access control) as 64x64 PNG files.

Run from the repository root; the PNGs are committed, so the build does not need this script.
It uses the shape helpers of scripts/draw-icons.py.
"""
import importlib.util
import os

spec = importlib.util.spec_from_file_location('icons', os.path.join('scripts', 'draw-icons.py'))
icons = importlib.util.module_from_spec(spec)
spec.loader.exec_module(icons)
rect, union, thick_line, grow, render, write_png, triangle = (icons.rect, icons.union, icons.thick_line, icons.grow,
                                                              icons.render, icons.write_png, icons.triangle)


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


def ring(cx, cy, outer, inner):
    return lambda x, y: inner * inner <= (x - cx) ** 2 + (y - cy) ** 2 <= outer * outer


def minus(shape, cut):
    return lambda x, y: shape(x, y) and not cut(x, y)


def rounded(x0, y0, x1, y1, r):
    corners = union(circle(x0 + r, y0 + r, r), circle(x1 - r, y0 + r, r), circle(x0 + r, y1 - r, r),
                    circle(x1 - r, y1 - r, r))
    return union(rect(x0 + r, y0, x1 - r, y1), rect(x0, y0 + r, x1, y1 - r), corners)


def page_icons():
    """One picture per built-in page, so the page list tells them apart at a glance."""
    out = 'configurator/resources'
    outline = (45, 45, 55)
    previous_size = icons.SIZE
    icons.SIZE = 64
    try:
        # General: three sliders with their knobs at different places.
        tracks = union(rect(8, 14, 56, 18), rect(8, 30, 56, 34), rect(8, 46, 56, 50))
        knobs = [circle(20, 16, 6), circle(42, 32, 6), circle(28, 48, 6)]
        write_png(f'{out}/configure-shortcuts.png', render(
            [(grow(tracks, 1), outline), (tracks, (170, 170, 180))] +
            [(grow(knob, 1.5), icons.DARK_BLUE) for knob in knobs] + [(knob, icons.BLUE) for knob in knobs]))

        # Service: a server case with drive slots and a power symbol.
        case = rounded(14, 4, 50, 60, 4)
        slots = union(rect(20, 12, 44, 16), rect(20, 20, 44, 24))
        power = union(minus(ring(32, 42, 10, 6.5), rect(28, 28, 36, 38)), rect(30.25, 28, 33.75, 42))
        write_png(f'{out}/application-x-sharedlib.png', render(
            [(grow(case, 1.5), outline), (case, (110, 115, 125)), (slots, (60, 60, 70)),
             (grow(power, 1), icons.DARK_GREEN), (power, (120, 220, 120))]))

        # Master: the teacher's screen showing four student screens.
        screen = rounded(4, 8, 60, 46, 3)
        stand = union(rect(28, 46, 36, 54), rect(18, 54, 46, 58))
        tiles = [rect(9, 13, 30, 25), rect(34, 13, 55, 25), rect(9, 29, 30, 41), rect(34, 29, 55, 41)]
        write_png(f'{out}/application-x-ms-dos-executable.png', render(
            [(grow(union(screen, stand), 1.5), outline), (stand, (120, 120, 130)), (screen, (40, 40, 50))] +
            [(tile, colour) for tile, colour in zip(tiles, [(110, 170, 230), (240, 190, 60), (120, 200, 120),
                                                            (230, 120, 110)])]))

        # Access control: a padlock.
        shackle = minus(ring(32, 26, 15, 9), rect(10, 26, 54, 64))
        shackle = union(shackle, rect(17, 26, 23, 34), rect(41, 26, 47, 34))
        body = rounded(10, 30, 54, 60, 5)
        keyhole = union(circle(32, 41, 4.5), triangle((32, 40), (27, 53), (37, 53)))
        write_png(f'{out}/network-vpn.png', render(
            [(grow(union(shackle, body), 1.5), DARK_AMBER), (shackle, GREY), (body, AMBER), (keyhole, outline)]))
    finally:
        icons.SIZE = previous_size


if __name__ == '__main__':
    main()
    page_icons()
