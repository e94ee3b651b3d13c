/*
 * Builds and runs the service settings page. setupUi creates the widget groups and
 * createUpdateGroup inserts the update controls as the layout's second item. initWidgets copies
 * values from the core's in-memory configuration into the widgets, and connectWidgets writes
 * widget edits back to it: most settings go through the ConfigurationWidgetBinding helpers, while
 * the three update settings use hand-written lambdas. A timer keeps polling the service so the
 * state label and the start/stop buttons follow it. Each VNC server plugin found by the plugin
 * manager becomes a combo box entry, and choosing one swaps in that plugin's own configuration
 * widget.
 */
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "ConfigurationWidgetBinding.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanServiceControl.h"
#include "LbxUpdate.h"
#include "LbxUserConfig.h"
#include "PluginManager.h"
#include "ServiceConfigurationPage.h"
#include "VncServerPluginInterface.h"

using namespace ConfigurationWidgetBinding;
using Flag = Configuration::Property::Flag;

namespace
{

// Shorthand for the core's configuration, dereferenced without a check, so the core and its
// configuration must exist whenever it is called. The lambdas in connectWidgets capture nothing
// and reach the configuration only through this function.
CorlanConfiguration& config()
{
    return *CorlanCore::instance()->configuration();
}

// All four port fields share this range: 1024 keeps them above the privileged ports and 65535 is
// the largest TCP/UDP port number.
QSpinBox* portSpinBox(QWidget* parent, const char* name)
{
    auto* spinBox = named(new QSpinBox(parent), name);
    spinBox->setRange(1024, 65535);
    return spinBox;
}

// The host that update checks go to, named in the note below the update controls.
const char* const UpdateServerHost = "update.labrix.net";

}

// setupUi must run first, because the flag calls, createUpdateGroup (which inserts into m_layout)
// and the plugin combo box all need the widgets it creates.
ServiceConfigurationPage::ServiceConfigurationPage()
{
    setupUi();

    // Only these groups and the connection-limit label carry the Advanced flag; the general,
    // session mode, VNC server and update controls do not.
    Configuration::UiMapping::setFlags(m_networkPortNumbersGroupBox, Flag::Advanced);
    Configuration::UiMapping::setFlags(m_miscSettingsGroupBox, Flag::Advanced);
    Configuration::UiMapping::setFlags(m_sessionMetaDataGroupBox, Flag::Advanced);
    Configuration::UiMapping::setFlags(m_serverConnectionLimitLabel, Flag::Advanced);

    // Runs after setupUi so that m_layout already holds the General group, which lets the update
    // group be inserted directly below it.
    createUpdateGroup();

    // Sets the buttons and label once now, so they are correct before the first timer tick.
    updateServiceControl();

    // The combo box is filled here, so its plugin entries exist whenever initWidgets or the
    // binding helpers work on it. Because currentIndexChanged is already connected in setupUi,
    // adding the first entry to the empty combo box moves its index from -1 to 0, which builds
    // that plugin's configuration widget during construction.
    populateVncServerPluginComboBox();

    // Parented to the page, so it is destroyed with it; QTimer::start takes the interval in
    // milliseconds and repeats until stopped.
    m_serviceStateTimer = new QTimer(this);
    m_serviceStateTimer->setObjectName(QStringLiteral("serviceStateTimer"));
    connect(m_serviceStateTimer, &QTimer::timeout, this, &ServiceConfigurationPage::updateServiceControl);
    m_serviceStateTimer->start(ServiceStatePollInterval);
}

ServiceConfigurationPage::~ServiceConfigurationPage()
{
    // The plugin widget has been reparented to the VNC server group box by the layout. Deleting a
    // QObject removes it from its parent's child list, so the group box does not delete it a
    // second time later.
    delete m_vncServerPluginConfigurationWidget;
}

