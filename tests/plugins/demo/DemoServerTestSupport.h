/*
 * Test doubles and helpers for driving a DemoServer end to end. DemoTestServer builds a server
 * from a DemoTestConfiguration and, unless a CapturedScreen is given, from a factory that makes a
 * FakeFrameSource the test can feed frames to and inspect. ScriptedViewer plays a client over TCP:
 * join connects, sends the hello and parses the reply from its byte buffer, then takeMessage and
 * waitForMessages read later server messages from the same buffer, and openMasterKey recovers the
 * group key from the reply. LogCapture collects Qt log messages for assertions.
 */
#pragma once

#include <optional>

#include <QBuffer>
#include <QDataStream>
#include <QTcpSocket>
#include <QtTest>

#include "ConfigurationObject.h"
#include "DemoConfiguration.h"
#include "DemoFrameSource.h"
#include "DemoServer.h"
#include "LbxDemoCrypto.h"
#include "LbxDemoRtp.h"
#include "VncTestServer.h"

// A capture that produces what the test tells it to, on the test's thread.
class FakeFrameSource : public DemoFrameSource
{
public:
    using DemoFrameSource::DemoFrameSource;

    // Each override only records its call, so the test can check what the server asked of the
    // capture.
    void setSource(int mode, const QRect& rect, quint64 window) override
    {
        sourceMode = mode;
        sourceRect = rect;
        sourceWindow = window;
    }
    void requestKeyFrame() override { ++keyFrameRequests; }
    void setBitrateLimit(int kbps) override { bitrateLimit = kbps; }
    void start() override { started = true; }
    void stop() override { stopped = true; }

    // Emits frameReady as a capture would; the arguments fixed here (0, 4000 and the libvpx name)
    // are the same for every frame.
    void frame(const QByteArray& data, bool keyFrame, int tid = 0, int width = 640, int height = 480,
               int bitrateKbps = 2000, int originX = 0, int originY = 0)
    {
        Q_EMIT frameReady(data, keyFrame, tid, 0, width, height, originX, originY, bitrateKbps, 4000,
                          QStringLiteral("libvpx"));
    }

    // -1 marks a setting the server has not made yet.
    int keyFrameRequests = 0;
    int bitrateLimit = -1;
    int sourceMode = -1;
    QRect sourceRect;
    quint64 sourceWindow = 0;
    bool started = false;
    bool stopped = false;
};

// The configuration object and proxy a server is made from.
struct DemoTestConfiguration
{
    // Both values are written under the Demo group of an object with no storage backend, so
    // nothing reaches disk.
    DemoTestConfiguration(int transportMode = 0, bool audio = false)
    {
        object.setValue(QStringLiteral("TransportMode"), transportMode, QStringLiteral("Demo"));
        object.setValue(QStringLiteral("AudioEnabled"), audio, QStringLiteral("Demo"));
    }

    Configuration::Object object{Configuration::Store::Backend::None, Configuration::Store::Scope::System};
    // Declared after object so it is built from an object that already exists.
    DemoConfiguration configuration{&object};
};

// The internal VNC server a real capture reads: password-protected, as in a session.
struct CapturedScreen
{
    static constexpr char Password[] = "vnc-secret";

    // Serves a 320x240 gradient behind Password, which DemoTestServer passes to the server as the
    // VNC password.
    CapturedScreen() :
        vnc(QSize(320, 240), QByteArray(Password))
    {
        vnc.paintGradient(0);
    }

    VncTestServer vnc;
};

// A server over a fake capture, or over the real one of the given screen; the clock is the test's
// when one is given.
struct DemoTestServer
{
    DemoTestServer(const QByteArray& token, int port, int transportMode = 0, DemoServer::Clock clock = {},
                   bool multicastLoopback = false, CapturedScreen* screen = nullptr) :
        config(transportMode)
    {
        DemoServer::Environment environment;
        // Without a screen the server gets its capture from this factory, and source keeps a
        // pointer to the most recent FakeFrameSource so the test can push frames and read
        // counters. With a screen the factory is left unset.
        if (screen == nullptr) {
            environment.frameSource = [this](int, const DemoServer::Password&, int, int) {
                source = new FakeFrameSource;
                return source;
            };
        }
        environment.clock = std::move(clock);
        environment.multicastLoopback = multicastLoopback;
        // Port 5900 is used when no screen is given.
        server = std::make_unique<DemoServer>(screen != nullptr ? screen->vnc.port() : 5900,
                                              DemoServer::Password(CapturedScreen::Password),
                                              DemoServer::Password(token), config.configuration, port, nullptr,
                                              environment);
    }

