#pragma once

#include <QString>

class QLocalServer;
class QLocalSocket;

// What the service host's local sockets share. Their names live in a folder every user may
// write to, so a name can be taken by someone else before the service listens on it.
namespace LocalSocketPeer
{

// Whether the process at the other end of a connected socket runs as this process's user or as
// the administrator: only such a peer may learn a token or hand out session ids.
bool isTrusted(const QLocalSocket& socket);

// Listens on the name. A socket file left behind by a listener that has ended is replaced; one
// with a live listener is not.
bool listen(QLocalServer& server, const QString& name);

}
