/*
 * Collects one web address and an optional name to remember it under, keeping OK enabled only
 * while the address parses and, when remembering is checked, a name is given. accept() copies the
 * fields into members, so the getters read them after the dialog closes.
 */
#include <QPushButton>
#include <QUrl>

#include "OpenWebsiteDialog.h"

#include "ui_OpenWebsiteDialog.h"

OpenWebsiteDialog::OpenWebsiteDialog(QWidget* parent) :
    QDialog(parent),
    m_ui(std::make_unique<Ui::OpenWebsiteDialog>())
{
    m_ui->setupUi(this);

    connect(m_ui->websiteLineEdit, &QLineEdit::textChanged, this, &OpenWebsiteDialog::validate);
    connect(m_ui->rememberCheckBox, &QCheckBox::toggled, this, &OpenWebsiteDialog::validate);
    connect(m_ui->presetNameEdit, &QLineEdit::textChanged, this, &OpenWebsiteDialog::validate);

    // Run once at construction so OK starts disabled for the empty address field.
    validate();
    m_ui->websiteLineEdit->setFocus();
}

OpenWebsiteDialog::~OpenWebsiteDialog() = default;

void OpenWebsiteDialog::accept()
{
    m_website = m_ui->websiteLineEdit->text();
    m_remember = m_ui->rememberCheckBox->isChecked();
    m_presetName = m_ui->presetNameEdit->text();
    QDialog::accept();
}

QUrl OpenWebsiteDialog::websiteUrl(const QString& text)
{
    // Without this an empty text would pass as "http://".
    if (text.isEmpty()) {
        return {};
    }
    auto url = QUrl(text, QUrl::TolerantMode);
    if (url.scheme().isEmpty()) {
        url = QUrl(QStringLiteral("http://") + text, QUrl::TolerantMode);
    }
    return url;
}

void OpenWebsiteDialog::validate()
{
    const auto url = websiteUrl(m_ui->websiteLineEdit->text());
    const auto hasInput = !url.isEmpty() && url.isValid();
    const auto hasName = !m_ui->rememberCheckBox->isChecked() || !m_ui->presetNameEdit->text().isEmpty();
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(hasInput && hasName);
}