    // Declared before server, so the configuration is built before the server that refers to it
    // and destroyed after it.
    DemoTestConfiguration config;
    FakeFrameSource* source = nullptr;
    std::unique_ptr<DemoServer> server;
};

// A viewer written from the control channel's wire description: it builds its hello and reads the
// server's messages with QDataStream alone, and opens the wrapped key with the broadcast's crypto.
class ScriptedViewer
{
public:
    // Fields in the order readSession reads them; -1 and 0 show a field that was never read.
    struct Session
    {
        qint8 codec = -1;
        qint16 width = -1;
        qint16 height = -1;
        qint16 fps = -1;
        qint32 originX = 0;
        qint32 originY = 0;
        QString group;
        quint16 mediaPort = 0;
        quint32 videoSsrc = 0;
        quint32 fecSsrc = 0;
        quint32 cursorSsrc = 0;
        quint32 audioSsrc = 0;
    };

    struct Reply
    {
        quint32 magic = 0;
        qint8 status = -1;
        QByteArray serverPublicKey;
        QByteArray wrappedKey;
        Session session;
        quint32 clientSsrc = 0;
    };

    struct Message
    {
        qint8 type = -1;
        Session session;
        QByteArray bytes;
    };

    // A fresh key pair per viewer: its public half goes into the hello and the whole pair opens
    // the wrapped key.
    ScriptedViewer() :
        keyPair(LbxDemoCrypto::generateKeyPair())
    {
    }

    bool connectTo(quint16 port, const QHostAddress& address = QHostAddress::LocalHost)
    {
        // Polls every 10 ms for up to 10 s while the event loop keeps running.
        socket.connectToHost(address, port);
        QElapsedTimer timer;
        timer.start();
        while (socket.state() != QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
            QTest::qWait(10);
        }
        return socket.state() == QAbstractSocket::ConnectedState;
    }

    // Fields go in the order magic, version, token, flags, public key with stream version 17; the
    // defaulted parameters let a test send a wrong version or magic.
    static QByteArray hello(const QByteArray& token, qint32 flags, const QByteArray& publicKey, qint16 version = 4,
                            quint32 magic = 0x4C444D31)
    {
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setVersion(17);
        stream << magic << version << token << flags << publicKey;
        return bytes;
    }

    QByteArray hello(const QByteArray& token, qint32 flags) const
    {
        return hello(token, flags, LbxDemoCrypto::publicKey(keyPair));
    }

    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    // Reads what has arrived into the buffer.
    void pump()
    {
        // Appends without parsing; the take functions consume complete items from the front.
        buffer.append(socket.readAll());
    }

