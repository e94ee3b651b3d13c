/*
 * Checks the desktop and core functions against a real Xvfb server, taking what xset, xrandr,
 * xwininfo and xprop report as the expected answer. initTestCase isolates the environment,
 * requires the server, exports it, and starts a long-lived xprop client that stays connected for
 * the whole run. Each test changes server state through the run helper, calls the functions under
 * test, and compares their results with the tools' output. Xmessage clients from startClient are
 * owned by m_clients and killed in cleanup after every test, and testing::reset runs before each
 * one.
 */
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>
#include <QtTest>

#include "TestEnvironment.h"
#include "WindowsCoreFunctions.h"
#include "XvfbServer.h"
#include "standin/Desktop.h"
#include "standin/Testing.h"

using namespace standin;

// The desktop functions against a real X server: what X's own tools report is what counts.
class X11DesktopTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        TestEnvironment::isolate();
        CORLAN_REQUIRE_XVFB(m_server);
        // This must happen before the keeper starts, because the keeper and every tool started by
        // run inherit this process's environment.
        m_server.exportToEnvironment();
        // An X server resets its settings when its last client leaves; a desktop always has
        // clients, and this one keeps the server from resetting between the steps.
        m_keeper.setStandardOutputFile(QProcess::nullDevice());
        // xprop -spy keeps watching the root window and never exits on its own. Its output goes to
        // the null device so that unread text does not pile up in a pipe for the whole run.
        m_keeper.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-spy")});
        QVERIFY(m_keeper.waitForStarted());
    }

    void cleanupTestCase()
    {
        // The keeper is killed and reaped before the test object, and with it the QProcess, is
        // destroyed.
        m_keeper.kill();
        m_keeper.waitForFinished();
    }

    void init()
    {
        testing::reset();
    }

    void cleanup()
    {
        // Killing and waiting for every client keeps one test's xmessage windows out of the next
        // test's window list. Clearing the vector then destroys the QProcess objects.
        for (auto& process : m_clients) {
            process->kill();
            process->waitForFinished();
        }
        m_clients.clear();
    }

    void screenSaverSuspendedAndRestored()
    {
        // This sets a known timeout of 600 seconds, which restoreScreenSaverSettings must later
        // bring back exactly.
        run(QStringLiteral("xset"), {QStringLiteral("s"), QStringLiteral("600")});
        // Xvfb may be built without DPMS; then only the screen saver can be checked.
        const bool dpms = !run(QStringLiteral("xset"), {QStringLiteral("q")}).contains(QLatin1String("does not have the DPMS"));
        if (dpms) {
            run(QStringLiteral("xset"), {QStringLiteral("+dpms")});
        }
        const auto before = run(QStringLiteral("xset"), {QStringLiteral("q")});
        QCOMPARE(screenSaverTimeout(before), 600);
        QVERIFY2(!dpms || before.contains(QLatin1String("DPMS is Enabled")), qPrintable(before));

        WindowsCoreFunctions functions;
        // disableScreenSaver and restoreScreenSaverSettings are called on the same object, so it
        // must hold the earlier settings between the two calls.
        functions.disableScreenSaver();
        const auto suspended = run(QStringLiteral("xset"), {QStringLiteral("q")});
        QCOMPARE(screenSaverTimeout(suspended), 0);
        QVERIFY2(!dpms || suspended.contains(QLatin1String("DPMS is Disabled")), qPrintable(suspended));

        functions.restoreScreenSaverSettings();
        const auto restored = run(QStringLiteral("xset"), {QStringLiteral("q")});
        QCOMPARE(screenSaverTimeout(restored), 600);
        QVERIFY2(!dpms || restored.contains(QLatin1String("DPMS is Enabled")), qPrintable(restored));
    }

    void monitorsByTheirXRandRNames()
    {
        // This adds a monitor with no output, 640 px by 169 mm wide and 800 px by 127 mm high, at
        // 0,0.
        run(QStringLiteral("xrandr"), {QStringLiteral("--setmonitor"), QStringLiteral("CorlanLeft"),
                                       QStringLiteral("640/169x800/127+0+0"), QStringLiteral("none")});
        // xrandr --listmonitors: " 0: +*screen 1280/338x800/211+0+0  screen"
        QStringList listed;
        // The pattern skips the index and the colon, then any + and * markers, and captures the
        // name. For example, " 0: +*screen 1280/338x800/211+0+0  screen" yields "screen". Header
        // lines do not match.
        static const QRegularExpression line(QStringLiteral("^\\s*\\d+:\\s+[+*]*(\\S+)\\s"));
        for (const auto& text : run(QStringLiteral("xrandr"), {QStringLiteral("--listmonitors")}).split(QLatin1Char('\n'))) {
            const auto match = line.match(text);
            if (match.hasMatch()) {
                listed.append(match.captured(1));
            }
        }
        // This first confirms that xrandr accepted the new monitor, so that a mismatch below
        // points at desktop::monitors.
        QVERIFY(listed.contains(QStringLiteral("CorlanLeft")));

        QStringList names;
        for (const auto& monitor : desktop::monitors()) {
            names.append(monitor.name);
        }
        // The lists are compared in order, so desktop::monitors must give the same names in
        // xrandr's listing order.
        QCOMPARE(names, listed);
        // The index comes from one call and is used on a second call, which relies on the order
        // staying the same. Only the pixel part of the geometry is expected, so
        // 640/169x800/127+0+0 becomes QRect(0, 0, 640, 800).
        const auto left = desktop::monitors()[names.indexOf(QStringLiteral("CorlanLeft"))];
        QCOMPARE(left.geometry, QRect(0, 0, 640, 800));

        // The screen's own output: its monitor names it.
        const auto paths = desktop::activeDisplayPaths();
        QVERIFY(!paths.isEmpty());
        QVERIFY(desktop::monitorDeviceString(paths.first().sourceDeviceName).has_value());
        // Removing the monitor gives later tests on the same server the original layout again.
        run(QStringLiteral("xrandr"), {QStringLiteral("--delmonitor"), QStringLiteral("CorlanLeft")});
    }

    void windowListFromTheClientList()
    {
        // The first eight hex digits of a fresh UUID make the title unique, so no other window on
        // the server can match it.
        const auto title = QStringLiteral("Corlan probe %1").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
        auto* client = startClient(title);
        // This polls until xwininfo lists the window, so desktop::windows is only asked once the
        // window exists.
        const auto window = waitForWindow(title);
        QVERIFY(window != 0);

        // Without a window manager: the mapped top-level windows.
        auto found = findWindow(title);
        // No _NET_CLIENT_LIST is set yet, so this match has to come from the mapped top-level
        // windows. The class name is the window's, not the program's.
        QVERIFY(found);
        QCOMPARE(found->className, QStringLiteral("Xmessage"));
        QVERIFY(found->visible);

        // A window manager announces its clients and their processes; here xprop plays it.
        const auto id = QStringLiteral("0x%1").arg(window, 0, 16);
        // This gives the window a 32-bit _NET_WM_PID with the client's process id, then lists only
        // this window in the root's _NET_CLIENT_LIST.
        run(QStringLiteral("xprop"), {QStringLiteral("-id"), id, QStringLiteral("-f"), QStringLiteral("_NET_WM_PID"),
                                      QStringLiteral("32c"), QStringLiteral("-set"), QStringLiteral("_NET_WM_PID"),
                                      QString::number(client->processId())});
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("_NET_CLIENT_LIST"),
                                      QStringLiteral("32x"), QStringLiteral("-set"), QStringLiteral("_NET_CLIENT_LIST"), id});
        const auto windows = desktop::windows();
        // Exactly one window is expected, which shows the client list is now the source and not
        // the window tree.
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows.first().title, title);
        QCOMPARE(windows.first().processId, ProcessId(client->processId()));

        WindowsCoreFunctions functions;
        QCOMPARE(functions.processName(client->processId()), title);

        // Hidden windows give their title no more; the program's name remains.
        QVERIFY(desktop::showWindow(window, desktop::ShowCommand::Hide));
        // Hiding takes effect on the server asynchronously, so the test polls until the window is
        // no longer visible.
        QTRY_VERIFY(!findWindow(title)->visible);
        QCOMPARE(functions.processName(client->processId()), QStringLiteral("xmessage"));
        // Removing the property means later tests see no client list again. The window itself goes
        // away when cleanup kills its client.
        run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-remove"), QStringLiteral("_NET_CLIENT_LIST")});
    }

