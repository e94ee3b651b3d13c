/*
 * Tests the desktop, power, display and event log parts of WindowsCoreFunctions and of
 * EventLogWriter against the `standin` facilities. A single CorlanCore, created in initTestCase
 * and deleted in cleanupTestCase, supplies the configuration that systemUi writes its Windows
 * settings into. init clears recorded calls and configured state before each test. Each test
 * configures windows, displays, users or system parameters, calls the functions, then checks the
 * resulting state and the calls recorded per testing::Facility. The event log tests point
 * CORLAN_STANDIN_SYSLOG_SOCKET either at a local datagram socket read by SyslogReceiver or at a
 * path that does not exist.
 */
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "EventLogWriter.h"
#include "TestEnvironment.h"
#include "WindowsCoreFunctions.h"
#include "standin/Registry.h"
#include "standin/Testing.h"

using namespace standin;

namespace
{

// Sets only id, class name and title; visible and enabled keep the defaults desktop::Window gives
// them.
desktop::Window shellWindow(desktop::WindowId id, const QString& className, const QString& title = {})
{
    desktop::Window window;
    window.id = id;
    window.className = className;
    window.title = title;
    return window;
}

QList<quint32> screenSaverTimeouts()
{
    // Dereferences each result, so all three parameters must be present in the testing state; the
    // third is never set in these tests yet reads 600 below.
    return {*desktop::querySystemParameter(0x4F), *desktop::querySystemParameter(0x50), *desktop::querySystemParameter(0x0E)};
}

// A datagram socket standing in for the system log.
class SyslogReceiver
{
public:
    explicit SyslogReceiver(const QString& path)
    {
        // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
        m_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // qstrncpy copies at most sizeof(sun_path) bytes, including the terminating zero.
        qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
        // Only bind's success is kept; a failed socket call also leaves m_bound false, since bind
        // on -1 fails.
        m_bound = bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~SyslogReceiver() { ::close(m_socket); }

    bool isBound() const { return m_bound; }

    // The next message; empty when none is waiting.
    QByteArray take()
    {
        QByteArray buffer(4096, '\0');
        // MSG_DONTWAIT returns at once when nothing is queued, so take never blocks the test; each
        // call consumes one datagram, cut to 4096 bytes if longer.
        const auto size = recv(m_socket, buffer.data(), size_t(buffer.size()), MSG_DONTWAIT);
        return size > 0 ? buffer.left(size) : QByteArray();
    }

private:
    int m_socket = -1;
    bool m_bound = false;
};

}

class DesktopFunctionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qputenv("CORLAN_PLUGIN_DIR", QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")).toUtf8());
        // One core for all tests; systemUi writes its hide settings through
        // m_core->configuration().
        m_core = new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::CLI, QStringLiteral("CLI"));
    }

    void cleanupTestCase()
    {
        delete m_core;
    }

    void init()
    {
        testing::reset();
    }

    void powerDownIsOnlyRecorded()
    {
        WindowsCoreFunctions functions;
        functions.powerDown(true);
        const auto calls = testing::calls(testing::Facility::Power);
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].operation, QStringLiteral("shutdown"));
        // Same flags as powerDown(true) in the core functions test; here the point is that
        // recording is all that happens.
        QCOMPARE(calls[0].details.value(QStringLiteral("flags")).toUInt(), 0x4Bu);
        QCOMPARE(calls[0].details.value(QStringLiteral("reason")).toUInt(), 0x80000000u);
        // No program was run to do it.
        QVERIFY(testing::calls(testing::Facility::Processes).isEmpty());
    }

    void screenSaverIsDisabledAndRestored()
    {
        // Both timeouts get known values before the disable, so the restore can be compared
        // against them.
        QVERIFY(desktop::setSystemParameter(0x51, 300));
        QVERIFY(desktop::setSystemParameter(0x52, 900));
        const auto original = screenSaverTimeouts();
        QCOMPARE(original, (QList<quint32>{300, 900, 600}));

        WindowsCoreFunctions functions;
        functions.disableScreenSaver();
        // After disabling, all three read 0, and the execution state holds both Continuous and
        // DisplayRequired.
        QCOMPARE(screenSaverTimeouts(), (QList<quint32>{0, 0, 0}));
        QCOMPARE(desktop::threadExecutionState(), quint32(desktop::Continuous | desktop::DisplayRequired));
        // A second disable must not take the zeros for the user's settings.
        functions.disableScreenSaver();

        // Restoring after two disables brings back 300, 900 and 600, which shows the second
        // disable kept the values saved by the first.
        functions.restoreScreenSaverSettings();
        QCOMPARE(screenSaverTimeouts(), original);
        QCOMPARE(desktop::threadExecutionState(), quint32(desktop::Continuous));

        // Restoring again, or without a disable, changes nothing.
        testing::clearCalls();
        functions.restoreScreenSaverSettings();
        // A fresh object has saved nothing, so its restore must make no desktop call either.
        WindowsCoreFunctions().restoreScreenSaverSettings();
        // clearCalls above dropped the earlier calls, so this covers only the two restores.
        QVERIFY(testing::calls(testing::Facility::Desktop).isEmpty());
        QCOMPARE(screenSaverTimeouts(), original);
    }

    void systemUi_data()
    {
        QTest::addColumn<QList<desktop::Window>>("windows");
        QTest::addColumn<bool>("hideEverything");
        // The state of each window after hiding, then after showing again: "visible/enabled".
        QTest::addColumn<QStringList>("hidden");
        QTest::addColumn<QStringList>("shown");
        const QList<desktop::Window> newer{shellWindow(1, QStringLiteral("Shell_TrayWnd")),
                                           shellWindow(2, QStringLiteral("Start"), QStringLiteral("Start")),
                                           shellWindow(3, QStringLiteral("Windows.UI.Core.CoreWindow"), QStringLiteral("Start")),
                                           shellWindow(4, QStringLiteral("Progman"))};
        // In the newer shell, the taskbar and Start button end up invisible and disabled ("0/0"),
        // while the CoreWindow and Progman are only made invisible ("0/1"); showing again makes
        // every window "1/1".
        QTest::newRow("newer shell") << newer << true << QStringList{QStringLiteral("0/0"), QStringLiteral("0/0"), QStringLiteral("0/1"), QStringLiteral("0/1")}
                                     << QStringList{QStringLiteral("1/1"), QStringLiteral("1/1"), QStringLiteral("1/1"), QStringLiteral("1/1")};
        // The classic start menu is disabled and hidden, then only enabled again.
        const QList<desktop::Window> classic{shellWindow(1, QStringLiteral("Shell_TrayWnd")),
                                             shellWindow(2, QStringLiteral("Button"), QStringLiteral("Start")),
                                             shellWindow(3, QStringLiteral("DV2ControlHost"))};
        // The classic row differs in DV2ControlHost, which is hidden as "0/0" and then only
        // enabled again, "0/1".
        QTest::newRow("classic shell") << classic << true << QStringList{QStringLiteral("0/0"), QStringLiteral("0/0"), QStringLiteral("0/0")}
                                       << QStringList{QStringLiteral("1/1"), QStringLiteral("1/1"), QStringLiteral("0/1")};
        // With every hide setting false, neither call changes any window.
        QTest::newRow("nothing to hide") << newer << false << QStringList{QStringLiteral("1/1"), QStringLiteral("1/1"), QStringLiteral("1/1"), QStringLiteral("1/1")}
                                         << QStringList{QStringLiteral("1/1"), QStringLiteral("1/1"), QStringLiteral("1/1"), QStringLiteral("1/1")};
    }

    void systemUi()
    {
        QFETCH(QList<desktop::Window>, windows);
        QFETCH(bool, hideEverything);
        QFETCH(QStringList, hidden);
        QFETCH(QStringList, shown);
        // The three settings all take the row's value, so a row hides either all three parts or
        // none.
        for (const auto* key : {"HideTaskbarForScreenBlock", "HideStartMenuForScreenBlock", "HideDesktopForScreenBlock"}) {
            m_core->configuration()->setValue(QLatin1String(key), hideEverything, QStringLiteral("Windows"));
        }
        testing::setWindows(windows);
        const auto states = [] {
            QStringList result;
            // Positions in hidden and shown follow the order in which desktop::windows() returns
            // the windows.
            for (const auto& window : desktop::windows()) {
                result.append(QStringLiteral("%1/%2").arg(int(window.visible)).arg(int(window.enabled)));
            }
            return result;
        };

        WindowsCoreFunctions functions;
        functions.setSystemUiState(false);
        QCOMPARE(states(), hidden);
        functions.setSystemUiState(true);
        QCOMPARE(states(), shown);
        if (!hideEverything) {
            // Checked only when nothing is hidden: then no desktop call may be made at all, not
            // merely no visible change.
            QVERIFY(testing::calls(testing::Facility::Desktop).isEmpty());
        }
    }

    void desktopName()
    {
        WindowsCoreFunctions functions;
        // The active desktop's name gets the "winsta0\" prefix; an empty name gives an empty
        // result, not the bare prefix.
        QCOMPARE(functions.activeDesktopName(), QStringLiteral("winsta0\\Default"));
        testing::setDesktopName(QStringLiteral("Winlogon"));
        QCOMPARE(functions.activeDesktopName(), QStringLiteral("winsta0\\Winlogon"));
        testing::setDesktopName({});
        QCOMPARE(functions.activeDesktopName(), QString());
    }

    void displayDeviceNames_data()
    {
        using Technology = desktop::OutputTechnology;
        QTest::addColumn<QString>("monitor");
        QTest::addColumn<Technology>("technology");
        QTest::addColumn<quint32>("instance");
        QTest::addColumn<QString>("name");
        // Rules traced by the rows: a monitor name with a connector label gives "name [label]", as
        // in "DELL P2419H [HDMI-1]". No name gives the label alone, as in "HDMI-2". An internal
        // panel is "Internal display", with " 2" added for the second instance. An Other connector
        // has no label, so a name stands alone and no name falls back to the description.
        QTest::newRow("named on HDMI") << QStringLiteral("DELL P2419H") << Technology::Hdmi << 1u << QStringLiteral("DELL P2419H [HDMI-1]");
        QTest::newRow("unnamed on HDMI 2") << QString() << Technology::Hdmi << 2u << QStringLiteral("HDMI-2");
        QTest::newRow("S-Video") << QString() << Technology::SVideo << 1u << QStringLiteral("S-Video-1");
        QTest::newRow("DVI") << QString() << Technology::Dvi << 3u << QStringLiteral("DVI-3");
        QTest::newRow("LVDS") << QString() << Technology::Lvds << 1u << QStringLiteral("LVDS-1");
        QTest::newRow("DisplayPort") << QString() << Technology::DisplayPortExternal << 1u << QStringLiteral("DP-1");
        QTest::newRow("embedded DisplayPort") << QString() << Technology::DisplayPortEmbedded << 1u << QStringLiteral("eDP-1");
        QTest::newRow("Miracast") << QString() << Technology::Miracast << 1u << QStringLiteral("Miracast-1");
        QTest::newRow("internal panel") << QString() << Technology::Internal << 1u << QStringLiteral("Internal display");
        QTest::newRow("second internal panel") << QString() << Technology::Internal << 2u << QStringLiteral("Internal display 2");
        QTest::newRow("named, other connector") << QStringLiteral("Projector") << Technology::Other << 1u << QStringLiteral("Projector");
        // Neither name nor label: the monitor's description.
        QTest::newRow("nothing known") << QString() << Technology::Other << 1u << QStringLiteral("Generic PnP Monitor");
    }

    void displayDeviceNames()
    {
        QFETCH(QString, monitor);
        QFETCH(desktop::OutputTechnology, technology);
        QFETCH(quint32, instance);
        QFETCH(QString, name);
        const auto device = QStringLiteral("\\\\.\\DISPLAY1");
        // DISPLAY2 is listed first with other values, so the result matches only if the lookup
        // picks the entry by device name.
        testing::setDisplays({{QStringLiteral("\\\\.\\DISPLAY2"), QStringLiteral("Other"), desktop::OutputTechnology::Dvi, 1},
                              {device, monitor, technology, instance}},
                             {{device, QStringLiteral("Generic PnP Monitor")}});
        QCOMPARE(WindowsCoreFunctions::displayDeviceName(device), name);
    }

    void displayDeviceNameFallbacks()
    {
        testing::setDisplays({{QStringLiteral("\\\\.\\DISPLAY1"), QStringLiteral("DELL"), desktop::OutputTechnology::Hdmi, 1}},
                             {{QStringLiteral("\\\\.\\DISPLAY3"), QStringLiteral("Generic PnP Monitor")}});
        // DISPLAY3 has a description but no display entry and still gets the description; DISPLAY4
        // has neither and gets an empty name, as does an empty device.
        QCOMPARE(WindowsCoreFunctions::displayDeviceName(QStringLiteral("\\\\.\\DISPLAY3")), QStringLiteral("Generic PnP Monitor"));
        QCOMPARE(WindowsCoreFunctions::displayDeviceName(QStringLiteral("\\\\.\\DISPLAY4")), QString());
        QCOMPARE(WindowsCoreFunctions::displayDeviceName(QString()), QString());
    }

    void eventLogLinesReachTheSystemLog()
    {
        QTemporaryDir folder;
        const auto socketPath = folder.filePath(QStringLiteral("log"));
        SyslogReceiver receiver(socketPath);
        QVERIFY(receiver.isBound());
        qputenv("CORLAN_STANDIN_SYSLOG_SOCKET", QFile::encodeName(socketPath));

        WindowsCoreFunctions functions;
        functions.initNativeLoggingSystem(QStringLiteral("corlan-test"));
        const auto key = QStringLiteral("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\corlan-test");
        // The source is registered with the first event, not before.
        QVERIFY(!registry::keyExists(key));

        functions.writeToNativeLoggingSystem(QStringLiteral("disk full"), Logger::LogLevel::Critical);
        // The first event creates the source key, with TypesSupported 31 and, by default, the
        // running program as EventMessageFile.
        QCOMPARE(registry::value(key, QStringLiteral("TypesSupported")), registry::Value::fromDWord(31));
        QCOMPARE(registry::value(key, QStringLiteral("EventMessageFile"))->string, QCoreApplication::applicationFilePath());
        functions.writeToNativeLoggingSystem(QStringLiteral("just saying"), Logger::LogLevel::Info);
        functions.writeToNativeLoggingSystem(QStringLiteral("debugging"), Logger::LogLevel::Debug);
        // Only Critical and Warning reach the syslog socket and the event log; Info and Debug are
        // dropped, leaving two datagrams and two reports below.
        functions.writeToNativeLoggingSystem(QStringLiteral("low on disk"), Logger::LogLevel::Warning);
        qunsetenv("CORLAN_STANDIN_SYSLOG_SOCKET");

        // Each datagram ends with " name[pid]: message", using this process's pid.
        const QByteArray tag = " corlan-test[" + QByteArray::number(getpid()) + "]: ";
        const auto error = receiver.take();
        // Critical arrives with priority prefix <11> and Warning with <12>, so the two levels are
        // told apart in the system log.
        QVERIFY2(error.startsWith("<11>") && error.endsWith(QByteArray(tag + "disk full")), error.constData());
        const auto warning = receiver.take();
        QVERIFY2(warning.startsWith("<12>") && warning.endsWith(QByteArray(tag + "low on disk")), warning.constData());
        // No third datagram; take returns empty once the queue is drained.
        QCOMPARE(receiver.take(), QByteArray());

        const auto reports = testing::calls(testing::Facility::EventLog);
        QCOMPARE(reports.size(), 2);
        QCOMPARE(reports[0].details.value(QStringLiteral("eventId")).toUInt(), 0x20000001u);
        QCOMPARE(reports[0].details.value(QStringLiteral("category")).toUInt(), 0u);
        // Without impersonation, the report carries the SID of the current token's user.
        QCOMPARE(reports[0].details.value(QStringLiteral("userSid")).toString(),
                 users::userSid(processes::currentToken().userName).value_or(QString()));
    }

    void eventsCarryTheImpersonatedUser()
    {
        testing::setUsers({{QStringLiteral("alice"), QString(), 1001, 100, QStringLiteral("/home/alice")}});
        // The socket path does not exist, so nothing reaches a syslog receiver, while the event
        // log call is still recorded.
        qputenv("CORLAN_STANDIN_SYSLOG_SOCKET", "/nonexistent/socket");
        EventLogWriter writer(QStringLiteral("corlan-test"));
        QVERIFY(processes::impersonate({QStringLiteral("alice"), 1001, 100, 1, QStringLiteral("/home/alice")}));
        writer.write(EventLogWriter::EventType::Warning, QStringLiteral("as alice"));
        // Reverting before the checks means a failing check leaves no impersonation behind for
        // later tests.
        processes::revertToSelf();
        qunsetenv("CORLAN_STANDIN_SYSLOG_SOCKET");
        const auto reports = testing::calls(testing::Facility::EventLog);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports[0].details.value(QStringLiteral("userSid")).toString(), *users::userSid(QStringLiteral("alice")));
    }

    void eventSources()
    {
        EventLogWriter inactive{QString()};
        // An empty source name leaves the writer inactive, and every write returns false.
        QVERIFY(!inactive.isActive());
        QVERIFY(!inactive.write(EventLogWriter::EventType::Error, QStringLiteral("lost")));

        // A long name is cut in the registry, but the source keeps its full name.
        const QString longName(600, QLatin1Char('n'));
        const auto keyPath = EventLogWriter::sourceKeyPath(longName);
        // The part after the hive prefix is 519 characters, fewer than the 600-character name
        // alone, so the name is shortened in the key path.
        QCOMPARE(keyPath.size() - QStringLiteral("HKEY_LOCAL_MACHINE\\").size(), 519);
        EventLogWriter writer(longName, QStringLiteral("/opt/corlan/messages.so"));
        QVERIFY(writer.isActive());
        // Registered with the first event only: a program that reports nothing leaves no trace.
        QVERIFY(!registry::keyExists(keyPath));
        // An empty message is refused with false.
        QVERIFY(!writer.write(EventLogWriter::EventType::Error, QString()));
        qputenv("CORLAN_STANDIN_SYSLOG_SOCKET", "/nonexistent/socket");
        writer.write(EventLogWriter::EventType::Error, QStringLiteral("text"));
        qunsetenv("CORLAN_STANDIN_SYSLOG_SOCKET");
        // The message file given to the constructor replaces the default of the running program's
        // path.
        QCOMPARE(registry::value(keyPath, QStringLiteral("EventMessageFile"))->string, QStringLiteral("/opt/corlan/messages.so"));
        // The report names the source by all 600 characters, not the shortened registry name.
        QCOMPARE(testing::calls(testing::Facility::EventLog).first().details.value(QStringLiteral("source")).toString(), longName);
    }

private:
    // Owned by the test object: created once in initTestCase and deleted in cleanupTestCase.
    CorlanCore* m_core = nullptr;
};

CORLAN_TEST_GUILESS_MAIN(DesktopFunctionsTest)
#include "test_desktopfunctions.moc"
