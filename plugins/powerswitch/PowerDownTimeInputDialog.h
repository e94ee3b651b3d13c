#pragma once

#include <QDialog>

#include <memory>

namespace Ui
{
class PowerDownTimeInputDialog;
}

// Asks the teacher how long the students get before their computers power down.
class PowerDownTimeInputDialog : public QDialog
{
    Q_OBJECT
public:
    explicit PowerDownTimeInputDialog(QWidget* parent = nullptr);
    ~PowerDownTimeInputDialog() override;

    int seconds() const
    {
        return m_seconds;
    }

private:
    void updateSeconds();

    std::unique_ptr<Ui::PowerDownTimeInputDialog> m_ui;
    int m_seconds{0};
};
