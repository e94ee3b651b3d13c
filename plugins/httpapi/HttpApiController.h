#pragma once

#include <QAtomicInt>
#include <QHostAddress>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QReadWriteLock>
#include <QSharedPointer>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QVariantMap>
#include <QWaitCondition>

#include <functional>

class HttpApiConfiguration;
class HttpApiConnection;
class HttpApiAuthenticationProxy;

// The operations behind the HTTP API's routes, the table of authenticated connections and the
// worker thread that owns every connection's computer control interface. Operations run on the
// server's request threads; they reach the worker thread through blocking queued calls.
class HttpApiController : public QObject
{
    Q_OBJECT
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Request
    {
        QString path;
        Headers headers;
        QVariantMap data;
        // Where the request came from: credentials are taken over plain HTTP from this machine only.
        QHostAddress peerAddress;
    };

    enum class Error {
        NoError,
        InvalidData,
        InvalidConnection,
        InvalidFeature,
        InvalidCredentials,
        AuthMethodNotAvailable,
        AuthenticationFailed,
        ConnectionLimitReached,
        ConnectionTimedOut,
        UnsupportedImageFormat,
        FramebufferNotAvailable,
        FramebufferEncodingError,
        ProtocolMismatch
    };

    struct Response
    {
        QVariantList list;
        QVariantMap map;
        QByteArray binary;
        Error error{Error::NoError};
        QString details;

        Response() = default;
        Response(const QVariantMap& data) :
            map(data)
        {
        }
        Response(const QVariantList& data) :
            list(data)
        {
        }
        Response(const QByteArray& data) :
            binary(data)
        {
        }
        Response(Error error, const QString& details = {}) :
            error(error),
            details(details)
        {
        }
    };

    enum class Key {
        State,
        Method,
        Methods,
        Credentials,
        Format,
        Compression,
        Quality,
        Width,
        Height,
        Feature,
        Name,
        Uid,
        ParentUid,
        Active,
        Arguments,
        Login,
        FullName,
        SessionId,
        SessionUptime,
        SessionClientAddress,
        SessionClientName,
        SessionHostName,
        ValidUntil
    };
    Q_ENUM(Key)

    // Framebuffer images are never made larger than this in either direction, whatever a client asks.
    static constexpr int MaximumImageDimension = 8192;
    static constexpr int StatisticsInterval = 10000;
    static constexpr int HostStateConnectTimeout = 3000;

    HttpApiController(const HttpApiConfiguration& configuration, QObject* parent);
    ~HttpApiController() override;

    const HttpApiConfiguration& configuration() const
    {
        return m_configuration;
    }

    // Authentication
    Response getAuthenticationMethods(const Request& request, const QString& host);
    Response performAuthentication(const Request& request, const QString& host);
    Response closeConnection(const Request& request, const QString& host);

    // Computer resources
    Response getHostState(const Request& request, const QString& host);
    Response getFramebuffer(const Request& request);
    Response listFeatures(const Request& request);
    Response getFeatureStatus(const Request& request, const QString& featureUid);
    Response setFeatureStatus(const Request& request, const QString& featureUid);
    Response getUserInfo(const Request& request);
    Response getSessionInfo(const Request& request);

    Response debugSleep(const Request& request, const int& seconds);

    Response checkConnection(const Request& request);
    // The connection with its interface locked; the caller unlocks it.
    QSharedPointer<HttpApiConnection> lookupConnection(const Request& request);
    void publishConnection(QUuid connectionUid, const QSharedPointer<HttpApiConnection>& connection);
    void removeConnection(QUuid connectionUid);
    Response checkFeature(const QString& featureUid) const;

    // A connection whose interface and timers live on the worker thread and which is destroyed
    // there, whichever thread lets go of it last.
    QSharedPointer<HttpApiConnection> makeSharedConnection(const QString& host,
                                                           HttpApiAuthenticationProxy* authenticationProxy);

    static QByteArray headerValue(const Request& request, const QByteArray& name);
    static QString errorString(Error error);
    static QString keyName(Key key);
    static QSize framebufferSize(int requestedWidth, int requestedHeight, QSize framebufferSize);
    // Connections are named in logs and pages by this, never by their uid, which is a credential.
    static QString connectionDigest(QUuid connectionUid);

    void runInWorkerThread(const std::function<void()>& function);
    void postToWorkerThread(const std::function<void()>& function);

    // Counters and the rates of the last statistics period.
    int apiRequestCount() const { return m_apiRequests.loadRelaxed(); }
    int framebufferRequestCount() const { return m_framebufferRequests.loadRelaxed(); }
    int framebufferUpdateCount() const { return m_framebufferUpdates.loadRelaxed(); }
    int apiRequestRate() const { return m_apiRequestRate; }
    int framebufferRequestRate() const { return m_framebufferRequestRate; }
    int framebufferUpdateRate() const { return m_framebufferUpdateRate; }
    int connectionCount() const;
    // Called by the statistics timer; tests call it to end a period.
    void updateStatistics();

    QString statisticsInformation() const;
    QString connectionsInformation() const;

private:
    void countApiRequest()
    {
        m_apiRequests.fetchAndAddRelaxed(1);
    }

    // The part of POST authentication after the limit check.
    Response authenticate(const Request& request, const QString& host, QUuid connectionUid);
    // The connection named by the request, looked up and locked, or the error to answer.
    QSharedPointer<HttpApiConnection> connectionForRequest(const Request& request, Response& error);
    void expireConnection(QUuid connectionUid, const char* reason);
    void deleteConnection(HttpApiConnection* connection);

    const HttpApiConfiguration& m_configuration;

    QMap<QUuid, QSharedPointer<HttpApiConnection>> m_connections;
    mutable QReadWriteLock m_connectionsLock{QReadWriteLock::Recursive};

    // Authentications between the limit check and publication count against the limit too.
    QAtomicInt m_authenticationsInFlight{0};

    // This API's handshakes with one computer, a few at a time and in the order they came: all of
    // them come from this machine's one address, and a computer lets each address have only a few
    // handshakes pending, so a flood of requests must not make it turn away the next client.
    class HandshakeLanes
    {
    public:
        static constexpr int LanesPerHost = 4;

        // False when no lane became free within the time.
        bool acquire(const QString& host, int timeout);
        void release(const QString& host);

    private:
        struct Host
        {
            int active{0};
            QList<quint64> waiting;
        };

        QMutex m_mutex;
        QWaitCondition m_condition;
        QHash<QString, Host> m_hosts;
        quint64 m_nextTicket{0};
    };

    // A lane held until the handshake it was taken for has ended.
    class HandshakeLane
    {
    public:
        HandshakeLane(HandshakeLanes& lanes, const QString& host, int timeout);
        ~HandshakeLane();
        HandshakeLane(const HandshakeLane&) = delete;
        HandshakeLane& operator=(const HandshakeLane&) = delete;

        bool isHeld() const
        {
            return m_held;
        }
        void release();

    private:
        HandshakeLanes& m_lanes;
        const QString m_host;
        bool m_held;
    };

    HandshakeLanes m_handshakeLanes;

    QThread m_workerThread;
    QObject* m_worker;

    QTimer m_statisticsTimer;
    QAtomicInt m_apiRequests{0};
    QAtomicInt m_framebufferRequests{0};
    QAtomicInt m_framebufferUpdates{0};
    int m_lastApiRequests{0};
    int m_lastFramebufferRequests{0};
    int m_lastFramebufferUpdates{0};
    int m_apiRequestRate{0};
    int m_framebufferRequestRate{0};
    int m_framebufferUpdateRate{0};
};
