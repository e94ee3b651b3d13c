/*
 * Runs the viewing side of a screen broadcast. start opens a TCP control connection, and sendHello
 * sends the token, capability flags and a fresh public key. processHandshakeReply then unwraps the
 * group key and starts an LbxDemoReceiver in its own thread. After that, processControlMessages
 * handles cursor shapes, TCP media and session updates, while frames and cursor positions come
 * back from the receiver as queued signals. applyViewport, updateReceiverViewport and
 * updateWindowSize keep the cut of the frame, the decode size and the window size in step, and
 * connectionLost tears the stream down and retries after ReconnectDelay.
 */
#include <QCoreApplication>
#include <QIcon>
#include <QResizeEvent>
#include <QSemaphore>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <memory>

#include "AuthenticationCredentials.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DemoClient.h"
#include "DemoConfiguration.h"
#include "DemoView.h"
#include "LbxDemoAudio.h"
#include "LbxDemoReceiver.h"
#include "LockWidget.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"

using LbxDemoProtocol::ControlMessage;

namespace
{

PlatformCoreFunctions& coreFunctions()
{
    // Dereferences the core and its platform plugin without checks, so it works only once both
    // exist.
    return CorlanCore::instance()->platformPlugin()->coreFunctions();
}

}

DemoClient::DemoClient(const QString& host, int port, bool fullScreen, const QRect& viewport, QObject* parent) :
    QObject(parent),
    m_host(host),
    m_port(port > 0 ? port : CorlanCore::instance()->configuration()->demoServerPort()),
    m_viewport(viewport)
{
    // Registers the session type so it can travel in queued calls to the receiver thread.
    qRegisterMetaType<LbxDemoSessionInfo>();
    if (auto* credentials = CorlanCore::instance()->credentials()) {
        // Without credentials, m_token stays empty and the hello carries an empty token.
        m_token = credentials->token().toByteArray();
    }

    QWidget* window = nullptr;
    if (fullScreen) {
        window = new LockWidget(LockWidget::Unpainted);
    } else {
        constexpr auto flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint;
        window = new QWidget(nullptr, flags);
        // Qt would add the system menu (and with it a close button) to buttons of its own accord.
        window->overrideWindowFlags(flags);
        window->move(0, 0);
    }
    m_hostWindow = window;
    window->setWindowTitle(tr("Labrix Demo"));
    window->setWindowIcon(QIcon(QStringLiteral(":/core/icon64.png")));
    // Closing does not delete the window. The destroyed handler below therefore fires only when
    // the window is deleted explicitly.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    // eventFilter turns each resize of the window into a fixed size for the view.
    window->installEventFilter(this);

    m_view = new DemoView(window);

    // Any deletion of the window that the destructor did not start also deletes the client later.
    // By this point the guarded pointer may already read null, so either test counts.
    connect(window, &QObject::destroyed, this, [this](QObject* object) {
        if (object == m_hostWindow || m_hostWindow.isNull()) {
            m_hostWindow = nullptr;
            deleteLater();
        }
    });
    connect(m_view, &DemoView::sizeHintChanged, this, &DemoClient::updateWindowSize);
    connect(m_view, &DemoView::viewResized, this, &DemoClient::updateReceiverViewport);

    if (!fullScreen) {
        window->show();
    }
    updateWindowSize();
    m_view->show();

    // The screen saver stays off until the destructor restores its settings.
    coreFunctions().raiseWindow(window, fullScreen);
    coreFunctions().disableScreenSaver();

    // Counting starts here, so a server that never answers also leads to giveUp once the limit
    // passes.
    m_unreachable.start();
    start();
}

