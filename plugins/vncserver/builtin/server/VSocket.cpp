#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TesselSrvAppMain.h"
#include "VNCLog.h"
#include "VSocket.h"
#include "vncSettings.h"
#include "standin/Network.h"

namespace
{

int sendThreshold()
{
    const auto* settings = vncSettings::current();
    const int threshold = settings ? settings->sendbuffer : 8192;
    // The queue must be able to hold a whole block.
    return (threshold > 0 && threshold < VSocket::QueueSize) ? threshold : 8192;
}

thread_local char peerNameText[INET_ADDRSTRLEN + 1];
thread_local char sockNameText[INET_ADDRSTRLEN + 1];

const char* addressText(SOCKET socket, bool peer, char* text)
{
    if (socket == INVALID_SOCKET) {
        return "<unavailable>";
    }
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    const int result = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                            : getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    text[0] = 0;
    if (result == 0 && address.sin_family == AF_INET) {
        inet_ntop(AF_INET, &address.sin_addr, text, INET_ADDRSTRLEN);
    }
    return text[0] ? text : "<unavailable>";
}

}

VSocket::VSocket() : m_threshold(sendThreshold())
{
}

VSocket::VSocket(SOCKET socket) : m_socket(socket), m_threshold(sendThreshold())
{
}

VSocket::~VSocket()
{
    Close();
}

bool VSocket::ApplyDefaultOptions(SOCKET socket)
{
    const int on = 1;
    const bool noDelay = setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
    const bool keepAlive = standin::network::configureKeepAlive(socket, true, KeepAliveIdleMs, KeepAliveIntervalMs, 0);
    return noDelay && keepAlive;
}

VBool VSocket::Create()
{
    if (m_socket != INVALID_SOCKET) {
        Close();
    }
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket == INVALID_SOCKET) {
        return false;
    }
    const int one = 1;
    const bool reuse = setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
    ApplyDefaultOptions(m_socket);
    return reuse;
}

VBool VSocket::Bind(int port, bool loopbackOnly)
{
    if (m_socket == INVALID_SOCKET) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    address.sin_port = htons(uint16_t(port));
    return bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

VBool VSocket::Listen()
{
    return m_socket != INVALID_SOCKET && listen(m_socket, ListenBacklog) == 0;
}

VSocket* VSocket::Accept()
{
    const SOCKET listening = m_socket;
    if (listening == INVALID_SOCKET) {
        return nullptr;
    }
    // The send buffer keeps the kernel's size. A fixed size turns Linux's tuning of it off, and at
    // 32 KiB (64 KiB as the kernel counts it) a full-screen update stalls on every round trip of
    // the viewer's reads: a 30 frame/s picture then reaches a viewer at about 17.

    SOCKET accepted;
    do {
        accepted = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    } while (accepted == INVALID_SOCKET && errno == EINTR);
    if (accepted == INVALID_SOCKET) {
        m_acceptError = errno;
        return nullptr;
    }
    m_acceptError = 0;
    ApplyDefaultOptions(accepted);
    return new VSocket(accepted);
}

bool VSocket::IsPassingAcceptError(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

VBool VSocket::Connect(const char* host, int port)
{
    if (m_socket == INVALID_SOCKET || host == nullptr) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
            return false;
        }
        address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    int result;
    do {
        result = ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        return false;
    }
    ApplyDefaultOptions(m_socket);
    return true;
}

const char* VSocket::GetPeerName(bool)
{
    return addressText(m_socket, true, peerNameText);
}

const char* VSocket::GetSockName(bool)
{
    return addressText(m_socket, false, sockNameText);
}

VBool VSocket::SetTimeout(VCard)
{
    return false;
}

bool VSocket::sendBlock(const char* buffer, VCard length)
{
    const char* parts[1] = {buffer};
    const VCard lengths[1] = {length};
    return sendParts(parts, lengths, 1) == length;
}

VCard VSocket::sendParts(const char* const* parts, const VCard* lengths, int count)
{
    iovec vector[2];
    int first = 0;
    VCard sentInAll = 0;
    for (int i = 0; i < count; ++i) {
        vector[i].iov_base = const_cast<char*>(parts[i]);
        vector[i].iov_len = lengths[i];
    }
    // The waits are counted per block, as if each block went out on its own.
    int waits = 0;
    VCard sinceBlock = 0;
    const VCard block = VCard(std::max(m_threshold, 1));
    while (first < count) {
        if (vector[first].iov_len == 0) {
            ++first;
            continue;
        }
        if (ShutdownRequested) {
            return sentInAll;
        }
        // Straight into the socket while it takes bytes; the wait comes only when it is full.
        msghdr message{};
        message.msg_iov = vector + first;
        message.msg_iovlen = size_t(count - first);
        const auto sent = ::sendmsg(m_socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            sentInAll += VCard(sent);
            sinceBlock += VCard(sent);
            if (sinceBlock >= block) {
                sinceBlock %= block;
                waits = 0;
            }
            size_t left = size_t(sent);
            while (left > 0) {
                const size_t taken = std::min(left, vector[first].iov_len);
                vector[first].iov_base = static_cast<char*>(vector[first].iov_base) + taken;
                vector[first].iov_len -= taken;
                left -= taken;
                if (vector[first].iov_len == 0) {
                    ++first;
                }
            }
            continue;
        }
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            m_peerClosed = sent < 0 && (errno == EPIPE || errno == ECONNRESET);
            return sentInAll;
        }
        if (errno == EINTR) {
            continue;
        }
        pollfd entry{m_socket, POLLOUT, 0};
        const int ready = poll(&entry, 1, WriteWaitMs);
        ++waits;
        if (ready < 0 && errno != EINTR) {
            return sentInAll;
        }
        if (ready == 0 && waits >= MaximumWriteWaits) {
            return sentInAll;
        }
    }
    return sentInAll;
}

