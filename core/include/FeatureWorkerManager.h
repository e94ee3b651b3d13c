#pragma once

#include <QHash>
#include <QMap>
#include <QPointer>
#include <QRecursiveMutex>
#include <QTcpServer>

#include "Feature.h"
#include "FeatureMessage.h"
#include "SecureArray.h"

class QProcess;
class QTcpSocket;

class CorlanServerInterface;

// Runs the student-side work of features in separate worker processes, one per feature, started
// on demand: either as children of the server (managed system workers) or through the platform
// in the logged-on user's session (unmanaged session workers). Workers connect back to
// 127.0.0.1 and prove with the token they got on standard input that they are the process that
// was started. Messages for a worker are queued and written by a timer, so no caller ever blocks
// on a worker's socket.
class CORLAN_CORE_EXPORT FeatureWorkerManager : public QObject
{
    Q_OBJECT
public:
    enum class MessageArgument {
        AuthToken
    };
    Q_ENUM(MessageArgument)

    static constexpr int DefaultStopGracePeriod = 5000;
    static constexpr int DefaultSessionWorkerConnectTimeout = 60000;

    // Ends the process when the worker channel cannot listen: the server cannot work without it.
    FeatureWorkerManager(CorlanServerInterface& server, QObject* parent = nullptr);
    // Stops every worker; managed workers still running are terminated and, after a short grace
    // period, killed.
    ~FeatureWorkerManager() override;

    // Both start a new worker for the feature and stop an earlier one first.
    bool startManagedSystemWorker(Feature::Uid featureUid);
    bool startUnmanagedSessionWorker(Feature::Uid featureUid);

    // Closes the worker's connection; a managed worker still running after the grace period is
    // terminated and killed. Returns false in every case.
    bool stopWorker(Feature::Uid featureUid);

    // For a worker that was just sent the message after which it ends itself: what is queued for
    // it goes out now, and the next message for the feature starts a new worker rather than wait
    // in a connection about to close, where it would be lost. Until the ending worker closes its
    // connection, what it still sends is handled as before. A worker that has not connected yet
    // is left as it is and gets its queue when it connects.
    void retireWorker(Feature::Uid featureUid);

    // Whether a worker for the feature was started and has been neither stopped nor disconnected;
    // a session worker that did not connect within the time-out no longer counts.
    bool isWorkerRunning(Feature::Uid featureUid);

    // Whether the workers' port could be taken; without it no worker can reach the manager.
    bool isListening() const
    {
        return m_tcpServer.isListening();
    }

    void sendMessage(const FeatureMessage& message);
    void sendMessageToManagedSystemWorker(const FeatureMessage& message);
    void sendMessageToUnmanagedSessionWorker(const FeatureMessage& message);

    // How long a stopped managed worker may take to end itself before it is killed.
    void setStopGracePeriod(int milliseconds)
    {
        m_stopGracePeriod = milliseconds;
    }

    // How long a session worker may take from its start to its authentication before the manager
    // no longer counts it as running, so that the next message for its feature starts another.
    // One that comes later all the same is still taken, as long as no other worker of the feature
    // has connected meanwhile: on a loaded machine a start can take longer than any fixed time.
    void setSessionWorkerConnectTimeout(int milliseconds)
    {
        m_sessionWorkerConnectTimeout = milliseconds;
    }

Q_SIGNALS:
    // A managed worker's process has ended, however it ended (its work done, stopped, killed).
    void managedWorkerFinished(Feature::Uid featureUid);

private:
    struct Worker
    {
        // Set only once the worker has authenticated.
        QPointer<QTcpSocket> socket;
        // Null for session workers, which the server holds no handle of.
        QPointer<QProcess> process;
        QList<FeatureMessage> pendingMessages;
        crypto::SecureArray token;
        // Tokens of session workers started for the feature before this one that did not connect
        // in time but may still come; the first to authenticate serves the feature.
        QList<crypto::SecureArray> overdueTokens;
        bool authenticated{false};
        // A session worker that did not connect within the time-out.
        bool overdue{false};
    };

    static constexpr int SendPendingMessagesInterval = 100;
    static constexpr int SessionWorkerRetryInterval = 5000;
    // Messages held per feature while its session worker cannot be started; the oldest go first.
    static constexpr int MaximumStartBacklog = 64;
    // Session workers of one feature that are waited for at once.
    static constexpr int MaximumOverdueWorkers = 4;
    static constexpr int TokenLength = 128;
    // How long managed workers may take to end when the manager goes before they are killed.
    static constexpr int ShutdownGracePeriod = 1000;

    bool isOnManagerThread(Feature::Uid featureUid) const;
    crypto::SecureArray prepareStart(Feature::Uid featureUid);
    void registerWorker(Feature::Uid featureUid, QProcess* process, const crypto::SecureArray& token);
    void dropUnauthenticatedWorker(QProcess* process);
    void markSessionWorkerOverdue(Feature::Uid featureUid, const crypto::SecureArray& token);
    void endManagedProcesses();

    void acceptConnection();
    void processConnection(QTcpSocket* socket);
    void closeConnection(QTcpSocket* socket);
    void discardSocket(QTcpSocket* socket);
    void sendPendingMessages();
    void holdForSessionWorkerStart(const FeatureMessage& message);
    void retrySessionWorkerStart(Feature::Uid featureUid);

    static crypto::SecureArray makeToken();

    CorlanServerInterface& m_server;
    QTcpServer m_tcpServer;
    QMap<Feature::Uid, Worker> m_workers;
    // Connections of retired workers, which end themselves, with the feature each serves.
    QHash<QTcpSocket*, Feature::Uid> m_retiringSockets;
    // Present for a feature exactly while a retry of its session worker's start is scheduled.
    QMap<Feature::Uid, QList<FeatureMessage>> m_sessionStartBacklogs;
    QRecursiveMutex m_workersMutex;
    int m_stopGracePeriod{DefaultStopGracePeriod};
    int m_sessionWorkerConnectTimeout{DefaultSessionWorkerConnectTimeout};
};
