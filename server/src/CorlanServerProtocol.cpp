/*
 * Fills in the decisions the RFB server state machine leaves open by handing them to the server's
 * managers: the auth types and authentication messages go to the authentication manager, access
 * control to the access-control manager.
 */
#include "CorlanServerProtocol.h"
#include "ServerAccessControlManager.h"
#include "ServerAuthenticationManager.h"
#include "VncServerClient.h"

CorlanServerProtocol::CorlanServerProtocol(QTcpSocket* socket, VncServerClient* client,
                                           ServerAuthenticationManager& authenticationManager,
                                           ServerAccessControlManager& accessControlManager) :
    VncServerProtocol(socket, client),
    m_authenticationManager(authenticationManager),
    m_accessControlManager(accessControlManager)
{
}

CorlanServerProtocol::AuthTypes CorlanServerProtocol::supportedAuthTypes() const
{
    return m_authenticationManager.supportedAuthTypes();
}

void CorlanServerProtocol::processAuthenticationMessage(VariantArrayMessage& message)
{
    m_authenticationManager.processAuthenticationMessage(client(), message);
}

void CorlanServerProtocol::performAccessControl()
{
    // A pending question or a decision already taken must not be started again.
    switch (client()->accessControlState()) {
    // A client in Init or Waiting is handed to the access-control manager; the other three states
    // leave it as it is.
    case VncServerClient::AccessControlState::Init:
    case VncServerClient::AccessControlState::Waiting:
        m_accessControlManager.addClient(client());
        break;
    case VncServerClient::AccessControlState::Successful:
    case VncServerClient::AccessControlState::Pending:
    case VncServerClient::AccessControlState::Failed:
        break;
    }
}
