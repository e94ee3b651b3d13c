/*
 * Shows a teacher's pairing invitation to the logged-on user and reports the answer back. The
 * service side calls exec, which marks an invitation as pending and sends a ShowInvitation message
 * to the feature worker. The worker handles it in handleFeatureMessage, blocks in askUser until
 * the dialog closes, and replies with ReportAnswer. Back in the service,
 * handleFeatureMessageFromWorker stops the worker and emits finished. abort stops the worker early
 * and reports Expired. The shared m_pending flag makes sure that finished is emitted at most once
 * for each exec.
 */
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

#include "CorlanCore.h"
#include "CorlanServerInterface.h"
#include "CorlanWorkerInterface.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "LbxPairInviteDialog.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "SecureArray.h"

// The feature is flagged as service, worker and builtin, and m_features lists only this feature,
// so every message this class handles carries its uid.
LbxPairInviteDialog::LbxPairInviteDialog(QObject* parent) :
    QObject(parent),
    m_pairInviteDialogFeature(QLatin1String(staticMetaObject.className()),
                              Feature::Flag::Service | Feature::Flag::Worker | Feature::Flag::Builtin,
                              Feature::Uid(QStringLiteral("9c4e2a71-3b5d-4f86-a0e2-7d1c5b9f3e48")), {},
                              tr("Teacher invitation"), {}, {}, {}),
    m_features({m_pairInviteDialogFeature})
{
}

Plugin::Uid LbxPairInviteDialog::uid() const
{
    return Plugin::Uid(QStringLiteral("6a1f3c2e-8d4b-4e7a-9f05-2b7c9e1d4a36"));
}

QVersionNumber LbxPairInviteDialog::version() const
{
    return QVersionNumber(1, 0);
}

QString LbxPairInviteDialog::name() const
{
    return QStringLiteral("LbxPairInviteDialog");
}

QString LbxPairInviteDialog::description() const
{
    return tr("Teacher invitation dialog");
}

QString LbxPairInviteDialog::vendor() const
{
    return Plugin::ownVendor();
}

QString LbxPairInviteDialog::copyright() const
{
    return Plugin::ownCopyright();
}

// Always returns false. The invitation is never started through feature control, only through exec
// and the worker messages.
bool LbxPairInviteDialog::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                         const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(featureUid)
    Q_UNUSED(operation)
    Q_UNUSED(arguments)
    Q_UNUSED(computerControlInterfaces)

    return false;
}

// Returns as soon as the message is sent, without waiting for the answer. The answer arrives later
// through handleFeatureMessageFromWorker. m_pending is set first, so an abort or answer that
// follows this call emits finished exactly once.
void LbxPairInviteDialog::exec(FeatureWorkerManager* workerManager, const LbxPairing::Invite& invite,
                               const QString& peerAddress)
{
    m_pending = true;

    workerManager->sendMessageToManagedSystemWorker(
        FeatureMessage(m_pairInviteDialogFeature.uid(), static_cast<int>(Command::ShowInvitation))
            .setArgument(Argument::TeacherName, invite.teacher)
            .setArgument(Argument::TeacherHost, invite.thost)
            .setArgument(Argument::PeerAddress, peerAddress)
            .setArgument(Argument::PublicKey, invite.pem)
            .setArgument(Argument::Salt, invite.salt)
            .setArgument(Argument::Proof, invite.proof));
}

// The worker is stopped even when nothing is pending. Stopping it closes any dialog that is still
// open. Expired is emitted only if no answer has been reported yet.
void LbxPairInviteDialog::abort(FeatureWorkerManager* workerManager)
{
    workerManager->stopWorker(m_pairInviteDialogFeature.uid());

    if (m_pending) {
        m_pending = false;
        Q_EMIT finished(LbxPairing::Expired, {});
    }
}

// Returns true only for a ReportAnswer of this feature, so other messages are left to the server's
// other handlers. Result and Code come from the worker's reply as built in handleFeatureMessage.
bool LbxPairInviteDialog::handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message)
{
    if (message.featureUid() != m_pairInviteDialogFeature.uid() ||
        message.command() != static_cast<int>(Command::ReportAnswer)) {
        return false;
    }

    // Each worker run serves one invitation, so the worker is stopped as soon as its single answer
    // is in, whether or not that answer is still wanted.
    server.featureWorkerManager().stopWorker(m_pairInviteDialogFeature.uid());

    // An answer after an abort has been reported already.
    if (m_pending) {
        m_pending = false;
        Q_EMIT finished(message.argument(Argument::Result).toInt(), message.argument(Argument::Code).toString());
    }

    return true;
}

