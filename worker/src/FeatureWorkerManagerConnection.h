#pragma once

#include <QObject>

#include "Feature.h"
#include "SecureArray.h"

class QTcpSocket;
class QTimer;

class CorlanWorkerInterface;
class FeatureMessage;

// The worker's channel to the server's worker manager on the local host. It connects, retrying
// until the manager listens, announces the worker with the token the server gave it, and hands
// every message from the server to the feature manager. Losing the connection ends the worker, and
// so does a manager that keeps refusing it before it ever got through: its server is gone (it was
// stopped before the worker came up), and nothing would ever end the worker otherwise.
class FeatureWorkerManagerConnection : public QObject
{
    Q_OBJECT
public:
    FeatureWorkerManagerConnection(CorlanWorkerInterface& workerInterface, Feature::Uid featureUid,
                                   QObject* parent = nullptr);

    bool sendMessage(const FeatureMessage& message);

    // Only the first token counts.
    void setAuthToken(const QByteArray& token);

private:
    static constexpr int ReconnectInterval = 3000;
    static constexpr int MaximumRefusedAttempts = 5;

    void tryConnection();
    void sendInitMessage();
    void receiveMessages();

    CorlanWorkerInterface& m_workerInterface;
    const int m_port;
    QTcpSocket* const m_socket;
    const Feature::Uid m_featureUid;
    crypto::SecureArray m_authToken;
    QTimer* const m_reconnectTimer;
    int m_refusedAttempts{0};
    bool m_wasConnected{false};
};
