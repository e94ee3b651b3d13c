#pragma once

#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

class QSystemTrayIcon;
class FeatureWorkerManager;

// The system's icon in the notification area of a student session. The icon lives in a worker in
// the logged-on user's session; the server and masters send it tool tips, balloon messages and
// overlays. With the tray icon hidden by configuration, tool tips and overlays are dropped and
// balloon messages become small message boxes.
class CORLAN_CORE_EXPORT SystemTrayIcon : public QObject, public FeatureProviderInterface, public PluginInterface
{
    Q_OBJECT
    Q_INTERFACES(FeatureProviderInterface PluginInterface)
public:
    enum class Argument {
        ToolTipText,
        MessageTitle,
        MessageText,
        OverlayIconUrl
    };
    Q_ENUM(Argument)

    enum class Command {
        SetToolTip,
        ShowMessage,
        SetOverlayIcon
    };
    Q_ENUM(Command)

    // How long balloons and the message boxes that stand in for them stay, in milliseconds.
    static constexpr int MessageDisplayTime = 10000;

    explicit SystemTrayIcon(QObject* parent = nullptr);

    const Feature& systemTrayIconFeature() const
    {
        return m_systemTrayIconFeature;
    }

    // Server side.
    void setToolTip(const QString& toolTipText, FeatureWorkerManager& featureWorkerManager);
    void showMessage(const QString& messageTitle, const QString& messageText, FeatureWorkerManager& featureWorkerManager);

    // Master side.
    void showMessage(const ComputerControlInterfaceList& computerControlInterfaces, const QString& messageTitle,
                     const QString& messageText);
    void setOverlay(const ComputerControlInterfaceList& computerControlInterfaces, const QString& iconUrl);

    // Worker side: an empty path restores the plain icon.
    void updateIcon(const QString& overlayIconUrl);

    // The icon in the notification area; null until the worker's first message.
    QSystemTrayIcon* trayIcon() const
    {
        return m_systemTrayIcon;
    }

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

    bool handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                              const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override;

private:
    void sendToComputers(const FeatureMessage& message, const ComputerControlInterfaceList& computerControlInterfaces);
    static void showMessageBox(const QString& messageTitle, const QString& messageText);

    const Feature m_systemTrayIconFeature;
    const FeatureList m_features;
    QSystemTrayIcon* m_systemTrayIcon{nullptr};
    const bool m_hidden;
};
