/*
 * Builds the side panel where computers are chosen. It shows a tree over a filtering proxy of the
 * computer manager's tree model, a search field, and buttons and menus that add locations or
 * computers, remove them, invite them and save the list. The constructor wires all of this, and
 * setupForm creates the widgets first. Indexes read from the view belong to the proxy, so they are
 * mapped to the source model before they are kept across filter changes. Changes to the internal
 * directory go through InternalDirectoryStore and are announced with computersChanged. Invitations
 * go through LbxConnectDialog, whose computersAdded is forwarded as the same signal.
 */
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHeaderView>
#include <QHostAddress>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "ComputerImages.h"
#include "ComputerManager.h"
#include "ComputerSelectPanel.h"
#include "ComputerTreeView.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "InternalDirectoryStore.h"
#include "LbxConnectDialog.h"
#include "LocationDialog.h"
#include "NetworkObject.h"
#include "NetworkObjectModel.h"
#include "PlainTextMessageBox.h"
#include "SizeCachingItemDelegate.h"

ComputerSelectPanel::ComputerSelectPanel(ComputerManager& computerManager, QWidget* parent) :
    QWidget(parent),
    m_form(new Form),
    m_computerManager(computerManager),
    m_statusModel(new LbxStatusProxyModel(this)),
    m_repaintTimer(this)
{
    // The proxy matches without regard to case over every column (key column -1). Recursive
    // filtering keeps a location row visible when any computer below it matches.
    m_statusModel->setSourceModel(m_computerManager.computerTreeModel());
    m_statusModel->setFilterCaseSensitivity(Qt::CaseInsensitive);
    m_statusModel->setFilterKeyColumn(-1);
    m_statusModel->setRecursiveFilteringEnabled(true);

    // setupForm creates every widget in m_form, so it must run before the tree view is used below.
    setupForm();
    // The filter lets the Delete key on the tree remove the current location; see eventFilter.
    m_form->treeView->installEventFilter(this);
    m_form->treeView->setModel(m_statusModel);
    m_form->treeView->sortByColumn(0, Qt::AscendingOrder);

    const auto* configuration = CorlanCore::instance()->configuration();
    // The button is shown only when the view is limited to the current location and hidden
    // locations may be added; both settings must be on.
    m_form->addLocationButton->setVisible(configuration->showCurrentLocationOnly() &&
                                          configuration->allowAddingHiddenLocations());

    m_form->filterLineEdit->setHidden(configuration->hideComputerFilter());
    connect(m_form->filterLineEdit, &QLineEdit::textChanged, this, &ComputerSelectPanel::updateFilter);

    auto* addComputersButton = new QToolButton(this);
    addComputersButton->setObjectName(QStringLiteral("addComputersButton"));
    addComputersButton->setText(tr("Add computers"));
    addComputersButton->setIcon(dotIcon(QColor(0x1e88e5)));
    addComputersButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // With MenuButtonPopup, a click on the button itself opens the scan dialog (the clicked
    // connection below), and the arrow opens the menu.
    addComputersButton->setPopupMode(QToolButton::MenuButtonPopup);
    addComputersButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* addComputersMenu = new QMenu(addComputersButton);
    addComputersMenu->addAction(tr("Scan network && invite..."), this, [this]() { openConnectDialog({}); });
    auto* manualAction = addComputersMenu->addAction(tr("Add computer manually..."), this,
                                                     &ComputerSelectPanel::addComputerManually);
    // Adding by hand writes into the internal directory, so the entry is enabled only when that
    // directory is in use.
    manualAction->setEnabled(InternalDirectoryStore::usesInternalDirectory());
    addComputersButton->setMenu(addComputersMenu);
    connect(addComputersButton, &QToolButton::clicked, this, [this]() { openConnectDialog({}); });
    // Inserted at the save button's index, so it sits just above that button, which setupForm
    // added last.
    m_form->vboxLayout->insertWidget(m_form->vboxLayout->indexOf(m_form->saveListButton), addComputersButton);

    m_form->treeView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_form->treeView, &QTreeView::customContextMenuRequested, this, &ComputerSelectPanel::showContextMenu);

    // Dots and tool tips are computed when painted; repainting keeps them current.
    connect(&m_repaintTimer, &QTimer::timeout, m_form->treeView->viewport(), qOverload<>(&QWidget::update));
    // The viewport is repainted every 2000 ms, even when no model data changed.
    m_repaintTimer.start(2000);

    if (configuration->expandLocations()) {
        // The connection is made before the first expansion, so locations are expanded again after
        // every model reset, not only once here.
        connect(m_statusModel, &QAbstractItemModel::modelReset, this, &ComputerSelectPanel::expandLocations);
        expandLocations();
    }
}