// Embedded clients never start m_unreachable and never reach giveUp; they retry for as long as
// they exist.
DemoClient::DemoClient(const QString& host, int port, const QByteArray& token, QWidget* parent) :
    QObject(parent),
    m_host(host),
    m_port(port > 0 ? port : CorlanCore::instance()->configuration()->demoServerPort()),
    m_token(token),
    m_embedded(true)
{
    qRegisterMetaType<LbxDemoSessionInfo>();
    m_hostWindow = parent;
    if (parent) {
        parent->installEventFilter(this);
    }

    m_view = new DemoView(parent);
    // The view paints all of its pixels itself and lets mouse events fall through to the host
    // widget.
    m_view->setAttribute(Qt::WA_OpaquePaintEvent);
    m_view->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (parent) {
        // This sets only the first size; later resizes of the parent arrive through eventFilter.
        m_view->setFixedSize(parent->size());
    }
    m_view->show();

    connect(m_view, &DemoView::viewResized, this, &DemoClient::updateReceiverViewport);

    start();
}

DemoClient::~DemoClient()
{
    // The receiver thread ends before the socket and the view go.
    stopStream();
    if (m_socket) {
        // Disconnecting first keeps the signals of the abort from reaching connectionLost and
        // scheduling a reconnect on a client that is being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
    if (!m_embedded) {
        // Only a windowed client turned the screen saver off.
        coreFunctions().restoreScreenSaverSettings();
        if (m_hostWindow) {
            // Disconnecting first keeps the window's destroyed handler from queuing a second
            // deletion of this client.
            m_hostWindow->disconnect(this);
            m_hostWindow->removeEventFilter(this);
            delete m_hostWindow.data();
        }
    } else {
        if (m_hostWindow) {
            m_hostWindow->removeEventFilter(this);
        }
        // The view would otherwise stay in the host widget with the last frame on it.
        delete m_view.data();
    }
    m_cursorShapes.clear();
    m_cursorHotspots.clear();
    m_session = {};
    m_keyPair = {};
    // The token bytes are overwritten with zeros before the array is released.
    m_token.fill(0);
    m_token.clear();
    m_host.clear();
}

void DemoClient::setViewport(const QRect& viewport)
{
    m_viewport = viewport;
    applyViewport();
}

void DemoClient::setCursorVisible(bool visible)
{
    m_cursorDisplay = visible;
    if (!visible && m_view) {
        // Clears the cursor that is shown now; showCursor checks m_cursorDisplay for every later
        // position.
        m_view->setCursorImage(QImage(), QPoint(0, 0), QPoint(0, 0), false);
    }
}

void DemoClient::start()
{
    // Cleared so that a loss on the new connection can schedule another attempt.
    m_reconnectPending = false;
    if (m_socket) {
        // The old socket is disconnected first, so its remaining signals no longer reach this
        // client.
        m_socket->disconnect(this);
        m_socket->deleteLater();
    }

    m_socket = new QTcpSocket(this);
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->setReadBufferSize(0);
    // Every attempt starts a fresh handshake with a newly generated key pair.
    m_state = 0;
    m_keyPair = LbxDemoCrypto::generateKeyPair();

    connect(m_socket, &QTcpSocket::connected, this, &DemoClient::sendHello);
    connect(m_socket, &QTcpSocket::readyRead, this, &DemoClient::readControlChannel);
    connect(m_socket, &QTcpSocket::disconnected, this, &DemoClient::connectionLost);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &DemoClient::connectionLost);

    m_socket->connectToHost(m_host, quint16(m_port));
}

void DemoClient::sendHello()
{
    // Multicast is the default. An embedded client asks for neither multicast nor a viewer window,
    // and a configured non-zero transport mode or a wireless local address falls back to TCP.
    qint32 flags = LbxDemoControl::MulticastCapable | LbxDemoControl::ViewerWindow | LbxDemoControl::AlwaysSet;
    if (m_embedded) {
        flags = LbxDemoControl::AlwaysSet;
    } else if (DemoConfiguration(CorlanCore::instance()->configuration()).transportMode() != 0) {
        flags = LbxDemoControl::ViewerWindow | LbxDemoControl::AlwaysSet;
    } else if (LbxDemoControl::isWirelessInterfaceAddress(m_socket->localAddress())) {
        vInfo() << "LBXDEMO client: Wi-Fi interface - using TCP (multicast over Wi-Fi floods airtime)";
        flags = LbxDemoControl::ViewerWindow | LbxDemoControl::AlwaysSet;
    }
    // startStream compares this with the full multicast set to decide whether to receive over
    // multicast.
    m_helloFlags = flags;
    m_socket->write(LbxDemoControl::helloMessage(m_token, flags, LbxDemoCrypto::publicKey(m_keyPair)));
}

