#pragma once

#include <QImage>
#include <QMap>
#include <QMutex>
#include <QPointer>

#include "CommandLinePluginInterface.h"
#include "ComputerControlInterface.h"
#include "FeatureProviderInterface.h"
#include "PluginInterface.h"
#include "RemoteDeskWidget.h"

// Remote view and remote control of one computer in a window of its own, in whichever program
// the plug-in finds itself: the master opens windows for its selection, the server hands
// requests on to the worker in the user's session, the worker and the command line open windows
// for a named host. The same object exchanges the clipboard between a window's process and the
// student session's server.
class RemoteDeskFeaturePlugin : public QObject,
                                public CommandLinePluginInterface,
                                public FeatureProviderInterface,
                                public PluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.RemoteDesk")
    // "help" without a word, or with one it has no help for, is an invalid command.
    Q_CLASSINFO("CommandLineHelp", "module")
    Q_INTERFACES(PluginInterface FeatureProviderInterface CommandLinePluginInterface)
public:
    enum class Argument {
        HostName,
        ClipboardText,
        ClipboardImage
    };
    Q_ENUM(Argument)

    // One window this object made in this process.
    struct RemoteDeskWindow
    {
        QPointer<RemoteDeskWidget> window;
        VncView* view;
    };

    explicit RemoteDeskFeaturePlugin(QObject* parent = nullptr);
    ~RemoteDeskFeaturePlugin() override = default;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;

    const FeatureList& featureList() const override
    {
        return m_features;
    }

    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override;
    bool startFeature(CorlanMasterInterface& master, const Feature& feature,
                      const ComputerControlInterfaceList& computerControlInterfaces) override;
    bool handleFeatureMessage(ComputerControlInterface::Pointer computerControlInterface,
                              const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                              const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override;
    void sendAsyncFeatureMessages(CorlanServerInterface& server, const MessageContext& messageContext) override;

    QString commandLineModuleName() const override;
    QString commandLineModuleHelp() const override;
    QStringList commands() const override;
    QString commandHelp(const QString& command) const override;

    bool initAuthentication();
    bool openRemoteDesk(const QString& hostName, bool viewOnly);
    RemoteDeskWidget* createRemoteDeskWindow(const ComputerControlInterface::Pointer& computerControlInterface,
                                             bool viewOnly);

    bool isRemoteViewEnabled() const;
    bool isRemoteControlEnabled() const;

    const QList<RemoteDeskWindow>& remoteDeskWindows() const
    {
        return m_windows;
    }

    // Clipboard exchange
    void captureClipboard();
    void sendClipboardData(ComputerControlInterface::Pointer computerControlInterface);
    static void applyClipboardData(const FeatureMessage& message);
    static void addClipboardArguments(FeatureMessage& message, const QString& text, const QImage& image);

    // The version of the session clipboard the server last saw change.
    int clipboardDataVersion() const;

    static const Feature::Uid RemoteViewFeatureUid;
    static const Feature::Uid RemoteControlFeatureUid;
    static const Feature::Uid ClipboardExchangeFeatureUid;
    static constexpr auto ClipboardDataVersionProperty = "clipboardDataVersion";

public Q_SLOTS:
    CommandLinePluginInterface::RunResult handle_view(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_control(const QStringList& arguments);
    CommandLinePluginInterface::RunResult handle_help(const QStringList& arguments);

private:
    using RunResult = CommandLinePluginInterface::RunResult;

    RunResult runCommand(const QStringList& arguments, bool enabled, bool viewOnly);
    void removeWindow(QObject* window);
    ComputerControlInterface::Pointer computerForHost(const QString& hostName) const;
    bool isOwnFeature(Feature::Uid featureUid) const;

    const FeatureList m_features;
    const QMap<QString, QString> m_commands;
    QList<RemoteDeskWindow> m_windows;
    int m_receivedClipboardMessages{0};

    const bool m_clipboardSynchronizationDisabled;
    mutable QMutex m_clipboardDataMutex;
    int m_clipboardDataVersion{0};
    QString m_clipboardText;
    QImage m_clipboardImage;
};
