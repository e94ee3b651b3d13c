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
// every message from the server to the feature manager. Losing the connection ends the worker.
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

    void tryConnection();
    void sendInitMessage();
    void receiveMessages();

    CorlanWorkerInterface& m_workerInterface;
    const int m_port;
    QTcpSocket* const m_socket;
    const Feature::Uid m_featureUid;
    crypto::SecureArray m_authToken;
    QTimer* const m_reconnectTimer;
};