void DemoClient::readControlChannel()
{
    // State 0 waits for the handshake reply and state 1 runs the stream. Bytes that follow the
    // reply in the same read are handled at once, instead of waiting for another readyRead.
    if (m_state == 0) {
        if (processHandshakeReply() && m_state == 1) {
            processControlMessages();
        }
    } else {
        processControlMessages();
    }
}

void DemoClient::abortConnection()
{
    if (m_socket) {
        m_socket->abort();
    }
}

bool DemoClient::processHandshakeReply()
{
    LbxDemoControl::Reply reply;
    const auto result = LbxDemoControl::readReply(*m_socket, reply);
    switch (result.status) {
    case LbxDemoControl::ReadStatus::Incomplete:
        // A partial reply stays buffered, and state 0 remains until more bytes arrive.
        return false;
    case LbxDemoControl::ReadStatus::Complete:
        break;
    case LbxDemoControl::ReadStatus::Rejected:
        vCritical() << "demo handshake rejected by server - status" << result.value;
        abortConnection();
        return false;
    default:
        vWarning() << "invalid demo handshake reply -" << qUtf8Printable(result.reason) << "- aborting";
        abortConnection();
        return false;
    }

    QByteArray groupKey;
    // Sizes are checked before any key work: the wrapped key must be the master key plus the seal
    // overhead.
    if (reply.serverPublicKey.size() == LbxDemoCrypto::PublicKeySize &&
        reply.wrappedKey.size() == LbxDemoCrypto::MasterKeySize + LbxDemoCrypto::SealOverhead) {
        const auto secret = LbxDemoCrypto::sharedSecret(m_keyPair, reply.serverPublicKey);
        if (!secret.isEmpty()) {
            const auto wrapKey = LbxDemoCrypto::deriveWrapKey(secret, m_token);
            // The token goes into the wrap key and is passed to open as well.
            groupKey = LbxDemoCrypto::open(wrapKey, reply.wrappedKey, m_token);
        }
    }
    // Wrong sizes, an empty shared secret or a failed open all leave groupKey at a size other than
    // MasterKeySize, and all of them abort the connection.
    if (groupKey.size() != LbxDemoCrypto::MasterKeySize) {
        vCritical() << "demo key exchange failed";
        abortConnection();
        return false;
    }

    m_session = reply.session;
    m_state = 1;
    // A completed handshake counts as the server being reachable.
    m_unreachable.restart();
    startStream(groupKey, reply.clientSsrc);
    // The receiver's start call captured its own copy, so this one is zeroed.
    groupKey.fill(0);
    // The session now gives the frame size and origin that the viewport needs.
    applyViewport();
    return true;
}

void DemoClient::processControlMessages()
{
    // Abort ends the loop; otherwise it runs until the buffer holds no complete message.
    while (m_socket && m_state == 1 && m_socket->bytesAvailable() > 0) {
        LbxDemoControl::ServerMessage message;
        const auto result = LbxDemoControl::readServerMessage(*m_socket, message);
        if (result.status == LbxDemoControl::ReadStatus::Incomplete) {
            // The partial message stays in the socket until the next readyRead.
            return;
        }
        if (result.status == LbxDemoControl::ReadStatus::UnknownType) {
            vWarning() << "unknown demo control message" << result.value << "- aborting";
            abortConnection();
            return;
        }
        if (result.status != LbxDemoControl::ReadStatus::Complete) {
            vWarning() << "invalid demo control message -" << qUtf8Printable(result.reason) << "- aborting";
            abortConnection();
            return;
        }

        switch (message.type) {
        case ControlMessage::CursorShape:
            cacheCursorShape(message.cursorShape);
            break;
        case ControlMessage::Media:
            if (m_receiver) {
                // Media is handed to the receiver's thread with the packet captured by value.
                QMetaObject::invokeMethod(
                    m_receiver, [receiver = m_receiver, packet = message.packet] { receiver->receiveTcpMedia(packet); },
                    Qt::QueuedConnection);
            }
            break;
        case ControlMessage::SessionUpdate:
            m_session = message.session;
            if (m_receiver) {
                QMetaObject::invokeMethod(
                    m_receiver, [receiver = m_receiver, session = m_session] { receiver->updateSession(session); },
                    Qt::QueuedConnection);
            }
            // An update can change the frame size or origin, so the view area is recomputed.
            applyViewport();
            break;
        default:
            vWarning() << "unknown demo control message" << int(message.type) << "- aborting";
            abortConnection();
            return;
        }
    }
}

