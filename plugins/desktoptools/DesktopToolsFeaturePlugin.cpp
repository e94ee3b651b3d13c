/*
 * Offers two master actions, starting programs and opening websites, plus one sub-feature per
 * stored entry. On the master, startFeature shows a dialog or looks up a stored entry, and
 * controlFeature checks the command lines and sends one message to each computer. On the service,
 * the start message runs each line as the logged-in user, while the website message goes to a
 * session worker that opens every address and quits. The stored lists join the core configuration
 * with the operator's per-user lists. updateFeatures rebuilds the sub-features and menus from
 * them, and the event filter lets Delete remove a per-user entry.
 */
#include <QCoreApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMetaEnum>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "CommandLineIO.h"
#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "DesktopToolsConfigurationPage.h"
#include "DesktopToolsFeaturePlugin.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "OpenWebsiteDialog.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "PredefinedItem.h"
#include "StartAppDialog.h"

namespace
{

// These uids travel in feature messages and are the parent uids of every sub-feature, so master
// and computers must use the same values.
const Feature::Uid StartAppUid(QStringLiteral("da9ca56a-b2ad-4fff-8f8a-929b2927b442"));
const Feature::Uid OpenWebsiteUid(QStringLiteral("8a11a75d-b3db-48b6-b9cb-f8422ddd5b0c"));

// All four flags are needed: the master starts the actions, the service receives their messages,
// and a worker opens the websites.
constexpr auto ToolFeatureFlags = Feature::Flags(Feature::Flag::Action) | Feature::Flag::Master |
                                  Feature::Flag::Service | Feature::Flag::Worker;

// One text counts as a list of one; a missing value as an empty list.
QStringList textList(const QVariant& value)
{
    if (!value.isValid()) {
        return {};
    }
    return value.toStringList();
}

QString unterminatedQuoteText(const QString& commandLine)
{
    return DesktopToolsFeaturePlugin::tr("Unterminated quote in command line: %1").arg(commandLine);
}

void sendToComputers(const FeatureMessage& message, const ComputerControlInterfaceList& computerControlInterfaces)
{
    for (const auto& computerControlInterface : computerControlInterfaces) {
        // Null interfaces in the list are skipped rather than dereferenced.
        if (computerControlInterface) {
            computerControlInterface->sendFeatureMessage(message);
        }
    }
}

}

DesktopToolsFeaturePlugin::DesktopToolsFeaturePlugin(QObject* parent) :
    QObject(parent),
    m_configuration(CorlanCore::instance()->configuration()),
    m_startAppFeature(QStringLiteral("StartApp"), ToolFeatureFlags, StartAppUid, {}, tr("Start application"), {},
                      tr("Click this button to start an application on all computers."),
                      QStringLiteral(":/desktoptools/preferences-desktop-launch-feedback.png")),
    m_openWebsiteFeature(QStringLiteral("OpenWebsite"), ToolFeatureFlags, OpenWebsiteUid, {}, tr("Open website"), {},
                         tr("Click this button to open a website on all computers."),
                         QStringLiteral(":/desktoptools/internet-web-browser.png")),
    m_features({m_startAppFeature, m_openWebsiteFeature})
{
    // Until the core reports the application loaded, m_features holds only the two main actions;
    // updateFeatures then adds the sub-features.
    connect(CorlanCore::instance(), &CorlanCore::applicationLoaded, this, &DesktopToolsFeaturePlugin::updateFeatures);
}

Plugin::Uid DesktopToolsFeaturePlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("a54ee018-42bf-4569-90c7-0d8470125ccf"));
}

QVersionNumber DesktopToolsFeaturePlugin::version() const
{
    return QVersionNumber(2, 0);
}

QString DesktopToolsFeaturePlugin::name() const
{
    return QStringLiteral("DesktopTools");
}

QString DesktopToolsFeaturePlugin::description() const
{
    return tr("Start apps and open websites in user sessions");
}

QString DesktopToolsFeaturePlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString DesktopToolsFeaturePlugin::copyright() const
{
    return Plugin::ownCopyright();
}

