/*
 * Keeps the chosen power-down delay, in whole seconds, in step with the minutes and seconds spin
 * boxes, and allows OK only while that delay is above zero.
 */
#include <QPushButton>

#include "PowerDownTimeInputDialog.h"

#include "ui_PowerDownTimeInputDialog.h"

PowerDownTimeInputDialog::PowerDownTimeInputDialog(QWidget* parent) :
    QDialog(parent),
    m_ui(std::make_unique<Ui::PowerDownTimeInputDialog>())
{
    m_ui->setupUi(this);

    connect(m_ui->minutesSpinBox, &QSpinBox::valueChanged, this, &PowerDownTimeInputDialog::updateSeconds);
    connect(m_ui->secondsSpinBox, &QSpinBox::valueChanged, this, &PowerDownTimeInputDialog::updateSeconds);

    // Sets m_seconds and the OK state from the spin boxes' starting values, before any change
    // signal.
    updateSeconds();
}

PowerDownTimeInputDialog::~PowerDownTimeInputDialog() = default;

void PowerDownTimeInputDialog::updateSeconds()
{
    // For example, 2 minutes and 30 seconds give 150; 0 and 0 give 0 and disable OK.
    m_seconds = m_ui->minutesSpinBox->value() * 60 + m_ui->secondsSpinBox->value();
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(m_seconds > 0);
}
