#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "LbxPairing.h"
#include "NetworkNamespace.h"
#include "PairingInvite.h"
#include "PrivateKey.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "VncConnection.h"
#include "XvfbServer.h"
#include "FreePort.h"

namespace
{

constexpr int Timeout = 30000;
constexpr int SessionId = 3;
constexpr quint16 AgentPort = LbxPairing::InvitationBasePort + SessionId;

XvfbServer* s_xvfb = nullptr;

using FreePort::freePort;

// xdotool's output. A search walks every window of the display, and one destroyed meanwhile (a
// starting dialog's process makes and drops helper windows) ends xdotool with an X error and no
// output, which would read as "no dialog": a run that reported an error is made again. A search
// that finds nothing says nothing on its error channel.
QString xdotool(const QStringList& arguments)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QProcess process;
        process.start(QStringLiteral("xdotool"), arguments);
        if (!process.waitForFinished(Timeout)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        const auto errors = process.readAllStandardError();
        if (errors.isEmpty() || timer.elapsed() > Timeout) {
            if (!errors.isEmpty()) {
                qWarning() << "xdotool" << arguments << errors;
            }
            return QString::fromUtf8(process.readAllStandardOutput());
        }
        QThread::msleep(50);
    }
}

// The ids of the invitation dialogs shown on the test's display.
QStringList invitationWindows()
{
    return xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                    QStringLiteral("Teacher invitation")})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Types into the dialog as a student would: the code, then Enter.
void typeCode(const QString& window, const QString& code)
{
    xdotool({QStringLiteral("windowfocus"), window});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), code});
    xdotool({QStringLiteral("key"), QStringLiteral("Return")});
}

QString ownLoginName()
{
    const auto* entry = getpwuid(getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

// A teacher's connection to the agent, from a loopback address of its own: the agent keeps its
// rules (blocks, spacing) per address.
std::unique_ptr<QTcpSocket> connectFrom(const QString& source)
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->bind(QHostAddress(source), 0)) {
        return nullptr;
    }
    socket->connectToHost(QHostAddress::LocalHost, AgentPort);
    if (!socket->waitForConnected(Timeout)) {
        return nullptr;
    }
    return socket;
}

// The next line from the agent; empty when the connection closed first or nothing came in time.
QByteArray readLine(QTcpSocket& socket, int timeout = Timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!socket.canReadLine() && socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < timeout) {
        socket.waitForReadyRead(100);
    }
    return socket.canReadLine() ? socket.readLine() : QByteArray();
}

bool waitClosed(QTcpSocket& socket, int timeout = Timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (socket.state() != QAbstractSocket::UnconnectedState && timer.elapsed() < timeout) {
        socket.waitForReadyRead(100);
    }
    return socket.state() == QAbstractSocket::UnconnectedState;
}

enum class Scenario {
    SecondWhilePending,
    Garbage,
    Oversized,
    Silent,
    ThreeWrongCodes,
    TeacherLeaves
};

}

Q_DECLARE_METATYPE(Scenario)

