/*
 * Provides the log-in and log-off features. On the master, startFeature asks the user through a
 * dialog or a confirmation box. controlFeature then builds one feature message and sends it to
 * each selected computer. On the receiving side, handleFeatureMessage carries it out through the
 * platform plug-in. The log-in password is encrypted with CryptoCore before sending and decrypted
 * on arrival, and either end stops if that step fails. Arguments use the keys from argumentKey(),
 * both in the map passed to controlFeature and in the message.
 */
#include <QMessageBox>
#include <QMetaEnum>

#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CryptoCore.h"
#include "FeatureMessage.h"
#include "LogonControlPlugin.h"
#include "PlatformPluginInterface.h"
#include "PlatformSessionFunctions.h"
#include "PlatformUserFunctions.h"
#include "UserLoginDialog.h"

// Fixed uids that identify each feature in the messages exchanged between master and computers.
const Feature::Uid LogonControlPlugin::UserLoginUid(QStringLiteral("7310707d-3918-460d-a949-65bd152cb958"));
const Feature::Uid LogonControlPlugin::UserLogoffUid(QStringLiteral("7311d43d-ab53-439e-a03a-8cb25f7ed526"));

LogonControlPlugin::LogonControlPlugin(QObject* parent) :
    QObject(parent),
    m_features({Feature(QStringLiteral("UserLogin"),
                        Feature::Flag::Action | Feature::Flag::Master | Feature::Flag::Service, UserLoginUid, {},
                        tr("Log in"), {}, tr("Click this button to log in a specific user on all computers."),
                        QStringLiteral(":/logoncontrol/login-user.png")),
                Feature(QStringLiteral("UserLogoff"),
                        Feature::Flag::Action | Feature::Flag::Master | Feature::Flag::Service, UserLogoffUid, {},
                        tr("Log off"), {}, tr("Click this button to log off users from all computers."),
                        QStringLiteral(":/logoncontrol/logout-user.png"))})
{
}

Plugin::Uid LogonControlPlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("80580500-2e59-4297-9e35-e53959b028cd"));
}

QVersionNumber LogonControlPlugin::version() const
{
    return QVersionNumber(1, 2);
}

QString LogonControlPlugin::name() const
{
    return QStringLiteral("LogonControl");
}

QString LogonControlPlugin::description() const
{
    return tr("User session control");
}

QString LogonControlPlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString LogonControlPlugin::copyright() const
{
    return Plugin::ownCopyright();
}

QString LogonControlPlugin::argumentKey(Argument argument)
{
    // Uses the Q_ENUM name, e.g. Argument::Username gives "Username" and then "username". A value
    // without a name yields a null key, which stays empty.
    auto key = QString::fromLatin1(QMetaEnum::fromType<Argument>().valueToKey(int(argument)));
    if (!key.isEmpty()) {
        key[0] = key[0].toLower();
    }
    return key;
}

bool LogonControlPlugin::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                        const ComputerControlInterfaceList& computerControlInterfaces)
{
    // Only Start is acted on; any other operation returns false without sending anything.
    if (operation != Operation::Start) {
        return false;
    }

    if (featureUid == UserLoginUid) {
        const auto username = arguments.value(argumentKey(Argument::Username)).toString();
        // Without a username nothing is encrypted or sent, and false is returned.
        if (username.isEmpty()) {
            return false;
        }

        const CryptoCore::PlaintextPassword password(arguments.value(argumentKey(Argument::Password)).toByteArray());
        const auto encryptedPassword = CorlanCore::instance()->cryptoCore()->encryptPassword(password);
        // Sent on, an empty text could only fail at every computer.
        if (encryptedPassword.isEmpty()) {
            vCritical() << "could not encrypt the password - nothing sent";
            return false;
        }

        // One message is built and the same message goes to every computer, so all get the same
        // encrypted password.
        FeatureMessage message(featureUid, 0);
        message.setArgument(Argument::Username, username);
        message.setArgument(Argument::Password, encryptedPassword);

        // With an empty computer list nothing is sent, yet true is still returned.
        for (const auto& computer : computerControlInterfaces) {
            computer->sendFeatureMessage(message);
        }
        return true;
    }

    if (featureUid == UserLogoffUid) {
        // Log-off carries no arguments; every selected computer gets the same bare message.
        for (const auto& computer : computerControlInterfaces) {
            computer->sendFeatureMessage(FeatureMessage(featureUid, 0));
        }
        return true;
    }

    return false;
}

bool LogonControlPlugin::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                      const ComputerControlInterfaceList& computerControlInterfaces)
{
    if (feature.uid() == UserLoginUid) {
        UserLoginDialog dialog(master.mainWindow());
        if (dialog.exec() != QDialog::Accepted) {
            return false;
        }
        auto password = dialog.password().toByteArray();
        // The dialog's input goes through the same controlFeature path as a scripted call, under
        // the argumentKey names.
        const auto result = controlFeature(UserLoginUid, Operation::Start,
                                           {{argumentKey(Argument::Username), dialog.username()},
                                            {argumentKey(Argument::Password), password}},
                                           computerControlInterfaces);
        // Zeroes the local byte array once controlFeature has returned.
        password.fill('\0');
        return result;
    }

    if (feature.uid() == UserLogoffUid) {
        // all is true when at least as many computers are selected as pass the current filter,
        // e.g. 20 of 20 shown. It only changes the wording of the confirmation.
        const bool all = computerControlInterfaces.size() >= master.filteredComputerControlInterfaces().size();
        if (!confirmFeatureExecution(feature, all, master.mainWindow())) {
            // Declining still returns true: the request counts as handled although nothing is
            // sent.
            return true;
        }
        return controlFeature(UserLogoffUid, Operation::Start, {}, computerControlInterfaces);
    }

    return false;
}

bool LogonControlPlugin::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                              const FeatureMessage& message)
{
    Q_UNUSED(server)
    Q_UNUSED(messageContext)

    auto* platform = CorlanCore::instance()->platformPlugin();

    if (message.featureUid() == UserLoginUid) {
        bool decrypted = false;
        const auto password = CorlanCore::instance()->cryptoCore()->decryptPassword(
            message.argument(Argument::Password).toString(), &decrypted);
        // An empty password in place of one that did not decrypt would be a log-on attempt nobody asked for.
        if (!decrypted) {
            vCritical() << "could not decrypt the password - user not logged on";
            // Still true, because the message belongs to this plug-in even though nothing is done
            // with it.
            return true;
        }
        // The platform gets the username and the decrypted password for the coming log-on.
        platform->userFunctions().prepareLogon(message.argument(Argument::Username).toString(), password);
        return true;
    }

    if (message.featureUid() == UserLogoffUid) {
        // Log-off happens only in a session that has a user; otherwise the message is still taken
        // as handled.
        if (platform->sessionFunctions().currentSessionHasUser()) {
            platform->userFunctions().logoff();
        } else {
            vDebug() << "not logging off since not running in a user session";
        }
        return true;
    }

    return false;
}

bool LogonControlPlugin::confirmFeatureExecution(const Feature& feature, bool all, QWidget* parent)
{
    // With confirmations turned off in the settings, every feature runs without asking.
    if (!CorlanCore::instance()->configuration()->confirmUnsafeActions()) {
        return true;
    }

    if (feature.uid() == UserLogoffUid) {
        return QMessageBox::question(parent, tr("Confirm user logoff"),
                                     all ? tr("Do you really want to log off <b>ALL</b> users?")
                                         : tr("Do you really want to log off the selected users?"),
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    }

    // Features other than log-off need no confirmation.
    return true;
}
