/*
 * Lets the two tables edit the configured programs and websites. Every button press and cell edit
 * goes to one of three shared steps, given a List that binds a table to its item type, default
 * name, and configuration getter and setter. Each step reads the whole array from the
 * configuration, changes it, refills the table from the result and writes the array back. So after
 * any step the table matches what is stored. applications() and websites() build a fresh List on
 * each call, and their lambdas capture the page, so a List must not outlive it.
 */
#include <functional>

#include "DesktopToolsConfiguration.h"
#include "DesktopToolsConfigurationPage.h"
#include "PredefinedItem.h"

#include "ui_DesktopToolsConfigurationPage.h"

// The two halves of the page differ only in table, type, base name and property.
struct DesktopToolsConfigurationPage::List
{
    QTableWidget* table;
    int type;
    QString baseName;
    // read and write go straight to the configuration object, with no copy kept on the page.
    std::function<QJsonArray()> read;
    std::function<void(const QJsonArray&)> write;
};

DesktopToolsConfigurationPage::DesktopToolsConfigurationPage(DesktopToolsConfiguration& configuration, QWidget* parent) :
    ConfigurationPage(parent),
    m_ui(std::make_unique<Ui::DesktopToolsConfigurationPage>()),
    m_configuration(configuration)
{
    m_ui->setupUi(this);

    connect(m_ui->addApplicationButton, &QPushButton::clicked, this, &DesktopToolsConfigurationPage::addApplication);
    connect(m_ui->removeApplicationButton, &QPushButton::clicked, this, &DesktopToolsConfigurationPage::removeApplication);
    connect(m_ui->addWebsiteButton, &QPushButton::clicked, this, &DesktopToolsConfigurationPage::addWebsite);
    connect(m_ui->removeWebsiteButton, &QPushButton::clicked, this, &DesktopToolsConfigurationPage::removeWebsite);
    connect(m_ui->applicationTable, &QTableWidget::cellChanged, this, &DesktopToolsConfigurationPage::updateApplication);
    connect(m_ui->websiteTable, &QTableWidget::cellChanged, this, &DesktopToolsConfigurationPage::updateWebsite);
}

DesktopToolsConfigurationPage::~DesktopToolsConfigurationPage() = default;

// The tables are filled only here. connectWidgets and applyPageSettings stay empty because every
// edit is already written through when it happens.
void DesktopToolsConfigurationPage::initWidgets()
{
    PredefinedItems::fillTable(*m_ui->applicationTable, m_configuration.predefinedApplications());
    PredefinedItems::fillTable(*m_ui->websiteTable, m_configuration.predefinedWebsites());
}

void DesktopToolsConfigurationPage::connectWidgets()
{
}

void DesktopToolsConfigurationPage::applyPageSettings()
{
}

void DesktopToolsConfigurationPage::addApplication()
{
    addItem(applications());
}

void DesktopToolsConfigurationPage::updateApplication()
{
    updateItem(applications());
}

void DesktopToolsConfigurationPage::removeApplication()
{
    removeItem(applications());
}

void DesktopToolsConfigurationPage::addWebsite()
{
    addItem(websites());
}

void DesktopToolsConfigurationPage::updateWebsite()
{
    updateItem(websites());
}

void DesktopToolsConfigurationPage::removeWebsite()
{
    removeItem(websites());
}

void DesktopToolsConfigurationPage::addItem(const List& list)
{
    auto items = list.read();
    // The new entry gets a name derived from baseName that is not used yet in the list, and an
    // empty path. It is appended last, so the cell selected at rowCount() - 1 is its row.
    items.append(PredefinedItem::make(list.type, PredefinedItems::unusedName(items, list.baseName), {}).toJson());
    PredefinedItems::fillTable(*list.table, items);
    list.table->setCurrentCell(list.table->rowCount() - 1, 0);
    list.write(items);
}

void DesktopToolsConfigurationPage::updateItem(const List& list)
{
    auto items = list.read();
    const auto currentIndex = list.table->currentIndex();
    // Without a current cell nothing is changed, but the unchanged array is still written back.
    if (currentIndex.isValid()) {
        const auto item = PredefinedItem::fromTableRow(*list.table, list.type);
        // Entries are matched by uid: the edited row replaces the stored entry with the same uid,
        // and a row whose uid matches nothing is appended as a new entry.
        const auto match = std::find_if(items.begin(), items.end(), [&item](const QJsonValue& value) {
            return PredefinedItem::fromJson(value).uid == item.uid;
        });
        if (match != items.end()) {
            *match = item.toJson();
        } else {
            items.append(item.toJson());
        }
        PredefinedItems::fillTable(*list.table, items);
        // The cell that was current before the refill is made current again, by row and column.
        list.table->setCurrentIndex(list.table->model()->index(currentIndex.row(), currentIndex.column()));
    }
    list.write(items);
}

void DesktopToolsConfigurationPage::removeItem(const List& list)
{
    // Removal goes by the uid read from the table row, not by the row's position in the table.
    const auto item = PredefinedItem::fromTableRow(*list.table, list.type);
    const auto items = PredefinedItems::removed(list.read(), item.uid);
    PredefinedItems::fillTable(*list.table, items);
    list.write(items);
}

DesktopToolsConfigurationPage::List DesktopToolsConfigurationPage::applications() const
{
    // The default name is passed through tr() on every call, so each List carries the text in the
    // current language.
    return {m_ui->applicationTable, PredefinedItem::Application, tr("New application"),
            [this] { return m_configuration.predefinedApplications(); },
            [this](const QJsonArray& items) { m_configuration.setPredefinedApplications(items); }};
}

DesktopToolsConfigurationPage::List DesktopToolsConfigurationPage::websites() const
{
    return {m_ui->websiteTable, PredefinedItem::Website, tr("New website"),
            [this] { return m_configuration.predefinedWebsites(); },
            [this](const QJsonArray& items) { m_configuration.setPredefinedWebsites(items); }};
}
