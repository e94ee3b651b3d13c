#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>

#include "ComputerControlInterface.h"
#include "ConfigurationPagePluginInterface.h"
#include "DemoWindows.h"
#include "Feature.h"
#include "FeatureProviderInterface.h"
#include "LbxStreamProviderInterface.h"
#include "PluginInterface.h"
#include "SecureArray.h"

class CorlanMasterInterface;
class DemoClient;
class DemoConfiguration;
class DemoServer;
class QScreen;

// The broadcast's plug-in object. In the master it turns the operator's choice into messages
// (which computer broadcasts, which ones view, with which token and area) and keeps the broadcast
// alive with a start message every second; in the server it hands the messages to the feature
// workers with what only the server knows; in a worker it owns the broadcast server or the viewer.
// What the operator chooses to share (all screens, one screen or one window of another program)
// is offered as checkable sub-features of the "Demo" feature and rebuilt whenever the choice or
// the screens change; the selection lives as long as the object and is never stored.
class DemoFeaturePlugin : public QObject,
                          PluginInterface,
                          public FeatureProviderInterface,
                          ConfigurationPagePluginInterface,
                          public LbxStreamProviderInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.Demo")
    Q_INTERFACES(PluginInterface FeatureProviderInterface ConfigurationPagePluginInterface LbxStreamProviderInterface)
public:
    enum Commands {
        StartDemoServer = 0,
        StopDemoServer = 1,
        StartDemoClient = 2,
        StopDemoClient = 3
    };
    Q_ENUM(Commands)

    enum class Argument {
        DemoAccessToken,
        VncServerPort,
        VncServerPassword,
        DemoServerHost,
        DemoServerPort,
        Viewport,
        ViewportX,
        ViewportY,
        ViewportWidth,
        ViewportHeight,
        VncServerPortOffset,
        CaptureScreen,
        CaptureWindow,
        CaptureRect
    };
    Q_ENUM(Argument)

    static const Feature::Uid DemoUid;
    static const Feature::Uid DemoServerUid;
    static const Feature::Uid FullScreenDemoUid;
    static const Feature::Uid WindowDemoUid;
    static const Feature::Uid ShareOwnScreenFullScreenUid;
    static const Feature::Uid ShareOwnScreenWindowUid;
    static const Feature::Uid ShareUserScreenFullScreenUid;
    static const Feature::Uid ShareUserScreenWindowUid;
    static const Feature::Uid DemoAllScreensUid;
    static const Feature::Uid DemoWindowUid;

    static constexpr int ResendInterval = 1000;
    static constexpr int TokenSize = 128;
    // A full-screen view that reaches a computer this soon after its own broadcast started there
    // would lock the sharer out of his own screen.
    static constexpr qint64 LocalStartGuardMs = 4999;
    static constexpr int CaptureStopTimeout = 5000;
    static constexpr int ViewerQuitDelay = 1000;
    // The menu shows at most this many characters of a window's title.
    static constexpr int WindowTitleMenuLength = 40;

    explicit DemoFeaturePlugin(QObject* parent = nullptr);
    ~DemoFeaturePlugin() override;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;

    // The main features, then the screen sub-features, then the window sub-feature.
    const FeatureList& featureList() const override { return m_features; }
    Feature::Uid metaFeature(Feature::Uid featureUid) const override;

    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override;
    bool startFeature(CorlanMasterInterface& master, const Feature& feature,
                      const ComputerControlInterfaceList& computerControlInterfaces) override;
    bool stopFeature(CorlanMasterInterface& master, const Feature& feature,
                     const ComputerControlInterfaceList& computerControlInterfaces) override;
    bool handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                              const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override;
    using FeatureProviderInterface::handleFeatureMessage;
    bool isFeatureActive(CorlanServerInterface& server, Feature::Uid featureUid) const override;

    ConfigurationPage* createConfigurationPage() override;
    QWidget* createStreamView(const ComputerControlInterface::Pointer& computerControlInterface,
                              QWidget* parent) override;

    // Starts or withdraws one stream view's token on the computer's broadcast server.
    void controlStreamServer(const ComputerControlInterface::Pointer& computerControlInterface,
                             const QByteArray& token, bool start);

    // The key of an argument in controlFeature's map: the enumerator's name, first letter lower-cased.
    static QString argumentKeyName(Argument argument);

    // The broadcast port and the session's port offset of a computer reached on a shifted server port.
    static int portOffsetOf(const QString& hostAddress);

    const DemoConfiguration& configuration() const { return *m_configuration; }
    QByteArray accessToken() const { return m_accessToken.toByteArray(); }
    bool isResending() const { return m_resendTimer.isActive(); }
    int viewerCount() const { return int(m_viewers.size()); }
    DemoServer* demoServer() const { return m_demoServer; }
    DemoClient* demoClient() const { return m_demoClient; }
    qint64 lastLocalStart() const { return m_lastLocalStart; }
    const FeatureList& screenSubFeatures() const { return m_screenSubFeatures; }
    const Feature& windowSubFeature() const { return m_windowSubFeature; }

    // 0: all screens; i: the i-th screen of the list (from 1).
    int screenSelection() const { return m_screenSelection; }
    DemoWindowHandle selectedWindow() const { return m_selectedWindow; }
    const QString& selectedWindowTitle() const { return m_selectedWindowTitle; }

    // The uid of the sub-feature of screen number (from 1): the same on every computer and in every run.
    static Feature::Uid screenSubFeatureUid(int number);

    // Rebuilds the sub-features and the feature list, and the master's menus when this process
    // is the master.
    void updateSubFeatures();

    // Makes a screen sub-feature's screen the selection and clears the window; false (nothing
    // changed) for any other feature. The caller rebuilds the sub-features.
    bool selectScreenSubFeature(const Feature::Uid& featureUid);

    // The window picker; true when a window was chosen (the screen selection then goes back to
    // all screens). The caller rebuilds the sub-features in both cases.
    bool selectWindow(CorlanMasterInterface& master);

