// corlan-test-cover-window: a window over the whole X display of DISPLAY, made as the lock screen
// makes its own (a Qt widget that bypasses the window manager, painted dark grey, no pointer), for
// tests of what a capture shows while such a window comes and goes.
//
//   corlan-test-cover-window
//
// Prints "shown" once the window's picture is on the screen. A line on standard input (or its end)
// takes the window away; the program prints "gone" once the X server has done so, and ends.

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QWidget>

#include <unistd.h>

#include <cstdio>

#include <xcb/xcb.h>

namespace
{

// Waits until the X server has handled every request this process made so far.
void syncWithDisplay()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) {
        return;
    }
    xcb_connection_t* connection = x11->connection();
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

class Cover : public QWidget
{
public:
    Cover() : QWidget(nullptr, Qt::BypassWindowManagerHint)
    {
        setCursor(Qt::BlankCursor);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        move(screen.topLeft());
        showFullScreen();
        setFixedSize(screen.size());
    }

    bool painted = false;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), QColor(64, 64, 64));
        if (!painted) {
            painted = true;
            // The picture reaches the display once this paint is flushed, after this returns.
            QMetaObject::invokeMethod(
                this,
                [] {
                    syncWithDisplay();
                    std::printf("shown\n");
                    std::fflush(stdout);
                },
                Qt::QueuedConnection);
        }
    }
};

}

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication application(argc, argv);
    auto* cover = new Cover;

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        input.setEnabled(false);
        char line[64];
        [[maybe_unused]] const auto ignored = ::read(STDIN_FILENO, line, sizeof(line));
        delete cover;
        cover = nullptr;
        QCoreApplication::processEvents();
        syncWithDisplay();
        std::printf("gone\n");
        std::fflush(stdout);
        QCoreApplication::quit();
    });
    return application.exec();
}
