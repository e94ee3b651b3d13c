/*
 * Checks the Windows service functions against the standin's service table, a JSON file kept in a
 * fresh temporary folder for each test. init points the table and the action log at that folder
 * through environment variables, so every test starts with no services installed and can reuse the
 * same name. Tests either install services through WindowsServiceFunctions or register them
 * directly with services::registerService. They then compare the stored registration, the recorded
 * action log, or the warnings Qt logged.
 */
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "TestEnvironment.h"
#include "WindowsServiceControl.h"
#include "WindowsServiceFunctions.h"
#include "standin/Testing.h"

using namespace standin;

namespace
{

// Every test can use this one name because init gives each test an empty service table.
const auto Name = QStringLiteral("CorlanService");

}

namespace
{

// A global, because a message handler is a plain function pointer and cannot capture anything.
QStringList s_complaints;

// Keeps warnings, criticals and fatals only, so debug and info output does not count as a
// complaint.
void recordComplaints(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Q_UNUSED(context)
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
        s_complaints.append(message);
    }
}

}

// The service functions over the service table file, as corlan-cli and the configurator use them.
class ServiceControlTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // Replacing the pointer destroys the previous QTemporaryDir, which removes that folder and
        // its table.
        m_folder = std::make_unique<QTemporaryDir>();
        qputenv("CORLAN_STANDIN_SERVICE_TABLE", QFile::encodeName(m_folder->filePath(QStringLiteral("services.json"))));
        qputenv(testing::ActionLogVariable, QFile::encodeName(m_folder->filePath(QStringLiteral("actions.log"))));
    }

    void cleanup()
    {
        qunsetenv("CORLAN_STANDIN_SERVICE_TABLE");
        qunsetenv(testing::ActionLogVariable);
    }

    // Whether a service is installed is a question: its answer "no" is no error (corlan-cli's
    // configuration import asks it on every machine without the service).
    void unknownServiceIsNotRegisteredSilently()
    {
        s_complaints.clear();
        // The previous handler is put back right after the call, so only messages from
        // isRegistered are collected.
        const auto previous = qInstallMessageHandler(recordComplaints);
        const auto registered = m_functions.isRegistered(QStringLiteral("Nothing"));
        qInstallMessageHandler(previous);
        QVERIFY(!registered);
        QVERIFY2(s_complaints.isEmpty(), qPrintable(s_complaints.join(QLatin1Char('\n'))));
    }

    // The configurator polls the state every few seconds: a missing service is told once, and
    // again only after it was installed in between.
    void stateOfAMissingServiceIsToldOnce()
    {
        const auto name = QStringLiteral("Polled");
        // Any matching warning fails the test unless an ignoreMessage absorbs it. Each
        // ignoreMessage absorbs one message, so each group of three polls may log the missing
        // service only once.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("failed to open service|could not be found|is not installed")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("service \"Polled\" is not installed")));
        for (int poll = 0; poll < 3; ++poll) {
            QVERIFY(!m_functions.isRunning(name));
        }
        // An empty program lets the service change state at once, so isRunning is true right after
        // start.
        QVERIFY(services::registerService(name, QString()));
        QVERIFY(!m_functions.isRunning(name));
        QVERIFY(m_functions.start(name));
        QVERIFY(m_functions.isRunning(name));
        QVERIFY(m_functions.uninstall(name));
        // After uninstall, the service counts as missing again and its first poll is expected to
        // warn once more.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("service \"Polled\" is not installed")));
        for (int poll = 0; poll < 3; ++poll) {
            QVERIFY(!m_functions.isRunning(name));
        }
    }

    void installRegistersTheServiceAsTheServiceManagerKeepsIt()
    {
        // The embedded quote in the path is dropped and the whole path is quoted. For example,
        // /opt/lab"rix/corlan-service is stored as "/opt/labrix/corlan-service".
        QVERIFY(m_functions.install(Name, QStringLiteral("/opt/lab\"rix/corlan-service"), PlatformServiceFunctions::StartModeAuto,
                                    QStringLiteral("Labrix Service")));
        const auto registration = services::registration(Name);
        QVERIFY(registration);
        QCOMPARE(registration->binaryPath, QStringLiteral("\"/opt/labrix/corlan-service\""));
        QCOMPARE(registration->displayName, QStringLiteral("Labrix Service"));
        QCOMPARE(registration->serviceType, 0x10u);
        QCOMPARE(registration->errorControl, 1u);
        QCOMPARE(registration->startType, services::StartType::Auto);
        // The dependency list is compared in order, so reordering it breaks this test.
        QCOMPARE(registration->dependencies, (QStringList{QStringLiteral("Tcpip"), QStringLiteral("RpcSs"), QStringLiteral("LSM")}));
        QCOMPARE(registration->failureResetPeriod, 0u);
        // Exactly one failure action, a restart after 10000 ms, with no reset period.
        QCOMPARE(registration->failureActions.size(), 1);
        QCOMPARE(registration->failureActions[0].type, int(services::FailureAction::Restart));
        QCOMPARE(registration->failureActions[0].delayMs, 10000u);
        QVERIFY(m_functions.isRegistered(Name));
        QVERIFY(!m_functions.isRunning(Name));
    }

    void installingAgainFailsAndKeepsTheStartMode()
    {
        QVERIFY(m_functions.install(Name, QStringLiteral("/usr/bin/corlan-service"), PlatformServiceFunctions::StartModeManual,
                                    QStringLiteral("Labrix Service")));
        QCOMPARE(services::registration(Name)->startType, services::StartType::Demand);
        // The second install fails with a critical message and must not overwrite the Demand start
        // type set by the first.
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("The service \"CorlanService\" is already installed.")));
        QVERIFY(!m_functions.install(Name, QStringLiteral("/usr/bin/corlan-service"), PlatformServiceFunctions::StartModeAuto,
                                     QStringLiteral("Labrix Service")));
        QCOMPARE(services::registration(Name)->startType, services::StartType::Demand);
    }

    void startModes_data()
    {
        QTest::addColumn<int>("startMode");
        QTest::addColumn<services::StartType>("startType");
        QTest::newRow("0 disables") << 0 << services::StartType::Disabled;
        QTest::newRow("1 on demand") << 1 << services::StartType::Demand;
        QTest::newRow("2 automatic") << 2 << services::StartType::Auto;
        // Start modes outside 0 to 2, such as 7, fall back to Disabled.
        QTest::newRow("7 disables") << 7 << services::StartType::Disabled;
    }

    void startModes()
    {
        QFETCH(int, startMode);
        QFETCH(services::StartType, startType);
        QVERIFY(services::registerService(Name, QStringLiteral("\"/usr/bin/corlan-service\"")));
        QVERIFY(m_functions.setStartMode(Name, startMode));
        QCOMPARE(services::registration(Name)->startType, startType);
    }

    void stoppingAStoppedServiceSendsNoControl()
    {
        QVERIFY(services::registerService(Name, QStringLiteral("\"/usr/bin/corlan-service\"")));
        QVERIFY(m_functions.stop(Name));
        // A service that was only registered is not running, so stop succeeds without logging any
        // stop operation.
        for (const auto& action : testing::actionLog()) {
            QVERIFY(action.value(QStringLiteral("operation")).toString() != QLatin1String("stop"));
        }
    }

    void uninstallStopsARunningServiceFirst()
    {
        // A service without a program changes state at once.
        QVERIFY(services::registerService(QStringLiteral("Quiet"), QString()));
        QVERIFY(m_functions.start(QStringLiteral("Quiet")));
        QVERIFY(m_functions.isRunning(QStringLiteral("Quiet")));
        QVERIFY(m_functions.uninstall(QStringLiteral("Quiet")));
        QStringList operations;
        for (const auto& action : testing::actionLog()) {
            operations.append(action.value(QStringLiteral("operation")).toString());
        }
        // The log shows uninstall sending stop before unregister when the service is still
        // running.
        QCOMPARE(operations, (QStringList{QStringLiteral("register"), QStringLiteral("start"), QStringLiteral("stop"),
                                          QStringLiteral("unregister")}));
        QVERIFY(!m_functions.isRegistered(QStringLiteral("Quiet")));
    }

    void startOfAProgramThatCannotRunFails()
    {
        // The program does not exist, so start fails with a warning and the state stays not
        // running.
        QVERIFY(services::registerService(Name, QStringLiteral("\"/nonexistent/corlan-service\"")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("service .*CorlanService.* could not be started.")));
        QVERIFY(!m_functions.start(Name));
        QVERIFY(!m_functions.isRunning(Name));
    }

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    WindowsServiceFunctions m_functions;
};

CORLAN_TEST_GUILESS_MAIN(ServiceControlTest)

#include "test_servicecontrol.moc"