void DemoClient::cacheCursorShape(const LbxDemoControl::CursorShape& shape)
{
    const int width = quint16(shape.width);
    const int height = quint16(shape.height);
    // A 32x32 shape, for example, must carry exactly 4096 bytes; any other size is dropped.
    if (width == 0 || height == 0 || width > MaxCursorSide || height > MaxCursorSide ||
        qint64(width) * height * 4 != shape.image.size()) {
        return;
    }
    // This QImage only wraps the message buffer, so copy() gives the cache its own pixels.
    const QImage image(reinterpret_cast<const uchar*>(shape.image.constData()), width, height, width * 4,
                       QImage::Format_ARGB32);
    const auto id = quint32(shape.shapeId);
    m_cursorShapes.insert(id, image.copy());
    // A shape sent again with the same id replaces the earlier one.
    m_cursorHotspots.insert(id, QPoint(shape.hotspotX, shape.hotspotY));
}

void DemoClient::startStream(const QByteArray& groupKey, quint32 clientSsrc)
{
    // There is never more than one receiver; a new handshake replaces the old stream.
    stopStream();

    m_receiverThread = new QThread(this);
    m_receiverThread->setObjectName(QStringLiteral("LbxDemoReceiver"));
    m_receiver = new LbxDemoReceiver;
    // The receiver has no parent; stopStream deletes it inside its own thread.
    m_receiver->moveToThread(m_receiverThread);

    connect(m_receiver, &LbxDemoReceiver::frameReady, this,
            [this](const QImage& image, QSize) { showFrame(image); }, Qt::QueuedConnection);
    connect(m_receiver, &LbxDemoReceiver::cursorPos, this, &DemoClient::showCursor, Qt::QueuedConnection);
    connect(m_receiver, &LbxDemoReceiver::multicastFailed, this,
            [this] { sendControlMessage(ControlMessage::UseTcp); }, Qt::QueuedConnection);
    connect(m_receiver, &LbxDemoReceiver::multicastRecovered, this,
            [this] { sendControlMessage(ControlMessage::UseMulticast); }, Qt::QueuedConnection);
    connect(m_receiver, &LbxDemoReceiver::rtcpForTcp, this,
            [this](const QByteArray& packet) { sendControlMessage(ControlMessage::Rtcp, packet); },
            Qt::QueuedConnection);

    // Sound plays only for windowed clients and only when the session has an audio stream. A
    // player that fails to start stays unconnected until stopStream deletes it.
    if (m_session.audioSsrc != 0 && !m_embedded) {
        m_audioPlayer = new LbxDemoAudioPlayer(this);
        if (m_audioPlayer->start()) {
            connect(m_receiver, &LbxDemoReceiver::audioPacket, m_audioPlayer, &LbxDemoAudioPlayer::play,
                    Qt::QueuedConnection);
            auto* player = m_audioPlayer;
            connect(m_receiver, &LbxDemoReceiver::audioLost, m_audioPlayer,
                    [player](int frames) {
                        for (int i = 0; i < frames; ++i) {
                            // Each lost frame is filled with one frame of silence.
                            player->playSilence();
                        }
                    },
                    Qt::QueuedConnection);
        }
    }

    m_receiverThread->start(QThread::InheritPriority);

    // Multicast needs both the full capability set in the hello and a group in the session.
    const bool multicast = m_helloFlags == (LbxDemoControl::MulticastCapable | LbxDemoControl::ViewerWindow |
                                            LbxDemoControl::AlwaysSet) &&
                           !m_session.multicastGroup.isEmpty();
    const auto serverAddress = LbxDemoControl::plainAddress(m_socket->peerAddress());
    // The RTCP port is derived from the control port.
    const auto rtcpPort = quint16(LbxDemoControl::rtcpPort(m_port));

    QMetaObject::invokeMethod(
        m_receiver,
        [receiver = m_receiver, groupKey, session = m_session, clientSsrc, serverAddress, rtcpPort, multicast] {
            receiver->start(groupKey, session, clientSsrc, serverAddress, rtcpPort, multicast);
        },
        Qt::QueuedConnection);

    if (!multicast) {
        // Without multicast, the server has to send the media over the control connection.
        sendControlMessage(ControlMessage::UseTcp);
    }
}

