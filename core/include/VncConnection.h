#pragma once

#include <QAtomicInteger>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QReadWriteLock>
#include <QRect>
#include <QThread>
#include <QWaitCondition>

#include "CorlanCoreExport.h"
#include "SocketDevice.h"
#include "VncConnectionConfiguration.h"

struct _rfbClient;
using rfbClient = struct _rfbClient;

class VncEvent;

// One RFB client connection running in a thread of its own. It connects, paces framebuffer
// update requests, sends what other threads queue (input, clipboard, feature messages),
// reconnects after every failure until it is stopped, and reports its state by signals.
// The RFB protocol itself is LibVNCClient's; this class drives it and owns the framebuffer.
class CORLAN_CORE_EXPORT VncConnection : public QThread
{
    Q_OBJECT
public:
    enum class State {
        None,
        Disconnected,
        Connecting,
        HostOffline,
        HostNameResolutionFailed,
        ServerNotRunning,
        AuthenticationFailed,
        AccessControlFailed,
        ConnectionFailed,
        Connected
    };
    Q_ENUM(State)

    enum class ControlFlag : quint32 {
        ScaledImageOutdated = 0x0001,
        ServerReachable = 0x0002,
        StopRequested = 0x0004,
        RestartRequested = 0x0008,
        DeleteWhenFinished = 0x0010,
        SkipHostPing = 0x0020,
        PaceToUpdateInterval = 0x0040,
        SkipFramebufferUpdates = 0x0080,
        PresentCompleteFrames = 0x0100
    };
    Q_ENUM(ControlFlag)

    enum class FramebufferUpdateType {
        Full,
        Incremental
    };
    Q_ENUM(FramebufferUpdateType)

    enum class FramebufferState {
        Unallocated,
        Allocated,
        Valid
    };
    Q_ENUM(FramebufferState)

    static constexpr int VncConnectionTag = 0x590123;
    static constexpr int MaxServerScaleDivisor = 8;
    static constexpr quint8 ServerScaleMessageType = 8;
    // Larger framebuffers are refused before anything is allocated (1 GiB at 4 bytes per pixel).
    static constexpr int MaxFramebufferDimension = 16384;

    explicit VncConnection(QObject* parent = nullptr);
    // Stops the thread, makes a blocking socket call of an established connection return and
    // waits for the thread to end; the thread is never terminated.
    ~VncConnection() override;

    void stop();
    // Callable from any thread; the object is deleted by the thread that owns it (the one that
    // created it), once the connection thread has ended, so that thread needs an event loop.
    void stopAndDeleteLater();
    // Stops every connection thread of this process and waits for it, then deletes the
    // connections given up with stopAndDeleteLater() that the calling thread owns (others get
    // their deletion posted to their owner). The core calls it before it tears itself down: a
    // thread still connecting would otherwise reach for the core's credentials and configuration
    // after they are gone, and a pending deletion would never run.
    static void finishAll();
    // The same for the connections the calling thread owns, before that thread ends.
    static void finishOwn();
    void restart();

    void setHost(const QString& host);
    QString host() const;
    void setPort(int port);
    // The stored port, or the default port while none has been set.
    int port() const;

    void setFramebufferUpdateInterval(int interval);

    void setControlFlag(ControlFlag flag, bool on);
    bool isControlFlagSet(ControlFlag flag) const
    {
        return m_controlFlags.loadAcquire() & quint32(flag);
    }

    void setServerReachable()
    {
        setControlFlag(ControlFlag::ServerReachable, true);
    }

    void setState(State state);
    State state() const
    {
        return static_cast<State>(m_state.loadAcquire());
    }

    FramebufferState framebufferState() const
    {
        return static_cast<FramebufferState>(m_framebufferState.loadAcquire());
    }

    void setClientData(int tag, void* data);
    static void* clientData(rfbClient* client, int tag);

    static void initLogging(bool debug);

    // Whether every queued event has been written to the server (or dropped by a stop).
    bool isEventQueueEmpty() const;
    int fullFramebufferUpdateTimeout() const;
    int incrementalFramebufferUpdateTimeout() const;

    // Takes ownership; events are dropped unless the connection is established.
    void enqueueEvent(VncEvent* event);
    // Virtual so that a view's input can be observed on its way to the queue.
    virtual void keyEvent(unsigned int key, bool pressed);
    virtual void mouseEvent(int x, int y, int buttonMask);
    void clientCut(const QString& text);

    // Framebuffer, scaling and quality
    QImage image() const;
    void setScaledSize(QSize size);
    QImage scaledFramebuffer();
    void rescaleFramebuffer();
    void setServerScaleTarget(QSize size);
    void setQuality(VncConnectionConfiguration::Quality quality);
    VncConnectionConfiguration::Quality quality() const
    {
        return static_cast<VncConnectionConfiguration::Quality>(m_quality.loadAcquire());
    }
    void setUseRemoteCursor(bool enabled);
    // Pure parts of the server-side scaling, shared by the connection thread and its tests.
    static int serverScaleDivisor(int currentDivisor, QSize framebufferSize, QSize target);
    // The divisor (1 to MaxServerScaleDivisor) by which the server was last asked to scale the
    // framebuffer down; 1 while not connected.
    int serverScale() const
    {
        return state() == State::Connected ? m_serverScale.loadAcquire() : 1;
    }
    static QByteArray serverScaleMessage(int divisor);