ComputerSelectPanel::~ComputerSelectPanel()
{
    delete m_form;
}

// Example: two visible columns of 180 and 200 px, a frame of 1 px, a scroll bar extent of 16 and
// margins of 9 px on each side give 380 + 2 + 16 + 18 = 416 px. That width is used only if it
// exceeds the widget's own hint.
QSize ComputerSelectPanel::sizeHint() const
{
    auto hint = QWidget::sizeHint();
    auto* view = m_form->treeView;
    auto* header = view->header();
    int columns = 0;
    // Hidden sections add no width; only sections the user can see are summed.
    for (int section = 0; section < header->count(); ++section) {
        if (!header->isSectionHidden(section)) {
            columns += header->sectionSize(section);
        }
    }
    const auto margins = contentsMargins() + (layout() ? layout()->contentsMargins() : QMargins());
    const auto wanted = columns + 2 * view->frameWidth() + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view) +
                        margins.left() + margins.right();
    hint.setWidth(qMax(hint.width(), wanted));
    return hint;
}

void ComputerSelectPanel::setupForm()
{
    // A name already set by the caller is kept.
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("ComputerSelectPanel"));
    }
    m_form->vboxLayout = new QVBoxLayout(this);
    m_form->vboxLayout->setObjectName(QStringLiteral("vboxLayout"));

    auto* treeView = new ComputerTreeView(this);
    treeView->setObjectName(QStringLiteral("treeView"));
    treeView->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    treeView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    treeView->setItemDelegate(new SizeCachingItemDelegate(treeView));
    treeView->setSortingEnabled(true);
    treeView->setAnimated(true);
    treeView->header()->setCascadingSectionResizes(true);
    // Each column is at least 180 px wide, which also sets the lower bound of the width that
    // sizeHint computes.
    treeView->header()->setMinimumSectionSize(180);
    treeView->header()->setProperty("showSortIndicator", true);
    m_form->treeView = treeView;

    m_form->filterLineEdit = new QLineEdit(this);
    m_form->filterLineEdit->setObjectName(QStringLiteral("filterLineEdit"));
    m_form->filterLineEdit->setPlaceholderText(tr("Search computers"));

    m_form->addLocationButton = new QPushButton(tr("Add location"), this);
    m_form->addLocationButton->setObjectName(QStringLiteral("addLocationButton"));
    m_form->saveListButton = new QPushButton(tr("Save computer/user list"), this);
    m_form->saveListButton->setObjectName(QStringLiteral("saveListButton"));

    m_form->vboxLayout->addWidget(treeView);
    m_form->vboxLayout->addWidget(m_form->filterLineEdit);
    m_form->vboxLayout->addWidget(m_form->addLocationButton);
    m_form->vboxLayout->addWidget(m_form->saveListButton);

    connect(m_form->addLocationButton, &QPushButton::clicked, this, &ComputerSelectPanel::addLocation);
    connect(m_form->saveListButton, &QPushButton::clicked, this, &ComputerSelectPanel::saveList);
}

QTreeView* ComputerSelectPanel::treeView() const
{
    return m_form->treeView;
}

void ComputerSelectPanel::setComputerLookup(const LbxStatusProxyModel::ComputerLookup& lookup)
{
    m_statusModel->setComputerLookup(lookup);
}

void ComputerSelectPanel::expandLocations()
{
    // Rows may be loaded lazily, so every level is fetched first to give expandAll rows to open.
    // expandAll is deferred to the event loop, so it runs after the view has handled the reset
    // that led here.
    fetchRecursively(m_statusModel->index(0, 0));
    QTimer::singleShot(0, m_form->treeView, &QTreeView::expandAll);
}

// Depth first: this fetches more rows for the index if the model offers them, then recurses into
// column 0 of each child. rowCount is read after the fetch, so newly loaded rows are visited too.
void ComputerSelectPanel::fetchRecursively(const QModelIndex& index)
{
    if (m_statusModel->canFetchMore(index)) {
        m_statusModel->fetchMore(index);
    }
    for (int row = 0; row < m_statusModel->rowCount(index); ++row) {
        fetchRecursively(m_statusModel->index(row, 0, index));
    }
}

