/*
 * Opens its own X connection to the display named in the environment, then maps and focuses a
 * 400x300 window at the origin. It injects input through XTest and reads back what the window
 * received. Every injection syncs at once, so the server has handled it before collect starts
 * draining the queue, and collect keeps the Qt event loop running while it waits. count then
 * filters the collected events by type and, unless detail is 0, by key code or button.
 */
#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QtTest>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Another client of the test's X display: a window that has the keyboard focus and records the
// key and button events it gets, and XTest injection of keys and clicks as a user would type them.
class XInputClient
{
public:
    struct Event
    {
        int type;
        unsigned int detail;
    };

    // If the display cannot be opened, m_display stays null and isOpen reports false; the other
    // members use m_display without checking it.
    XInputClient()
    {
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr) {
            return;
        }
        const auto root = DefaultRootWindow(m_display);
        m_window = XCreateSimpleWindow(m_display, root, 0, 0, 400, 300, 0, 0, 0);
        XSelectInput(m_display, m_window,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
        // Focus can only be given to a viewable window, so the map has to finish first.
        waitForMap();
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        XSync(m_display, False);
    }

    ~XInputClient()
    {
        if (m_display) {
            XCloseDisplay(m_display);
        }
    }

    bool isOpen() const { return m_display != nullptr; }
    Display* display() const { return m_display; }

    unsigned int keycode(KeySym keysym) const { return XKeysymToKeycode(m_display, keysym); }

    void key(KeySym keysym, bool press)
    {
        XTestFakeKeyEvent(m_display, keycode(keysym), press ? True : False, CurrentTime);
        XSync(m_display, False);
    }

    void tap(KeySym keysym)
    {
        key(keysym, true);
        key(keysym, false);
    }

    // A click inside the window.
    void click()
    {
        // Moves the pointer to 100,100, which lies inside the window placed at 0,0, before
        // pressing and releasing button 1.
        XTestFakeMotionEvent(m_display, DefaultScreen(m_display), 100, 100, CurrentTime);
        XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
        XSync(m_display, False);
    }

    // The key and button events that reached the window within the time.
    QList<Event> collect(int milliseconds)
    {
        QList<Event> events;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < milliseconds) {
            // qWait runs the Qt event loop and hands back to Xlib every 20 ms; events are gathered
            // until the whole time has passed, not just until the first one arrives.
            QTest::qWait(20);
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == KeyPress || event.type == KeyRelease) {
                    events.append({event.type, event.xkey.keycode});
                } else if (event.type == ButtonPress || event.type == ButtonRelease) {
                    events.append({event.type, event.xbutton.button});
                }
            }
        }
        return events;
    }

    // A detail of 0 counts every event of the type; e.g. count(events, KeyPress, keycode(XK_a))
    // counts only the presses of that key.
    static int count(const QList<Event>& events, int type, unsigned int detail = 0)
    {
        return int(std::count_if(events.cbegin(), events.cend(), [=](const Event& event) {
            return event.type == type && (detail == 0 || event.detail == detail);
        }));
    }

private:
    void waitForMap()
    {
        // Polls at most 200 times, 10 ms apart (about two seconds), and simply returns if the
        // window never becomes viewable.
        for (int i = 0; i < 200; ++i) {
            XWindowAttributes attributes;
            XGetWindowAttributes(m_display, m_window, &attributes);
            if (attributes.map_state == IsViewable) {
                return;
            }
            QTest::qWait(10);
        }
    }

    Display* m_display = nullptr;
    Window m_window = 0;
};