void DemoClient::stopStream()
{
    if (m_receiver) {
        auto* receiver = m_receiver;
        auto* thread = m_receiverThread;
        // The members are cleared first, so any call during teardown sees no receiver.
        m_receiver = nullptr;
        m_receiverThread = nullptr;
        receiver->disconnect(this);

        // The receiver ends in its own thread, whenever that thread ends: right away normally, or
        // later when something holds it up beyond the wait below.
        connect(thread, &QThread::finished, thread, [receiver] {
            receiver->stop();
            delete receiver;
        }, Qt::DirectConnection);

        QElapsedTimer elapsed;
        elapsed.start();
        // Shared ownership keeps the semaphore alive for the queued lambda even after this method
        // has returned.
        auto stopped = std::make_shared<QSemaphore>();
        QMetaObject::invokeMethod(receiver, [receiver, stopped] {
            receiver->stop();
            stopped->release();
        }, Qt::QueuedConnection);
        stopped->tryAcquire(1, ReceiverStopTimeout);
        thread->quit();
        // The thread gets what is left of the same budget. If stopping took 1000 ms of the 3000,
        // the wait gets 2000; qMax keeps an overrun at 0.
        if (thread->wait(QDeadlineTimer(qMax<qint64>(0, ReceiverStopTimeout - elapsed.elapsed())))) {
            delete thread;
        } else {
            vWarning() << "LBXDEMO client: receiver thread did not end within" << ReceiverStopTimeout
                       << "ms - leaving it to end by itself";
            // Detached so that deleting the client does not delete a running thread. The
            // application object then waits for it and deletes it on the main thread.
            thread->setParent(nullptr);
            connect(thread, &QThread::finished, QCoreApplication::instance(), [thread] {
                thread->wait();
                delete thread;
            }, Qt::QueuedConnection);
        }
    }
    if (m_audioPlayer) {
        m_audioPlayer->stop();
        delete m_audioPlayer;
        m_audioPlayer = nullptr;
    }
}

void DemoClient::showFrame(const QImage& image)
{
    if (m_view) {
        m_view->setFrame(image, m_viewArea);
    }
    // Emitted once per stream; connectionLost resets the flag.
    if (!m_streamActive) {
        m_streamActive = true;
        Q_EMIT streamActiveChanged(true);
    }
}

void DemoClient::showCursor(int x, int y, bool visible, uint shapeId)
{
    if (!m_view) {
        return;
    }
    // An unknown shape id gives a null image, which keeps the cursor hidden.
    const auto image = m_cursorShapes.value(shapeId);
    const auto hotspot = m_cursorHotspots.value(shapeId, QPoint(0, 0));
    m_view->setCursorImage(image, hotspot, QPoint(x, y), visible && m_cursorDisplay && !image.isNull());
}

void DemoClient::sendControlMessage(ControlMessage type, const QByteArray& payload)
{
    // Messages are dropped until the handshake has completed.
    if (!m_socket || m_state != 1) {
        return;
    }
    switch (type) {
    case ControlMessage::UseTcp:
        m_socket->write(LbxDemoControl::useTcpMessage());
        break;
    case ControlMessage::UseMulticast:
        m_socket->write(LbxDemoControl::useMulticastMessage());
        break;
    case ControlMessage::Rtcp:
        m_socket->write(LbxDemoControl::rtcpMessage(payload));
        break;
    default:
        break;
    }
}