// On the first non-empty text after an empty field, this records which top-level rows are
// expanded. While text is present everything is expanded so that matches show. Clearing the text
// restores each top-level row's expansion from that record.
void ComputerSelectPanel::updateFilter()
{
    const auto text = m_form->filterLineEdit->text();
    auto* view = m_form->treeView;
    auto* model = view->model();

    if (!text.isEmpty()) {
        // Typing more characters keeps the record, because m_previousFilter is no longer empty.
        // Only the state from before the search began is saved.
        if (m_previousFilter.isEmpty()) {
            m_expandedTopLevelRows.clear();
            for (int row = 0; row < model->rowCount(); ++row) {
                const auto index = model->index(row, 0);
                if (view->isExpanded(index)) {
                    // Stored as a source index, because the proxy re-lays out its own rows
                    // whenever the filter changes.
                    m_expandedTopLevelRows.append(m_statusModel->mapToSource(index));
                }
            }
        }
        m_previousFilter = text;
        // '*' and '?' in the typed text act as wildcards.
        m_statusModel->setFilterWildcard(text);
        view->expandAll();
        return;
    }

    // The filter is cleared before restoring, so every top-level row exists again in the proxy.
    m_statusModel->setFilterWildcard(QString());
    for (int row = 0; row < model->rowCount(); ++row) {
        const auto index = model->index(row, 0);
        // Any top-level row missing from the record is collapsed, including rows that appeared
        // during the search.
        view->setExpanded(index, m_expandedTopLevelRows.contains(QPersistentModelIndex(m_statusModel->mapToSource(index))));
    }
    m_previousFilter.clear();
}

