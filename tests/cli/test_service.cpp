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
        QTest::newRow("start") << QStringLiteral("start") << 255 << QStringLiteral("Starting Labrix Service|[FAIL]");
        QTest::newRow("stop") << QStringLiteral("stop") << 0 << QStringLiteral("Stopping Labrix Service|[OK]");
        QTest::newRow("unregister") << QStringLiteral("unregister") << 0 << QStringLiteral("Unregistering Labrix Service|[OK]");
    }

    void unregisteredService()
    {
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QString, lastLine);
        const auto run = service(command);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(lastOutputLines(run, lastLine), lastLine);
    }

    void registerStartStatusStop()
    {
        auto run = service(QStringLiteral("register"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(lastOutputLine(run, 2), QStringLiteral("Registering Labrix Service|[OK]"));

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

        // Restart of the stopped service: the stop part succeeds trivially, the start part decides.
        run = service(QStringLiteral("restart"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(lastOutputLine(run, 3), QStringLiteral("Stopping Labrix Service|Starting Labrix Service|[OK]"));
        QTRY_VERIFY_WITH_TIMEOUT(servers(m_sessionFile).size() == 1 && answersRfb(m_base), 60000);
        QCOMPARE(lastOutputLine(service(QStringLiteral("status"))), QStringLiteral("Service is running"));
        // The command-line program is quiet for itself only: the service and its server log as
        // this caller's environment says (here: no level set).
        QVERIFY(!qEnvironmentVariableIsSet("CORLAN_LOG_LEVEL"));
        for (const auto pid : {tableEntry().value(QStringLiteral("pid")).toInteger(), servers(m_sessionFile).first().pid}) {
            QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
            QVERIFY(environ.open(QIODevice::ReadOnly));
            const auto variables = environ.readAll().split('\0');
            QVERIFY(variables.contains("CORLAN_STANDIN_SESSION_FILE=" + QFile::encodeName(m_sessionFile)));
            for (const auto& variable : variables) {
                QVERIFY2(!variable.startsWith("CORLAN_LOG_LEVEL="), variable.constData());
            }
        }

        run = service(QStringLiteral("stop"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(lastOutputLine(run, 2), QStringLiteral("Stopping Labrix Service|[OK]"));
        QVERIFY(servers(m_sessionFile).isEmpty());
        QCOMPARE(lastOutputLine(service(QStringLiteral("status"))), QStringLiteral("Service is not running"));

        QCOMPARE(service(QStringLiteral("unregister")).exitCode, 0);
        QCOMPARE(service(QStringLiteral("start")).exitCode, 255);
    }

    // Where systemd runs and the unit is installed, status, start and stop are the unit's; here
    // systemctl is a script of the test that keeps the unit's state in a file and logs its calls.
    void systemdUnitIsReadAndDriven()
    {
        QTemporaryDir systemd;
        const auto shim = systemd.filePath(QStringLiteral("systemctl"));
        QFile script(shim);
        QVERIFY(script.open(QFile::WriteOnly));
        script.write(R"SH(#!/bin/sh
folder=$(dirname "$0")
echo "$*" >>"$folder/calls"
case "$1" in
show)
    if [ -f "$folder/installed" ]; then echo LoadState=loaded; else echo LoadState=not-found; fi
    echo "ActiveState=$(cat "$folder/state" 2>/dev/null || echo inactive)"
    echo "Description=Labrix Service"
    echo "ExecStart={ path=/usr/bin/corlan-service ; argv[]=/usr/bin/corlan-service ; ignore_errors=no }"
    echo "UnitFileState=enabled" ;;
start) echo active >"$folder/state" ;;
stop) echo inactive >"$folder/state" ;;
*) exit 1 ;;
esac
)SH");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QFile installed(systemd.filePath(QStringLiteral("installed")));
        QVERIFY(installed.open(QFile::WriteOnly));
        installed.close();
        qputenv("CORLAN_STANDIN_SYSTEMCTL", QFile::encodeName(shim));
        const auto calls = [&systemd]() {
            QFile file(systemd.filePath(QStringLiteral("calls")));
            return file.open(QFile::ReadOnly) ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                              : QStringList();
        };

        // Not in the stand-in's table, yet installed as a unit.
        QVERIFY(!tableEntry().contains(QStringLiteral("name")));
        QCOMPARE(lastOutputLine(service(QStringLiteral("status"))), QStringLiteral("Service is not running"));
        auto run = service(QStringLiteral("start"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(lastOutputLine(run, 2), QStringLiteral("Starting Labrix Service|[OK]"));
        QVERIFY(calls().contains(QStringLiteral("start -- corlan-service.service")));
        QCOMPARE(lastOutputLine(service(QStringLiteral("status"))), QStringLiteral("Service is running"));

        run = service(QStringLiteral("stop"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(lastOutputLine(run, 2), QStringLiteral("Stopping Labrix Service|[OK]"));
        QVERIFY(calls().contains(QStringLiteral("stop -- corlan-service.service")));
        QCOMPARE(lastOutputLine(service(QStringLiteral("status"))), QStringLiteral("Service is not running"));
        // The table never ran a service of its own meanwhile.
        QVERIFY(servers(m_sessionFile).isEmpty());

        // Without the unit, the table holds again: nothing registered there, nothing to start.
        QVERIFY(QFile::remove(installed.fileName()));
        QCOMPARE(service(QStringLiteral("start")).exitCode, 255);
        QCOMPARE(calls().count(QStringLiteral("start -- corlan-service.service")), 1);
        qunsetenv("CORLAN_STANDIN_SYSTEMCTL");
    }

private:
    static TestProgram::Result service(const QString& command)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), {QStringLiteral("service"), command});
    }

    // The last line printed, without the progress dots (their number depends on the time taken).
    // The last lines of the output without the progress dots, joined by "|" (a service operation
    // ends its progress line before the result).
    static QString lastOutputLine(const TestProgram::Result& run, int count = 1)
    {
        const auto lines = run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.mid(std::max(0, int(lines.size()) - count)).join(QLatin1Char('|')).remove(QLatin1Char('.'));
    }

    // The output's last lines as many as the expected text has.
    static QString lastOutputLines(const TestProgram::Result& run, const QString& expected)
    {
        return lastOutputLine(run, int(expected.count(QLatin1Char('|'))) + 1);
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
