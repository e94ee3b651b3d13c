#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHostInfo>
#include <QInputDialog>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QVBoxLayout>

#include <memory>

#include "ConfigurationManager.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LbxConnectDialog.h"
#include "NetworkObject.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"

namespace
{

const auto networkObjectsKey = QStringLiteral("NetworkObjects");
const auto internalDirectorySection = QStringLiteral("InternalDirectory");
const QUuid internalDirectoryPluginUid(QStringLiteral("{14bacaaa-ebe5-449c-b881-5b382f952571}"));

// Array forms a stored value may take: a JSON array as the stores load it, a variant or string
// list as a program may have set it, a JSON value that holds an array.
bool isArrayValue(const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::QJsonArray:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return true;
    case QMetaType::QJsonValue:
        return value.toJsonValue().isArray();
    default:
        return false;
    }
}

QJsonArray toArray(const QVariant& value)
{
    if (value.metaType().id() == QMetaType::QJsonValue) {
        return value.toJsonValue().toArray();
    }
    return isArrayValue(value) ? value.toJsonArray() : QJsonArray();
}

}

bool LbxConnectDialog::usesInternalDirectory()
{
    const auto plugin = CorlanCore::instance()->configuration()->networkObjectDirectoryPlugin();
    return plugin.isNull() || plugin == internalDirectoryPluginUid;
}

QJsonArray LbxConnectDialog::networkObjects()
{
    return toArray(CorlanCore::instance()->configuration()->value(networkObjectsKey, internalDirectorySection, QJsonArray()));
}

bool LbxConnectDialog::networkObjectsStoredAsList()
{
    auto* configuration = CorlanCore::instance()->configuration();
    return !configuration->hasValue(networkObjectsKey, internalDirectorySection) ||
           isArrayValue(configuration->value(networkObjectsKey, internalDirectorySection));
}

QStringList LbxConnectDialog::locationNames()
{
    QStringList names;
    for (const auto& item : networkObjects()) {
        const NetworkObject object(item.toObject());
        if (object.type() == NetworkObject::Type::Location) {
            names.append(object.name());
        }
    }
    return names;
}

bool LbxConnectDialog::addComputer(const QString& location, const QString& name, const QString& host, const QString& mac)
{
    // A value that is there but no list is something this function does not understand:
    // replacing it would lose it, so it is left for the administrator.
    if (!networkObjectsStoredAsList()) {
        vWarning() << "the stored network objects are no list - not adding" << host;
        return false;
    }

    const auto objects = networkObjects();
    auto result = objects;

    QUuid locationUid;
    for (const auto& item : objects) {
        const NetworkObject object(item.toObject());
        if (object.type() == NetworkObject::Type::Location && object.name() == location) {
            locationUid = object.uid();
        }
    }

    if (locationUid.isNull()) {
        const NetworkObject newLocation(NetworkObject::Type::Location, location);
        result.append(newLocation.toJson());
        locationUid = newLocation.uid();
    }

    const NetworkObject* existing = nullptr;
    NetworkObjectList objectList;
    objectList.reserve(objects.size());
    for (const auto& item : objects) {
        objectList.append(NetworkObject(item.toObject()));
    }
    for (const auto& object : std::as_const(objectList)) {
        if (object.type() == NetworkObject::Type::Host && object.parentUid() == locationUid &&
            object.hostAddress() == host) {
            existing = &object;
            break;
        }
    }

    if (existing) {
        if (existing->name() == name && (mac.isEmpty() || mac == existing->macAddress())) {
            return false;
        }

        const NetworkObject updated(NetworkObject::Type::Host, name, host, mac.isEmpty() ? existing->macAddress() : mac,
                                    {}, existing->uid(), locationUid);
        bool replaced = false;
        for (int i = 0; i < result.size(); ++i) {
            if (NetworkObject(result.at(i).toObject()).uid() == existing->uid()) {
                result[i] = updated.toJson();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            result.append(updated.toJson());
        }
    } else {
        result.append(NetworkObject(NetworkObject::Type::Host, name, host, mac, {}, {}, locationUid).toJson());
    }

    if (!saveNetworkObjects(result)) {
        vWarning() << "failed to save location";
        return false;
    }
    return true;
}

bool LbxConnectDialog::saveNetworkObjects(const QJsonArray& objects, QString* error)
{
    CorlanCore::instance()->configuration()->setValue(networkObjectsKey, objects, internalDirectorySection);
    ConfigurationManager configurationManager;
    if (configurationManager.saveConfiguration()) {
        return true;
    }
    if (error) {
        *error = configurationManager.errorString();
    }
    return false;
}

namespace
{

std::function<bool(const QString&)> localHostTest;
int invitationTimeout = LbxConnectDialog::InvitationTimeout;

constexpr int StatusRole = Qt::UserRole;
constexpr int NewLocationRole = Qt::UserRole;

// Any run of commas, semicolons and blanks separates the parts of a range text.
const QRegularExpression rangeSeparators(QStringLiteral("[,;\\s]+"));

quint32 prefixMask(int prefix)
{
    return prefix <= 0 ? 0 : quint32(0xffffffffu << (32 - prefix));
}

bool parseIPv4(const QString& text, quint32* address)
{
    const QHostAddress parsed(text);
    if (parsed.protocol() != QAbstractSocket::IPv4Protocol) {
        return false;
    }
    *address = parsed.toIPv4Address();
    return true;
}

// The IPv4 entries of the interfaces that are up, loopback left out, in the system's order.
QList<QNetworkAddressEntry> networkAddressEntries()
{
    QList<QNetworkAddressEntry> entries;
    for (const auto& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack)) {
            continue;
        }
        for (const auto& entry : interface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                entries.append(entry);
            }
        }
    }
    return entries;
}

