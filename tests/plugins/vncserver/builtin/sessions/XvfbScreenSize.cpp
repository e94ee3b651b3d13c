/*
 * Resizes an X screen through RandR. It checks the size against the screen's range, switches the
 * first CRTC off and sets the screen size. It then switches that CRTC on again on the first output
 * with a mode of exactly that size, creating and adding one when none exists. Success needs the
 * final CRTC call to return 0 and the root window to report the new size.
 */
#include "XvfbScreenSize.h"

#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

bool resizeXvfbScreen(Display* display, int width, int height)
{
    const Window root = DefaultRootWindow(display);
    // A size outside the range would be an X error, which ends the test program.
    int minWidth = 0;
    int minHeight = 0;
    int maxWidth = 0;
    int maxHeight = 0;
    if (!XRRGetScreenSizeRange(display, root, &minWidth, &minHeight, &maxWidth, &maxHeight) || width < minWidth ||
        height < minHeight || width > maxWidth || height > maxHeight) {
        return false;
    }
    XRRScreenResources* resources = XRRGetScreenResources(display, root);
    if (resources == nullptr) {
        return false;
    }
    if (resources->ncrtc < 1 || resources->noutput < 1) {
        XRRFreeScreenResources(resources);
        return false;
    }
    RRCrtc crtc = resources->crtcs[0];
    RROutput output = resources->outputs[0];
    // The CRTC goes off first (mode 0, no outputs), since the screen cannot shrink while a larger
    // mode is shown.
    XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
    // The physical size in millimetres is a quarter of the pixels, e.g. 640x480 gives 160x120.
    XRRSetScreenSize(display, root, width, height, width / 4, height / 4);
    RRMode mode = 0;
    for (int i = 0; i < resources->nmode; ++i) {
        if (int(resources->modes[i].width) == width && int(resources->modes[i].height) == height) {
            mode = resources->modes[i].id;
        }
    }
    if (mode == 0) {
        std::string name = std::to_string(width) + "x" + std::to_string(height) + "-test";
        XRRModeInfo info{};
        info.width = unsigned(width);
        info.height = unsigned(height);
        // With totals equal to the visible size, this clock gives 60 Hz, e.g. 640×480×60 =
        // 18,432,000.
        info.dotClock = static_cast<unsigned long>(width) * static_cast<unsigned long>(height) * 60;
        info.hTotal = unsigned(width);
        info.vTotal = unsigned(height);
        info.name = &name[0];
        info.nameLength = unsigned(name.size());
        mode = XRRCreateMode(display, root, &info);
        XRRAddOutputMode(display, output, mode);
    }
    const auto status = XRRSetCrtcConfig(display, resources, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
    XRRFreeScreenResources(resources);
    // Waits until the server has handled the requests, so the attributes read next show the
    // result.
    XSync(display, False);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    return status == 0 && attributes.width == width && attributes.height == height;
}
