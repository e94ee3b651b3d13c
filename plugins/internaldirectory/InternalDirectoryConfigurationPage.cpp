/*
 * Edits the internal directory in two tables: locations, and the computers of the current
 * location. Every edit is wrapped into a function by changeNetworkObjects and applied through
 * editNetworkObjects. The affected table is then rebuilt from the configuration, and the selection
 * is restored by row or by uid. The populating flags stop the cellChanged signals raised by the
 * rebuild itself from being taken as edits. Changing the current location refills the computer
 * table.
 */
#include "InternalDirectoryConfigurationPage.h"
#include "InternalDirectoryConfiguration.h"
#include "NetworkObjectArray.h"
#include "ui_InternalDirectoryConfigurationPage.h"

#include <algorithm>

namespace
{

// The computer's parent uid rides on its name item next to its own uid.
constexpr int ParentUidRole = Qt::UserRole + 5;

// Cells that have never been set give empty text instead of a null item.
QString itemText(const QTableWidget* table, int row, int column)
{
    const auto* item = table->item(row, column);
    return item ? item->text() : QString();
}

// Uids always live on the column 0 item. A missing item, including row -1, gives the null uuid.
QUuid itemUid(const QTableWidget* table, int row, int role)
{
    const auto* item = table->item(row, 0);
    return item ? item->data(role).toUuid() : QUuid();
}

// The row whose element has the uid; -1 when none has.
int rowOfUid(const QTableWidget* table, const QUuid& uid)
{
    // A null uid never matches, so no row whose item carries no uid is taken for it.
    for (int row = 0; !uid.isNull() && row < table->rowCount(); ++row) {
        if (itemUid(table, row, Qt::UserRole) == uid) {
            return row;
        }
    }
    return -1;
}

}

InternalDirectoryConfigurationPage::InternalDirectoryConfigurationPage(InternalDirectoryConfiguration& configuration,
                                                                       QWidget* parent) :
    ConfigurationPage(parent),
    m_ui(std::make_unique<Ui::InternalDirectoryConfigurationPage>()),
    m_configuration(configuration)
{
    m_ui->setupUi(this);

    // Each button's clicked signal is bound to the member function it names, through one loop.
    const std::initializer_list<std::pair<QPushButton*, void (InternalDirectoryConfigurationPage::*)()>> buttons{
        {m_ui->addLocationButton, &InternalDirectoryConfigurationPage::addLocation},
        {m_ui->removeLocationButton, &InternalDirectoryConfigurationPage::removeLocation},
        {m_ui->moveLocationUpButton, &InternalDirectoryConfigurationPage::moveLocationUp},
        {m_ui->moveLocationDownButton, &InternalDirectoryConfigurationPage::moveLocationDown},
        {m_ui->addComputerButton, &InternalDirectoryConfigurationPage::addComputer},
        {m_ui->removeComputerButton, &InternalDirectoryConfigurationPage::removeComputer},
        {m_ui->moveComputerUpButton, &InternalDirectoryConfigurationPage::moveComputerUp},
        {m_ui->moveComputerDownButton, &InternalDirectoryConfigurationPage::moveComputerDown},
    };
    for (const auto& [button, slot] : buttons) {
        connect(button, &QPushButton::clicked, this, slot);
    }

    // Editing any cell writes the whole row back. populateLocations and populateComputers also
    // raise this signal, and the row update ignores it while they run.
    connect(m_ui->locationTableWidget, &QTableWidget::cellChanged, this,
            [this](int row, int /*column*/) { updateLocationRow(row); });
    connect(m_ui->computerTableWidget, &QTableWidget::cellChanged, this,
            [this](int row, int /*column*/) { updateComputerRow(row); });

    // Connected only after the first fill, so building the location table does not refill the
    // computer table row by row.
    populateLocations();

    connect(m_ui->locationTableWidget, &QTableWidget::currentItemChanged, this,
            &InternalDirectoryConfigurationPage::populateComputers);
}

InternalDirectoryConfigurationPage::~InternalDirectoryConfigurationPage() = default;

void InternalDirectoryConfigurationPage::initWidgets()
{
    populateLocations();
    // Selecting the first location refills the computer table through currentItemChanged; on an
    // empty table nothing is selected.
    m_ui->locationTableWidget->setCurrentCell(0, 0);
}

