/*
 * A configurator page, derived from ConfigurationPage, that keeps one pointer to each widget it
 * shows, grouped by section: service and tray options, session mode, network ports, miscellaneous
 * flags, the VNC server plug-in, session metadata and the updater. The VNC server plug-ins are
 * kept in a map keyed by plug-in Uid, and the configuration widget of the chosen one is held in a
 * separate pointer. A timer member and the poll interval serve the repeated query of the service
 * state shown beside the Start and Stop buttons.
 */
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QStringList>

#include "ConfigurationPage.h"
#include "PluginInterface.h"

// Forward declarations are enough because the class holds only pointers to these types, so the
// header does not pull in the widget headers.
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTimer;
class QVBoxLayout;
class VncServerPluginInterface;

// Settings of the service and the per-session server, the service's state with Start and Stop,
// the VNC server plug-in with its own settings, and the updater's settings and status.
class ServiceConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    ServiceConfigurationPage();
    ~ServiceConfigurationPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;

    // How often the service's state is asked for.
    static constexpr int ServiceStatePollInterval = 2000;

    // The status lines for the updater's state; newer tells whether a newer release is known.
    static QStringList updateStatusLines(const QJsonObject& state, bool* newer);

public Q_SLOTS:
    // Declared as public slots, so signals can be connected to them.
    void startService();
    void stopService();
    void updateServiceControl();
    void updateVncServerPluginConfigurationWidget();

private:
    void setupUi();
    void createUpdateGroup();
    void populateVncServerPluginComboBox();
    void updateUpdateStatus();
    void checkForUpdates();
    void updateNow();

    // Every widget pointer starts as nullptr, so code that reaches one before it is created finds
    // null rather than an indeterminate value.
    QVBoxLayout* m_layout{nullptr};

    QCheckBox* m_isTrayIconHidden{nullptr};
    QCheckBox* m_failedAuthenticationNotificationsEnabled{nullptr};
    QCheckBox* m_remoteConnectionNotificationsEnabled{nullptr};
    QLabel* m_serverConnectionLimitLabel{nullptr};
    QSpinBox* m_serverConnectionLimit{nullptr};
    QCheckBox* m_autostartService{nullptr};
    QLabel* m_serviceState{nullptr};
    QPushButton* m_startService{nullptr};
    QPushButton* m_stopService{nullptr};

    // A QButtonGroup is exclusive by default, so if the three mode buttons are added to it,
    // checking one unchecks the others.
    QButtonGroup* m_sessionModeButtonGroup{nullptr};
    QRadioButton* m_localSessionModeEnabled{nullptr};
    QRadioButton* m_activeSessionModeEnabled{nullptr};
    QRadioButton* m_multiSessionModeEnabled{nullptr};
    QSpinBox* m_maximumSessionCount{nullptr};

    QGroupBox* m_networkPortNumbersGroupBox{nullptr};
    QSpinBox* m_corlanServerPort{nullptr};
    QSpinBox* m_vncServerPort{nullptr};
    QSpinBox* m_featureWorkerManagerPort{nullptr};
    QSpinBox* m_demoServerPort{nullptr};

    QGroupBox* m_miscSettingsGroupBox{nullptr};
    QCheckBox* m_isFirewallExceptionEnabled{nullptr};
    QCheckBox* m_localConnectOnly{nullptr};
    QCheckBox* m_clipboardSynchronizationDisabled{nullptr};

    QGroupBox* m_vncServerGroupBox{nullptr};
    QVBoxLayout* m_vncServerGroupBoxLayout{nullptr};
    QComboBox* m_vncServerPlugin{nullptr};

    QGroupBox* m_sessionMetaDataGroupBox{nullptr};
    QComboBox* m_sessionMetaDataContent{nullptr};
    QLineEdit* m_sessionMetaDataEnvironmentVariable{nullptr};
    QLineEdit* m_sessionMetaDataRegistryKey{nullptr};

    // QMap keeps the entries sorted by plug-in Uid, not in the order they were inserted.
    QMap<Plugin::Uid, VncServerPluginInterface*> m_vncServerPluginInterfaces;
    // Starts as nullptr, meaning no plug-in configuration widget is held yet.
    QWidget* m_vncServerPluginConfigurationWidget{nullptr};

    QComboBox* m_updateMode{nullptr};
    QSpinBox* m_updateWindowStart{nullptr};
    QSpinBox* m_updateWindowEnd{nullptr};
    QLabel* m_updateStatus{nullptr};
    QPushButton* m_updateNowButton{nullptr};

    QTimer* m_serviceStateTimer{nullptr};
};
