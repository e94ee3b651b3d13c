#pragma once

#include <QFuture>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QThreadPool>
#include <QtConcurrent>

#include "HttpApiController.h"

class HttpApiConfiguration;
class QTcpServer;

// The HTTP API's server: the listening socket, the route table, the request pool on which the
// controller's operations run, and the conversion of their answers into HTTP responses.
class HttpApiHttpServer : public QObject
{
    Q_OBJECT
public:
    enum class Method {
        Get,
        Post,
        Put,
        Delete
    };

    // "prlimit" of the debug page runs on the server thread: it gets this long.
    static constexpr int DebugProgramTimeout = 2000;

    HttpApiHttpServer(const HttpApiConfiguration& configuration, QObject* parent = nullptr);
    ~HttpApiHttpServer() override;

    bool start();

    QHttpServer* httpServer() const
    {
        return m_httpServer;
    }

    QThreadPool* requestPool()
    {
        return &m_requestPool;
    }

    HttpApiController* controller() const
    {
        return m_controller;
    }

    QTcpServer* listeningSocket() const
    {
        return m_listeningSocket;
    }

    static QVariantMap dataFromRequest(Method method, const QHttpServerRequest& request);
    static QHttpServerResponse convertResponse(const HttpApiController::Request& request,
                                               const HttpApiController::Response& response);
    static QString headersToJson(const HttpApiController::Headers& headers);
    // The seconds of the debug sleep route: a number beyond the int range reads as 0.
    static int sleepSeconds(const QString& argument);

    QString debugInformation() const;

private:
    template<Method M, typename... Arg>
    bool addRoute(const QString& path,
                  HttpApiController::Response (HttpApiController::*operation)(const HttpApiController::Request&,
                                                                              const Arg&...))
    {
        const auto pattern = QStringLiteral("/api/v1/%1").arg(path);
        return m_httpServer->route(pattern, routerMethod(M),
                                   [this, path, operation](Arg... argument, const QHttpServerRequest& request,
                                                           QHttpServerResponder&& responder) {
                                       dispatch(M, path, request, std::move(responder),
                                                [operation, argument...](HttpApiController* controller,
                                                                         const HttpApiController::Request& r) {
                                                    return (controller->*operation)(r, argument...);
                                                });
                                   });
    }

    using Task = std::function<HttpApiController::Response(HttpApiController*, const HttpApiController::Request&)>;
    // The answer is written on this object's thread once the task has run on the request pool, and
    // only while the socket still exists.
    void dispatch(Method method, const QString& path, const QHttpServerRequest& request,
                  QHttpServerResponder&& responder, const Task& task);

    static QHttpServerRequest::Method routerMethod(Method method);
    bool setupTls();
    bool addRoutes();

    const HttpApiConfiguration& m_configuration;
    QThreadPool m_requestPool;
    HttpApiController* m_controller;
    QHttpServer* m_httpServer;
    QTcpServer* m_listeningSocket{nullptr};
    const bool m_debugRoutes;
    // Requests admitted and not yet answered: a pool thread that has just finished a task may
    // still count as active, which must not refuse the next request.
    QAtomicInt m_activeRequests{0};
};
