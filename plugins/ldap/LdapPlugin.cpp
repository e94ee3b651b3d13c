/*
 * Implements the LDAP plug-in: its identity, the upgrade of stored settings, the user-groups
 * back-end and the "ldap" command-line module. Back-end calls go through ldapDirectory() and
 * ldapClient(). Each creates its object from m_configuration on first use, and
 * reloadConfiguration() rebuilds the directory. Failures are found by comparing the client's
 * failedQueries() counter before and after a piece of work, not by looking at the results. This
 * lets an empty but correct answer be told apart from a failed search. Results are written to
 * stdout as UTF-8; messages go through CommandLineIO.
 */
#include <QUrl>

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

#include "CommandLineIO.h"
#include "ConfigurationManager.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LdapClient.h"
#include "LdapConfigurationPage.h"
#include "LdapDirectory.h"
#include "LdapNetworkObjectDirectory.h"
#include "LdapPlugin.h"

namespace
{

using RunResult = CommandLinePluginInterface::RunResult;

// Writes one line as UTF-8 with a trailing newline. It does not flush, so a caller writing many
// lines flushes once at the end, as handle_query does.
void writeLine(const QString& line)
{
    const QByteArray data = line.toUtf8() + '\n';
    fwrite(data.constData(), 1, size_t(data.size()), stdout);
}

// Writes the text unchanged and flushes at once, since the help text is the command's whole output
// before it returns.
void writeText(const char* text)
{
    fputs(text, stdout);
    fflush(stdout);
}

// The password of an LDAP URL that names a user but no password: from standard input, so it
// never appears in a command line that other users can read.
QString readPassword()
{
    // The prompt goes to stderr and only when stdin is a terminal, so a password piped in produces
    // no prompt and stdout carries none of it.
    if (isatty(STDIN_FILENO)) {
        fputs("Password: ", stderr);
        fflush(stderr);
    }
    std::string line;
    // Reads a single line. At end of input getline leaves the string empty, so the password is
    // empty.
    std::getline(std::cin, line);
    // Drops a trailing carriage return left by input with CRLF line ends, e.g. "secret\r" becomes
    // "secret".
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    auto password = QString::fromStdString(line);
    // QString::fromStdString has already made its own copy, so the plaintext is overwritten in the
    // std::string's buffer before that buffer is released.
    std::fill(line.begin(), line.end(), '\0');
    return password;
}

}

// m_commands maps each command name to its help text, and commands() and commandHelp() read from
// it. Each name has a matching handle_ slot below.
LdapPlugin::LdapPlugin(QObject* parent) :
    QObject(parent),
    m_configuration(CorlanCore::instance()->configuration()),
    m_commands({
        {QStringLiteral("autoconfigurebasedn"), tr("Auto-configure the base DN via naming context")},
        {QStringLiteral("query"), tr("Query objects from LDAP directory")},
        {QStringLiteral("help"), tr("Show help about command")},
    })
{
}

// The directory goes first, then the client.
LdapPlugin::~LdapPlugin()
{
    // Members are destroyed in reverse order of declaration, which would also drop m_directory
    // before m_client. The explicit resets keep that order even if the declarations move.
    m_directory.reset();
    m_client.reset();
}

Plugin::Uid LdapPlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("6f0a491e-c1c6-4338-8244-f823b0bf8670"));
}

QVersionNumber LdapPlugin::version() const
{
    // Version 1.2 matches upgrade(), whose branches cover stored versions below 1.1 and below 1.2.
    return QVersionNumber(1, 2);
}

QString LdapPlugin::name() const
{
    return QStringLiteral("LDAP/AD");
}

QString LdapPlugin::description() const
{
    return tr("LDAP/AD support for Labrix");
}

QString LdapPlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString LdapPlugin::copyright() const
{
    return Plugin::ownCopyright();
}