void ServiceConfigurationPage::setupUi()
{
    m_layout = new QVBoxLayout(this);

    auto* generalGroup = new QGroupBox(tr("General"), this);
    auto* generalGrid = new QGridLayout(generalGroup);
    m_isTrayIconHidden = named(new QCheckBox(tr("Hide tray icon"), generalGroup), "isTrayIconHidden");
    m_failedAuthenticationNotificationsEnabled =
        named(new QCheckBox(tr("Show notification when an unauthorized access is blocked"), generalGroup),
              "failedAuthenticationNotificationsEnabled");
    m_remoteConnectionNotificationsEnabled = named(new QCheckBox(tr("Show notification on remote connection"), generalGroup),
                                                   "remoteConnectionNotificationsEnabled");
    m_serverConnectionLimitLabel =
        named(new QLabel(tr("Maximum simultaneous server connections"), generalGroup), "serverConnectionLimitLabel");
    m_serverConnectionLimit = named(new QSpinBox(generalGroup), "serverConnectionLimit");
    // Allows 1 to 10000 simultaneous connections; the spin box clamps typed values to this range.
    m_serverConnectionLimit->setRange(1, 10000);
    m_serverConnectionLimit->setToolTip(
        tr("Limits simultaneous remote connections to protect the server against resource exhaustion."));
    m_autostartService = named(new QCheckBox(tr("Autostart"), generalGroup), "autostartService");
    m_serviceState = named(new QLabel(tr("Stopped"), generalGroup), "serviceState");
    // The state label is shown in bold so the running or stopped state stands out from the other
    // labels in the row.
    auto font = m_serviceState->font();
    font.setWeight(QFont::Bold);
    m_serviceState->setFont(font);
    m_startService = named(new QPushButton(QIcon(QStringLiteral(":/core/media-playback-start.png")), tr("Start service"),
                                           generalGroup),
                           "startService");
    m_stopService = named(new QPushButton(QIcon(QStringLiteral(":/core/media-playback-stop.png")), tr("Stop service"),
                                          generalGroup),
                          "stopService");
    // The check boxes span both grid columns; only the connection limit splits its row between
    // label and spin box.
    generalGrid->addWidget(m_isTrayIconHidden, 0, 0, 1, 2);
    generalGrid->addWidget(m_failedAuthenticationNotificationsEnabled, 1, 0, 1, 2);
    generalGrid->addWidget(m_remoteConnectionNotificationsEnabled, 2, 0, 1, 2);
    generalGrid->addWidget(m_serverConnectionLimitLabel, 3, 0);
    generalGrid->addWidget(m_serverConnectionLimit, 3, 1);
    generalGrid->addWidget(m_autostartService, 4, 0, 1, 2);
    auto* stateRow = new QHBoxLayout;
    stateRow->addWidget(new QLabel(tr("State:"), generalGroup));
    stateRow->addWidget(m_serviceState);
    stateRow->addStretch();
    stateRow->addWidget(m_startService);
    stateRow->addWidget(m_stopService);
    generalGrid->addLayout(stateRow, 5, 0, 1, 2);
    m_layout->addWidget(generalGroup);

    auto* sessionGroup = new QGroupBox(tr("Session mode"), this);
    auto* sessionLayout = new QVBoxLayout(sessionGroup);
    m_localSessionModeEnabled =
        named(new QRadioButton(tr("Local session mode (single server instance for primary local session)"), sessionGroup),
              "localSessionModeEnabled");
    // Local mode is checked by default so the exclusive group never starts with nothing selected.
    m_localSessionModeEnabled->setChecked(true);
    m_activeSessionModeEnabled = named(
        new QRadioButton(tr("Active session mode (single server instance for active local or remote session)"), sessionGroup),
        "activeSessionModeEnabled");
    m_activeSessionModeEnabled->setToolTip(tr("Enable if a single Labrix Server instance should be launched for the "
                                              "currently active session, no matter if local or remote."));
    m_multiSessionModeEnabled = named(
        new QRadioButton(tr("Multi session mode (distinct server instance for each local and remote desktop session)"),
                         sessionGroup),
        "multiSessionModeEnabled");
    m_multiSessionModeEnabled->setToolTip(
        tr("Enabling this option will make the service launch a server process for every interactive session on a "
           "computer.") +
        QLatin1Char('\n') + tr("Typically this is required to support terminal servers."));
    // With the group exclusive, checking one of the three radio buttons unchecks the other two, so
    // at most one of the active and multi session settings can be on at a time.
    m_sessionModeButtonGroup = new QButtonGroup(this);
    m_sessionModeButtonGroup->setObjectName(QStringLiteral("sessionModeButtonGroup"));
    m_sessionModeButtonGroup->setExclusive(true);
    m_sessionModeButtonGroup->addButton(m_localSessionModeEnabled);
    m_sessionModeButtonGroup->addButton(m_activeSessionModeEnabled);
    m_sessionModeButtonGroup->addButton(m_multiSessionModeEnabled);
    m_maximumSessionCount = named(new QSpinBox(sessionGroup), "maximumSessionCount");
    m_maximumSessionCount->setRange(1, 1000);
    // Starts disabled and is enabled only while multi session mode is checked, through the toggled
    // connection at the end of setupUi.
    m_maximumSessionCount->setEnabled(false);
    sessionLayout->addWidget(m_localSessionModeEnabled);
    sessionLayout->addWidget(m_activeSessionModeEnabled);
    sessionLayout->addWidget(m_multiSessionModeEnabled);
    auto* countRow = new QHBoxLayout;
    countRow->addWidget(new QLabel(tr("Maximum session count"), sessionGroup));
    countRow->addWidget(m_maximumSessionCount);
    countRow->addStretch();
    sessionLayout->addLayout(countRow);
    m_layout->addWidget(sessionGroup);

    m_networkPortNumbersGroupBox = named(new QGroupBox(tr("Network port numbers"), this), "networkPortNumbersGroupBox");
    auto* portGrid = new QGridLayout(m_networkPortNumbersGroupBox);
    m_corlanServerPort = portSpinBox(m_networkPortNumbersGroupBox, "corlanServerPort");
    m_vncServerPort = portSpinBox(m_networkPortNumbersGroupBox, "vncServerPort");
    m_featureWorkerManagerPort = portSpinBox(m_networkPortNumbersGroupBox, "featureWorkerManagerPort");
    m_demoServerPort = portSpinBox(m_networkPortNumbersGroupBox, "demoServerPort");
    // Pairs each row label with its spin box; the loop below places them in this order, one per
    // grid row.
    const QList<QPair<QString, QSpinBox*>> ports{{tr("Labrix server"), m_corlanServerPort},
                                                 {tr("Internal VNC server"), m_vncServerPort},
                                                 {tr("Feature manager"), m_featureWorkerManagerPort},
                                                 {tr("Demo server"), m_demoServerPort}};
    for (int row = 0; row < ports.size(); ++row) {
        portGrid->addWidget(new QLabel(ports[row].first, m_networkPortNumbersGroupBox), row, 0);
        portGrid->addWidget(ports[row].second, row, 1);
    }
    m_layout->addWidget(m_networkPortNumbersGroupBox);

    m_miscSettingsGroupBox = named(new QGroupBox(tr("Miscellaneous settings"), this), "miscSettingsGroupBox");
    auto* miscLayout = new QVBoxLayout(m_miscSettingsGroupBox);
    m_isFirewallExceptionEnabled =
        named(new QCheckBox(tr("Enable firewall exception"), m_miscSettingsGroupBox), "isFirewallExceptionEnabled");
    m_localConnectOnly = named(new QCheckBox(tr("Allow connections from localhost only"), m_miscSettingsGroupBox),
                               "localConnectOnly");
    m_clipboardSynchronizationDisabled = named(
        new QCheckBox(tr("Disable clipboard synchronization"), m_miscSettingsGroupBox), "clipboardSynchronizationDisabled");
    miscLayout->addWidget(m_isFirewallExceptionEnabled);
    miscLayout->addWidget(m_localConnectOnly);
    miscLayout->addWidget(m_clipboardSynchronizationDisabled);
    m_layout->addWidget(m_miscSettingsGroupBox);

    m_vncServerGroupBox = named(new QGroupBox(tr("VNC server"), this), "vncServerGroupBox");
    // Kept as a member because updateVncServerPluginConfigurationWidget appends the chosen
    // plugin's widget to it, below the plugin row.
    m_vncServerGroupBoxLayout = new QVBoxLayout(m_vncServerGroupBox);
    m_vncServerGroupBoxLayout->setObjectName(QStringLiteral("vncServerGroupBoxLayout"));
    m_vncServerPlugin = named(new QComboBox(m_vncServerGroupBox), "vncServerPlugin");
    auto* pluginRow = new QHBoxLayout;
    pluginRow->addWidget(new QLabel(tr("Plugin:"), m_vncServerGroupBox));
    pluginRow->addWidget(m_vncServerPlugin, 1);
    m_vncServerGroupBoxLayout->addLayout(pluginRow);
    m_layout->addWidget(m_vncServerGroupBox);

    m_sessionMetaDataGroupBox = named(new QGroupBox(tr("Session metadata"), this), "sessionMetaDataGroupBox");
    auto* metaGrid = new QGridLayout(m_sessionMetaDataGroupBox);
    m_sessionMetaDataContent = named(new QComboBox(m_sessionMetaDataGroupBox), "sessionMetaDataContent");
    m_sessionMetaDataContent->addItems({tr("None"), tr("Value of an environment variable"), tr("Value of a registry key")});
    m_sessionMetaDataEnvironmentVariable =
        named(new QLineEdit(m_sessionMetaDataGroupBox), "sessionMetaDataEnvironmentVariable");
    m_sessionMetaDataRegistryKey = named(new QLineEdit(m_sessionMetaDataGroupBox), "sessionMetaDataRegistryKey");
    m_sessionMetaDataRegistryKey->setToolTip(
        tr("Optionally enter a regular expression with a capture to extract a part of the computer name and use it as "
           "the display name for the computer.") +
        QStringLiteral("\n\n") + tr("Example: [^-]*-(PC[0-9]*)"));
    metaGrid->addWidget(new QLabel(tr("Content"), m_sessionMetaDataGroupBox), 0, 0);
    metaGrid->addWidget(m_sessionMetaDataContent, 0, 1);
    metaGrid->addWidget(new QLabel(tr("Environment variable name"), m_sessionMetaDataGroupBox), 1, 0);
    metaGrid->addWidget(m_sessionMetaDataEnvironmentVariable, 1, 1);
    metaGrid->addWidget(new QLabel(tr("Registry key name"), m_sessionMetaDataGroupBox), 2, 0);
    metaGrid->addWidget(m_sessionMetaDataRegistryKey, 2, 1);
    m_layout->addWidget(m_sessionMetaDataGroupBox);
    // The trailing stretch keeps all groups packed at the top when the page is taller than its
    // contents.
    m_layout->addStretch();

    // Every change of the selected plugin rebuilds the configuration widget below the combo box.
    connect(m_vncServerPlugin, &QComboBox::currentIndexChanged, this,
            &ServiceConfigurationPage::updateVncServerPluginConfigurationWidget);
    connect(m_startService, &QPushButton::clicked, this, &ServiceConfigurationPage::startService);
    connect(m_stopService, &QPushButton::clicked, this, &ServiceConfigurationPage::stopService);
    // toggled passes the checked state straight to setEnabled, so the session count can be edited
    // only in multi session mode.
    connect(m_multiSessionModeEnabled, &QRadioButton::toggled, m_maximumSessionCount, &QWidget::setEnabled);

    setFocusOrder({m_isTrayIconHidden, m_failedAuthenticationNotificationsEnabled,
                                     m_remoteConnectionNotificationsEnabled, m_autostartService, m_startService,
                                     m_stopService, m_localSessionModeEnabled, m_activeSessionModeEnabled,
                                     m_multiSessionModeEnabled, m_maximumSessionCount, m_serverConnectionLimit,
                                     m_corlanServerPort, m_vncServerPort, m_featureWorkerManagerPort, m_demoServerPort,
                                     m_isFirewallExceptionEnabled, m_localConnectOnly,
                                     m_clipboardSynchronizationDisabled, m_vncServerPlugin, m_sessionMetaDataContent,
                                     m_sessionMetaDataEnvironmentVariable, m_sessionMetaDataRegistryKey});
}

