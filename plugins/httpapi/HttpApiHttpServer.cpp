/*
 * Puts the controller behind an HTTP or HTTPS listener. The listener caps its open sockets and
 * idle time, and the routes are bound to it. Each routed request is turned into a controller
 * request on the server thread and refused at once if every request thread is busy. Otherwise it
 * runs on a thread pool sized to the connection limit, and the answer travels back to the server
 * thread through the event queue, written only if the client's socket still exists. Controller
 * responses become JSON bodies with error objects and status codes, or raw bytes for binary data.
 * Debug logging hides credentials and connection uids.
 */
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSysInfo>

#include "CorlanCore.h"
#include "Filesystem.h"
#include "HostAddress.h"
#include "HttpApiConfiguration.h"
#include "HttpApiHttpServer.h"
#include "HttpApiListener.h"
#include "ProcessHelper.h"

namespace
{

const auto jsonContentType = QByteArrayLiteral("application/json");

// How long a socket may wait for our answer without a byte moving: three waits of an
// authentication and some slack.
int answerTimeout(const HttpApiConfiguration& configuration)
{
    // With an authentication timeout of 15 s this gives (45 + 5) * 1000 = 50000 ms.
    return (configuration.connectionAuthenticationTimeout() * 3 + 5) * 1000;
}

// Room for every request thread's socket and for keep-alive sockets beside them.
int maximumSockets(const HttpApiConfiguration& configuration)
{
    // A connection limit of 10 allows 40 sockets.
    return 4 * configuration.connectionLimit();
}

QHttpServerResponse::StatusCode statusCode(HttpApiController::Error error)
{
    using Error = HttpApiController::Error;
    using Status = QHttpServerResponse::StatusCode;
    // InvalidData, InvalidFeature, InvalidCredentials and AuthMethodNotAvailable are handled by
    // the default branch and answered with Bad Request.
    switch (error) {
    case Error::NoError: return Status::Ok;
    case Error::InvalidConnection:
    case Error::AuthenticationFailed: return Status::Unauthorized;
    case Error::ConnectionLimitReached: return Status::TooManyRequests;
    case Error::ConnectionTimedOut: return Status::RequestTimeout;
    case Error::UnsupportedImageFormat:
    case Error::FramebufferNotAvailable: return Status::ServiceUnavailable;
    case Error::FramebufferEncodingError: return Status::InternalServerError;
    case Error::ProtocolMismatch: return Status::NotImplemented;
    default: break;
    }
    return Status::BadRequest;
}

const char* methodTag(HttpApiHttpServer::Method method)
{
    switch (method) {
    case HttpApiHttpServer::Method::Get: return "[REQ] [GET]";
    case HttpApiHttpServer::Method::Post: return "[REQ] [POST]";
    case HttpApiHttpServer::Method::Put: return "[REQ] [PUT]";
    case HttpApiHttpServer::Method::Delete: return "[REQ] [DELETE]";
    }
    return "";
}

// A socket turned away at the cap hears what a request refused for want of a request thread hears.
void setRefusal(HttpApiSocketLimits* limits)
{
    // An empty request is enough because convertResponse uses the request only for logging.
    const auto refusal = HttpApiHttpServer::convertResponse(
        {}, HttpApiController::Response(HttpApiController::Error::ConnectionLimitReached));
    limits->setRefusal(refusal.mimeType(), refusal.data());
}

QHttpServerResponse fallbackResponse()
{
    return QHttpServerResponse(QByteArrayLiteral("text/plain"),
                               QByteArrayLiteral("Invalid command or non-matching HTTP method"),
                               QHttpServerResponse::StatusCode::NotFound);
}

// A body is logged up to this many characters.
constexpr qsizetype MaximumLoggedBody = 1024;

QString shortened(const QString& text, qsizetype size)
{
    // The size compared is the text's, while the size reported is the one passed in: a 3000-byte
    // body logs 1024 characters and "... (3000 bytes)".
    return text.size() <= MaximumLoggedBody
               ? text
               : text.left(MaximumLoggedBody) + QStringLiteral("... (%1 bytes)").arg(size);
}

// Credentials never reach the log.
QString redactedBody(const QByteArray& body)
{
    // Parsed JSON objects are written back compactly, so the logged text can differ in spacing
    // from what was received.
    const auto document = QJsonDocument::fromJson(body);
    if (document.isObject()) {
        auto object = document.object();
        // Only a top-level credentials entry is replaced, and the rest of the object is logged as
        // it was.
        if (object.contains(QStringLiteral("credentials"))) {
            object.insert(QStringLiteral("credentials"), QStringLiteral("<redacted>"));
        }
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    // A body that is not a JSON object is hidden whole if the word appears anywhere in it.
    if (body.contains("credentials")) {
        return QStringLiteral("<redacted>");
    }
    return QString::fromUtf8(body);
}

// The body as the debug log shows it: credentials never reach the log, and a long body is cut.
QString loggableBody(const QByteArray& body)
{
    return shortened(redactedBody(body), body.size());
}

// The headers as the debug log shows them: a connection uid is a credential and appears as its digest.
QString loggableHeaders(HttpApiController::Headers headers)
{
    // The headers are taken by value, so the request's own headers keep the real uid.
    for (auto& header : headers) {
        if (header.first.compare("Connection-Uid", Qt::CaseInsensitive) == 0) {
            header.second = HttpApiController::connectionDigest(QUuid::fromString(QString::fromUtf8(header.second)))
                                .toUtf8();
        }
    }
    return HttpApiHttpServer::headersToJson(headers);
}

}

HttpApiHttpServer::HttpApiHttpServer(const HttpApiConfiguration& configuration, QObject* parent) :
    QObject(parent),
    m_configuration(configuration),
    m_controller(new HttpApiController(configuration, this)),
    m_httpServer(new QHttpServer(this)),
    m_debugRoutes(qEnvironmentVariableIsSet("CORLAN_HTTPAPI_DEBUG"))
{
    // Request threads are capped at the connection limit, and dispatch refuses requests at that
    // same count.
    m_requestPool.setMaxThreadCount(m_configuration.connectionLimit());
}

HttpApiHttpServer::~HttpApiHttpServer()
{
    // No request may reach the routes any more, none may outlive the controller it calls.
    delete m_httpServer;
    m_httpServer = nullptr;
    // Tasks already running may still call the controller, so it is deleted only after the pool
    // has drained.
    m_requestPool.waitForDone();
    delete m_controller;
    m_controller = nullptr;
}

bool HttpApiHttpServer::start()
{
    // Both are null once the destructor has run.
    if (m_httpServer == nullptr || m_controller == nullptr) {
        return false;
    }

    const auto port = m_configuration.httpServerPort();

    if (m_configuration.httpsEnabled()) {
        if (!setupTls()) {
            return false;
        }
    } else {
        // The plain listener is parented to the HTTP server, while the TLS one made in setupTls is
        // parented to this object.
        auto* listeningSocket = new HttpApiTcpServer(maximumSockets(m_configuration),
                                                     m_configuration.connectionIdleTimeout() * 1000,
                                                     answerTimeout(m_configuration), m_httpServer);
        setRefusal(listeningSocket->limits());
        m_listeningSocket = listeningSocket;
    }

    // The socket listens on all addresses before the HTTP server is bound to it, and the state is
    // read again after binding.
    bool listening = m_listeningSocket->listen(QHostAddress::Any, quint16(port));
    if (listening) {
        m_httpServer->bind(m_listeningSocket);
        listening = m_listeningSocket->isListening();
    }
    if (!listening) {
        vCritical() << "can't listen at port" << port;
        return false;
    }

    // Routes are added only once listening succeeded; start then reports whether all of them were
    // accepted.
    const auto routesAdded = addRoutes();

    vInfo() << "listening at port" << port;

    return routesAdded;
}

bool HttpApiHttpServer::addRoutes()
{
    using C = HttpApiController;

    // Each route is attempted even after one fails, and any failure makes the result false.
    bool result = true;
    result &= addRoute<Method::Get, QString>(QStringLiteral("hoststate/<arg>"), &C::getHostState);
    result &= addRoute<Method::Get, QString>(QStringLiteral("authentication/"), &C::getAuthenticationMethods);
    result &= addRoute<Method::Post, QString>(QStringLiteral("authentication/<arg>"), &C::performAuthentication);
    result &= addRoute<Method::Delete, QString>(QStringLiteral("authentication/<arg>"), &C::closeConnection);
    result &= addRoute<Method::Get>(QStringLiteral("framebuffer"), &C::getFramebuffer);
    result &= addRoute<Method::Get>(QStringLiteral("feature"), &C::listFeatures);
    result &= addRoute<Method::Get, QString>(QStringLiteral("feature/<arg>"), &C::getFeatureStatus);
    result &= addRoute<Method::Put, QString>(QStringLiteral("feature/<arg>"), &C::setFeatureStatus);
    result &= addRoute<Method::Get>(QStringLiteral("user"), &C::getUserInfo);
    result &= addRoute<Method::Get>(QStringLiteral("session"), &C::getSessionInfo);

    if (m_debugRoutes) {
        // The router's own integer conversion wraps numbers beyond the int range: the number is
        // read here, where one that does not fit becomes 0, and what is no number still finds
        // no route.
        const auto sleepPath = QStringLiteral("debug/sleep/<arg>");
        result &= m_httpServer->route(
            QStringLiteral("/api/v1/%1").arg(sleepPath), routerMethod(Method::Get),
            [this, sleepPath](QString argument, const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                // The pattern is anchored, so "12abc" and "" find no route, while "-5" passes and
                // is clamped to 0 by debugSleep.
                static const QRegularExpression integer(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?\\d+")));
                if (!integer.match(argument).hasMatch()) {
                    fallbackResponse().write(std::move(responder));
                    return;
                }
                // A number too large for int, such as "99999999999", matches the pattern but
                // becomes 0 here.
                const auto seconds = sleepSeconds(argument);
                dispatch(Method::Get, sleepPath, request, std::move(responder),
                         [seconds](HttpApiController* controller, const HttpApiController::Request& r) {
                             return controller->debugSleep(r, seconds);
                         });
            });
        // The info page is answered on the server thread without going through dispatch, so it
        // bypasses the request limit and the API request counter.
        result &= m_httpServer->route(QStringLiteral("/api/v1/debug/info"), QHttpServerRequest::Method::AnyKnown,
                                      [this]() { return QHttpServerResponse(debugInformation().toUtf8()); });
    }

    // The catch-all is registered last, so each route above is tried before it and any other path
    // or method gets the plain 404.
    result &= m_httpServer->route(QStringLiteral(".*"), QHttpServerRequest::Method::AnyKnown,
                                  []() { return fallbackResponse(); });

    return result;
}

bool HttpApiHttpServer::setupTls()
{
    const auto* filesystem = CorlanCore::instance()->filesystem();

    // A missing file and an unreadable one are logged differently, and either ends the TLS setup.
    const auto openFile = [](QFile& file, const char* what) {
        if (!file.exists()) {
            vCritical() << what << file.fileName() << "does not exist";
            return false;
        }
        if (!file.open(QFile::ReadOnly)) {
            vCritical() << what << file.fileName() << "is not readable";
            return false;
        }
        return true;
    };

    QFile certificateFile(filesystem->expandPath(m_configuration.tlsCertificateFile()));
    if (!openFile(certificateFile, "TLS certificate file")) {
        return false;
    }
    const auto certificates = QSslCertificate::fromData(certificateFile.readAll(), QSsl::Pem);
    if (certificates.isEmpty() || certificates.first().isNull()) {
        vCritical() << certificateFile.fileName() << "does not contain a valid TLS certificate";
        return false;
    }

    QFile keyFile(filesystem->expandPath(m_configuration.tlsPrivateKeyFile()));
    if (!openFile(keyFile, "TLS private key file")) {
        return false;
    }
    const auto keyData = keyFile.readAll();
    QSslKey privateKey;
    // A PEM key is tried as RSA, then EC, then DH, and the first one that parses is used.
    for (const auto algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dh}) {
        privateKey = QSslKey(keyData, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!privateKey.isNull()) {
            break;
        }
    }
    if (privateKey.isNull()) {
        vCritical() << keyFile.fileName() << "contains an invalid or unsupported TLS private key";
        return false;
    }

    auto configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificates.first());
    configuration.setPrivateKey(privateKey);
    // The page promises TLS 1.3.
    configuration.setProtocol(QSsl::TlsV1_3OrLater);

