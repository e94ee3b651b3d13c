#include <atomic>
#include <csignal>

#include <QApplication>
#include <QHostInfo>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QSysInfo>
#include <QToolTip>
#include <QUuid>

#include "AuthenticationCredentials.h"
#include "BuiltinFeatures.h"
#include "CommandLineIO.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CryptoCore.h"
#include "FeatureManager.h"
#include "Filesystem.h"
#include "HostAddress.h"
#include "LbxPairing.h"
#include "LbxUserConfig.h"
#include "Logger.h"
#include "NetworkObjectDirectoryManager.h"
#include "PasswordDialog.h"
#include "PlatformPluginInterface.h"
#include "PlatformPluginManager.h"
#include "PlatformSessionFunctions.h"
#include "PluginManager.h"
#include "TranslationLoader.h"
#include "UserGroupsBackendManager.h"
#include "VncConnection.h"

namespace
{

// The logon credentials of a command-line program, asked on its terminal.
bool askLogonCredentialsOnTerminal(AuthenticationCredentials& credentials)
{
    if (!CommandLineIO::hasTerminal()) {
        CommandLineIO::error(CorlanCore::tr("Logon authentication needs a user name and a password, and there is no "
                                            "terminal to ask for them. Run the command in a terminal or use key file "
                                            "authentication."));
        return false;
    }

    const auto userName = CommandLineIO::askOnTerminal(CorlanCore::tr("User name: "));
    if (userName.isEmpty()) {
        return false;
    }
    auto password = CommandLineIO::askOnTerminal(CorlanCore::tr("Password: "), false);
    if (password.isEmpty()) {
        return false;
    }

    credentials.setLogonUsername(userName);
    credentials.setLogonPassword(crypto::SecureArray(password.toUtf8()));
    password.fill(QLatin1Char(' '));
    return true;
}

// Whether the running core has told of the program's end yet: once, from exec() or its destruction.
std::atomic<bool> exitedEmitted{false};

QPalette darkPalette()
{
    const QColor window(QStringLiteral("#2d2d2d"));
    const QColor base(QStringLiteral("#1e1e1e"));
    const QColor text(QStringLiteral("#e0e0e0"));
    const QColor disabledText(QStringLiteral("#808080"));
    const QColor highlight(QStringLiteral("#198cb3"));

    QPalette palette(window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, highlight);
    palette.setColor(QPalette::PlaceholderText, disabledText);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabledText);
    }
    return palette;
}

}

CorlanCore::CorlanCore(QCoreApplication* application, Component component, const QString& logName) :
    QObject(application),
    m_filesystem(new Filesystem),
    m_component(component)
{
    s_instance = this;
    exitedEmitted = false;

    // A peer that closes its end must not end this process: writes to such a socket report
    // EPIPE to their caller instead of raising SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    initPlatformPlugin();
    initConfiguration();
    initSession();
    initLogging(logName);

    LbxUserConfig::migrateLegacyKeys();

    initLocaleAndTranslation();
    initUi();
    initCryptoCore();
    initAuthenticationCredentials();
    initPlugins();
    initManagers();
    initFeatures();
    initSystemInfo();

    Q_EMIT initialized();
}

CorlanCore::~CorlanCore()
{
    vDebug();

    // A program that never ran the event loop through exec() (the service) ends here: what waits
    // for the end to stop its own threads must hear of it while the core is still whole.
    if (!exitedEmitted.exchange(true)) {
        Q_EMIT exited();
    }

    VncConnection::finishAll();

    delete m_featureManager;
    m_featureManager = nullptr;

    delete m_builtinFeatures;
    m_builtinFeatures = nullptr;

    delete m_userGroupsBackendManager;
    m_userGroupsBackendManager = nullptr;

    // The configured directory is an object of a plug-in library, so it has to go before the
    // plug-in manager unloads the libraries, not with the core's remaining children.
    delete m_networkObjectDirectoryManager;
    m_networkObjectDirectoryManager = nullptr;

    delete m_credentials;
    m_credentials = nullptr;

    delete m_logger;
    m_logger = nullptr;

    delete m_platformPluginManager;
    m_platformPluginManager = nullptr;
    m_platformPlugin = nullptr;

    // Unloads every plug-in library: nothing may use a plug-in object after this.
    delete m_pluginManager;
    m_pluginManager = nullptr;

    delete m_configuration;
    m_configuration = nullptr;

    delete m_filesystem;
    m_filesystem = nullptr;

    delete m_cryptoCore;
    m_cryptoCore = nullptr;

    s_instance = nullptr;
}

int CorlanCore::exec()
{
    Q_EMIT applicationLoaded();

    vDebug() << "Running";
    const auto result = QCoreApplication::exec();
    vDebug() << "Exit";

    exitedEmitted = true;
    Q_EMIT exited();

    return result;
}

bool CorlanCore::initAuthentication()
{
    switch (m_configuration->authenticationMethod()) {
    case AuthenticationMethod::KeyFileAuthentication:
        return initKeyFileAuthentication();
    case AuthenticationMethod::LogonAuthentication:
        return LbxPairing::loadTeacherKey() || initLogonAuthentication();
    }

    return false;
}

