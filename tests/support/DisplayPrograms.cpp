/*
 * Starts helper programs on an Xvfb display and follows their progress through the lines they
 * print. Program owns one QProcess: launch stops any earlier one, sets the display environment,
 * starts the program and can feed its standard input. waitForLine reads standard output into
 * m_pending and returns the first whole line with a given prefix, and waitUntilAccepting polls a
 * loopback port. Each subclass's start pairs launch with the readiness sign its program gives;
 * MovingPicture and CoverWindow then drive their programs by SIGUSR1 or a line on standard input.
 * stop terminates, then kills, and also runs from the destructor.
 */
#include "DisplayPrograms.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <csignal>

#include "TestProgram.h"
#include "XvfbServer.h"

namespace DisplayPrograms
{

QProcessEnvironment environment(const XvfbServer& server)
{
    // Starts from the test's own program environment, so only the display and its authority file
    // differ.
    auto result = TestProgram::environment();
    result.insert(QStringLiteral("DISPLAY"), server.display());
    result.insert(QStringLiteral("XAUTHORITY"), server.authorityFile());
    return result;
}

Program::~Program()
{
    stop();
}

bool Program::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QByteArray Program::errors() const
{
    // readAllStandardError consumes what it returns, so a second call gives only what arrived
    // since the first.
    return m_process ? m_process->readAllStandardError() : QByteArray();
}

void Program::stop()
{
    if (!m_process) {
        return;
    }
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // Ten seconds for a clean end after SIGTERM, then SIGKILL with five more; the QProcess is
        // dropped either way.
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

bool Program::launch(const XvfbServer& server, const QString& program, const QStringList& arguments,
                     const QByteArray& input, bool keepOutput)
{
    // A new launch drops the previous process and any partial line it left, so waitForLine never
    // mixes output of two runs.
    stop();
    m_pending.clear();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(environment(server));
    if (!keepOutput) {
        // A chatty program must not stall on a full pipe nobody reads.
        m_process->setStandardOutputFile(QProcess::nullDevice());
        m_process->setStandardErrorFile(QProcess::nullDevice());
    }
    m_process->start(QDir::isAbsolutePath(program) ? program : TestProgram::path(program), arguments);
    if (!m_process->waitForStarted(10000)) {
        return false;
    }
    // A null input leaves standard input open; an empty but non-null one closes it at once, giving
    // the program end-of-file.
    if (!input.isNull()) {
        m_process->write(input);
        m_process->waitForBytesWritten(10000);
        m_process->closeWriteChannel();
    }
    return true;
}

QByteArray Program::waitForLine(const QByteArray& prefix, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (m_process) {
        // A zero wait first lets already buffered output in, so a line printed earlier is found
        // without sleeping.
        m_process->waitForReadyRead(0);
        m_pending += m_process->readAllStandardOutput();
        int end;
        // Whole lines only: a trailing partial line stays in m_pending for the next pass or call,
        // and lines without the prefix are dropped for good.
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const auto line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            if (line.startsWith(prefix)) {
                return line;
            }
        }
        // Example: timeoutMs 120000 after 119950 ms leaves 50, so the wait below is 50 ms;
        // otherwise each round waits at most 100 ms.
        const auto left = timeoutMs - timer.elapsed();
        // Checked after draining, so lines read before the program ended are still searched.
        if (m_process->state() != QProcess::Running || left <= 0) {
            break;
        }
        m_process->waitForReadyRead(int(qMin<qint64>(left, 100)));
    }
    return {};
}

bool MovingPicture::start(const XvfbServer& server, double fps, int frames, bool waitForBegin)
{
    // Servers that draw the pointer into their frames would differ from the screen by it.
    QStringList arguments{QStringLiteral("--fps"), QString::number(fps), QStringLiteral("--frames"), QString::number(frames),
                          QStringLiteral("--blank-cursor")};
    if (waitForBegin) {
        arguments << QStringLiteral("--wait");
    }
    if (!launch(server, QStringLiteral("corlan-moving-picture"), arguments)) {
        return false;
    }
    const auto ready = waitForLine("ready ");
    bool ok = false;
    // The line is "ready <hex>": mid(6) skips the prefix and the window id parses as base 16; an
    // empty line from a timeout parses as not ok.
    m_window = ready.mid(6).toULong(&ok, 16);
    m_frame = 0;
    return ok;
}

bool MovingPicture::step()
{
    if (!isRunning()) {
        return false;
    }
    ::kill(pid_t(m_process->processId()), SIGUSR1);
    // SIGUSR1 asks for the next frame; its number follows "frame ", and m_frame changes only when
    // it parses.
    const auto line = waitForLine("frame ");
    bool ok = false;
    const auto frame = line.mid(6).toUInt(&ok);
    if (ok) {
        m_frame = frame;
    }
    return ok;
}

bool CoverWindow::start(const XvfbServer& server)
{
    // Ready only once the program prints a line starting with "shown".
    return launch(server, QStringLiteral("corlan-test-cover-window"), {}) && !waitForLine("shown").isEmpty();
}

bool CoverWindow::remove()
{
    if (!isRunning()) {
        return false;
    }
    // A newline on standard input asks the window to go; after "gone" this waits up to 30 s for
    // the process to finish.
    m_process->write("\n");
    m_process->waitForBytesWritten(10000);
    if (waitForLine("gone").isEmpty()) {
        return false;
    }
    return m_process->waitForFinished(30000);
}

bool MovingPicture::begin()
{
    if (!isRunning()) {
        return false;
    }
    ::kill(pid_t(m_process->processId()), SIGUSR1);
    // The same SIGUSR1 as step(); here the program answers "started".
    return !waitForLine("started").isEmpty();
}

bool MovingPicture::waitUntilDone(int timeoutMs)
{
    // False when the timeout passes or the program ends without printing "done ".
    return !waitForLine("done ", timeoutMs).isEmpty();
}

bool ReferenceVncServer::start(const XvfbServer& server, quint16 port, const QByteArray& password, int intervalMs)
{
    QStringList arguments{QStringLiteral("--port"), QString::number(port)};
    if (intervalMs > 0) {
        arguments << QStringLiteral("--interval") << QString::number(intervalMs);
    }
    // The password goes to standard input, which is then closed (nothing is written when it is
    // null); readiness is the "listening " line.
    return launch(server, QStringLiteral("corlan-reference-vncserver"), arguments, password) &&
           !waitForLine("listening ").isEmpty();
}

bool BuiltinVncServer::start(const XvfbServer& server, quint16 port, const QByteArray& password)
{
    // The plug-in is found relative to the test binary's folder, in ../plugins.
    const auto plugin = QDir(QCoreApplication::applicationDirPath())
                            .absoluteFilePath(QStringLiteral("../plugins/builtin-tesselvnc-server.so"));
    // The runner prints nothing until it ends: ready once the port accepts (a loaded machine may
    // take long to load the plug-in).
    return launch(server, QStringLiteral("corlan-vncserver-run"), {plugin, QString::number(port)}, password) &&
           waitUntilAccepting(port);
}

bool PeerVncServer::start(const XvfbServer& server, const QString& program, const QStringList& arguments, quint16 port)
{
    // Output goes to the null device since nothing reads it; readiness comes only from the port.
    return launch(server, program, arguments, {}, false) && waitUntilAccepting(port);
}

bool Program::waitUntilAccepting(quint16 port)
{
    QElapsedTimer timer;
    timer.start();
    // Each round waits up to 200 ms for a connection and then sleeps 100 ms, until the port
    // accepts, the process ends or 120 s pass.
    while (isRunning() && timer.elapsed() < 120000) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200)) {
            return true;
        }
        QThread::msleep(100);
    }
    return false;
}

