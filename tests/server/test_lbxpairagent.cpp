/*
 * Runs the pairing agent inside a server core over the test platform and plays the teacher against
 * it: TCP sockets bound to their own loopback addresses send encoded invitations, and UDP sockets
 * send "discover" datagrams. The student's side is never shown. report() hands the invite dialog
 * feature a ReportAnswer message as the worker would. Each test gets a fresh configuration, a key
 * store holding only the key named "installed", and a new core, server and agent from init(). The
 * checks read the result lines and the socket's close on the teacher's side, and look for the key
 * files the agent writes into the public key folder.
 */
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <optional>

#include "BuiltinFeatures.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureMessage.h"
#include "FreePort.h"
#include "LbxPairAgent.h"
#include "LbxPairInviteDialog.h"
#include "LbxPairing.h"
#include "NetworkNamespace.h"
#include "PairingInvite.h"
#include "PrivateKey.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "TestServer.h"

namespace
{

// Upper bound in milliseconds for every wait on a result line, a close, a dialog state or a
// datagram.
constexpr int Timeout = 20000;
// Every invitation carries this code. report() hands it back as the student's code, except in the
// "wrong code" row, which reports 1357 instead.
const auto RightCode = QStringLiteral("2468");

QByteArray newPublicKey()
{
    // Each call makes a new 2048-bit key, so two calls give different keys and different
    // fingerprints.
    return crypto::PrivateKey::generate(2048).toPublicKey().toPEM().toUtf8();
}

// What the student's worker would report.
struct WorkerAnswer
{
    // A result value as the worker would send it, cast to int so the tests can also send values
    // outside the enum.
    int result;
    QString code;
};

}

