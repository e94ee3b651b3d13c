/*
 * Checks WindowsSessionFunctions against session, process, registry, desktop-window and user
 * tables that the testing namespace seeds and whose calls it records. init resets those tables and
 * installs alice and bob. Each test then seeds what it needs, builds a fresh
 * WindowsSessionFunctions over the shared WindowsUserFunctions member, and checks both the answers
 * and the ordered list of recorded calls. The CorlanCore built once in initTestCase provides the
 * configuration that the interfering-window tests write before handling starts. Calls are cleared
 * after setup, so only calls made by the code under test are compared.
 */
#include <QDir>
#include <QtTest>

#include "ActiveSession.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PlatformSessionManager.h"
#include "TestEnvironment.h"
#include "WindowsSessionFunctions.h"
#include "WindowsUserFunctions.h"
#include "standin/Registry.h"
#include "standin/Testing.h"

using namespace standin;

namespace
{

// Builds a desktop window entry with the given id, extended style bits and layered flags. The
// colour key and the alpha of 200 differ from what the fix case expects afterwards (colour key 0,
// alpha 255), so a fix shows up in the result. process defaults to InvalidProcess, so a window
// built without one has no owning process.
desktop::Window window(desktop::WindowId id, quint32 style, quint32 layeredFlags, ProcessId process = InvalidProcess)
{
    desktop::Window result;
    result.id = id;
    result.processId = process;
    result.title = QStringLiteral("window %1").arg(id);
    result.extendedStyle = style;
    result.colorKey = 0xFF00FF;
    result.alpha = 200;
    result.layeredFlags = layeredFlags;
    return result;
}

}

class SessionFunctionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Must run before CorlanCore is constructed: it points the plugin directory at the plugins
        // folder under CORLAN_BUILD_DIR.
        qputenv("CORLAN_PLUGIN_DIR", QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")).toUtf8());
        // Owned by the test and deleted in cleanupTestCase; tests reach the configuration through
        // it.
        m_core = new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::CLI, QStringLiteral("CLI"));
    }

    void cleanupTestCase()
    {
        delete m_core;
    }

    void init()
    {
        // Every test starts from empty tables and no recorded calls. alice has uid 1001 and home
        // /home/alice, and bob has an empty full name.
        testing::reset();
        testing::setUsers({{QStringLiteral("alice"), QStringLiteral("Alice Example"), 1001, 100, QStringLiteral("/home/alice")},
                           {QStringLiteral("bob"), QString(), 1002, 100, QStringLiteral("/home/bob")}});
    }

    // current is the session this process runs in and console is the console session. Only when
    // the two coincide is the id 0 with type console; otherwise it is -1 with type rdp.
    void idAndType_data()
    {
        QTest::addColumn<SessionId>("current");
        QTest::addColumn<SessionId>("console");
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("type");
        QTest::newRow("console") << SessionId(1) << SessionId(1) << 0 << QStringLiteral("console");
        // Other sessions take their ids from the service's allocator, which does not run here.
        QTest::newRow("remote") << SessionId(3) << SessionId(1) << -1 << QStringLiteral("rdp");
        // With no console session at all (InvalidSession), current session 1 is still reported as
        // -1 and rdp.
        QTest::newRow("no console") << SessionId(1) << InvalidSession << -1 << QStringLiteral("rdp");
    }

    void idAndType()
    {
        QFETCH(SessionId, current);
        QFETCH(SessionId, console);
        QFETCH(int, id);
        QFETCH(QString, type);
        // Both sessions have a user, so currentSessionHasUser holds in every row, whichever
        // session is current.
        testing::setSessions({activeSession(1, QStringLiteral("alice")), activeSession(3, QStringLiteral("bob"))}, current, console);
        WindowsSessionFunctions functions(m_userFunctions);
        QCOMPARE(functions.currentSessionId(), id);
        QCOMPARE(functions.currentSessionType(), type);
        QVERIFY(functions.currentSessionHasUser());
    }

    void remoteSessionIdComesFromTheServicesAllocator()
    {
        testing::setSessions({activeSession(1, QStringLiteral("alice")), activeSession(3, QStringLiteral("bob"))}, 3, 1);
        // The console entry and session 3 are opened in that order, so the allocator hands session
        // 3 the id after the console's.
        PlatformSessionManager allocator(PlatformSessionManager::Mode::Multi, 100);
        allocator.openSession(QStringLiteral("0 (console)"));
        allocator.openSession(QStringLiteral("3"));
        const auto serverName = QDir::temp().filePath(QLatin1String(PlatformSessionManager::ServerName));
        // QTRY polls the condition, letting the event loop run until the server's file exists in
        // the temp directory or the timeout passes.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(serverName), TestEnvironment::ConditionTimeout);
        WindowsSessionFunctions functions(m_userFunctions);
        // Session 3 is current and was opened second, after the console entry, so its id is 1
        // rather than the -1 seen without the allocator.
        QCOMPARE(functions.currentSessionId(), 1);
    }

    void environmentOfTheSessionShell()
    {
        testing::setSessions({activeSession(1, QStringLiteral("alice"))}, 1, 1);
        WindowsSessionFunctions functions(m_userFunctions);
        // The values match alice's entry from init: USER is her login name and HOME is her home
        // path.
        const auto variables = functions.currentSessionEnvironmentVariables();
        QCOMPARE(variables.value(QStringLiteral("USER")), QStringLiteral("alice"));
        QCOMPARE(variables.value(QStringLiteral("HOME")), QStringLiteral("/home/alice"));

        // Without a shell in the session there is nothing to read.
        testing::setProcesses({});
        // The same functions object now returns an empty map, so the environment is read anew on
        // each call rather than kept from the first.
        QVERIFY(functions.currentSessionEnvironmentVariables().isEmpty());
    }

    void settingsOfTheSessionUser()
    {
        testing::setSessions({activeSession(1, QStringLiteral("alice"))}, 1, 1);
        // Dereferenced without a check; alice exists from init, so userSid yields a value.
        const auto sid = *users::userSid(QStringLiteral("alice"));
        // Writes into alice's own hive under HKEY_USERS, where the HKEY_CURRENT_USER query below
        // must land.
        QVERIFY(registry::setValue(QStringLiteral("HKEY_USERS\\") + sid + QStringLiteral("\\Software\\Vendor"),
                                   QStringLiteral("Setting"), registry::Value::fromString(QStringLiteral("hers"))));
        QVERIFY(registry::setValue(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor"), QStringLiteral("Count"),
                                   registry::Value::fromDWord(7)));
        // Discards the calls made while seeding, so only the three queries below are counted.
        testing::clearCalls();

        WindowsSessionFunctions functions(m_userFunctions);
        // HKEY_CURRENT_USER resolves to the session user's hive, not to the hive of the account
        // running this process.
        QCOMPARE(functions.querySettingsValueInCurrentSession(QStringLiteral("HKEY_CURRENT_USER\\Software\\Vendor\\Setting")),
                 QVariant(QStringLiteral("hers")));
        // A DWORD value comes back as a QVariant that converts to unsigned 7.
        QCOMPARE(functions.querySettingsValueInCurrentSession(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Count")).toUInt(), 7u);
        // A missing value yields an invalid QVariant, not an empty string.
        QVERIFY(!functions.querySettingsValueInCurrentSession(QStringLiteral("HKEY_CURRENT_USER\\Software\\Vendor\\Missing")).isValid());

        // Each registry read acts as the session user and goes back.
        const auto calls = testing::calls(testing::Facility::Processes);
        // Three queries, each giving one impersonate/revertToSelf pair, make 6 calls. The
        // HKEY_LOCAL_MACHINE read is impersonated too.
        QCOMPARE(calls.size(), 6);
        for (int i = 0; i < calls.size(); i += 2) {
            QCOMPARE(calls[i].operation, QStringLiteral("impersonate"));
            QCOMPARE(calls[i].arguments, QStringList{QStringLiteral("alice")});
            QCOMPARE(calls[i + 1].operation, QStringLiteral("revertToSelf"));
        }
        // No thread token is left behind after the last revert.
        QVERIFY(!processes::threadToken().has_value());
    }

    void registrySettingsNeedASessionUser()
    {
        // The only session has an empty user name.
        testing::setSessions({activeSession(1, QString())}, 1, 1);
        WindowsSessionFunctions functions(m_userFunctions);
        QVERIFY(!functions.querySettingsValueInCurrentSession(QStringLiteral("HKEY_CURRENT_USER\\Software\\Vendor\\Setting")).isValid());
        // Without a session user, no impersonation is even attempted.
        QVERIFY(testing::calls(testing::Facility::Processes).isEmpty());
    }

    // Each handling mode maps to the exact ordered operations expected on the one interfering
    // window; None makes no calls at all.
    void interferingWindows_data()
    {
        using Handling = WindowsSessionFunctions::InterferingWindowHandling;
        QTest::addColumn<Handling>("handling");
        QTest::addColumn<QStringList>("operations");
        QTest::newRow("none") << Handling::None << QStringList();
        // Fixing makes four desktop calls on window 1, in this order.
        QTest::newRow("fix") << Handling::FixWindowAttributes
                             << QStringList{QStringLiteral("setLayeredAttributes"), QStringLiteral("setExtendedStyle"),
                                            QStringLiteral("redrawWindow"), QStringLiteral("showWindow")};
        QTest::newRow("terminate") << Handling::TerminateProcess << QStringList{QStringLiteral("terminate")};
        QTest::newRow("close session") << Handling::CloseSession << QStringList{QStringLiteral("logoff")};
    }

    void interferingWindows()
    {
        QFETCH(WindowsSessionFunctions::InterferingWindowHandling, handling);
        QFETCH(QStringList, operations);
        testing::setSessions({activeSession(1, QStringLiteral("alice"))}, 1, 1);
        // overlay.exe runs in session 1 as alice, and its last field is true, unlike the process
        // in terminationFallsBackToQuitting. The returned id is used below to check the terminate
        // argument.
        const auto processIds = testing::setProcesses({{InvalidProcess, 1, QStringLiteral("overlay.exe"), QStringLiteral("alice"), true}});
        // Only window 1 combines TopMost, Layered and the ColorKey flag, so it is the only one
        // handled; windows 2 to 4 each lack at least one of these.
        testing::setWindows({
            window(1, desktop::TopMost | desktop::Layered, desktop::ColorKey, processIds[0]),  // interferes
            window(2, desktop::TopMost | desktop::Layered, desktop::Alpha),                    // no colour key
            window(3, desktop::TopMost, 0),                                                    // not layered
            window(4, 0, 0),
        });
        // The mode is stored as an int under the Windows section and must be set before handling
        // starts below.
        m_core->configuration()->setValue(QStringLiteral("InterferingWindowsHandling"), int(handling), QStringLiteral("Windows"));

        WindowsSessionFunctions functions(m_userFunctions);
        functions.startInterferingWindowsHandling();
        // Drops calls made while starting, so the comparison covers only the inspections.
        testing::clearCalls();
        // One inspection of every window, as the timer makes each second.
        for (const auto& window : desktop::windows()) {
            // inspectDesktopWindow returns true for every window, whether it was handled or not.
            QVERIFY(functions.inspectDesktopWindow(window));
        }

        QStringList made;
        for (const auto& call : testing::calls()) {
            made.append(call.operation);
            // Desktop calls carry the window id as first argument and terminate carries the
            // process id. For example, each of the four fix calls must name window "1".
            if (call.facility == testing::Facility::Desktop || call.operation == QStringLiteral("terminate")) {
                QCOMPARE(call.arguments.first(), call.facility == testing::Facility::Desktop ? QStringLiteral("1")
                                                                                             : QString::number(processIds[0]));
            }
        }
        QCOMPARE(made, operations);

        if (handling == WindowsSessionFunctions::InterferingWindowHandling::FixWindowAttributes) {
            // After the fix, window 1 has no extended style bits, is fully opaque with colour key
            // 0, carries both ColorKey and Alpha layered flags and is hidden. Window 2 still has
            // TopMost|Layered, showing it was left alone.
            const auto fixed = desktop::windows().first();
            QCOMPARE(fixed.extendedStyle, 0u);
            QCOMPARE(fixed.alpha, quint8(255));
            QCOMPARE(fixed.colorKey, 0u);
            QCOMPARE(fixed.layeredFlags, quint32(desktop::ColorKey | desktop::Alpha));
            QVERIFY(!fixed.visible);
            QCOMPARE(desktop::windows()[1].extendedStyle, quint32(desktop::TopMost | desktop::Layered));
        }
    }

    void terminationFallsBackToQuitting()
    {
        testing::setSessions({activeSession(1, QStringLiteral("alice"))}, 1, 1);
        // Process 4242 belongs to bob in alice's session, and its last field is false.
        testing::setProcesses({{4242, 1, QStringLiteral("locked.exe"), QStringLiteral("bob"), false}});
        testing::setWindows({window(1, desktop::Layered, desktop::ColorKey, 4242)});
        m_core->configuration()->setValue(QStringLiteral("InterferingWindowsHandling"),
                                          int(WindowsSessionFunctions::InterferingWindowHandling::TerminateProcess),
                                          QStringLiteral("Windows"));
        WindowsSessionFunctions functions(m_userFunctions);
        functions.startInterferingWindowsHandling();
        testing::clearCalls();
        functions.inspectDesktopWindow(desktop::windows().first());
        const auto calls = testing::calls();
        // terminate is tried first and postQuit follows; these are the only two calls.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].operation, QStringLiteral("terminate"));
        QCOMPARE(calls[1].operation, QStringLiteral("postQuit"));
    }

private:
    CorlanCore* m_core = nullptr;
    // Shared by every WindowsSessionFunctions the tests construct.
    WindowsUserFunctions m_userFunctions;
};

CORLAN_TEST_GUILESS_MAIN(SessionFunctionsTest)
#include "test_sessionfunctions.moc"
