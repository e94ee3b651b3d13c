#pragma once

struct _XDisplay;

// Gives the screen of a private Xvfb a new size through RandR, as a display settings tool does:
// the output off, the screen resized, the output on again with a mode of that size (made when the
// output has none). `xrandr --fb` alone does not work on Xvfb: it refuses to shrink while the
// output is on and offers no other mode.
//
// The connection must stay open afterwards: Xvfb goes back to its first size when its last client
// leaves. True once the root window has the new size.
bool resizeXvfbScreen(_XDisplay* display, int width, int height);