// Builds the update controls. They are not bound through the generic helpers; initWidgets and
// connectWidgets handle them by hand.
void ServiceConfigurationPage::createUpdateGroup()
{
    auto* group = new QGroupBox(tr("Updates"), this);
    group->setObjectName(QStringLiteral("updatesGroupBox"));
    auto* grid = new QGridLayout(group);

    m_updateMode = named(new QComboBox(group), "updateMode");
    // The item positions double as mode values: initWidgets uses the stored mode as the index and
    // connectWidgets stores the index as the mode, so this order must match the integer values of
    // LbxUpdate::Mode.
    m_updateMode->addItems({tr("Install updates automatically (recommended)"), tr("Only notify about new versions"),
                            tr("Off")});
    grid->addWidget(new QLabel(tr("Update mode:"), group), 0, 0);
    grid->addWidget(m_updateMode, 0, 1, 1, 3);

    m_updateWindowStart = named(new QSpinBox(group), "updateWindowStart");
    m_updateWindowEnd = named(new QSpinBox(group), "updateWindowEnd");
    // Both ends of the install window are whole hours from 0 to 23; the suffix is display only and
    // the value stays the hour number.
    for (auto* spinBox : {m_updateWindowStart, m_updateWindowEnd}) {
        spinBox->setRange(0, 23);
        spinBox->setSuffix(QStringLiteral(":00"));
    }
    grid->addWidget(new QLabel(tr("Install only between:"), group), 1, 0);
    grid->addWidget(m_updateWindowStart, 1, 1);
    grid->addWidget(new QLabel(tr("and"), group), 1, 2);
    grid->addWidget(m_updateWindowEnd, 1, 3);

    auto* note = new QLabel(tr("Same hour = any time. Updates are never installed while Labrix Master is open or a "
                               "class session (monitoring, demo, remote access) is active. The previous version is "
                               "backed up and restored automatically if the update fails."),
                            group);
    note->setWordWrap(true);
    grid->addWidget(note, 2, 0, 1, 4);

    m_updateStatus = named(new QLabel(group), "updateStatus");
    m_updateStatus->setWordWrap(true);
    m_updateStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(m_updateStatus, 3, 0, 1, 4);

    auto* buttons = new QHBoxLayout;
    auto* checkButton = named(new QPushButton(tr("Check for updates"), group), "checkForUpdatesButton");
    m_updateNowButton = named(new QPushButton(tr("Update now"), group), "updateNowButton");
    // Remains disabled until updateUpdateStatus or checkForUpdates reports a newer version.
    m_updateNowButton->setEnabled(false);
    buttons->addWidget(checkButton);
    buttons->addWidget(m_updateNowButton);
    buttons->addStretch();
    grid->addLayout(buttons, 4, 0, 1, 4);

    auto* privacy = new QLabel(tr("Labrix checks %1 for new versions and only sends its version and platform.")
                                       .arg(QLatin1String(UpdateServerHost)) +
                                   QLatin1Char(' ') + tr("Updates are signed (Ed25519) and verified before installation."),
                               group);
    privacy->setWordWrap(true);
    // Disabling the label only greys it out, marking it as information rather than a control.
    privacy->setEnabled(false);
    grid->addWidget(privacy, 5, 0, 1, 4);

    // The URL, caption and version are HTML-escaped before going into the rich-text anchor, so
    // characters such as & or < in them cannot break the markup.
    auto* terms = named(new QLabel(QStringLiteral("<a href=\"%1\">%2</a> (%3)")
                                       .arg(LbxUpdate::termsUrl().toHtmlEscaped(),
                                            tr("Terms of use, updates and privacy").toHtmlEscaped(),
                                            LbxUpdate::termsVersion().toHtmlEscaped()),
                                   group),
                        "termsLink");
    terms->setTextFormat(Qt::RichText);
    // With external links enabled, QLabel opens the link in the system browser itself, so no slot
    // is needed.
    terms->setOpenExternalLinks(true);
    grid->addWidget(terms, 6, 0, 1, 4);

    // Index 1 places the group right after the General group, which setupUi added first.
    m_layout->insertWidget(1, group);

    connect(checkButton, &QPushButton::clicked, this, &ServiceConfigurationPage::checkForUpdates);
    connect(m_updateNowButton, &QPushButton::clicked, this, &ServiceConfigurationPage::updateNow);
}

