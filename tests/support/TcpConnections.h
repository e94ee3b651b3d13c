#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>

#include <initializer_list>

// The TCP connections to a port on this machine, read from the kernel's tables: as the server's
// side of them (one line per accepted connection) or as a process's client side.
namespace TcpConnections
{

// States as the tables write them.
constexpr const char* Established = "01";
// The peer has closed; this side has not yet.
constexpr const char* CloseWait = "08";
// This side has closed; the peer has not yet.
constexpr const char* FinWait1 = "04";
constexpr const char* FinWait2 = "05";

// Every line of the tables, split into its fields: "sl local_address rem_address st tx_queue:rx_queue
// tr:tm->when retrnsmt uid timeout inode ...", addresses as "HEXADDR:HEXPORT".
inline QList<QStringList> tableLines()
{
    QList<QStringList> lines;
    for (const auto* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        file.readLine();
        while (!file.atEnd()) {
            lines.append(QString::fromLatin1(file.readLine()).simplified().split(QLatin1Char(' ')));
        }
    }
    return lines;
}

inline quint16 portOf(const QString& address)
{
    return address.section(QLatin1Char(':'), -1).toUShort(nullptr, 16);
}

inline int serverSide(quint16 port, std::initializer_list<const char*> states = {Established})
{
    int count = 0;
    for (const auto& fields : tableLines()) {
        if (fields.size() <= 3 || portOf(fields[1]) != port) {
            continue;
        }
        for (const auto* state : states) {
            if (fields[3] == QLatin1String(state)) {
                ++count;
            }
        }
    }
    return count;
}

// Whether the process holds an established connection to the port, as the client's side of it.
inline bool clientConnectedTo(qint64 pid, quint16 port)
{
    QSet<QString> sockets;
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const auto& entry : descriptors.entryList(QDir::Files | QDir::System)) {
        const auto target = QFile::symLinkTarget(descriptors.filePath(entry));
        const auto name = QFileInfo(target).fileName();
        if (name.startsWith(QLatin1String("socket:["))) {
            sockets.insert(name.mid(8).chopped(1));
        }
    }
    for (const auto& fields : tableLines()) {
        if (fields.size() > 9 && portOf(fields[2]) == port && fields[3] == QLatin1String(Established) &&
            sockets.contains(fields[9])) {
            return true;
        }
    }
    return false;
}

}