void InternalDirectoryConfigurationPage::connectWidgets()
{
}

void InternalDirectoryConfigurationPage::applyPageSettings()
{
    // Saving made this page's changes once more on the list as stored, which holds what other
    // programs stored meanwhile: the page shows that list, on the same location and computer.
    const auto locationUid = itemUid(m_ui->locationTableWidget, m_ui->locationTableWidget->currentRow(), Qt::UserRole);
    const auto computerUid = itemUid(m_ui->computerTableWidget, m_ui->computerTableWidget->currentRow(), Qt::UserRole);

    populateLocations();
    const auto locationRow = rowOfUid(m_ui->locationTableWidget, locationUid);
    // Falls back to the first row when the selected location is no longer stored.
    m_ui->locationTableWidget->setCurrentCell(std::max(locationRow, 0), 0);
    // Called directly because selecting the same row as before may not raise currentItemChanged.
    populateComputers();
    const auto computerRow = rowOfUid(m_ui->computerTableWidget, computerUid);
    // The computer stays selected only if it is still listed under that location.
    if (computerRow >= 0) {
        m_ui->computerTableWidget->setCurrentCell(computerRow, 0);
    }
}

void InternalDirectoryConfigurationPage::changeNetworkObjects(const std::function<void(QJsonArray&)>& change)
{
    // Made now on the list in memory, and again on the list as stored when the configuration is
    // saved: locations and computers another program stored meanwhile stay. Replacing the whole
    // list would drop them.
    m_configuration.editNetworkObjects([change](QJsonArray objects) {
        change(objects);
        return objects;
    });
}

void InternalDirectoryConfigurationPage::addLocation()
{
    // The name is made unique across the whole stored array. The location gets a fresh uid, and no
    // address and no parent.
    const NetworkObject location(
        NetworkObject::Type::Location,
        NetworkObjectArray::uniqueNetworkObjectName(m_configuration.networkObjects(), tr("New location")), {}, {}, {},
        QUuid::createUuid());
    changeNetworkObjects(
        [location](QJsonArray& objects) { NetworkObjectArray::addOrUpdateNetworkObject(objects, location); });

    populateLocations();
    m_ui->locationTableWidget->setCurrentCell(m_ui->locationTableWidget->rowCount() - 1, 0);
}

void InternalDirectoryConfigurationPage::updateLocation()
{
    updateLocationRow(m_ui->locationTableWidget->currentRow());
}

void InternalDirectoryConfigurationPage::updateLocationRow(int row)
{
    auto* table = m_ui->locationTableWidget;
    // Ignores edits made by populateLocations, rows out of range, and rows that were resized into
    // existence but have no item yet.
    if (m_populatingLocations || row < 0 || row >= table->rowCount() || table->item(row, 0) == nullptr) {
        return;
    }

    // Saved before the rebuild, which clears the table and with it the selection.
    const auto currentIndex = table->currentIndex();

    changeNetworkObjects([location = locationObjectAt(row)](QJsonArray& objects) {
        NetworkObjectArray::addOrUpdateNetworkObject(objects, location);
    });

    populateLocations();
    table->setCurrentIndex(currentIndex);
}

void InternalDirectoryConfigurationPage::removeLocation()
{
    auto* table = m_ui->locationTableWidget;
    const auto row = table->currentRow();
    if (row < 0) {
        return;
    }

    changeNetworkObjects([uid = currentLocationObject().uid()](QJsonArray& objects) {
        NetworkObjectArray::removeNetworkObject(objects, uid, true);
    });

    populateLocations();
    // The selection moves to the row above the removed one. When the first row was removed, it
    // stays on row 0 if any rows remain.
    if (row > 0) {
        table->setCurrentCell(row - 1, 0);
    } else if (table->rowCount() > 0) {
        table->setCurrentCell(row, 0);
    }
}

void InternalDirectoryConfigurationPage::moveLocationUp()
{
    moveCurrentRow(m_ui->locationTableWidget, &InternalDirectoryConfigurationPage::currentLocationObject,
                   &InternalDirectoryConfigurationPage::populateLocations, -1);
}

