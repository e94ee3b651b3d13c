/*
 * Builds the message dialog in code rather than from a form: a prompt, a rich-text editor, a title
 * field filled in from the current user's name, and OK/Cancel buttons. The two strings given to
 * the constructor are held by reference and are written only by accept(), so after a cancelled
 * exec() they keep the values they had before.
 */
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QVBoxLayout>

#include "CorlanCore.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "TextNoticeDialog.h"

// Both references are stored, not the strings, so the strings must live at least as long as the
// dialog.
TextNoticeDialog::TextNoticeDialog(QString& message, QString& title, QWidget* parent) :
    QDialog(parent),
    m_message(message),
    m_title(title)
{
    setObjectName(QStringLiteral("TextNoticeDialog"));
    setWindowTitle(tr("Send text message"));
    setWindowIcon(QIcon(QStringLiteral(":/textnotice/dialog-information.png")));

    // Widgets created here without a parent are taken over by the dialog when they are added to a
    // layout that belongs to it.
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));

    auto* label = new QLabel(tr("Use the field below to type your message which will be sent to all selected users."));
    label->setObjectName(QStringLiteral("label_3"));
    label->setWordWrap(true);
    layout->addWidget(label);

    m_textEdit = new QTextEdit;
    m_textEdit->setObjectName(QStringLiteral("textEdit"));
    layout->addWidget(m_textEdit);

    auto* titleLayout = new QHBoxLayout;
    titleLayout->setObjectName(QStringLiteral("titleLayout"));
    auto* titleLabel = new QLabel(tr("Title:"));
    titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_titleEdit = new QLineEdit;
    m_titleEdit->setObjectName(QStringLiteral("titleEdit"));
    m_titleEdit->setToolTip(tr("Optional custom title for the message window"));
    titleLayout->addWidget(titleLabel);
    titleLayout->addWidget(m_titleEdit);
    layout->addLayout(titleLayout);

    auto* buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    connect(buttonBox, &QDialogButtonBox::accepted, this, &TextNoticeDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &TextNoticeDialog::reject);
    layout->addWidget(buttonBox);

    // The full name is tried first, then the login name, then a generic title; for example, an
    // empty full name and the login name "user7" give "Message from user7".
    auto& userFunctions = CorlanCore::instance()->platformPlugin()->userFunctions();
    auto name = userFunctions.currentUser(PlatformUserFunctions::UserProperty::FullName);
    if (name.isEmpty()) {
        name = userFunctions.currentUser(PlatformUserFunctions::UserProperty::LoginName);
    }
    m_titleEdit->setText(name.isEmpty() ? tr("Message from teacher") : tr("Message from %1").arg(name));

    // Typing starts in the message, not in the prefilled title.
    m_textEdit->setFocus();
}

void TextNoticeDialog::accept()
{
    // toHtml() returns a whole HTML document even for an empty editor, so the plain text decides
    // whether anything was written; white space alone gives an empty message.
    m_message = m_textEdit->toPlainText().trimmed().isEmpty() ? QString() : m_textEdit->toHtml();
    m_title = m_titleEdit->text().trimmed();

    QDialog::accept();
}