bool WindowManager::start(const XvfbServer& server)
{
    const auto program = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (program.isEmpty()) {
        m_error = QStringLiteral("openbox is not installed (scripts/deps.sh installs it)");
        return false;
    }
    // Without a session manager: nothing outside the test's display is asked for anything.
    if (!launch(server, program, {QStringLiteral("--sm-disable")}, {}, false)) {
        m_error = QStringLiteral("openbox did not start");
        return false;
    }
    // A window manager that runs names its check window on the root window.
    QElapsedTimer timer;
    timer.start();
    // Each round runs xprop on the test display and looks for a window id in
    // _NET_SUPPORTING_WM_CHECK, for up to 30 s while openbox runs.
    while (isRunning() && timer.elapsed() < 30000) {
        QProcess probe;
        probe.setProcessEnvironment(environment(server));
        probe.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
        // An xprop that does not start is taken as not installed, and openbox is stopped before
        // returning.
        if (!probe.waitForStarted(10000)) {
            m_error = QStringLiteral("xprop is not installed");
            stop();
            return false;
        }
        probe.waitForFinished(10000);
        if (probe.readAllStandardOutput().contains("window id")) {
            return true;
        }
        QThread::msleep(50);
    }
    // Whether openbox still runs tells a slow start from an early exit.
    m_error = isRunning() ? QStringLiteral("openbox did not take over the display within 30 s")
                          : QStringLiteral("openbox ended at start");
    stop();
    return false;
}

bool TestWindows::start(const XvfbServer& server, const QList<Window>& windows)
{
    QStringList arguments;
    for (const auto& window : windows) {
        // Each window adds three arguments, for example --window Title 200x100+10+20 for a 200 by
        // 100 window at 10,20.
        arguments << (window.iconic ? QStringLiteral("--iconic") : QStringLiteral("--window")) << window.title
                  << QStringLiteral("%1x%2+%3+%4")
                         .arg(window.geometry.width())
                         .arg(window.geometry.height())
                         .arg(window.geometry.x())
                         .arg(window.geometry.y());
    }
    m_windows.clear();
    // Its standard input stays open: the program lives until it is stopped.
    if (!launch(server, QStringLiteral("corlan-test-windows"), arguments)) {
        return false;
    }
    // The answer is "ready id1 id2 ...": token 0 is the word itself, the rest are ids parsed with
    // base 0, so a 0x prefix reads as hexadecimal.
    const auto line = waitForLine("ready");
    const auto ids = line.split(' ');
    for (int i = 1; i < ids.size(); ++i) {
        bool ok = false;
        // An id that fails to parse still adds 0, so the count check below sees every token.
        m_windows.append(ids[i].toULong(&ok, 0));
    }
    // Ready only when a line came and it gave exactly one id per requested window.
    return !line.isEmpty() && m_windows.size() == windows.size();
}

}
