#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include "ServiceHostSupport.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

using namespace ServiceHostSupport;

// The "service" module as a process: it registers, starts, queries and stops the real service
// host (corlan-service), which runs a real server in the console session of a session file.
class ServiceCommandsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        m_sessionFile = m_folder.filePath(QStringLiteral("sessions"));
        QVERIFY(writeSessionFile(m_sessionFile, {{QStringLiteral("2"), QStringLiteral("alice"), true}}));
        m_base = freeBasePort(1);
        QVERIFY(m_base != 0);
        storeServiceConfiguration(m_base, false);

        // What corlan-cli has, the service it starts has as well.
        const auto environment = serviceEnvironment(m_sessionFile, false);
        for (const auto& name : {"CORLAN_PLUGIN_DIR", "CORLAN_STANDIN_SESSION_FILE", "CORLAN_STANDIN_EVENT_NAMESPACE"}) {
            qputenv(name, environment.value(QLatin1String(name)).toLocal8Bit());
        }
    }

    void cleanupTestCase()
    {
        // A service left running by a failed case.
        const auto entry = tableEntry();
        if (const auto pid = entry.value(QStringLiteral("pid")).toInteger();
            isProcessOfSessionFile(pid, "corlan-service", m_sessionFile)) {
            ::kill(pid_t(pid), SIGKILL);
        }
        for (const auto& server : servers(m_sessionFile)) {
            ::kill(pid_t(server.pid), SIGKILL);
        }
    }

    void unregisteredService_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("lastLine");
        QTest::newRow("status") << QStringLiteral("status") << 0 << QStringLiteral("Service is not running");
        QTest::newRow("start") << QStringLiteral("start") << 255 << QStringLiteral("Starting Labrix Service[FAIL]");
        QTest::newRow("stop") << QStringLiteral("stop") << 0 << QStringLiteral("Stopping Labrix Service[OK]");
        QTest::newRow("unregister") << QStringLiteral("unregister") << 0 << QStringLiteral("Unregistering Labrix Service[OK]");
    }

    void unregisteredService()
    {
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QString, lastLine);
        const auto run = service(command);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(lastOutputLine(run), lastLine);
    }

    void registerStartStatusStop()
    {
        auto run = service(QStringLiteral("register"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(lastOutputLine(run), QStringLiteral("Registering Labrix Service[OK]"));

        // Registered as the service manager keeps it.
        auto entry = tableEntry();
        QCOMPARE(entry.value(QStringLiteral("name")).toString(), QStringLiteral("CorlanService"));
        QCOMPARE(entry.value(QStringLiteral("displayName")).toString(), QStringLiteral("Labrix Service"));
        QCOMPARE(entry.value(QStringLiteral("binaryPath")).toString(), QLatin1Char('"') + TestProgram::path(QStringLiteral("corlan-service")) + QLatin1Char('"'));
        QCOMPARE(entry.value(QStringLiteral("dependencies")).toVariant().toStringList(),
                 (QStringList{QStringLiteral("Tcpip"), QStringLiteral("RpcSs"), QStringLiteral("LSM")}));
        QCOMPARE(entry.value(QStringLiteral("startType")).toInt(), 2);
        QCOMPARE(entry.value(QStringLiteral("serviceType")).toInt(), 0x10);
        const auto actions = entry.value(QStringLiteral("failureActions")).toArray();
        QCOMPARE(actions.size(), 1);
        QCOMPARE(actions[0].toObject().value(QStringLiteral("type")).toInt(), 1);
        QCOMPARE(actions[0].toObject().value(QStringLiteral("delay")).toInt(), 10000);

        // Registering again: it is registered afterwards, so that counts as success.
        QCOMPARE(service(QStringLiteral("register")).exitCode, 0);

        // Restart of the stopped service: the stop part succeeds trivially (its progress stays on
        // the line), the start part decides.
        run = service(QStringLiteral("restart"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(lastOutputLine(run), QStringLiteral("Stopping Labrix ServiceStarting Labrix Service[OK]"));
        QTRY_VERIFY_WITH_TIMEOUT(servers(m_sessionFile).size() == 1 && answersRfb(m_base), 60000);
        QCOMPARE(lastOutputLine(service(QStringLiteral("status"))), QStringLiteral("Service is running"));

        run = service(QStringLiteral("stop"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(lastOutputLine(run), QStringLiteral("Stopping Labrix Service[OK]"));
        QVERIFY(servers(m_sessionFile).isEmpty());
        QCOMPARE(lastOutputLine(service(QStringLiteral("status"))), QStringLiteral("Service is not running"));

        QCOMPARE(service(QStringLiteral("unregister")).exitCode, 0);
        QCOMPARE(service(QStringLiteral("start")).exitCode, 255);
    }

private:
    static TestProgram::Result service(const QString& command)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), {QStringLiteral("service"), command});
    }

    // The last line printed, without the progress dots (their number depends on the time taken).
    static QString lastOutputLine(const TestProgram::Result& run)
    {
        const auto lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.isEmpty() ? QString() : QString(lines.constLast()).remove(QLatin1Char('.'));
    }

    static QJsonObject tableEntry()
    {
        QFile file(qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix/services.json"));
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QJsonDocument::fromJson(file.readAll())
            .object()
            .value(QStringLiteral("services"))
            .toObject()
            .value(QStringLiteral("corlanservice"))
            .toObject();
    }

    QTemporaryDir m_folder;
    QString m_sessionFile;
    quint16 m_base{0};
};

CORLAN_TEST_GUILESS_MAIN(ServiceCommandsTest)

#include "test_service.moc"