void DesktopToolsFeaturePlugin::upgrade(const QVersionNumber& oldVersion)
{
    // Only an upgrade from before 2.0 copies the legacy list, and only when it is not empty. The
    // copy replaces the current applications list rather than merging with it.
    if (oldVersion < QVersionNumber(2, 0)) {
        const auto legacyPrograms = m_configuration.legacyPredefinedPrograms();
        if (!legacyPrograms.isEmpty()) {
            m_configuration.setPredefinedApplications(legacyPrograms);
        }
    }
}

bool DesktopToolsFeaturePlugin::controlFeature(Feature::Uid featureUid, Operation operation,
                                               const QVariantMap& arguments,
                                               const ComputerControlInterfaceList& computerControlInterfaces)
{
    // Only Start is handled; every other operation reports false.
    if (operation != Operation::Start) {
        return false;
    }

    if (featureUid == StartAppUid) {
        // Arguments are keyed by argumentKeyName. A single text becomes a list of one, so one
        // command line needs no list around it.
        const auto applications = textList(arguments.value(argumentKeyName(Argument::Applications)));
        // A line the computers would refuse is refused here, where someone reads the answer.
        for (const auto& commandLine : applications) {
            // The first line with an unterminated quote aborts the whole call, so no computer
            // receives any of the lines.
            if (!splitCommandLine(commandLine).complete) {
                CommandLineIO::error(unterminatedQuoteText(commandLine));
                vWarning() << "unterminated quote in command line" << commandLine;
                return false;
            }
        }
        // One message carrying all the lines goes to every computer.
        sendToComputers(FeatureMessage(StartAppUid, 0).setArgument(Argument::Applications, applications),
                        computerControlInterfaces);
        return true;
    }

    if (featureUid == OpenWebsiteUid) {
        const auto websiteUrls = textList(arguments.value(argumentKeyName(Argument::WebsiteUrls)));
        sendToComputers(FeatureMessage(OpenWebsiteUid, 0).setArgument(Argument::WebsiteUrls, websiteUrls),
                        computerControlInterfaces);
        return true;
    }

    return false;
}

bool DesktopToolsFeaturePlugin::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                             const ComputerControlInterfaceList& computerControlInterfaces)
{
    if (feature.uid() == StartAppUid) {
        StartAppDialog dialog(master.mainWindow());
        // A line with an open quote shows an error and reopens the dialog. Only a successful start
        // or Cancel leaves the loop, and either way the feature counts as handled.
        while (dialog.exec() == QDialog::Accepted) {
            // The lines are split at line feeds here just as startApplications splits them, so the
            // check covers exactly the command lines that are sent.
            const auto lines = dialog.apps().split(QLatin1Char('\n'));
            const auto incomplete = std::find_if(lines.cbegin(), lines.cend(), [](const QString& line) {
                return !splitCommandLine(line).complete;
            });
            if (incomplete != lines.cend()) {
                QMessageBox::critical(master.mainWindow(), tr("Start application"), unterminatedQuoteText(*incomplete));
                continue;
            }
            // An empty preset name means the text is sent but not stored.
            startApplications(dialog.apps(), dialog.remember() ? dialog.presetName() : QString(), master,
                              computerControlInterfaces);
            break;
        }
        return true;
    }

    if (feature.uid() == OpenWebsiteUid) {
        OpenWebsiteDialog dialog(master.mainWindow());
        if (dialog.exec() == QDialog::Accepted) {
            openWebsiteOnComputers(dialog.website(), dialog.remember() ? dialog.presetName() : QString(), master,
                                   computerControlInterfaces);
        }
        return true;
    }

    // A stored entry may span several lines; like the dialog's text, each line is a program of
    // its own (a single text would reach the program as one command line with line feeds in it).
    if (containsUid(m_appSubFeatures, feature.uid())) {
        return controlFeature(StartAppUid, Operation::Start,
                              {{argumentKeyName(Argument::Applications), storedPath(feature.uid()).split(QLatin1Char('\n'))}},
                              computerControlInterfaces);
    }

    if (containsUid(m_websiteSubFeatures, feature.uid())) {
        // A stored website is passed as one text, which textList turns into a list of one address.
        return controlFeature(OpenWebsiteUid, Operation::Start,
                              {{argumentKeyName(Argument::WebsiteUrls), storedPath(feature.uid())}},
                              computerControlInterfaces);
    }

    return false;
}