QString firstWord(const QString& text)
{
    const auto blank = text.indexOf(QLatin1Char(' '));
    return blank < 0 ? text : text.left(blank);
}

}

QIcon dotIcon(const QColor& color)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(color.darker(130));
    painter.setBrush(color);
    painter.drawEllipse(QRect(3, 3, 10, 10));
    painter.end();
    return QIcon(pixmap);
}

QColor LbxConnectDialog::statusColor(int status)
{
    switch (status) {
    case Paired:
    case PairedNow:
        return QColor(0x43a047);
    case Waiting:
        return QColor(0xf9a825);
    case Failed:
        return QColor(0xe53935);
    case InvitationsDisabled:
        return QColor(0x546e7a);
    case ThisComputer:
        return QColor(0x1e88e5);
    default:
        return QColor(0x9e9e9e);
    }
}

void LbxConnectDialog::setLocalHostTest(const std::function<bool(const QString&)>& test)
{
    localHostTest = test;
}

void LbxConnectDialog::setInvitationTimeout(int msec)
{
    invitationTimeout = msec > 0 ? msec : InvitationTimeout;
}

LbxConnectDialog::LbxConnectDialog(const QStringList& addresses, QWidget* parent) :
    QDialog(parent),
    m_addresses(addresses)
{
    setWindowTitle(tr("Connect student computers"));
    resize(980, 620);

    auto* layout = new QVBoxLayout(this);

    // The code, large enough to be read from the back of the room.
    auto* codeGroup = new QGroupBox(tr("Pairing code"), this);
    auto* codeLayout = new QHBoxLayout(codeGroup);
    m_codeLabel = new QLabel(codeGroup);
    m_codeLabel->setObjectName(QStringLiteral("codeLabel"));
    auto codeFont = m_codeLabel->font();
    codeFont.setPointSizeF(codeFont.pointSizeF() * 3);
    codeFont.setWeight(QFont::Weight(700));
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 10.0);
    m_codeLabel->setFont(codeFont);
    m_codeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* codeHint = new QLabel(tr("Students enter this code on their computer to accept the invitation. "
                                   "Show it on the projector before sending invitations."),
                                codeGroup);
    codeHint->setWordWrap(true);
    auto* newCodeButton = new QPushButton(tr("New code"), codeGroup);
    auto* fullScreenButton = new QPushButton(tr("Show full screen"), codeGroup);
    codeLayout->addWidget(m_codeLabel);
    codeLayout->addWidget(codeHint, 1);
    codeLayout->addWidget(newCodeButton);
    codeLayout->addWidget(fullScreenButton);
    layout->addWidget(codeGroup);

    auto* scanLayout = new QHBoxLayout;
    m_currentNetworkButton = new QRadioButton(tr("Current network"), this);
    m_currentNetworkButton->setChecked(true);
    m_rangeButton = new QRadioButton(tr("IP range:"), this);
    m_rangeButton->setObjectName(QStringLiteral("rangeButton"));
    m_rangeEdit = new QLineEdit(this);
    m_rangeEdit->setObjectName(QStringLiteral("rangeEdit"));
    m_rangeEdit->setPlaceholderText(tr("e.g. 192.168.1.0/24, 10.0.5.10-200"));
    m_rangeEdit->setEnabled(false);
    m_scanButton = new QPushButton(tr("Scan"), this);
    m_scanButton->setObjectName(QStringLiteral("scanButton"));
    m_scanButton->setDefault(true);
    m_progressBar = new QProgressBar(this);
    m_progressBar->setTextVisible(false);
    m_progressBar->setMaximumWidth(160);
    m_progressBar->setValue(0);
    m_progressBar->hide();
    scanLayout->addWidget(m_currentNetworkButton);
    scanLayout->addWidget(m_rangeButton);
    scanLayout->addWidget(m_rangeEdit, 1);
    scanLayout->addWidget(m_scanButton);
    scanLayout->addWidget(m_progressBar);
    layout->addLayout(scanLayout);

    auto* filterLayout = new QHBoxLayout;
    m_showFilter = new QComboBox(this);
    m_showFilter->setObjectName(QStringLiteral("showFilter"));
    m_showFilter->addItems({tr("All computers"), tr("Not paired"), tr("Connected"), tr("Waiting"), tr("Failed")});
    m_searchEdit = new QLineEdit(this);
    m_searchEdit->setObjectName(QStringLiteral("searchEdit"));
    m_searchEdit->setPlaceholderText(tr("Search name, IP, user…"));
    m_searchEdit->setClearButtonEnabled(true);
    auto* selectNotPairedButton = new QPushButton(tr("Select not paired"), this);
    selectNotPairedButton->setObjectName(QStringLiteral("selectNotPairedButton"));
    filterLayout->addWidget(new QLabel(tr("Show:"), this));
    filterLayout->addWidget(m_showFilter);
    filterLayout->addWidget(m_searchEdit, 1);
    filterLayout->addWidget(selectNotPairedButton);
    layout->addLayout(filterLayout);

    m_table = new QTableWidget(0, ColumnCount, this);
    m_table->setHorizontalHeaderLabels({tr("Computer"), tr("IP address"), tr("MAC address"), tr("Operating system"),
                                        tr("Logged on user"), tr("Labrix"), tr("Status")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    const int widths[] = {180, 120, 140, 170, 110, 80};
    for (int column = 0; column < int(std::size(widths)); ++column) {
        m_table->setColumnWidth(column, widths[column]);
    }
    m_table->sortByColumn(ComputerColumn, Qt::AscendingOrder);
    m_table->setSortingEnabled(true);
    layout->addWidget(m_table, 1);

    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusLabel->setStyleSheet(QStringLiteral("color:gray"));
    layout->addWidget(m_statusLabel);

    auto* bottomLayout = new QHBoxLayout;
    m_locationBox = new QComboBox(this);
    m_locationBox->setObjectName(QStringLiteral("locationBox"));
    m_locationBox->setMinimumWidth(200);
    m_inviteButton = new QPushButton(tr("Send invitation"), this);
    m_inviteButton->setObjectName(QStringLiteral("inviteButton"));
    auto* closeButton = new QPushButton(tr("Close"), this);
    bottomLayout->addWidget(new QLabel(tr("Add to location:"), this));
    bottomLayout->addWidget(m_locationBox);
    bottomLayout->addStretch();
    bottomLayout->addWidget(m_inviteButton);
    bottomLayout->addWidget(closeButton);
    layout->addLayout(bottomLayout);

    if (usesInternalDirectory()) {
        fillLocations({});
    } else {
        m_locationBox->addItem(tr("(managed by the configured directory)"));
        m_locationBox->setEnabled(false);
    }

    m_scanTimer = new QTimer(this);
    m_scanTimer->setObjectName(QStringLiteral("scanTimer"));
    m_socket = new QUdpSocket(this);

    connect(newCodeButton, &QPushButton::clicked, this, &LbxConnectDialog::renewCode);
    connect(fullScreenButton, &QPushButton::clicked, this, &LbxConnectDialog::showCodeFullScreen);
    connect(m_rangeButton, &QRadioButton::toggled, m_rangeEdit, &QLineEdit::setEnabled);
    connect(m_scanButton, &QPushButton::clicked, this, &LbxConnectDialog::startScan);
    connect(m_showFilter, &QComboBox::currentIndexChanged, this, &LbxConnectDialog::applyFilter);
    connect(m_searchEdit, &QLineEdit::textChanged, this, &LbxConnectDialog::applyFilter);
    connect(selectNotPairedButton, &QPushButton::clicked, this, &LbxConnectDialog::selectNotPaired);
    connect(m_table, &QTableWidget::itemChanged, this, &LbxConnectDialog::updateInviteButton);
    connect(m_inviteButton, &QPushButton::clicked, this, &LbxConnectDialog::sendInvitations);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_locationBox, &QComboBox::activated, this, &LbxConnectDialog::locationActivated);
    connect(m_socket, &QUdpSocket::readyRead, this, &LbxConnectDialog::readDatagrams);
    connect(m_scanTimer, &QTimer::timeout, this, &LbxConnectDialog::scanTick);

    if (!m_socket->bind(QHostAddress::AnyIPv4, 0)) {
        vWarning() << "could not bind the discovery socket:" << m_socket->errorString();
    }

    for (const auto& address : m_addresses) {
        LbxPairing::Peer peer;
        peer.address = address;
        peer.port = LbxPairing::InvitationBasePort;
        peer.inv = true;
        updatePeer(peer);
        if (!isLocal(address)) {
            m_table->item(rowFor(address), ComputerColumn)->setCheckState(Qt::Checked);
        }
    }

    renewCode();
    updateInviteButton();

    QTimer::singleShot(0, this, &LbxConnectDialog::startScan);
}

