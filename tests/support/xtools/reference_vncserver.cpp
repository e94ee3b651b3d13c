// corlan-reference-vncserver: a LibVNCServer server of the X display of DISPLAY, fed by
// shared-memory grabs compared in 32x32 tiles. It is the yardstick our built-in server is measured
// against (bench) and a known-good server while a test is developed.
//
//   corlan-reference-vncserver --port N [--interval ms]     (password: standard input, 8 bytes used)
//
// Grabs start at least the interval apart (20 ms unless given), as the built-in server paces its
// capture cycles, so that a bench can give both the same capture rate.
//
// Listens on 127.0.0.1:N with VNC authentication, prints "listening N" once it accepts viewers and
// ends on SIGTERM or SIGINT. A change of the screen size (RandR) gives the viewers the new size.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

volatile sig_atomic_t s_stop = 0;

void onStop(int)
{
    s_stop = 1;
}

constexpr int Tile = 32;

class Grabber
{
public:
    explicit Grabber(Display* display) :
        m_display(display)
    {
    }

    ~Grabber() { release(); }

    bool setUp(int width, int height)
    {
        release();
        const int screen = DefaultScreen(m_display);
        m_image = XShmCreateImage(m_display, DefaultVisual(m_display, screen), unsigned(DefaultDepth(m_display, screen)),
                                  ZPixmap, nullptr, &m_shm, unsigned(width), unsigned(height));
        if (!m_image || m_image->bits_per_pixel != 32) {
            fprintf(stderr, "corlan-reference-vncserver: a 32-bit screen is needed\n");
            return false;
        }
        m_shm.shmid = shmget(IPC_PRIVATE, size_t(m_image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
        if (m_shm.shmid < 0) {
            return false;
        }
        m_shm.shmaddr = m_image->data = static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
        m_shm.readOnly = False;
        const bool attached = XShmAttach(m_display, &m_shm);
        XSync(m_display, False);
        // Marked for removal now: it goes when both sides have detached, also after a crash.
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
        m_attached = attached;
        return attached;
    }

    bool grab()
    {
        return XShmGetImage(m_display, DefaultRootWindow(m_display), m_image, 0, 0, AllPlanes);
    }

    const uint32_t* row(int y) const
    {
        return reinterpret_cast<const uint32_t*>(m_image->data + size_t(y) * size_t(m_image->bytes_per_line));
    }

private:
    void release()
    {
        if (m_attached) {
            XShmDetach(m_display, &m_shm);
            m_attached = false;
        }
        if (m_image) {
            m_image->data = nullptr;
            XDestroyImage(m_image);
            m_image = nullptr;
        }
        if (m_shm.shmaddr) {
            shmdt(m_shm.shmaddr);
            m_shm.shmaddr = nullptr;
        }
    }

    Display* m_display;
    XImage* m_image = nullptr;
    XShmSegmentInfo m_shm{};
    bool m_attached = false;
};

// LibVNCServer's default 32-bit format holds red in the lowest byte; X's holds blue there.
inline uint32_t toServerPixel(uint32_t x)
{
    return ((x >> 16) & 0xff) | (x & 0xff00) | ((x & 0xff) << 16);
}

int64_t nowUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}

int main(int argc, char** argv)
{
    int port = 0;
    int intervalMs = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string argument = argv[i];
        if (argument == "--port") {
            port = std::atoi(argv[i + 1]);
        } else if (argument == "--interval") {
            intervalMs = std::atoi(argv[i + 1]);
        }
    }
    if (port <= 0 || port > 65535 || intervalMs < 0) {
        fprintf(stderr, "usage: corlan-reference-vncserver --port N [--interval ms]   (password on standard input)\n");
        return 2;
    }

