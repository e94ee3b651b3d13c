// A scripted student-side pairing agent for the master's pairing tests: answers "discover" on the
// pairing port, takes invitations on a TCP port of its own, answers each with a Pending line and
// then Connected when the proof matches the code the test wrote to its standard input, else
// WrongCode. Reports what it saw on its standard output, one line each.
#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QUdpSocket>

#include <cstdio>
#include <unistd.h>

#include "LbxPairing.h"

namespace
{

// Flushes after every line so that the test reading this agent's standard output through a pipe
// sees each report at once.
void report(const QString& line)
{
    std::fprintf(stdout, "%s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

// Sizes that differ return false at once; otherwise every byte pair's XOR is ORed into one value,
// so the loop always runs the full length. For example, 'b' against 'c' leaves 0x01 and the result
// is false.
bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    }
    return difference == 0;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);

    QString code;
    QUdpSocket discovery;
    QTcpServer invitations;
    // Either failure is reported with both error strings and ends the agent with exit code 1, so
    // the test sees an "error" line and never a "ready" one.
    if (!discovery.bind(QHostAddress::AnyIPv4, LbxPairing::DiscoveryPort) ||
        !invitations.listen(QHostAddress::AnyIPv4, 0)) {
        report(QStringLiteral("error %1 %2").arg(discovery.errorString(), invitations.errorString()));
        return 1;
    }

    LbxPairing::Peer self;
    self.host = QStringLiteral("student-pc");
    self.os = QStringLiteral("Debian GNU/Linux 12");
    self.user = QStringLiteral("student");
    self.ver = QStringLiteral("4.9.0 (test agent)");
    self.mac = QStringLiteral("02:00:00:00:00:02");
    // The listener asked for port 0, so this is the port the system picked; the Here answer
    // carries it so the master knows where to send invitations.
    self.port = invitations.serverPort();

    QObject::connect(&discovery, &QUdpSocket::readyRead, [&]() {
        while (discovery.hasPendingDatagrams()) {
            const auto datagram = discovery.receiveDatagram(LbxPairing::MaximumMessageSize);
            QString fingerprint;
            // Datagrams that do not decode as a discover message get no answer at all.
            if (!LbxPairing::decodeDiscover(datagram.data(), &fingerprint)) {
                continue;
            }
            // The answer goes back to the sender's own address and port, not to the pairing port.
            discovery.writeDatagram(LbxPairing::encodeHere(self), datagram.senderAddress(), datagram.senderPort());
        }
    });

    QObject::connect(&invitations, &QTcpServer::newConnection, [&]() {
        while (auto* socket = invitations.nextPendingConnection()) {
            // The socket is its own context, so it is deleted once the master disconnects.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&code, socket]() {
                // Nothing is done until a whole line has arrived; readyRead fires again as more
                // bytes come in.
                if (!socket->canReadLine()) {
                    return;
                }
                LbxPairing::Invite invite;
                if (!LbxPairing::decodeInvite(socket->readLine(LbxPairing::MaximumMessageSize), &invite)) {
                    report(QStringLiteral("invite invalid"));
                    socket->write(LbxPairing::encodeResult(LbxPairing::InvalidInvitation));
                    socket->disconnectFromHost();
                    return;
                }
                // Pending is written before the proof is checked, so the master always reads two
                // result lines: Pending, then Connected or WrongCode.
                socket->write(LbxPairing::encodeResult(LbxPairing::Pending));
                // The proof is recomputed from the most recently set code, the invite's salt and
                // its PEM.
                const bool accepted = sameBytes(invite.proof, LbxPairing::proof(code, invite.salt, invite.pem));
                report(QStringLiteral("invite %1 %2 %3")
                           .arg(invite.name, invite.thost, accepted ? QStringLiteral("accepted") : QStringLiteral("wrong-code")));
                socket->write(LbxPairing::encodeResult(accepted ? LbxPairing::Connected : LbxPairing::WrongCode));
                socket->disconnectFromHost();
            });
        }
    });

    // "code NNNN" sets the code a student would type; the end of the input ends the agent.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&]() {
        char buffer[256];
        // One byte is held back from the read. A count of zero (end of input) or below (error)
        // quits the event loop.
        const auto count = ::read(STDIN_FILENO, buffer, sizeof(buffer) - 1);
        if (count <= 0) {
            app.quit();
            return;
        }
        for (const auto& line : QString::fromUtf8(buffer, int(count)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.startsWith(QLatin1String("code "))) {
                // For example, "code 4711 " sets the code to "4711".
                code = line.mid(5).trimmed();
                report(QStringLiteral("code set"));
            }
        }
    });

    // This line is printed only after all handlers are connected, so the test can start inviting
    // once it has read the port.
    report(QStringLiteral("ready %1").arg(self.port));
    return app.exec();
}