    // Socket cap, idle timeout and answer timeout are the same as for the plain listener.
    auto* listeningSocket = new HttpApiTlsServer(configuration, maximumSockets(m_configuration),
                                                 m_configuration.connectionIdleTimeout() * 1000,
                                                 answerTimeout(m_configuration), this);
    setRefusal(listeningSocket->limits());
    m_listeningSocket = listeningSocket;

    return true;
}

QHttpServerRequest::Method HttpApiHttpServer::routerMethod(Method method)
{
    switch (method) {
    case Method::Get: return QHttpServerRequest::Method::Get;
    case Method::Post: return QHttpServerRequest::Method::Post;
    case Method::Put: return QHttpServerRequest::Method::Put;
    case Method::Delete: return QHttpServerRequest::Method::Delete;
    }
    // Reached only for a value outside the four methods.
    return QHttpServerRequest::Method::Unknown;
}

void HttpApiHttpServer::dispatch(Method method, const QString& path, const QHttpServerRequest& request,
                                 QHttpServerResponder&& responder, const Task& task)
{
    // Headers, body and peer address are copied on the server thread, so the pool task never
    // touches the QHttpServerRequest.
    HttpApiController::Request apiRequest{path, request.headers(), dataFromRequest(method, request),
                                          request.remoteAddress()};

    // Only this thread admits requests, so nothing can take the free place in between.
    if (m_activeRequests.loadAcquire() >= m_requestPool.maxThreadCount()) {
        // A refused request gets the same Too Many Requests error body as any other
        // connection-limit answer.
        convertResponse(apiRequest, HttpApiController::Response(HttpApiController::Error::ConnectionLimitReached))
            .write(std::move(responder));
        return;
    }

    // The HTTP library's own hand-over of a pending answer is not safe while requests finish on
    // other threads: the answer comes back to this thread through the event queue instead. The
    // responder writes to nothing but its socket, which the library deletes on this thread once the
    // client has gone, so the guard is checked here before anything is written.
    QPointer<QTcpSocket> socket(responder.socket());
    // Responder and response are move-only, while a task held in std::function must be copyable,
    // so both are kept behind shared pointers.
    auto pendingResponder = std::make_shared<QHttpServerResponder>(std::move(responder));
    // The count rises before the task is queued, so the next check on this thread already sees the
    // place as taken.
    m_activeRequests.fetchAndAddOrdered(1);
    m_requestPool.start([this, apiRequest, task, socket, pendingResponder]() {
        auto response = std::make_shared<QHttpServerResponse>(convertResponse(apiRequest, task(m_controller, apiRequest)));
        // The place is freed as soon as the controller has answered, before the answer has been
        // written on the server thread.
        m_activeRequests.fetchAndSubOrdered(1);
        QMetaObject::invokeMethod(
            this,
            [socket, pendingResponder, response]() {
                // If the client has gone, the responder is dropped with the last shared pointer
                // and nothing is written.
                if (socket) {
                    response->write(std::move(*pendingResponder));
                }
            },
            Qt::QueuedConnection);
    });
}

