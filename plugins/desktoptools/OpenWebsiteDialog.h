#pragma once

#include <QDialog>

#include <memory>

namespace Ui
{
class OpenWebsiteDialog;
}

// Asks the teacher for one web address and whether to remember it under a name in the website
// menu.
class OpenWebsiteDialog : public QDialog
{
    Q_OBJECT
public:
    explicit OpenWebsiteDialog(QWidget* parent = nullptr);
    ~OpenWebsiteDialog() override;

    // As typed, without a scheme added; filled only by accepting.
    const QString& website() const
    {
        return m_website;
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

    // The address a text stands for: parsed tolerantly, with "http://" in front when it names no
    // scheme.
    static QUrl websiteUrl(const QString& text);

private:
    void validate();

    std::unique_ptr<Ui::OpenWebsiteDialog> m_ui;
    QString m_website;
    bool m_remember{false};
    QString m_presetName;
};
