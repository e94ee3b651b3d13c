#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FreePort.h"
#include "LbxChatProtocol.h"
#include "LbxChatServer.h"

// A hub on a free loopback-reachable port; null when none could be had.
inline std::unique_ptr<LbxChatServer> startTestHub(const QByteArray& token)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto hub = std::make_unique<LbxChatServer>(token, FreePort::freePort());
        if (hub->isListening()) {
            return hub;
        }
    }
    return {};
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline qint64 ownStatusKiB(const QByteArray& field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const auto lines = file.readAll().split('\n');
    for (const auto& line : lines) {
        if (line.startsWith(QByteArray(field + ':'))) {
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

// A scripted student on a plain socket, without an event loop: usable from a thread of its own, and
// as cheap as a script is (nothing is read unless asked).
class ScriptedStudent
{
public:
    ScriptedStudent() = default;
    ScriptedStudent(const ScriptedStudent&) = delete;
    ScriptedStudent& operator=(const ScriptedStudent&) = delete;
    ~ScriptedStudent() { close(); }

    // From the given loopback source address (host order; 0: the system's choice).
    bool connectTo(quint16 port, bool blocking = true, quint32 source = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
        if (m_fd < 0) {
            return false;
        }
        if (source != 0) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(source);
            if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
                return false;
            }
        }
        // A hub that stopped reading must fail the test, not hang it.
        timeval timeout{60, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int result = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        return result == 0 || (!blocking && errno == EINPROGRESS);
    }

    bool sendAll(const QByteArray& bytes)
    {
        qint64 sent = 0;
        while (sent < bytes.size()) {
            const auto n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += n;
        }
        return true;
    }

    // Takes what arrived within the timeout into the reader; false when the link is gone.
    bool receive(int timeoutMs)
    {
        timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        char buffer[65536];
        const auto n = ::recv(m_fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            reader.append(QByteArray(buffer, int(n)));
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Reads until the status byte and the frames up to one that satisfies `done`.
    template<typename Done>
    bool receiveUntil(Done done, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (!joined) {
                qint8 status = -1;
                if (reader.readStatus(&status) == LbxChatProtocol::Reader::Result::Message) {
                    joined = status == LbxChatProtocol::Joined;
                    if (!joined) {
                        return false;
                    }
                    continue;
                }
            } else {
                LbxChatProtocol::Frame frame;
                if (reader.readFrame(&frame) == LbxChatProtocol::Reader::Result::Message) {
                    frames.append(frame);
                    if (done(frame)) {
                        return true;
                    }
                    continue;
                }
            }
            if (!receive(50)) {
                return false;
            }
        }
        return false;
    }

    void close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    int fd() const { return m_fd; }

    LbxChatProtocol::Reader reader{LbxChatProtocol::Reader::Side::Student};
    QList<LbxChatProtocol::Frame> frames;
    bool joined{false};

private:
    int m_fd{-1};
};

// The descriptors of this process that are accepted connections of the given listening port:
// what the hub holds, apart from the test's own client ends.
inline int acceptedConnectionCount(quint16 port)
{
    int count = 0;
    const auto entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    for (const auto& entry : entries) {
        const int fd = entry.toInt();
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            continue;
        }
        quint16 localPort = 0;
        if (local.ss_family == AF_INET) {
            localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
        } else if (local.ss_family == AF_INET6) {
            localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
        } else {
            continue;
        }
        sockaddr_storage peer{};
        length = sizeof(peer);
        if (localPort == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            ++count;
        }
    }
    return count;
}
