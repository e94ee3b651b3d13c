// The desktop-duplication engine: StartW8 / StartW8V2 make the shared change list and frame and the
// two events under their fixed names, and a worker keeps them current until StopW8.
#include <poll.h>

#include <QList>
#include <QRect>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "standin/Events.h"
#include "standin/Mappings.h"
#include "standin/Screen.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#define ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

constexpr char ChangeListName[] = "{3DA76AC7-62E7-44AF-A8D1-45022044BB3E}";
constexpr char FramebufferName[] = "{0E3D996F-B070-4503-9090-198A9DA092D5}";
constexpr char ScreenEventName[] = "{3BFBA3A0-2133-48B5-B5BD-E58C72853FFB}";
constexpr char PointerEventName[] = "{3A77E11C-B0B4-40F9-BC8B-D249116A76FE}";

constexpr int Records = 2000;
constexpr int RecordSize = 28;
constexpr size_t ChangeListSize = 4 + size_t(Records) * RecordSize;
// A drawn area, as the capture reads the list.
constexpr uint32_t DrawnArea = 12;

QRect boundingRect(const QList<QRect>& areas)
{
    QRect all;
    for (const auto& area : areas) {
        all |= area;
    }
    return all;
}

// Damaged areas that lie close together are read from the display in one request: each read is a
// round trip to the X server, while the few pixels read in between cost next to nothing. Past a
// number of groups (scattered drawing all over the screen) their bounding rectangle is read.
QList<QRect> readGroups(const QList<QRect>& areas)
{
    constexpr qint64 SparePixels = 128 * 128;
    constexpr qsizetype MaximumGroups = 64;
    QList<QRect> groups;
    QList<qint64> covered;
    for (const auto& area : areas) {
        if (area.isEmpty()) {
            continue;
        }
        if (groups.size() > MaximumGroups) {
            return {boundingRect(areas)};
        }
        const qint64 size = qint64(area.width()) * area.height();
        bool joined = false;
        for (qsizetype i = 0; i < groups.size() && !joined; ++i) {
            const QRect both = groups[i].united(area);
            if (qint64(both.width()) * both.height() <= covered[i] + size + SparePixels) {
                groups[i] = both;
                covered[i] += size;
                joined = true;
            }
        }
        if (!joined) {
            groups.append(area);
            covered.append(size);
        }
    }
    return groups;
}

// The display went away: Xlib's own handlers would end the whole process from whichever thread met
// the broken connection (running the exit handlers of every library while the server's threads
// still run). This connection only stops being served; the server learns of the loss on its own.
int returnFromLostConnection(Display*)
{
    return 0;
}

void noteLostConnection(Display*, void* lost)
{
    static_cast<std::atomic_bool*>(lost)->store(true);
}

