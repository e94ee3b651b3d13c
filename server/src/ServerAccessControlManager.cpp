/*
 * Applies access control to masters that have already authenticated. Key file and logon masters go
 * through the configured rules, token masters pass at once, and an invalid method fails. When a
 * rule asks for confirmation, the desktop access dialog is opened through the feature worker
 * manager for one client at a time, and the client's accessControlFinished signal is connected to
 * finishDesktopAccessConfirmation. Accepted clients are kept in m_clients, whose user names feed
 * later rule checks, and every departure re-runs the checks over the rest in acceptance order.
 * Always and Never answers are remembered per user name and host address.
 */
#include "ServerAccessControlManager.h"
#include "AccessControlProvider.h"
#include "BuiltinFeatures.h"
#include "CorlanCore.h"

ServerAccessControlManager::ServerAccessControlManager(FeatureWorkerManager& featureWorkerManager,
                                                       DesktopAccessDialog& desktopAccessDialog, QObject* parent) :
    QObject(parent),
    m_featureWorkerManager(featureWorkerManager),
    m_desktopAccessDialog(desktopAccessDialog)
{
}

// Only a client that ends up Successful joins m_clients here. A Pending one joins through
// finishDesktopAccessConfirmation, and a Waiting one only when a later check passes.
void ServerAccessControlManager::addClient(VncServerClient* client)
{
    switch (client->authType()) {
    case RfbCorlanAuth::Type::KeyFile:
    case RfbCorlanAuth::Type::Logon:
        performAccessControl(client);
        break;
    // Token masters skip both the rules and the dialog, yet still count as connected users for the
    // checks of masters that follow.
    case RfbCorlanAuth::Type::Token:
        client->setAccessControlState(AccessControlState::Successful);
        break;
    case RfbCorlanAuth::Type::Invalid:
        client->setAccessControlState(AccessControlState::Failed);
        client->setAccessControlDetails(tr("Requested authentication method not available"));
        break;
    }

    if (client->accessControlState() == AccessControlState::Successful) {
        m_clients.append(client);
    }
}

void ServerAccessControlManager::removeClient(VncServerClient* client)
{
    // Removed first, so that the departed user is no longer among the connected users seen by the
    // re-checks below.
    m_clients.removeAll(client);

    // Each client is checked as if it connected now, seeing as connected users only those accepted
    // again before it.
    const auto previousClients = std::exchange(m_clients, {});
    for (auto* previousClient : previousClients) {
        // Resetting to Init makes performAccessControl restart the client's timer instead of
        // applying the Waiting throttle, so the rule check runs at once.
        previousClient->setAccessControlState(AccessControlState::Init);
        addClient(previousClient);

        const auto state = previousClient->accessControlState();
        // Pending and Waiting keep the connection open because an answer is still to come, but
        // such a client stays out of m_clients until it passes.
        if (state != AccessControlState::Successful && state != AccessControlState::Pending) {
            vDebug() << "closing connection as client does not pass access control any longer";
            previousClient->setProtocolState(VncServerProtocol::Close);
        }
    }
}

void ServerAccessControlManager::finishDesktopAccessConfirmation(VncServerClient* client)
{
    // Both connections were made in confirmDesktopAccess for this one question. Cutting them stops
    // a later dialog answer from reaching this client again.
    if (!disconnect(&m_desktopAccessDialog, nullptr, client, nullptr) || !disconnect(client, nullptr, this, nullptr)) {
        vCritical() << "could not break object connections";
    }
    // Cleared only for its own client, which lets the next master be asked. Being a QPointer, it
    // already reads null if the client was destroyed.
    if (m_askedClient == client) {
        m_askedClient = nullptr;
    }

    // Only Always and Never are stored under user and host, and confirmDesktopAccess then answers
    // from them without opening the dialog. Yes and No hold for this connection only.
    const auto choice = m_desktopAccessDialog.choice();
    if (choice == DesktopAccessDialog::ChoiceAlways || choice == DesktopAccessDialog::ChoiceNever) {
        m_rememberedChoices[choiceKey(client)] = choice;
    }

    // Yes and Always accept the client; any other value of choice() falls through to denial.
    if (choice == DesktopAccessDialog::ChoiceYes || choice == DesktopAccessDialog::ChoiceAlways) {
        client->setAccessControlState(AccessControlState::Successful);
        client->setAccessControlDetails(tr("User confirmed access"));
        m_clients.append(client);
        return;
    }

    client->setAccessControlState(AccessControlState::Failed);
    client->setAccessControlDetails(tr("User has denied access"));

    // A master that was already relayed was asked again during a re-check: a denial must end its
    // connection as well, not leave it running.
    const auto protocolState = client->protocolState();
    if (protocolState == VncServerProtocol::FramebufferInit || protocolState == VncServerProtocol::Running) {
        vDebug() << "closing connection as client does not pass access control any longer";
        client->setProtocolState(VncServerProtocol::Close);
    }
}