private:
    // The tool gets up to 10 seconds. On a timeout or a non-zero exit, stderr is logged but not
    // treated as a failure, and whatever stdout was read is still returned. Callers then fail on
    // missing or partial text.
    QString run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(10000) || process.exitCode() != 0) {
            qWarning() << program << arguments << process.readAllStandardError();
        }
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    }

    static int screenSaverTimeout(const QString& report)
    {
        // This reads the first "timeout:" field, so "timeout:  600    cycle:  600" gives 600. It
        // returns -1 when the field is absent, which fails any comparison with 600 or 0.
        static const QRegularExpression pattern(QStringLiteral("timeout:\\s+(\\d+)"));
        const auto match = pattern.match(report);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    }

    QProcess* startClient(const QString& title)
    {
        // The process is owned by m_clients. The returned raw pointer stays valid until cleanup
        // clears the vector.
        auto process = std::make_unique<QProcess>();
        process->start(QStringLiteral("xmessage"), {QStringLiteral("-title"), title, QStringLiteral("hello")});
        if (!process->waitForStarted()) {
            // qFatal ends the whole run, because none of the window checks can proceed without the
            // client.
            qFatal("xmessage did not start");
        }
        m_clients.push_back(std::move(process));
        return m_clients.back().get();
    }

    // The window's id once xwininfo sees it; 0 when it does not appear.
    quint64 waitForWindow(const QString& title)
    {
        // The loop polls every 100 ms for up to 20 seconds. qWait keeps processing events in
        // between.
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            const auto tree = run(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
            for (const auto& line : tree.split(QLatin1Char('\n'))) {
                // The title is matched together with its surrounding quotes as xwininfo prints it,
                // so a longer name that contains the title does not match.
                if (line.contains(QLatin1Char('"') + title + QLatin1Char('"'))) {
                    // The first token on the line is the window id, read as hexadecimal. A failed
                    // parse gives 0, which the caller treats as not found.
                    return line.trimmed().section(QLatin1Char(' '), 0, 0).toULongLong(nullptr, 16);
                }
            }
            QTest::qWait(100);
        }
        return 0;
    }

    // Returns the first window from desktop::windows whose title equals the given one exactly, or
    // nullopt when there is none.
    std::optional<desktop::Window> findWindow(const QString& title)
    {
        for (const auto& window : desktop::windows()) {
            if (window.title == title) {
                return window;
            }
        }
        return std::nullopt;
    }

    // One server serves the whole test case. m_keeper holds it open, and m_clients owns the
    // xmessage processes of the current test.
    XvfbServer m_server;
    QProcess m_keeper;
    std::vector<std::unique_ptr<QProcess>> m_clients;
};

QTEST_GUILESS_MAIN(X11DesktopTest)
#include "test_x11desktop.moc"