void DemoClient::applyViewport()
{
    // A 1920x1080 session gives the frame rectangle from (0,0) to (1919,1079).
    const QRect frame(QPoint(0, 0), QPoint(int(quint16(m_session.width)) - 1, int(quint16(m_session.height)) - 1));
    if (m_viewport.isNull() || !m_viewport.isValid()) {
        m_viewArea = frame;
    } else {
        // The viewport is shifted by the session origin and clipped to the frame. A viewport at
        // (1920,0) with an origin of (1920,0), for example, starts at (0,0). A cut smaller than 16
        // on either side falls back to the whole frame.
        const auto cut = m_viewport.translated(-m_session.originX, -m_session.originY).intersected(frame);
        m_viewArea = cut.width() >= MinimumViewportSide && cut.height() >= MinimumViewportSide ? cut : frame;
    }
    updateReceiverViewport();
    updateWindowSize();
}

void DemoClient::updateReceiverViewport()
{
    if (!m_receiver || !m_view) {
        return;
    }
    const auto ratio = m_view->devicePixelRatioF();
    // With a 1920x1080 area, a 960x600 view and a pixel ratio of 2, fitted is 960x540 and target
    // is 1920x1080.
    const auto fitted = m_viewArea.size().scaled(m_view->size(), Qt::KeepAspectRatio);
    QSize target(int(std::round(fitted.width() * ratio)), int(std::round(fitted.height() * ratio)));
    if (target.isEmpty()) {
        // Nothing to fit yet (no picture size or no widget size): decode at the frame's own size.
        target = QSize(-1, -1);
    }
    const bool wholeFrame = m_viewArea.left() == 0 && m_viewArea.top() == 0 &&
                            m_viewArea.right() + 1 == int(quint16(m_session.width)) &&
                            m_viewArea.bottom() + 1 == int(quint16(m_session.height));
    // An empty rectangle tells the receiver not to crop.
    m_receiver->setViewport(target, wholeFrame ? QRect() : m_viewArea);
}

void DemoClient::updateWindowSize()
{
    if (!m_hostWindow || !m_view) {
        return;
    }
    // Embedded or full screen, the view follows the window; otherwise the window follows the
    // view's size hint.
    if (m_embedded || (m_hostWindow->windowState() & Qt::WindowFullScreen)) {
        m_view->setFixedSize(m_hostWindow->size());
    } else {
        m_hostWindow->resize(m_view->sizeHint());
    }
}

bool DemoClient::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_hostWindow && event->type() == QEvent::Resize && m_view) {
        m_view->setFixedSize(static_cast<QResizeEvent*>(event)->size());
        // Returning true consumes the resize event, so the host widget's own resize handling does
        // not run.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void DemoClient::connectionLost()
{
    // A disconnect and an error can both arrive for one loss; the flag keeps this to a single
    // retry.
    if (m_reconnectPending) {
        return;
    }
    m_reconnectPending = true;
    if (m_streamActive) {
        m_streamActive = false;
        Q_EMIT streamActiveChanged(false);
    }
    stopStream();
    // The countdown restarts only after a stream that worked; failed attempts keep counting toward
    // the limit.
    if (m_state == 1) {
        // The server was there until now.
        m_unreachable.restart();
    }
    m_state = 0;
    QTimer::singleShot(ReconnectDelay, Qt::CoarseTimer, this, [this] {
        // With the window gone, the client is already on its way to deletion.
        if (!m_hostWindow) {
            return;
        }
        // A student's computer never stays locked for a broadcast that will not come back; a new
        // share from a master makes a new viewer.
        if (!m_embedded && m_unreachable.isValid() && m_unreachable.elapsed() >= m_unreachableLimitMs) {
            giveUp();
            return;
        }
        start();
    });
}

void DemoClient::giveUp()
{
    vInfo() << "LBXDEMO client: no demo server reachable for" << m_unreachable.elapsed() / 1000
            << "s - closing the viewer";
    Q_EMIT gaveUp();
    // Disconnecting first keeps the abort from scheduling another reconnect.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // Its destruction takes the client with it (and gives the input devices back).
    if (m_hostWindow) {
        m_hostWindow->deleteLater();
    }
}
