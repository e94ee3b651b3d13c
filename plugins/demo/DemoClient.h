#pragma once

#include <QElapsedTimer>
#include <QEvent>
#include <QHash>
#include <QObject>
#include <QWidget>
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRect>

#include "LbxDemoControl.h"
#include "LbxDemoCrypto.h"

class QTcpSocket;
class QThread;
class DemoView;
class LbxDemoAudioPlayer;
class LbxDemoReceiver;

// The viewing end of a screen broadcast: it connects to a broadcast server over the control
// channel, proves its token, agrees a key, runs a media receiver in a thread of its own and shows
// the frames and the sharer's cursor in a DemoView. It lives full screen over a lock that takes
// the input devices, in a window of its own, or embedded in another widget (the master's remote
// view); it reconnects by itself while it exists.
class DemoClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int ReconnectDelay = 2000;
    static constexpr int ReceiverStopTimeout = 3000;
    // Cursor shapes beyond this side are not kept: no pointer is that large.
    static constexpr int MaxCursorSide = 256;
    static constexpr int MinimumViewportSide = 16;
    // A viewer window (never an embedded client) that has reached no broadcast server for this
    // long ends and with it its lock: longer than a broadcast server lives on without its master
    // (its tokens expire after 30 s, checked every 5 s), so a short drop still reconnects.
    static constexpr int UnreachableLimitMs = 60000;

    // A viewer window; a port below 1 means the configured broadcast port, the token is the one
    // the core's credentials hold.
    DemoClient(const QString& host, int port, bool fullScreen, const QRect& viewport, QObject* parent = nullptr);
    // A client that draws into parent, without a window, lock, sound or screen-saver handling.
    DemoClient(const QString& host, int port, const QByteArray& token, QWidget* parent);
    ~DemoClient() override;

    void setViewport(const QRect& viewport);
    void setCursorVisible(bool visible);
    // For tests: a shorter limit than UnreachableLimitMs.
    void setUnreachableLimit(int milliseconds) { m_unreachableLimitMs = milliseconds; }

    bool isStreamActive() const { return m_streamActive; }
    bool isEmbedded() const { return m_embedded; }
    int port() const { return m_port; }
    // The flags of the last hello sent, 0 before the first.
    qint32 helloFlags() const { return m_helloFlags; }
    QRect viewArea() const { return m_viewArea; }
    LbxDemoSessionInfo session() const { return m_session; }
    QWidget* hostWindow() const { return m_hostWindow; }
    DemoView* view() const { return m_view; }
    LbxDemoReceiver* receiver() const { return m_receiver; }
    QThread* receiverThread() const { return m_receiverThread; }

Q_SIGNALS:
    void streamActiveChanged(bool active);
    // No server was reachable for the limit: the window (and the lock) goes, the client follows.
    void gaveUp();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void start();
    void sendHello();
    void readControlChannel();
    bool processHandshakeReply();
    void processControlMessages();
    void startStream(const QByteArray& groupKey, quint32 clientSsrc);
    void stopStream();
    void applyViewport();
    void updateReceiverViewport();
    void updateWindowSize();
    void cacheCursorShape(const LbxDemoControl::CursorShape& shape);
    void sendControlMessage(LbxDemoProtocol::ControlMessage type, const QByteArray& payload = {});
    void showFrame(const QImage& image);
    void showCursor(int x, int y, bool visible, uint shapeId);
    void connectionLost();
    void abortConnection();
    void giveUp();

    QString m_host;
    int m_port = 0;
    QByteArray m_token;
    QRect m_viewport;
    bool m_embedded = false;
    bool m_cursorDisplay = true;
    bool m_streamActive = false;
    QPointer<QWidget> m_hostWindow;
    QPointer<DemoView> m_view;
    QTcpSocket* m_socket = nullptr;
    int m_state = 0;
    qint32 m_helloFlags = 0;
    LbxDemoCrypto::KeyPair m_keyPair;
    LbxDemoSessionInfo m_session;
    QRect m_viewArea;
    QThread* m_receiverThread = nullptr;
    LbxDemoReceiver* m_receiver = nullptr;
    LbxDemoAudioPlayer* m_audioPlayer = nullptr;
    bool m_reconnectPending = false;
    // Since the last moment a server was reachable (the handshake completed or the stream ran).
    QElapsedTimer m_unreachable;
    int m_unreachableLimitMs = UnreachableLimitMs;
    QHash<quint32, QImage> m_cursorShapes;
    QHash<quint32, QPoint> m_cursorHotspots;
};
