#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>

#include "LbxPairing.h"

class QTimer;
class QUdpSocket;

// The pairing dialog's network scan: "discover" datagrams to every address of a plan, a few per
// tick, then a while of listening for the students' "here" replies, with the broadcasts of the
// current network repeated twice on the way.
class PairingScan : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaximumRangeAddresses = 4096;
    static constexpr int DatagramsPerTick = 64;
    static constexpr int TickInterval = 20;
    static constexpr int IdleTicks = 125;

    explicit PairingScan(QObject* parent = nullptr);

    // The addresses a scan probes: the teacher's networks (each cut to the /22 around the
    // teacher's address), or the range text's addresses; ok is false for an unreadable text.
    static QList<QHostAddress> targetAddresses(bool currentNetwork, const QString& rangeText, bool* ok);
    static void appendRange(QList<QHostAddress>& list, quint32 first, quint32 last);
    static QList<QHostAddress> broadcastAddresses();

    void start(const QList<QHostAddress>& targets, bool currentNetwork);
    // One step of the scan; the scan's own timer calls it every TickInterval ms.
    void tick();

    bool isRunning() const;

Q_SIGNALS:
    void peerFound(const LbxPairing::Peer& peer);
    void progressChanged(int value, int maximum);
    void finished();

private:
    void readDatagrams();

    QUdpSocket* m_socket;
    QTimer* m_timer;
    QList<QHostAddress> m_pending;
    bool m_currentNetwork{false};
    int m_total{0};
    int m_progress{0};
};
