/*
 * Asks the local desktop user whether a remote user may access the desktop, with the question
 * shown by a worker process and the answer collected by the service. On the service side, exec
 * sends the request to the managed system worker, marks the question open and arms a single-shot
 * abort timer. The answer arrives in handleFeatureMessageFromWorker, while abort or the timer end
 * the question without one. Each of these paths ends in finish, which stores the choice, clears
 * the open flag and emits finished, so listeners read the result only after that signal. On the
 * worker side, handleFeatureMessage shows a modal message box through requestDesktopAccess and
 * replies with the choice as an int.
 */
#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include "CorlanCore.h"
#include "CorlanServerInterface.h"
#include "CorlanWorkerInterface.h"
#include "DesktopAccessDialog.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "HostAddress.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"

// The feature list holds this one feature only, so every handler below ignores messages for any
// other uid.
DesktopAccessDialog::DesktopAccessDialog(QObject* parent) :
    QObject(parent),
    m_desktopAccessDialogFeature(QLatin1String(staticMetaObject.className()),
                                 Feature::Flag::Service | Feature::Flag::Worker | Feature::Flag::Builtin,
                                 Feature::Uid(QStringLiteral("3dd8ec3e-7004-4936-8f2a-70699b9819be")), {},
                                 tr("Desktop access dialog"), {}, {}, {}),
    m_features({m_desktopAccessDialogFeature})
{
    // Single-shot, so one time-out ends a question once; exec restarts it with m_abortTimeout for
    // each new question.
    m_abortTimer.setSingleShot(true);
}

// Returns at once: m_choice is reset to ChoiceNone and the question marked open before sending, so
// a choice from an earlier question is never read as this one's; the real result exists only after
// finished.
void DesktopAccessDialog::exec(FeatureWorkerManager* featureWorkerManager, const QString& user, const QString& host)
{
    m_choice = ChoiceNone;
    m_questionOpen = true;

    featureWorkerManager->sendMessageToManagedSystemWorker(
        FeatureMessage(m_desktopAccessDialogFeature.uid(), static_cast<int>(Command::RequestDesktopAccess))
            .setArgument(Argument::User, user)
            .setArgument(Argument::Host, host));

    // Only the handler of the latest question may run.
    m_abortTimer.disconnect();
    // On time-out the worker is stopped, if the manager still exists, and the question ends with
    // ChoiceNone; the QPointer lets the lambda notice a manager deleted during the wait.
    connect(&m_abortTimer, &QTimer::timeout, this,
            [this, workerManager = QPointer<FeatureWorkerManager>(featureWorkerManager)]() {
                if (workerManager) {
                    workerManager->stopWorker(m_desktopAccessDialogFeature.uid());
                }
                finish(ChoiceNone);
            });
    m_abortTimer.start(m_abortTimeout);
}

bool DesktopAccessDialog::isBusy(FeatureWorkerManager* featureWorkerManager) const
{
    // A worker that died mid-question leaves the question open until its time-out: asking anew
    // before that would hand the coming answer to two masters.
    return m_questionOpen || featureWorkerManager->isWorkerRunning(m_desktopAccessDialogFeature.uid());
}

// Common end of answer, abort and time-out; the choice is stored before finished is emitted so
// connected slots can read it.
void DesktopAccessDialog::finish(Choice choice)
{
    m_choice = choice;
    m_questionOpen = false;

    Q_EMIT finished();
}

void DesktopAccessDialog::abort(FeatureWorkerManager* featureWorkerManager)
{
    // The question is over: a time-out must not report it a second time.
    m_abortTimer.stop();

    // Stopping the worker closes the open message box together with its process; the result is
    // ChoiceNone.
    featureWorkerManager->stopWorker(m_desktopAccessDialogFeature.uid());
    finish(ChoiceNone);
}

