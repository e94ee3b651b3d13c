#pragma once

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "TestProgram.h"
#include "FreePort.h"

// A running "corlan-cli httpapi runserver" and curl against it.
namespace HttpApiTestSupport
{

using FreePort::freePort;

// Copies the built plug-in into the test's plug-in folder.
inline bool addPlugin(const CoreTestSupport::PluginFolder& folder)
{
    const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
    const auto target = QDir(folder.path()).filePath(QStringLiteral("httpapi.so"));
    return QFile::exists(target) || QFile::copy(builtPlugins.filePath(QStringLiteral("httpapi.so")), target);
}

// Stores the section's keys (key -> value) over a fresh configuration.
inline void configure(const QVariantMap& values,
                      const std::function<void(CorlanConfiguration&)>& change = {})
{
    CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
        for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
            configuration.setValue(it.key(), it.value(), QStringLiteral("HttpAPI"));
        }
        if (change) {
            change(configuration);
        }
    });
}

struct CurlResult
{
    int status{0};
    QByteArray contentType;
    QByteArray body;
    int exitCode{-1};
};

// One request with curl; the status and content type are read from its write-out line.
inline CurlResult curl(const QStringList& arguments, int timeout = 30000)
{
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-w"),
                                                      QStringLiteral("\n%{http_code} %{content_type}")} +
                                              arguments);
    CurlResult result;
    if (!process.waitForFinished(timeout)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitCode();
    const auto output = process.readAllStandardOutput();
    const auto lineStart = output.lastIndexOf('\n');
    result.body = output.left(lineStart);
    const auto meta = output.mid(lineStart + 1);
    const auto blank = meta.indexOf(' ');
    result.status = meta.left(blank).toInt();
    result.contentType = blank < 0 ? QByteArray() : meta.mid(blank + 1);
    return result;
}

// One request on a socket of its own and the answer to it, as far as it came.
struct Exchange
{
    // More than any answer of the API: the socket is given up and the exchange counts as failed.
    static constexpr qsizetype Limit = 64 << 20;

    QByteArray received;
    bool closed{false};
    bool overflowed{false};
    // Milliseconds from the start of the exchanges until the whole answer was there; -1 until then.
    qint64 answeredAfter{-1};
    // Neither answered nor closed when the time was up.
    bool timedOut{false};

    int status() const
    {
        if (overflowed || !received.startsWith("HTTP/1.")) {
            return 0;
        }
        return received.mid(9, 3).toInt();
    }

    QByteArray body() const
    {
        const auto end = received.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : received.mid(end + 4);
    }

    // The whole answer is there: its headers and as much body as they announce.
    bool complete() const
    {
        const auto end = received.indexOf("\r\n\r\n");
        if (end < 0) {
            return false;
        }
        const auto headers = received.left(end).toLower();
        const auto at = headers.indexOf("content-length:");
        if (at < 0) {
            return closed;
        }
        const auto lineEnd = headers.indexOf('\r', at);
        const auto length = headers.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toLongLong();
        return received.size() - end - 4 >= length;
    }
};

// A TLS client configuration that trusts the given certificate file.
inline QSslConfiguration trusting(const QString& certificateFile)
{
    auto configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslCertificate::fromPath(certificateFile));
    return configuration;
}

// Sends every request at once, each on a socket of its own (TLS when a configuration is given),
// and waits until each is answered or closed, or the time is up.
inline QList<Exchange> exchangeInParallel(quint16 port, const QList<QByteArray>& requests,
                                          const std::optional<QSslConfiguration>& tls = {}, int timeout = 120000)
{
    QList<Exchange> exchanges(requests.size());
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QElapsedTimer sinceStart;
    sinceStart.start();
    for (qsizetype i = 0; i < requests.size(); ++i) {
        auto& exchange = exchanges[i];
        const auto& request = requests[i];
        if (tls) {
            auto socket = std::make_unique<QSslSocket>();
            socket->setSslConfiguration(*tls);
            auto* raw = socket.get();
            QObject::connect(raw, &QSslSocket::encrypted, raw, [raw, request]() { raw->write(request); });
            raw->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            sockets.push_back(std::move(socket));
        } else {
            auto socket = std::make_unique<QTcpSocket>();
            auto* raw = socket.get();
            QObject::connect(raw, &QTcpSocket::connected, raw, [raw, request]() { raw->write(request); });
            raw->connectToHost(QHostAddress::LocalHost, port);
            sockets.push_back(std::move(socket));
        }
        auto* raw = sockets.back().get();
        QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, &exchange, &sinceStart]() {
            // No more than is there: a read sets aside room for all it may take.
            exchange.received +=
                raw->read(std::min<qint64>(raw->bytesAvailable(), Exchange::Limit + 1 - exchange.received.size()));
            if (exchange.answeredAfter < 0 && exchange.complete()) {
                exchange.answeredAfter = sinceStart.elapsed();
            }
            if (exchange.received.size() > Exchange::Limit) {
                exchange.overflowed = true;
                exchange.closed = true;
                raw->disconnect();
                raw->abort();
            }
        });
        QObject::connect(raw, &QTcpSocket::disconnected, raw, [&exchange]() { exchange.closed = true; });
        QObject::connect(raw, &QTcpSocket::errorOccurred, raw, [&exchange]() { exchange.closed = true; });
    }
    const auto settled = [](const Exchange& exchange) { return exchange.closed || exchange.complete(); };
    if (!QTest::qWaitFor([&]() { return std::all_of(exchanges.begin(), exchanges.end(), settled); }, timeout)) {
        for (auto& exchange : exchanges) {
            exchange.timedOut = !settled(exchange);
        }
    }
    for (auto& socket : sockets) {
        socket->disconnect();
        socket->abort();
    }
    return exchanges;
}

