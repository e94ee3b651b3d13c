#pragma once

#include <QDialog>

#include "AuthenticationCredentials.h"
#include "CorlanCoreExport.h"
#include "PlatformUserFunctions.h"

namespace Ui
{
class PasswordDialog;
}

// Asks for the operating-system user name and password of the logon authentication and checks them
// before it closes, so that the user does not run into failed connections later.
class CORLAN_CORE_EXPORT PasswordDialog : public QDialog
{
    Q_OBJECT
public:
    explicit PasswordDialog(QWidget* parent);
    ~PasswordDialog() override;

    QString username() const;
    PlatformUserFunctions::Password password() const;

    AuthenticationCredentials credentials() const;

    void accept() override;

private Q_SLOTS:
    void updateOkButton();

private:
    Ui::PasswordDialog* ui;
};
