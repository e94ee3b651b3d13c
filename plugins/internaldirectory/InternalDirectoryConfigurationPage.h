#pragma once

#include <functional>
#include <memory>

#include <QJsonArray>

#include "ConfigurationPage.h"
#include "NetworkObject.h"

class InternalDirectoryConfiguration;
class QTableWidget;

namespace Ui
{
class InternalDirectoryConfigurationPage;
}

// Edits the stored locations and computers in place: every change goes into the configuration
// object at once, and the tables are refilled from it, so the page holds no copy of the data.
// Saving is left to whoever shows the page; after it the page shows the list as stored, with what
// other programs added meanwhile. The configuration must outlive the page.
class InternalDirectoryConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    explicit InternalDirectoryConfigurationPage(InternalDirectoryConfiguration& configuration,
                                                QWidget* parent = nullptr);
    ~InternalDirectoryConfigurationPage() override;

    // Refills the page and makes the first location current.
    void initWidgets() override;
    void connectWidgets() override;
    // Refills the page from the list as saved, keeping the current location and computer.
    void applyPageSettings() override;

public Q_SLOTS:
    void addLocation();
    void updateLocation();
    void removeLocation();
    void moveLocationUp();
    void moveLocationDown();
    void addComputer();
    void updateComputer();
    void removeComputer();
    void moveComputerUp();
    void moveComputerDown();

private:
    void changeNetworkObjects(const std::function<void(QJsonArray&)>& change);
    void populateLocations();
    void populateComputers();
    NetworkObject currentLocationObject() const;
    NetworkObject currentComputerObject() const;
    NetworkObject locationObjectAt(int row) const;
    NetworkObject computerObjectAt(int row) const;

    // Moves the current row's element one place among its siblings (up for a negative direction)
    // and keeps it current.
    void moveCurrentRow(QTableWidget* table, NetworkObject (InternalDirectoryConfigurationPage::*currentObject)() const,
                        void (InternalDirectoryConfigurationPage::*populate)(), int direction);

    // A cell edit commits when its editor closes, which may be after another row became current:
    // the edited row is stored, and the row the user moved to stays current.
    void updateLocationRow(int row);
    void updateComputerRow(int row);

    const std::unique_ptr<Ui::InternalDirectoryConfigurationPage> m_ui;
    InternalDirectoryConfiguration& m_configuration;
    // Filling a table sets its items, which reports them as edited; those reports change nothing.
    bool m_populatingLocations{false};
    bool m_populatingComputers{false};
};
