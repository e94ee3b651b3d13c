/*
 * Collects command lines for programs and an optional name to remember them under, keeping OK
 * enabled only while there is text and, when remembering is checked, a name. accept() stores the
 * values for the getters.
 */
#include <QPushButton>

#include "StartAppDialog.h"

#include "ui_StartAppDialog.h"

StartAppDialog::StartAppDialog(QWidget* parent) :
    QDialog(parent),
    m_ui(std::make_unique<Ui::StartAppDialog>())
{
    m_ui->setupUi(this);

    connect(m_ui->appInputTextEdit, &QPlainTextEdit::textChanged, this, &StartAppDialog::validate);
    connect(m_ui->rememberCheckBox, &QCheckBox::toggled, this, &StartAppDialog::validate);
    connect(m_ui->presetNameEdit, &QLineEdit::textChanged, this, &StartAppDialog::validate);

    validate();
    m_ui->appInputTextEdit->setFocus();
}

StartAppDialog::~StartAppDialog() = default;

void StartAppDialog::accept()
{
    m_apps = m_ui->appInputTextEdit->toPlainText();
    m_remember = m_ui->rememberCheckBox->isChecked();
    m_presetName = m_ui->presetNameEdit->text();
    QDialog::accept();
}

void StartAppDialog::validate()
{
    // Any text passes, even one of only spaces or line breaks; nothing is split or checked here.
    const auto hasInput = !m_ui->appInputTextEdit->toPlainText().isEmpty();
    const auto hasName = !m_ui->rememberCheckBox->isChecked() || !m_ui->presetNameEdit->text().isEmpty();
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(hasInput && hasName);
}
