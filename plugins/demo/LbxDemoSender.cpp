/*
 * Runs a send thread that drains a locked queue of UDP datagrams in arrival order, pacing them
 * with a token bucket of BucketSize bytes that refills at the configured rate. Callers on other
 * threads only append under m_mutex and wake the thread. The rate, the interface choice and the
 * stop flag share that mutex, and run reads them on each pass. The socket exists only inside run,
 * so interface changes are flagged and applied there. The mutex is released around each sleep and
 * each write.
 */
#include <algorithm>

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QUdpSocket>

#include "CorlanCore.h"
#include "LbxDemoSender.h"

LbxDemoSender::LbxDemoSender(const QHostAddress& group, int port, QObject* parent) :
    QThread(parent),
    m_group(group),
    m_port(quint16(port))
{
}

LbxDemoSender::~LbxDemoSender()
{
    // stop waits at most StopTimeoutMilliseconds; the unbounded wait below follows only when that
    // ran out.
    stop();
    if (isRunning()) {
        // Deleting a running QThread aborts the process; the thread sees the stop flag after its
        // current write or sleep, so waiting on is safe.
        vCritical() << "LBXDEMO sender: thread did not stop in time";
        wait();
    }
}

bool LbxDemoSender::send(const QByteArray& datagram)
{
    return enqueue(datagram, m_group, m_port);
}

bool LbxDemoSender::sendTo(const QByteArray& datagram, const QHostAddress& address, int port)
{
    return enqueue(datagram, address, port);
}

bool LbxDemoSender::enqueue(const QByteArray& datagram, const QHostAddress& address, int port)
{
    if (datagram.size() > BucketSize) {
        vWarning() << "LBXDEMO sender: datagram of" << datagram.size() << "bytes exceeds" << BucketSize
                   << "bytes - dropped";
        return false;
    }
    QMutexLocker locker(&m_mutex);
    m_queue.append({datagram, address, quint16(port)});
    // Ends run's idle wait at once instead of after up to IdleWaitMilliseconds.
    m_condition.wakeOne();
    return true;
}

void LbxDemoSender::setRate(int kbps)
{
    QMutexLocker locker(&m_mutex);
    // Rates below the floor are raised to it: setRate(5000) leaves 20000 kbps.
    m_rateKbps = std::max(kbps, MinimumRateKbps);
}

int LbxDemoSender::rate() const
{
    QMutexLocker locker(&m_mutex);
    return m_rateKbps;
}

void LbxDemoSender::setMulticastInterface(const QHostAddress& address)
{
    QMutexLocker locker(&m_mutex);
    if (address != m_interfaceAddress) {
        m_interfaceAddress = address;
        // Only a real change raises the flag, so run searches the interfaces once per change.
        m_interfaceChanged = true;
    }
}

void LbxDemoSender::setMulticastLoopbackForTests(bool enabled)
{
    QMutexLocker locker(&m_mutex);
    m_multicastLoopback = enabled;
}

void LbxDemoSender::stop()
{
    {
        QMutexLocker locker(&m_mutex);
        m_stop = true;
        // wakeAll ends the idle wait so the flag is seen at once; the queue left behind is cleared
        // by run.
        m_condition.wakeAll();
    }
    wait(StopTimeoutMilliseconds);
}

void LbxDemoSender::run()
{
    // Windows needs its timer resolution raised for the pacing sleeps; Linux sleeps at microsecond
    // resolution as it is.
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, 0)) {
        vCritical() << "LBXDEMO sender: bind failed" << socket.errorString();
    }

    m_mutex.lock();
    const bool loopback = m_multicastLoopback;
    m_mutex.unlock();

    // TTL 1 keeps the group's datagrams on the local subnet.
    socket.setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
    socket.setSocketOption(QAbstractSocket::MulticastLoopbackOption, loopback ? 1 : 0);
    socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, SendBufferSize);

    QElapsedTimer timer;
    timer.start();
    qint64 last = timer.nsecsElapsed();
    double tokens = BucketSize;

    m_mutex.lock();
    while (!m_stop) {
        if (m_interfaceChanged) {
            m_interfaceChanged = false;
            const auto wanted = m_interfaceAddress;
            // An address found on no interface leaves the socket's previous choice in place, with
            // the flag already cleared.
            for (const auto& networkInterface : QNetworkInterface::allInterfaces()) {
                const auto entries = networkInterface.addressEntries();
                if (std::any_of(entries.cbegin(), entries.cend(),
                                [&wanted](const QNetworkAddressEntry& entry) { return entry.ip() == wanted; })) {
                    socket.setMulticastInterface(networkInterface);
                    vInfo() << "LBXDEMO multicast via interface" << networkInterface.humanReadableName()
                            << wanted.toString();
                    break;
                }
            }
        }

        if (m_queue.isEmpty()) {
            m_condition.wait(&m_mutex, IdleWaitMilliseconds);
            continue;
        }

        const auto now = timer.nsecsElapsed();
        // Kilobits per second to bytes per nanosecond: 20000 kbps is 2.5e6 bytes per second,
        // 0.0025 per ns, so an empty bucket refills in about 13 ms.
        const double rate = double(m_rateKbps) * 1000.0 * 0.125 / 1e9;
        tokens = std::min<double>(BucketSize, tokens + double(now - last) * rate);

        const auto size = double(m_queue.first().data.size());
        if (size > tokens) {
            // Sleeps for the missing tokens: a 1200-byte datagram facing an empty bucket waits 480
            // microseconds, and no sleep is shorter than 200.
            const auto microseconds = std::max<qint64>(MinimumSleepMicroseconds, qint64((size - tokens) / rate / 1000.0));
            m_mutex.unlock();
            QThread::usleep(quint64(microseconds));
            m_mutex.lock();
        } else {
            const auto datagram = m_queue.takeFirst();
            tokens -= size;
            m_mutex.unlock();
            // Written outside the lock so callers never wait on the network; the counters grow
            // only for a complete write, though a failed write still spends its tokens.
            const auto written = socket.writeDatagram(datagram.data, datagram.address, datagram.port);
            if (written == datagram.data.size()) {
                m_bytesSent.fetch_add(written, std::memory_order_relaxed);
                m_packetsSent.fetch_add(1, std::memory_order_relaxed);
            }
            m_mutex.lock();
        }
        // The idle branch skips this, so time spent idle is credited at the next send, capped at
        // the bucket size.
        last = now;
    }
    // Datagrams still queued when the thread stops are dropped.
    m_queue.clear();
    m_mutex.unlock();
}
