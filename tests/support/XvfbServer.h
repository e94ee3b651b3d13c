#pragma once

#include <QString>

// A private X server for one test: Xvfb on a display number it picks itself (-displayfd), with
// its own authority file, stopped by pid when the object goes. Tests that need a real display
// (capture, input, windows, screen saver, screenshots of widgets) start one through this class
// and never touch the developer's own display.
class XvfbServer
{
public:
    explicit XvfbServer(int width = 1280, int height = 800, int depth = 24);
    ~XvfbServer();

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False when Xvfb is not installed or did not come up; error() says why.
    bool isRunning() const { return m_pid > 0 && !m_display.isEmpty(); }
    QString error() const { return m_error; }

    // ":<n>", for DISPLAY.
    QString display() const { return m_display; }
    QString authorityFile() const { return m_authorityFile; }
    qint64 pid() const { return m_pid; }

    // Sets DISPLAY and XAUTHORITY of this process to the server (and restores them when the
    // object goes).
    void exportToEnvironment();

    void stop();

    // Ends the server and starts a new one on the same display number with the same authority,
    // as a session's X server is restarted; false when the new one did not come up (the number
    // taken meanwhile, say), and then nothing runs.
    bool restart();

private:
    // Starts Xvfb on the display number given, or on one it picks when empty, and waits until it
    // accepts connections.
    bool launch(const QByteArray& number);
    void endProcess();

    QString m_program;
    QByteArray m_screen;
    qint64 m_pid{-1};
    QString m_display;
    QString m_authorityFile;
    QString m_error;
    bool m_exported{false};
    QByteArray m_previousDisplay;
    QByteArray m_previousAuthority;
};

// For a QtTest slot: skips the test (with the reason) when no X server could be started.
#define CORLAN_REQUIRE_XVFB(server) \
    do { \
        if (!(server).isRunning()) { \
            QSKIP(qPrintable(QStringLiteral("no X server: ") + (server).error())); \
        } \
    } while (false)
