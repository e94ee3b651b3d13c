#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Every message box, text question and file choice of the LDAP page goes through one of these, so
// that a test can answer the questions and read what was shown instead of a person.
class LdapDialogPresenter
{
public:
    virtual ~LdapDialogPresenter() = default;

    // A modal box with a single OK button.
    virtual void showMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
    // A one-line text question with normal echo and an empty start; ok false when cancelled.
    virtual QString askText(QWidget* parent, const QString& title, const QString& label, bool* ok);
    // The platform's file-open dialog without a start folder; empty when cancelled.
    virtual QString askOpenFileName(QWidget* parent, const QString& caption, const QString& filter);
};
