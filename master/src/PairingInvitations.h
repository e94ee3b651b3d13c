#pragma once

#include <QObject>

#include "LbxPairing.h"

// The pairing dialog's invitations: one TCP connection per invited student computer, which sends
// the invitation and waits for the agent's answer line. Each invitation ends exactly once, with the
// agent's result, a failure (refused, dropped, garbage) or the time-out.
class PairingInvitations : public QObject
{
    Q_OBJECT
public:
    // The time-out of one invitation in ms.
    explicit PairingInvitations(int timeout, QObject* parent = nullptr);
    ~PairingInvitations() override;

    void invite(const QString& address, quint16 port, const QByteArray& message);

Q_SIGNALS:
    // The agent shows the invitation and waits for the student.
    void pending(const QString& address);
    void finished(const QString& address, LbxPairing::Result result);

private:
    const int m_timeout;
};