// corlan-server as the student's computer: the stand-in platform, the offscreen VNC server, session
// id 3, workers on the test's own X display, all in the test's own network namespace (the pairing
// ports are fixed). The test is the teacher, over loopback.
class PairAgentTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(), "xdotool is not installed");

        // The teacher's key pair; the student's computer does not trust it yet.
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        QFile publicKey(CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/teacher/key"));
        QVERIFY(publicKey.open(QFile::ReadOnly));
        m_teacherPem = publicKey.readAll();
        publicKey.close();
        QVERIFY(QDir(CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/teacher")).removeRecursively());
        // Another teacher for the refusals: never trusted here.
        m_otherPem = crypto::PrivateKey::generate(2048).toPublicKey().toPEM().toUtf8();
        QVERIFY(!m_otherPem.isEmpty());

        m_serverPort = freePort();
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, freePort(), freePort(),
                                                         [](CorlanConfiguration& configuration) {
                                                             configuration.setMultiSession(true);
                                                         });
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("PairAgentTest"));
        QVERIFY(LbxPairing::loadTeacherKey());
        QCOMPARE(LbxPairing::teacherKeyName(), QStringLiteral("teacher"));

        startServer();
    }

    void cleanupTestCase()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(Timeout)) {
                m_server.kill();
                m_server.waitForFinished();
            }
        }
        m_core.reset();
        m_plugins.reset();
    }

    void discoverInviteAndConnectByKey()
    {
        const auto fingerprint = LbxPairing::fingerprint(m_teacherPem);
        auto here = discover(fingerprint);
        QVERIFY(here.has_value());
        QCOMPARE(here->port, int(AgentPort));
        QVERIFY(!here->paired);
        QVERIFY(here->inv);
        QCOMPARE(here->user, ownLoginName());
        QCOMPARE(here->ver, CorlanCore::versionString());

        const auto code = LbxPairing::newCode();
        auto teacher = connectFrom(QStringLiteral("127.0.0.1"));
        QVERIFY(teacher);
        teacher->write(LbxPairing::encodeInvite(teacherInvite(QStringLiteral("teacher"), m_teacherPem, code)));
        QCOMPARE(readLine(*teacher), QByteArrayLiteral("{\"lbp\":1,\"r\":0,\"t\":\"result\"}\n"));

        QStringList windows;
        QVERIFY(QTest::qWaitFor([&windows] { return (windows = invitationWindows()).size() == 1; }, Timeout));
        typeCode(windows.constFirst(), code);

        QCOMPARE(LbxPairing::decodeResult(readLine(*teacher)), LbxPairing::Connected);
        QVERIFY(waitClosed(*teacher));
        QTRY_VERIFY_WITH_TIMEOUT(invitationWindows().isEmpty(), Timeout);

        const QDir keyFolder(CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/teacher"));
        QVERIFY(keyFolder.exists(QStringLiteral("key")));
        QVERIFY(keyFolder.exists(QStringLiteral("lbxpair.json")));
        QCOMPARE(LbxPairing::keyMeta(QStringLiteral("teacher")).value(QStringLiteral("fingerprint")).toString(),
                 fingerprint);

        // The teacher's master now gets in with its key.
        auto* connection = new CorlanConnection;
        auto* vncConnection = connection->vncConnection();
        vncConnection->setHost(QStringLiteral("127.0.0.1"));
        vncConnection->setPort(m_serverPort + SessionId);
        vncConnection->start();
        QTRY_COMPARE_WITH_TIMEOUT(vncConnection->state(), VncConnection::State::Connected, Timeout);
        const QPointer<CorlanConnection> guard(connection);
        connection->stopAndDeleteLater();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), Timeout);

        here = discover(fingerprint);
        QVERIFY(here.has_value());
        QVERIFY(here->paired);
        // Another teacher's key is not.
        here = discover(LbxPairing::fingerprint(m_otherPem));
        QVERIFY(here.has_value());
        QVERIFY(!here->paired);
    }

    void refusals_data()
    {
        QTest::addColumn<Scenario>("scenario");

        QTest::newRow("second invitation while one is pending") << Scenario::SecondWhilePending;
        QTest::newRow("garbage line") << Scenario::Garbage;
        QTest::newRow("70000 bytes without line feed") << Scenario::Oversized;
        QTest::newRow("silent connection") << Scenario::Silent;
        QTest::newRow("three wrong codes, then blocked") << Scenario::ThreeWrongCodes;
        QTest::newRow("teacher leaves while pending") << Scenario::TeacherLeaves;
    }

    void refusals()
    {
        QFETCH(Scenario, scenario);

        // Every row comes from addresses of its own.
        const auto address = [this](int offset) {
            return QStringLiteral("127.0.%1.%2").arg(m_row).arg(offset);
        };
        ++m_row;
        const auto code = LbxPairing::newCode();
        const auto invite = LbxPairing::encodeInvite(teacherInvite(QStringLiteral("other"), m_otherPem, code));

        auto teacher = connectFrom(address(1));
        QVERIFY(teacher);

        switch (scenario) {
        case Scenario::SecondWhilePending:
        case Scenario::TeacherLeaves: {
            teacher->write(invite);
            QCOMPARE(LbxPairing::decodeResult(readLine(*teacher)), LbxPairing::Pending);
            QTRY_COMPARE_WITH_TIMEOUT(invitationWindows().size(), 1, Timeout);
            if (scenario == Scenario::SecondWhilePending) {
                auto second = connectFrom(address(2));
                QVERIFY(second);
                second->write(invite);
                QCOMPARE(LbxPairing::decodeResult(readLine(*second)), LbxPairing::Busy);
                QVERIFY(waitClosed(*second));
                // The pending one is unaffected.
                QCOMPARE(invitationWindows().size(), 1);
                QCOMPARE(teacher->state(), QAbstractSocket::ConnectedState);
            }
            // The teacher goes: the student's dialog goes too, and nothing is stored.
            teacher->disconnectFromHost();
            QTRY_VERIFY_WITH_TIMEOUT(invitationWindows().isEmpty(), Timeout);
            QVERIFY(!QFile::exists(CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/other/key")));
            // And the agent takes the next invitation.
            auto next = connectFrom(address(3));
            QVERIFY(next);
            next->write(invite);
            QCOMPARE(LbxPairing::decodeResult(readLine(*next)), LbxPairing::Pending);
            QTRY_COMPARE_WITH_TIMEOUT(invitationWindows().size(), 1, Timeout);
            next->disconnectFromHost();
            QTRY_VERIFY_WITH_TIMEOUT(invitationWindows().isEmpty(), Timeout);
            break;
        }
        case Scenario::Garbage:
            teacher->write("hello, student\n");
            QCOMPARE(LbxPairing::decodeResult(readLine(*teacher)), LbxPairing::InvalidInvitation);
            QVERIFY(waitClosed(*teacher));
            break;
        case Scenario::Oversized: {
            QElapsedTimer timer;
            timer.start();
            teacher->write(QByteArray(70000, 'a'));
            QVERIFY(waitClosed(*teacher));
            QVERIFY(teacher->readAll().isEmpty());
            // Long before the idle time.
            QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));
            break;
        }
        case Scenario::Silent: {
            QElapsedTimer timer;
            timer.start();
            QVERIFY(waitClosed(*teacher));
            QVERIFY2(timer.elapsed() >= 9000, qPrintable(QString::number(timer.elapsed())));
            QVERIFY(teacher->readAll().isEmpty());
            break;
        }
        case Scenario::ThreeWrongCodes: {
            teacher->write(invite);
            QCOMPARE(LbxPairing::decodeResult(readLine(*teacher)), LbxPairing::Pending);
            QTRY_COMPARE_WITH_TIMEOUT(invitationWindows().size(), 1, Timeout);
            const auto window = invitationWindows().constFirst();
            const auto wrong = QStringLiteral("%1").arg((code.toInt() + 1) % 10000, 4, 10, QLatin1Char('0'));
            for (int attempt = 0; attempt < 3; ++attempt) {
                typeCode(window, wrong);
            }
            QCOMPARE(LbxPairing::decodeResult(readLine(*teacher)), LbxPairing::WrongCode);
            QVERIFY(waitClosed(*teacher));
            QTRY_VERIFY_WITH_TIMEOUT(invitationWindows().isEmpty(), Timeout);

            auto again = connectFrom(address(1));
            QVERIFY(again);
            again->write(invite);
            QCOMPARE(LbxPairing::decodeResult(readLine(*again)), LbxPairing::Blocked);
            QVERIFY(waitClosed(*again));
            QVERIFY(invitationWindows().isEmpty());
            break;
        }
        }
    }

    // Two addresses flood the agent with "discover" datagrams for 10 s, as fast as a LAN peer could
    // send them; meanwhile a master connects every second and gets its RFB banner at once, and a
    // teacher that asks once a second gets every answer.
    void discoverFloodLeavesMastersServed()
    {
        // The agent starts after the server's RFB side: once it answers, both are there.
        QVERIFY(discover(LbxPairing::fingerprint(m_teacherPem)).has_value());

        std::atomic<bool> flooding{true};
        std::atomic<qint64> sent{0};
        std::thread flood([&flooding, &sent]() { floodDiscover(flooding, sent); });
        const auto stopFlood = qScopeGuard([&]() {
            flooding = false;
            flood.join();
        });

        QUdpSocket teacher;
        QVERIFY(teacher.bind(QHostAddress(QStringLiteral("127.0.0.4")), 0));
        const auto request = LbxPairing::encodeDiscover(LbxPairing::fingerprint(m_teacherPem));

        qint64 slowestBanner = 0;
        int requests = 0;
        int answers = 0;
        QElapsedTimer duration;
        duration.start();
        while (duration.elapsed() < 10000) {
            QElapsedTimer banner;
            banner.start();
            QTcpSocket master;
            master.connectToHost(QHostAddress::LocalHost, quint16(m_serverPort + SessionId));
            while (master.bytesAvailable() < 12 && master.state() != QAbstractSocket::UnconnectedState &&
                   banner.elapsed() < Timeout) {
                master.waitForReadyRead(10);
            }
            const auto bannerTime = banner.elapsed();
            QCOMPARE(master.read(12), QByteArrayLiteral("RFB 003.008\n"));
            slowestBanner = std::max(slowestBanner, bannerTime);
            master.abort();

            // Late answers to an earlier request's repeats are not this request's.
            while (teacher.hasPendingDatagrams()) {
                teacher.receiveDatagram();
            }
            ++requests;
            // The flood keeps the agent's receive queue full, and a machine busy with other work
            // drains it slower: the kernel may drop the teacher's datagram as it drops the flood's.
            // A master asks again when no answer came, as it must over UDP.
            QElapsedTimer answer;
            answer.start();
            qint64 lastSent = -1000;
            bool answered = false;
            while (!answered && answer.elapsed() < 1000) {
                if (answer.elapsed() - lastSent >= 250) {
                    teacher.writeDatagram(request, QHostAddress::LocalHost, LbxPairing::DiscoveryPort);
                    lastSent = answer.elapsed();
                }
                if (teacher.hasPendingDatagrams() || teacher.waitForReadyRead(50)) {
                    LbxPairing::Peer peer;
                    answered = LbxPairing::decodeHere(teacher.receiveDatagram().data(), &peer);
                }
            }
            answers += answered ? 1 : 0;
            QTest::qWait(int(std::max<qint64>(0, 1000 - answer.elapsed())));
        }
        flooding = false;

        qInfo() << sent.load() << "discover datagrams in" << duration.elapsed() << "ms; slowest banner"
                << slowestBanner << "ms;" << answers << "of" << requests << "requests answered";
        QVERIFY2(sent.load() > 20000, "the flood did not flow");
        QVERIFY2(slowestBanner <= 100, qPrintable(QString::number(slowestBanner)));
        QCOMPARE(answers, requests);
    }

