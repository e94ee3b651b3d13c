#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariantMap>

#include <functional>

#include "TestProgram.h"

class CorlanConfiguration;

// A real corlan-server with the build's plug-ins (the Windows platform over the stand-in, the
// offscreen VNC server and the feature plug-ins) for tests of features end to end. It runs in a
// login session the test describes in a stand-in session file (a user's X11 session on the
// current DISPLAY, or a log-on screen without a user), so its workers open their windows on the
// test's display, and every machine action of the server and its workers goes to one action log.
//
// Construct it first thing in a test, once per process: it writes the key pair the command line
// authenticates with, the server's configuration with free ports, and points the plug-in folder,
// the session file and the action log of this process (and so of every program it starts) at its
// own.
class FeatureServerProcess
{
public:
    // The change adds to the server's configuration what the test needs on top (another VNC
    // server plug-in, say).
    explicit FeatureServerProcess(const std::function<void(CorlanConfiguration&)>& change = {});
    ~FeatureServerProcess();

    FeatureServerProcess(const FeatureServerProcess&) = delete;
    FeatureServerProcess& operator=(const FeatureServerProcess&) = delete;

    // False when the configuration could not be written.
    bool isPrepared() const
    {
        return m_prepared;
    }

    // Starts the server in a session of the given user (empty: the log-on screen, nobody logged
    // on) and waits until it accepts connections. Starting again restarts it.
    bool start(const QString& sessionUser);
    // Terminates the server (by its pid) and waits for it.
    void stop();
    // Kills the server, as a crash ends it, and waits for it.
    void kill();
    // The server's process id; 0 while it does not run.
    qint64 processId() const
    {
        return m_server.processId();
    }

    quint16 serverPort() const
    {
        return m_serverPort;
    }

    // What the server wrote to its standard error so far.
    QByteArray errors();

    // The managed workers the server started for the feature that are still running.
    QList<qint64> workerProcesses(const QUuid& featureUid) const;
    // The running worker programs of the feature whose parent is the given process, or of any
    // parent (session workers are nobody's children here); only this test's own, when the test
    // runs with an event namespace of its own.
    static QList<qint64> anyWorkerProcesses(const QUuid& featureUid, qint64 parent = 0);

    QString actionLogPath() const;
    QList<QVariantMap> actionLog() const;
    void clearActionLog();

    // The login name of the account the test runs as: the user of a session of its own.
    static QString ownUserName();
    // A loopback port nobody listens at right now.
    static quint16 freePort();

    // corlan-cli "feature" with the arguments.
    static TestProgram::Result feature(const QStringList& arguments);

    // Ids and titles of the top-level windows of the display that are mapped (xwininfo); with a
    // filter, only those whose title and geometry it accepts (each window looked at costs two
    // more program runs).
    struct Window
    {
        QString id;
        QString title;
        QRect geometry;
        qint64 pid{0};
    };
    static QList<Window> visibleWindows(const std::function<bool(const Window&)>& filter = {});

private:
    QTemporaryDir m_dir;
    QProcess m_server;
    QByteArray m_errors;
    quint16 m_serverPort{0};
    bool m_prepared{false};
};
