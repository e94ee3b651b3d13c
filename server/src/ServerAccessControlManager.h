#pragma once

#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>

#include "DesktopAccessDialog.h"
#include "VncServerClient.h"

class FeatureWorkerManager;

// Decides whether an authenticated master may access this session, by the configured access
// control and, where a rule says so, by asking the logged-on user (one question at a time). It
// keeps the accepted masters and checks them all again whenever one leaves, so rules that depend
// on who else is connected take effect at once. Always and Never answers hold per accessing user
// and host for the life of the server process.
class ServerAccessControlManager : public QObject
{
    Q_OBJECT
public:
    using AccessControlState = VncServerClient::AccessControlState;

    // How often a master waiting for the question of another one is checked again, at most.
    static constexpr int WaitingRecheckInterval = 1000;

    ServerAccessControlManager(FeatureWorkerManager& featureWorkerManager, DesktopAccessDialog& desktopAccessDialog,
                               QObject* parent = nullptr);

    void addClient(VncServerClient* client);
    // Forgets the client and checks the remaining ones again; those that no longer pass are closed.
    void removeClient(VncServerClient* client);

    // The accepted clients, in the order of acceptance.
    const QList<VncServerClient*>& clients() const
    {
        return m_clients;
    }

public Q_SLOTS:
    void finishDesktopAccessConfirmation(VncServerClient* client);

Q_SIGNALS:
    // A check of the client's access ended, whatever the outcome (also Pending or Waiting).
    void finished(VncServerClient* client);

private:
    // Accessing user name and host address.
    using ChoiceKey = QPair<QString, QString>;

    void performAccessControl(VncServerClient* client);
    AccessControlState confirmDesktopAccess(VncServerClient* client);
    QStringList connectedUsers() const;

    static ChoiceKey choiceKey(const VncServerClient* client)
    {
        return {client->username(), client->hostAddress()};
    }

    FeatureWorkerManager& m_featureWorkerManager;
    DesktopAccessDialog& m_desktopAccessDialog;
    QList<VncServerClient*> m_clients;
    // The client the open question was asked for; null when none is open or that client is gone.
    QPointer<VncServerClient> m_askedClient;
    QMap<ChoiceKey, DesktopAccessDialog::Choice> m_rememberedChoices;
};
