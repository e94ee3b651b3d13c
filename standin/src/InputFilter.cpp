#include <QAbstractEventDispatcher>
#include <QAtomicInt>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "X11Errors.h"
#include "X11LostConnection.h"
#include "standin/InputFilter.h"

namespace standin::inputfilter
{

namespace
{

QAtomicInt s_contexts{0};

// The connection that holds the grabs. Key events always reach the grabbing client; they are
// read and dropped, so nothing piles up on the connection.
class FilterContext
{
public:
    ~FilterContext()
    {
        delete m_retry;
        delete m_notifier;
        if (m_display) {
            release();
            XCloseDisplay(m_display);
        }
    }

    bool open()
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            return false;
        }
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr) {
            return false;
        }
        detail::x11::keepProcessOnLostConnection(m_display);
        if (QAbstractEventDispatcher::instance(QThread::currentThread())) {
            m_notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read);
            QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this]() { drain(); });
            m_retry = new QTimer;
            m_retry->setInterval(RetryInterval);
            QObject::connect(m_retry, &QTimer::timeout, m_retry, [this]() {
                if (tryGrab()) {
                    m_retry->stop();
                }
            });
        }
        // With an event loop the input is taken the moment another client's grab ends; without
        // one nobody would try again, and the context is refused.
        return grab(true, true) || m_retry != nullptr;
    }

    // Grabs what is asked for and lets go of the rest. A grab another client holds may be a
    // passing one (a menu, a drag), so it is tried for a short while; one held longer (a menu the
    // student keeps open) would otherwise leave the input free for the whole lock, so the timer
    // tries again until it ends.
    bool grab(bool keyboard, bool pointer)
    {
        m_wantKeyboard = keyboard;
        m_wantPointer = pointer;
        if (m_retry) {
            m_retry->stop();
        }
        if (!keyboard && m_keyboardGrabbed) {
            XUngrabKeyboard(m_display, CurrentTime);
            m_keyboardGrabbed = false;
        }
        if (!pointer && m_pointerGrabbed) {
            XUngrabPointer(m_display, CurrentTime);
            m_pointerGrabbed = false;
        }
        QElapsedTimer timer;
        timer.start();
        do {
            if (tryGrab()) {
                return true;
            }
            QThread::msleep(20);
        } while (timer.elapsed() < 500);
        if (m_retry) {
            // What was had is kept while the rest is waited for.
            m_retry->start();
        } else {
            release();
        }
        return false;
    }

    // One attempt at what is wanted and not held yet; whether all of it is held now.
    bool tryGrab()
    {
        const auto root = DefaultRootWindow(m_display);
        if (m_wantKeyboard && !m_keyboardGrabbed) {
            m_keyboardGrabbed =
                XGrabKeyboard(m_display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
        }
        // No events are selected: the grabbed pointer events go nowhere.
        if (m_wantPointer && !m_pointerGrabbed) {
            m_pointerGrabbed = XGrabPointer(m_display, root, False, 0, GrabModeAsync, GrabModeAsync, None, None,
                                            CurrentTime) == GrabSuccess;
        }
        if ((m_wantKeyboard && !m_keyboardGrabbed) || (m_wantPointer && !m_pointerGrabbed)) {
            return false;
        }
        XSync(m_display, False);
        return true;
    }

    void release()
    {
        if (m_keyboardGrabbed) {
            XUngrabKeyboard(m_display, CurrentTime);
        }
        if (m_pointerGrabbed) {
            XUngrabPointer(m_display, CurrentTime);
        }
        m_keyboardGrabbed = m_pointerGrabbed = false;
        XSync(m_display, False);
        drain();
    }

    void drain()
    {
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
        }
    }

private:
    static constexpr int RetryInterval = 250;

    Display* m_display = nullptr;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_retry = nullptr;
    bool m_wantKeyboard = false;
    bool m_wantPointer = false;
    bool m_keyboardGrabbed = false;
    bool m_pointerGrabbed = false;
};

}

Context createContext()
{
    auto* context = new FilterContext;
    if (!context->open()) {
        delete context;
        return nullptr;
    }
    s_contexts.ref();
    return context;
}

void setFilter(Context context, Predicate predicate, quint16 filter)
{
    if (context == nullptr) {
        return;
    }
    bool keyboard = false;
    bool mouse = false;
    for (Device device = 1; device <= MaxKeyboard + MaxMouse; ++device) {
        if (filter != 0 && predicate && predicate(device)) {
            (device <= MaxKeyboard ? keyboard : mouse) = true;
        }
    }
    static_cast<FilterContext*>(context)->grab(keyboard, mouse);
}

void destroyContext(Context context)
{
    if (context) {
        delete static_cast<FilterContext*>(context);
        s_contexts.deref();
    }
}

}

namespace standin::testing
{

int inputFilterContextCount()
{
    return inputfilter::s_contexts.loadRelaxed();
}

}
