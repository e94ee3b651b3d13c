#include <QtTest>

#include <signal.h>
#include <sys/socket.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "FreePort.h"
#include "ConfigurationLocalStore.h"
#include "ConfigurationObject.h"
#include "CoreTestSupport.h"
#include "FeatureMessage.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

namespace
{

const auto EchoFeatureUid = QUuid(QStringLiteral("0f7d3c2b-8a41-4e6f-b1d2-5c9e7a3f6b10"));

enum class Argument {
    Text
};

}

// The worker program against a worker manager played by the test: the worker connects to the
// configured port, announces itself with the token from its standard input, relays messages both
// ways and ends when the manager closes the connection. The worker reads its standard input
// through the real platform plug-in; its feature comes from the echo test plug-in.
class WorkerProgramTest : public QObject
{
    Q_OBJECT
private:
    static QString platformPlugin()
    {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/../plugins/win32-platform.so");
    }

    static void storeConfiguration(int workerManagerPort, const QStringList& disabledFeatures)
    {
        Configuration::LocalStore store(Configuration::Store::Scope::System);
        Configuration::Object configuration(&store);
        configuration.setValue(QStringLiteral("FeatureWorkerManagerPort"), workerManagerPort, QStringLiteral("Network"));
        configuration.setValue(QStringLiteral("DisabledFeatures"), disabledFeatures, QStringLiteral("Features"));
        QVERIFY(store.flush(&configuration));
    }

    static FeatureMessage receive(QTcpSocket* socket)
    {
        while (!FeatureMessage::isReadyForReceive(socket)) {
            if (!socket->waitForReadyRead(60000)) {
                return {};
            }
        }
        FeatureMessage message;
        message.receive(socket);
        return message;
    }

    void startWorker(QProcess& worker, const QStringList& arguments)
    {
        worker.setProgram(TestProgram::path(QStringLiteral("corlan-worker")));
        worker.setArguments(arguments);
        worker.start();
        QVERIFY(worker.waitForStarted());
    }

    // Nothing runs an event loop here: the line must reach the worker before the test waits.
    static void writeLine(QProcess& worker, const QByteArray& line)
    {
        worker.write(line + '\n');
        QVERIFY(worker.waitForBytesWritten());
    }

    QTemporaryDir m_plugins;
    QTcpServer m_manager;

private Q_SLOTS:
    void initTestCase()
    {
        if (!QFile::exists(platformPlugin())) {
            QSKIP("the platform plug-in is not built");
        }
        QVERIFY(QFile::copy(platformPlugin(), m_plugins.filePath(QStringLiteral("win32-platform.so"))));
        QVERIFY(QFile::copy(CoreTestSupport::testPluginDirectory() + QStringLiteral("/echo-feature.so"),
                            m_plugins.filePath(QStringLiteral("echo-feature.so"))));
        qputenv("CORLAN_PLUGIN_DIR", m_plugins.path().toLocal8Bit());

        QVERIFY(m_manager.listen(QHostAddress::LocalHost));
    }

    void refusedStart_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("disabledFeatures");
        QTest::addColumn<QString>("message");

