#pragma once

#include <QDialog>

#include <memory>

namespace Ui
{
class StartAppDialog;
}

// Asks the teacher for one or more command lines, one a line, and whether to remember them under
// a name in the application menu.
class StartAppDialog : public QDialog
{
    Q_OBJECT
public:
    explicit StartAppDialog(QWidget* parent = nullptr);
    ~StartAppDialog() override;

    // Filled only by accepting.
    const QString& apps() const
    {
        return m_apps;
    }

    bool remember() const
    {
        return m_remember;
    }

    const QString& presetName() const
    {
        return m_presetName;
    }

    void accept() override;

private:
    void validate();

    std::unique_ptr<Ui::StartAppDialog> m_ui;
    QString m_apps;
    bool m_remember{false};
    QString m_presetName;
};