// Runs in the worker and blocks in the modal loop until the user closes the box.
DesktopAccessDialog::Choice DesktopAccessDialog::requestDesktopAccess(const QString& user, const QString& host)
{
    // The host is shown by its fully qualified name when that resolves; an empty conversion falls
    // back to the text as received.
    auto hostName = HostAddress(host).convert(HostAddress::Type::FullyQualifiedDomainName);
    if (hostName.isEmpty()) {
        hostName = host;
    }

    // Keeps the worker alive when this box, possibly its only window, closes.
    QApplication::setQuitOnLastWindowClosed(false);

    QMessageBox messageBox(QMessageBox::Question, tr("Confirm desktop access"),
                           tr("The user %1 at computer %2 wants to access your desktop. Do you want to grant access?")
                               .arg(user, hostName),
                           QMessageBox::Yes | QMessageBox::No);
    // Both names come from the network: they must not be able to format the question.
    messageBox.setTextFormat(Qt::PlainText);
    messageBox.setStyleSheet(QStringLiteral("button-layout:%1").arg(QDialogButtonBox::WinLayout));

    auto* neverButton = messageBox.addButton(tr("Never for this session"), QMessageBox::NoRole);
    auto* alwaysButton = messageBox.addButton(tr("Always for this session"), QMessageBox::YesRole);

    // Escape and closing the window count as No, while Enter picks Never, so a hasty key press
    // refuses rather than grants.
    messageBox.setEscapeButton(QMessageBox::No);
    messageBox.setDefaultButton(neverButton);

    CorlanCore::instance()->platformPlugin()->coreFunctions().raiseWindow(&messageBox, true);

    messageBox.exec();

    // Any button not matched here falls through to ChoiceNo.
    const auto* clickedButton = messageBox.clickedButton();
    if (clickedButton == neverButton) {
        return ChoiceNever;
    }
    if (clickedButton == alwaysButton) {
        return ChoiceAlways;
    }
    if (clickedButton == messageBox.button(QMessageBox::Yes)) {
        return ChoiceYes;
    }

    return ChoiceNo;
}

Plugin::Uid DesktopAccessDialog::uid() const
{
    return Plugin::Uid(QStringLiteral("13fb9ce8-afbc-4397-93e3-e01c4d8288c9"));
}

QVersionNumber DesktopAccessDialog::version() const
{
    return QVersionNumber(1, 1);
}

QString DesktopAccessDialog::name() const
{
    return QStringLiteral("DesktopAccessDialog");
}

QString DesktopAccessDialog::description() const
{
    return tr("Desktop access dialog");
}

QString DesktopAccessDialog::vendor() const
{
    return Plugin::ownVendor();
}

QString DesktopAccessDialog::copyright() const
{
    return Plugin::ownCopyright();
}

// This feature is not started from the master; the call always reports false.
bool DesktopAccessDialog::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                         const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(featureUid)
    Q_UNUSED(operation)
    Q_UNUSED(arguments)
    Q_UNUSED(computerControlInterfaces)

    return false;
}

// Service side: only ReportDesktopAccessChoice for this feature is taken, anything else returns
// false for other handlers.
bool DesktopAccessDialog::handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message)
{
    if (message.featureUid() != m_desktopAccessDialogFeature.uid() ||
        message.command() != static_cast<int>(Command::ReportDesktopAccessChoice)) {
        return false;
    }

    bool valid = false;
    const auto choice = message.argument(Argument::Choice).toInt(&valid);

    // The worker is stopped after each answer, and the timer too, so a late time-out cannot finish
    // the question a second time.
    server.featureWorkerManager().stopWorker(m_desktopAccessDialogFeature.uid());
    m_abortTimer.stop();

    // A value that is not a number, or lies outside ChoiceNone up to ChoiceCount minus one,
    // becomes ChoiceNone; for example the text "abc" fails toInt and reports ChoiceNone.
    finish(valid && choice >= ChoiceNone && choice < ChoiceCount ? static_cast<Choice>(choice) : ChoiceNone);

    return true;
}

// Worker side: the reply goes back only after the user has closed the dialog.
bool DesktopAccessDialog::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    if (message.featureUid() != m_desktopAccessDialogFeature.uid() ||
        message.command() != static_cast<int>(Command::RequestDesktopAccess)) {
        return false;
    }

    const auto host = message.argument(Argument::Host).toString();
    const auto user = message.argument(Argument::User).toString();

    return worker.sendFeatureMessageReply(
        FeatureMessage(m_desktopAccessDialogFeature.uid(), static_cast<int>(Command::ReportDesktopAccessChoice))
            .setArgument(Argument::Choice, static_cast<int>(requestDesktopAccess(user, host))));
}
