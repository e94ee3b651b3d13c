/*
 * Checks that corlan-service reports through its exit code whether the platform's service host
 * took over the process. Each data row puts a set of platform answers in an environment variable,
 * runs the program and compares the exit code it expects.
 */
#include <QtTest>

#include "CoreTestSupport.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "TestProgram.h"

// The service program hands the process to the platform's service host and reports whether that
// worked in its exit code.
class ServiceProgramTest : public QObject
{
    Q_OBJECT
private:
    CoreTestSupport::PluginFolder m_plugins;

private Q_SLOTS:
    void exitCodeTellsWhetherServiceRan_data()
    {
        QTest::addColumn<QByteArray>("platformAnswers");
        QTest::addColumn<int>("exitCode");

        QTest::newRow("attached to the service manager") << QByteArray("{}") << 0;
        // An empty answer set yields 0; answering runAsService false yields 255.
        QTest::newRow("not started by the service manager") << QByteArray(R"({"runAsService": false})") << 255;
    }

    void exitCodeTellsWhetherServiceRan()
    {
        QFETCH(QByteArray, platformAnswers);
        QFETCH(int, exitCode);

        qputenv(TestPlatform::AnswersVariable, platformAnswers);
        const auto run = TestProgram::run(QStringLiteral("corlan-service"), {});
        // Unset right after the run so that later rows and tests do not inherit these answers.
        qunsetenv(TestPlatform::AnswersVariable);

        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, exitCode);
    }
};

CORLAN_TEST_GUILESS_MAIN(ServiceProgramTest)

#include "test_service.moc"
