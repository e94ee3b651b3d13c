#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

#include "FeatureServerProcess.h"
#include "NetworkNamespace.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

namespace
{

constexpr int Timeout = 30000;
const QUuid DemoServerUid(QStringLiteral("e4b6e743-1f5b-491d-9364-e091086200f4"));
const QUuid WindowDemoUid(QStringLiteral("ae45c3db-dc2e-4204-ae8b-374cdab8c62c"));
const QUuid FullScreenDemoUid(QStringLiteral("7b6231bd-eb89-45d3-af32-f70663b2f878"));
// A token not refreshed for 30 s expires; the server looks every 5 s.
constexpr int ExpiryTimeout = 60000;

XvfbServer* s_xvfb = nullptr;

}

// The broadcast through a real server and its workers on a private X display, driven with the
// command line as a user would: a broadcast server worker and a viewer worker start, and the stops
// end both. Everything runs in a network namespace of the test's own.
class DemoProcessesTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        m_server = std::make_unique<FeatureServerProcess>();
        QVERIFY(m_server->isPrepared());
    }

    void cleanupTestCase()
    {
        m_server.reset();
    }

    void serverAndViewerWorkersComeAndGo()
    {
        QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));

        const auto port = FeatureServerProcess::freePort();
        const auto arguments = QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("demoAccessToken"), QStringLiteral("0123456789abcdef")},
                                      {QStringLiteral("demoServerPort"), port}})
                .toJson(QJsonDocument::Compact));

        auto run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                                  QStringLiteral("DemoServer"), arguments});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->workerProcesses(DemoServerUid).size(), 1, Timeout);

        run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                             QStringLiteral("WindowDemo"), arguments});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->workerProcesses(WindowDemoUid).size(), 1, Timeout);
        QCOMPARE(m_server->workerProcesses(DemoServerUid).size(), 1);

        run = FeatureServerProcess::feature({QStringLiteral("stop"), QStringLiteral("127.0.0.1"),
                                             QStringLiteral("WindowDemo")});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        run = FeatureServerProcess::feature({QStringLiteral("stop"), QStringLiteral("127.0.0.1"),
                                             QStringLiteral("DemoServer")});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_VERIFY_WITH_TIMEOUT(m_server->workerProcesses(WindowDemoUid).isEmpty(), Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->workerProcesses(DemoServerUid).isEmpty(), Timeout);
    }

    // Two starts and then silence, like a master that ran a while and was killed: without the
    // keep-alive the broadcast server ends by itself. Meanwhile a full-screen view on the sharing computer
    // itself is refused, so the sharer is never locked out of his own screen.
    void withoutKeepAliveTheBroadcastEnds()
    {
        QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));
        const auto arguments = QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("demoAccessToken"), QStringLiteral("fedcba9876543210")},
                                      {QStringLiteral("demoServerPort"), FeatureServerProcess::freePort()}})
                .toJson(QJsonDocument::Compact));
        auto run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                                  QStringLiteral("DemoServer"), arguments});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->workerProcesses(DemoServerUid).size(), 1, Timeout);
        QElapsedTimer sinceLocalStart;
        sinceLocalStart.start();
        run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                             QStringLiteral("DemoServer"), arguments});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));

        run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                             QStringLiteral("FullScreenDemo"), arguments});
        // The refusal holds for 5 s after the share started here; a machine so busy that the two
        // program runs took more than 3 s (the server may read the second message later still)
        // may rightly have shown the view.
        const bool withinRefusal = sinceLocalStart.elapsed() < 3000;
        QTest::qWait(2000);
        if (withinRefusal) {
            QVERIFY(m_server->workerProcesses(FullScreenDemoUid).isEmpty());
        } else {
            qInfo() << "the full-screen view came" << sinceLocalStart.elapsed() << "ms after the share: not checked";
        }

        QTRY_VERIFY_WITH_TIMEOUT(m_server->workerProcesses(DemoServerUid).isEmpty(), ExpiryTimeout);
    }

    // One start and nothing more, like a master that crashed right after it: the first token
    // expires as every other does, and the listener and the worker end with it.
    void oneStartAloneEndsWithinTheExpiry()
    {
        QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));
        const auto port = FeatureServerProcess::freePort();
        const auto arguments = QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("demoAccessToken"), QStringLiteral("00112233445566778899")},
                                      {QStringLiteral("demoServerPort"), port}})
                .toJson(QJsonDocument::Compact));
        QElapsedTimer sinceStart;
        sinceStart.start();
        const auto run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                                        QStringLiteral("DemoServer"), arguments});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_COMPARE_WITH_TIMEOUT(m_server->workerProcesses(DemoServerUid).size(), 1, Timeout);
        const auto listening = [port] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, quint16(port));
            const bool connected = probe.waitForConnected(2000);
            probe.abort();
            return connected;
        };
        QTRY_VERIFY_WITH_TIMEOUT(listening(), Timeout);
        const auto listeningAfter = sinceStart.elapsed();

        // 30 s of expiry found by a check every 5 s; the rest is room for a busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->workerProcesses(DemoServerUid).isEmpty(), ExpiryTimeout);
        const auto ended = sinceStart.elapsed();
        qInfo("a single start: listening %lld ms after it, the broadcast server worker gone %lld ms after it",
              listeningAfter, ended);
        QVERIFY(!listening());
        QVERIFY2(ended >= 25000, qPrintable(QStringLiteral("ended after %1 ms").arg(ended)));
    }

    void anotherSessionsOffsetStartsNothing()
    {
        QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));
        const auto arguments = QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("vncServerPortOffset"), 7},
                                      {QStringLiteral("demoServerPort"), FeatureServerProcess::freePort()}})
                .toJson(QJsonDocument::Compact));
        const auto run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                                        QStringLiteral("DemoServer"), arguments});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTest::qWait(3000);
        QVERIFY(m_server->workerProcesses(DemoServerUid).isEmpty());
    }

private:
    std::unique_ptr<FeatureServerProcess> m_server;
};

int main(int argc, char** argv)
{
    NetworkNamespace::enter(argc, argv);
    TestEnvironment::isolate();
    XvfbServer xvfb(1280, 800);
    s_xvfb = &xvfb;
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    DemoProcessesTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_demoprocesses.moc"
