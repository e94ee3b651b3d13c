// corlan-moving-picture: shows a known picture with a moving block on the X display of DISPLAY, for
// tests, benchmarks and the classroom, whose served screens need something real that changes.
//
//   corlan-moving-picture [--fps N] [--frames N] [--geometry WxH+X+Y] [--wait] [--blank-cursor] [--timestamps]
//
// The window (override-redirect, so no window manager moves it) covers the screen unless a
// geometry is given. --fps 0 keeps the picture still; SIGUSR1 then draws the next frame. With
// --frames N the picture stops at frame N (printing "done N") and stays until the program ends. It prints
// "ready 0x<window id>" once the first frame is on the screen. A resize of the window redraws the
// whole picture at the new size. Frame numbers and the block's path: MovingPicture.h.
// With --timestamps every new frame prints "drawn <frame> <CLOCK_MONOTONIC nanoseconds>" once the
// X server has it, so that a reader on the same machine can tell how old a picture it received is.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "../MovingPicture.h"

namespace
{

volatile sig_atomic_t s_stepRequests = 0;
volatile sig_atomic_t s_stop = 0;

void onStep(int)
{
    s_stepRequests = s_stepRequests + 1;
}

void onStop(int)
{
    s_stop = 1;
}

long long monotonicNanoseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class Picture
{
public:
    Picture(Display* display, Window window) :
        m_display(display),
        m_window(window),
        m_screen(DefaultScreen(display)),
        m_gc(XCreateGC(display, window, 0, nullptr))
    {
    }

    ~Picture()
    {
        if (m_background) {
            XFreePixmap(m_display, m_background);
        }
        XFreeGC(m_display, m_gc);
    }

    void resize(int width, int height)
    {
        if (width == m_width && height == m_height && m_background) {
            return;
        }
        m_width = width;
        m_height = height;
        if (m_background) {
            XFreePixmap(m_display, m_background);
        }
        m_background = XCreatePixmap(m_display, m_window, unsigned(width), unsigned(height),
                                     unsigned(DefaultDepth(m_display, m_screen)));
        drawBackground();
    }

    // Draws the whole picture of this frame.
    void drawAll(uint32_t frame)
    {
        XCopyArea(m_display, m_background, m_window, m_gc, 0, 0, unsigned(m_width), unsigned(m_height), 0, 0);
        m_drawnBlock = {-1, -1};
        drawFrame(frame);
    }

    // Moves the block to its place in this frame and writes the frame number.
    void drawFrame(uint32_t frame)
    {
        const auto block = MovingPicture::blockPosition(frame, m_width, m_height);
        if (m_drawnBlock.x >= 0) {
            XCopyArea(m_display, m_background, m_window, m_gc, m_drawnBlock.x, m_drawnBlock.y,
                      MovingPicture::BlockSize, MovingPicture::BlockSize, m_drawnBlock.x, m_drawnBlock.y);
        }
        const int half = MovingPicture::BlockSize / 2;
        const unsigned long quarters[] = {colour(0xffd700), colour(0x8a2be2), colour(0x00ced1), colour(0xff1493)};
        for (int i = 0; i < 4; ++i) {
            fill(quarters[i], block.x + (i % 2) * half, block.y + (i / 2) * half, half, half);
        }
        m_drawnBlock = block;

        const auto white = colour(0xffffff);
        const auto black = colour(0x000000);
        for (int bit = 0; bit < MovingPicture::CodeBits; ++bit) {
            const bool set = (frame >> (MovingPicture::CodeBits - 1 - bit)) & 1u;
            fill(set ? white : black, bit * MovingPicture::CodeCell, 0, MovingPicture::CodeCell, MovingPicture::CodeCell);
        }
    }

private:
    // Each colour is asked of the X server once: a request that waits for its answer sends what was
    // drawn before it, and a screen reader could then see half a frame, the old block erased but
    // the new one not yet drawn. Without one, a frame's drawing leaves in one piece at its XSync.
    unsigned long colour(uint32_t rgb)
    {
        const auto known = m_colours.find(rgb);
        if (known != m_colours.end()) {
            return known->second;
        }
        return m_colours[rgb] = allocateColour(rgb);
    }

    unsigned long allocateColour(uint32_t rgb)
    {
        XColor c{};
        c.red = uint16_t(((rgb >> 16) & 0xff) * 0x101);
        c.green = uint16_t(((rgb >> 8) & 0xff) * 0x101);
        c.blue = uint16_t((rgb & 0xff) * 0x101);
        c.flags = DoRed | DoGreen | DoBlue;
        if (!XAllocColor(m_display, DefaultColormap(m_display, m_screen), &c)) {
            return rgb == 0 ? BlackPixel(m_display, m_screen) : WhitePixel(m_display, m_screen);
        }
        return c.pixel;
    }

    void fill(unsigned long pixel, int x, int y, int w, int h, Drawable target = 0)
    {
        XSetForeground(m_display, m_gc, pixel);
        XFillRectangle(m_display, target ? target : m_window, m_gc, x, y, unsigned(std::max(w, 0)), unsigned(std::max(h, 0)));
    }

    // Four quarters: the marker colour; eight colour bars; a colour ramp (on true-colour screens,
    // else stripes); a checkerboard with a line of text.
    void drawBackground()
    {
        const int w = m_width;
        const int h = m_height;
        const int halfW = w / 2;
        const int halfH = h / 2;

        fill(colour(MovingPicture::MarkerColour), 0, 0, halfW, halfH, m_background);

        const uint32_t bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x202020};
        for (int i = 0; i < 8; ++i) {
            const int x0 = halfW + (w - halfW) * i / 8;
            const int x1 = halfW + (w - halfW) * (i + 1) / 8;
            fill(colour(bars[i]), x0, 0, x1 - x0, halfH, m_background);
        }

        Visual* visual = DefaultVisual(m_display, m_screen);
        const int depth = DefaultDepth(m_display, m_screen);
        if (visual->c_class == TrueColor && depth >= 24 && halfW > 0 && h - halfH > 0) {
            const int rampW = halfW;
            const int rampH = h - halfH;
            std::vector<uint32_t> pixels(size_t(rampW) * size_t(rampH));
            for (int y = 0; y < rampH; ++y) {
                for (int x = 0; x < rampW; ++x) {
                    const uint32_t r = uint32_t(x * 255 / std::max(rampW - 1, 1));
                    const uint32_t g = uint32_t(y * 255 / std::max(rampH - 1, 1));
                    const uint32_t b = uint32_t((x + y) & 0xff);
                    pixels[size_t(y) * size_t(rampW) + size_t(x)] = (r << 16) | (g << 8) | b;
                }
            }
            XImage* image = XCreateImage(m_display, visual, unsigned(depth), ZPixmap, 0,
                                         reinterpret_cast<char*>(pixels.data()), unsigned(rampW), unsigned(rampH), 32, 0);
            if (image) {
                for (int y = 0; y < rampH; ++y) {
                    for (int x = 0; x < rampW; ++x) {
                        XPutPixel(image, x, y, pixels[size_t(y) * size_t(rampW) + size_t(x)]);
                    }
                }
                XPutImage(m_display, m_background, m_gc, image, 0, 0, 0, halfH, unsigned(rampW), unsigned(rampH));
                image->data = nullptr;
                XDestroyImage(image);
            }
        } else {
            for (int y = halfH, i = 0; y < h; y += 8, ++i) {
                fill(colour(i % 2 ? 0x4060a0 : 0xa06040), 0, y, halfW, 8, m_background);
            }
        }

        const auto light = colour(0xe0e0e0);
        const auto dark = colour(0x303848);
        for (int y = halfH; y < h; y += 16) {
            for (int x = halfW; x < w; x += 16) {
                fill(((x - halfW) / 16 + (y - halfH) / 16) % 2 ? dark : light, x, y, 16, 16, m_background);
            }
        }
        XSetForeground(m_display, m_gc, colour(0x000000));
        XSetBackground(m_display, m_gc, colour(0xffffff));
        const std::string text = "Corlan moving picture " + std::to_string(w) + "x" + std::to_string(h);
        XDrawImageString(m_display, m_background, m_gc, halfW + 24, halfH + 40, text.c_str(), int(text.size()));
    }

