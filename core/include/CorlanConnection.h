#pragma once

#include <QObject>

#include "AuthenticationCredentials.h"
#include "FeatureMessage.h"
#include "RfbCorlanAuth.h"
#include "VncConnection.h"

struct _rfbClient;
using rfbClient = struct _rfbClient;

class AuthenticationProxy;

// The master side of one connection to a server program: a VncConnection plus the client side of
// security type 40 and the feature-message channel (RFB message type 41) in both directions.
// Owners end it with stopAndDeleteLater(); it deletes itself once its VncConnection is gone. Both
// objects belong to the thread that created this one, which deletes them (it needs an event loop).
class CORLAN_CORE_EXPORT CorlanConnection : public QObject
{
    Q_OBJECT
public:
    static constexpr int CorlanConnectionTag = 0x0FE14A11;
    static constexpr int MaxAuthenticationTypes = 32;
    static constexpr int ChallengeSize = 128;

    CorlanConnection();
    ~CorlanConnection() override;

    void stopAndDeleteLater();

    void sendFeatureMessage(const FeatureMessage& featureMessage);

    AuthenticationCredentials authenticationCredentials() const;

    // Takes ownership; set it before the connection starts.
    void setAuthenticationProxy(AuthenticationProxy* authenticationProxy)
    {
        m_authenticationProxy = authenticationProxy;
    }

    VncConnection* vncConnection() const
    {
        return m_vncConnection;
    }

    // A state in which the connection attempt has ended without a connection.
    static bool isFailureState(VncConnection::State state);

    static int8_t handleSecTypeCorlan(rfbClient* client, uint32_t authScheme);
    bool handleServerMessage(rfbClient* client, uint8_t messageType);
    static void hookPrepareAuthentication(rfbClient* client);

Q_SIGNALS:
    void featureMessageReceived(const FeatureMessage& featureMessage);

private:
    void unregisterConnection();
    bool authenticate(rfbClient* client);
    void abortAuthenticationProxy();
    RfbCorlanAuth::Type chooseAuthenticationType(const QList<RfbCorlanAuth::Type>& authTypes,
                                                 const AuthenticationCredentials& credentials) const;

    static CorlanConnection* fromClient(rfbClient* client);

    VncConnection* m_vncConnection;
    RfbCorlanAuth::Type m_preferredAuthType;
    AuthenticationProxy* m_authenticationProxy{nullptr};
    QMetaObject::Connection m_deleteWithVncConnection;
};
