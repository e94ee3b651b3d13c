/*
 * Runs a RemoteDeskWidget against a test server with the demo plug-in loaded, and checks that the
 * stream view it attaches sends exactly one start and one stop of the broadcast server feature,
 * both carrying the same token. The core is set up once with a fixed credential token and a demo
 * server port that nothing listens on. The window lives in an inner scope, so it is destroyed, and
 * its stop expected, at a known point before the final checks.
 */
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "ComputerControlInterface.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanTestServer.h"
#include "FeatureMessage.h"
#include "RemoteDeskWidget.h"
#include "TestEnvironment.h"
#include "VncConnection.h"
#include "VncView.h"
#include "VncViewWidget.h"

namespace
{

// Milliseconds allowed for each polled condition.
constexpr int Timeout = 15000;
const QSize ScreenSize(64, 48);
// This is the broadcast server feature. StartDemoServer and StopDemoServer are the command numbers
// looked up among the test server's received messages, and TokenKey is the argument key that holds
// the token.
const QUuid DemoServerUid(QStringLiteral("e4b6e743-1f5b-491d-9364-e091086200f4"));
constexpr int StartDemoServer = 0;
constexpr int StopDemoServer = 1;
const QString TokenKey = QStringLiteral("0");

}

// The remote desk window with the real broadcast plug-in as its stream provider: the stream view
// it attaches asks the computer for a broadcast server and withdraws its token once, with the window.
class RemoteDeskStreamTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        const QDir built(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
        QVERIFY(QFile::copy(built.filePath(QStringLiteral("demo.so")), QDir(m_plugins->path()).filePath(QStringLiteral("demo.so"))));
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("RemoteDeskStreamTest"));
        // A fixed credential token of TokenSize bytes.
        m_core->credentials()->setToken(crypto::SecureArray(QByteArray(AuthenticationCredentials::TokenSize, 'T')));
        m_core->configuration()->setComputerStatePollingInterval(-1);
        // No broadcast server answers: the window keeps its VNC picture.
        QTcpServer probe;
        // The probe only serves to find a free local port. It closes when this function returns,
        // so the port set below has no listener.
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        m_core->configuration()->setDemoServerPort(probe.serverPort());
    }

    void cleanupTestCase()
    {
        m_core.reset();
        m_plugins.reset();
    }

    void streamViewOverTheVncView()
    {
        // The test server has a 64x48 screen and answers as the given application version. The
        // computer connects to it in monitoring mode and must reach Connected before the window
        // opens.
        CorlanTestServer server(ScreenSize, CorlanCore::ApplicationVersion::Version_4_11);
        auto computer = ComputerControlInterface::Pointer::create(
            Computer(QUuid::createUuid(), QStringLiteral("Test PC"), QStringLiteral("127.0.0.1")), server.port());
        computer->start({}, ComputerControlInterface::UpdateMode::Monitoring);
        QTRY_COMPARE_WITH_TIMEOUT(computer->state(), ComputerControlInterface::State::Connected, Timeout);

        // Declared outside the window's scope so that the stop sent after the window is gone can
        // be compared with the start's token.
        QByteArray token;
        {
            RemoteDeskWidget window(computer, true, true);
            // The window is a stack object, so closing it must not delete it; its destruction at
            // the end of the scope is what withdraws the token.
            window.setAttribute(Qt::WA_DeleteOnClose, false);
            auto* stream = window.streamView();
            QVERIFY(stream != nullptr);
            QCOMPARE(QByteArray(stream->metaObject()->className()), QByteArrayLiteral("LbxRemoteStreamView"));
            QCOMPARE(stream->parentWidget(), window.vncViewWidget());
            QVERIFY(stream->isHidden());
            QVERIFY(stream->testAttribute(Qt::WA_TransparentForMouseEvents));
            // The stream view covers the whole scaled VNC view from its top-left corner.
            QCOMPARE(stream->geometry(), QRect(QPoint(0, 0), window.vncViewWidget()->scaledSize()));

            QTRY_VERIFY_WITH_TIMEOUT(!server.received(DemoServerUid, StartDemoServer).isEmpty(), Timeout);
            token = server.received(DemoServerUid, StartDemoServer).first().arguments().value(TokenKey).toByteArray();
            // The token sent with the start is 64 bytes long, and no stop has been sent while the
            // window lives.
            QCOMPARE(token.size(), 64);
            QVERIFY(server.received(DemoServerUid, StopDemoServer).isEmpty());

            // The view's signal, connected by name, pauses the VNC updates while a stream shows.
            QVERIFY(QMetaObject::invokeMethod(stream, "streamActiveChanged", Q_ARG(bool, true)));
            QVERIFY(window.isRemoteStreamActive());
            // While the stream is active, the VNC connection skips framebuffer updates.
            QVERIFY(window.vncView()->connection()->isControlFlagSet(VncConnection::ControlFlag::SkipFramebufferUpdates));
            QVERIFY(QMetaObject::invokeMethod(stream, "streamActiveChanged", Q_ARG(bool, false)));
            QVERIFY(!window.isRemoteStreamActive());
        }

        // Exactly one stop arrives after the window is gone, and it carries the same token as the
        // start.
        QTRY_COMPARE_WITH_TIMEOUT(server.received(DemoServerUid, StopDemoServer).size(), 1, Timeout);
        QCOMPARE(server.received(DemoServerUid, StopDemoServer).first().arguments().value(TokenKey).toByteArray(), token);
        // Waiting 1.5 s more would catch a late second stop, so the count must still be one.
        QTest::qWait(1500);
        QCOMPARE(server.received(DemoServerUid, StopDemoServer).size(), 1);
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(RemoteDeskStreamTest)

#include "test_remotedeskstream.moc"