        QTest::newRow("no feature") << QStringList{} << QStringList{} << QStringLiteral("Not enough arguments (feature)");
        QTest::newRow("no uid") << QStringList{QStringLiteral("TestEcho")} << QStringList{}
                                << QStringLiteral("Invalid feature UID given");
        QTest::newRow("null uid") << QStringList{QUuid().toString()} << QStringList{}
                                  << QStringLiteral("Invalid feature UID given");
        QTest::newRow("unknown feature") << QStringList{QUuid::createUuid().toString()} << QStringList{}
                                         << QStringLiteral("Could not find specified feature");
        QTest::newRow("disabled feature") << QStringList{EchoFeatureUid.toString(QUuid::WithoutBraces)}
                                          << QStringList{EchoFeatureUid.toString()}
                                          << QStringLiteral("Specified feature is disabled by configuration!");
    }

    void refusedStart()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, disabledFeatures);
        QFETCH(QString, message);

        storeConfiguration(m_manager.serverPort(), disabledFeatures);

        QProcess worker;
        startWorker(worker, arguments);
        QVERIFY(worker.waitForFinished(60000));
        QVERIFY(worker.exitStatus() == QProcess::NormalExit);
        QVERIFY(worker.exitCode() != 0);
        QVERIFY2(worker.readAllStandardError().contains(message.toUtf8()), qPrintable(message));
        QVERIFY(!m_manager.hasPendingConnections());
    }

    void relaysMessagesBothWays_data()
    {
        QTest::addColumn<QString>("featureArgument");
        QTest::addColumn<bool>("tokenBeforeConnection");

        // A feature disabled in the uid's form without braces is not disabled.
        QTest::newRow("token first, uid in braces") << EchoFeatureUid.toString() << true;
        QTest::newRow("connection first, uid without braces") << EchoFeatureUid.toString(QUuid::WithoutBraces) << false;
    }

    void relaysMessagesBothWays()
    {
        QFETCH(QString, featureArgument);
        QFETCH(bool, tokenBeforeConnection);

        const QByteArray token("e3b0c44298fc1c149afbf4c8996fb924");
        storeConfiguration(m_manager.serverPort(), {EchoFeatureUid.toString(QUuid::WithoutBraces)});

        QProcess worker;
        startWorker(worker, {featureArgument});
        if (tokenBeforeConnection) {
            writeLine(worker, token);
        }

        QVERIFY(m_manager.waitForNewConnection(60000));
        std::unique_ptr<QTcpSocket> connection(m_manager.nextPendingConnection());
        if (!tokenBeforeConnection) {
            writeLine(worker, token);
        }

        const auto init = receive(connection.get());
        QCOMPARE(init.featureUid(), EchoFeatureUid);
        QCOMPARE(init.command(), FeatureMessage::InitCommand);
        QCOMPARE(init.arguments(), (QVariantMap{{QStringLiteral("0"), token}}));

        FeatureMessage(EchoFeatureUid, 5).setArgument(Argument::Text, QStringLiteral("hello")).sendPlain(connection.get());
        const auto reply = receive(connection.get());
        QCOMPARE(reply.featureUid(), EchoFeatureUid);
        QCOMPARE(reply.command(), 6);
        QCOMPARE(reply.argument(Argument::Text).toString(), QStringLiteral("hello"));

        connection->close();
        QVERIFY(worker.waitForFinished(60000));
        QVERIFY(worker.exitStatus() == QProcess::NormalExit);
        QCOMPARE(worker.exitCode(), 0);
    }

    void endsInOrderOnTerminationSignal_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    // Asked to end from outside (its server's end, a log-off), the worker leaves its event loop as
    // after a stop of its feature, so the feature undoes what it holds, rather than dying on the
    // spot.
    void endsInOrderOnTerminationSignal()
    {
        QFETCH(int, signalNumber);

        storeConfiguration(m_manager.serverPort(), {});

        QProcess worker;
        startWorker(worker, {EchoFeatureUid.toString()});
        writeLine(worker, "token");
        QVERIFY(m_manager.waitForNewConnection(60000));
        std::unique_ptr<QTcpSocket> connection(m_manager.nextPendingConnection());
        QCOMPARE(receive(connection.get()).command(), FeatureMessage::InitCommand);

        QCOMPARE(::kill(pid_t(worker.processId()), signalNumber), 0);
        QVERIFY(worker.waitForFinished(60000));
        QCOMPARE(worker.exitStatus(), QProcess::NormalExit);
        QCOMPARE(worker.exitCode(), 0);
    }

    // A worker whose server was stopped before the worker reached it: nobody listens any more, and
    // the worker must not linger for ever.
    void endsWhenItsManagerNeverAnswers()
    {
        // A port out of the system's own range, held from other tests: one the system handed out
        // and took back may be another test's listener by the time the worker connects.
        const auto port = FreePort::freePort();
        QVERIFY(port != 0);
        storeConfiguration(port, {});

        QProcess worker;
        startWorker(worker, {EchoFeatureUid.toString()});
        writeLine(worker, "token");
        QVERIFY(worker.waitForFinished(60000));
        QCOMPARE(worker.exitStatus(), QProcess::NormalExit);
        QCOMPARE(worker.exitCode(), EXIT_FAILURE);
    }

    void emptyTokenLineSendsNoInitMessage()
    {
        storeConfiguration(m_manager.serverPort(), {});

        QProcess worker;
        startWorker(worker, {EchoFeatureUid.toString()});
        writeLine(worker, {});
        worker.setReadChannel(QProcess::StandardError);

        QVERIFY(m_manager.waitForNewConnection(60000));
        std::unique_ptr<QTcpSocket> connection(m_manager.nextPendingConnection());

        QByteArray errors;
        while (!errors.contains("failed to read auth token from stdin")) {
            QVERIFY(worker.waitForReadyRead(60000));
            errors += worker.readAllStandardError();
        }

        // Ending only our direction lets everything the worker sent still arrive before its end.
        QVERIFY(::shutdown(int(connection->socketDescriptor()), SHUT_WR) == 0);
        QVERIFY(worker.waitForFinished(60000));
        QCOMPARE(worker.exitCode(), 0);
        if (connection->state() == QAbstractSocket::ConnectedState) {
            QVERIFY(connection->waitForDisconnected(60000));
        }
        QCOMPARE(connection->readAll(), QByteArray());
    }
};

CORLAN_TEST_GUILESS_MAIN(WorkerProgramTest)

#include "test_worker.moc"