void InternalDirectoryConfigurationPage::moveLocationDown()
{
    moveCurrentRow(m_ui->locationTableWidget, &InternalDirectoryConfigurationPage::currentLocationObject,
                   &InternalDirectoryConfigurationPage::populateLocations, 1);
}

void InternalDirectoryConfigurationPage::addComputer()
{
    const auto parentUid = currentLocationObject().uid();
    // The current item is checked because the uid alone does not show that no location is
    // selected.
    if (m_ui->locationTableWidget->currentItem() == nullptr || parentUid.isNull()) {
        return;
    }

    // The computer belongs to the current location through its parent uid.
    const NetworkObject computer(
        NetworkObject::Type::Host,
        NetworkObjectArray::uniqueNetworkObjectName(m_configuration.networkObjects(), tr("New computer")), {}, {}, {},
        QUuid::createUuid(), parentUid);
    changeNetworkObjects(
        [computer](QJsonArray& objects) { NetworkObjectArray::addOrUpdateNetworkObject(objects, computer); });

    // Only the computer table is rebuilt; the locations are unchanged.
    populateComputers();
    m_ui->computerTableWidget->setCurrentCell(m_ui->computerTableWidget->rowCount() - 1, 0);
}

void InternalDirectoryConfigurationPage::updateComputer()
{
    updateComputerRow(m_ui->computerTableWidget->currentRow());
}

void InternalDirectoryConfigurationPage::updateComputerRow(int row)
{
    auto* table = m_ui->computerTableWidget;
    // Same guards as for locations: rebuild signals, rows out of range and rows without a name
    // item are skipped.
    if (m_populatingComputers || row < 0 || row >= table->rowCount() || table->item(row, 0) == nullptr) {
        return;
    }

    const auto currentIndex = table->currentIndex();

    changeNetworkObjects([computer = computerObjectAt(row)](QJsonArray& objects) {
        NetworkObjectArray::addOrUpdateNetworkObject(objects, computer);
    });

    populateComputers();
    table->setCurrentIndex(currentIndex);
}

void InternalDirectoryConfigurationPage::removeComputer()
{
    // Without a selected computer there is nothing to remove.
    if (m_ui->computerTableWidget->currentRow() < 0) {
        return;
    }

    changeNetworkObjects([uid = currentComputerObject().uid()](QJsonArray& objects) {
        NetworkObjectArray::removeNetworkObject(objects, uid, false);
    });

    populateComputers();
}

void InternalDirectoryConfigurationPage::moveComputerUp()
{
    moveCurrentRow(m_ui->computerTableWidget, &InternalDirectoryConfigurationPage::currentComputerObject,
                   &InternalDirectoryConfigurationPage::populateComputers, -1);
}

void InternalDirectoryConfigurationPage::moveComputerDown()
{
    moveCurrentRow(m_ui->computerTableWidget, &InternalDirectoryConfigurationPage::currentComputerObject,
                   &InternalDirectoryConfigurationPage::populateComputers, 1);
}

void InternalDirectoryConfigurationPage::moveCurrentRow(QTableWidget* table,
                                                        NetworkObject (InternalDirectoryConfigurationPage::*currentObject)() const,
                                                        void (InternalDirectoryConfigurationPage::*populate)(), int direction)
{
    const auto row = table->currentRow();
    const auto target = row + direction;
    // A move past either end does nothing: moving row 0 up gives target -1 and returns.
    if (row < 0 || target < 0 || target >= table->rowCount()) {
        return;
    }

    // The uid and direction are captured now, because the edit may run again when the
    // configuration is saved, against the array as stored then.
    changeNetworkObjects([uid = (this->*currentObject)().uid(), direction](QJsonArray& objects) {
        if (direction < 0) {
            NetworkObjectArray::moveNetworkObjectUp(objects, uid);
        } else {
            NetworkObjectArray::moveNetworkObjectDown(objects, uid);
        }
    });

    (this->*populate)();
    // The selection follows the moved row to its target.
    table->setCurrentCell(target, 0);
}