// At most one branch runs because of the else: a stored 1.0 takes only the first branch, 1.1 only
// the second, and 1.2 or later neither.
void LdapPlugin::upgrade(const QVersionNumber& oldVersion)
{
    if (oldVersion < QVersionNumber(1, 1)) {
        for (auto* filter : {m_configuration.computerContainersFilterProperty(), m_configuration.computerGroupsFilterProperty(),
                             m_configuration.computersFilterProperty(), m_configuration.userGroupsFilterProperty(),
                             m_configuration.usersFilterProperty()}) {
            // Each of the five filter settings is replaced in place by what parenthesizeFilter
            // returns for its current value.
            filter->setValue(LdapClient::parenthesizeFilter(filter->value()));
        }

        // Versions before 1.1 stored the bind password in clear text.
        const auto storedPassword = m_configuration.bindPasswordProperty()->variantValue().toString();
        // Only values shorter than 64 characters are encrypted; longer ones are left unchanged.
        // For example, a 12-character stored password is encrypted and written back through
        // setBindPassword.
        if (storedPassword.length() < 64) {
            const auto encrypted = Configuration::Password::fromPlainText(storedPassword.toUtf8());
            // If encryption fails, the stored value stays as it was and only a critical message is
            // logged.
            if (encrypted) {
                m_configuration.setBindPassword(*encrypted);
            } else {
                vCritical() << "could not encrypt the stored bind password";
            }
        }
    } else if (oldVersion < QVersionNumber(1, 2)) {
        // Only values that were actually stored under a legacy key are carried over; a
        // configuration without a recorded version keeps its current values.
        const auto copy = [this](Configuration::Property* legacy, Configuration::Property* successor) {
            if (m_configuration.hasValue(legacy->key(), legacy->parentKey())) {
                successor->setVariantValue(legacy->variantValue());
            }
        };
        // Each call passes the legacy property first and its successor second. Only the successor
        // is written; the legacy value is just read.
        copy(m_configuration.userLoginAttributeProperty(), m_configuration.userLoginNameAttributeProperty());
        copy(m_configuration.computerRoomMembersByAttributeProperty(),
             m_configuration.computerLocationsByAttributeProperty());
        copy(m_configuration.computerRoomMembersByContainerProperty(),
             m_configuration.computerLocationsByContainerProperty());
        copy(m_configuration.computerRoomAttributeProperty(), m_configuration.computerLocationAttributeProperty());
        copy(m_configuration.computerRoomNameAttributeProperty(), m_configuration.locationNameAttributeProperty());
    }
}

QString LdapPlugin::commandLineModuleName() const
{
    return QStringLiteral("ldap");
}

QString LdapPlugin::commandLineModuleHelp() const
{
    return tr("Commands for configuring and testing LDAP/AD integration");
}

QStringList LdapPlugin::commands() const
{
    return m_commands.keys();
}

QString LdapPlugin::commandHelp(const QString& command) const
{
    return m_commands.value(command);
}

QString LdapPlugin::directoryName() const
{
    return tr("%1 (load computers and locations from LDAP/AD)").arg(name());
}

NetworkObjectDirectory* LdapPlugin::createNetworkObjectDirectory(QObject* parent)
{
    // Each call builds a separate directory over the shared settings, with its own LdapDirectory,
    // owned by the given parent.
    return new LdapNetworkObjectDirectory(m_configuration, parent);
}

QString LdapPlugin::userGroupsBackendName() const
{
    return tr("%1 (load users and groups from LDAP/AD)").arg(name());
}

void LdapPlugin::reloadConfiguration()
{
    // The old directory is destroyed before the new one is built, so two never exist at once.
    // m_client is not touched here.
    m_directory.reset();
    m_directory = std::make_unique<LdapDirectory>(m_configuration);
}