bool CorlanCore::initLogonAuthentication()
{
    // A command-line program never opens a window (it may run where no one sees one): it asks on
    // its terminal, and without one it cannot log on this way.
    if (m_component == Component::CLI) {
        return askLogonCredentialsOnTerminal(*m_credentials);
    }

    // Asking for a user name and password needs a window, so a console program cannot log on this way.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return false;
    }

    PasswordDialog dialog(QApplication::activeWindow());
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }

    const auto credentials = dialog.credentials();
    if (!credentials.hasCredentials(AuthenticationCredentials::Type::Logon)) {
        return false;
    }

    m_credentials->setLogonUsername(credentials.logonUsername());
    m_credentials->setLogonPassword(credentials.logonPassword());
    return true;
}

bool CorlanCore::initKeyFileAuthentication()
{
    return LbxPairing::loadTeacherKey();
}

void CorlanCore::initPlatformPlugin()
{
    m_pluginManager = new PluginManager(this);
    m_pluginManager->loadPlatformPlugins();

    m_platformPluginManager = new PlatformPluginManager(*m_pluginManager);
    m_platformPlugin = m_platformPluginManager->platformPlugin();
}

void CorlanCore::initConfiguration()
{
    m_configuration = new CorlanConfiguration;
    m_configuration->upgrade();

    LbxUserConfig::overlay(*m_configuration);
    LbxUserConfig::setOverlayTarget(m_configuration);

    if (QUuid::fromString(m_configuration->installationID()).isNull()) {
        m_configuration->setInstallationID(QUuid::createUuid().toString(QUuid::WithoutBraces));
    }
}

void CorlanCore::initSession()
{
    if (m_component == Component::Service || !m_configuration->multiSession()) {
        m_sessionId = 0;
        return;
    }

    const auto variableName = sessionIdEnvironmentVariable();
    if (qEnvironmentVariableIsSet(variableName.toUtf8().constData())) {
        // Text that is no number (or does not fit) gives 0.
        m_sessionId = qEnvironmentVariable(variableName.toUtf8().constData()).toInt();
        return;
    }

    const auto platformSessionId = m_platformPlugin->sessionFunctions().currentSessionId();
    m_sessionId = platformSessionId == -1 ? 0 : platformSessionId;
}

void CorlanCore::initLogging(const QString& logName)
{
    m_logger = new Logger(m_sessionId != 0 ? QStringLiteral("%1-%2").arg(logName).arg(m_sessionId) : logName);

    m_debugging = m_logger->logLevel() > Logger::LogLevel::Info;

    VncConnection::initLogging(m_debugging);
}

void CorlanCore::initLocaleAndTranslation()
{
    if (!TranslationLoader::load(QStringLiteral("qtbase"))) {
        TranslationLoader::load(QStringLiteral("qt"));
    }
    TranslationLoader::load(QStringLiteral("corlan"));

    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QGuiApplication::setLayoutDirection(QLocale().textDirection());
    }
}

void CorlanCore::initUi()
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (application == nullptr) {
        return;
    }

    if (m_configuration->uiStyle() == UiStyle::Fusion) {
        if (auto* fusionStyle = QStyleFactory::create(QStringLiteral("Fusion"))) {
            QApplication::setStyle(fusionStyle);
        }
    }

    application->setStyleSheet(QStringLiteral("QToolButton:checked {background-color:#88ddff;}"
                                              "QToolTip {padding:5px; border:0px;}"));

    auto toolTipPalette = QToolTip::palette();
    const QColor toolTipBackground(QStringLiteral("#198cb3"));
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        toolTipPalette.setBrush(group, QPalette::Window, toolTipBackground);
        toolTipPalette.setBrush(group, QPalette::ToolTipBase, toolTipBackground);
        toolTipPalette.setBrush(group, QPalette::ToolTipText, Qt::white);
    }
    QToolTip::setPalette(toolTipPalette);

    // This Qt cannot force a colour scheme on the style hints; the application palette does it.
    switch (m_configuration->uiColorScheme()) {
    case UiColorScheme::Light:
        QApplication::setPalette(QApplication::style()->standardPalette());
        break;
    case UiColorScheme::Dark:
        QApplication::setPalette(darkPalette());
        break;
    case UiColorScheme::System:
        break;
    }
}

void CorlanCore::initCryptoCore()
{
    m_cryptoCore = new CryptoCore(m_filesystem->expandPath(m_configuration->passwordKeyFile()));
}

void CorlanCore::initAuthenticationCredentials()
{
    delete m_credentials;
    m_credentials = new AuthenticationCredentials;
}

void CorlanCore::initPlugins()
{
    m_pluginManager->loadPlugins();
    m_pluginManager->upgradePlugins();
}

void CorlanCore::initManagers()
{
    m_userGroupsBackendManager = new UserGroupsBackendManager(this);
    m_networkObjectDirectoryManager = new NetworkObjectDirectoryManager(this);
}

void CorlanCore::initFeatures()
{
    // The built-in feature providers register with the plug-in manager first, so that the
    // feature manager sees them after the plug-ins' providers.
    m_builtinFeatures = new BuiltinFeatures;
    m_featureManager = new FeatureManager(this);
}

void CorlanCore::initSystemInfo()
{
    vDebug() << versionString() << HostAddress::localFQDN() << QSysInfo::kernelType() << QSysInfo::kernelVersion()
             << QSysInfo::prettyProductName() << QSysInfo::productType() << QSysInfo::productVersion();
}
