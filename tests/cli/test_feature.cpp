#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PrivateKey.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

namespace
{

const QUuid offscreenVncServerUid(QStringLiteral("f626f759-7691-45c0-bd4a-37171d98d219"));
const QString echoFeatureUid = QStringLiteral("0f7d3c2b-8a41-4e6f-b1d2-5c9e7a3f6b10");

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

}

// The feature module over the echo test plug-in: lists, the feature table, command help and
// starting and stopping a feature through a real corlan-server.
class FeatureCommandsTest : public QObject
{
    Q_OBJECT
private:
    static TestProgram::Result feature(const QStringList& arguments)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("feature")} + arguments);
    }

    static QStringList lines(const QString& text)
    {
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    CoreTestSupport::PluginFolder m_plugins{{QStringLiteral("test-platform"), QStringLiteral("echo-feature")}};

private Q_SLOTS:
    // A key pair the command line authenticates with and the server trusts, and the ports of a
    // server that runs only in the tests that start it.
    void initTestCase()
    {
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));

        m_serverPort = freePort();
        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::KeyFileAuthentication);
            configuration.setPrivateKeyBaseDir(CoreTestSupport::privateKeyBaseDir());
            configuration.setPublicKeyBaseDir(CoreTestSupport::publicKeyBaseDir());
            configuration.setVncServerPlugin(offscreenVncServerUid);
            configuration.setCorlanServerPort(m_serverPort);
            configuration.setVncServerPort(freePort());
            configuration.setFeatureWorkerManagerPort(freePort());
            configuration.setLocalConnectOnly(true);
        });
    }

    void listIncludesMetaFeatures()
    {
        const auto run = feature({QStringLiteral("list")});
        QCOMPARE(run.exitCode, 0);

        const auto names = lines(run.output);
        const auto echo = names.indexOf(QStringLiteral("TestEcho"));
        QVERIFY(echo >= 0);
        QCOMPARE(names.value(echo + 1), QStringLiteral("TestEchoMeta"));
    }

    void showSkipsMetaFeaturesAndSortsByName()
    {
        const auto run = feature({QStringLiteral("show")});
        QCOMPARE(run.exitCode, 0);

        const auto table = lines(run.output);
        QCOMPARE(table[1].simplified(), QStringLiteral("| Name | Description | Master | Service | Worker | UID | Plugin |"));

        const auto rows = table.mid(3, table.size() - 4);
        QStringList names;
        for (const auto& row : rows) {
            names.append(row.section(QLatin1Char('|'), 1, 1).trimmed());
        }
        auto sorted = names;
        sorted.sort();
        QCOMPARE(names, sorted);
        QVERIFY(!names.contains(QStringLiteral("TestEchoMeta")));

        const auto echoRow = rows.value(names.indexOf(QStringLiteral("TestEcho")));
        const auto cells = echoRow.split(QLatin1Char('|')).mid(1, 7);
        QStringList trimmed;
        for (const auto& cell : cells) {
            trimmed.append(cell.trimmed());
        }
        QCOMPARE(trimmed, (QStringList{QStringLiteral("TestEcho"), QStringLiteral("Echo for tests"), QString(), QString(),
                                       QStringLiteral("x"), QStringLiteral("0f7d3c2b-8a41-4e6f-b1d2-5c9e7a3f6b10"),
                                       QStringLiteral("EchoFeature")}));
    }

    void help_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("outputStart");
        QTest::addColumn<QString>("error");

        QTest::newRow("list") << QStringList{QStringLiteral("list")} << QStringLiteral("USAGE") << QString();
        QTest::newRow("show") << QStringList{QStringLiteral("show")} << QStringLiteral("USAGE") << QString();
        QTest::newRow("start") << QStringList{QStringLiteral("start")} << QStringLiteral("USAGE") << QString();
        QTest::newRow("stop") << QStringList{QStringLiteral("stop")} << QStringLiteral("USAGE") << QString();
        QTest::newRow("no word") << QStringList{} << QString()
                                 << QStringLiteral("[ERROR] Please specify the command to display help for.");
        QTest::newRow("unknown word") << QStringList{QStringLiteral("List")} << QString()
                                      << QStringLiteral("[ERROR] The specified command does not exist or no help is available for it.");
    }

    void help()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, outputStart);
        QFETCH(QString, error);

        // Help never counts as a failure.
        const auto run = feature(QStringList{QStringLiteral("help")} + arguments);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.errors.trimmed(), error);
        QVERIFY(run.output.trimmed().startsWith(outputStart));
        if (!outputStart.isEmpty()) {
            QVERIFY(run.output.contains(QLatin1String("DESCRIPTION")));
        }
    }

    void startHelpShowsArgumentsAndExamples()
    {
        const auto run = feature({QStringLiteral("help"), QStringLiteral("start")});
        QVERIFY(run.output.contains(QLatin1String("HOST ADDRESS")));
        QVERIFY(run.output.contains(QLatin1String("ARGUMENTS")));
        QVERIFY(run.output.contains(QLatin1String("\"{\\\"text\\\":\\\"Test message\\\"}\"")));
    }

    void refusedArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");

        const auto host = QStringLiteral("127.0.0.1");
        QTest::newRow("start without feature") << QStringList{QStringLiteral("start"), host}
                                               << QStringLiteral("[ERROR] Not enough arguments given");
        QTest::newRow("stop without arguments") << QStringList{QStringLiteral("stop")}
                                                << QStringLiteral("[ERROR] Not enough arguments given");
        QTest::newRow("name in other case") << QStringList{QStringLiteral("start"), host, QStringLiteral("testecho")}
                                            << QStringLiteral("[ERROR] Invalid feature name or UID specified");
        QTest::newRow("unknown uid") << QStringList{QStringLiteral("stop"), host, QUuid::createUuid().toString()}
                                     << QStringLiteral("[ERROR] Invalid feature name or UID specified");
        QTest::newRow("invalid JSON") << QStringList{QStringLiteral("start"), host, echoFeatureUid, QStringLiteral("{\"a\":")}
                                      << QStringLiteral("[ERROR] Error parsing the JSON-encoded arguments: ");
    }

    void refusedArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);

        const auto run = feature(arguments);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 255);
        QVERIFY2(run.errors.startsWith(error), qPrintable(run.errors));
    }

    void startFailsWithoutServer()
    {
        // Nobody listens at the configured server port while no server runs.
        const auto run = feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"), QStringLiteral("TestEcho")});
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 255);
        QCOMPARE(run.errors.trimmed(), QStringLiteral("[ERROR] Could not establish a connection to host 127.0.0.1"));
        QCOMPARE(run.output.trimmed(), QStringLiteral("[FAIL]"));
    }

    void startAndStopThroughServer_data()
    {
        QTest::addColumn<QStringList>("arguments");

        QTest::newRow("start by name") << QStringList{QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                                      QStringLiteral("TestEcho")};
        QTest::newRow("start by uid in braces, array arguments")
            << QStringList{QStringLiteral("start"), QStringLiteral("127.0.0.1"), QLatin1Char('{') + echoFeatureUid + QLatin1Char('}'),
                           QStringLiteral("[1]")};
        QTest::newRow("stop by uid") << QStringList{QStringLiteral("stop"), QStringLiteral("127.0.0.1"), echoFeatureUid};
    }

    void startAndStopThroughServer()
    {
        QFETCH(QStringList, arguments);

        QProcess server;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                           QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
        server.setProcessEnvironment(environment);
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(TestProgram::path(QStringLiteral("corlan-server")), {});
        QVERIFY(server.waitForStarted());

        QTcpSocket probe;
        QVERIFY(QTest::qWaitFor(
            [&]() {
                probe.abort();
                probe.connectToHost(QHostAddress::LocalHost, m_serverPort);
                return probe.waitForConnected(100);
            },
            ServerStartTimeout));
        probe.abort();

        const auto run = feature(arguments);

        server.terminate();
        if (!server.waitForFinished(ServerStartTimeout)) {
            server.kill();
            server.waitForFinished();
        }

        QVERIFY(run.finished);
        QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors));
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QCOMPARE(run.exitCode, 0);
    }

private:
    static constexpr int ServerStartTimeout = 30000;

    quint16 m_serverPort{0};
};

CORLAN_TEST_GUILESS_MAIN(FeatureCommandsTest)

#include "test_feature.moc"