QStringList LdapPlugin::userGroups(bool queryDomainGroups)
{
    Q_UNUSED(queryDomainGroups)

    auto& client = ldapDirectory().client();
    // Failures are counted on the directory's own client, because that client performs the group
    // search.
    const auto failuresBefore = client.failedQueries();
    // The base DN comes from the plug-in's separate client, which is created here if needed.
    // stripBaseDn then shortens each group DN against it.
    const auto baseDn = ldapClient().baseDn();
    QStringList groups;
    for (const auto& group : ldapDirectory().userGroups()) {
        groups.append(LdapClient::stripBaseDn(group, baseDn));
    }
    // The error is cleared on every call and set only if failedQueries grew during this one, so
    // userGroupsError() describes the latest call. Groups found before a failure are still
    // returned.
    m_userGroupsError.clear();
    if (client.failedQueries() != failuresBefore) {
        m_userGroupsError = client.lastFailure();
    }
    return groups;
}

QString LdapPlugin::userGroupsError() const
{
    return m_userGroupsError;
}

QStringList LdapPlugin::groupsOfUser(const QString& username, bool queryDomainGroups)
{
    Q_UNUSED(queryDomainGroups)

    const auto strippedUsername = CorlanCore::stripDomain(username);
    // Only the first matching DN is used. With no match, value(0) gives an empty string and the
    // user gets no groups.
    const auto userDn = ldapDirectory().users(strippedUsername).value(0);
    if (userDn.isEmpty()) {
        vWarning() << "empty user DN for user" << strippedUsername;
        return {};
    }

    const auto baseDn = ldapClient().baseDn();
    QStringList groups;
    for (const auto& group : ldapDirectory().groupsOfUser(userDn)) {
        groups.append(LdapClient::stripBaseDn(group, baseDn));
    }
    return groups;
}

QString LdapPlugin::userGroupSecurityIdentifier(const QString& groupName)
{
    Q_UNUSED(groupName)
    vWarning() << "resolving security identifiers from LDAP groups not supported";
    return {};
}

ConfigurationPage* LdapPlugin::createConfigurationPage()
{
    return new LdapConfigurationPage(m_configuration);
}

LdapClient& LdapPlugin::ldapClient()
{
    if (!m_client) {
        // Built with an empty QUrl, unlike the one-off client in handle_autoconfigurebasedn, which
        // gets the URL from the command line.
        m_client = std::make_unique<LdapClient>(m_configuration, QUrl());
    }
    return *m_client;
}

LdapDirectory& LdapPlugin::ldapDirectory()
{
    if (!m_directory) {
        m_directory = std::make_unique<LdapDirectory>(m_configuration);
    }
    return *m_directory;
}

CommandLinePluginInterface::RunResult LdapPlugin::handle_autoconfigurebasedn(const QStringList& arguments)
{
    QUrl url(arguments.value(0), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        CommandLineIO::error(tr("Please specify a valid LDAP url following the schema %1")
                                 .arg(QStringLiteral("\"ldap[s]://[user[:password]@]hostname[:port]\"")));
        return RunResult::InvalidArguments;
    }

    if (!url.userName().isEmpty() && url.password().isEmpty()) {
        url.setPassword(readPassword(), QUrl::DecodedMode);
    }

    const auto namingContextAttribute = arguments.value(1);
    if (namingContextAttribute.isEmpty()) {
        CommandLineIO::warning(tr("No naming context attribute name given - falling back to configured value."));
    } else {
        // The attribute is set before the client below is built from the settings. It is saved
        // only if the command reaches saveConfiguration.
        m_configuration.setNamingContextAttribute(namingContextAttribute);
    }

    QString baseDn;
    {
        // The client is destroyed at the end of this block, before the settings are changed and
        // saved.
        LdapClient client(m_configuration, url);
        // The first naming context becomes the base DN. If none comes back, baseDn stays empty and
        // the command fails below.
        baseDn = client.queryNamingContexts().value(0);
    }
    // The password is cleared from the local URL once the client that needed it is gone.
    url.setPassword(QString());

    if (baseDn.isEmpty()) {
        CommandLineIO::error(tr("Could not query base DN. Please check your LDAP configuration."));
        return RunResult::Failed;
    }

    CommandLineIO::info(tr("Configuring %1 as base DN and disabling naming context queries.").arg(baseDn));
    m_configuration.setBaseDN(baseDn);
    // Both settings change together and reach the configuration store only through
    // saveConfiguration below.
    m_configuration.setQueryNamingContext(false);

    ConfigurationManager configurationManager;
    if (!configurationManager.saveConfiguration()) {
        CommandLineIO::error(configurationManager.errorString());
        return RunResult::Failed;
    }
    return RunResult::Successful;
}