void ServiceConfigurationPage::initWidgets()
{
    auto& c = config();
    initWidget(*c.hideTrayIconProperty(), m_isTrayIconHidden);
    initWidget(*c.failedAuthenticationNotificationsProperty(), m_failedAuthenticationNotificationsEnabled);
    initWidget(*c.remoteConnectionNotificationsProperty(), m_remoteConnectionNotificationsEnabled);
    initWidget(*c.serverConnectionLimitProperty(), m_serverConnectionLimit);
    initWidget(*c.autostartProperty(), m_autostartService);
    // Local mode has no key of its own: it is what remains when neither of the others is set.
    if (!c.activeSession() && !c.multiSession()) {
        m_localSessionModeEnabled->setChecked(true);
    }
    // These run after the local-mode check above, so a stored active or multi session setting can
    // still replace the default local selection.
    initWidget(*c.activeSessionProperty(), m_activeSessionModeEnabled);
    initWidget(*c.multiSessionProperty(), m_multiSessionModeEnabled);
    initWidget(*c.maximumSessionCountProperty(), m_maximumSessionCount);
    initWidget(*c.corlanServerPortProperty(), m_corlanServerPort);
    initWidget(*c.vncServerPortProperty(), m_vncServerPort);
    initWidget(*c.featureWorkerManagerPortProperty(), m_featureWorkerManagerPort);
    initWidget(*c.demoServerPortProperty(), m_demoServerPort);
    initWidget(*c.firewallExceptionEnabledProperty(), m_isFirewallExceptionEnabled);
    initWidget(*c.localConnectOnlyProperty(), m_localConnectOnly);
    initWidget(*c.clipboardSynchronizationDisabledProperty(), m_clipboardSynchronizationDisabled);
    initWidget(*c.vncServerPluginProperty(), m_vncServerPlugin);
    if (showDefaultPlugin(*c.vncServerPluginProperty(), m_vncServerPlugin)) {
        updateVncServerPluginConfigurationWidget();
    }
    initEnumWidget(*c.sessionMetaDataContentProperty(), m_sessionMetaDataContent);
    initWidget(*c.sessionMetaDataEnvironmentVariableProperty(), m_sessionMetaDataEnvironmentVariable);
    initWidget(*c.sessionMetaDataRegistryKeyProperty(), m_sessionMetaDataRegistryKey);

    // The update settings show in either view.
    // The updater reads every value but "notify only" and "off" as automatic updates.
    const auto mode = c.updateMode();
    m_updateMode->setCurrentIndex(mode == int(LbxUpdate::Mode::NotifyOnly) || mode == int(LbxUpdate::Mode::Disabled)
                                      ? mode
                                      : int(LbxUpdate::Mode::Automatic));
    m_updateWindowStart->setValue(c.updateWindowStart());
    m_updateWindowEnd->setValue(c.updateWindowEnd());
    // Fills the status text from the saved update state, which also decides whether Update now is
    // enabled.
    updateUpdateStatus();
}

