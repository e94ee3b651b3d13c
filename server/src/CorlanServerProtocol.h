#pragma once

#include "VncServerProtocol.h"

class ServerAccessControlManager;
class ServerAuthenticationManager;

// The server program's side of a master connection: the core's RFB server state machine, with the
// decisions it leaves open taken by the server's two managers. All state lives in the client.
class CorlanServerProtocol : public VncServerProtocol
{
public:
    CorlanServerProtocol(QTcpSocket* socket, VncServerClient* client, ServerAuthenticationManager& authenticationManager,
                         ServerAccessControlManager& accessControlManager);

protected:
    AuthTypes supportedAuthTypes() const override;
    void processAuthenticationMessage(VariantArrayMessage& message) override;
    void performAccessControl() override;

private:
    ServerAuthenticationManager& m_authenticationManager;
    ServerAccessControlManager& m_accessControlManager;
};