bool DesktopToolsFeaturePlugin::handleFeatureMessage(CorlanServerInterface& server,
                                                     const MessageContext& messageContext,
                                                     const FeatureMessage& message)
{
    Q_UNUSED(messageContext)

    if (message.featureUid() == StartAppUid) {
        // Each command line is started on its own; a failure is only logged and does not stop the
        // following lines.
        for (const auto& commandLine : textList(message.argument(Argument::Applications))) {
            runApplicationAsUser(commandLine);
        }
        return true;
    }

    if (message.featureUid() == OpenWebsiteUid) {
        // The worker ends after opening the websites; the next message must reach a new one.
        server.featureWorkerManager().sendMessageToUnmanagedSessionWorker(message);
        server.featureWorkerManager().retireWorker(OpenWebsiteUid);
        return true;
    }

    return false;
}

bool DesktopToolsFeaturePlugin::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    Q_UNUSED(worker)

    if (message.featureUid() != OpenWebsiteUid) {
        return false;
    }

    // Every address of the list is opened, not only a list of exactly one.
    for (const auto& url : textList(message.argument(Argument::WebsiteUrls))) {
        // The result of openWebsite is not checked; an address that fails does not stop the rest.
        openWebsite(url);
    }
    QCoreApplication::quit();
    return true;
}

ConfigurationPage* DesktopToolsFeaturePlugin::createConfigurationPage()
{
    // The page works on the core configuration, so it edits the configured lists, never the
    // operator's own.
    return new DesktopToolsConfigurationPage(m_configuration);
}

bool DesktopToolsFeaturePlugin::eventFilter(QObject* watched, QEvent* event)
{
    auto* menu = qobject_cast<QMenu*>(watched);
    auto* master = DesktopToolsFeaturePlugin::master();
    // Only a Delete key press, on a menu with a highlighted entry and with a master present, is
    // handled here; everything else goes to the default filter.
    if (!menu || !master || !menu->activeAction() || event->type() != QEvent::KeyPress ||
        static_cast<QKeyEvent*>(event)->key() != Qt::Key_Delete) {
        return QObject::eventFilter(watched, event);
    }

    // Only the operator's per-user lists are edited here; the core configuration is never touched
    // by this path.
    DesktopToolsConfiguration userConfiguration(master->userConfigurationObject());
    // The entry's uid is read from the highlighted action's object name. The list is chosen by the
    // menu's object name, which must equal one of the two main features' names.
    const auto uid = QUuid::fromString(menu->activeAction()->objectName());
    if (menu->objectName() == m_startAppFeature.name()) {
        userConfiguration.setPredefinedApplications(
            PredefinedItems::removed(userConfiguration.predefinedApplications(), uid));
    } else if (menu->objectName() == m_openWebsiteFeature.name()) {
        userConfiguration.setPredefinedWebsites(PredefinedItems::removed(userConfiguration.predefinedWebsites(), uid));
    }
    // Flushed at once, so updateFeatures, which rereads the user configuration, sees the removal.
    userConfiguration.flushStore();

    // The menu is rebuilt only once the key press has been handled.
    const auto buttonName = menu->objectName();
    QTimer::singleShot(0, this, &DesktopToolsFeaturePlugin::updateFeatures);
    // The button name is captured by value because the rebuild may replace the menu; the button is
    // found again by name. This call is queued after updateFeatures, so the menu shown is the
    // rebuilt one.
    QTimer::singleShot(0, this, [this, buttonName] { showMenuAgain(buttonName); });

    // Returning true keeps the Delete key from reaching the menu itself.
    return true;
}

