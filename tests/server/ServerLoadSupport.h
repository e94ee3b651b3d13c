#pragma once

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QtEndian>
#include <QtTest>

#include <memory>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "RawMaster.h"
#include "ServerTestSupport.h"
#include "TestEnvironment.h"
#include "VariantArrayMessage.h"

// corlan-server as a process of its own with the offscreen VNC server, and what the tests that
// load it send and read.
namespace ServerLoad
{

using AuthType = RfbCorlanAuth::Type;
using Method = CorlanCore::AuthenticationMethod;

using ServerTest::Timeout;
constexpr qint64 MiB = 1024 * 1024;
// The pending-bytes limit of one master.
constexpr qint64 Cap = 64 * MiB;
inline const QUuid offscreenVncServerUid(QStringLiteral("f626f759-7691-45c0-bd4a-37171d98d219"));

// The offscreen screen the server serves.
constexpr int ScreenWidth = 640;
constexpr int ScreenHeight = 480;

inline quint16 freePort()
{
    return quint16(ServerTest::freeLocalPort());
}

inline QByteArray setEncodings(const QList<quint32>& encodings)
{
    QByteArray message(4 + 4 * encodings.size(), 0);
    auto* data = reinterpret_cast<uchar*>(message.data());
    data[0] = 2;
    qToBigEndian<quint16>(quint16(encodings.size()), data + 2);
    for (int i = 0; i < encodings.size(); ++i) {
        qToBigEndian<quint32>(encodings[i], data + 4 + 4 * i);
    }
    return message;
}

inline QByteArray updateRequest(bool incremental, quint16 x, quint16 y, quint16 width, quint16 height)
{
    QByteArray message(10, 0);
    auto* data = reinterpret_cast<uchar*>(message.data());
    data[0] = 3;
    data[1] = incremental ? 1 : 0;
    qToBigEndian<quint16>(x, data + 2);
    qToBigEndian<quint16>(y, data + 4);
    qToBigEndian<quint16>(width, data + 6);
    qToBigEndian<quint16>(height, data + 8);
    return message;
}

// The type of the server's next message that is not a feature message of the server's own (those
// come whenever the stream is between two messages); 0xFF when none came.
inline quint8 nextMessageType(RawMaster& master)
{
    for (;;) {
        const auto type = master.read(1);
        if (type.isEmpty()) {
            return 0xFF;
        }
        if (quint8(type.at(0)) != 41) {
            return quint8(type.at(0));
        }
        const auto length = master.read(4);
        if (length.size() != 4 || master.read(qFromBigEndian<quint32>(length.constData())).isEmpty()) {
            return 0xFF;
        }
    }
}

inline QByteArray fullUpdateRequest()
{
    return updateRequest(false, 0, 0, ScreenWidth, ScreenHeight);
}

// Reads the rest of a raw framebuffer update whose type byte was read; false when it is not whole.
inline bool readRawUpdate(RawMaster& master)
{
    const auto header = master.read(3);
    if (header.size() != 3) {
        return false;
    }
    for (int i = 0; i < qFromBigEndian<quint16>(header.constData() + 1); ++i) {
        const auto rectangle = master.read(12);
        if (rectangle.size() != 12 || qFromBigEndian<qint32>(rectangle.constData() + 8) != 0) {
            return false;
        }
        const auto size = qint64(qFromBigEndian<quint16>(rectangle.constData() + 4)) *
                          qFromBigEndian<quint16>(rectangle.constData() + 6) * 4;
        if (size > 0 && master.read(size).size() != size) {
            return false;
        }
    }
    return true;
}

// Milliseconds a small update takes from request to its last byte; -1 when it does not come whole.
inline qint64 updateRoundTrip(RawMaster& master)
{
    QElapsedTimer timer;
    timer.start();
    master.socket().write(updateRequest(false, 0, 0, 32, 32));
    if (nextMessageType(master) != 0 || !readRawUpdate(master)) {
        return -1;
    }
    return timer.elapsed();
}

// A ping of the monitoring mode near the size limit, its arguments nested as deep as they may be:
// millions of values to decode, echo and free.
inline QByteArray largePing()
{
    QVariantList numbers;
    for (int i = 0; i < 1024; ++i) {
        numbers.append(i);
    }
    QVariantList lists;
    for (int i = 0; i < 1024; ++i) {
        lists.append(QVariant(numbers));
    }
    QVariantMap arguments;
    for (int i = 0; i < 3; ++i) {
        arguments[QString::number(i)] = lists;
    }

    QBuffer buffer;
    buffer.open(QBuffer::WriteOnly);
    buffer.putChar(41);
    VariantArrayMessage message(&buffer);
    message.write(QUuid(QStringLiteral("edad8259-b4ef-4ca5-90e6-f238d0fda694"))).write(0).write(arguments);
    return message.send() ? buffer.data() : QByteArray();
}

// Starts and stops the server program, with a key pair for key-file logons and a PAM service that
// lets any password pass.
class Fixture : public QObject
{
protected:
    void setUpKeyAndPam()
    {
        const auto key = CoreTestSupport::writeKeyPair(QStringLiteral("teacher"));
        QVERIFY(key.has_value());
        m_key = *key;

        m_pamFolder = QDir::homePath() + QStringLiteral("/pam");
        QVERIFY(QDir().mkpath(m_pamFolder));
        // Any password passes: what decides is whether the server can decrypt it at all.
        QFile service(m_pamFolder + QStringLiteral("/corlan"));
        QVERIFY(service.open(QFile::WriteOnly));
        service.write("auth required pam_permit.so\naccount required pam_permit.so\n");

        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
    }