struct Engine
{
    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Also run at the end of the process (the library's statics go with it), which may come while
    // the worker still runs: from exit() on another thread, or on the worker itself. A joinable
    // thread must never be destroyed, and the worker must not outlive what it reads.
    ~Engine()
    {
        stop = true;
        if (worker.joinable()) {
            if (worker.get_id() == std::this_thread::get_id()) {
                worker.detach();
            } else {
                worker.join();
            }
        }
    }

    std::mutex lock;
    std::mutex frameLock;
    std::thread worker;
    std::atomic_bool stop{false};
    // Set by the display connection's exit handler: the worker ends.
    std::atomic_bool displayLost{false};
    bool started = false;
    standin::mappings::Mapping changeList;
    standin::mappings::Mapping frame;
    standin::events::Event screenEvent;
    standin::events::Event pointerEvent;
    int width = 0;
    int height = 0;
    int intervalMs = 40;
    uint32_t counter = 0;

    // Areas reported drawn whose pixels are not in the frame yet (under frameLock). They are read
    // when the frame is locked, just before the capture uses them: an area drawn several times
    // between two captures is read once, and reads on the capture's pace, not the display's.
    QList<QRect> unread;
    static constexpr qsizetype UnreadCap = 256;

    // The cursor drawn into the frame (only after ShowCursorW8), and what it covers. Where an
    // unread area meets the cursor, underCursor is as old as the frame there.
    std::atomic_bool cursorShown{false};
    QRect cursorArea;
    QPoint cursorAt;
    // The shape as drawn: the one read since may be another, or none.
    standin::screen::CursorImage drawnShape;
    std::vector<uint32_t> underCursor;
    QPoint lastPointer{-1, -1};
    standin::screen::CursorHandle lastShape = 0;
    // The shape last read, and whether the display may show another one by now.
    std::optional<standin::screen::CursorImage> shape;
    bool shapeStale = true;

    // The screen poll: damage reports alone miss changes (the X server puts back a window with
    // backing store that another one uncovered without reporting it), so at most every PollSpacing
    // one band of rows is compared with the frame: the whole screen in PollBands polls, 1.6 s.
    // Each poll is a round trip to the X server: few large bands cost fewer wake-ups than many
    // small ones.
    static constexpr int PollBands = 16;
    static constexpr std::chrono::milliseconds PollSpacing{100};
    int pollBand = 0;
    std::vector<uint32_t> pollRows;

    // Top-level windows by id, with their outer area: what one uncovers when it goes or moves is
    // read again at once, without waiting for the poll to come by. Windows made before the engine
    // started are not known; their area counts as the whole screen.
    static constexpr size_t TopLevelCap = 4096;
    std::unordered_map<unsigned long, QRect> topLevels;

    uint32_t* pixels() { return reinterpret_cast<uint32_t*>(frame.data()); }

    // Compares the next band of rows of the screen with the frame; the area that differs, if any.
    QList<QRect> pollScreen()
    {
        const int rows = (height + PollBands - 1) / PollBands;
        const int top = pollBand * rows;
        pollBand = (pollBand + 1) % PollBands;
        const int bottom = std::min(height, top + rows);
        if (top >= bottom) {
            return {};
        }
        pollRows.resize(size_t(width) * size_t(bottom - top));
        if (!standin::screen::grab(QRect(0, top, width, bottom - top), reinterpret_cast<uchar*>(pollRows.data()), width * 4)) {
            return {};
        }
        int left = width;
        int right = -1;
        int first = -1;
        int last = -1;
        std::lock_guard<std::mutex> locker(frameLock);
        for (int y = top; y < bottom; ++y) {
            const uint32_t* screenRow = pollRows.data() + size_t(y - top) * width;
            const uint32_t* frameRow = pixels() + size_t(y) * width;
            // The cursor drawn into the frame is not on the screen: its columns are left out.
            int segments[2][2] = {{0, width}, {width, width}};
            if (!cursorArea.isEmpty() && y >= cursorArea.top() && y <= cursorArea.bottom()) {
                segments[0][1] = cursorArea.left();
                segments[1][0] = cursorArea.right() + 1;
            }
            for (const auto& segment : segments) {
                const int from = segment[0];
                const int to = segment[1];
                if (from >= to || memcmp(screenRow + from, frameRow + from, size_t(to - from) * 4) == 0) {
                    continue;
                }
                int x = from;
                while (screenRow[x] == frameRow[x]) {
                    ++x;
                }
                int end = to - 1;
                while (screenRow[end] == frameRow[end]) {
                    --end;
                }
                left = std::min(left, x);
                right = std::max(right, end);
                if (first < 0) {
                    first = y;
                }
                last = y;
            }
        }
        const QRect differs(QPoint(left, first), QPoint(right, last));
        // An area already due to be read is as old in the frame as the damage left it.
        if (first < 0 || std::any_of(unread.begin(), unread.end(), [&differs](const QRect& area) { return area.contains(differs); })) {
            return {};
        }
        return {differs};
    }

    // The area a top-level window covers or covered (the whole screen for one not known).
    QRect topLevelArea(unsigned long window) const
    {
        const auto known = topLevels.find(window);
        return known != topLevels.end() ? known->second : QRect(0, 0, width, height);
    }

    void setTopLevel(unsigned long window, const QRect& area)
    {
        if (topLevels.size() < TopLevelCap || topLevels.count(window) != 0) {
            topLevels[window] = area;
        }
    }

    // The areas a change of the top-level windows (a child of the root) may have shown anew.
    void windowChanged(const XEvent& event, Window root, QList<QRect>& drawn)
    {
        switch (event.type) {
        case CreateNotify: {
            const auto& created = event.xcreatewindow;
            if (created.parent == root) {
                setTopLevel(created.window, QRect(created.x, created.y, created.width + 2 * created.border_width,
                                                  created.height + 2 * created.border_width));
            }
            break;
        }
        case ConfigureNotify: {
            // Moved, resized or restacked: both where it was and where it is now.
            const auto& configured = event.xconfigure;
            if (configured.event != root || configured.window == root) {
                break;
            }
            drawn.append(topLevelArea(configured.window));
            const QRect now(configured.x, configured.y, configured.width + 2 * configured.border_width,
                            configured.height + 2 * configured.border_width);
            setTopLevel(configured.window, now);
            drawn.append(now);
            break;
        }
        case MapNotify:
            if (event.xmap.event == root) {
                drawn.append(topLevelArea(event.xmap.window));
            }
            break;
        case UnmapNotify:
            if (event.xunmap.event == root) {
                drawn.append(topLevelArea(event.xunmap.window));
            }
            break;
        case CirculateNotify:
            if (event.xcirculate.event == root) {
                drawn.append(topLevelArea(event.xcirculate.window));
            }
            break;
        case DestroyNotify:
            if (event.xdestroywindow.event == root) {
                topLevels.erase(event.xdestroywindow.window);
            }
            break;
        case ReparentNotify:
            // Into another window it is no top-level window any more; back to the root its size is
            // not told: unknown either way.
            if (event.xreparent.event == root) {
                topLevels.erase(event.xreparent.window);
            }
            break;
        default: break;
        }
    }

    void record(const QRect& area)
    {
        const QRect part = area.intersected(QRect(0, 0, width, height));
        if (part.isEmpty()) {
            return;
        }
        counter = counter >= Records - 1 ? 1 : counter + 1;
        const int32_t values[7] = {int32_t(DrawnArea), part.left(), part.top(), part.right() + 1, part.bottom() + 1, 0, 0};
        memcpy(changeList.data() + 4 + size_t(counter) * RecordSize, values, RecordSize);
        // The counter moves only once the record is complete.
        std::atomic_thread_fence(std::memory_order_release);
        memcpy(changeList.data(), &counter, 4);
    }

    void markUnread(const QList<QRect>& areas)
    {
        std::lock_guard<std::mutex> locker(frameLock);
        unread.append(areas);
        if (unread.size() > UnreadCap) {
            unread = {boundingRect(unread)};
        }
    }

    // Brings the frame up to date (frameLock held). The cursor stays drawn: where it meets what
    // is read, what lies under it is read too and it is drawn again on top.
    void readUnread()
    {
        if (unread.isEmpty()) {
            return;
        }
        const auto groups = readGroups(unread);
        unread.clear();
        const bool underCursor = !cursorArea.isEmpty() && std::any_of(groups.begin(), groups.end(), [this](const QRect& group) {
            return group.intersects(cursorArea);
        });
        if (underCursor) {
            restoreUnderCursor();
        }
        QList<QRect> parts;
        for (const auto& group : groups) {
            const QRect part = group.intersected(QRect(0, 0, width, height));
            if (!part.isEmpty()) {
                parts.append(part);
            }
        }
        standin::screen::grabAreas(parts, frame.data(), width * 4);
        if (underCursor) {
            blendCursor(drawnShape, cursorAt, cursorArea);
        }
    }

    void restoreUnderCursor()
    {
        for (int y = 0; y < cursorArea.height(); ++y) {
            memcpy(pixels() + size_t(cursorArea.y() + y) * width + cursorArea.x(),
                   underCursor.data() + size_t(y) * cursorArea.width(), size_t(cursorArea.width()) * 4);
        }
    }

    // Keeps what lies under the area and draws the image over it, its corner at `at` (frameLock
    // held; the area is the image's part on the frame).
    void blendCursor(const standin::screen::CursorImage& image, const QPoint& at, const QRect& area)
    {
        underCursor.resize(size_t(area.width()) * area.height());
        for (int y = 0; y < area.height(); ++y) {
            memcpy(underCursor.data() + size_t(y) * area.width(), pixels() + size_t(area.y() + y) * width + area.x(),
                   size_t(area.width()) * 4);
        }
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const uint32_t source = image.pixels[(y - at.y()) * image.width + (x - at.x())];
                const uint32_t alpha = source >> 24;
                uint32_t& target = pixels()[size_t(y) * width + x];
                uint32_t result = 0;
                for (int shift = 0; shift < 24; shift += 8) {
                    result |= std::min(255u, ((source >> shift) & 0xFF) + ((target >> shift) & 0xFF) * (255 - alpha) / 255)
                              << shift;
                }
                target = result;
            }
        }
    }

    // The capture's lock of the frame.
    void lockFrame()
    {
        frameLock.lock();
        readUnread();
    }

    void removeCursor(QList<QRect>& areas)
    {
        if (cursorArea.isEmpty()) {
            return;
        }
        std::lock_guard<std::mutex> locker(frameLock);
        restoreUnderCursor();
        areas.append(cursorArea);
        cursorArea = QRect();
    }

    // Draws the shape with its hot spot at the pointer (frame coordinates).
    void drawCursor(QList<QRect>& areas, const QPoint& pointer)
    {
        if (!shape) {
            return;
        }
        const QPoint at = pointer - QPoint(shape->hotX, shape->hotY);
        const QRect area = QRect(at, QSize(shape->width, shape->height)).intersected(QRect(0, 0, width, height));
        if (area.isEmpty()) {
            return;
        }
        std::lock_guard<std::mutex> locker(frameLock);
        blendCursor(*shape, at, area);
        drawnShape = *shape;
        cursorArea = area;
        cursorAt = at;
        areas.append(area);
    }

    // Puts the cursor where the pointer is now (frame coordinates; none when unknown) or takes it
    // away; the areas that changed. The shape is read again only once it may have changed.
    void followCursor(QList<QRect>& areas, bool force, const std::optional<QPoint>& pointer)
    {
        if (shapeStale) {
            shape = standin::screen::currentCursor();
            shapeStale = !shape;
        }
        const auto handle = shape ? shape->handle : 0;
        if (shape && handle != lastShape) {
            lastShape = handle;
            pointerEvent.set();
            force = true;
        }
        if (!cursorShown) {
            if (!cursorArea.isEmpty()) {
                removeCursor(areas);
            }
            return;
        }
        const QPoint at = pointer.value_or(QPoint(-1, -1));
        if (!force && at == lastPointer && !cursorArea.isEmpty()) {
            return;
        }
        lastPointer = at;
        removeCursor(areas);
        if (pointer) {
            drawCursor(areas, *pointer);
        }
    }

    void publish(const QList<QRect>& areas)
    {
        if (areas.isEmpty()) {
            return;
        }
        for (const auto& area : areas) {
            record(area);
        }
        screenEvent.set();
    }

    // With an X display: damage reports of the root window.
    void watchDisplay()
    {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            return;
        }
        displayLost = false;
        XSetIOErrorExitHandler(display, noteLostConnection, &displayLost);
        static std::once_flag ioErrorHandlerSet;
        std::call_once(ioErrorHandlerSet, [] { XSetIOErrorHandler(returnFromLostConnection); });
        int damageEvent = 0;
        int damageError = 0;
        int fixesEvent = 0;
        int fixesError = 0;
        const bool fixes = XFixesQueryExtension(display, &fixesEvent, &fixesError);
        if (!XDamageQueryExtension(display, &damageEvent, &damageError) || !fixes) {
            XCloseDisplay(display);
            return;
        }
        const Window root = DefaultRootWindow(display);
        // Each drawing comes with its area, so no request is needed to learn what changed.
        const Damage damage = XDamageCreate(display, root, XDamageReportRawRectangles);
        topLevels.clear();
        XSelectInput(display, root, SubstructureNotifyMask);
        XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
        // Asking where the pointer is costs a round trip to the X server, and damage can come
        // many times an interval: the input extension's raw motion says when a device moved it,
        // so between those it is asked only once an interval (which still catches warps).
        int inputOpcode = 0;
        bool rawMotion = false;
        {
            int event = 0;
            int error = 0;
            int major = 2;
            int minor = 0;
            if (XQueryExtension(display, "XInputExtension", &inputOpcode, &event, &error) &&
                XIQueryVersion(display, &major, &minor) == Success) {
                unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
                XISetMask(bits, XI_RawMotion);
                XIEventMask mask{XIAllMasterDevices, int(sizeof(bits)), bits};
                rawMotion = XISelectEvents(display, root, &mask, 1) == Success;
            }
        }
        std::optional<QPoint> knownPointer;
        bool pointerMoved = true;
        auto lastPass = std::chrono::steady_clock::now();
        auto pointerAskedAt = lastPass;
        auto emptiedAt = lastPass;
        auto polledAt = lastPass;
        bool replied = false;
        XSync(display, False);
        while (!stop && !displayLost) {
            const std::chrono::milliseconds interval(intervalMs);
            // A pass comes with damage, a new shape, or an interval after the last pass (as when
            // nothing wakes this loop); raw motion alone only marks the pointer's reading as old.
            int timeout = intervalMs;
            if (rawMotion) {
                const auto since =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastPass);
                timeout = int(std::clamp<qint64>(intervalMs - since.count(), 0, intervalMs));
            }
            // The loop wakes at least once an interval: a poll comes with such a wake-up, unless
            // the interval is longer than the poll's spacing.
            if (interval > PollSpacing) {
                const auto sincePoll =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - polledAt);
                timeout = std::min(timeout, int(std::clamp<qint64>(PollSpacing.count() - sincePoll.count(), 0, PollSpacing.count())));
            }
            // Events are read once a wake-up, not looked for event by event: each look that finds
            // none costs system calls. Poll does not see an event that came in with a reply (the
            // pointer's) and waits in the connection's buffer: after a reply it is looked for.
            XFlush(display);
            const bool waiting = XQLength(display) > 0 || (replied && XEventsQueued(display, QueuedAfterReading) > 0);
            replied = false;
            if (!waiting) {
                pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
                poll(&descriptor, 1, timeout);
            }
            // A closed connection is read as its end: the exit handler notes the loss.
            XEventsQueued(display, QueuedAfterReading);
            if (displayLost) {
                break;
            }
            QList<QRect> drawn;
            bool shapeChanged = false;
            while (XQLength(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == damageEvent + XDamageNotify) {
                    const auto& area = reinterpret_cast<const XDamageNotifyEvent&>(event).area;
                    drawn.append(QRect(area.x, area.y, area.width, area.height));
                } else if (event.type == fixesEvent + XFixesCursorNotify) {
                    shapeStale = true;
                    shapeChanged = true;
                    pointerEvent.set();
                } else if (event.type == GenericEvent && event.xcookie.extension == inputOpcode &&
                           event.xcookie.evtype == XI_RawMotion) {
                    pointerMoved = true;
                } else {
                    windowChanged(event, root, drawn);
                }
            }
            // Root coordinates are the frame's; asked on this connection only while it is drawn.
            std::optional<QPoint> pointer;
            const auto now = std::chrono::steady_clock::now();
            if (now - polledAt >= PollSpacing) {
                polledAt = now;
                drawn.append(pollScreen());
            }
            const bool due = now - lastPass >= interval;
            if (rawMotion && drawn.isEmpty() && !shapeChanged && !due) {
                continue;
            }
            lastPass = now;
            if (!cursorShown) {
                knownPointer.reset();
            } else if (rawMotion && knownPointer && !pointerMoved && now - pointerAskedAt < interval) {
                // Unmoved by any device; a warp is seen at the latest an interval later.
                pointer = knownPointer;
            } else {
                pointerMoved = false;
                pointerAskedAt = now;
                Window rootReturn = 0;
                Window child = 0;
                int x = 0;
                int y = 0;
                int windowX = 0;
                int windowY = 0;
                unsigned int mask = 0;
                replied = true;
                if (XQueryPointer(display, root, &rootReturn, &child, &x, &y, &windowX, &windowY, &mask)) {
                    pointer = QPoint(x, y);
                }
                knownPointer = pointer;
            }
            QList<QRect> areas;
            if (!drawn.isEmpty()) {
                // Drawings come one by one, many to a frame: recorded, and read, as the groups
                // they form.
                areas = readGroups(drawn);
                markUnread(areas);
                // The server keeps the damaged region all the same: emptied now and then (no reply
                // is waited for), so that it does not grow ever more complex.
                if (now - emptiedAt >= std::chrono::seconds(1)) {
                    XDamageSubtract(display, damage, None, None);
                    emptiedAt = now;
                }
            }
            followCursor(areas, false, pointer);
            publish(areas);
        }
        if (!displayLost) {
            XDamageDestroy(display, damage);
        }
        XCloseDisplay(display);
    }

    // Without a display: the synthetic screen, compared row by row.
    void watchSynthetic()
    {
        std::vector<uint32_t> current(size_t(width) * height);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
            if (!standin::screen::grab(QRect(0, 0, width, height), reinterpret_cast<uchar*>(current.data()), width * 4)) {
                continue;
            }
            QList<QRect> areas;
            QList<QRect> cursor;
            removeCursor(cursor);
            {
                std::lock_guard<std::mutex> locker(frameLock);
                int first = -1;
                for (int y = 0; y <= height; ++y) {
                    const bool differs = y < height &&
                                         memcmp(current.data() + size_t(y) * width, pixels() + size_t(y) * width, size_t(width) * 4) != 0;
                    if (differs && first < 0) {
                        first = y;
                    } else if (!differs && first >= 0) {
                        memcpy(pixels() + size_t(first) * width, current.data() + size_t(first) * width,
                               size_t(y - first) * width * 4);
                        areas.append(QRect(0, first, width, y - first));
                        first = -1;
                    }
                }
            }
            areas.append(cursor);
            // Without a display there is no notice of a new shape: it is read each time.
            shapeStale = true;
            std::optional<QPoint> pointer;
            if (const auto position = standin::screen::cursorPosition()) {
                pointer = *position - standin::screen::virtualScreenOrigin();
            }
            followCursor(areas, !areas.isEmpty(), pointer);
            publish(areas);
        }
    }

    bool start(int interval)
    {
        std::lock_guard<std::mutex> locker(lock);
        if (started) {
            return true;
        }
        const auto format = standin::screen::format();
        // The frame is kept in 32-bit pixels: a screen of another depth is not served.
        if (!format || format->bitsPerPixel < 24 || format->width <= 0 || format->height <= 0) {
            return false;
        }
        width = format->width;
        height = format->height;
        intervalMs = std::clamp(interval, 5, 1000);
        changeList = standin::mappings::Mapping::create(QString::fromLatin1(ChangeListName), ChangeListSize);
        frame = standin::mappings::Mapping::create(QString::fromLatin1(FramebufferName), size_t(width) * height * 4);
        screenEvent = standin::events::Event::create(QString::fromLatin1(ScreenEventName), standin::events::Reset::Manual);
        pointerEvent = standin::events::Event::create(QString::fromLatin1(PointerEventName), standin::events::Reset::Manual);
        if (changeList.isNull() || frame.isNull() || screenEvent.isNull() || pointerEvent.isNull() ||
            frame.size() < size_t(width) * height * 4 || changeList.size() < ChangeListSize) {
            release();
            return false;
        }
        memset(changeList.data(), 0, changeList.size());
        counter = 0;
        unread.clear();
        cursorArea = QRect();
        lastShape = 0;
        shape.reset();
        shapeStale = true;
        standin::screen::grab(QRect(0, 0, width, height), frame.data(), width * 4);
        stop = false;
        const bool display = !qEnvironmentVariableIsEmpty("DISPLAY");
        worker = std::thread([this, display] {
            if (display) {
                watchDisplay();
            } else {
                watchSynthetic();
            }
        });
        started = true;
        return true;
    }

    // The size of the frame the last start made; false while the engine does not run.
    bool frameSize(int32_t* frameWidth, int32_t* frameHeight)
    {
        std::lock_guard<std::mutex> locker(lock);
        if (!started || frameWidth == nullptr || frameHeight == nullptr) {
            return false;
        }
        *frameWidth = width;
        *frameHeight = height;
        return true;
    }

    void release()
    {
        changeList.close();
        frame.close();
        screenEvent.close();
        pointerEvent.close();
        changeList = {};
        frame = {};
        screenEvent = {};
        pointerEvent = {};
    }

    void finish()
    {
        std::lock_guard<std::mutex> locker(lock);
        stop = true;
        if (worker.joinable()) {
            worker.join();
        }
        release();
        started = false;
        cursorShown = false;
    }
};

Engine& engine()
{
    static Engine instance;
    return instance;
}

}

ENGINE_EXPORT bool StartW8(bool)
{
    return engine().start(40);
}

ENGINE_EXPORT bool StartW8V2(bool, bool, uint32_t intervalMs)
{
    return engine().start(int(intervalMs));
}

// The frame's rows are as many pixels wide as the screen was when the engine started; the capture
// lays its bitmap over the frame with this size, whatever size the screen has taken since.
ENGINE_EXPORT bool FrameSizeW8(int32_t* width, int32_t* height)
{
    return engine().frameSize(width, height);
}

ENGINE_EXPORT void StopW8()
{
    engine().finish();
}

ENGINE_EXPORT void LockW8()
{
    engine().lockFrame();
}

ENGINE_EXPORT void UnlockW8()
{
    engine().frameLock.unlock();
}

ENGINE_EXPORT void ShowCursorW8()
{
    engine().cursorShown = true;
}

ENGINE_EXPORT void HideCursorW8()
{
    engine().cursorShown = false;
}