void ServiceConfigurationPage::connectWidgets()
{
    auto& c = config();
    connectWidget(*c.hideTrayIconProperty(), m_isTrayIconHidden);
    connectWidget(*c.failedAuthenticationNotificationsProperty(), m_failedAuthenticationNotificationsEnabled);
    connectWidget(*c.remoteConnectionNotificationsProperty(), m_remoteConnectionNotificationsEnabled);
    connectWidget(*c.serverConnectionLimitProperty(), m_serverConnectionLimit);
    connectWidget(*c.autostartProperty(), m_autostartService);
    connectWidget(*c.activeSessionProperty(), m_activeSessionModeEnabled);
    connectWidget(*c.multiSessionProperty(), m_multiSessionModeEnabled);
    connectWidget(*c.maximumSessionCountProperty(), m_maximumSessionCount);
    connectWidget(*c.corlanServerPortProperty(), m_corlanServerPort);
    connectWidget(*c.vncServerPortProperty(), m_vncServerPort);
    connectWidget(*c.featureWorkerManagerPortProperty(), m_featureWorkerManagerPort);
    connectWidget(*c.demoServerPortProperty(), m_demoServerPort);
    connectWidget(*c.firewallExceptionEnabledProperty(), m_isFirewallExceptionEnabled);
    connectWidget(*c.localConnectOnlyProperty(), m_localConnectOnly);
    connectWidget(*c.clipboardSynchronizationDisabledProperty(), m_clipboardSynchronizationDisabled);
    connectWidget(*c.vncServerPluginProperty(), m_vncServerPlugin);
    connectEnumWidget(*c.sessionMetaDataContentProperty(), m_sessionMetaDataContent);
    connectWidget(*c.sessionMetaDataEnvironmentVariableProperty(), m_sessionMetaDataEnvironmentVariable);
    connectWidget(*c.sessionMetaDataRegistryKeyProperty(), m_sessionMetaDataRegistryKey);

    // The property's lambda context is the connection's context object, so Qt drops the connection
    // when that object is destroyed. The index >= 0 guard skips the -1 that QComboBox reports when
    // it has no current item, and comparing first avoids writing a value that is already stored.
    connect(m_updateMode, &QComboBox::currentIndexChanged, c.updateModeProperty()->lambdaContext(), [](int index) {
        if (index >= 0 && config().updateMode() != index) {
            config().setUpdateMode(index);
        }
    });
    // valueChanged fires on every step of the spin box; the comparison keeps unchanged values from
    // being written again.
    connect(m_updateWindowStart, &QSpinBox::valueChanged, c.updateWindowStartProperty()->lambdaContext(), [](int value) {
        if (config().updateWindowStart() != value) {
            config().setUpdateWindowStart(value);
        }
    });
    connect(m_updateWindowEnd, &QSpinBox::valueChanged, c.updateWindowEndProperty()->lambdaContext(), [](int value) {
        if (config().updateWindowEnd() != value) {
            config().setUpdateWindowEnd(value);
        }
    });
}

