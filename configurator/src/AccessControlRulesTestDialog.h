#pragma once

#include <QDialog>

class QDialogButtonBox;
class QLineEdit;

// Tries the access-control rules, as currently edited, on a made-up scenario. The dialog stays
// open after each try, and its fields keep what was typed for as long as the dialog exists.
class AccessControlRulesTestDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AccessControlRulesTestDialog(QWidget* parent);

    int exec() override;

    // The message for the outcome of one evaluation.
    static QString resultMessage(bool ruleFound, int action);

public Q_SLOTS:
    void accept() override;

private:
    QLineEdit* m_accessingUserLineEdit;
    QLineEdit* m_accessingComputerLineEdit;
    QLineEdit* m_localUserLineEdit;
    QLineEdit* m_localComputerLineEdit;
    QLineEdit* m_connectedUsersLineEdit;
    QDialogButtonBox* m_buttonBox;
};
