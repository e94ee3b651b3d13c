#include <QtTest>

#include "DemoPicturePipeline.h"

using namespace DemoPicture;

namespace
{

// The broadcast server's token lives 30 s after its last refresh: a broadcast watched longer than
// that (plus the 5 s between the checks) lives on the master's re-sends alone.
constexpr int KeepAliveWatchMs = 40000;

}

// The broadcast of a real screen driven by a master process through the demo plug-in, as the
// master shares a user's screen: the viewer shows the picture moving for as long as the master
// runs, past the token's lifetime, and the master's stop ends both workers. Everything runs in a
// network namespace of the test's own.
class DemoMasterTest : public PipelineTest
{
    Q_OBJECT
private Q_SLOTS:
    void theMastersBroadcastLivesUntilItsStopEndsBothWorkers()
    {
        auto& server = this->server();

        TestMaster master;
        QVERIFY2(master.start(), master.errors().constData());
        QElapsedTimer running;
        running.start();
        PIPELINE_WAIT(server.workerProcesses(DemoServerUid).size() == 1);
        PIPELINE_WAIT(server.workerProcesses(WindowDemoUid).size() == 1);

        WId window = 0;
        PIPELINE_WAIT((window = viewerWindow()) != 0);
        int first = -1;
        PIPELINE_WAIT((first = frameNumberOf(window)) >= 0);

        // Still moving after the token would have expired without the re-sends.
        QTest::qWait(int(qMax<qint64>(0, KeepAliveWatchMs - running.elapsed())));
        QCOMPARE(server.workerProcesses(DemoServerUid).size(), 1);
        QCOMPARE(server.workerProcesses(WindowDemoUid).size(), 1);
        int later = -1;
        PIPELINE_WAIT((later = frameNumberOf(window)) > first);
        qInfo("viewer showed frame %d, and frame %d %lld ms after the master's start", first, later,
              running.elapsed());

        // Counted from the command to the master, so its own time to send the stops counts too.
        const auto gone = msUntilWorkersGone([&master]() { return master.stop(); }, server,
                                             {WindowDemoUid, DemoServerUid}, Timeout);
        QVERIFY2(gone.size() == 2, master.errors().constData());
        qInfo("after the master's stop: viewer worker gone after %lld ms, broadcast server worker after %lld ms",
              gone[0], gone[1]);
        QVERIFY2(gone[0] >= 0 && gone[0] <= StopBoundMs,
                 qPrintable(QStringLiteral("viewer worker ended after %1 ms").arg(gone[0])));
        QVERIFY2(gone[1] >= 0 && gone[1] <= StopBoundMs,
                 qPrintable(QStringLiteral("server worker ended after %1 ms").arg(gone[1])));
    }

};

int main(int argc, char** argv)
{
    return DemoPicture::run<DemoMasterTest>(argc, argv);
}

#include "test_demomaster.moc"
