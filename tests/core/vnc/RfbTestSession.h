#pragma once

#include <QList>
#include <QObject>
#include <QSize>

#include "FeatureMessage.h"

class QTcpSocket;

// The server's end of one RFB connection, played on a socket in the test's thread: optionally the
// plain handshake (RFB 3.8 without authentication), then a framebuffer of one colour sent as raw
// rectangles, and feature messages (RFB message type 41) in both directions.
//
// Like LibVNCServer, it answers the first update request with an update that carries no rectangle
// before the one with the pixels; here both leave in one write, so that they reach the client
// together.
class RfbTestSession : public QObject
{
public:
    RfbTestSession(QTcpSocket* socket, QSize size, quint32 rgb);

    // The ServerInit message of a framebuffer of this size: 32 bits per pixel, 0xRRGGBB words.
    static QByteArray serverInitMessage(QSize size);

    // Runs the plain handshake and then serves the framebuffer.
    void startHandshake();

    // Serves the framebuffer on a connection whose handshake another party has completed.
    void startRunning();

    // Paints the whole framebuffer in one colour; the next update request gets it.
    void fill(quint32 rgb);

    void sendFeatureMessage(const FeatureMessage& message);

    const QList<FeatureMessage>& receivedFeatureMessages() const
    {
        return m_featureMessages;
    }

    int updateRequests() const
    {
        return m_updateRequests;
    }

private:
    enum class State {
        Version,
        SecurityType,
        ClientInit,
        Running
    };

    void readData();
    bool readStep();
    bool readClientMessage();
    // The size of the client message that starts with these bytes; -1 while they do not tell yet,
    // 0 for a message this session does not know.
    static qint64 clientMessageSize(const QByteArray& head);
    void sendUpdate();
    void fail(const char* reason);

    QTcpSocket* m_socket;
    QSize m_size;
    quint32 m_rgb;
    State m_state{State::Running};
    bool m_modified{true};
    bool m_firstUpdateSent{false};
    int m_updateRequests{0};
    QList<FeatureMessage> m_featureMessages;
};
