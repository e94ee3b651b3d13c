#pragma once

#include <QFile>
#include <QString>

#include <initializer_list>

// The TCP connections to a port on this machine, as the server's side of them, read from the
// kernel's tables: one line per accepted connection.
namespace TcpConnections
{

// States as the tables write them.
constexpr const char* Established = "01";
// The peer has closed; this side has not yet.
constexpr const char* CloseWait = "08";
// This side has closed; the peer has not yet.
constexpr const char* FinWait1 = "04";
constexpr const char* FinWait2 = "05";

inline int serverSide(quint16 port, std::initializer_list<const char*> states = {Established})
{
    int count = 0;
    for (const auto* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        file.readLine();
        while (!file.atEnd()) {
            const auto fields = QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' '));
            // "sl local_address rem_address st ...", addresses as "HEXADDR:HEXPORT"
            if (fields.size() <= 3 || fields[1].section(QLatin1Char(':'), -1).toUShort(nullptr, 16) != port) {
                continue;
            }
            for (const auto* state : states) {
                if (fields[3] == QLatin1String(state)) {
                    ++count;
                }
            }
        }
    }
    return count;
}

}
