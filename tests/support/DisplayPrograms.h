#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QList>
#include <QRect>

#include <memory>

class XvfbServer;

// Programs of tests and benchmarks that run on the display of an XvfbServer. Each object owns its
// process and ends it (by pid) when it goes.
namespace DisplayPrograms
{

// The test's program environment with DISPLAY and XAUTHORITY of that server.
QProcessEnvironment environment(const XvfbServer& server);

class Program
{
public:
    Program() = default;
    virtual ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    QProcess* process() const { return m_process.get(); }
    bool isRunning() const;
    // Standard error so far, for failure messages.
    QByteArray errors() const;
    void stop();

protected:
    // Starts <build>/bin/<program> (or program, when its path is absolute) on the display, writing
    // input (when not null) to its standard input; without keepOutput its output is thrown away.
    bool launch(const XvfbServer& server, const QString& program, const QStringList& arguments,
                const QByteArray& input = {}, bool keepOutput = true);
    // Waits until the program accepts connections on the loopback port, or ended, or 120 s passed.
    bool waitUntilAccepting(quint16 port);
    // The next line of output starting with prefix; empty when the program ended or 30 s passed.
    QByteArray waitForLine(const QByteArray& prefix, int timeoutMs = 120000);

    std::unique_ptr<QProcess> m_process;
    QByteArray m_pending;
};

// corlan-moving-picture: a known picture whose block moves one step a frame (MovingPicture.h).
class MovingPicture : public Program
{
public:
    // fps 0 keeps it still until step(); frames 0 runs without end; with waitForBegin a moving
    // picture stays at its first frame until begin().
    bool start(const XvfbServer& server, double fps = 0, int frames = 0, bool waitForBegin = false);
    bool begin();
    // Waits until a picture with a number of frames has drawn its last one.
    bool waitUntilDone(int timeoutMs);
    // Draws the next frame (still picture) and waits until it is on the screen.
    bool step();
    unsigned long window() const { return m_window; }
    quint32 frame() const { return m_frame; }

private:
    unsigned long m_window = 0;
    quint32 m_frame = 0;
};

// corlan-test-cover-window: a window over the whole screen, made as the lock screen makes its own.
class CoverWindow : public Program
{
public:
    // True once its picture is on the screen.
    bool start(const XvfbServer& server);
    // Takes it away; true once the X server has done so.
    bool remove();
};

// corlan-reference-vncserver: LibVNCServer serving the display, VNC authentication with password.
class ReferenceVncServer : public Program
{
public:
    // intervalMs: grabs at least this far apart (start to start); 0 keeps the program's own.
    bool start(const XvfbServer& server, quint16 port, const QByteArray& password, int intervalMs = 0);
};

// The built-in VNC server plug-in run by corlan-vncserver-run on the display.
class BuiltinVncServer : public Program
{
public:
    bool start(const XvfbServer& server, quint16 port, const QByteArray& password);
};

// A VNC server from elsewhere (a comparison peer), started by its absolute path and ready once it
// accepts connections on port.
class PeerVncServer : public Program
{
public:
    bool start(const XvfbServer& server, const QString& program, const QStringList& arguments, quint16 port);
};

// openbox, a real window manager: it frames the windows it manages (a title bar above, borders)
// and places them itself, as on a desktop. Ready once it has announced itself on the root window.
class WindowManager : public Program
{
public:
    // False when openbox is not installed (scripts/deps.sh installs it) or did not come up;
    // error() says why.
    bool start(const XvfbServer& server);
    QString error() const { return m_error; }

private:
    QString m_error;
};

// corlan-test-windows: top-level windows of a process of its own, each with a title and the
// process's id; the last normal one is on top, iconic ones start unmapped.
class TestWindows : public Program
{
public:
    struct Window
    {
        QString title;
        QRect geometry;
        bool iconic = false;
    };

    bool start(const XvfbServer& server, const QList<Window>& windows);
    // The window ids, in the order given.
    QList<unsigned long> windows() const { return m_windows; }

private:
    QList<unsigned long> m_windows;
};

}
