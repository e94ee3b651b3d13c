#pragma once

#include <QDialog>

#include "SecureArray.h"

class QDialogButtonBox;
class QLineEdit;

// Asks for the user name and password of the account to log on; OK only while a user name is
// given (a password is not required).
class UserLoginDialog : public QDialog
{
    Q_OBJECT
public:
    explicit UserLoginDialog(QWidget* parent = nullptr);

    // As typed, not trimmed: an account name may hold blanks.
    QString username() const;
    crypto::SecureArray password() const;

public Q_SLOTS:
    void updateOkButton();

private:
    QLineEdit* m_username{nullptr};
    QLineEdit* m_password{nullptr};
    QDialogButtonBox* m_buttonBox{nullptr};
};