    // Used by the connection thread only, since they touch the client directly.
    void requestFrameufferUpdate(FramebufferUpdateType updateType);
    void closeConnection();
    // Applies the stored quality's encodings and the remote-cursor choice to the current client.
    void updateEncodingSettingsFromQuality();

    // Reads and writes through the client's socket for SocketDevice; the user pointer is the client.
    static qint64 libvncClientDispatcher(char* buffer, const qint64 bytes, SocketDevice::SocketOperation operation,
                                         void* user);

    static VncConnection* fromClient(rfbClient* client);

Q_SIGNALS:
    void connectionPrepared();
    void imageUpdated(int x, int y, int w, int h);
    void framebufferUpdateComplete();
    void framebufferSizeChanged(int w, int h);
    void cursorPosChanged(int x, int y);
    void cursorShapeUpdated(const QImage& cursorShape, int xh, int yh);
    void gotCut(const QString& text);
    void stateChanged();

protected:
    void run() override;

private:
    static void finish(const QThread* owner);
    void establishConnection();
    void handleConnection();
    void sendEvents();
    void releaseClient();
    void setFailureState();
    int waitForServerMessage(unsigned int timeoutMicroseconds) const;
    void paceUpdates();
    void waitForUpdateInterval(int milliseconds);

    // Called with the scaled image's mutex held.
    void rescaleScaledImage();
    bool initFrameBuffer(rfbClient* client);
    void finishFrameBufferUpdate();
    void presentFramebufferUpdate();
    void updatePresentationMode();
    void applyServerScale();
    void checkServerScaleSupport();

    static int8_t hookInitFrameBuffer(rfbClient* client);
    static void hookUpdateFB(rfbClient* client, int x, int y, int w, int h);
    static void hookFinishFrameBufferUpdate(rfbClient* client);
    static int8_t hookHandleCursorPos(rfbClient* client, int x, int y);
    static void hookCursorShape(rfbClient* client, int xh, int yh, int width, int height, int bytesPerPixel);
    static void hookCutText(rfbClient* client, const char* text, int textlen);
    static void framebufferCleanup(void* framebuffer);
    static void rfbClientLogDebug(const char* format, ...);
    static void rfbClientLogNone(const char* format, ...);

    int m_threadTerminationTimeout{30000};
    int m_connectTimeout{10000};
    int m_readTimeout{30000};
    int m_connectionRetryInterval{1000};
    int m_messageWaitTimeout{500};
    int m_initialFramebufferUpdateTimeout{10000};
    int m_framebufferUpdateTimeout{60000};
    int m_socketKeepaliveIdleTime{1000};
    int m_socketKeepaliveInterval{500};
    int m_socketKeepaliveCount{5};

    QAtomicInt m_state{int(State::Disconnected)};
    QAtomicInt m_framebufferState{int(FramebufferState::Unallocated)};
    QAtomicInteger<quint32> m_controlFlags{0};

    // Written by the connection thread only. Other threads reach the client (under the global
    // mutex) only while the connection is established: during an attempt the library may free
    // the client on its own.
    rfbClient* m_client{nullptr};
    bool m_clientEstablished{false};

    QAtomicInt m_quality{int(VncConnectionConfiguration::Quality::Highest)};
    QString m_host;
    int m_port{-1};
    int m_defaultPort;
    QAtomicInt m_useRemoteCursor{false};

    mutable QMutex m_globalMutex;
    mutable QMutex m_eventQueueMutex;
    QMutex m_sleeperMutex;
    QWaitCondition m_pacingCondition;
    QWaitCondition m_updateIntervalCondition;

    QAtomicInt m_framebufferUpdateInterval{0};

    QAtomicInt m_serverScaleTargetWidth{0};
    QAtomicInt m_serverScaleTargetHeight{0};
    int m_serverScaleDivisor{1};
    // The divisor as other threads may read it.
    QAtomicInt m_serverScale{1};
    int m_serverScalingDisabled{0};
    bool m_serverScaleAnswerPending{false};
    qint64 m_lastScaleChange{0};
    qint64 m_scalingEligibleSince{0};

    QElapsedTimer m_fullFramebufferUpdateTimer;
    QElapsedTimer m_incrementalFramebufferUpdateTimer;

    QList<VncEvent*> m_eventQueue;
    // Taken from the queue and not yet written (guarded by the queue's mutex).
    bool m_eventInFlight{false};

    QImage m_receiveImage;
    // Whether an update since the allocation of the framebuffer has carried pixels.
    bool m_pixelsReceived{false};
    QList<QRect> m_pendingRects;
    bool m_presentationDetached{false};
    QImage m_presentedImage;
    QImage m_scaledImage;
    // The scaled image is made by whichever thread asks for it and dropped by a stop.
    mutable QMutex m_scaledImageMutex;
    QSize m_scaledSize;
    mutable QReadWriteLock m_imageLock;
};