CommandLinePluginInterface::RunResult LdapPlugin::handle_query(const QStringList& arguments)
{
    const auto objectType = arguments.value(0);
    const auto filterValue = arguments.value(1);

    static const QStringList objectTypes{QStringLiteral("locations"), QStringLiteral("computers"),
                                         QStringLiteral("groups"), QStringLiteral("users")};
    // A missing or unknown object type is an invalid argument; the filter may be empty.
    if (!objectTypes.contains(objectType)) {
        return RunResult::InvalidArguments;
    }

    auto& directory = ldapDirectory();
    auto& client = directory.client();
    // Failure is judged by the growth of failedQueries, because an empty list can be a correct
    // answer.
    const auto failuresBefore = client.failedQueries();

    QStringList results;
    {
        // One command waits for an unreachable server once, not once per search.
        const LdapClient::Batch batch(client);
        if (objectType == QLatin1String("locations")) {
            results = directory.computerLocations(filterValue);
        } else if (objectType == QLatin1String("computers")) {
            results = directory.computersByHostName(filterValue);
        } else if (objectType == QLatin1String("groups")) {
            results = directory.groups(filterValue);
        } else {
            results = directory.users(filterValue);
        }
    }

    // What arrived before a failure is shown, as ldapsearch does; the failure still decides the
    // result, so a script never takes a partial or empty answer for the directory's content.
    for (const auto& result : std::as_const(results)) {
        writeLine(result);
    }
    // Flushed so every result is out before any error is reported.
    fflush(stdout);

    if (client.failedQueries() != failuresBefore) {
        CommandLineIO::error(queryFailureText(client));
        return RunResult::Failed;
    }

    return RunResult::Successful;
}

QString LdapPlugin::queryFailureText(const LdapClient& client)
{
    auto reason = client.errorString();
    switch (client.connectionState()) {
    case LdapClient::NotConnected:
        return tr("LDAP connect failed: %1").arg(reason.isEmpty() ? tr("no connection to the server") : reason);
    case LdapClient::Connected:
        return tr("LDAP bind failed: %1").arg(reason.isEmpty() ? tr("not bound to the server") : reason);
    case LdapClient::Bound:
        break;
    }
    // A failed search with no reason from the server is reported as an empty search base.
    if (reason.isEmpty()) {
        reason = tr("the search base is empty; please check the base DN and the object trees");
    }
    return tr("LDAP search failed: %1").arg(reason);
}

// A known command prints its text and returns NoResult. A missing or unknown name returns
// InvalidCommand.
CommandLinePluginInterface::RunResult LdapPlugin::handle_help(const QStringList& arguments)
{
    const auto command = arguments.value(0);
    if (command == QLatin1String("autoconfigurebasedn")) {
        writeText("\nldap autoconfigurebasedn <LDAP URL> [<naming context attribute name>]\n"
                  "\n"
                  "Automatically configures the LDAP base DN configuration setting by querying\n"
                  "the naming context attribute from given LDAP server. The LDAP url parameter\n"
                  "needs to follow the schema:\n"
                  "\n"
                  "  ldap[s]://[user[:password]@]hostname[:port]\n\n");
        return RunResult::NoResult;
    }
    if (command == QLatin1String("query")) {
        writeText("\nldap query <object type> [filter]\n"
                  "\n"
                  "Query objects from configured LDAP directory where <object type> may be one\n"
                  "of \"locations\", \"computers\", \"groups\" or \"users\". You can optionally\n"
                  "specify a filter such as \"foo*\".\n\n");
        return RunResult::NoResult;
    }
    return RunResult::InvalidCommand;
}
