/*
 * Builds a form of five line edits describing a test scenario, and on OK runs the access-control
 * rules over it through a new AccessControlProvider and shows the outcome in a message box.
 * accept() does not close the dialog, so several scenarios can be tried in a row with the typed
 * values kept. The local user and local computer are prefilled from the platform's current login
 * name and the host's FQDN when the dialog is built.
 */
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include "AccessControlProvider.h"
#include "AccessControlRulesTestDialog.h"
#include "CorlanCore.h"
#include "HostAddress.h"
#include "ConfigurationWidgetBinding.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"

using ConfigurationWidgetBinding::named;

AccessControlRulesTestDialog::AccessControlRulesTestDialog(QWidget* parent) :
    QDialog(parent)
{
    setObjectName(QStringLiteral("AccessControlRulesTestDialog"));
    setWindowTitle(tr("Access control rules test"));

    auto* grid = named(new QGridLayout(this), "gridLayout");
    auto* intro = named(new QLabel(tr("Please enter the following user and computer information in order to test the "
                                      "configured ruleset."),
                                   this),
                        "label_5");
    intro->setWordWrap(true);
    grid->addWidget(intro, 0, 0, 1, 2);

    // Each field takes one grid row, with its label in column 0 and the edit in column 1. The edit
    // is returned so the caller can keep it.
    const auto addField = [this, grid](int row, const char* labelName, const QString& text, const char* editName) {
        grid->addWidget(named(new QLabel(text, this), labelName), row, 0);
        auto* edit = named(new QLineEdit(this), editName);
        grid->addWidget(edit, row, 1);
        return edit;
    };
    m_accessingUserLineEdit = addField(1, "label", tr("Accessing user:"), "accessingUserLineEdit");
    m_accessingUserLineEdit->setMinimumWidth(300);
    m_accessingComputerLineEdit = addField(2, "label_2", tr("Accessing computer:"), "accessingComputerLineEdit");
    m_localUserLineEdit = addField(3, "label_3", tr("Local user:"), "localUserLineEdit");
    m_localComputerLineEdit = addField(4, "label_4", tr("Local computer:"), "localComputerLineEdit");
    m_connectedUsersLineEdit = addField(5, "label_6", tr("Connected users:"), "connectedUsersLineEdit");

    m_buttonBox = named(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Close, Qt::Horizontal, this),
                        "buttonBox");
    grid->addWidget(m_buttonBox, 6, 0, 1, 2);
    connect(m_buttonBox, &QDialogButtonBox::accepted, this, &AccessControlRulesTestDialog::accept);
    connect(m_buttonBox, &QDialogButtonBox::rejected, this, &AccessControlRulesTestDialog::reject);

    // Tab moves through the four scenario fields in this order; the connected-users field is not
    // part of this chain.
    ConfigurationWidgetBinding::setFocusOrder(
        {m_accessingUserLineEdit, m_accessingComputerLineEdit, m_localUserLineEdit, m_localComputerLineEdit});

    m_localUserLineEdit->setText(CorlanCore::instance()->platformPlugin()->userFunctions().currentUser(
        PlatformUserFunctions::UserProperty::LoginName));
    m_localComputerLineEdit->setText(HostAddress::localFQDN());
}

int AccessControlRulesTestDialog::exec()
{
    // Focus goes to the first scenario field every time the dialog is opened, not only the first
    // time.
    m_accessingUserLineEdit->setFocus();
    return QDialog::exec();
}

void AccessControlRulesTestDialog::accept()
{
    AccessControlProvider provider;

    // Split as typed: what a computer receives is not trimmed either.
    const auto connectedUsersText = m_connectedUsersLineEdit->text();
    // An empty field gives no connected users, because splitting an empty string would give one
    // empty name. For example, "alice,bob" becomes two names, while "alice, bob" keeps the leading
    // space in " bob".
    const auto connectedUsers =
        connectedUsersText.isEmpty() ? QStringList() : connectedUsersText.split(QLatin1Char(','));

    const auto rule = provider.processAccessControlRules(
        m_accessingUserLineEdit->text(), m_accessingComputerLineEdit->text(), m_localUserLineEdit->text(),
        m_localComputerLineEdit->text(), connectedUsers);

    // A null rule means that no rule matched. The action is then passed as 0 only to fill the
    // argument, since resultMessage ignores it when ruleFound is false.
    QMessageBox::information(this, tr("Test result"),
                             resultMessage(!rule.isNull(), rule.isNull() ? 0 : static_cast<int>(rule->action())));
}

QString AccessControlRulesTestDialog::resultMessage(bool ruleFound, int action)
{
    // Only Allow, Deny and AskForPermission have their own message. Any other action value falls
    // through to the same deny message that is shown when no rule was found.
    if (ruleFound) {
        switch (static_cast<AccessControlRule::Action>(action)) {
        case AccessControlRule::Action::Allow:
            return tr("The access in the given scenario is allowed.");
        case AccessControlRule::Action::Deny:
            return tr("The access in the given scenario is denied.");
        case AccessControlRule::Action::AskForPermission:
            return tr("The access in the given scenario needs permission of the logged on user.");
        default:
            break;
        }
    }
    return tr("There is no matching rule with a valid action. The access is therefore denied.");
}