// How long the servers of the load tests wait for a computer's authentication, in seconds.
constexpr int AuthenticationTimeout = 4;

inline QByteArray request(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
                          const QByteArray& connectionUid = {})
{
    QByteArray text = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!connectionUid.isEmpty()) {
        text += "Connection-Uid: " + connectionUid + "\r\n";
    }
    if (!body.isNull()) {
        text += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

inline QString statuses(const QList<Exchange>& exchanges)
{
    QStringList list;
    for (const auto& exchange : exchanges) {
        list.append(exchange.timedOut ? QStringLiteral("timed-out") : QString::number(exchange.status()));
    }
    return list.join(QLatin1Char(' '));
}

// The body of an authentication with a key file under the name "teacher".
inline QByteArray credentialsBody(const QString& keyData)
{
    const QJsonObject body{{QStringLiteral("method"), QStringLiteral("0c69b301-81b4-42d6-8fae-128cdd113314")},
                           {QStringLiteral("credentials"), QJsonObject{{QStringLiteral("keyname"), QStringLiteral("teacher")},
                                                                       {QStringLiteral("keydata"), keyData}}}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Authenticates with the key; the connection uid, or empty.
inline QByteArray openConnection(quint16 port, const QString& keyData, const std::optional<QSslConfiguration>& tls = {},
                                 QByteArray* received = nullptr)
{
    const auto answer =
        exchangeInParallel(port, {request("POST", "/api/v1/authentication/127.0.0.1", credentialsBody(keyData))}, tls)
            .first();
    if (received) {
        *received = answer.received;
    }
    const auto uid =
        QJsonDocument::fromJson(answer.body()).object().value(QStringLiteral("connection-uid")).toString().toUtf8();
    return answer.status() == 200 ? uid : QByteArray();
}

// The resident memory of a process in KiB, from /proc.
inline qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QFile::ReadOnly)) {
        return -1;
    }
    for (const auto& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLongLong();
        }
    }
    return -1;
}

class RunningServer
{
public:
    // How long the module may take to start on a loaded machine.
    static constexpr int StartupTimeout = 120000;

    RunningServer() = default;
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    ~RunningServer()
    {
        stop();
    }

    // Starts the module and waits for its "running" line or its end.
    bool start(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProgram(TestProgram::path(QStringLiteral("corlan-cli")));
        m_process.setArguments({QStringLiteral("httpapi"), QStringLiteral("runserver")});
        m_process.start();
        if (!m_process.waitForStarted(StartupTimeout)) {
            return false;
        }
        if (!QTest::qWaitFor(
                [this]() {
                    m_output += m_process.readAllStandardOutput();
                    return m_output.contains("running at port") || m_process.state() == QProcess::NotRunning;
                },
                StartupTimeout)) {
            qWarning() << "no \"running at port\" line within" << StartupTimeout << "ms";
            return false;
        }
        m_output += m_process.readAllStandardOutput();
        return m_output.contains("running at port");
    }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    QProcess& process()
    {
        return m_process;
    }

    QByteArray output()
    {
        m_output += m_process.readAllStandardOutput();
        return m_output;
    }

    QByteArray errors()
    {
        m_errors += m_process.readAllStandardError();
        return m_errors;
    }

private:
    QProcess m_process;
    QByteArray m_output;
    QByteArray m_errors;
};

}
