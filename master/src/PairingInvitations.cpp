#include <QTcpSocket>
#include <QTimer>

#include <memory>

#include "PairingInvitations.h"

PairingInvitations::PairingInvitations(int timeout, QObject* parent) :
    QObject(parent),
    m_timeout(timeout)
{
}

PairingInvitations::~PairingInvitations()
{
    // Open invitations end without an outcome: their sockets report the disconnect while they are
    // destroyed, and nobody must hear of it any more.
    for (auto* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        socket->disconnect(this);
        delete socket;
    }
}

void PairingInvitations::invite(const QString& address, quint16 port, const QByteArray& message)
{
    auto* socket = new QTcpSocket(this);
    // Only the first outcome of an invitation counts.
    const auto done = std::make_shared<bool>(false);
    const auto finish = [this, socket, done, address](LbxPairing::Result result) {
        *done = true;
        Q_EMIT finished(address, result);
        socket->deleteLater();
    };

    connect(socket, &QTcpSocket::connected, this, [socket, message]() { socket->write(message); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, done, address, finish]() {
        while (!*done && socket->canReadLine()) {
            const auto result = LbxPairing::decodeResult(socket->readLine(LbxPairing::MaximumMessageSize));
            if (result == LbxPairing::Pending) {
                Q_EMIT pending(address);
                continue;
            }
            finish(result);
            return;
        }
        // A line that never ends is no answer; it must not fill the memory either.
        if (!*done && socket->bytesAvailable() > LbxPairing::MaximumMessageSize) {
            finish(LbxPairing::Failed);
        }
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [done, finish](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError && !*done) {
            finish(LbxPairing::Failed);
        }
    });
    connect(socket, &QTcpSocket::disconnected, this, [done, finish]() {
        if (!*done) {
            finish(LbxPairing::Failed);
        }
    });
    QTimer::singleShot(m_timeout, Qt::CoarseTimer, socket, [done, finish]() {
        if (!*done) {
            finish(LbxPairing::Expired);
        }
    });

    socket->connectToHost(address, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}
