#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "DemoPicturePipeline.h"

using namespace DemoPicture;

namespace
{

QString demoArguments(const QString& token, quint16 port)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("demoAccessToken"), token},
                                                       {QStringLiteral("demoServerPort"), port}})
                                 .toJson(QJsonDocument::Compact));
}

}

// The broadcast of a real screen: a server whose standalone VNC server plug-in points at a VNC
// server (with password) serving a display that shows the moving picture; its broadcast server
// worker and a viewer worker on the test's display, driven by the command line as a user would.
// Everything runs in a network namespace of the test's own.
class DemoPictureTest : public PipelineTest
{
    Q_OBJECT
private Q_SLOTS:
    void viewerShowsThePictureMovingAndTheStopsEndBothWorkers()
    {
        auto& server = this->server();
        const auto arguments = demoArguments(QStringLiteral("0123456789abcdef"), FeatureServerProcess::freePort());

        auto run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                                  QStringLiteral("DemoServer"), arguments});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        PIPELINE_WAIT(server.workerProcesses(DemoServerUid).size() == 1);
        run = FeatureServerProcess::feature({QStringLiteral("start"), QStringLiteral("127.0.0.1"),
                                             QStringLiteral("WindowDemo"), arguments});
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));
        PIPELINE_WAIT(server.workerProcesses(WindowDemoUid).size() == 1);

        WId window = 0;
        PIPELINE_WAIT((window = viewerWindow()) != 0);

        // Two screenshots of the viewer window: the second shows a later frame than the first.
        int first = -1;
        PIPELINE_WAIT((first = frameNumberOf(window)) >= 0);
        int later = -1;
        PIPELINE_WAIT((later = frameNumberOf(window)) > first);
        qInfo("viewer showed frame %d, then frame %d", first, later);

        // Each stop, once the command line has given it, ends its worker, which was running until then.
        QCOMPARE(server.workerProcesses(WindowDemoUid).size(), 1);
        QCOMPARE(server.workerProcesses(DemoServerUid).size(), 1);
        const auto viewerMs = stopEnds(QStringLiteral("WindowDemo"), WindowDemoUid);
        QVERIFY(viewerMs >= 0);
        QCOMPARE(server.workerProcesses(DemoServerUid).size(), 1);
        const auto serverMs = stopEnds(QStringLiteral("DemoServer"), DemoServerUid);
        QVERIFY(serverMs >= 0);
        qInfo("viewer worker gone %lld ms after its stop, broadcast server worker %lld ms after its stop",
              viewerMs, serverMs);
        QVERIFY2(viewerMs <= StopBoundMs, qPrintable(QStringLiteral("viewer worker ended after %1 ms").arg(viewerMs)));
        QVERIFY2(serverMs <= StopBoundMs, qPrintable(QStringLiteral("server worker ended after %1 ms").arg(serverMs)));
    }

private:
    // Milliseconds from the stop of the feature (given by the command line) until its worker is
    // gone; -1 when the stop failed or the worker stayed.
    qint64 stopEnds(const QString& feature, const QUuid& featureUid)
    {
        const auto run = FeatureServerProcess::feature({QStringLiteral("stop"), QStringLiteral("127.0.0.1"), feature});
        if (run.output.trimmed() != QStringLiteral("[OK]")) {
            return -1;
        }
        return msUntilWorkersGone([]() { return true; }, server(), {featureUid}, Timeout).value(0, -1);
    }
};

int main(int argc, char** argv)
{
    return DemoPicture::run<DemoPictureTest>(argc, argv);
}

#include "test_demopicture.moc"
