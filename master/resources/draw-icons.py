#!/usr/bin/env python3
"""Draws the master's window icons, the core's save, open, about and group icons and the splash
picture as PNG files.

Run from the repository root; the PNGs are committed, so the build does not need this script.
It uses the shape helpers of scripts/draw-icons.py. The status bar's icons have a "-dark" twin in
light colours for dark colour schemes.
"""
import importlib.util
import os

spec = importlib.util.spec_from_file_location('icons', os.path.join('scripts', 'draw-icons.py'))
icons = importlib.util.module_from_spec(spec)
spec.loader.exec_module(icons)
rect, union, triangle, thick_line, grow = icons.rect, icons.union, icons.triangle, icons.thick_line, icons.grow


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r, width):
    return lambda x, y: (r - width) ** 2 <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


LIGHT_INK, DARK_INK = (60, 64, 72), (225, 228, 232)
AMBER = (240, 190, 60)
LIGHT_TEAL = (120, 200, 225)
PLAYBACK_TEAL = (42, 110, 140)

screen = union(rect(4, 5, 28, 21), rect(14, 21, 18, 25), rect(9, 25, 23, 27))
screen_glass = rect(6, 7, 26, 19)
shapes = {
    'zoom-fit-best': union(
        minus(rect(9, 9, 23, 23), rect(11, 11, 21, 21)),
        triangle((3, 3), (10, 3), (3, 10)), triangle((29, 3), (22, 3), (29, 10)),
        triangle((3, 29), (10, 29), (3, 22)), triangle((29, 29), (22, 29), (29, 22))),
    'align-grid': union(*[rect(4 + 9 * i, 4 + 9 * j, 10 + 9 * i, 10 + 9 * j) for i in range(3) for j in range(3)]),
    'exchange-positions-zorder': union(
        minus(rect(3, 3, 19, 17), rect(5, 5, 17, 15)), rect(13, 15, 29, 29),
        thick_line((22, 6), (27, 11), 2.5), triangle((27, 6), (27, 12), (21, 12))),
    'powered-on': union(minus(ring(16, 17, 11, 3.5), triangle((16, 17), (8, 0), (24, 0))), rect(14.25, 3, 17.75, 17)),
    'computers': union(minus(screen, screen_glass), rect(8, 9, 24, 17)),
    'camera-photo': union(minus(rect(3, 9, 29, 27), circle(16, 18, 6.5)), circle(16, 18, 4), rect(10, 5, 19, 9)),
    'spotlight': union(circle(16, 7, 5), triangle((16, 9), (5, 29), (27, 29))),
}
core_shapes = {
    'document-save': union(minus(rect(4, 4, 28, 28), rect(9, 6, 23, 14)), rect(17, 7, 21, 13)),
    'document-open': union(rect(3, 7, 13, 11), minus(rect(3, 10, 29, 27), rect(5, 12, 27, 25))),
    'help-about': union(minus(circle(16, 16, 13), circle(16, 16, 10.5)), rect(14.5, 14, 17.5, 24), circle(16, 10, 1.9)),
    'user-group-new': union(circle(11, 10, 4.5), triangle((11, 14), (2, 27), (20, 27)),
                            circle(21, 12, 4), triangle((21, 15), (14, 27), (29, 27))),
}


def main():
    for name, shape in shapes.items():
        icons.write_png('master/resources/%s.png' % name, icons.render([(shape, LIGHT_INK)]))
        if name not in ('computers', 'camera-photo', 'spotlight'):
            icons.write_png('master/resources/%s-dark.png' % name, icons.render([(shape, DARK_INK)]))
    for name, shape in core_shapes.items():
        if name in ('document-save',):
            icons.write_png('core/resources/%s.png' % name, icons.render([(shape, LIGHT_INK)]))
        icons.write_png('core/resources/%s-dark.png' % name, icons.render([(shape, DARK_INK)]))
    # The stop button beside the play button of the same teal.
    icons.write_png('core/resources/media-playback-stop.png', icons.render([(rect(8, 8, 24, 24), PLAYBACK_TEAL)]))

    # The splash: three thumbnails on a dark panel, in a colour no student screen of the classroom
    # has (its offscreen servers show #198cb3), so a screenshot never counts the splash as students.
    icons.SIZE = 160
    thumbnails = union(*[rect(14 + 46 * i, 54, 54 + 46 * i, 84) for i in range(3)])
    frames = grow(thumbnails, 2)
    icons.write_png('master/resources/splash.png', icons.render([
        (rect(0, 0, 160, 160), (32, 36, 44)),
        (frames, (230, 232, 236)),
        (thumbnails, AMBER),
        (rect(14, 100, 146, 104), LIGHT_TEAL),
    ]))


if __name__ == '__main__':
    main()
