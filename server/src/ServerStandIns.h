#pragma once

// Interim authentication, access control and server protocol of the server program, with the
// interfaces their full versions have: key-file authentication against the installed public keys,
// token authentication against the process's token, and access always granted. Only this file and
// its source change when the full classes arrive.

#include <QList>
#include <QObject>

#include "RfbCorlanAuth.h"
#include "VncServerClient.h"
#include "VncServerProtocol.h"

class DesktopAccessDialog;
class FeatureWorkerManager;
class QTcpSocket;
class VariantArrayMessage;

class ServerAuthenticationManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int MaxSignatureSize = 8192;
    static constexpr int MaxTokenSize = 4096;

    explicit ServerAuthenticationManager(QObject* parent = nullptr);

    QList<RfbCorlanAuth::Type> supportedAuthTypes() const;
    void processAuthenticationMessage(VncServerClient* client, VariantArrayMessage& message);

Q_SIGNALS:
    void finished(VncServerClient* client);

private:
    VncServerClient::AuthState performKeyAuthentication(VncServerClient* client, VariantArrayMessage& message);
    VncServerClient::AuthState performTokenAuthentication(VncServerClient* client, VariantArrayMessage& message);
    static bool hasInstalledPublicKeys();
};

class ServerAccessControlManager : public QObject
{
    Q_OBJECT
public:
    ServerAccessControlManager(FeatureWorkerManager& featureWorkerManager, DesktopAccessDialog& desktopAccessDialog,
                               QObject* parent = nullptr);

    void addClient(VncServerClient* client);
    void removeClient(VncServerClient* client);

Q_SIGNALS:
    void finished(VncServerClient* client);

private:
    QList<VncServerClient*> m_clients;
};

class CorlanServerProtocol : public VncServerProtocol
{
public:
    CorlanServerProtocol(QTcpSocket* socket, VncServerClient* client,
                         ServerAuthenticationManager& authenticationManager,
                         ServerAccessControlManager& accessControlManager);

protected:
    AuthTypes supportedAuthTypes() const override;
    void processAuthenticationMessage(VariantArrayMessage& message) override;
    void performAccessControl() override;

private:
    ServerAuthenticationManager& m_authenticationManager;
    ServerAccessControlManager& m_accessControlManager;
};
