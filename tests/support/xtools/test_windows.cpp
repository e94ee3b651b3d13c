// corlan-test-windows: top-level windows of a process of their own on the X display of DISPLAY, for
// tests of window listing and window control.
//
//   corlan-test-windows [--window|--iconic] "Title" WxH+X+Y ...
//
// Each --window is created and mapped in order, so the last one is on top; an --iconic one asks
// to start iconic (WM_HINTS) and stays unmapped. Every window carries the title (_NET_WM_NAME and
// WM_NAME) and this process's id (_NET_WM_PID). Prints "ready" followed by the window ids
// (0x..., in argument order) once all are on the display, then runs until its standard input
// closes or it is ended.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom netWmPid = XInternAtom(display, "_NET_WM_PID", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const long pid = long(getpid());

    std::vector<Window> windows;
    for (int i = 1; i + 2 < argc; i += 3) {
        const bool iconic = std::strcmp(argv[i], "--iconic") == 0;
        if (!iconic && std::strcmp(argv[i], "--window") != 0) {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
        const char* title = argv[i + 1];
        unsigned int width = 0;
        unsigned int height = 0;
        int x = 0;
        int y = 0;
        if (std::sscanf(argv[i + 2], "%ux%u+%d+%d", &width, &height, &x, &y) != 4) {
            std::fprintf(stderr, "bad geometry %s\n", argv[i + 2]);
            return 2;
        }
        XSetWindowAttributes attributes{};
        attributes.background_pixel = WhitePixel(display, DefaultScreen(display));
        const Window window = XCreateWindow(display, root, x, y, width, height, 0, CopyFromParent, InputOutput,
                                            CopyFromParent, CWBackPixel, &attributes);
        XStoreName(display, window, title);
        XChangeProperty(display, window, netWmName, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title), int(std::strlen(title)));
        XChangeProperty(display, window, netWmPid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XWMHints* hints = XAllocWMHints();
        hints->flags = StateHint;
        hints->initial_state = iconic ? IconicState : NormalState;
        XSetWMHints(display, window, hints);
        XFree(hints);
        if (!iconic) {
            XMapWindow(display, window);
        }
        windows.push_back(window);
    }
    XSync(display, False);

    std::string line = "ready";
    for (const auto window : windows) {
        char id[32];
        std::snprintf(id, sizeof(id), " 0x%lx", window);
        line += id;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);

    // Until standard input closes; the display's events are only drained.
    const int xfd = ConnectionNumber(display);
    for (;;) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(0, &fds);
        FD_SET(xfd, &fds);
        if (select(xfd + 1, &fds, nullptr, nullptr, nullptr) < 0) {
            break;
        }
        if (FD_ISSET(0, &fds)) {
            char buffer[64];
            if (read(0, buffer, sizeof(buffer)) <= 0) {
                break;
            }
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
        }
    }
    XCloseDisplay(display);
    return 0;
}
