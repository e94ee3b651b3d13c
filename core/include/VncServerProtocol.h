#pragma once

#include <QByteArray>
#include <QFutureWatcher>
#include <QList>
#include <QTimer>

#include "PrivateKey.h"
#include "RfbCorlanAuth.h"

class QTcpSocket;
class VariantArrayMessage;
class VncServerClient;

// The server side of the connection set-up with a master: RFB 3.8 (3.7 accepted), security type
// 40 only, its authentication sub-protocol in variant messages, the access decision, and the replay
// of the internal VNC server's ServerInit. It runs on one accepted socket; its state lives in the
// client object. The server program derives from it and supplies the decisions.
//
// The owner calls start() once, then read() in a loop while it returns true whenever data arrives,
// and again when access control finishes.
class CORLAN_CORE_EXPORT VncServerProtocol
{
public:
    enum State {
        Disconnected,
        Protocol,
        SecurityInit,
        AuthenticationTypes,
        Authenticating,
        AccessControl,
        FramebufferInit,
        Running,
        Close,
        AccessDeniedDrain
    };

    using AuthTypes = QList<RfbCorlanAuth::Type>;

    static constexpr int MaxUsernameLength = 256;
    // Every message before authentication (a method, a user name, a key name, a signature, an
    // encrypted password) fits easily; a larger one is refused.
    static constexpr quint32 MaxPreAuthMessageSize = 64 * 1024;
    static constexpr int DefaultAccessDeniedCloseDelay = 10000;
    static constexpr int AccessControlDetailsInterval = 100;

    VncServerProtocol(QTcpSocket* socket, VncServerClient* client);
    virtual ~VncServerProtocol();

    VncServerProtocol(const VncServerProtocol&) = delete;
    VncServerProtocol& operator=(const VncServerProtocol&) = delete;

    State state() const;
    void setState(State state);

    void setServerInitMessage(const QByteArray& serverInitMessage)
    {
        m_serverInitMessage = serverInitMessage;
    }

    // How long a denied master keeps its connection, so that it surely receives the reason.
    int accessDeniedCloseDelay() const
    {
        return m_accessDeniedCloseDelay;
    }

    void setAccessDeniedCloseDelay(int milliseconds)
    {
        m_accessDeniedCloseDelay = milliseconds;
    }

    void start();
    bool read();

protected:
    QTcpSocket* socket() const
    {
        return m_socket;
    }

    VncServerClient* client() const
    {
        return m_client;
    }

    // The methods offered, in the order offered; asked again when the master has chosen.
    virtual AuthTypes supportedAuthTypes() const = 0;

    // One step of the chosen method. The first call, right after the master's choice, gets a
    // message that holds nothing, so that the method can make the first move; every later call
    // gets one complete message of the master. The handler leaves the client's AuthState at
    // Successful, Failed or an intermediate value; Pending when the outcome comes later, which the
    // handler then sets in the client, followed by a call of read(). For the logon method the client already holds
    // the process's key pair: the handler sends its public half and decrypts with it.
    virtual void processAuthenticationMessage(VariantArrayMessage& message) = 0;

    // Starts or continues the access decision and leaves the client's AccessControlState at
    // Successful, Failed (details filled in first), or Pending/Waiting when the answer comes later;
    // the client's finishAccessControl() then resumes the protocol through the owner.
    virtual void performAccessControl() = 0;

    bool readProtocol();
    bool sendSecurityTypes();
    bool receiveSecurityTypeResponse();
    bool sendAuthenticationTypes();
    bool receiveAuthenticationTypeResponse();
    bool receiveAuthenticationMessage();
    bool processAuthentication(VariantArrayMessage& message);
    bool processAccessControl();
    void sendFailedAccessControlDetails();
    bool sendEmptyServerInitMessage();
    bool processFramebufferInit();

private:
    void startAuthentication();
    bool finishAuthenticationStep();
    void closeSocket();

    QTcpSocket* m_socket;
    VncServerClient* m_client;
    QByteArray m_serverInitMessage;
    QTimer m_accessControlDetailsTimer;
    QFutureWatcher<crypto::PrivateKey> m_logonKeyWatcher;
    bool m_waitingForLogonKey{false};
    int m_accessDeniedCloseDelay{DefaultAccessDeniedCloseDelay};
};
