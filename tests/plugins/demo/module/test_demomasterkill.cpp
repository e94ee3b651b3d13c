#include <QElapsedTimer>
#include <QtTest>

#include "DemoPicturePipeline.h"

using namespace DemoPicture;

namespace
{

// A token not refreshed for 30 s expires, and the broadcast server looks every 5 s: its worker
// ends at most 35 s after the master's last re-send. The bound leaves room for a loaded machine.
constexpr qint64 ExpiryMs = 35000;
constexpr qint64 ExpiryBoundMs = ExpiryMs + 15000;
// Long enough for a broadcast that waited for its token to expire, short enough to tell it from
// one that ended at once.
constexpr qint64 ExpiryEarliestMs = 25000;
// A viewer that has reached no broadcast server for 60 s ends (the server itself goes at most 35 s
// after the master): the student's computer is free again at most 95 s after the master died,
// the reconnection attempt in progress included. The bound leaves room for a loaded machine.
constexpr qint64 UnreachableMs = 60000;
constexpr qint64 ViewerBoundMs = ExpiryMs + UnreachableMs + 20000;

}

// A master process that shares a screen through the demo plug-in and is then killed: with its
// re-sends gone, the broadcast server worker on the computer ends by itself once the token has
// expired. Everything runs in a network namespace of the test's own.
class DemoMasterKillTest : public PipelineTest
{
    Q_OBJECT
private Q_SLOTS:
    void aKilledMastersBroadcastEndsWhenItsTokenExpires()
    {
        auto& server = this->server();

        TestMaster master;
        QVERIFY2(master.start(), master.errors().constData());
        PIPELINE_WAIT(server.workerProcesses(DemoServerUid).size() == 1);
        PIPELINE_WAIT(server.workerProcesses(WindowDemoUid).size() == 1);
        WId window = 0;
        PIPELINE_WAIT((window = viewerWindow()) != 0);
        PIPELINE_WAIT(frameNumberOf(window) >= 0);

        const auto gone = msUntilWorkersGone(
                              [&master]() {
                                  master.kill();
                                  return true;
                              },
                              server, {DemoServerUid}, ExpiryBoundMs + Timeout)
                              .value(0, -1);
        qInfo("broadcast server worker gone %lld ms after the master was killed", gone);
        QVERIFY2(gone >= ExpiryEarliestMs && gone <= ExpiryBoundMs,
                 qPrintable(QStringLiteral("server worker ended after %1 ms").arg(gone)));

        // The viewer goes on trying to reconnect to the broadcast, as it does after any loss, for
        // a while: a master started within that time (here: at once) takes it over, and its stop
        // ends the viewer left behind with the new broadcast.
        QCOMPARE(server.workerProcesses(WindowDemoUid).size(), 1);
        TestMaster next;
        QVERIFY2(next.start(), next.errors().constData());
        PIPELINE_WAIT(server.workerProcesses(DemoServerUid).size() == 1);
        // The viewer shows the new broadcast moving (in a window of the new viewer, should it have
        // been replaced).
        int first = -1;
        PIPELINE_WAIT((first = frameNumberOf(viewerWindow())) >= 0);
        int later = -1;
        PIPELINE_WAIT((later = frameNumberOf(viewerWindow())) > first);
        const auto stopped = msUntilWorkersGone([&next]() { return next.stop(); }, server,
                                                {WindowDemoUid, DemoServerUid}, Timeout);
        QVERIFY2(stopped.size() == 2, next.errors().constData());
        qInfo("after the next master's stop: viewer worker gone after %lld ms, broadcast server worker after %lld ms",
              stopped[0], stopped[1]);
        QVERIFY2(stopped[0] >= 0 && stopped[0] <= StopBoundMs,
                 qPrintable(QStringLiteral("viewer worker ended after %1 ms").arg(stopped[0])));
        QVERIFY2(stopped[1] >= 0 && stopped[1] <= StopBoundMs,
                 qPrintable(QStringLiteral("server worker ended after %1 ms").arg(stopped[1])));
    }

    // The teacher's master dies during a full-screen share: the student's viewer holds the lock
    // only as long as a broadcast server may still come back; then it ends and frees the input.
    void aKilledMastersFullScreenViewerEndsAndFreesTheInput()
    {
        auto& server = this->server();
        QVERIFY(!inputGrabbed());

        TestMaster master;
        QVERIFY2(master.start(true), master.errors().constData());
        PIPELINE_WAIT(server.workerProcesses(DemoServerUid).size() == 1);
        PIPELINE_WAIT(server.workerProcesses(FullScreenDemoUid).size() == 1);
        PIPELINE_WAIT(inputGrabbed());

        QElapsedTimer sinceKill;
        const auto gone = msUntilWorkersGone(
                              [&master, &sinceKill]() {
                                  master.kill();
                                  sinceKill.start();
                                  return true;
                              },
                              server, {DemoServerUid, FullScreenDemoUid}, int(ViewerBoundMs + Timeout));
        QCOMPARE(gone.size(), 2);
        qInfo("after the master was killed: broadcast server worker gone after %lld ms, full-screen viewer worker "
              "after %lld ms",
              gone[0], gone[1]);
        QVERIFY2(gone[0] >= ExpiryEarliestMs && gone[0] <= ExpiryBoundMs,
                 qPrintable(QStringLiteral("server worker ended after %1 ms").arg(gone[0])));
        // Not before the server was gone for the viewer's limit (a short drop reconnects), and
        // within the bound.
        QVERIFY2(gone[1] >= gone[0] + UnreachableMs - 5000 && gone[1] <= ViewerBoundMs,
                 qPrintable(QStringLiteral("viewer worker ended after %1 ms").arg(gone[1])));
        PIPELINE_WAIT(!inputGrabbed());
        qInfo("input free %lld ms after the master was killed", sinceKill.elapsed());

        // A new share starts a viewer again. (Its stop reaches the broadcast server only: on the
        // sharing computer itself a full-screen viewer's messages are ignored while its own share
        // has just been started, and the master re-sends that start every second. The viewer left
        // behind ends by its limit, or with the server program after the last test.)
        TestMaster next;
        QVERIFY2(next.start(true), next.errors().constData());
        PIPELINE_WAIT(server.workerProcesses(FullScreenDemoUid).size() == 1);
        PIPELINE_WAIT(inputGrabbed());
        const auto stopped = msUntilWorkersGone([&next]() { return next.stop(); }, server, {DemoServerUid}, Timeout);
        QVERIFY2(stopped.size() == 1, next.errors().constData());
        QVERIFY2(stopped[0] >= 0 && stopped[0] <= StopBoundMs,
                 qPrintable(QStringLiteral("server worker ended after %1 ms").arg(stopped[0])));
    }
};

int main(int argc, char** argv)
{
    return DemoPicture::run<DemoMasterKillTest>(argc, argv);
}

#include "test_demomasterkill.moc"
