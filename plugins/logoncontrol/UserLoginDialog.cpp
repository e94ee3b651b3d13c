/*
 * Asks for a username and a password. The Ok button is enabled only while the username field has
 * text. After exec() returns Accepted, the caller reads username() and password().
 */
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "UserLoginDialog.h"

UserLoginDialog::UserLoginDialog(QWidget* parent) :
    QDialog(parent)
{
    setObjectName(QStringLiteral("UserLoginDialog"));
    setWindowTitle(tr("User login"));
    setWindowIcon(QIcon(QStringLiteral(":/logoncontrol/login-user.png")));

    // The layouts and widgets added to them are reparented to the dialog, so the dialog owns them
    // all.
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));

    auto* label = new QLabel(tr("Please enter a username and password for automatic login on all computers."));
    label->setObjectName(QStringLiteral("label"));
    label->setWordWrap(true);
    layout->addWidget(label);

    auto* gridLayout = new QGridLayout;
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setHorizontalSpacing(16);

    auto* usernameLabel = new QLabel(tr("Username"));
    usernameLabel->setObjectName(QStringLiteral("label_2"));
    m_username = new QLineEdit;
    m_username->setObjectName(QStringLiteral("username"));
    m_username->setMinimumWidth(350);

    auto* passwordLabel = new QLabel(tr("Password"));
    passwordLabel->setObjectName(QStringLiteral("label_3"));
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("password"));
    m_password->setEchoMode(QLineEdit::Password);

    gridLayout->addWidget(usernameLabel, 0, 0);
    gridLayout->addWidget(m_username, 0, 1);
    gridLayout->addWidget(passwordLabel, 1, 0);
    gridLayout->addWidget(m_password, 1, 1);
    layout->addLayout(gridLayout);

    m_buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    m_buttonBox->setObjectName(QStringLiteral("buttonBox"));
    connect(m_buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(m_buttonBox);

    // Both fields are connected, though only the username decides the button's state.
    connect(m_username, &QLineEdit::textChanged, this, &UserLoginDialog::updateOkButton);
    connect(m_password, &QLineEdit::textChanged, this, &UserLoginDialog::updateOkButton);

    // Called once at the end so the button starts disabled, because the username field starts
    // empty.
    updateOkButton();
}

QString UserLoginDialog::username() const
{
    return m_username->text();
}

crypto::SecureArray UserLoginDialog::password() const
{
    // Converts the text to UTF-8 bytes inside a SecureArray, which startFeature turns into a
    // QByteArray.
    return crypto::SecureArray(m_password->text().toUtf8());
}

void UserLoginDialog::updateOkButton()
{
    // Only an empty username disables Ok; an empty password still lets the dialog be accepted.
    m_buttonBox->button(QDialogButtonBox::Ok)->setEnabled(!m_username->text().isEmpty());
}