    Display* m_display;
    Window m_window;
    int m_screen;
    GC m_gc;
    std::map<uint32_t, unsigned long> m_colours;
    Pixmap m_background = 0;
    int m_width = 0;
    int m_height = 0;
    MovingPicture::Point m_drawnBlock{-1, -1};
};

bool parseGeometry(const char* text, int& width, int& height, int& x, int& y)
{
    unsigned w = 0;
    unsigned h = 0;
    const int mask = XParseGeometry(text, &x, &y, &w, &h);
    if (!(mask & WidthValue) || !(mask & HeightValue) || w == 0 || h == 0) {
        return false;
    }
    width = int(w);
    height = int(h);
    return true;
}

}

int main(int argc, char** argv)
{
    double fps = 25;
    bool waitForStart = false;
    bool blankCursor = false;
    bool timestamps = false;
    long frames = 0;
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (argument == "--fps" && value) {
            fps = std::atof(value);
            ++i;
        } else if (argument == "--frames" && value) {
            frames = std::atol(value);
            ++i;
        } else if (argument == "--geometry" && value && parseGeometry(value, width, height, x, y)) {
            ++i;
        } else if (argument == "--wait") {
            waitForStart = true;
        } else if (argument == "--blank-cursor") {
            blankCursor = true;
        } else if (argument == "--timestamps") {
            timestamps = true;
        } else {
            fprintf(stderr, "usage: corlan-moving-picture [--fps N] [--frames N] [--geometry WxH+X+Y] [--wait] [--blank-cursor] "
                            "[--timestamps]\n");
            return 2;
        }
    }
    if (fps < 0 || frames < 0) {
        fprintf(stderr, "corlan-moving-picture: --fps and --frames must not be negative\n");
        return 2;
    }

    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "corlan-moving-picture: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    if (width == 0) {
        width = DisplayWidth(display, screen);
        height = DisplayHeight(display, screen);
    }

    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask | StructureNotifyMask;
    const Window window = XCreateWindow(display, RootWindow(display, screen), x, y, unsigned(width), unsigned(height), 0,
                                        CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixmap | CWEventMask, &attributes);
    XStoreName(display, window, "Corlan moving picture");
    if (blankCursor) {
        const char nothing[1] = {0};
        const Pixmap empty = XCreateBitmapFromData(display, window, nothing, 1, 1);
        XColor black{};
        const Cursor invisible = XCreatePixmapCursor(display, empty, empty, &black, &black, 0, 0);
        XDefineCursor(display, window, invisible);
        XFreeCursor(display, invisible);
        XFreePixmap(display, empty);
    }
    XMapRaised(display, window);

    struct sigaction action{};
    action.sa_handler = onStep;
    sigaction(SIGUSR1, &action, nullptr);
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Picture picture(display, window);
    picture.resize(width, height);

    // The first frame is drawn once the window is mapped.
    for (XEvent event; ;) {
        XWindowEvent(display, window, StructureNotifyMask, &event);
        if (event.type == MapNotify) {
            break;
        }
    }
    uint32_t frame = 0;
    picture.drawAll(frame);
    XSync(display, False);
    printf("ready 0x%lx\n", window);
    fflush(stdout);

    const double interval = fps > 0 ? 1.0 / fps : 0;
    double next = now() + interval;
    const int fd = ConnectionNumber(display);
    bool finished = false;
    while (!s_stop) {
        bool redrawAll = false;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ConfigureNotify) {
                if (event.xconfigure.width != width || event.xconfigure.height != height) {
                    width = event.xconfigure.width;
                    height = event.xconfigure.height;
                    picture.resize(width, height);
                    redrawAll = true;
                }
            } else if (event.type == Expose && event.xexpose.count == 0) {
                redrawAll = true;
            }
        }

        bool advance = false;
        if (waitForStart) {
            if (s_stepRequests > 0) {
                s_stepRequests = s_stepRequests - 1;
                waitForStart = false;
                next = now() + interval;
                printf("started\n");
                fflush(stdout);
            }
        } else if (s_stepRequests > 0) {
            s_stepRequests = s_stepRequests - 1;
            advance = true;
        } else if (interval > 0 && !finished && now() >= next) {
            advance = true;
            next += interval;
            // A program that fell behind (a loaded machine) skips frames rather than racing.
            if (next < now()) {
                next = now() + interval;
            }
        }
        if (advance) {
            ++frame;
        }
        if (redrawAll) {
            picture.drawAll(frame);
        } else if (advance) {
            picture.drawFrame(frame);
        }
        if (advance || redrawAll) {
            XSync(display, False);
            if (advance && fps == 0) {
                printf("frame %u\n", frame);
                fflush(stdout);
            }
            if (advance && timestamps) {
                printf("drawn %u %lld\n", frame, monotonicNanoseconds());
                fflush(stdout);
            }
        }
        if (frames > 0 && long(frame) >= frames && !finished) {
            finished = true;
            printf("done %ld\n", frames);
            fflush(stdout);
        }

        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        double wait = interval > 0 ? std::max(0.0, next - now()) : 0.05;
        wait = std::min(wait, 0.05);
        timeval timeout{long(wait), long((wait - double(long(wait))) * 1e6)};
        if (select(fd + 1, &readable, nullptr, nullptr, &timeout) < 0 && errno != EINTR) {
            break;
        }
    }

    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