void InternalDirectoryConfigurationPage::populateLocations()
{
    auto* table = m_ui->locationTableWidget;
    // Set before clearing so that the cellChanged signals raised by setItem are ignored.
    m_populatingLocations = true;

    table->setUpdatesEnabled(false);
    table->clearContents();
    table->setRowCount(0);
    // Adding a computer stays disabled unless at least one location is listed.
    m_ui->addComputerButton->setEnabled(false);

    int rows = 0;
    for (const auto& value : m_configuration.networkObjects()) {
        const NetworkObject object(value.toObject());
        if (object.type() == NetworkObject::Type::Location) {
            auto* item = new QTableWidgetItem(object.name());
            item->setData(Qt::UserRole, object.uid());
            // The row count grows by one for each location, in the order of the stored array.
            table->setRowCount(++rows);
            table->setItem(rows - 1, 0, item);
        }
    }

    table->setUpdatesEnabled(true);
    m_populatingLocations = false;

    if (rows > 0) {
        m_ui->addComputerButton->setEnabled(true);
    }
}

void InternalDirectoryConfigurationPage::populateComputers()
{
    // Read before the table changes, from the location that is current when the refill starts.
    const auto parentUid = currentLocationObject().uid();
    auto* table = m_ui->computerTableWidget;
    m_populatingComputers = true;

    table->setUpdatesEnabled(false);
    // Setting the row count to zero discards the previous computer items.
    table->setRowCount(0);

    int rows = 0;
    // Without a current location nothing is listed: the empty object's uid is computed, never
    // null, so the uid alone cannot tell.
    const bool hasLocation = m_ui->locationTableWidget->currentItem() != nullptr;
    if (hasLocation) {
        for (const auto& value : m_configuration.networkObjects()) {
            const NetworkObject object(value.toObject());
            // Only hosts whose parent is the current location are shown.
            if (object.type() == NetworkObject::Type::Host && object.parentUid() == parentUid) {
                auto* nameItem = new QTableWidgetItem(object.name());
                nameItem->setData(Qt::UserRole, object.uid());
                // The parent is kept on the row so that an edited row is written back under the
                // same location.
                nameItem->setData(ParentUidRole, object.parentUid());
                table->setRowCount(++rows);
                table->setItem(rows - 1, 0, nameItem);
                table->setItem(rows - 1, 1, new QTableWidgetItem(object.hostAddress()));
                table->setItem(rows - 1, 2, new QTableWidgetItem(object.macAddress()));
            }
        }
    }

    table->setUpdatesEnabled(true);
    m_populatingComputers = false;

    // The add button requires a selected location with a real uid.
    m_ui->addComputerButton->setEnabled(hasLocation && !parentUid.isNull());
}

NetworkObject InternalDirectoryConfigurationPage::currentLocationObject() const
{
    return locationObjectAt(m_ui->locationTableWidget->currentRow());
}

NetworkObject InternalDirectoryConfigurationPage::currentComputerObject() const
{
    return computerObjectAt(m_ui->computerTableWidget->currentRow());
}

NetworkObject InternalDirectoryConfigurationPage::locationObjectAt(int row) const
{
    const auto* table = m_ui->locationTableWidget;
    if (row < 0 || table->item(row, 0) == nullptr) {
        // An empty object of type None for a missing row, which callers detect through the current
        // item rather than the uid.
        return NetworkObject(NetworkObject::Type::None, {}, {}, {}, {}, QUuid(), QUuid());
    }

    // Rebuilt from the row alone: whatever else the element carried is dropped on an edit.
    return NetworkObject(NetworkObject::Type::Location, itemText(table, row, 0), {}, {}, {},
                         itemUid(table, row, Qt::UserRole), itemUid(table, row, ParentUidRole));
}

NetworkObject InternalDirectoryConfigurationPage::computerObjectAt(int row) const
{
    const auto* table = m_ui->computerTableWidget;
    if (row < 0 || table->item(row, 0) == nullptr) {
        return NetworkObject(NetworkObject::Type::None, {}, {}, {}, {}, QUuid(), QUuid());
    }

    // Addresses are trimmed so stray spaces typed into the cells are not stored; the name is kept
    // as typed.
    return NetworkObject(NetworkObject::Type::Host, itemText(table, row, 0), itemText(table, row, 1).trimmed(),
                         itemText(table, row, 2).trimmed(), {}, itemUid(table, row, Qt::UserRole),
                         itemUid(table, row, ParentUidRole));
}