bool VSocket::sendThroughQueue(const char* buffer, VCard length, bool flushAll)
{
    if (m_collecting) {
        m_collected.insert(m_collected.end(), buffer, buffer + length);
        return true;
    }
    const VCard threshold = VCard(m_threshold);
    if (!flushAll && m_queueLength + length < threshold) {
        memcpy(m_queue + m_queueLength, buffer, length);
        m_queueLength += length;
        return true;
    }

    // What goes out now: the queue topped up to a whole block, then whole blocks of the buffer
    // (everything, with flushAll). The blocks leave in one call where the socket takes them: the
    // bytes on the wire are the same as block by block.
    VCard fill = 0;
    VCard direct = 0;
    if (m_queueLength + length >= threshold) {
        fill = threshold - m_queueLength;
        memcpy(m_queue + m_queueLength, buffer, fill);
        direct = flushAll ? length - fill : (length - fill) / threshold * threshold;
    } else {
        // Only with flushAll: all of it fits into the queue.
        memcpy(m_queue + m_queueLength, buffer, length);
        fill = length;
    }
    const VCard queued = m_queueLength + fill;
    const char* parts[2] = {m_queue, buffer + fill};
    const VCard lengths[2] = {queued, direct};
    const VCard sent = sendParts(parts, lengths, 2);
    if (sent != queued + direct) {
        // A first block (the topped-up queue) that did not go out whole keeps the earlier queue;
        // after that nothing of this call is kept.
        m_queueLength = (queued >= threshold && sent < queued) ? m_queueLength : 0;
        return false;
    }
    m_queueLength = 0;
    const VCard rest = length - fill - direct;
    memcpy(m_queue, buffer + fill + direct, rest);
    m_queueLength = rest;
    return true;
}

VBool VSocket::SendExactQueue(const char* buffer, VCard length)
{
    if (m_socket == INVALID_SOCKET) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    return sendThroughQueue(buffer, length, false);
}

VBool VSocket::SendExact(const char* buffer, VCard length)
{
    if (m_socket == INVALID_SOCKET) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    return sendThroughQueue(buffer, length, true);
}

VCard VSocket::Send(const char* buffer, VCard length)
{
    if (m_socket == INVALID_SOCKET) {
        return 0;
    }
    return sendThroughQueue(buffer, length, true) ? length : 0;
}

VBool VSocket::SendExact(const char* buffer, VCard length, unsigned char)
{
    if (m_socket == INVALID_SOCKET) {
        return false;
    }
    SendExact(buffer, length);
    return true;
}

VBool VSocket::SendExactQueue(const char* buffer, VCard length, unsigned char)
{
    if (m_socket == INVALID_SOCKET) {
        return false;
    }
    SendExactQueue(buffer, length);
    return true;
}

VBool VSocket::FlushQueue()
{
    if (m_socket == INVALID_SOCKET) {
        return false;
    }
    if (m_collecting) {
        return true;
    }
    if (m_queueLength > 0) {
        if (!sendBlock(m_queue, m_queueLength)) {
            return false;
        }
        m_queueLength = 0;
    }
    m_threshold = sendThreshold();
    return true;
}

void VSocket::BeginCollect()
{
    if (m_collecting) {
        return;
    }
    // What waits in the queue goes first.
    m_collected.assign(m_queue, m_queue + m_queueLength);
    m_queueLength = 0;
    m_collecting = true;
}

VBool VSocket::SendCollected()
{
    if (!m_collecting) {
        return true;
    }
    m_collecting = false;
    bool sent = true;
    if (!m_collected.empty()) {
        sent = m_socket != INVALID_SOCKET && sendBlock(m_collected.data(), VCard(m_collected.size()));
    }
    m_collected.clear();
    // A whole screen at full depth may have gathered; a session does not keep that much for ever.
    if (m_collected.capacity() > KeptCollectBytes) {
        std::vector<char>().swap(m_collected);
    }
    m_threshold = sendThreshold();
    return sent;
}

VBool VSocket::ReadExact(char* buffer, VCard length)
{
    // Taken once: a close from another thread leaves a number that fails, never one poll ignores.
    const SOCKET socket = m_socket;
    if (socket == INVALID_SOCKET) {
        return false;
    }
    while (length > 0) {
        // The wait is in poll, not in recv: a reader asleep in recv takes the socket's lock
        // again as the data arrives, while the kernel delivering it still holds it and the
        // update thread wants it to send, and spins for it.
        const auto received = recv(socket, buffer, length, MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd entry{socket, POLLIN, 0};
            if (poll(&entry, 1, -1) < 0 && errno != EINTR) {
                return false;
            }
            continue;
        }
        if (received == 0) {
            // The peer closed the connection: how every viewer ends its session, no error.
            vnclog(7, "VBool VSocket::ReadExactIPV4(char*, VCard)", "zero bytes read2\n");
            return false;
        }
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        buffer += received;
        length -= VCard(received);
    }
    return true;
}

VBool VSocket::Shutdown()
{
    if (m_socket != INVALID_SOCKET) {
        vnclog(10, "VBool VSocket::ShutdownIPV4()", "shutdown socket\n");
        shutdown(m_socket, SHUT_RDWR);
    }
    return true;
}

VBool VSocket::Close()
{
    if (m_socket != INVALID_SOCKET) {
        vnclog(10, "VBool VSocket::CloseIPV4()", "closing socket\n");
        shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_socket = INVALID_SOCKET;
    }
    return true;
}