LbxConnectDialog::~LbxConnectDialog()
{
    // Open invitations end without an outcome: their sockets report the disconnect while they are
    // destroyed, and the dialog must not hear of it any more.
    for (auto* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        socket->disconnect(this);
        delete socket;
    }
}

bool LbxConnectDialog::isLocal(const QString& address) const
{
    return localHostTest ? localHostTest(address) : LbxPairing::isLocalHost(address);
}

bool LbxConnectDialog::isCurrentNetwork() const
{
    return m_currentNetworkButton->isChecked();
}

int LbxConnectDialog::rowFor(const QString& address)
{
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const auto* item = m_table->item(row, AddressColumn);
        if (item && item->text() == address) {
            return row;
        }
    }

    const bool sorting = m_table->isSortingEnabled();
    m_table->setSortingEnabled(false);
    const int row = m_table->rowCount();
    m_table->insertRow(row);
    for (int column = 0; column < ColumnCount; ++column) {
        m_table->setItem(row, column, new QTableWidgetItem);
    }
    auto* first = m_table->item(row, ComputerColumn);
    first->setFlags(Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    first->setCheckState(Qt::Unchecked);
    m_table->item(row, AddressColumn)->setText(address);
    m_table->setSortingEnabled(sorting);

    // Sorting may have moved the new row.
    for (int r = 0; r < m_table->rowCount(); ++r) {
        if (m_table->item(r, AddressColumn)->text() == address) {
            return r;
        }
    }
    return row;
}