void ServiceConfigurationPage::applyPageSettings()
{
    // A restart is offered only when the service is running; a stopped service returns here
    // without a question.
    CorlanServiceControl serviceControl(this);
    if (!serviceControl.isServiceRunning()) {
        return;
    }
    // Yes is the default button; closing or escaping the dialog answers No, which leaves the
    // service running unchanged.
    if (QMessageBox::question(this, tr("Restart Labrix Service"),
                              tr("All settings were saved successfully. In order to take effect the Corlan service "
                                 "needs to be restarted. Restart it now?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes) {
        serviceControl.restartService();
        // Refreshes the buttons at once rather than waiting for the next timer tick.
        updateServiceControl();
    }
}

void ServiceConfigurationPage::startService()
{
    // Each action uses a short-lived CorlanServiceControl and refreshes the buttons immediately
    // after, instead of waiting for the poll.
    CorlanServiceControl(this).startService();
    updateServiceControl();
}

void ServiceConfigurationPage::stopService()
{
    CorlanServiceControl(this).stopService();
    updateServiceControl();
}

// Called by the timer and after every start, stop or restart; exactly one of the two buttons is
// enabled, matching the reported state.
void ServiceConfigurationPage::updateServiceControl()
{
    const bool running = CorlanServiceControl(this).isServiceRunning();
    m_startService->setEnabled(!running);
    m_stopService->setEnabled(running);
    m_serviceState->setText(running ? tr("Running") : tr("Stopped"));
}

// Skips null entries and any object that does not implement both interfaces. The uid is both the
// combo box item's data and the key of m_vncServerPluginInterfaces; a later plugin with the same
// uid replaces the earlier one in that map, while both still get a combo box item.
void ServiceConfigurationPage::populateVncServerPluginComboBox()
{
    for (auto* object : CorlanCore::instance()->pluginManager()->pluginObjects()) {
        if (object == nullptr) {
            continue;
        }
        auto* plugin = qobject_cast<PluginInterface*>(object);
        auto* vncServer = qobject_cast<VncServerPluginInterface*>(object);
        if (plugin == nullptr || vncServer == nullptr) {
            continue;
        }
        m_vncServerPluginInterfaces[plugin->uid()] = vncServer;
        m_vncServerPlugin->addItem(plugin->description(), plugin->uid());
    }
}

void ServiceConfigurationPage::updateVncServerPluginConfigurationWidget()
{
    // Deleting a widget also removes it from the layout, and the pointer is reset so a failed
    // rebuild below leaves no dangling widget behind.
    delete m_vncServerPluginConfigurationWidget;
    m_vncServerPluginConfigurationWidget = nullptr;

    // With no current item the data is invalid, toUuid gives a null uuid, and value returns
    // nullptr, so no widget is created; createConfigurationWidget may also return nullptr.
    const auto uid = m_vncServerPlugin->currentData().toUuid();
    auto* vncServer = m_vncServerPluginInterfaces.value(uid);
    if (vncServer != nullptr) {
        m_vncServerPluginConfigurationWidget = vncServer->createConfigurationWidget();
        if (m_vncServerPluginConfigurationWidget != nullptr) {
            m_vncServerGroupBoxLayout->addWidget(m_vncServerPluginConfigurationWidget);
        }
    }

    // Emitted in every case, including when no new widget was added.
    Q_EMIT widgetsChanged();
}

// Builds the status text from the saved update state; missing keys read as 0 or an empty string.
// Example: installed release 12 and latestRelease 14 give "New version available" and *newer true;
// latestRelease 12 gives "This is the latest version"; latestRelease 0 adds neither line.
QStringList ServiceConfigurationPage::updateStatusLines(const QJsonObject& state, bool* newer)
{
    QStringList lines{tr("Installed version: %1").arg(LbxUpdate::currentVersion())};

    const auto latestRelease = state.value(QStringLiteral("latestRelease")).toInt();
    const auto latestVersion = state.value(QStringLiteral("latestVersion")).toString();
    const bool isNewer = LbxUpdate::currentRelease() < latestRelease;
    if (latestRelease > 0) {
        lines.append(isNewer ? tr("New version available: %1").arg(latestVersion) : tr("This is the latest version."));
    }

    // The last check time is stored as an ISO date string; a missing or unparsable value yields an
    // invalid QDateTime and the line is left out. Valid times are shown in local time using the
    // locale's short format.
    const auto lastCheck = QDateTime::fromString(state.value(QStringLiteral("lastCheck")).toString(), Qt::ISODate);
    if (lastCheck.isValid()) {
        lines.append(tr("Last check: %1").arg(QLocale().toString(lastCheck.toLocalTime(), QLocale::ShortFormat)));
    }

    const auto lastResult = state.value(QStringLiteral("lastResult")).toString();
    const auto lastResultDetail = state.value(QStringLiteral("lastResultDetail")).toString();
    // Only the exact value "ok" counts as success; any other non-empty result is reported as a
    // failed update.
    if (!lastResult.isEmpty()) {
        lines.append(lastResult == QLatin1String("ok")
                         ? tr("Last update: %1 - successful").arg(lastResultDetail)
                         : tr("Last update: %1 - failed, the previous version was kept").arg(lastResultDetail));
    }

    // The out-parameter is optional; callers that only need the text may pass nullptr.
    if (newer != nullptr) {
        *newer = isNewer;
    }
    return lines;
}

void ServiceConfigurationPage::updateUpdateStatus()
{
    bool newer = false;
    // Reads the state saved on disk, so it shows the last recorded check, not a live one.
    m_updateStatus->setText(updateStatusLines(LbxUpdate::loadState(), &newer).join(QLatin1Char('\n')));
    m_updateNowButton->setEnabled(newer);
}

void ServiceConfigurationPage::checkForUpdates()
{
    // The check blocks the UI thread, so the wait cursor is set around it and restored right after
    // it returns.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    LbxUpdate::Release release;
    QString message;
    const auto result = LbxUpdate::check(&release, &message);
    QApplication::restoreOverrideCursor();

    QStringList lines{tr("Installed version: %1").arg(LbxUpdate::currentVersion())};
    // The sign of the result decides the message: negative means the check failed and message
    // explains why, positive means a newer release was found and release is filled, zero means
    // already up to date.
    if (result < 0) {
        lines.append(tr("Check failed: %1").arg(message));
    } else if (result > 0) {
        lines.append(tr("New version available: %1").arg(release.version));
        if (!release.notes.isEmpty()) {
            lines.append(release.notes);
        }
    } else {
        lines.append(tr("This is the latest version."));
    }
    // This text replaces the saved-state summary and leaves out its last-check and last-update
    // lines.
    m_updateStatus->setText(lines.join(QLatin1Char('\n')));
    m_updateNowButton->setEnabled(result > 0);
}

void ServiceConfigurationPage::updateNow()
{
    // Any answer other than Yes, including closing the dialog, returns without starting anything.
    if (QMessageBox::question(this, tr("Update Labrix"),
                              tr("Download and install the latest Labrix version now?") + QStringLiteral("\n\n") +
                                  tr("All Labrix windows (Master, Configurator) are closed during the update and the "
                                     "Labrix Service is restarted. Settings and keys are kept."),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes) {
        return;
    }

    QApplication::setOverrideCursor(Qt::WaitCursor);
    QString error;
    // Runs the command-line tool with elevated rights and the arguments "update apply"; started
    // only says the command was launched, not that installation succeeded.
    const bool started = LbxUserConfig::runElevatedCli({QStringLiteral("update"), QStringLiteral("apply")}, &error);
    QApplication::restoreOverrideCursor();

    if (started) {
        QMessageBox::information(this, tr("Update Labrix"),
                                 tr("The update is being installed in the background. Labrix will be restarted in a "
                                    "moment."));
    } else {
        auto text = tr("The update could not be started.");
        // The error detail is appended only when the call supplied one.
        if (!error.isEmpty()) {
            text += QStringLiteral("\n\n") + error;
        }
        QMessageBox::critical(this, tr("Update Labrix"), text);
    }
}