QString DesktopToolsFeaturePlugin::argumentKeyName(Argument argument)
{
    // Turns an enum key into the message's key name by lowering its first letter: WebsiteUrls
    // becomes websiteUrls. A value with no key gives an empty name.
    auto name = QString::fromLatin1(QMetaEnum::fromType<Argument>().valueToKey(int(argument)));
    if (!name.isEmpty()) {
        name[0] = name[0].toLower();
    }
    return name;
}

DesktopToolsFeaturePlugin::CommandLine DesktopToolsFeaturePlugin::splitCommandLine(const QString& commandLine)
{
    enum class Quote { None, Single, Double };

    QStringList words;
    QString word;
    // A word may be empty ('' or ""), so its presence is tracked apart from its text.
    bool inWord = false;
    auto quote = Quote::None;

    for (int i = 0; i < commandLine.size(); ++i) {
        const auto c = commandLine.at(i);
        switch (quote) {
        // Inside single quotes every character is literal, a backslash included, up to the next
        // single quote.
        case Quote::Single:
            if (c == QLatin1Char('\'')) {
                quote = Quote::None;
            } else {
                word += c;
            }
            break;
        case Quote::Double:
            if (c == QLatin1Char('"')) {
                quote = Quote::None;
            } else if (c == QLatin1Char('\\') && i + 1 < commandLine.size() &&
                       QStringView(u"\"\\$`\n").contains(commandLine.at(i + 1))) {
                ++i;
                if (commandLine.at(i) != QLatin1Char('\n')) {
                    word += commandLine.at(i);
                }
            } else {
                word += c;
            }
            break;
        case Quote::None:
            // Unquoted blanks end a word, and a run of several blanks yields no empty words
            // because inWord is already false.
            if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
                if (inWord) {
                    words.append(word);
                    word.clear();
                    inWord = false;
                }
            } else if (c == QLatin1Char('\'')) {
                // Opening a quote already marks a word, so '' or "" yield an empty parameter.
                quote = Quote::Single;
                inWord = true;
            } else if (c == QLatin1Char('"')) {
                quote = Quote::Double;
                inWord = true;
            } else if (c == QLatin1Char('\\') && i + 1 < commandLine.size()) {
                // A backslash before a line feed joins the lines; before anything else it
                // takes that character as it is. At the very end it stays itself.
                ++i;
                if (commandLine.at(i) != QLatin1Char('\n')) {
                    word += commandLine.at(i);
                    inWord = true;
                }
            } else {
                word += c;
                inWord = true;
            }
            break;
        }
    }

    // With a quote still open, everything parsed so far is dropped and only complete = false is
    // reported.
    if (quote != Quote::None) {
        CommandLine incomplete;
        incomplete.complete = false;
        return incomplete;
    }
    if (inWord) {
        words.append(word);
    }

    CommandLine result;
    if (!words.isEmpty()) {
        // The first word becomes the program and the rest the parameters. A line of blanks gives
        // no program at all.
        result.program = words.takeFirst();
        result.parameters = words;
    }
    return result;
}

void DesktopToolsFeaturePlugin::runApplicationAsUser(const QString& commandLine)
{
    vDebug() << "launching" << commandLine;

    // The service checks again, because a message can arrive without having passed through
    // controlFeature.
    const auto split = splitCommandLine(commandLine);
    if (!split.complete) {
        vWarning() << "not starting a command line with an unterminated quote:" << commandLine;
        return;
    }
    auto& platform = *CorlanCore::instance()->platformPlugin();
    // The program runs as the currently logged-in user on the active desktop; a failure is only
    // logged.
    const auto user = platform.userFunctions().currentUser(PlatformUserFunctions::UserProperty::LoginName);
    if (!platform.coreFunctions().runProgramAsUser(split.program, split.parameters, user,
                                                   platform.coreFunctions().activeDesktopName(), {})) {
        vWarning() << "could not start" << split.program << "as user" << user;
    }
}

