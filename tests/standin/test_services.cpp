#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "TestEnvironment.h"
#include "standin/Services.h"
#include "standin/Testing.h"

using namespace standin;
using namespace standin::services;

namespace
{

// Builds a session on the Console window station; the 'greeter to user' row passes an empty user
// name for a session with no user yet.
sessions::Session session(SessionId id, const QString& user, sessions::State state = sessions::State::Active)
{
    sessions::Session result;
    result.id = id;
    result.userName = user;
    result.state = state;
    result.windowStation = QStringLiteral("Console");
    return result;
}

using Changes = QList<QPair<quint32, SessionId>>;

}

// Each pair is an event code and the session id it concerns, in the order sessionChanges reports
// them; the declaration lets the list be a data column.
Q_DECLARE_METATYPE(Changes)

// The service table in its file (shared by every process) and the session-change events the
// dispatcher derives from the sessions.
class ServicesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Each case starts from an empty table file of its own; no scripted table.
        m_table = std::make_unique<QTemporaryDir>();
        // Reassigning the pointer deleted the previous case's directory. The variable now names a
        // services.json that does not exist yet.
        qputenv("CORLAN_STANDIN_SERVICE_TABLE", QFile::encodeName(m_table->filePath(QStringLiteral("services.json"))));
    }

    void cleanup()
    {
        // Drops the override so nothing outside these cases keeps using this case's temporary
        // table.
        qunsetenv("CORLAN_STANDIN_SERVICE_TABLE");
    }

    void tableFileFollowsTheSystemConfigurationFolder()
    {
        qunsetenv("CORLAN_STANDIN_SERVICE_TABLE");
        // Without the override, the table is Labrix/services.json under CORLAN_SYSTEM_CONFIG_DIR.
        QCOMPARE(tableFilePath(), qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix/services.json"));
    }

    // Another process sees a registration at once: it is in the file, with what was registered.
    void registrationIsKeptInTheFile()
    {
        Registration registration;
        registration.name = QStringLiteral("CorlanService");
        registration.displayName = QStringLiteral("Labrix Service");
        // The quotes are part of the stored text and keep the space in '/opt/x b' inside one path;
        // the file check below expects them verbatim.
        registration.binaryPath = QStringLiteral("\"/opt/x b/corlan-service\"");
        registration.dependencies = {QStringLiteral("Tcpip"), QStringLiteral("RpcSs"), QStringLiteral("LSM")};
        QVERIFY(registerService(registration));
        QVERIFY(!registerService(registration));
        QCOMPARE(lastError(), ErrorServiceExists);
        // Looked up in lower case; one failure action, a Restart after 10000 ms.
        QVERIFY(setFailureActions(QStringLiteral("corlanservice"), 0, {{FailureAction::Restart, 10000}}));
        QVERIFY(setStartType(QStringLiteral("CorlanService"), StartType::Demand));

        QFile file(tableFilePath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The table holds a 'services' object keyed by the lower-cased service name.
        const auto entry = QJsonDocument::fromJson(file.readAll())
                               .object()
                               .value(QStringLiteral("services"))
                               .toObject()
                               .value(QStringLiteral("corlanservice"))
                               .toObject();
        QCOMPARE(entry.value(QStringLiteral("binaryPath")).toString(), QStringLiteral("\"/opt/x b/corlan-service\""));
        // The start type is stored as its integer value.
        QCOMPARE(entry.value(QStringLiteral("startType")).toInt(), int(StartType::Demand));

        const auto stored = services::registration(QStringLiteral("CorlanService"));
        QVERIFY(stored);
        // Dependencies read back in the order they were registered.
        QCOMPARE(stored->dependencies, registration.dependencies);
        QCOMPARE(stored->failureActions.size(), 1);
        QCOMPARE(stored->failureActions[0].type, int(FailureAction::Restart));
        QCOMPARE(stored->failureActions[0].delayMs, 10000u);
        QCOMPARE(state(QStringLiteral("CorlanService")), State::Stopped);

        QVERIFY(unregisterService(QStringLiteral("CorlanService")));
        // After unregistering, state yields no value.
        QVERIFY(!state(QStringLiteral("CorlanService")));
    }

    // A program service runs while its process lives, and the stop control ends it.
    void programServiceRunsItsProgramDetached()
    {
        const auto script = m_table->filePath(QStringLiteral("service.sh"));
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Records the marker it was started with, then waits for its stop control (SIGTERM).
        file.write("#!/bin/sh\necho \"$CORLAN_STANDIN_SERVICE\" > \"$0.marker\"\nexec sleep 60\n");
        file.close();
        // The owner execute bit lets the quoted script path be started as a program.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QVERIFY(registerService(QStringLiteral("Probe"), QLatin1Char('"') + script + QLatin1Char('"')));
        // Stopping before any start fails with ErrorServiceNotActive.
        QVERIFY(!stop(QStringLiteral("Probe")));
        QCOMPARE(lastError(), ErrorServiceNotActive);
        QVERIFY(start(QStringLiteral("Probe")));
        // It never reports, so it stays pending while it lives.
        QCOMPARE(state(QStringLiteral("Probe")), State::StartPending);
        // A second start fails while the first process still lives.
        QVERIFY(!start(QStringLiteral("Probe")));
        // The shell creates the file before it writes the line: read until the line is there.
        const auto markerText = [&script]() {
            QFile marker(script + QStringLiteral(".marker"));
            // A missing file reads as empty, so QTRY keeps polling until the timeout.
            return marker.open(QIODevice::ReadOnly) ? marker.readAll().trimmed() : QByteArray();
        };
        // The marker shows the program was started with the service name 'Probe' in
        // CORLAN_STANDIN_SERVICE.
        QTRY_COMPARE_WITH_TIMEOUT(markerText(), QByteArray("Probe"), TestEnvironment::ConditionTimeout);

        // Because the script exec'd sleep, the stop control reaches sleep itself and the process
        // ends.
        QVERIFY(stop(QStringLiteral("Probe")));
        // The state turns Stopped only once the process has ended, hence polling with a 10-second
        // limit.
        QTRY_COMPARE_WITH_TIMEOUT(state(QStringLiteral("Probe")), State::Stopped, 10000);
    }

    void programThatCannotStartLeavesTheServiceStopped()
    {
        QVERIFY(registerService(QStringLiteral("Broken"), QStringLiteral("\"/nonexistent/program\"")));
        // A missing program makes start fail with ErrorFileNotFound.
        QVERIFY(!start(QStringLiteral("Broken")));
        QCOMPARE(lastError(), ErrorFileNotFound);
        // The service stays Stopped rather than being left pending.
        QCOMPARE(state(QStringLiteral("Broken")), State::Stopped);
    }

    // System services without a program are there from the start and only change state.
    void systemServicesOnlyChangeState()
    {
        QTemporaryDir actions;
        const auto log = actions.filePath(QStringLiteral("actions.log"));
        // The action log shows which of the calls below count as machine actions.
        qputenv(testing::ActionLogVariable, QFile::encodeName(log));
        // hidserv exists without any registration and starts out Running.
        QCOMPARE(state(QStringLiteral("hidserv")), State::Running);
        // A mixed-case name controls the same service.
        QVERIFY(stop(QStringLiteral("HidServ")));
        QCOMPARE(state(QStringLiteral("hidserv")), State::Stopped);
        QVERIFY(start(QStringLiteral("hidserv")));
        QCOMPARE(state(QStringLiteral("hidserv")), State::Running);
        qunsetenv(testing::ActionLogVariable);

        QStringList operations;
        for (const auto& entry : testing::actionLog(log)) {
            operations.append(entry.value(QStringLiteral("operation")).toString());
        }
        // Only stop and start are logged; the three state queries are not.
        QCOMPARE(operations, (QStringList{QStringLiteral("stop"), QStringLiteral("start")}));
    }

    void dispatcherNeedsTheServiceMarker()
    {
        qunsetenv(serviceMarkerVariable());
        bool ran = false;
        // Without the marker variable, runDispatcher fails with
        // ErrorFailedServiceControllerConnect before running the callback.
        QVERIFY(!runDispatcher(QStringLiteral("CorlanService"), [&ran] { ran = true; }));
        QCOMPARE(lastError(), ErrorFailedServiceControllerConnect);
        QVERIFY(!ran);
    }

    void sessionChangesBetweenTwoLists_data()
    {
        QTest::addColumn<QList<sessions::Session>>("before");
        QTest::addColumn<SessionId>("consoleBefore");
        QTest::addColumn<QList<sessions::Session>>("after");
        QTest::addColumn<SessionId>("consoleAfter");
        QTest::addColumn<Changes>("changes");

        // alice holds session 2, the console; bob holds session 10.
        const auto alice = session(2, QStringLiteral("alice"));
        const auto bob = session(10, QStringLiteral("bob"));
        QTest::newRow("nothing") << QList{alice} << SessionId(2) << QList{alice} << SessionId(2) << Changes{};
        // A new session yields RemoteConnect and then SessionLogon, both for session 10.
        QTest::newRow("remote logon") << QList{alice} << SessionId(2) << QList{alice, bob} << SessionId(2)
                                      << Changes{{RemoteConnect, 10}, {SessionLogon, 10}};
        // Its removal gives the reverse order: SessionLogoff, then RemoteDisconnect.
        QTest::newRow("remote logoff") << QList{alice, bob} << SessionId(2) << QList{alice} << SessionId(2)
                                       << Changes{{SessionLogoff, 10}, {RemoteDisconnect, 10}};
        // Session 2 gains a user: only SessionLogon, with no connect event since the session
        // already existed.
        QTest::newRow("greeter to user") << QList{session(2, {})} << SessionId(2) << QList{alice} << SessionId(2)
                                         << Changes{{SessionLogon, 2}};
        // The console id becomes InvalidSession and session 2 turns Disconnected: one
        // ConsoleDisconnect for 2, and no logoff.
        QTest::newRow("console disconnect")
            << QList{alice} << SessionId(2) << QList{session(2, QStringLiteral("alice"), sessions::State::Disconnected)}
            << InvalidSession << Changes{{ConsoleDisconnect, 2}};
        // Same sessions, but the console id moves from 2 to 10: the old console session is
        // disconnected before the new one is connected.
        QTest::newRow("console moves") << QList{alice, bob} << SessionId(2) << QList{alice, bob} << SessionId(10)
                                       << Changes{{ConsoleDisconnect, 2}, {ConsoleConnect, 10}};
    }

    void sessionChangesBetweenTwoLists()
    {
        QFETCH(QList<sessions::Session>, before);
        QFETCH(SessionId, consoleBefore);
        QFETCH(QList<sessions::Session>, after);
        QFETCH(SessionId, consoleAfter);
        QFETCH(Changes, changes);
        // QList equality also checks the order of the events.
        QCOMPARE(sessionChanges(before, consoleBefore, after, consoleAfter), changes);
    }

private:
    // Owns the current case's temporary folder, which holds services.json and, in the program
    // case, the script and its marker.
    std::unique_ptr<QTemporaryDir> m_table;
};

CORLAN_TEST_GUILESS_MAIN(ServicesTest)

#include "test_services.moc"