    bool waitForBytes(int count, int milliseconds = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            pump();
            if (buffer.size() >= count) {
                return true;
            }
            if (timer.elapsed() > milliseconds) {
                return false;
            }
            QTest::qWait(5);
        }
    }

    // Keeps draining while waiting, so bytes sent just before the close are still in buffer
    // afterwards.
    bool waitForClose(int milliseconds = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < milliseconds) {
            pump();
            QTest::qWait(5);
        }
        pump();
        return socket.state() != QAbstractSocket::ConnectedState;
    }

    static bool readSession(QDataStream& stream, Session& session)
    {
        stream >> session.codec >> session.width >> session.height >> session.fps >> session.originX >>
            session.originY >> session.group >> session.mediaPort >> session.videoSsrc >> session.fecSsrc >>
            session.cursorSsrc >> session.audioSsrc;
        return stream.status() == QDataStream::Ok;
    }

    // The handshake reply, once all of it is there.
    std::optional<Reply> takeReply()
    {
        // Parses a copy of buffer, so a short read consumes nothing and the next call after pump
        // starts again from the front.
        QDataStream stream(buffer);
        stream.setVersion(17);
        Reply reply;
        stream >> reply.magic >> reply.status;
        if (stream.status() != QDataStream::Ok) {
            return {};
        }
        // Only status 0 carries keys, session and client SSRC; any other status is a complete
        // reply after magic and status.
        if (reply.status == 0) {
            stream >> reply.serverPublicKey >> reply.wrappedKey;
            if (!readSession(stream, reply.session)) {
                return {};
            }
            stream >> reply.clientSsrc;
            if (stream.status() != QDataStream::Ok) {
                return {};
            }
        }
        // The stream's position is the size of the parsed reply, which is dropped from the buffer;
        // any following bytes stay for takeMessage.
        buffer.remove(0, stream.device()->pos());
        return reply;
    }

    std::optional<Reply> waitForReply(int milliseconds = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            pump();
            if (auto reply = takeReply()) {
                return reply;
            }
            if (timer.elapsed() > milliseconds) {
                return {};
            }
            QTest::qWait(5);
        }
    }

    // One server message, once all of it is there.
    std::optional<Message> takeMessage()
    {
        QDataStream stream(buffer);
        stream.setVersion(17);
        Message message;
        stream >> message.type;
        if (stream.status() != QDataStream::Ok) {
            return {};
        }
        // Type 0 carries a session, type 1 five shape fields that are read and dropped before its
        // bytes, and type 2 only bytes.
        switch (message.type) {
        case 0:
            if (!readSession(stream, message.session)) {
                return {};
            }
            break;
        case 1: {
            qint32 shapeId;
            qint16 hotspotX, hotspotY, width, height;
            stream >> shapeId >> hotspotX >> hotspotY >> width >> height >> message.bytes;
            break;
        }
        case 2:
            stream >> message.bytes;
            break;
        default:
            return message;
        }
        if (stream.status() != QDataStream::Ok) {
            return {};
        }
        buffer.remove(0, stream.device()->pos());
        return message;
    }

    // Messages until count of the given type have come (or the wait ran out).
    QList<Message> waitForMessages(qint8 type, int count, int milliseconds = 10000)
    {
        QList<Message> messages;
        QElapsedTimer timer;
        timer.start();
        int matching = 0;
        // Each pass drains every complete message, so the list can hold more than count of the
        // type and other types in between.
        while (matching < count && timer.elapsed() < milliseconds) {
            pump();
            while (auto message = takeMessage()) {
                messages.append(*message);
                if (message->type == type) {
                    ++matching;
                }
            }
            if (matching < count) {
                QTest::qWait(5);
            }
        }
        return messages;
    }

    // Connects, sends the hello and waits for the reply.
    std::optional<Reply> join(int port, const QByteArray& token, qint32 flags)
    {
        // Empty when the connection is not made within 10 s or no full reply arrives within 10 s.
        if (!connectTo(quint16(port))) {
            return {};
        }
        send(hello(token, flags));
        return waitForReply();
    }

    QByteArray openMasterKey(const Reply& reply, const QByteArray& token) const
    {
        // The shared secret of the viewer's key pair and the server's public key, combined with
        // the token, gives the key that opens the wrapped key; the token is passed again to open.
        const auto shared = LbxDemoCrypto::sharedSecret(keyPair, reply.serverPublicKey);
        return LbxDemoCrypto::open(LbxDemoCrypto::deriveWrapKey(shared, token), reply.wrappedKey, token);
    }

    LbxDemoCrypto::KeyPair keyPair;
    QTcpSocket socket;
    QByteArray buffer;
};

// Collects the log lines of a test while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        s_lines = &lines;
        // The handler is a capture-less lambda so it converts to QtMessageHandler; it reaches
        // lines through the static s_lines.
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            s_lines->append(text);
        });
    }
    ~LogCapture()
    {
        // The previous handler is reinstalled before s_lines is cleared, so the lambda never runs
        // with a null pointer.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }

    // True when any captured line contains text as a substring.
    bool contains(const QString& text) const
    {
        return std::any_of(lines.cbegin(), lines.cend(), [&text](const QString& line) { return line.contains(text); });
    }

    QStringList lines;

private:
    static inline QStringList* s_lines = nullptr;
    QtMessageHandler m_previous = nullptr;
};
