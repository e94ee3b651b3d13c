#pragma once

#include <QImage>
#include <QList>
#include <QString>

#include <functional>

// Looks at the top-level windows of an X display from outside, as a window manager or a
// screenshot tool would: their titles, their contents, and the close request a window manager
// sends when the user clicks a window's close button.
class X11Windows
{
public:
    struct Window
    {
        unsigned long id;
        QString title;
    };

    // The authority file of the display, as XAUTHORITY names it.
    X11Windows(const QString& display, const QString& authorityFile);
    ~X11Windows();

    X11Windows(const X11Windows&) = delete;
    X11Windows& operator=(const X11Windows&) = delete;

    bool isOpen() const
    {
        return m_display != nullptr;
    }

    // Mapped windows with a title, children of the root window.
    QList<Window> titledWindows() const;

    // What the screen shows of the window.
    QImage grab(unsigned long window) const;

    // The window that has the keyboard focus.
    unsigned long focusedWindow() const;

    // WM_DELETE_WINDOW in a WM_PROTOCOLS client message.
    bool requestClose(unsigned long window) const;

    // The last listed window with exactly this title; 0 when there is none.
    unsigned long findWindow(const QString& title) const;
    // Waits up to timeoutMs for a window with this title, serving events meanwhile; 0 when none
    // came or stop() said there is no point in waiting longer (its program has ended).
    unsigned long waitForWindow(const QString& title, int timeoutMs, const std::function<bool()>& stop = {}) const;

private:
    QString title(unsigned long window) const;

    void* m_display{nullptr};
};
