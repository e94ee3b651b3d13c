/*
 * Builds and runs the General page of the configurator: interface language, style and colour
 * scheme, authentication method and tests, network object directory, user groups back-end, and
 * logging. The constructor creates the widgets, fills the lists it can only learn at run time
 * (translations, back-ends, directories), and wires the buttons. initWidgets copies the shared
 * configuration into the widgets, and connectWidgets links the same property and widget pairs back
 * to it. The action handlers test authentication, pick the log directory and delete log files.
 * applyPageSettings runs once the configuration has been applied.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

#include "AuthenticationCredentials.h"
#include "ConfigurationWidgetBinding.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanServiceControl.h"
#include "FileSystemBrowser.h"
#include "Filesystem.h"
#include "GeneralConfigurationPage.h"
#include "NetworkObjectDirectoryManager.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "UserGroupsBackendManager.h"

using namespace ConfigurationWidgetBinding;

namespace
{

// Every initWidget and connectWidget call below goes through this one configuration object of the
// core singleton, so the page edits the same tree the rest of the program saves.
CorlanConfiguration& config()
{
    return *CorlanCore::instance()->configuration();
}

}

GeneralConfigurationPage::GeneralConfigurationPage()
{
    // Must come first: every m_ pointer is still null until setupUi has created its widget.
    setupUi();

    // The "Use system language setting" entry was added in setupUi, so the sorted translations are
    // appended after it and it stays at index 0.
    const QDir translations(CorlanCore::translationsDirectory());
    QStringList languages;
    // Each matching file becomes one entry such as "German - Deutsch (de_DE)"; sorting the texts
    // orders the list by the English language name.
    for (const auto& file : translations.entryList({QStringLiteral("corlan*.qm")}, QDir::Files)) {
        languages.append(languageItemText(file));
    }
    std::sort(languages.begin(), languages.end());
    m_uiLanguage->addItems(languages);

    const auto backends = CorlanCore::instance()->userGroupsBackendManager()->availableBackends();
    // Without any back-end the user groups list would be empty and the page unusable: the user is
    // told, then the whole process ends with a failure status instead of returning.
    if (backends.isEmpty()) {
        QMessageBox::critical(this, tr("Missing user groups backend"),
                              tr("No user groups plugin was found. Please check your installation!"));
        qCritical("GeneralConfigurationPage: missing user groups backend");
        std::exit(EXIT_FAILURE);
    }
    // The entry text is the map value and the item data is its key, which updateDomainGroupsSwitch
    // reads back as a plugin uid.
    for (auto it = backends.cbegin(); it != backends.cend(); ++it) {
        m_userGroupsBackend->addItem(it.value(), it.key());
    }

    connect(m_testAuthenticationButton, &QPushButton::clicked, this, &GeneralConfigurationPage::testAuthentication);
    connect(m_openLogFileDirectory, &QToolButton::clicked, this, &GeneralConfigurationPage::openLogFileDirectory);
    connect(m_clearLogFiles, &QPushButton::clicked, this, &GeneralConfigurationPage::clearLogFiles);
    // Each change of the chosen back-end recomputes whether the domain groups box may be used.
    connect(m_userGroupsBackend, &QComboBox::currentIndexChanged, this, &GeneralConfigurationPage::updateDomainGroupsSwitch);

    // Filled like the back-end list: the text is shown and the key is kept as item data.
    populateNetworkObjectDirectories();
}

GeneralConfigurationPage::~GeneralConfigurationPage() = default;

void GeneralConfigurationPage::setupUi()
{
    auto* layout = new QVBoxLayout(this);

    auto* uiGroup = new QGroupBox(tr("User interface"), this);
    auto* uiGrid = new QGridLayout(uiGroup);
    m_uiLanguage = named(new QComboBox(uiGroup), "uiLanguage");
    m_uiLanguage->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_uiLanguage->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_uiLanguage->addItem(tr("Use system language setting"));
    m_uiStyle = named(new QComboBox(uiGroup), "uiStyle");
    // "Fusion" and "System" are left untranslated while the other entries go through tr().
    m_uiStyle->addItems({QStringLiteral("Fusion"), tr("Native")});
    m_uiColorScheme = named(new QComboBox(uiGroup), "uiColorScheme");
    m_uiColorScheme->addItems({QStringLiteral("System"), tr("Light"), tr("Dark")});
    uiGrid->addWidget(new QLabel(tr("Language:"), uiGroup), 0, 0);
    uiGrid->addWidget(m_uiLanguage, 0, 1);
    uiGrid->addWidget(new QLabel(tr("Style:"), uiGroup), 1, 0);
    uiGrid->addWidget(m_uiStyle, 1, 1);
    uiGrid->addWidget(new QLabel(tr("Color scheme:"), uiGroup), 2, 0);
    uiGrid->addWidget(m_uiColorScheme, 2, 1);
    layout->addWidget(uiGroup);

    auto* authGroup = new QGroupBox(tr("Authentication"), this);
    auto* authRow = new QHBoxLayout(authGroup);
    m_authenticationMethod = named(new QComboBox(authGroup), "authenticationMethod");
    m_authenticationMethod->addItems({tr("Logon authentication"), tr("Key file authentication")});
    m_testAuthenticationButton = named(new QPushButton(QIcon(QStringLiteral(":/core/dialog-ok-apply.png")), tr("Test"), authGroup),
                                       "testAuthenticationButton");
    m_lbxpairAllowInvites = named(new QCheckBox(tr("Accept teacher invitations"), authGroup), "lbxpairAllowInvites");
    m_lbxpairAllowInvites->setToolTip(tr("Students may accept a teacher invitation (pairing code) once to trust the "
                                         "teacher's key. Disable to lock this computer after pairing."));
    authRow->addWidget(new QLabel(tr("Method:"), authGroup));
    authRow->addWidget(m_authenticationMethod, 1);
    authRow->addWidget(m_testAuthenticationButton);
    authRow->addWidget(m_lbxpairAllowInvites);
    layout->addWidget(authGroup);

    auto* directoryGroup = new QGroupBox(tr("Network object directory"), this);
    auto* directoryGrid = new QGridLayout(directoryGroup);
    m_networkObjectDirectoryPlugin = named(new QComboBox(directoryGroup), "networkObjectDirectoryPlugin");
    m_networkObjectDirectoryUpdateInterval = named(new QSpinBox(directoryGroup), "networkObjectDirectoryUpdateInterval");
    // The range 10 to 3600 limits what can be typed, and 600 holds only until initWidgets loads
    // the stored interval.
    m_networkObjectDirectoryUpdateInterval->setRange(10, 3600);
    m_networkObjectDirectoryUpdateInterval->setSuffix(tr(" seconds"));
    m_networkObjectDirectoryUpdateInterval->setValue(600);
    directoryGrid->addWidget(new QLabel(tr("Backend:"), directoryGroup), 0, 0);
    directoryGrid->addWidget(m_networkObjectDirectoryPlugin, 0, 1);
    directoryGrid->addWidget(new QLabel(tr("Update interval:"), directoryGroup), 1, 0);
    directoryGrid->addWidget(m_networkObjectDirectoryUpdateInterval, 1, 1);
    directoryGrid->setColumnStretch(1, 1);
    layout->addWidget(directoryGroup);

    auto* groupsGroup = new QGroupBox(tr("User groups"), this);
    auto* groupsGrid = new QGridLayout(groupsGroup);
    m_userGroupsBackend = named(new QComboBox(groupsGroup), "userGroupsBackend");
    m_useDomainUserGroups = named(new QCheckBox(tr("Include user groups from domain"), groupsGroup), "useDomainUserGroups");
    groupsGrid->addWidget(new QLabel(tr("Backend:"), groupsGroup), 0, 0);
    groupsGrid->addWidget(m_userGroupsBackend, 0, 1);
    groupsGrid->addWidget(m_useDomainUserGroups, 1, 0, 1, 2);
    groupsGrid->setColumnStretch(1, 1);
    layout->addWidget(groupsGroup);

    auto* loggingGroup = new QGroupBox(tr("Logging"), this);
    auto* loggingLayout = new QVBoxLayout(loggingGroup);
    auto* pathGrid = new QGridLayout;
    m_logFileDirectory = named(new QLineEdit(loggingGroup), "logFileDirectory");
    m_openLogFileDirectory = named(new QToolButton(loggingGroup), "openLogFileDirectory");
    m_openLogFileDirectory->setIcon(QIcon(QStringLiteral(":/core/document-open.png")));
    m_logLevel = named(new QComboBox(loggingGroup), "logLevel");
    m_logLevel->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_logLevel->addItems({tr("Nothing"), tr("Only critical messages"), tr("Errors and critical messages"),
                          tr("Warnings and errors"), tr("Information, warnings and errors"),
                          tr("Debug messages and everything else")});
    pathGrid->addWidget(new QLabel(tr("Log file directory"), loggingGroup), 0, 0);
    pathGrid->addWidget(m_logFileDirectory, 0, 1);
    pathGrid->addWidget(m_openLogFileDirectory, 0, 2);
    pathGrid->addWidget(new QLabel(tr("Log level"), loggingGroup), 1, 0);
    pathGrid->addWidget(m_logLevel, 1, 1);
    loggingLayout->addLayout(pathGrid);

    auto* limitGrid = new QGridLayout;
    m_logFileSizeLimitEnabled = named(new QCheckBox(tr("Limit log file size"), loggingGroup), "logFileSizeLimitEnabled");
    m_logFileSizeLimit = named(new QSpinBox(loggingGroup), "logFileSizeLimit");
    // Size (1 to 999 MB), rotation box and rotation count start disabled; the toggled connections
    // at the end of setupUi enable them once initWidgets checks their boxes.
    m_logFileSizeLimit->setRange(1, 999);
    m_logFileSizeLimit->setSuffix(tr(" MB"));
    m_logFileSizeLimit->setEnabled(false);
    m_logFileRotationEnabled = named(new QCheckBox(tr("Rotate log files"), loggingGroup), "logFileRotationEnabled");
    m_logFileRotationEnabled->setEnabled(false);
    m_logFileRotationCount = named(new QSpinBox(loggingGroup), "logFileRotationCount");
    m_logFileRotationCount->setRange(1, 10);
    m_logFileRotationCount->setSuffix(tr("x"));
    m_logFileRotationCount->setEnabled(false);
    limitGrid->addWidget(m_logFileSizeLimitEnabled, 0, 0);
    limitGrid->addWidget(m_logFileSizeLimit, 0, 1);
    // The expanding spacer in the third column keeps the two number boxes at their natural width
    // instead of stretching them.
    limitGrid->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 2);
    limitGrid->addWidget(m_logFileRotationEnabled, 1, 0);
    limitGrid->addWidget(m_logFileRotationCount, 1, 1);
    loggingLayout->addLayout(limitGrid);

    m_logToStdErr = named(new QCheckBox(tr("Log to standard error output"), loggingGroup), "logToStdErr");
    m_logToSystem = named(new QCheckBox(tr("Write to logging system of operating system"), loggingGroup), "logToSystem");
    loggingLayout->addWidget(m_logToStdErr);
    loggingLayout->addWidget(m_logToSystem);
    auto* clearRow = new QHBoxLayout;
    m_clearLogFiles = named(new QPushButton(QIcon(QStringLiteral(":/core/edit-delete.png")), tr("Clear all log files"), loggingGroup),
                            "clearLogFiles");
    clearRow->addStretch();
    clearRow->addWidget(m_clearLogFiles);
    loggingLayout->addLayout(clearRow);
    layout->addWidget(loggingGroup);
    layout->addStretch();

    // The size limit box drives both the size field and the rotation box, while the rotation count
    // follows only the rotation box's own state.
    connect(m_logFileSizeLimitEnabled, &QCheckBox::toggled, m_logFileSizeLimit, &QWidget::setEnabled);
    connect(m_logFileSizeLimitEnabled, &QCheckBox::toggled, m_logFileRotationEnabled, &QWidget::setEnabled);
    connect(m_logFileRotationEnabled, &QCheckBox::toggled, m_logFileRotationCount, &QWidget::setEnabled);

    // Sets the Tab order of the listed widgets, running down the page from the interface group to
    // the clear button.
    setFocusOrder({m_uiLanguage, m_uiStyle, m_uiColorScheme, m_authenticationMethod,
                                     m_testAuthenticationButton, m_lbxpairAllowInvites, m_networkObjectDirectoryPlugin,
                                     m_networkObjectDirectoryUpdateInterval, m_userGroupsBackend, m_logFileDirectory,
                                     m_openLogFileDirectory, m_logLevel, m_logFileSizeLimitEnabled, m_logFileSizeLimit,
                                     m_logFileRotationEnabled, m_logFileRotationCount, m_logToStdErr, m_logToSystem,
                                     m_clearLogFiles});
}

QString GeneralConfigurationPage::languageItemText(const QString& translationFileName)
{
    // Example: "corlan_pt_BR.qm" splits into "corlan", "pt", "BR.qm"; dropping the first part and
    // joining gives "pt_BR.qm", and chopping ".qm" gives "pt_BR". Split always returns at least
    // one element, so removeFirst has something to remove.
    auto parts = translationFileName.split(QLatin1Char('_'));
    parts.removeFirst();
    auto name = parts.join(QLatin1Char('_'));
    if (name.endsWith(QLatin1String(".qm"))) {
        name.chop(3);
    }
    QLocale locale(name);
    // A name Qt cannot map to a language yields the C locale, for instance when nothing follows
    // the first part; English is shown for it instead.
    if (locale.language() == QLocale::C) {
        locale = QLocale(QLocale::English);
    }
    // Gives the language's English name, its own name for itself, then the locale code, e.g.
    // "German - Deutsch (de_DE)".
    return QStringLiteral("%1 - %2 (%3)")
        .arg(QLocale::languageToString(locale.language()), locale.nativeLanguageName(), locale.name());
}

void GeneralConfigurationPage::initWidgets()
{
    auto& c = config();
    // A language no item names (its translation was removed) shows as the system's language; the
    // stored text stays as it is.
    {
        // initWidgets can run again after connectWidgets has linked this box to the configuration;
        // the blocker stops the reset to index 0 from being written back as an edit.
        const QSignalBlocker blocker(m_uiLanguage);
        m_uiLanguage->setCurrentIndex(0);
    }
    initWidget(*c.uiLanguageProperty(), m_uiLanguage);
    initEnumWidget(*c.uiStyleProperty(), m_uiStyle);
    initEnumWidget(*c.uiColorSchemeProperty(), m_uiColorScheme);
    initEnumWidget(*c.logLevelProperty(), m_logLevel);
    initWidget(*c.logFileSizeLimitEnabledProperty(), m_logFileSizeLimitEnabled);
    initWidget(*c.logFileRotationEnabledProperty(), m_logFileRotationEnabled);
    initWidget(*c.logToStdErrProperty(), m_logToStdErr);
    initWidget(*c.logToSystemProperty(), m_logToSystem);
    initWidget(*c.logFileSizeLimitProperty(), m_logFileSizeLimit);
    initWidget(*c.logFileRotationCountProperty(), m_logFileRotationCount);
    initWidget(*c.logFileDirectoryProperty(), m_logFileDirectory);
    initWidget(*c.networkObjectDirectoryPluginProperty(), m_networkObjectDirectoryPlugin);
    // Called right after initWidget for the same plugin property and widget; the user groups
    // back-end below is handled the same way.
    showDefaultPlugin(*c.networkObjectDirectoryPluginProperty(), m_networkObjectDirectoryPlugin);
    initWidget(*c.networkObjectDirectoryUpdateIntervalProperty(), m_networkObjectDirectoryUpdateInterval);
    initWidget(*c.userGroupsBackendProperty(), m_userGroupsBackend);
    // When showDefaultPlugin returns true, the enabled state of the domain box is worked out again
    // from the back-end now selected.
    if (showDefaultPlugin(*c.userGroupsBackendProperty(), m_userGroupsBackend)) {
        updateDomainGroupsSwitch();
    }
    // Only the checked state comes from the configuration; whether the box is enabled is decided
    // by updateDomainGroupsSwitch.
    initWidget(*c.useDomainUserGroupsProperty(), m_useDomainUserGroups);
    initEnumWidget(*c.authenticationMethodProperty(), m_authenticationMethod);
    initWidget(*c.allowPairingInvitesProperty(), m_lbxpairAllowInvites);
}

void GeneralConfigurationPage::connectWidgets()
{
    auto& c = config();
    // Links the same property and widget pairs that initWidgets loads; a widget added to one of
    // the two methods needs the matching call in the other.
    connectWidget(*c.uiLanguageProperty(), m_uiLanguage);
    connectEnumWidget(*c.uiStyleProperty(), m_uiStyle);
    connectEnumWidget(*c.uiColorSchemeProperty(), m_uiColorScheme);
    connectEnumWidget(*c.logLevelProperty(), m_logLevel);
    connectWidget(*c.logFileSizeLimitEnabledProperty(), m_logFileSizeLimitEnabled);
    connectWidget(*c.logFileRotationEnabledProperty(), m_logFileRotationEnabled);
    connectWidget(*c.logToStdErrProperty(), m_logToStdErr);
    connectWidget(*c.logToSystemProperty(), m_logToSystem);
    connectWidget(*c.logFileSizeLimitProperty(), m_logFileSizeLimit);
    connectWidget(*c.logFileRotationCountProperty(), m_logFileRotationCount);
    connectWidget(*c.logFileDirectoryProperty(), m_logFileDirectory);
    connectWidget(*c.networkObjectDirectoryPluginProperty(), m_networkObjectDirectoryPlugin);
    connectWidget(*c.networkObjectDirectoryUpdateIntervalProperty(), m_networkObjectDirectoryUpdateInterval);
    connectWidget(*c.userGroupsBackendProperty(), m_userGroupsBackend);
    connectWidget(*c.useDomainUserGroupsProperty(), m_useDomainUserGroups);
    connectEnumWidget(*c.authenticationMethodProperty(), m_authenticationMethod);
    connectWidget(*c.allowPairingInvitesProperty(), m_lbxpairAllowInvites);
}

void GeneralConfigurationPage::applyPageSettings()
{
    // Runs after the configuration has been applied, so the user groups back-end manager reloads
    // with the back-end and domain choice just saved.
    CorlanCore::instance()->userGroupsBackendManager()->reloadConfiguration();
}

void GeneralConfigurationPage::updateDomainGroupsSwitch()
{
    // An item whose data gives no known plugin makes pluginInterface return null, and the box is
    // then disabled. Its checked state is left unchanged either way.
    const auto uid = m_userGroupsBackend->currentData().toUuid();
    const auto* plugin = CorlanCore::instance()->pluginManager()->pluginInterface(uid);
    m_useDomainUserGroups->setEnabled(plugin != nullptr &&
                                      plugin->flags().testFlag(Plugin::ProvidesDefaultImplementation));
}

void GeneralConfigurationPage::populateNetworkObjectDirectories()
{
    const auto directories = CorlanCore::instance()->networkObjectDirectoryManager()->availableDirectories();
    for (auto it = directories.cbegin(); it != directories.cend(); ++it) {
        m_networkObjectDirectoryPlugin->addItem(it.value(), it.key());
    }
}

bool GeneralConfigurationPage::testLogonAuthentication()
{
    auto* core = CorlanCore::instance();
    // If authentication cannot be set up, the stored credentials are never tried and the test
    // counts as failed.
    if (!core->initAuthentication()) {
        return false;
    }
    const auto* credentials = core->credentials();
    // Checks the stored logon user name and password through the platform plugin's user functions.
    return core->platformPlugin()->userFunctions().authenticate(credentials->logonUsername(),
                                                                credentials->logonPassword());
}

void GeneralConfigurationPage::showAuthenticationTestResult(bool success, const QString& failureText)
{
    if (success) {
        QMessageBox::information(this, tr("Authentication test"),
                                 tr("Authentication is set up properly on this computer."));
    } else {
        QMessageBox::critical(this, tr("Authentication test"), failureText);
    }
}

void GeneralConfigurationPage::testAuthentication()
{
    // Reads the method from the configuration object, not from the combo box, so it follows
    // whatever connectEnumWidget last stored. A value matching neither case shows no message.
    switch (config().authenticationMethod()) {
    case CorlanCore::AuthenticationMethod::LogonAuthentication:
        // A failed logon test is reported too: saying nothing would look like a test that passed.
        showAuthenticationTestResult(testLogonAuthentication(),
                                     tr("Logon authentication is not set up properly on this computer: "
                                        "the user name and password were not accepted."));
        break;
    case CorlanCore::AuthenticationMethod::KeyFileAuthentication:
        // For key files, setting up authentication successfully is the whole test.
        showAuthenticationTestResult(CorlanCore::instance()->initAuthentication(),
                                     tr("Authentication keys are not set up properly on this computer."));
        break;
    }
}

void GeneralConfigurationPage::openLogFileDirectory()
{
    // The browser gets the line edit itself and works on its text, instead of returning a path to
    // this method.
    FileSystemBrowser browser(FileSystemBrowser::BrowseMode::ExistingDirectory, this);
    browser.setExpandPath(true);
    browser.setShrinkPath(true);
    browser.exec(m_logFileDirectory);
}

void GeneralConfigurationPage::clearLogFiles()
{
    CorlanServiceControl serviceControl(this);
    // The state is noted before stopping, so the service is restarted only if it was running.
    // Answering No, the default being Yes, returns before anything is stopped or removed.
    const bool serviceWasRunning = serviceControl.isServiceRunning();
    if (serviceWasRunning) {
        if (QMessageBox::question(this, tr("Labrix service"),
                                  tr("The Labrix service needs to be stopped temporarily in order to remove the log "
                                     "files. Continue?"),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes) {
            return;
        }
        serviceControl.stopService();
    }

    bool success = true;
    const QDir logDirectory(CorlanCore::instance()->filesystem()->logFileDirectoryPath());
    // Removal is still tried for the configurator's own log; a failure for that file alone leaves
    // success true. Example: "CorlanService.log" is removed, while a locked
    // "CorlanConfigurator.log" fails without counting as an error.
    for (const auto& name : logDirectory.entryList({QStringLiteral("Corlan*.log")}, QDir::Files)) {
        // This program's own log is open and may not go.
        if (!QFile::remove(logDirectory.absoluteFilePath(name)) && !name.startsWith(QLatin1String("CorlanConfigurator"))) {
            success = false;
        }
    }

    // In the global temp directory the file named exactly "CorlanConfigurator.log" is skipped
    // without any attempt to remove it; any other failure counts as an error.
    const QDir tempDirectory(CorlanCore::instance()->platformPlugin()->filesystemFunctions().globalTempPath());
    for (const auto& name : tempDirectory.entryList({QStringLiteral("Corlan*.log")}, QDir::Files)) {
        if (name != QLatin1String("CorlanConfigurator.log") && !QFile::remove(tempDirectory.absoluteFilePath(name))) {
            success = false;
        }
    }

    if (serviceWasRunning) {
        serviceControl.startService();
        // A failed restart gets a message of its own and does not change the removal result
        // reported below.
        if (!serviceControl.isServiceRunning()) {
            QMessageBox::critical(this, tr("Labrix service"), tr("The Labrix service could not be started again."));
        }
    }

    if (success) {
        QMessageBox::information(this, tr("Log files cleared"), tr("All log files were cleared successfully."));
    } else {
        QMessageBox::critical(this, tr("Error"), tr("Could not remove all log files."));
    }
}