private:
    // Sends valid "discover" datagrams from 127.0.0.2 and 127.0.0.3 in turn, in bursts, until told
    // to stop.
    static void floodDiscover(const std::atomic<bool>& flooding, std::atomic<qint64>& sent)
    {
        const auto message = LbxPairing::encodeDiscover(QStringLiteral("0000-0000-0000-0000"));
        int sockets[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            sockets[i] = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in source{};
            source.sin_family = AF_INET;
            source.sin_addr.s_addr = htonl(0x7f000002 + i);
            ::bind(sockets[i], reinterpret_cast<const sockaddr*>(&source), sizeof(source));
        }
        sockaddr_in agent{};
        agent.sin_family = AF_INET;
        agent.sin_port = htons(LbxPairing::DiscoveryPort);
        agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (flooding) {
            for (int i = 0; i < 400; ++i) {
                if (::sendto(sockets[i % 2], message.constData(), size_t(message.size()), 0,
                             reinterpret_cast<const sockaddr*>(&agent), sizeof(agent)) > 0) {
                    ++sent;
                }
            }
            // About 40000 datagrams a second: the rate of the bursts that stalled the server.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (const auto socket : sockets) {
            ::close(socket);
        }
    }

    void startServer()
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"),
                           QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
        environment.insert(QStringLiteral("CORLAN_SESSION_ID"), QString::number(SessionId));
        // The worker shows the dialog on the test's display.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_server.setProcessEnvironment(environment);
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The server leads a process session of its own, so the stand-in takes the session's display
        // from the server itself.
        m_server.setChildProcessModifier([] { ::setsid(); });
        m_server.start(TestProgram::path(QStringLiteral("corlan-server")), {});
        QVERIFY(m_server.waitForStarted());
    }

    // Asks until the agent answers: it starts a moment after the server.
    std::optional<LbxPairing::Peer> discover(const QString& fingerprint)
    {
        QUdpSocket socket;
        if (!socket.bind(QHostAddress::LocalHost, 0)) {
            return std::nullopt;
        }
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < Timeout && m_server.state() == QProcess::Running) {
            socket.writeDatagram(LbxPairing::encodeDiscover(fingerprint), QHostAddress::LocalHost,
                                 LbxPairing::DiscoveryPort);
            if (socket.waitForReadyRead(500)) {
                const auto datagram = socket.receiveDatagram();
                LbxPairing::Peer peer;
                if (LbxPairing::decodeHere(datagram.data(), &peer)) {
                    return peer;
                }
            }
        }
        return std::nullopt;
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    QProcess m_server;
    quint16 m_serverPort{0};
    QByteArray m_teacherPem;
    QByteArray m_otherPem;
    int m_row{1};
};

int main(int argc, char** argv)
{
    NetworkNamespace::enter(argc, argv);
    TestEnvironment::isolate();
    XvfbServer xvfb;
    s_xvfb = &xvfb;
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
    }
    QApplication app(argc, argv);
    PairAgentTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_pairagent.moc"