int LbxConnectDialog::rowStatus(int row) const
{
    const auto* item = m_table->item(row, StatusColumn);
    return item ? item->data(StatusRole).toInt() : NotPaired;
}

void LbxConnectDialog::setStatus(int row, int status, const QString& text)
{
    auto* item = m_table->item(row, StatusColumn);
    if (!item) {
        item = new QTableWidgetItem;
        m_table->setItem(row, StatusColumn, item);
    }
    item->setData(StatusRole, status);
    item->setText(text);
    item->setToolTip(text);
    item->setIcon(dotIcon(statusColor(status)));
}

void LbxConnectDialog::updatePeer(LbxPairing::Peer& peer)
{
    const auto stored = m_peers.constFind(peer.address);
    if (stored != m_peers.constEnd() && peer.host.isEmpty()) {
        peer = *stored;
    }
    m_peers.insert(peer.address, peer);

    const QSignalBlocker blocker(m_table);
    const bool sorting = m_table->isSortingEnabled();
    m_table->setSortingEnabled(false);

    const int row = rowFor(peer.address);
    m_table->item(row, ComputerColumn)->setText(peer.host.isEmpty() ? peer.address : peer.host);
    m_table->item(row, MacAddressColumn)->setText(peer.mac);
    m_table->item(row, OperatingSystemColumn)->setText(peer.os);
    m_table->item(row, UserColumn)->setText(peer.user);
    m_table->item(row, VersionColumn)->setText(firstWord(peer.ver));

    if (isLocal(peer.address)) {
        auto* first = m_table->item(row, ComputerColumn);
        first->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        first->setData(Qt::CheckStateRole, QVariant());
        setStatus(row, ThisComputer, tr("This computer (teacher)"));
    } else if (peer.host.isEmpty()) {
        setStatus(row, NotPaired, tr("Not scanned yet"));
    } else {
        const int status = rowStatus(row);
        if (status != Waiting && status != PairedNow) {
            if (peer.paired) {
                setStatus(row, Paired, tr("Connected (paired)"));
            } else if (peer.inv) {
                setStatus(row, NotPaired, tr("Not paired"));
            } else {
                setStatus(row, InvitationsDisabled, tr("Invitations disabled"));
            }
        }
    }

    m_table->setSortingEnabled(sorting);
    applyFilter();
    updateInviteButton();
}

