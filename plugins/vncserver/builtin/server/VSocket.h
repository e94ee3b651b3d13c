#pragma once

#include <vector>

#include "VncTypes.h"

// One IPv4 TCP socket of the VNC server: exact reads, exact writes, and a send queue that collects
// the small writes of the update path and sends them in blocks of the "sendbuffer" size (blocks
// that are due together leave in one system call, as much as the socket takes). Every write waits
// for the socket at most about ten minutes per block and gives up at once when the server shuts
// down. Reading and writing from two threads at once is fine; writers from several
// threads serialise themselves.
class VSocket
{
public:
    static constexpr int QueueSize = 9000;
    static constexpr int KeepAliveIdleMs = 10000;
    static constexpr int KeepAliveIntervalMs = 1000;
    static constexpr int ListenBacklog = 5;
    static constexpr int WriteWaitMs = 1000;
    static constexpr int MaximumWriteWaits = 600;
    static constexpr size_t KeptCollectBytes = 4 * 1024 * 1024;

    VSocket();
    // Takes over a connected socket (an accepted one, or one end of a pair in tests).
    explicit VSocket(SOCKET socket);
    virtual ~VSocket();

    VSocket(const VSocket&) = delete;
    VSocket& operator=(const VSocket&) = delete;

    VBool Create();
    VBool Bind(int port, bool loopbackOnly);
    VBool Listen();
    // Null on failure, with the reason in lastAcceptError().
    VSocket* Accept();
    int lastAcceptError() const { return m_acceptError; }
    // Whether an accept that failed with this error can succeed later on the same socket (out of
    // descriptors or memory, a connection given up before it was taken).
    static bool IsPassingAcceptError(int error);
    VBool Connect(const char* host, int port);

    // The address texts are valid until the next call of the same operation on any socket.
    const char* GetPeerName(bool naming = false);
    const char* GetSockName(bool naming = false);

    // Sockets here have no time-outs: changes nothing and reports false.
    VBool SetTimeout(VCard milliseconds);

    VCard Send(const char* buffer, VCard length);
    VBool SendExact(const char* buffer, VCard length);
    VBool SendExact(const char* buffer, VCard length, unsigned char messageType);
    VBool SendExactQueue(const char* buffer, VCard length);
    VBool SendExactQueue(const char* buffer, VCard length, unsigned char messageType);
    VBool FlushQueue();
    // From here on every write of this socket gathers in memory, in order, instead of going out:
    // a session encodes under the lock it shares with the other sessions and the capture, and
    // must never wait for its viewer while holding that lock.
    void BeginCollect();
    // Ends the gathering and sends what gathered (with the waits of every write); false when it
    // did not all go out.
    VBool SendCollected();
    bool collecting() const { return m_collecting; }
    // Whether a send failed because the viewer closed its end (it went away: no fault of either).
    bool peerClosed() const { return m_peerClosed; }
    VBool ReadExact(char* buffer, VCard length);

    VBool Shutdown();
    VBool Close();

    SOCKET handle() const { return m_socket; }
    VCard queuedBytes() const { return m_queueLength; }

    // TCP_NODELAY, keep-alive with its times; true when all were applied.
    static bool ApplyDefaultOptions(SOCKET socket);

private:
    // Sends the bytes as one block; see the class comment for the waits.
    bool sendBlock(const char* buffer, VCard length);
    // Sends up to two pieces in order, as many bytes per system call as the socket takes; the
    // number of bytes sent (all of them unless it failed).
    VCard sendParts(const char* const* parts, const VCard* lengths, int count);
    // Queues or sends in threshold blocks; with flushAll everything, the queue included, goes out.
    bool sendThroughQueue(const char* buffer, VCard length, bool flushAll);

    SOCKET m_socket{INVALID_SOCKET};
    char m_queue[QueueSize];
    VCard m_queueLength{0};
    int m_threshold;
    int m_acceptError{0};
    bool m_collecting{false};
    bool m_peerClosed{false};
    std::vector<char> m_collected;
};