bool DesktopToolsFeaturePlugin::openWebsite(const QString& url)
{
    const auto websiteUrl = OpenWebsiteDialog::websiteUrl(url);
    // Both an empty and an invalid result from websiteUrl are refused before anything is opened.
    if (websiteUrl.isEmpty() || !websiteUrl.isValid()) {
        vWarning() << "empty or invalid URL";
        return false;
    }

    // The desktop's own URL handling is tried first; the platform's generic URL handler is only
    // the fallback.
    if (QDesktopServices::openUrl(websiteUrl)) {
        return true;
    }

    vWarning() << "could not open URL" << websiteUrl << "via QDesktopTools - trying native generic URL handler";
    // The address is one parameter of its own: a space in it must not split it into several.
    auto& platform = *CorlanCore::instance()->platformPlugin();
    const auto user = platform.userFunctions().currentUser(PlatformUserFunctions::UserProperty::LoginName);
    if (!platform.coreFunctions().runProgramAsUser(platform.coreFunctions().genericUrlHandler(),
                                                   {websiteUrl.toString(QUrl::FullyEncoded)}, user,
                                                   platform.coreFunctions().activeDesktopName(), {})) {
        vWarning() << "could not open URL" << websiteUrl << "as user" << user;
    }
    // True also when the fallback fails; false is returned only for an empty or invalid address.
    return true;
}

void DesktopToolsFeaturePlugin::updateFeatures()
{
    // The lists are reloaded first, so the sub-features match the entries stored right now.
    reloadLists();

    m_appSubFeatures = subFeatures(m_startAppFeature, m_predefinedApplications, tr("Start application \"%1\""),
                                   tr("Custom application"));
    m_websiteSubFeatures = subFeatures(m_openWebsiteFeature, m_predefinedWebsites, tr("Open website \"%1\""),
                                       tr("Custom website"));

    // The two main actions come first, then the application entries, then the website entries.
    m_features = FeatureList{m_startAppFeature, m_openWebsiteFeature} + m_appSubFeatures + m_websiteSubFeatures;

    // Without a master only the feature list changes; no menus exist to rebuild.
    if (auto* master = DesktopToolsFeaturePlugin::master()) {
        master->rebuildSubFeatureMenus();
        // The filters are installed after the rebuild, so whatever menus the rebuild leaves on the
        // buttons get the Delete handling.
        installMenuFilter(*master, m_startAppFeature.name());
        installMenuFilter(*master, m_openWebsiteFeature.name());
    }
}

CorlanMasterInterface* DesktopToolsFeaturePlugin::master()
{
    auto* core = CorlanCore::instance();
    // The master is the core's first child of that type; without a core or such a child this
    // returns null.
    return core ? core->findChild<CorlanMasterInterface*>() : nullptr;
}

void DesktopToolsFeaturePlugin::startApplications(const QString& applications, const QString& saveItemName,
                                                  CorlanMasterInterface& master,
                                                  const ComputerControlInterfaceList& computerControlInterfaces)
{
    // Each line of the dialog's text becomes its own command line; the result of controlFeature is
    // not used here.
    controlFeature(StartAppUid, Operation::Start,
                   {{argumentKeyName(Argument::Applications), applications.split(QLatin1Char('\n'))}},
                   computerControlInterfaces);

    // The entry is stored only after the lines have been sent, and the features are rebuilt so it
    // shows up in the menu at once.
    if (!saveItemName.isEmpty()) {
        rememberItem(master, PredefinedItem::Application, saveItemName, applications);
        updateFeatures();
    }
}

void DesktopToolsFeaturePlugin::openWebsiteOnComputers(const QString& website, const QString& saveItemName,
                                                       CorlanMasterInterface& master,
                                                       const ComputerControlInterfaceList& computerControlInterfaces)
{
    controlFeature(OpenWebsiteUid, Operation::Start, {{argumentKeyName(Argument::WebsiteUrls), website}},
                   computerControlInterfaces);

    if (!saveItemName.isEmpty()) {
        rememberItem(master, PredefinedItem::Website, saveItemName, website);
        updateFeatures();
    }
}

