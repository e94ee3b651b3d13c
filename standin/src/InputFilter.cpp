#include <QAbstractEventDispatcher>
#include <QAtomicInt>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QThread>

#include "X11Errors.h"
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
        XSetIOErrorExitHandler(m_display, detail::x11::survive, nullptr);
        if (QAbstractEventDispatcher::instance(QThread::currentThread())) {
            m_notifier = new QSocketNotifier(ConnectionNumber(m_display), QSocketNotifier::Read);
            QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this]() { drain(); });
        }
        return grab(true, true);
    }

    // Grabs what is asked for and lets go of the rest. A grab another client holds may be a
    // passing one (a menu, a drag), so it is tried for a short while.
    bool grab(bool keyboard, bool pointer)
    {
        if (!keyboard && m_keyboardGrabbed) {
            XUngrabKeyboard(m_display, CurrentTime);
            m_keyboardGrabbed = false;
        }
        if (!pointer && m_pointerGrabbed) {
            XUngrabPointer(m_display, CurrentTime);
            m_pointerGrabbed = false;
        }
        const auto root = DefaultRootWindow(m_display);
        QElapsedTimer timer;
        timer.start();
        int keyboardResult = GrabSuccess;
        int pointerResult = GrabSuccess;
        do {
            if (keyboard && !m_keyboardGrabbed) {
                keyboardResult = XGrabKeyboard(m_display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
                m_keyboardGrabbed = keyboardResult == GrabSuccess;
            }
            // No events are selected: the grabbed pointer events go nowhere.
            if (pointer && !m_pointerGrabbed) {
                pointerResult = XGrabPointer(m_display, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
                m_pointerGrabbed = pointerResult == GrabSuccess;
            }
            if ((!keyboard || m_keyboardGrabbed) && (!pointer || m_pointerGrabbed)) {
                XSync(m_display, False);
                return true;
            }
            QThread::msleep(20);
        } while (timer.elapsed() < 500);
        release();
        return false;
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
    Display* m_display = nullptr;
    QSocketNotifier* m_notifier = nullptr;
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