void LbxConnectDialog::applyFilter()
{
    const auto search = m_searchEdit->text().trimmed();
    const int filter = m_showFilter->currentIndex();
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const int status = rowStatus(row);
        bool hidden = false;
        switch (filter) {
        case 1:
            hidden = status != NotPaired;
            break;
        case 2:
            hidden = status != Paired && status != PairedNow;
            break;
        case 3:
            hidden = status != Waiting;
            break;
        case 4:
            hidden = status != Failed && status != InvitationsDisabled;
            break;
        default:
            break;
        }
        if (!hidden && !search.isEmpty()) {
            hidden = true;
            for (int column = 0; column < ColumnCount; ++column) {
                const auto* item = m_table->item(row, column);
                if (item && item->text().contains(search, Qt::CaseInsensitive)) {
                    hidden = false;
                    break;
                }
            }
        }
        m_table->setRowHidden(row, hidden);
    }
}

void LbxConnectDialog::updateInviteButton()
{
    int ticked = 0;
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const auto* item = m_table->item(row, ComputerColumn);
        if (item && (item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked) {
            ++ticked;
        }
    }
    m_inviteButton->setText(ticked < 1 ? tr("Send invitation") : tr("Send invitation (%1)").arg(ticked));
    m_inviteButton->setEnabled(ticked > 0);
}

void LbxConnectDialog::selectNotPaired()
{
    // Sorting by the check column would move rows under the loop.
    const bool sorting = m_table->isSortingEnabled();
    m_table->setSortingEnabled(false);
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const int status = rowStatus(row);
        if (status == ThisComputer) {
            continue;
        }
        m_table->item(row, ComputerColumn)
            ->setCheckState(status == NotPaired && !m_table->isRowHidden(row) ? Qt::Checked : Qt::Unchecked);
    }
    m_table->setSortingEnabled(sorting);
    updateInviteButton();
}

void LbxConnectDialog::renewCode()
{
    m_code = LbxPairing::newCode();
    m_codeLabel->setText(m_code);
}

void LbxConnectDialog::fillLocations(const QString& name)
{
    const auto selected = name.isEmpty() ? m_locationBox->currentText() : name;
    m_locationBox->clear();
    auto names = locationNames();
    if (names.isEmpty()) {
        names.append(tr("My classroom"));
    }
    m_locationBox->addItems(names);
    m_locationBox->addItem(tr("New location…"), true);
    const int index = m_locationBox->findText(selected, Qt::MatchExactly | Qt::MatchCaseSensitive);
    m_locationBox->setCurrentIndex(index >= 0 ? index : 0);
}

QString LbxConnectDialog::locationName()
{
    if (m_locationBox->currentData(NewLocationRole).toBool()) {
        const auto name = QInputDialog::getText(this, tr("New location"), tr("Location name:")).trimmed();
        if (name.isEmpty()) {
            m_locationBox->setCurrentIndex(0);
            return {};
        }
        const int newLocationEntry = m_locationBox->count() - 1;
        m_locationBox->insertItem(newLocationEntry, name);
        m_locationBox->setCurrentIndex(newLocationEntry);
        return name;
    }
    return m_locationBox->currentText();
}

