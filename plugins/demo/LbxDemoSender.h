#pragma once

#include <atomic>

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

// The thread that puts the broadcast server's UDP datagrams on the network, in order, paced by a
// token bucket so that a key frame's burst does not leave faster than the configured rate. The
// server hands datagrams over through a locked queue and never waits for the network.
class LbxDemoSender : public QThread
{
    Q_OBJECT
public:
    static constexpr int BucketSize = 32768;
    static constexpr int MinimumRateKbps = 20000;
    static constexpr int MinimumSleepMicroseconds = 200;
    static constexpr int IdleWaitMilliseconds = 50;
    static constexpr int StopTimeoutMilliseconds = 3000;
    static constexpr int SendBufferSize = 2 * 1024 * 1024;

    LbxDemoSender(const QHostAddress& group, int port, QObject* parent = nullptr);
    ~LbxDemoSender() override;

    QHostAddress group() const { return m_group; }
    quint16 port() const { return m_port; }

    // A datagram above the bucket's size could never leave and would stall the queue for ever:
    // it is refused (false, with a warning).
    bool send(const QByteArray& datagram);
    bool sendTo(const QByteArray& datagram, const QHostAddress& address, int port);

    void setRate(int kbps);
    int rate() const;
    void setMulticastInterface(const QHostAddress& address);
    void stop();

    qint64 bytesSent() const { return m_bytesSent.load(std::memory_order_relaxed); }
    qint64 packetsSent() const { return m_packetsSent.load(std::memory_order_relaxed); }

    // For tests on one host only: the group's datagrams come back to this host's own sockets.
    // Takes effect when the thread starts.
    void setMulticastLoopbackForTests(bool enabled);

protected:
    void run() override;

private:
    struct Datagram
    {
        QByteArray data;
        QHostAddress address;
        quint16 port;
    };

    bool enqueue(const QByteArray& datagram, const QHostAddress& address, int port);

    const QHostAddress m_group;
    const quint16 m_port;

    mutable QMutex m_mutex;
    QWaitCondition m_condition;
    QList<Datagram> m_queue;
    QHostAddress m_interfaceAddress;
    bool m_interfaceChanged = false;
    int m_rateKbps = MinimumRateKbps;
    bool m_stop = false;
    bool m_multicastLoopback = false;

    std::atomic<qint64> m_bytesSent{0};
    std::atomic<qint64> m_packetsSent{0};
};