// Runs in the worker process. It blocks until the user answers, the code is wrong too often or the
// countdown ends, and only then sends the reply.
bool LbxPairInviteDialog::handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message)
{
    if (message.featureUid() != m_pairInviteDialogFeature.uid() ||
        message.command() != static_cast<int>(Command::ShowInvitation)) {
        return false;
    }

    const auto answer = askUser(message);

    return worker.sendFeatureMessageReply(
        FeatureMessage(m_pairInviteDialogFeature.uid(), static_cast<int>(Command::ReportAnswer))
            .setArgument(Argument::Result, answer.result)
            .setArgument(Argument::Code, answer.code));
}

// Builds the dialog on the stack and runs it modally, returning Connected together with the typed
// code, Declined, WrongCode or Expired. All checking happens here: the typed code is hashed with
// the invited salt and key and compared with the invited proof, so the code itself is never sent
// in the invitation.
LbxPairInviteDialog::Answer LbxPairInviteDialog::askUser(const FeatureMessage& message)
{
    const auto teacherName = message.argument(Argument::TeacherName).toString();
    const auto teacherHost = message.argument(Argument::TeacherHost).toString();
    const auto peerAddress = message.argument(Argument::PeerAddress).toString();
    const auto publicKey = message.argument(Argument::PublicKey).toByteArray();
    const auto salt = message.argument(Argument::Salt).toByteArray();
    const auto proof = message.argument(Argument::Proof).toByteArray();

    // Closing the dialog must not make the worker application quit before the reply has been sent.
    QApplication::setQuitOnLastWindowClosed(false);

    QDialog dialog;
    dialog.setObjectName(QStringLiteral("LbxPairInviteDialog"));
    dialog.setWindowTitle(tr("Labrix – Teacher invitation"));
    dialog.setWindowFlags(dialog.windowFlags() | Qt::WindowStaysOnTopHint);
    dialog.setMinimumWidth(460);

    auto* layout = new QVBoxLayout(&dialog);

    // Name and host come from the network: they are shown as text, never as markup.
    auto* textLabel = new QLabel(tr("<b>%1</b> (computer %2, %3) wants to connect this computer to their Labrix "
                                    "classroom. The teacher will be able to view the screen, show presentations and "
                                    "control this computer.")
                                     .arg(teacherName.toHtmlEscaped(), teacherHost.toHtmlEscaped(), peerAddress),
                                 &dialog);
    textLabel->setObjectName(QStringLiteral("textLabel"));
    textLabel->setWordWrap(true);
    layout->addWidget(textLabel);

    // The fingerprint is derived from the invited PEM by LbxPairing::fingerprint, the same
    // function used for trusted key files.
    auto* fingerprintLabel = new QLabel(tr("Key fingerprint: %1").arg(LbxPairing::fingerprint(publicKey)), &dialog);
    fingerprintLabel->setObjectName(QStringLiteral("fingerprintLabel"));
    fingerprintLabel->setStyleSheet(QStringLiteral("color:gray"));
    layout->addWidget(fingerprintLabel);

    auto* promptLabel = new QLabel(tr("Enter the pairing code shown on the teacher's screen:"), &dialog);
    layout->addWidget(promptLabel);

    auto* codeEdit = new QLineEdit(&dialog);
    codeEdit->setObjectName(QStringLiteral("codeEdit"));
    // ASCII digits only: a digit of another script would never match the teacher's code.
    codeEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(CodeLength)), codeEdit));
    // A font that was set by pixel size reports a point size of -1, so in that case the pixel size
    // is doubled instead.
    auto codeFont = codeEdit->font();
    if (codeFont.pointSizeF() > 0) {
        codeFont.setPointSizeF(codeFont.pointSizeF() * 2);
    } else {
        codeFont.setPixelSize(codeFont.pixelSize() * 2);
    }
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    codeEdit->setFont(codeFont);
    codeEdit->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    layout->addWidget(codeEdit);

    auto* errorLabel = new QLabel(&dialog);
    errorLabel->setObjectName(QStringLiteral("errorLabel"));
    errorLabel->setStyleSheet(QStringLiteral("color:#c62828"));
    layout->addWidget(errorLabel);

    auto* countdownLabel = new QLabel(&dialog);
    countdownLabel->setObjectName(QStringLiteral("countdownLabel"));
    countdownLabel->setStyleSheet(QStringLiteral("color:gray"));
    layout->addWidget(countdownLabel);

    auto* buttonBox = new QDialogButtonBox(&dialog);
    auto* acceptButton = buttonBox->addButton(tr("Accept"), QDialogButtonBox::AcceptRole);
    acceptButton->setObjectName(QStringLiteral("acceptButton"));
    auto* declineButton = buttonBox->addButton(tr("Decline"), QDialogButtonBox::RejectRole);
    declineButton->setObjectName(QStringLiteral("declineButton"));
    // Stays disabled until the validator lets exactly CodeLength digits through. Because it is the
    // default button, Enter only accepts once the code is complete.
    acceptButton->setEnabled(false);
    acceptButton->setDefault(true);
    layout->addWidget(buttonBox);

    // Closing the window or pressing Decline keeps this default. Only the handlers below change
    // it.
    Answer answer{LbxPairing::Declined, {}};
    int wrongAttempts = 0;

    // Typing again removes the "wrong code" message left by the previous attempt.
    connect(codeEdit, &QLineEdit::textChanged, &dialog, [acceptButton, errorLabel](const QString& text) {
        acceptButton->setEnabled(text.size() == CodeLength);
        errorLabel->clear();
    });

    connect(buttonBox, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Captures everything by reference. This is valid because the handler can only run while
    // dialog.exec below keeps the stack frame alive.
    connect(buttonBox, &QDialogButtonBox::accepted, &dialog, [&]() {
        const auto typed = codeEdit->text();
        // The comparison is made in constant time, so the time it takes does not reveal how many
        // leading bytes of the proof matched.
        if (crypto::SecureArray::constantTimeEquals(LbxPairing::proof(typed, salt, publicKey), proof)) {
            answer = {LbxPairing::Connected, typed};
            dialog.accept();
            return;
        }
        ++wrongAttempts;
        // For example, with a MaximumAttempts of 3, the first two wrong codes leave 2 and then 1
        // attempts, and the third ends the dialog with WrongCode.
        if (wrongAttempts >= MaximumAttempts) {
            answer = {LbxPairing::WrongCode, {}};
            dialog.reject();
            return;
        }
        errorLabel->setText(tr("Wrong code. %1 attempt(s) left.").arg(MaximumAttempts - wrongAttempts));
        codeEdit->selectAll();
    });

    // The remaining time is measured from here rather than counted in timer ticks, so a late or
    // skipped tick does not stretch the countdown.
    QElapsedTimer stopwatch;
    stopwatch.start();
    const auto updateCountdown = [&]() {
        const auto elapsed = stopwatch.elapsed();
        // The last second is not shown as 0:00 but ends the invitation.
        const auto remaining = elapsed > m_countdown - 1000 ? 0 : m_countdown - elapsed;
        // Integer division rounds down. With an m_countdown of 60000 and 30500 ms elapsed,
        // remaining is 29500, so the label shows 0:29.
        const auto seconds = remaining / 1000;
        countdownLabel->setText(
            tr("This invitation expires in %1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0')));
        if (seconds == 0) {
            answer = {LbxPairing::Expired, {}};
            dialog.reject();
        }
    };
    QTimer countdownTimer;
    countdownTimer.setInterval(1000);
    connect(&countdownTimer, &QTimer::timeout, &dialog, updateCountdown);
    // Called once before the timer starts, so the label is filled at once. If m_countdown is 1000
    // or less, the invitation is already over and the dialog is never shown.
    updateCountdown();
    if (answer.result == LbxPairing::Expired) {
        return answer;
    }
    countdownTimer.start();

    CorlanCore::instance()->platformPlugin()->coreFunctions().raiseWindow(&dialog, true);
    codeEdit->setFocus();

    // The timer and the stopwatch are locals, so they stop counting when this function returns.
    dialog.exec();

    return answer;
}