void LbxConnectDialog::locationActivated(int index)
{
    if (m_locationBox->itemData(index, NewLocationRole).toBool()) {
        locationName();
    }
}

void LbxConnectDialog::showCodeFullScreen()
{
    QDialog window(this);
    window.setStyleSheet(QStringLiteral("background:#0d47a1; color:white"));
    auto* layout = new QVBoxLayout(&window);
    auto* title = new QLabel(tr("Labrix pairing code"), &window);
    auto* code = new QLabel(m_code, &window);
    code->setObjectName(QStringLiteral("fullScreenCode"));
    auto* hint = new QLabel(tr("Enter this code on your computer and click Accept"), &window);

    const auto baseFont = title->font();
    auto titleFont = baseFont;
    titleFont.setPointSize(28);
    auto codeFont = baseFont;
    codeFont.setPointSize(160);
    codeFont.setWeight(QFont::Weight(700));
    codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 40.0);
    for (auto* label : {title, code, hint}) {
        label->setFont(label == code ? codeFont : titleFont);
        label->setAlignment(Qt::AlignCenter);
    }

    auto* closeButton = new QPushButton(tr("Close"), &window);
    closeButton->setFlat(true);
    connect(closeButton, &QPushButton::clicked, &window, &QDialog::accept);

    layout->addStretch();
    layout->addWidget(title);
    layout->addWidget(code);
    layout->addWidget(hint);
    layout->addStretch();
    layout->addWidget(closeButton, 0, Qt::AlignRight);

    // Full screen before it is run: a window shown already would not become modal.
    window.setWindowState(window.windowState() | Qt::WindowFullScreen);
    window.exec();
}

void LbxConnectDialog::appendRange(QList<QHostAddress>& list, quint32 first, quint32 last)
{
    for (quint64 address = first; address <= last; ++address) {
        if (list.size() >= MaximumRangeAddresses) {
            return;
        }
        list.append(QHostAddress(quint32(address)));
    }
}

QList<QHostAddress> LbxConnectDialog::targetAddresses(bool* ok) const
{
    QList<QHostAddress> targets;

    if (isCurrentNetwork()) {
        *ok = true;
        for (const auto& entry : networkAddressEntries()) {
            const auto ip = entry.ip();
            const int length = entry.prefixLength();
            if (ip.isLinkLocal() || length < 0 || length >= 32) {
                continue;
            }
            // Wider networks are cut to the block around the teacher's own address.
            const auto mask = prefixMask(std::max(length, 22));
            const quint32 network = ip.toIPv4Address() & mask;
            const quint32 broadcast = network | ~mask;
            appendRange(targets, network + 1, broadcast - 1);
        }
        return targets;
    }

    *ok = false;
    const auto parts = m_rangeEdit->text().split(rangeSeparators, Qt::SkipEmptyParts);
    for (const auto& part : parts) {
        if (part.contains(QLatin1Char('/'))) {
            const auto subnet = QHostAddress::parseSubnet(part);
            if (subnet.first.protocol() != QAbstractSocket::IPv4Protocol || subnet.second <= 19) {
                return {};
            }
            const int prefix = subnet.second;
            const auto mask = prefixMask(prefix);
            const quint32 network = subnet.first.toIPv4Address() & mask;
            const quint32 broadcast = network | ~mask;
            if (prefix >= 32) {
                appendRange(targets, network, network);
            } else if (prefix == 31) {
                appendRange(targets, network, broadcast);
            } else {
                appendRange(targets, network + 1, broadcast - 1);
            }
        } else if (part.contains(QLatin1Char('-'))) {
            const auto dash = part.indexOf(QLatin1Char('-'));
            const auto firstText = part.left(dash);
            auto lastText = part.mid(dash + 1);
            if (lastText.isEmpty() || !lastText.contains(QLatin1Char('.'))) {
                lastText = firstText.section(QLatin1Char('.'), 0, 2) + QLatin1Char('.') + lastText;
            }
            quint32 first = 0;
            quint32 last = 0;
            if (!parseIPv4(firstText, &first) || !parseIPv4(lastText, &last) || last < first) {
                return {};
            }
            appendRange(targets, first, last);
        } else {
            quint32 address = 0;
            if (!parseIPv4(part, &address)) {
                return {};
            }
            targets.append(QHostAddress(address));
        }
    }

    *ok = !targets.isEmpty();
    return targets;
}

