#pragma once

#include <memory>

#include "ConfigurationPage.h"

class HttpApiConfiguration;
class QLineEdit;

namespace Ui
{
class HttpApiConfigurationPage;
}

// The "Http API" page: every widget is bound to one key of the section, so an edit changes the
// configuration at once; saving is left to the program that shows the page.
class HttpApiConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    explicit HttpApiConfigurationPage(HttpApiConfiguration& configuration, QWidget* parent = nullptr);
    ~HttpApiConfigurationPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;

private:
    void browseFile(QLineEdit* lineEdit);

    const std::unique_ptr<Ui::HttpApiConfigurationPage> m_ui;
    HttpApiConfiguration& m_configuration;
};