QVariantMap HttpApiHttpServer::dataFromRequest(Method method, const QHttpServerRequest& request)
{
    // Only POST and PUT read a body; GET and DELETE take their data from the query string.
    const auto readsBody = method == Method::Post || method == Method::Put;

    if (CorlanCore::isDebugging()) {
        auto line = qDebug().noquote();
        line << "[HttpAPI]" << methodTag(method) << request.url().toString(QUrl::PrettyDecoded)
             << loggableHeaders(request.headers());
        if (readsBody) {
            line << loggableBody(request.body());
        }
    }

    QVariantMap data;
    // A body that is not a JSON object, such as an array or invalid text, yields an empty map.
    if (readsBody) {
        const auto document = QJsonDocument::fromJson(request.body());
        if (document.isObject()) {
            data = document.object().toVariantMap();
        }
    } else {
        // A repeated query key keeps its last value: "?width=640&width=800" gives "800".
        for (const auto& item : request.query().queryItems(QUrl::PrettyDecoded)) {
            data[item.first] = item.second;
        }
    }
    return data;
}

QHttpServerResponse HttpApiHttpServer::convertResponse(const HttpApiController::Request& request,
                                                       const HttpApiController::Response& response)
{
    const auto debugging = CorlanCore::isDebugging();

    if (response.error != HttpApiController::Error::NoError) {
        // The code is the enum's position, so ConnectionLimitReached is sent as 7 with status 429.
        QJsonObject error{{QStringLiteral("code"), int(response.error)},
                          {QStringLiteral("message"), HttpApiController::errorString(response.error)}};
        if (!response.details.isEmpty()) {
            error[QStringLiteral("details")] = response.details;
        }
        const auto status = statusCode(response.error);
        if (debugging) {
            qDebug() << "[HttpAPI]" << "[RESP] [ERROR]" << request.path << error << int(status);
        }
        return QHttpServerResponse(jsonContentType,
                                   QJsonDocument(QJsonObject{{QStringLiteral("error"), error}})
                                       .toJson(QJsonDocument::Compact),
                                   status);
    }

    // Non-empty binary data takes precedence over the list and map.
    if (!response.binary.isEmpty()) {
        if (debugging) {
            qDebug().noquote() << "[HttpAPI]" << "[RESP]" << request.path << loggableHeaders(request.headers)
                               << "[binary data]";
        }
        return QHttpServerResponse(response.binary);
    }

    // A non-empty list is sent as an array; otherwise the map is sent, and an empty map gives
    // "{}".
    const auto body = response.list.isEmpty()
                          ? QJsonDocument(QJsonObject::fromVariantMap(response.map)).toJson(QJsonDocument::Compact)
                          : QJsonDocument(QJsonArray::fromVariantList(response.list)).toJson(QJsonDocument::Compact);
    if (debugging) {
        auto loggedMap = response.map;
        const auto connectionUid = QStringLiteral("connection-uid");
        // Only the logged copy gets the digest, while the client still receives the uid itself.
        if (loggedMap.contains(connectionUid)) {
            loggedMap[connectionUid] =
                HttpApiController::connectionDigest(QUuid::fromString(loggedMap[connectionUid].toString()));
        }
        const auto loggedBody = response.list.isEmpty() ? QJsonDocument(QJsonObject::fromVariantMap(loggedMap))
                                                        : QJsonDocument(QJsonArray::fromVariantList(response.list));
        qDebug().noquote() << "[HttpAPI]" << "[RESP]" << request.path << loggableHeaders(request.headers)
                           << QString::fromUtf8(loggedBody.toJson(QJsonDocument::Compact));
    }
    return QHttpServerResponse(jsonContentType, body);
}

