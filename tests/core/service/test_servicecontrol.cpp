/*
 * Checks CorlanServiceControl and its base ServiceControl against the TestPlatform plugin of a
 * PluginFolder. Each operation must make the expected platform calls and report progress. Without
 * a parent widget that report is console text with progress dots; with one it is a single Toast.
 * StandardOutputCapture points file descriptor 1 at a temporary file while it lives, so its text()
 * must come after the code under test has written. init resets the platform before each test, and
 * tests clear recorded calls after building the control so only the operation's own calls are
 * compared.
 */
#include <QPromise>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "CorlanServiceControl.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "Toast.h"

namespace
{

const auto serviceName = QStringLiteral("CorlanService");

// Collects what is written to standard output while it lives.
class StandardOutputCapture
{
public:
    StandardOutputCapture()
    {
        // Flushes stdio first so text buffered earlier is not captured, then keeps a duplicate of
        // the real stdout to put back later.
        m_file.open();
        fflush(stdout);
        m_savedOutput = dup(STDOUT_FILENO);
        dup2(m_file.handle(), STDOUT_FILENO);
    }

    ~StandardOutputCapture()
    {
        restore();
    }

    QString text()
    {
        // Restores stdout first so every captured byte is flushed into the file; capture ends at
        // the first call.
        restore();
        m_file.seek(0);
        return QString::fromUtf8(m_file.readAll());
    }

private:
    void restore()
    {
        // Guarded so the destructor after text(), or a second text(), does nothing.
        if (m_savedOutput >= 0) {
            fflush(stdout);
            dup2(m_savedOutput, STDOUT_FILENO);
            close(m_savedOutput);
            m_savedOutput = -1;
        }
    }

    QTemporaryFile m_file;
    // -1 means there is nothing to restore.
    int m_savedOutput{-1};
};

// Finishes the promise in the third round of event processing.
void finishInThirdRound(QPromise<void>& promise, int round = 1)
{
    // Each round queues the next call, so the promise finishes only after three passes through the
    // event queue; the promise is captured by reference and must outlive them.
    QMetaObject::invokeMethod(
        qApp,
        [&promise, round]() {
            if (round == 3) {
                promise.finish();
            } else {
                finishInThirdRound(promise, round + 1);
            }
        },
        Qt::QueuedConnection);
}

}

class ServiceControlTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_core = std::make_unique<CorlanCore>(qApp, CorlanCore::Component::CLI, QStringLiteral("CLI"));
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void init()
    {
        platform()->reset();
    }

    void identifiesTheSystemsOwnService()
    {
        const CorlanServiceControl serviceControl;
        QCOMPARE(serviceControl.name(), serviceName);
        QCOMPARE(serviceControl.filePath(), QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service"));
        // The service name, the program beside the test binary, and the display name shown to
        // users.
        QCOMPARE(serviceControl.displayName(), QStringLiteral("Labrix Service"));
    }

    void consoleOperations_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<TestPlatformCall>>("calls");

        // Builds an expected call whose arguments default to the service name alone.
        const auto call = [](const char* operation, const QVariantList& arguments = {serviceName}) {
            return TestPlatformCall{QString::fromLatin1(operation), arguments};
        };
        const QString filePath = QCoreApplication::applicationDirPath() + QStringLiteral("/corlan-service");
        QTest::newRow("start") << "startService" << "Starting Labrix Service" << QList{call("start")};
        QTest::newRow("stop") << "stopService" << "Stopping Labrix Service" << QList{call("stop")};
        // Restart is a stop followed by a start.
        QTest::newRow("restart") << "restartService" << "Restarting Labrix Service" << QList{call("stop"), call("start")};
        QTest::newRow("register")
            << "registerService" << "Registering Labrix Service"
            << QList{call("install", QVariantList{serviceName, filePath, 2, QStringLiteral("Labrix Service")})};
        QTest::newRow("unregister") << "unregisterService" << "Unregistering Labrix Service"
                                    << QList{call("uninstall")};
    }

    void consoleOperations()
    {
        QFETCH(QString, operation);
        QFETCH(QString, text);
        QFETCH(QList<TestPlatformCall>, calls);

        CorlanServiceControl serviceControl;
        // Cleared after construction so only the operation's own calls are compared.
        platform()->clearCalls();
        StandardOutputCapture output;
        (serviceControl.*operationOf(operation))();

        // The text, then a dot for every 200 ms the platform took; no line break.
        QVERIFY2(QRegularExpression(QStringLiteral("^%1\\.*$").arg(QRegularExpression::escape(text)))
                     .match(output.text())
                     .hasMatch(),
                 qPrintable(output.text()));
        QCOMPARE(platform()->calls(), calls);
        // Without a parent widget no Toast is created.
        QVERIFY(qApp->findChildren<Toast*>().isEmpty());
    }

    void textFeedbackWritesADotPerRound()
    {
        QPromise<void> promise;
        promise.start();
        finishInThirdRound(promise);

        // Base class with no parent widget, so feedback goes to standard output.
        ServiceControl serviceControl(serviceName, {}, QStringLiteral("Service"), nullptr);
        StandardOutputCapture output;
        serviceControl.textFeedback(QStringLiteral("Starting Service"), promise.future());
        // The line ends before the caller says how it went.
        QCOMPARE(output.text(), QStringLiteral("Starting Service...\n"));
    }

    void graphicalFeedbackShowsOneToast()
    {
        QWidget parent;
        CorlanServiceControl serviceControl(&parent);

        platform()->clearCalls();
        StandardOutputCapture output;
        serviceControl.startService();

        const auto toasts = parent.findChildren<Toast*>();
        QCOMPARE(toasts.size(), 1);
        QCOMPARE(toasts.first()->title(), QStringLiteral("Service control"));
        QCOMPARE(toasts.first()->text(), QStringLiteral("Starting Labrix Service"));
        QCOMPARE(toasts.first()->duration(), 0);
        // With a parent, nothing is written to standard output.
        QVERIFY(output.text().isEmpty());
        QCOMPARE(platform()->calls(), (QList<TestPlatformCall>{{QStringLiteral("start"), {serviceName}}}));

        // Hidden: it fades out and deletes itself.
        QTRY_VERIFY(parent.findChildren<Toast*>().isEmpty());
        // The fade-out leaves no toast counted as visible.
        QCOMPARE(Toast::visibleCount(), 0);
    }

    void autostart_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("platformResult");
        QTest::addColumn<int>("startMode");
        // startMode is what the platform receives, 2 when enabled and 1 when not; the platform's
        // answer is returned unchanged.
        QTest::newRow("automatic") << true << true << 2;
        QTest::newRow("on demand") << false << true << 1;
        QTest::newRow("refused") << true << false << 2;
    }

    void autostart()
    {
        QFETCH(bool, enabled);
        QFETCH(bool, platformResult);
        QFETCH(int, startMode);

        platform()->setAnswer(QStringLiteral("setStartMode"), platformResult);
        CorlanServiceControl serviceControl;
        platform()->clearCalls();
        StandardOutputCapture output;
        QCOMPARE(serviceControl.setAutostart(enabled), platformResult);
        QCOMPARE(platform()->calls(), (QList<TestPlatformCall>{{QStringLiteral("setStartMode"), {serviceName, startMode}}}));
        QVERIFY(output.text().isEmpty());
    }

    void stateQueries()
    {
        // The two answers differ, so each query must ask its own platform question for this
        // service.
        platform()->setAnswerFor(QStringLiteral("isRegistered"), serviceName, true);
        platform()->setAnswerFor(QStringLiteral("isRunning"), serviceName, false);
        CorlanServiceControl serviceControl;
        QVERIFY(serviceControl.isServiceRegistered());
        QVERIFY(!serviceControl.isServiceRunning());
    }

private:
    using Operation = void (ServiceControl::*)();

    static Operation operationOf(const QString& name)
    {
        static const QHash<QString, Operation> operations{
            {QStringLiteral("startService"), &ServiceControl::startService},
            {QStringLiteral("stopService"), &ServiceControl::stopService},
            {QStringLiteral("restartService"), &ServiceControl::restartService},
            {QStringLiteral("registerService"), &ServiceControl::registerService},
            {QStringLiteral("unregisterService"), &ServiceControl::unregisterService},
        };
        // value() gives a null member pointer for an unknown name, so every operation a row names
        // must be listed here.
        return operations.value(name);
    }

    TestPlatform* platform()
    {
        return m_plugins.platform();
    }

    // Declared before m_core, so it is built first and destroyed last.
    CoreTestSupport::PluginFolder m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(ServiceControlTest)

#include "test_servicecontrol.moc"
