#include <QApplication>
#include <QtTest>

#include <memory>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "FeatureServerProcess.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

namespace
{

// Every wait is for a condition; the first box needs a server, the command line and a worker
// started in the session: on two busy cores the first box once did not come within 30 s.
constexpr int Timeout = 120000;

XvfbServer* s_xvfb = nullptr;

QList<FeatureServerProcess::Window> windowsTitled(const QString& title)
{
    return FeatureServerProcess::visibleWindows(
        [&title](const FeatureServerProcess::Window& window) { return window.title == title; });
}

QString processName(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/comm").arg(pid));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

}

// Text messages sent with the command line through a real server to the session worker, which
// shows them on a private X display.
class TextNoticeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        m_server = std::make_unique<FeatureServerProcess>();
        QVERIFY(m_server->isPrepared());
    }

    void cleanupTestCase()
    {
        m_server.reset();
    }

    void everyMessageGetsABoxOfTheOneWorker()
    {
        QVERIFY(m_server->start(FeatureServerProcess::ownUserName()));

        auto run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                                  QStringLiteral("TextNotice"),
                                                  QStringLiteral(R"({"text":"Hello","title":" "})")});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        // A title of blanks gives the default title.
        QTRY_COMPARE_WITH_TIMEOUT(windowsTitled(QStringLiteral("Message from teacher")).size(), 1, Timeout);
        const auto first = windowsTitled(QStringLiteral("Message from teacher")).constFirst();
        // Held by a pidfd from here: the id alone may name another test's process by the end.
        const int worker = int(::syscall(SYS_pidfd_open, pid_t(first.pid), 0));
        QVERIFY(worker >= 0);
        m_workers.append(worker);
        QCOMPARE(processName(first.pid), QStringLiteral("corlan-worker"));

        run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                             QStringLiteral("TextNotice"),
                                             QStringLiteral(R"({"text":"<b>Hello</b> again","icon":2,"title":"Second"})")});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        QTRY_COMPARE_WITH_TIMEOUT(windowsTitled(QStringLiteral("Second")).size(), 1, Timeout);

        // The first box stays, and both belong to the same worker.
        QCOMPARE(windowsTitled(QStringLiteral("Message from teacher")).size(), 1);
        QCOMPARE(windowsTitled(QStringLiteral("Second")).constFirst().pid, first.pid);
        QCOMPARE(::kill(pid_t(first.pid), 0), 0);
    }

    void cleanup()
    {
        m_server->stop();
        // A session worker is no child of the server: it is ended here, through the pidfd taken
        // for the id it showed.
        for (const auto worker : std::as_const(m_workers)) {
            ::syscall(SYS_pidfd_send_signal, worker, SIGTERM, nullptr, 0);
            ::close(worker);
        }
        m_workers.clear();
    }

private:
    std::unique_ptr<FeatureServerProcess> m_server;
    QList<int> m_workers;
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    XvfbServer xvfb;
    s_xvfb = &xvfb;
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    TextNoticeTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_textnotice.moc"
