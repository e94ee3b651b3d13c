/*
 * Checks which user is at the other end of a local socket, and claims a socket name, taking over
 * one whose listener has ended but leaving one that still answers.
 */
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

#include "LocalSocketPeer.h"

namespace LocalSocketPeer
{

bool isTrusted(const QLocalSocket& socket)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // Without a descriptor or the peer's credentials, the peer counts as not matching.
    if (socket.socketDescriptor() < 0 ||
        getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    return credentials.uid == geteuid() || credentials.uid == 0;
}

bool listen(QLocalServer& server, const QString& name)
{
    if (server.listen(name)) {
        return true;
    }
    if (server.serverError() != QAbstractSocket::AddressInUseError) {
        return false;
    }
    QLocalSocket probe;
    probe.connectToServer(name);
    // A connection within a second means a live listener holds the name, so it is left alone.
    if (probe.waitForConnected(1000)) {
        probe.abort();
        return false;
    }
    QLocalServer::removeServer(name);
    return server.listen(name);
}

}