QList<QHostAddress> LbxConnectDialog::broadcastAddresses()
{
    QList<QHostAddress> addresses{QHostAddress(QHostAddress::Broadcast)};
    for (const auto& entry : networkAddressEntries()) {
        const auto broadcast = entry.broadcast();
        if (!broadcast.isNull() && !addresses.contains(broadcast)) {
            addresses.append(broadcast);
        }
    }
    return addresses;
}

QByteArray LbxConnectDialog::discoverMessage() const
{
    return LbxPairing::encodeDiscover(LbxPairing::fingerprint(LbxPairing::teacherPublicKeyPem()));
}

void LbxConnectDialog::startScan()
{
    QString error;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool haveKey = LbxPairing::ensureTeacherKey(&error);
    QApplication::restoreOverrideCursor();
    if (!haveKey) {
        QMessageBox::critical(this, windowTitle(), error);
        return;
    }

    bool ok = false;
    const auto targets = targetAddresses(&ok);
    if (!ok) {
        QMessageBox::warning(this, windowTitle(),
                             tr("Please enter a valid IP range, e.g. 192.168.1.0/24 or 192.168.1.10-200."));
        return;
    }

    m_pending.clear();
    if (isCurrentNetwork()) {
        m_pending.append(broadcastAddresses());
    }
    m_pending.append(targets);

    m_total = int(m_pending.size());
    m_progressBar->setRange(0, m_total + IdleTicks);
    m_progressBar->setValue(0);
    m_progressBar->show();
    m_scanButton->setEnabled(false);
    m_statusLabel->setText(tr("Scanning %1 addresses…").arg(targets.size()));
    m_scanTimer->start(TickInterval);
}

void LbxConnectDialog::scanTick()
{
    if (!m_pending.isEmpty()) {
        const auto message = discoverMessage();
        for (int i = 0; i < DatagramsPerTick && !m_pending.isEmpty(); ++i) {
            m_socket->writeDatagram(message, m_pending.takeFirst(), LbxPairing::DiscoveryPort);
        }
        m_progressBar->setValue(m_total - int(m_pending.size()));
        return;
    }

    const int value = m_progressBar->value();
    if (isCurrentNetwork() && (value - m_total == 25 || value - m_total == 75)) {
        const auto message = discoverMessage();
        for (const auto& address : broadcastAddresses()) {
            m_socket->writeDatagram(message, address, LbxPairing::DiscoveryPort);
        }
    }
    m_progressBar->setValue(value + 1);
    if (m_progressBar->value() >= m_total + IdleTicks) {
        m_scanTimer->stop();
        m_scanButton->setEnabled(true);
        m_progressBar->hide();
        int connected = 0;
        for (int row = 0; row < m_table->rowCount(); ++row) {
            const int status = rowStatus(row);
            connected += status == Paired || status == PairedNow ? 1 : 0;
        }
        m_statusLabel->setText(tr("Found %1 computer(s) with Labrix, %2 connected. Computers that are switched off "
                                  "or in another network are not listed.")
                                   .arg(m_table->rowCount())
                                   .arg(connected));
    }
}

void LbxConnectDialog::readDatagrams()
{
    while (m_socket->hasPendingDatagrams()) {
        const auto datagram = m_socket->receiveDatagram(LbxPairing::MaximumMessageSize);
        if (!datagram.isValid()) {
            continue;
        }
        LbxPairing::Peer peer;
        peer.inv = true;
        if (!LbxPairing::decodeHere(datagram.data(), &peer)) {
            continue;
        }
        const auto sender = datagram.senderAddress();
        bool isIPv4 = false;
        const auto ipv4 = sender.toIPv4Address(&isIPv4);
        peer.address = isIPv4 ? QHostAddress(ipv4).toString() : sender.toString();
        updatePeer(peer);
    }
}