// The agent's rules in a server core over the test platform, the student's answers given as the
// worker would report them. Its own network namespace: the pairing ports are fixed.
class LbxPairAgentTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_NETWORK_NAMESPACE();
        // Generated once for the whole test case. init() reinstalls m_trustedPem under the name
        // "installed" before every test.
        m_teacherPem = newPublicKey();
        m_trustedPem = newPublicKey();
    }

    void init()
    {
        // A new plugin folder for each test. Platform answers changed by one row, such as
        // currentSessionHasUser, go away with it in cleanup().
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        CoreTestSupport::storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setPrivateKeyBaseDir(CoreTestSupport::privateKeyBaseDir());
            configuration.setPublicKeyBaseDir(CoreTestSupport::publicKeyBaseDir());
            configuration.setFeatureWorkerManagerPort(FreePort::freePort());
        });
        // Empties the key store, then puts back only the "installed" key. The two conflict rows
        // rely on that key being the only one present.
        QDir(CoreTestSupport::publicKeyBaseDir()).removeRecursively();
        QVERIFY(installKey(QStringLiteral("installed"), m_trustedPem));

        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("LbxPairAgentTest"));
        m_server = new TestServer(m_core.get());
        m_agent = new LbxPairAgent(&m_server->featureWorkerManager(), m_server);
        m_agent->start();
        QVERIFY(m_agent->isListening());
        // With the settings made here, the agent is expected to listen on InvitationBasePort
        // exactly.
        QCOMPARE(m_agent->invitationPort(), LbxPairing::InvitationBasePort);
    }

    void cleanup()
    {
        // The agent was built with the server as its second argument and is never deleted on its
        // own. It goes with the server, so m_agent is only cleared.
        delete m_server;
        m_server = nullptr;
        m_agent = nullptr;
        // The core is reset only after the server, which was built on it, is gone.
        m_core.reset();
        m_plugins.reset();
    }

    void nothingStartsWithoutAUser()
    {
        // Replaces the agent started by init(). With no user in the session, start() must neither
        // listen nor report a port.
        delete m_agent;
        m_plugins->platform()->setAnswer(QStringLiteral("currentSessionHasUser"), false);
        m_agent = new LbxPairAgent(&m_server->featureWorkerManager(), m_server);
        m_agent->start();
        QVERIFY(!m_agent->isListening());
        QCOMPARE(m_agent->invitationPort(), 0);
    }

    // One invitation from the screening to the teacher's final result.
    void invitation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("setting");
        // One worker answer for each Pending line the teacher gets. The loop in invitation()
        // consumes a leading entry of results for each answer.
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<QList<int>>("results");
        QTest::addColumn<bool>("stored");

        // Example: the "right code" row. The loop reads Pending, drops the 0 from results, and
        // reports Connected with 2468. It then expects 1 and finds the key stored.
        const auto connected = int(LbxPairing::Connected);
        QTest::newRow("right code") << QStringLiteral("teacher") << QStringLiteral("teacher") << QString()
                                    << QList<int>{connected} << QList<int>{0, 1} << true;
        // The worker says Connected but with a code that doesn't match the invitation. The final
        // result is the same 4 as for three wrong codes, and nothing is stored.
        QTest::newRow("worker claims a code that does not fit") << QStringLiteral("teacher") << QStringLiteral("teacher")
                                                                << QStringLiteral("wrong code") << QList<int>{connected}
                                                                << QList<int>{0, 4} << false;
        QTest::newRow("declined") << QStringLiteral("teacher") << QStringLiteral("teacher") << QString()
                                  << QList<int>{int(LbxPairing::Declined)} << QList<int>{0, 2} << false;
        QTest::newRow("three wrong codes in the dialog") << QStringLiteral("teacher") << QStringLiteral("teacher")
                                                         << QString() << QList<int>{int(LbxPairing::WrongCode)}
                                                         << QList<int>{0, 4} << false;
        QTest::newRow("nonsense from the worker") << QStringLiteral("teacher") << QStringLiteral("teacher") << QString()
                                                  << QList<int>{0} << QList<int>{0, 12} << false;
        // No answer is reported. invitation() lowers the agent's timeout to 300 ms, so the agent
        // ends the wait on its own.
        QTest::newRow("nobody answers") << QStringLiteral("teacher") << QStringLiteral("teacher")
                                        << QStringLiteral("short timeout") << QList<int>{} << QList<int>{0, 3} << false;
        // The refusal rows have no answers and no leading 0. The teacher's only line is the
        // refusal, with no Pending before it.
        QTest::newRow("invitations disabled") << QStringLiteral("teacher") << QStringLiteral("teacher")
                                              << QStringLiteral("disabled") << QList<int>{} << QList<int>{6} << false;
        QTest::newRow("nobody logged on") << QStringLiteral("teacher") << QStringLiteral("teacher")
                                          << QStringLiteral("no user") << QList<int>{} << QList<int>{7} << false;
        // The name "teacher" with the key that is already trusted as "installed".
        QTest::newRow("key trusted under another name") << QStringLiteral("teacher") << QStringLiteral("trusted")
                                                        << QString() << QList<int>{} << QList<int>{10} << false;
        // The name "installed" with a key other than the one stored under it.
        QTest::newRow("name taken by another key") << QStringLiteral("installed") << QStringLiteral("teacher")
                                                   << QString() << QList<int>{} << QList<int>{8} << false;
    }

    void invitation()
    {
        QFETCH(QString, name);
        QFETCH(QString, key);
        QFETCH(QString, setting);
        QFETCH(QList<int>, answers);
        QFETCH(QList<int>, results);
        QFETCH(bool, stored);

        // These settings take effect after init() has started the agent. The agent must therefore
        // check them for each invitation, not only in start().
        if (setting == QLatin1String("short timeout")) {
            m_agent->setInvitationTimeout(300);
        } else if (setting == QLatin1String("disabled")) {
            m_core->configuration()->setAllowPairingInvites(false);
        } else if (setting == QLatin1String("no user")) {
            m_plugins->platform()->setAnswer(QStringLiteral("currentSessionHasUser"), false);
        }

        const auto pem = key == QLatin1String("trusted") ? m_trustedPem : m_teacherPem;
        auto teacher = send(QStringLiteral("127.0.0.2"), invite(name, pem));
        for (const auto answer : answers) {
            QCOMPARE(nextResult(*teacher), int(LbxPairing::Pending));
            results.removeFirst();
            report({answer, setting == QLatin1String("wrong code") ? QStringLiteral("1357") : RightCode});
        }
        // std::as_const keeps the range-for from detaching the Qt list.
        for (const auto result : std::as_const(results)) {
            QCOMPARE(nextResult(*teacher), result);
        }
        // After its final result the agent must close the connection with nothing more to read.
        // The dialog must be idle, or the next test's report() would find it still pending.
        QVERIFY(closed(*teacher));
        QVERIFY(teacher->readAll().isEmpty());
        QVERIFY(!m_core->builtinFeatures()->pairInviteDialog().isPending());

        // Both the key and lbxpair.json appear only for a successful pairing, never one without
        // the other.
        QCOMPARE(QFile::exists(CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/teacher/key")), stored);
        QCOMPARE(QFile::exists(CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/teacher/lbxpair.json")), stored);
        if (stored) {
            QCOMPARE(LbxPairing::keyMeta(QStringLiteral("teacher")).value(QStringLiteral("address")).toString(),
                     QStringLiteral("127.0.0.2"));
        }
    }

    // A wrong code blocks the address, and only it, for the block's time; blocking comes before
    // everything else, the spacing of 3 s holds also after an invitation has ended.
    void wrongCodeBlocksTheAddress()
    {
        // A short block, so the test can wait it out.
        m_agent->setBlockDuration(1500);
        auto teacher = send(QStringLiteral("127.0.0.3"), invite(QStringLiteral("teacher"), m_teacherPem));
        QCOMPARE(nextResult(*teacher), int(LbxPairing::Pending));
        report({int(LbxPairing::WrongCode), {}});
        QCOMPARE(nextResult(*teacher), int(LbxPairing::WrongCode));

        // While invitations are disabled, the blocked address still gets Blocked and any other
        // address gets InvitationsDisabled. The block is checked first.
        m_core->configuration()->setAllowPairingInvites(false);
        QCOMPARE(resultFor(QStringLiteral("127.0.0.3")), int(LbxPairing::Blocked));
        QCOMPARE(resultFor(QStringLiteral("127.0.0.4")), int(LbxPairing::InvitationsDisabled));
        m_core->configuration()->setAllowPairingInvites(true);

        // Declined at once: the spacing still refuses the same address, not another one.
        teacher = send(QStringLiteral("127.0.0.4"), invite(QStringLiteral("teacher"), m_teacherPem));
        QCOMPARE(nextResult(*teacher), int(LbxPairing::Pending));
        report({int(LbxPairing::Declined), {}});
        QCOMPARE(nextResult(*teacher), int(LbxPairing::Declined));
        // Only the address that just finished is refused as Busy, although no invitation is
        // running any more.
        QCOMPARE(resultFor(QStringLiteral("127.0.0.4")), int(LbxPairing::Busy));

        // Once the block is over, the address is screened as any other.
        QTest::qWait(int(LbxPairAgent::InvitationSpacing) + 200);
        teacher = send(QStringLiteral("127.0.0.3"), invite(QStringLiteral("teacher"), m_teacherPem));
        QCOMPARE(nextResult(*teacher), int(LbxPairing::Pending));
        teacher->disconnectFromHost();
        // Disconnecting ends the invitation. The wait keeps the dialog from still being pending
        // when the next test starts.
        QTRY_VERIFY_WITH_TIMEOUT(!m_core->builtinFeatures()->pairInviteDialog().isPending(), Timeout);
    }

    // A teacher that leaves while the student is still asked has used its attempt: its address is
    // blocked as after a wrong code, another address is not.
    void teacherLeavingCountsAsFailedAttempt()
    {
        auto teacher = send(QStringLiteral("127.0.0.5"), invite(QStringLiteral("teacher"), m_teacherPem));
        QCOMPARE(nextResult(*teacher), int(LbxPairing::Pending));
        teacher->disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(!m_core->builtinFeatures()->pairInviteDialog().isPending(), Timeout);

        QCOMPARE(resultFor(QStringLiteral("127.0.0.5")), int(LbxPairing::Blocked));
        QTest::qWait(int(LbxPairAgent::InvitationSpacing) + 200);
        // The block from leaving, at the default duration, still holds after the spacing wait.
        QCOMPARE(resultFor(QStringLiteral("127.0.0.5")), int(LbxPairing::Blocked));
        // Another address gets past screening to the name check. Using the "installed" name makes
        // it end in KeyConflict instead of opening a dialog.
        QCOMPARE(resultFor(QStringLiteral("127.0.0.6"), QStringLiteral("installed")), int(LbxPairing::KeyConflict));
    }

    // A stream of teachers from ever new addresses does not make the agent remember them for ever.
    void addressesAreForgotten()
    {
        m_agent->setBlockDuration(500);
        for (int i = 10; i < 22; ++i) {
            const auto address = QStringLiteral("127.0.1.%1").arg(i);
            auto teacher = send(address, invite(QStringLiteral("teacher"), m_teacherPem));
            QCOMPARE(nextResult(*teacher), int(LbxPairing::Pending));
            if (i % 2 == 0) {
                report({int(LbxPairing::WrongCode), {}});
                QCOMPARE(nextResult(*teacher), int(LbxPairing::WrongCode));
            } else {
                teacher->disconnectFromHost();
                QTRY_VERIFY_WITH_TIMEOUT(!m_core->builtinFeatures()->pairInviteDialog().isPending(), Timeout);
            }
        }
        // The latest ones at least are still remembered: they may still change an answer.
        QVERIFY(m_agent->rememberedAddressCount() >= 1);

        QTest::qWait(int(LbxPairAgent::InvitationSpacing) + 200);
        QCOMPARE(resultFor(QStringLiteral("127.0.1.10"), QStringLiteral("installed")), int(LbxPairing::KeyConflict));
        QCOMPARE(m_agent->rememberedAddressCount(), 0);
    }

    // One sender is answered a burst and then at a steady rate, whatever it sends; another sender
    // is answered meanwhile; a key installed or replaced between two questions is seen at once.
    void discoverAnswersPerSender()
    {
        const auto trusted = LbxPairing::encodeDiscover(LbxPairing::fingerprint(m_trustedPem));
        QUdpSocket flooder;
        // The two senders use different addresses, because the rate limit is kept per sender.
        QVERIFY(flooder.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        QUdpSocket teacher;
        QVERIFY(teacher.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));

        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 200; ++i) {
            flooder.writeDatagram(trusted, QHostAddress::LocalHost, LbxPairing::DiscoveryPort);
        }
        // The teacher asks after the 200 datagrams and must still be answered at once.
        teacher.writeDatagram(trusted, QHostAddress::LocalHost, LbxPairing::DiscoveryPort);
        const auto teacherAnswer = nextHere(teacher);
        QVERIFY(teacherAnswer.has_value());
        QVERIFY(teacherAnswer->paired);
        QTest::qWait(1000);

        int answers = 0;
        // A timeout of 0 only collects answers already queued during the one-second wait.
        while (nextHere(flooder, 0)) {
            ++answers;
        }
        // For a burst B, a rate R per second and 1200 ms elapsed, the most answers allowed are B +
        // 1.2 R.
        const auto allowed = LbxPairAgent::DiscoverBurst +
                             double(timer.elapsed()) * LbxPairAgent::DiscoverAnswersPerSecond / 1000.0;
        QVERIFY2(answers >= int(LbxPairAgent::DiscoverBurst) && answers <= int(allowed),
                 qPrintable(QStringLiteral("%1 answers, %2 allowed").arg(answers).arg(allowed)));

        // The teacher's key arrives, then is replaced by another one under the same name, then goes.
        const auto teacherKey = LbxPairing::encodeDiscover(LbxPairing::fingerprint(m_teacherPem));
        const auto pairedNow = [&](const QByteArray& question) {
            teacher.writeDatagram(question, QHostAddress::LocalHost, LbxPairing::DiscoveryPort);
            const auto here = nextHere(teacher);
            // 1 for paired, 0 for not paired, and -1 when no valid answer came.
            return here ? int(here->paired) : -1;
        };
        // No wait separates a change to the key files from the next question. Each answer must
        // match the key store at that moment.
        QCOMPARE(pairedNow(teacherKey), 0);
        QVERIFY(installKey(QStringLiteral("teacher"), m_teacherPem));
        QCOMPARE(pairedNow(teacherKey), 1);
        // Puts a new key under "installed", so the fingerprint that key had before is no longer
        // paired.
        QVERIFY(installKey(QStringLiteral("installed"), newPublicKey()));
        QCOMPARE(pairedNow(trusted), 0);
        QVERIFY(QDir(CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/teacher")).removeRecursively());
        QCOMPARE(pairedNow(teacherKey), 0);
    }

private:
    // The next "here" that comes to the socket; none when nothing valid came in time.
    static std::optional<LbxPairing::Peer> nextHere(QUdpSocket& socket, int timeout = Timeout)
    {
        // Checks the queue first, so a timeout of 0 still returns a datagram that is already
        // there.
        if (!socket.hasPendingDatagrams() &&
            !QTest::qWaitFor([&socket]() { return socket.hasPendingDatagrams(); }, timeout)) {
            return std::nullopt;
        }
        LbxPairing::Peer peer;
        // A datagram that doesn't decode is used up and counts as no answer.
        if (!LbxPairing::decodeHere(socket.receiveDatagram().data(), &peer)) {
            return std::nullopt;
        }
        return peer;
    }

    static bool installKey(const QString& name, const QByteArray& pem)
    {
        const QString folder = CoreTestSupport::publicKeyBaseDir() + QLatin1Char('/') + name;
        QSaveFile file(folder + QStringLiteral("/key"));
        // The folder is made before the file is opened. QSaveFile writes to a temporary file and
        // renames it on commit(), so the agent never reads a partly written key.
        return QDir().mkpath(folder) && file.open(QFile::WriteOnly) && file.write(pem) == pem.size() && file.commit();
    }

    static QByteArray invite(const QString& name, const QByteArray& pem)
    {
        return LbxPairing::encodeInvite(teacherInvite(name, pem, RightCode));
    }

    std::unique_ptr<QTcpSocket> send(const QString& source, const QByteArray& data)
    {
        auto socket = std::make_unique<QTcpSocket>();
        // Binding to the source address is what lets the agent tell teachers apart, since it keeps
        // its rules per address.
        socket->bind(QHostAddress(source), 0);
        socket->connectToHost(QHostAddress::LocalHost, m_agent->invitationPort());
        // The socket isn't connected yet. The data is queued and goes out once the connection is
        // made during a later wait.
        socket->write(data);
        return socket;
    }

    // The next result line; -1 when the connection closed without one, -2 when nothing came in time.
    static int nextResult(QTcpSocket& socket)
    {
        if (!QTest::qWaitFor(
                [&socket]() { return socket.canReadLine() || socket.state() == QAbstractSocket::UnconnectedState; },
                Timeout)) {
            return -2;
        }
        // -1 covers a close with no complete line, as with a refusal that sends nothing.
        return socket.canReadLine() ? int(LbxPairing::decodeResult(socket.readLine())) : -1;
    }

    static bool closed(QTcpSocket& socket)
    {
        return QTest::qWaitFor([&socket]() { return socket.state() == QAbstractSocket::UnconnectedState; }, Timeout);
    }

    // The one final result of an invitation the agent refuses.
    int resultFor(const QString& source, const QString& name = QStringLiteral("teacher"))
    {
        auto teacher = send(source, invite(name, m_teacherPem));
        const auto result = nextResult(*teacher);
        // A result only counts if the agent also closes the connection. A refusal that leaves it
        // open gives -2.
        return closed(*teacher) ? result : -2;
    }

    void report(const WorkerAnswer& answer)
    {
        auto& dialog = m_core->builtinFeatures()->pairInviteDialog();
        // On failure QVERIFY returns from this helper only. The test is still marked failed, but
        // the caller carries on.
        QVERIFY(dialog.isPending());
        dialog.handleFeatureMessageFromWorker(
            *m_server, FeatureMessage(dialog.pairInviteDialogFeature().uid(),
                                      static_cast<int>(LbxPairInviteDialog::Command::ReportAnswer))
                           .setArgument(LbxPairInviteDialog::Argument::Result, answer.result)
                           .setArgument(LbxPairInviteDialog::Argument::Code, answer.code));
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    TestServer* m_server{nullptr};
    LbxPairAgent* m_agent{nullptr};
    QByteArray m_teacherPem;
    QByteArray m_trustedPem;
};

int main(int argc, char** argv)
{
    // Entered before anything opens a socket, since the fixed pairing ports are bound in this
    // namespace.
    NetworkNamespace::enter(argc, argv);
    TestEnvironment::isolate();
    QApplication app(argc, argv);
    LbxPairAgentTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_lbxpairagent.moc"
