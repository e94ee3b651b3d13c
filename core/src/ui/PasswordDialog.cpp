/*
 * Asks for a username and password, with the current login name filled in. The dialog closes with
 * acceptance only once the platform's user functions accept the pair; a failure shows an error and
 * leaves it open.
 */
#include <QMessageBox>
#include <QPushButton>

#include "CorlanCore.h"
#include "PasswordDialog.h"
#include "PlatformPluginInterface.h"

#include "ui_PasswordDialog.h"

namespace
{
PlatformUserFunctions& userFunctions()
{
    return CorlanCore::instance()->platformPlugin()->userFunctions();
}
}

PasswordDialog::PasswordDialog(QWidget* parent) :
    QDialog(parent),
    ui(new Ui::PasswordDialog)
{
    ui->setupUi(this);

    ui->username->setText(userFunctions().currentUser(PlatformUserFunctions::UserProperty::LoginName));
    // With the name already filled in, the cursor starts in the password field.
    if (!ui->username->text().isEmpty()) {
        ui->password->setFocus();
    }

    updateOkButton();
}

PasswordDialog::~PasswordDialog()
{
    delete ui;
}

QString PasswordDialog::username() const
{
    return ui->username->text();
}

PlatformUserFunctions::Password PasswordDialog::password() const
{
    // The password is handed on as UTF-8 bytes.
    return ui->password->text().toUtf8();
}

AuthenticationCredentials PasswordDialog::credentials() const
{
    AuthenticationCredentials credentials;
    credentials.setLogonUsername(username());
    credentials.setLogonPassword(password());
    return credentials;
}

void PasswordDialog::accept()
{
    // Authentication is checked on the OK press, so credentials() is meant to be read only after a
    // successful accept.
    if (userFunctions().authenticate(username(), password())) {
        QDialog::accept();
        return;
    }

    QMessageBox::critical(window(), tr("Authentication error"),
                          tr("Logon failed with given username and password. Please try again!"), QMessageBox::Ok);
}

void PasswordDialog::updateOkButton()
{
    // OK is enabled only while both fields are non-empty; the constructor calls this once for the
    // initial state.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(!username().isEmpty() && !password().isEmpty());
}