    void cleanUpUnlessKept()
    {
        if (!m_keepServer) {
            stopServer();
        }
    }

    void cleanUpAll()
    {
        m_keepServer = false;
        stopServer();
    }

    static bool waitForBytes(QTcpSocket& socket, qint64 count)
    {
        return QTest::qWaitFor([&]() { return socket.bytesAvailable() >= count; }, Timeout);
    }

    qint64 rss() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(m_server->processId()));
        if (!status.open(QFile::ReadOnly)) {
            return 0;
        }
        for (const auto& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
            }
        }
        return 0;
    }

    void startProcess(Method method, int connectionLimit = 0)
    {
        m_keepServer = false;
        stopServer();
        m_serverPort = freePort();
        m_workerPort = m_workerPort == 0 ? freePort() : m_workerPort;
        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            configuration.setAuthenticationMethod(method);
            configuration.setPublicKeyBaseDir(CoreTestSupport::publicKeyBaseDir());
            configuration.setVncServerPlugin(offscreenVncServerUid);
            configuration.setCorlanServerPort(m_serverPort);
            configuration.setVncServerPort(freePort());
            configuration.setFeatureWorkerManagerPort(m_workerPort);
            configuration.setLocalConnectOnly(true);
            if (connectionLimit > 0) {
                configuration.setServerConnectionLimit(connectionLimit);
            }
        });

        m_log.clear();
        m_server = ServerTest::serverProgram(m_pamFolder);
        m_server->start();
        QVERIFY(m_server->waitForStarted());
    }

    void startServer(Method method, int connectionLimit = 0)
    {
        startProcess(method, connectionLimit);
        connect(m_server.get(), &QProcess::readyReadStandardError, this,
                [this]() { m_log += m_server->readAllStandardError(); });

        QVERIFY2(ServerTest::waitUntilListening(*m_server, m_serverPort), "server does not listen");
        QVERIFY2(m_server->state() == QProcess::Running, m_log.constData());
    }

    void stopServer()
    {
        if (!m_server) {
            return;
        }
        ServerTest::stopProcess(*m_server);
        m_server.reset();
    }

    crypto::PrivateKey m_key;
    QString m_pamFolder;
    quint16 m_serverPort{0};
    quint16 m_workerPort{0};
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<QProcess> m_server;
    QByteArray m_log;
    bool m_keepServer{false};
};

}