    char input[64] = {};
    const size_t length = fread(input, 1, sizeof(input) - 1, stdin);
    std::string password(input, std::min<size_t>(length, 8));
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
        password.pop_back();
    }
    if (password.empty()) {
        fprintf(stderr, "corlan-reference-vncserver: no password on standard input\n");
        return 2;
    }

    Display* display = XOpenDisplay(nullptr);
    if (!display || !XShmQueryExtension(display)) {
        fprintf(stderr, "corlan-reference-vncserver: no display with shared memory\n");
        return 1;
    }
    int width = DisplayWidth(display, DefaultScreen(display));
    int height = DisplayHeight(display, DefaultScreen(display));
    Grabber grabber(display);
    if (!grabber.setUp(width, height)) {
        return 1;
    }

    signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = onStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    rfbLogEnable(0);
    int noArguments = 0;
    rfbScreenInfoPtr screen = rfbGetScreen(&noArguments, nullptr, width, height, 8, 3, 4);
    std::vector<uint32_t> shadow(size_t(width) * size_t(height), 0);
    auto* frame = static_cast<uint32_t*>(calloc(size_t(width) * size_t(height), 4));
    screen->frameBuffer = reinterpret_cast<char*>(frame);
    screen->desktopName = "Corlan reference";
    screen->port = port;
    screen->ipv6port = 0;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->alwaysShared = TRUE;
    char* passwords[] = {password.data(), nullptr};
    screen->authPasswdData = passwords;
    screen->passwordCheck = rfbCheckPasswordByList;
    rfbInitServer(screen);
    if (screen->listenSock == RFB_INVALID_SOCKET) {
        fprintf(stderr, "corlan-reference-vncserver: cannot listen on port %d\n", port);
        return 1;
    }
    rfbRunEventLoop(screen, 10000, TRUE);
    printf("listening %d\n", port);
    fflush(stdout);

    bool first = true;
    int64_t lastGrabUs = 0;
    while (!s_stop) {
        const int64_t waitUs = lastGrabUs + int64_t(intervalMs) * 1000 - nowUs();
        if (lastGrabUs != 0 && waitUs > 0) {
            usleep(useconds_t(waitUs));
        }
        lastGrabUs = nowUs();
        XWindowAttributes root{};
        XGetWindowAttributes(display, DefaultRootWindow(display), &root);
        if ((root.width != width || root.height != height) && root.width > 0 && root.height > 0) {
            width = root.width;
            height = root.height;
            if (!grabber.setUp(width, height)) {
                break;
            }
            shadow.assign(size_t(width) * size_t(height), 0);
            auto* newFrame = static_cast<uint32_t*>(calloc(size_t(width) * size_t(height), 4));
            rfbNewFramebuffer(screen, reinterpret_cast<char*>(newFrame), width, height, 8, 3, 4);
            free(frame);
            frame = newFrame;
            first = true;
        }
        if (!grabber.grab()) {
            break;
        }
        for (int ty = 0; ty < height; ty += Tile) {
            const int th = std::min(Tile, height - ty);
            for (int tx = 0; tx < width; tx += Tile) {
                const int tw = std::min(Tile, width - tx);
                bool changed = first;
                for (int y = ty; y < ty + th && !changed; ++y) {
                    changed = memcmp(grabber.row(y) + tx, &shadow[size_t(y) * size_t(width) + size_t(tx)], size_t(tw) * 4) != 0;
                }
                if (!changed) {
                    continue;
                }
                for (int y = ty; y < ty + th; ++y) {
                    const uint32_t* source = grabber.row(y) + tx;
                    memcpy(&shadow[size_t(y) * size_t(width) + size_t(tx)], source, size_t(tw) * 4);
                    uint32_t* target = frame + size_t(y) * size_t(width) + size_t(tx);
                    for (int x = 0; x < tw; ++x) {
                        target[x] = toServerPixel(source[x]);
                    }
                }
                rfbMarkRectAsModified(screen, tx, ty, tx + tw, ty + th);
            }
        }
        first = false;
    }

    // The process ends here; the screen and its frame go with it.
    rfbShutdownServer(screen, TRUE);
    XCloseDisplay(display);
    return 0;
}