// Asks the provider with the user name, the host and the names of the accepted masters, then sets
// the state from its answer. finished is emitted after every check that actually runs, while a
// throttled Waiting call returns without emitting.
void ServerAccessControlManager::performAccessControl(VncServerClient* client)
{
    auto& timer = client->accessControlTimer();
    switch (client->accessControlState()) {
    case AccessControlState::Init:
        timer.restart();
        break;
    case AccessControlState::Waiting:
        // A Waiting client is asked again at most once per WaitingRecheckInterval. For example, a
        // call 400 ms after the last check returns at once and leaves the state Waiting.
        if (timer.elapsed() < WaitingRecheckInterval) {
            return;
        }
        timer.restart();
        break;
    default:
        break;
    }

    auto& provider = CorlanCore::instance()->builtinFeatures()->accessControlProvider();
    const auto result = provider.checkAccess(client->username(), client->hostAddress(), connectedUsers());

    switch (result.access) {
    case AccessControlProvider::Access::Allow:
        client->setAccessControlState(AccessControlState::Successful);
        if (result.matchedRule) {
            client->setAccessControlDetails(tr("Access allowed by rule \"%1\"").arg(result.matchedRule->name()));
        }
        break;

    case AccessControlProvider::Access::Confirm:
        // Yields Successful or Failed from a remembered choice, Waiting while another question is
        // open, or Pending once the dialog has been started.
        client->setAccessControlState(confirmDesktopAccess(client));
        break;

    case AccessControlProvider::Access::Deny:
        client->setAccessControlState(AccessControlState::Failed);
        // A rule denial closes the connection right away. A denied confirmation, by contrast,
        // closes only masters that are already past setup.
        client->setProtocolState(VncServerProtocol::Close);
        switch (result.reason) {
        case AccessControlProvider::Reason::RuleMatched:
            if (result.matchedRule) {
                client->setAccessControlDetails(tr("Access denied by rule \"%1\"").arg(result.matchedRule->name()));
            }
            break;
        case AccessControlProvider::Reason::NoRuleMatched:
            client->setAccessControlDetails(tr("No rule allowed access"));
            break;
        case AccessControlProvider::Reason::NotInAuthorizedGroup:
            client->setAccessControlDetails(tr("Accessing user not member of an authorized user group"));
            break;
        default:
            break;
        }
        break;
    }

    Q_EMIT finished(client);
}

// A remembered choice is always Always or Never, because only those are stored. Any stored value
// other than Always therefore means denial.
ServerAccessControlManager::AccessControlState ServerAccessControlManager::confirmDesktopAccess(VncServerClient* client)
{
    const auto rememberedChoice = m_rememberedChoices.constFind(choiceKey(client));
    if (rememberedChoice != m_rememberedChoices.constEnd()) {
        if (*rememberedChoice == DesktopAccessDialog::ChoiceAlways) {
            return AccessControlState::Successful;
        }
        client->setAccessControlDetails(tr("User has denied access"));
        return AccessControlState::Failed;
    }

    // The dialog reports one answer for one question: a second master waits until the open question
    // has ended rather than taking an answer that was never its own.
    if (m_askedClient || m_desktopAccessDialog.isBusy(&m_featureWorkerManager)) {
        return AccessControlState::Waiting;
    }
    // Set before the dialog opens, so that any other master checked while this question is open
    // gets Waiting.
    m_askedClient = client;

    connect(&m_desktopAccessDialog, &DesktopAccessDialog::finished, client, &VncServerClient::finishAccessControl);
    connect(client, &VncServerClient::accessControlFinished, this,
            &ServerAccessControlManager::finishDesktopAccessConfirmation);

    m_desktopAccessDialog.exec(&m_featureWorkerManager, client->username(), client->hostAddress());

    return AccessControlState::Pending;
}

// Produces one entry per accepted client, so a user connected from two masters appears twice.
QStringList ServerAccessControlManager::connectedUsers() const
{
    QStringList users;
    users.reserve(m_clients.size());
    for (const auto* client : m_clients) {
        users.append(client->username());
    }
    return users;
}