int HttpApiHttpServer::sleepSeconds(const QString& argument)
{
    bool ok = false;
    const auto seconds = argument.toInt(&ok);
    // Any text toInt rejects, including out-of-range numbers, becomes 0.
    return ok ? seconds : 0;
}

QString HttpApiHttpServer::headersToJson(const HttpApiController::Headers& headers)
{
    QJsonArray array;
    // Names and values alternate in one flat array: ["Host","a","Accept","b"].
    for (const auto& header : headers) {
        array.append(QString::fromUtf8(header.first));
        array.append(QString::fromUtf8(header.second));
    }
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QString HttpApiHttpServer::debugInformation() const
{
    const QString system =
        QStringLiteral("Corlan HttpAPI server version: %1<br/>\n").arg(CorlanCore::versionString()) +
        QStringLiteral("Local hostname: %1<br/>\n").arg(HostAddress::localFQDN().toHtmlEscaped()) +
        QStringLiteral("Operating system: %1 %2 %3<br/>\n")
            .arg(QSysInfo::prettyProductName().toHtmlEscaped(), QSysInfo::productType().toHtmlEscaped(),
                 QSysInfo::productVersion().toHtmlEscaped()) +
        QStringLiteral("Kernel: %1 %2<br/>\n")
            .arg(QSysInfo::kernelType().toHtmlEscaped(), QSysInfo::kernelVersion().toHtmlEscaped());

    // The page is built on the server thread, which serves nothing else meanwhile.
    const auto limits = QStringLiteral("<pre>%1</pre>\n")
                            .arg(QString::fromUtf8(ProcessHelper(QStringLiteral("prlimit"), {}, DebugProgramTimeout)
                                                       .runAndReadAll())
                                     .toHtmlEscaped());

    // Busy and maximum thread counts come from the request pool, followed by the controller's
    // counters, rates and connection count.
    const QString statistics = QStringLiteral("Number of active HTTP server threads: %1 / %2\n<br/>")
                                .arg(m_requestPool.activeThreadCount())
                                .arg(m_requestPool.maxThreadCount()) +
                            m_controller->statisticsInformation();

    return QStringLiteral("<!DOCTYPE html>\n"
                          "<html lang=\"en-US\">\n"
                          "<head>\n"
                          "<meta http-equiv=\"content-type\" content=\"text/html; charset=utf-8\">\n"
                          "<title>Corlan HttpAPI Debug Information</title>\n"
                          "</head>\n"
                          "<body>\n"
                          "<h1>Corlan HttpAPI Debug Information</h1>\n"
                          "<h2>System</h2>\n"
                          "%1\n"
                          "<h2>Process limits</h2>\n"
                          "%2\n"
                          "<h2>Statistics</h2>\n"
                          "%3<h2>Client connection details</h2>\n"
                          "%4</body>\n"
                          "</html>")
        .arg(system, limits, statistics, m_controller->connectionsInformation());
}
