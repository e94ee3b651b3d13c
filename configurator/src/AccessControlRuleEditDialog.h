#pragma once

#include <QDialog>
#include <QMap>

#include "AccessControlRule.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;

// Edits one access-control rule. The caller's rule changes only when the dialog is accepted.
class AccessControlRuleEditDialog : public QDialog
{
    Q_OBJECT
public:
    AccessControlRuleEditDialog(AccessControlRule& rule, QWidget* parent);
    ~AccessControlRuleEditDialog() override;

public Q_SLOTS:
    void accept() override;

private:
    struct Form;

    void buildForm();
    AccessControlRule::Subject subjectByName(const QString& name) const;

    // The conditions this form edits; every other condition of an edited rule is kept as stored.
    static const QList<AccessControlRule::Condition>& editedConditions();

    AccessControlRule& m_rule;
    QMap<AccessControlRule::Subject, QString> m_subjectNames;
    Form* m_form;
};