bool ComputerSelectPanel::eventFilter(QObject* watched, QEvent* event)
{
    // The Delete key is consumed even when the current item is not a location. In that case
    // removeLocation does nothing and the view never sees the key.
    if (watched == m_form->treeView && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        removeLocation();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ComputerSelectPanel::removeLocation()
{
    // The current index may lie in any column, so type and name are read from column 0 of the same
    // row.
    const auto index = m_form->treeView->selectionModel()->currentIndex();
    if (!index.isValid()) {
        return;
    }
    auto* model = m_form->treeView->model();
    if (NetworkObject::Type(model->data(index.siblingAtColumn(0), NetworkObjectModel::TypeRole).toInt()) ==
        NetworkObject::Type::Location) {
        // The location is passed to the manager by its display name.
        m_computerManager.removeLocation(model->data(index.siblingAtColumn(0), Qt::DisplayRole).toString());
    }
}

void ComputerSelectPanel::addLocation()
{
    LocationDialog dialog(m_computerManager.networkObjectModel(), this);
    // A location is added only when the dialog is accepted and a non-empty location was chosen.
    if (dialog.exec() && !dialog.selectedLocation().isEmpty()) {
        m_computerManager.addLocation(dialog.selectedLocation());
    }
}

void ComputerSelectPanel::saveList()
{
    const auto fileName = QFileDialog::getSaveFileName(this, tr("Select output filename"), QDir::homePath(),
                                                       tr("CSV files (*.csv)"));
    // A cancelled file dialog returns an empty name, and then nothing is written.
    if (fileName.isEmpty()) {
        return;
    }
    if (!m_computerManager.saveComputerAndUsersList(fileName)) {
        QMessageBox::critical(this, tr("File error"),
                              tr("Could not write the computer and users list to %1! "
                                 "Please check the file access permissions.")
                                  .arg(fileName),
                              QMessageBox::Ok);
    }
}

void ComputerSelectPanel::showContextMenu(const QPoint& position)
{
    auto* view = m_form->treeView;
    // Clicks outside any row give an invalid index and show no menu.
    const auto index = view->indexAt(position);
    if (!index.isValid()) {
        return;
    }
    auto* model = view->model();
    const auto type = NetworkObject::Type(model->data(index, NetworkObjectModel::TypeRole).toInt());
    const auto hostAddress = model->data(index, NetworkObjectModel::HostAddressRole).toString();
    const auto name = model->data(index, Qt::DisplayRole).toString();
    const auto toolTip = model->data(index, Qt::ToolTipRole).toString();

    QMenu menu(this);
    if (type == NetworkObject::Type::Host) {
        // Name and tool tip are captured by copy, so the action does not read the model again when
        // it runs.
        menu.addAction(tr("Computer information"), this, [this, name, toolTip]() {
            QMessageBox box(QMessageBox::Information, name, toolTip, QMessageBox::Ok, this);
            // The tool tip text is shown as rich text, so any markup in it is rendered.
            box.setTextFormat(Qt::RichText);
            box.exec();
        });
        menu.addAction(tr("Invite this computer..."), this, [this, hostAddress]() { openConnectDialog({hostAddress}); });
        if (InternalDirectoryStore::usesInternalDirectory()) {
            menu.addSeparator();
            // A persistent index follows the row if the model changes while the menu is open. It
            // becomes invalid if the row is removed, which the action checks before acting.
            const QPersistentModelIndex persistent(index);
            menu.addAction(tr("Remove from location"), this, [this, persistent]() {
                if (persistent.isValid()) {
                    removeFromLocation(persistent);
                }
            });
        }
    } else {
        menu.addAction(tr("Scan network && invite..."), this, [this]() { openConnectDialog({}); });
    }
    // exec blocks until the menu closes. The position is in viewport coordinates, so it is mapped
    // from the viewport.
    menu.exec(view->viewport()->mapToGlobal(position));
}

bool ComputerSelectPanel::storedListWritable(const QString& title)
{
    // A stored value that is no list would be lost by writing a list back over it.
    if (InternalDirectoryStore::networkObjectsStoredAsList()) {
        return true;
    }
    QMessageBox::warning(this, title,
                         tr("The stored computer list is not in a form this program can change. Nothing was changed."),
                         QMessageBox::Ok);
    return false;
}

void ComputerSelectPanel::removeFromLocation(const QModelIndex& index)
{
    auto* model = m_form->treeView->model();
    const auto name = model->data(index, Qt::DisplayRole).toString();
    // The computer is identified by its uid, not its name, when it is removed from the stored
    // list.
    const auto uid = model->data(index, NetworkObjectModel::UidRole).toUuid();

    // The user confirms first; any answer other than Yes leaves the list untouched.
    if (PlainTextMessageBox::question(this, tr("Remove from location"),
                                      tr("Remove %1 from this location? The computer keeps trusting your key until an "
                                         "administrator revokes it on that computer.")
                                          .arg(name)) != QMessageBox::Yes) {
        return;
    }

    if (!storedListWritable(tr("Remove from location"))) {
        return;
    }

    QString error;
    // The callback rebuilds the array without every entry whose uid matches, so duplicates of that
    // uid are removed as well. On failure, error receives the reason shown below.
    const auto removed = InternalDirectoryStore::editNetworkObjects(
        [uid](QJsonArray& objects) {
            QJsonArray remaining;
            for (const auto& item : std::as_const(objects)) {
                if (NetworkObject(item.toObject()).uid() != uid) {
                    remaining.append(item);
                }
            }
            objects = remaining;
        },
        &error);
    if (removed) {
        Q_EMIT computersChanged();
    } else {
        PlainTextMessageBox::critical(this, tr("Configuration not saved"),
                                      tr("The computer list could not be saved: %1").arg(error));
    }
}

void ComputerSelectPanel::openConnectDialog(const QStringList& addresses)
{
    // An empty list comes from the scan entries; the context menu passes the one address of its
    // computer.
    LbxConnectDialog dialog(addresses, window());
    connect(&dialog, &LbxConnectDialog::computersAdded, this, &ComputerSelectPanel::computersChanged);
    dialog.exec();
}

bool ComputerSelectPanel::isValidAddress(const QString& address)
{
    // The lookahead limits the whole name to 1 to 253 characters plus an optional final dot. Each
    // label has 1 to 63 letters, digits or hyphens and neither starts nor ends with a hyphen.
    static const QRegularExpression hostName(QRegularExpression::anchoredPattern(
        QStringLiteral("(?=.{1,253}\\.?\\z)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
                       "(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\\.?")));
    // The classroom files computers with their server's port, as multi-session computers need:
    // "host:port", and "[IPv6]:port" since an IPv6 address has colons of its own.
    static const QRegularExpression withPort(
        QRegularExpression::anchoredPattern(QStringLiteral("(?:\\[([^\\]]+)\\]|([^:\\[\\]]+)):([0-9]{1,5})")));

    if (!QHostAddress(address).isNull()) {
        return true;
    }

    const auto match = withPort.match(address);
    if (!match.hasMatch()) {
        return hostName.match(address).hasMatch();
    }
    // At most five digits fit in an int. Port 0 and anything above 65535, such as 99999, are
    // rejected.
    const auto port = match.captured(3).toInt();
    if (port < 1 || port > 65535) {
        return false;
    }
    if (match.hasCaptured(1) && !match.captured(1).isEmpty()) {
        return QHostAddress(match.captured(1)).protocol() == QAbstractSocket::IPv6Protocol;
    }
    const auto host = match.captured(2);
    // An unbracketed host contains no colon, so an IPv6 address written with a port must use
    // brackets to get here.
    return QHostAddress(host).protocol() == QAbstractSocket::IPv4Protocol || hostName.match(host).hasMatch();
}

bool ComputerSelectPanel::isValidMacAddress(const QString& mac)
{
    // The backreference forces one separator throughout: "00:11:22:33:44:55" matches, while
    // "00:11-22:33:44:55" does not. Exactly six pairs are required.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9A-Fa-f]{2}([:-])[0-9A-Fa-f]{2}(?:\\1[0-9A-Fa-f]{2}){4}")));
    return pattern.match(mac).hasMatch();
}

void ComputerSelectPanel::addComputerManually()
{
    QDialog dialog(window());
    dialog.setObjectName(QStringLiteral("addComputerDialog"));
    dialog.setWindowTitle(tr("Add computer"));
    // Every widget is a child of the dialog, which lives on the stack and frees them when this
    // method returns.
    auto* layout = new QFormLayout(&dialog);
    auto* locationBox = new QComboBox(&dialog);
    locationBox->setObjectName(QStringLiteral("location"));
    // Editable, so a new location name can be typed next to the existing ones offered.
    locationBox->setEditable(true);
    locationBox->addItems(InternalDirectoryStore::locationNames());
    auto* nameEdit = new QLineEdit(&dialog);
    nameEdit->setObjectName(QStringLiteral("name"));
    auto* addressEdit = new QLineEdit(&dialog);
    addressEdit->setObjectName(QStringLiteral("address"));
    addressEdit->setPlaceholderText(tr("IP address or host name"));
    auto* macEdit = new QLineEdit(&dialog);
    macEdit->setObjectName(QStringLiteral("mac"));
    macEdit->setPlaceholderText(tr("optional, for power on"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addRow(tr("Location:"), locationBox);
    layout->addRow(tr("Name:"), nameEdit);
    layout->addRow(tr("Address:"), addressEdit);
    layout->addRow(tr("MAC address:"), macEdit);
    layout->addRow(buttons);

    // What was typed stays in the form until it names a computer.
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&]() {
        const auto address = addressEdit->text().trimmed();
        const auto mac = macEdit->text().trimmed();
        if (!address.isEmpty() && !isValidAddress(address)) {
            PlainTextMessageBox::warning(&dialog, dialog.windowTitle(),
                                         tr("\"%1\" is neither an IP address nor a host name, either of them "
                                            "optionally followed by \":\" and a port.")
                                             .arg(address));
            return;
        }
        if (!mac.isEmpty() && !isValidMacAddress(mac)) {
            PlainTextMessageBox::warning(&dialog, dialog.windowTitle(),
                                         tr("\"%1\" is not a MAC address (six pairs of hexadecimal digits, e.g. "
                                            "00:11:22:33:44:55).")
                                             .arg(mac));
            return;
        }
        dialog.accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

    if (dialog.exec() != QDialog::Accepted) {
        return;
    }

    const auto address = addressEdit->text().trimmed();
    const auto location = locationBox->currentText().trimmed();
    // An empty address passes validation, but here it closes the dialog without adding anything;
    // the same happens for an empty location.
    if (address.isEmpty() || location.isEmpty()) {
        return;
    }
    const auto mac = macEdit->text().trimmed();
    auto name = nameEdit->text().trimmed();
    if (name.isEmpty()) {
        // With no name given, the address doubles as the computer's name.
        name = address;
    }

    if (!storedListWritable(tr("Add computer"))) {
        return;
    }

    // The snapshot separates two failures. If addComputer returns false and the list is unchanged,
    // nothing is reported. If the list changed, the message below is shown.
    const auto before = InternalDirectoryStore::networkObjects();
    if (InternalDirectoryStore::addComputer(location, name, address, mac)) {
        Q_EMIT computersChanged();
    } else if (InternalDirectoryStore::networkObjects() != before) {
        // Changed in memory but not on disk.
        QMessageBox::critical(this, tr("Configuration not saved"),
                              tr("The computer list could not be saved. Please check the access permissions of the "
                                 "configuration."),
                              QMessageBox::Ok);
    }
}