void DesktopToolsFeaturePlugin::rememberItem(CorlanMasterInterface& master, int type, const QString& name,
                                             const QString& path)
{
    // Remembered entries go into the operator's per-user configuration only and are flushed at
    // once.
    DesktopToolsConfiguration userConfiguration(master.userConfigurationObject());
    const auto item = PredefinedItem::make(type, name, path).toJson();
    if (type == PredefinedItem::Application) {
        auto items = userConfiguration.predefinedApplications();
        items.append(item);
        userConfiguration.setPredefinedApplications(items);
    } else {
        auto items = userConfiguration.predefinedWebsites();
        items.append(item);
        userConfiguration.setPredefinedWebsites(items);
    }
    userConfiguration.flushStore();
}

FeatureList DesktopToolsFeaturePlugin::subFeatures(const Feature& parent, const QJsonArray& items,
                                                   const QString& descriptionFormat, const QString& customName)
{
    FeatureList features;
    // An empty list gives no sub-features at all, not even the custom entry.
    if (items.isEmpty()) {
        return features;
    }
    for (const auto& value : items) {
        const auto item = PredefinedItem::fromJson(value);
        // Each entry becomes a Master action under the parent's uid, with its stored path shown in
        // the description.
        features.append(Feature(parent.name(), Feature::Flags(Feature::Flag::Action) | Feature::Flag::Master, item.uid,
                                parent.uid(), item.name, {}, descriptionFormat.arg(item.path), {}));
    }
    // It carries the parent's uid, so choosing it runs the parent: the dialog.
    features.append(Feature(parent.name(), parent.flags(), parent.uid(), parent.uid(), customName, {},
                            parent.description(), QStringLiteral(":/core/document-edit.png")));
    return features;
}

bool DesktopToolsFeaturePlugin::containsUid(const FeatureList& features, Feature::Uid uid)
{
    return std::any_of(features.cbegin(), features.cend(), [&uid](const Feature& feature) { return feature.uid() == uid; });
}

QString DesktopToolsFeaturePlugin::storedPath(Feature::Uid uid) const
{
    bool found = false;
    // Applications are searched first; only a uid not found there is looked up among the websites.
    const auto path = PredefinedItems::pathOf(m_predefinedApplications, uid, &found);
    return found ? path : PredefinedItems::pathOf(m_predefinedWebsites, uid);
}

void DesktopToolsFeaturePlugin::reloadLists()
{
    // The configured entries come first and the operator's own are appended after them, so menus
    // list them in that order.
    m_predefinedApplications = m_configuration.predefinedApplications();
    m_predefinedWebsites = m_configuration.predefinedWebsites();

    // The per-user lists are added only when a master exists and has a user configuration object.
    if (auto* master = DesktopToolsFeaturePlugin::master(); master && master->userConfigurationObject()) {
        const DesktopToolsConfiguration userConfiguration(master->userConfigurationObject());
        for (const auto& item : userConfiguration.predefinedApplications()) {
            m_predefinedApplications.append(item);
        }
        for (const auto& item : userConfiguration.predefinedWebsites()) {
            m_predefinedWebsites.append(item);
        }
    }
}

void DesktopToolsFeaturePlugin::installMenuFilter(CorlanMasterInterface& master, const QString& buttonName)
{
    auto* mainWindow = master.mainWindow();
    // The button is found by an object name equal to the feature's name; without such a button, or
    // without a menu on it, nothing is installed.
    auto* button = mainWindow ? mainWindow->findChild<QToolButton*>(buttonName) : nullptr;
    if (button && button->menu()) {
        button->menu()->installEventFilter(this);
    }
}

void DesktopToolsFeaturePlugin::showMenuAgain(const QString& buttonName)
{
    auto* master = DesktopToolsFeaturePlugin::master();
    auto* mainWindow = master ? master->mainWindow() : nullptr;
    auto* button = mainWindow ? mainWindow->findChild<QToolButton*>(buttonName) : nullptr;
    // The menu is reopened only if the button still exists and still has a menu after the rebuild.
    if (button && button->menu()) {
        button->showMenu();
    }
}
