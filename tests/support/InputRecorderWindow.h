#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtTest>

#include <memory>

#include "XvfbServer.h"

#include "XlibAfterQt.h"

// A window on a test's X server that covers the screen, holds the keyboard focus and keeps
// every key, button and motion event it gets, as an application would see them: key events
// with the keysym and character the display's mapping gives them at the time (mapping changes
// are followed), button events with the button number, motion with the position on the screen.
class InputRecorderWindow
{
public:
    enum Kind {
        KeyDown,
        KeyUp,
        ButtonDown,
        ButtonUp,
        Motion
    };

    struct Event
    {
        Kind kind = Motion;
        // As the modifiers make it, and the key's own (its first level).
        unsigned long keysym = 0;
        unsigned long baseKeysym = 0;
        // The character the key types; empty for keys without one.
        QString text;
        unsigned int state = 0;
        unsigned int button = 0;
        int x = 0;
        int y = 0;
    };

    InputRecorderWindow(const QString& display, int width, int height)
    {
        m_display = XOpenDisplay(display.toLocal8Bit().constData());
        if (!m_display) {
            return;
        }
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                PointerMotionMask | StructureNotifyMask;
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, unsigned(width), unsigned(height), 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask,
                                 &attributes);
        XMapRaised(m_display, m_window);
        XEvent event;
        do {
            XWindowEvent(m_display, m_window, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }

    ~InputRecorderWindow()
    {
        if (m_display) {
            XDestroyWindow(m_display, m_window);
            XCloseDisplay(m_display);
        }
    }

    InputRecorderWindow(const InputRecorderWindow&) = delete;
    InputRecorderWindow& operator=(const InputRecorderWindow&) = delete;

    bool isOpen() const { return m_display != nullptr; }

    // Takes what has arrived; injected events that the injecting side has synchronised are
    // here by the time this round trip returns.
    QList<Event> take()
    {
        XSync(m_display, False);
        QList<Event> events;
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            switch (event.type) {
            case MappingNotify:
                XRefreshKeyboardMapping(&event.xmapping);
                break;
            case 2: // KeyPress
            case 3: { // KeyRelease
                char buffer[16] = {};
                KeySym keysym = 0;
                XLookupString(&event.xkey, buffer, int(sizeof(buffer)), &keysym, nullptr);
                if (keysym == 0) {
                    // Xlib's copy of a key code bound a moment ago may still be the empty one.
                    keysym = currentKeysym(event.xkey.keycode);
                }
                Event e;
                e.kind = event.type == 2 ? KeyDown : KeyUp;
                e.keysym = keysym;
                e.baseKeysym = XLookupKeysym(&event.xkey, 0);
                if (e.baseKeysym == 0) {
                    e.baseKeysym = currentKeysym(event.xkey.keycode);
                }
                const auto character = characterOf(keysym);
                if (character != 0) {
                    e.text = QString::fromUcs4(reinterpret_cast<const char32_t*>(&character), 1);
                }
                e.state = event.xkey.state;
                events.append(e);
                break;
            }
            case ButtonPress:
            case ButtonRelease: {
                Event e;
                e.kind = event.type == ButtonPress ? ButtonDown : ButtonUp;
                e.button = event.xbutton.button;
                e.x = event.xbutton.x_root;
                e.y = event.xbutton.y_root;
                events.append(e);
                break;
            }
            case MotionNotify: {
                Event e;
                e.kind = Motion;
                e.x = event.xmotion.x_root;
                e.y = event.xmotion.y_root;
                events.append(e);
                break;
            }
            default:
                break;
            }
        }
        return events;
    }

    // The character of a Latin-1 or Unicode keysym (the keysyms the injection binds to keys); 0
    // for other keysyms.
    static char32_t characterOf(unsigned long keysym)
    {
        if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
            return char32_t(keysym);
        }
        if ((keysym & 0xFF000000UL) == 0x01000000UL) {
            return char32_t(keysym & 0x00FFFFFFUL);
        }
        return 0;
    }

    // The characters of the key presses, in order.
    static QString typed(const QList<Event>& events)
    {
        QString text;
        for (const auto& event : events) {
            if (event.kind == KeyDown) {
                text += event.text;
            }
        }
        return text;
    }

    // The first keysym of a key code as the server has it now.
    unsigned long currentKeysym(unsigned int keycode) const
    {
        int perKeycode = 0;
        KeySym* keysyms = XGetKeyboardMapping(m_display, static_cast<KeyCode>(keycode), 1, &perKeycode);
        const unsigned long keysym = keysyms && perKeycode > 0 ? keysyms[0] : 0;
        if (keysyms) {
            XFree(keysyms);
        }
        return keysym;
    }

    // The button presses and releases in order: "D1 U1 D4 U4".
    static QString buttons(const QList<Event>& events)
    {
        QStringList buttons;
        for (const auto& event : events) {
            if (event.kind == ButtonDown || event.kind == ButtonUp) {
                buttons << QStringLiteral("%1%2").arg(event.kind == ButtonDown ? 'D' : 'U').arg(event.button);
            }
        }
        return buttons.join(QLatin1Char(' '));
    }

    // The pointer's position on the screen now.
    QPoint pointer() const
    {
        ::Window root = 0;
        ::Window child = 0;
        int rootX = 0;
        int rootY = 0;
        int x = 0;
        int y = 0;
        unsigned int mask = 0;
        XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &rootX, &rootY, &x, &y, &mask);
        return {rootX, rootY};
    }

    // Swaps the first and third pointer buttons of the display, or puts them back.
    void swapButtons(bool swapped)
    {
        unsigned char map[32] = {};
        const int count = XGetPointerMapping(m_display, map, int(sizeof(map)));
        for (int i = 0; i < count; ++i) {
            map[i] = static_cast<unsigned char>(i + 1);
        }
        if (swapped && count >= 3) {
            map[0] = 3;
            map[2] = 1;
        }
        // The server refuses a new mapping while a button is down; none is in these tests.
        XSetPointerMapping(m_display, map, count);
        XSync(m_display, False);
    }

    Display* display() const { return m_display; }

private:
    Display* m_display = nullptr;
    ::Window m_window = 0;
};

// A private X server of one size for this process (DISPLAY and XAUTHORITY point at it) with an
// InputRecorderWindow covering it.
struct RecordedDisplay
{
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<InputRecorderWindow> window;

    // False when Xvfb did not come up (xvfb->error() says why).
    bool start(int width, int height)
    {
        xvfb = std::make_unique<XvfbServer>(width, height, 24);
        if (!xvfb->isRunning()) {
            return false;
        }
        xvfb->exportToEnvironment();
        window = std::make_unique<InputRecorderWindow>(xvfb->display(), width, height);
        return window->isOpen();
    }

    bool running() const { return xvfb && xvfb->isRunning() && window && window->isOpen(); }

    void stop()
    {
        window.reset();
        xvfb.reset();
    }
};
