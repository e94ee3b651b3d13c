/*
 * A text message goes from the teacher's computer to the students' screens in three stages. On the
 * master, startFeature() runs the dialog and, when text was typed, passes text, icon and title
 * through controlFeature(), which packs them into one FeatureMessage and sends that same message
 * to every given computer. On each student computer, the server handler only passes a matching
 * message on to the session worker. The worker checks the title and the icon and opens a rich-text
 * message box. Both ends name the arguments through argumentKey(), so map keys and message
 * arguments stay in step.
 */
#include <QMessageBox>
#include <QMetaEnum>

#include "ComputerControlInterface.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "TextNoticeDialog.h"
#include "TextNoticeFeaturePlugin.h"

const Feature::Uid TextNoticeFeaturePlugin::TextNoticeUid(QStringLiteral("e75ae9c8-ac17-4d00-8f0d-019348346208"));

TextNoticeFeaturePlugin::TextNoticeFeaturePlugin(QObject* parent) :
    QObject(parent),
    m_features({Feature(QStringLiteral("TextNotice"),
                        Feature::Flag::Action | Feature::Flag::Master | Feature::Flag::Service | Feature::Flag::Worker,
                        TextNoticeUid, {}, tr("Text message"), {},
                        tr("Use this function to send a text message to all users e.g. to assign them new tasks."),
                        QStringLiteral(":/textnotice/dialog-information.png"))})
{
}

Plugin::Uid TextNoticeFeaturePlugin::uid() const
{
    return Plugin::Uid(QStringLiteral("8ae6668b-9c12-4b29-9bfc-ff89f6604164"));
}

QVersionNumber TextNoticeFeaturePlugin::version() const
{
    return QVersionNumber(1, 1);
}

QString TextNoticeFeaturePlugin::name() const
{
    return QStringLiteral("TextNotice");
}

QString TextNoticeFeaturePlugin::description() const
{
    return tr("Send a message to a user");
}

QString TextNoticeFeaturePlugin::vendor() const
{
    return Plugin::ownVendor();
}

QString TextNoticeFeaturePlugin::copyright() const
{
    return Plugin::ownCopyright();
}

// The key comes from the Q_ENUM meta data, for example Argument::Title gives "Title" and then
// "title". A value the enum does not know gives an empty key, and the isEmpty() check keeps key[0]
// from being indexed.
QString TextNoticeFeaturePlugin::argumentKey(Argument argument)
{
    auto key = QString::fromLatin1(QMetaEnum::fromType<Argument>().valueToKey(int(argument)));
    if (!key.isEmpty()) {
        key[0] = key[0].toLower();
    }
    return key;
}

bool TextNoticeFeaturePlugin::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                             const ComputerControlInterfaceList& computerControlInterfaces)
{
    // Any other operation or feature sends nothing.
    if (operation != Operation::Start || featureUid != TextNoticeUid) {
        return false;
    }

    FeatureMessage message(featureUid, 0);
    // A missing key yields an empty text or title and an icon of 0, which is QMessageBox::NoIcon.
    message.setArgument(Argument::Text, arguments.value(argumentKey(Argument::Text)).toString());
    message.setArgument(Argument::Icon, arguments.value(argumentKey(Argument::Icon)).toInt());
    message.setArgument(Argument::Title, arguments.value(argumentKey(Argument::Title)).toString());

    // The same message goes to every computer; an empty list sends nothing and still returns true.
    for (const auto& computer : computerControlInterfaces) {
        computer->sendFeatureMessage(message);
    }

    return true;
}

bool TextNoticeFeaturePlugin::startFeature(CorlanMasterInterface& master, const Feature& feature,
                                           const ComputerControlInterfaceList& computerControlInterfaces)
{
    if (feature.uid() != TextNoticeUid) {
        return false;
    }

    QString text;
    QString title;

    // exec() blocks until the dialog closes. On cancel, or when only white space was typed, text
    // stays empty.
    TextNoticeDialog(text, title, master.mainWindow()).exec();

    // The master always asks for the information icon; only the text and the title come from the
    // dialog.
    if (!text.isEmpty()) {
        controlFeature(TextNoticeUid, Operation::Start,
                       {{argumentKey(Argument::Text), text},
                        {argumentKey(Argument::Icon), int(QMessageBox::Information)},
                        {argumentKey(Argument::Title), title}},
                       computerControlInterfaces);
    }

    // A cancelled dialog still counts as handled.
    return true;
}

bool TextNoticeFeaturePlugin::handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                                                   const FeatureMessage& message)
{
    Q_UNUSED(messageContext)

    if (message.featureUid() != TextNoticeUid) {
        return false;
    }

    // The server shows nothing itself; the message goes on unchanged to the unmanaged session
    // worker.
    server.featureWorkerManager().sendMessageToUnmanagedSessionWorker(message);
    return true;
}

bool TextNoticeFeaturePlugin::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    Q_UNUSED(worker)

    if (message.featureUid() != TextNoticeUid) {
        return false;
    }

    auto title = message.argument(Argument::Title).toString();
    // A title of blanks would leave the window without any name the student can read.
    if (title.trimmed().isEmpty()) {
        title = tr("Message from teacher");
    }

    // Only the icon kinds of a message box; any other number from the network shows none.
    auto icon = message.argument(Argument::Icon).toInt();
    // QMessageBox icons run from NoIcon (0) to Question (4), so a value such as 7 becomes NoIcon.
    if (icon < QMessageBox::NoIcon || icon > QMessageBox::Question) {
        icon = QMessageBox::NoIcon;
    }

    auto* messageBox = new QMessageBox(static_cast<QMessageBox::Icon>(icon), title,
                                       message.argument(Argument::Text).toString(), QMessageBox::NoButton);
    // Rich text matches the HTML that the dialog produces, and browser interaction lets the
    // student select text and follow links.
    messageBox->setTextFormat(Qt::RichText);
    messageBox->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // The box is shown non-modally and deletes itself when closed, so the handler returns at once
    // and several messages can be open side by side.
    messageBox->setAttribute(Qt::WA_DeleteOnClose);
    messageBox->show();

    CorlanCore::instance()->platformPlugin()->coreFunctions().raiseWindow(messageBox, true);

    return true;
}