void LbxConnectDialog::sendInvitations()
{
    QString error;
    if (!LbxPairing::ensureTeacherKey(&error)) {
        QMessageBox::critical(this, windowTitle(), error);
        return;
    }

    if (usesInternalDirectory() && locationName().isEmpty()) {
        return;
    }

    QStringList addresses;
    for (int row = 0; row < m_table->rowCount(); ++row) {
        const auto* item = m_table->item(row, ComputerColumn);
        if (item && (item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked) {
            addresses.append(m_table->item(row, AddressColumn)->text());
        }
    }

    for (const auto& address : std::as_const(addresses)) {
        m_table->item(rowFor(address), ComputerColumn)->setCheckState(Qt::Unchecked);
        // Unticking may re-sort the table.
        const int row = rowFor(address);
        switch (rowStatus(row)) {
        case ThisComputer:
        case Waiting:
            break;
        case PairedNow:
            // Its agent confirmed over its own connection already.
            finishInvitation(address, LbxPairing::AlreadyPaired);
            break;
        default:
            // A "paired" flag came by UDP from anyone; only the agent's answer over TCP files a computer.
            startInvitation(row);
            break;
        }
    }

    m_statusLabel->setText(tr("Invitations sent. Ask the students to enter code %1 and click Accept.").arg(m_code));
}

void LbxConnectDialog::startInvitation(int row)
{
    const auto address = m_table->item(row, AddressColumn)->text();
    const auto peer = m_peers.value(address);

    auto& users = CorlanCore::instance()->platformPlugin()->userFunctions();
    auto teacher = users.currentUser(PlatformUserFunctions::UserProperty::FullName);
    if (teacher.isEmpty()) {
        teacher = users.currentUser(PlatformUserFunctions::UserProperty::LoginName);
    }

    LbxPairing::Invite invite;
    invite.name = LbxPairing::teacherKeyName();
    invite.teacher = teacher;
    invite.thost = QHostInfo::localHostName();
    invite.pem = LbxPairing::teacherPublicKeyPem();
    invite.salt = LbxPairing::newSalt();
    invite.proof = LbxPairing::proof(m_code, invite.salt, invite.pem);
    const auto message = LbxPairing::encodeInvite(invite);

    setStatus(row, Waiting, tr("Connecting…"));

    auto* socket = new QTcpSocket(this);
    // Only the first outcome of an invitation counts.
    const auto done = std::make_shared<bool>(false);
    const auto finish = [this, socket, done, address](LbxPairing::Result result) {
        *done = true;
        finishInvitation(address, result);
        socket->deleteLater();
    };

    connect(socket, &QTcpSocket::connected, this, [socket, message]() { socket->write(message); });
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, done, address, finish]() {
        while (!*done && socket->canReadLine()) {
            const auto result = LbxPairing::decodeResult(socket->readLine(LbxPairing::MaximumMessageSize));
            if (result == LbxPairing::Pending) {
                setStatus(rowFor(address), Waiting, LbxPairing::resultText(LbxPairing::Pending));
                continue;
            }
            finish(result);
            return;
        }
        // A line that never ends is no answer; it must not fill the memory either.
        if (!*done && socket->bytesAvailable() > LbxPairing::MaximumMessageSize) {
            finish(LbxPairing::Failed);
        }
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [done, finish](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError && !*done) {
            finish(LbxPairing::Failed);
        }
    });
    connect(socket, &QTcpSocket::disconnected, this, [done, finish]() {
        if (!*done) {
            finish(LbxPairing::Failed);
        }
    });
    QTimer::singleShot(invitationTimeout, Qt::CoarseTimer, socket, [done, finish]() {
        if (!*done) {
            finish(LbxPairing::Expired);
        }
    });

    const quint16 port = peer.port >= 1 && peer.port <= 65535 ? quint16(peer.port) : LbxPairing::InvitationBasePort;
    socket->connectToHost(address, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void LbxConnectDialog::finishInvitation(const QString& address, LbxPairing::Result result)
{
    const bool success = result == LbxPairing::Connected || result == LbxPairing::AlreadyPaired;
    setStatus(rowFor(address), success ? PairedNow : Failed, LbxPairing::resultText(result));

    if (success && usesInternalDirectory()) {
        auto peer = m_peers.value(address);
        peer.address = address;
        peer.paired = true;
        m_peers.insert(address, peer);

        const auto name = peer.host.isEmpty() ? address : peer.host;
        if (addComputer(locationName(), name, address, peer.mac)) {
            ++m_addedCount;
            QTimer::singleShot(ComputersAddedDelay, this, [this]() {
                if (m_addedCount > 0) {
                    m_addedCount = 0;
                    Q_EMIT computersAdded();
                }
            });
        }
    }

    applyFilter();
}
