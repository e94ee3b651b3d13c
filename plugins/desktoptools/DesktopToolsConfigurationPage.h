#pragma once

#include <memory>

#include "ConfigurationPage.h"

class DesktopToolsConfiguration;
class QTableWidget;

namespace Ui
{
class DesktopToolsConfigurationPage;
}

// Edits the configured programs and websites in place: every change goes into the configuration
// object at once and the tables are refilled from it. Saving is the configurator's business. The
// configuration must outlive the page.
class DesktopToolsConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    explicit DesktopToolsConfigurationPage(DesktopToolsConfiguration& configuration, QWidget* parent = nullptr);
    ~DesktopToolsConfigurationPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;

private Q_SLOTS:
    void addApplication();
    void updateApplication();
    void removeApplication();
    void addWebsite();
    void updateWebsite();
    void removeWebsite();

private:
    struct List;

    void addItem(const List& list);
    void updateItem(const List& list);
    void removeItem(const List& list);

    List applications() const;
    List websites() const;

    std::unique_ptr<Ui::DesktopToolsConfigurationPage> m_ui;
    DesktopToolsConfiguration& m_configuration;
};