public Q_SLOTS:
    void handleScreenAdded(QScreen* screen);
    void handleScreenRemoved(QScreen* screen);

protected:
    // Master: the start message for the broadcast server, or the stop when the re-send is off.
    void updateDemoServer();
    void sendStartDemoServer();
    bool controlDemoServer(Operation operation, const QVariantMap& arguments,
                           const ComputerControlInterfaceList& computers);
    bool controlDemoClient(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                           const ComputerControlInterfaceList& computers);
    bool shareUserScreen(CorlanMasterInterface& master, const Feature& feature,
                         const ComputerControlInterfaceList& computers);
    // Server: the way to the feature workers (a seam for tests).
    virtual void sendToWorker(CorlanServerInterface& server, const FeatureMessage& message);
    virtual bool isWorkerRunning(CorlanServerInterface& server, Feature::Uid featureUid) const;
    // Worker: ends the broadcast server and the worker.
    void shutdownDemoServer();
    // Ends the worker of a viewer a moment later, unless a new viewer exists by then.
    void quitWorkerWithoutViewer();

    // The application's screens, in the platform's order.
    virtual QList<QScreen*> currentScreens() const;
    // Reads the screen list anew (the constructor's own call cannot reach an override).
    void readScreens();

    // The eight main features head the feature list.
    FeatureList m_mainFeatures;

private:
    QList<QScreen*> m_screens;
    int m_screenSelection = 0;
    DemoWindowHandle m_selectedWindow = 0;
    QString m_selectedWindowTitle;

    FeatureList m_screenSubFeatures;
    Feature m_windowSubFeature;
    FeatureList m_features;

    DemoConfiguration* m_configuration = nullptr;

    // Master
    crypto::SecureArray m_accessToken;
    QVariantMap m_serverArguments;
    ComputerControlInterfaceList m_serverComputers;
    QList<ComputerControlInterface::Pointer> m_viewers;
    QByteArray m_lastSentToken;
    QRect m_lastValidCaptureRect;
    QTimer m_resendTimer;

    // Server
    qint64 m_lastLocalStart = 0;

    // Worker
    DemoServer* m_demoServer = nullptr;
    DemoClient* m_demoClient = nullptr;
    QByteArray m_demoClientToken;
    int m_captureScreen = -2;
    quint64 m_captureWindow = 0;
    QRect m_captureRect;
};
