/*
 * Builds the master's model stack over the configured network object directory and answers
 * questions about it. The directory's tree model feeds an overlay model that adds user and session
 * columns, then a filter proxy that can hide this computer, its own session, empty locations and
 * other locations, then a checkable proxy that holds the teacher's selection. The constructor
 * needs a directory and runs its init steps in a fixed order: model layer, location detection,
 * check states. Host rows are found by UID through a lazily built index that any structural change
 * of the tree model drops. Control interface updates fill the overlay columns, and the checked
 * computers can be exported as semicolon-separated text.
 */
#include <QFile>
#include <QHostInfo>
#include <QJsonArray>
#include <QMessageBox>
#include <QTime>

#include <cstdlib>

#include "BuiltinFeatures.h"
#include "CheckableItemProxyModel.h"
#include "ComputerManager.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "MonitoringMode.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "NetworkObjectFilterProxyModel.h"
#include "NetworkObjectOverlayDataModel.h"
#include "NetworkObjectTreeModel.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
#include "UserConfig.h"

namespace
{

// Overlay columns this class writes: 1 holds the user, 2 the session uptime from formatUptime;
// column 0 is overwritten with the computer name.
constexpr int UserColumn = 1;
constexpr int SessionColumn = 2;

// Rows are classified by their TypeRole value, read as an integer and cast back to the enum.
NetworkObject::Type objectType(const QModelIndex& index)
{
    return NetworkObject::Type(index.data(NetworkObjectModel::TypeRole).toInt());
}

// Every recursive walk here descends into both kinds, so a desktop group counts as a location when
// a location is detected or matched by name.
bool isContainer(NetworkObject::Type type)
{
    return type == NetworkObject::Type::Location || type == NetworkObject::Type::DesktopGroup;
}

// Names and addresses come from the student computers: a field that holds the separator, a quote
// or a line break is quoted, so it cannot split or add a line.
QString csvField(const QString& text)
{
    if (!text.contains(QLatin1Char(';')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\r')) &&
        !text.contains(QLatin1Char('\n'))) {
        return text;
    }
    auto quoted = text;
    // Quotes are doubled and the whole field is wrapped, e.g. a;b becomes "a;b" and say "hi"
    // becomes "say ""hi""".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}

// Names and addresses of this computer are gathered here because both the exclusion filter and
// location detection compare against them; QHostInfo::fromName resolves synchronously, so
// construction waits for that lookup.
ComputerManager::ComputerManager(UserConfig& config, QObject* parent) :
    QObject(parent),
    m_config(config),
    m_networkObjectDirectory(CorlanCore::instance()->networkObjectDirectoryManager()->configuredDirectory()),
    m_networkObjectModel(nullptr),
    m_networkObjectOverlayDataModel(new NetworkObjectOverlayDataModel({tr("User"), tr("Logged in since")}, this)),
    m_computerTreeModel(new CheckableItemProxyModel(NetworkObjectModel::UidRole, this)),
    m_networkObjectFilterProxyModel(new NetworkObjectFilterProxyModel(this)),
    m_localHostNames({QHostInfo::localHostName().toLower()}),
    m_localHostAddresses(QHostInfo::fromName(QHostInfo::localHostName()).addresses()),
    m_guestUserProperty(CorlanCore::instance()->configuration()->guestUserProperty()),
    m_guestUserValue(CorlanCore::instance()->configuration()->guestUserValue())
{
    if (m_networkObjectDirectory == nullptr) {
        QMessageBox::critical(nullptr, tr("Missing network object directory plugin"),
                              tr("No default network object directory plugin was found. Please check your installation "
                                 "or configure a different network object directory backend via Labrix Configurator."));
        qCritical("ComputerManager: missing network object directory plugin!");
        // Without a directory the master has nothing to show; it ends with an error code instead
        // of aborting (which would leave a core dump for an installation problem).
        std::exit(EXIT_FAILURE);
    }

    // The tree model is created only after the null check, since it is built on the directory.
    m_networkObjectModel = new NetworkObjectTreeModel(m_networkObjectDirectory, this);
    // Both the before and after signals of every structural change drop the UID index, so no
    // lookup made between them can return an index into rows that are moving.
    for (const auto signal : {&QAbstractItemModel::rowsAboutToBeInserted, &QAbstractItemModel::rowsInserted,
                              &QAbstractItemModel::rowsAboutToBeRemoved, &QAbstractItemModel::rowsRemoved}) {
        connect(m_networkObjectModel, signal, this, &ComputerManager::invalidateNetworkObjectIndex);
    }
    connect(m_networkObjectModel, &QAbstractItemModel::rowsAboutToBeMoved, this,
            &ComputerManager::invalidateNetworkObjectIndex);
    connect(m_networkObjectModel, &QAbstractItemModel::rowsMoved, this, &ComputerManager::invalidateNetworkObjectIndex);
    connect(m_networkObjectModel, &QAbstractItemModel::modelAboutToBeReset, this,
            &ComputerManager::invalidateNetworkObjectIndex);
    connect(m_networkObjectModel, &QAbstractItemModel::modelReset, this, &ComputerManager::invalidateNetworkObjectIndex);
    connect(m_networkObjectModel, &QAbstractItemModel::layoutAboutToBeChanged, this,
            &ComputerManager::invalidateNetworkObjectIndex);
    connect(m_networkObjectModel, &QAbstractItemModel::layoutChanged, this,
            &ComputerManager::invalidateNetworkObjectIndex);
    // An empty role list means all roles may have changed; other data changes, such as a new
    // display name, keep the index.
    connect(m_networkObjectModel, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                if (roles.isEmpty() || roles.contains(NetworkObjectModel::UidRole) ||
                    roles.contains(NetworkObjectModel::TypeRole)) {
                    invalidateNetworkObjectIndex();
                }
            });

    // Both forms are lowercase because findLocationOfComputer lowercases host addresses before
    // comparing, e.g. host PC01 in domain School.local yields pc01 and pc01.school.local.
    const auto domainName = QHostInfo::localDomainName();
    if (!domainName.isEmpty()) {
        m_localHostNames.append(QHostInfo::localHostName().toLower() + QLatin1Char('.') + domainName.toLower());
    }

    // Order matters: the proxies must be chained before initLocations searches the tree, and the
    // location filter must be in place before initComputerTreeModel walks the checkable proxy to
    // select computers.
    initNetworkObjectLayer();
    initLocations();
    initComputerTreeModel();
}

ComputerManager::~ComputerManager()
{
    // Stored check states are read back by initComputerTreeModel on the next start unless
    // automatic selection of the current location is configured.
    m_config.setCheckedNetworkObjects(m_computerTreeModel->saveStates());
}

QAbstractItemModel* ComputerManager::computerTreeModel() const
{
    return m_computerTreeModel;
}

QAbstractItemModel* ComputerManager::networkObjectModel() const
{
    return m_networkObjectModel;
}

void ComputerManager::initNetworkObjectLayer()
{
    const auto* configuration = CorlanCore::instance()->configuration();

    // The directory is updated once now and then at the configured interval.
    m_networkObjectDirectory->update();
    m_networkObjectDirectory->setUpdateInterval(configuration->networkObjectDirectoryUpdateInterval());

    // The checkable proxy sits on top of the filter, so hidden computers never appear in the
    // selection or in computerList.
    m_networkObjectOverlayDataModel->setSourceModel(m_networkObjectModel);
    m_networkObjectFilterProxyModel->setSourceModel(m_networkObjectOverlayDataModel);
    // Rows whose TypeRole is Label are registered as an exception in the checkable proxy.
    m_computerTreeModel->setException(NetworkObjectModel::TypeRole, QVariant::fromValue(NetworkObject::Type::Label));
    m_computerTreeModel->setSourceModel(m_networkObjectFilterProxyModel);

    const auto hideLocalComputer = configuration->hideLocalComputer();
    const auto hideOwnSession = configuration->hideOwnSession();

    if (hideLocalComputer || hideOwnSession) {
        // Loopback names and addresses are always included along with this computer's own names
        // and resolved addresses.
        QStringList localHostNames{QStringLiteral("localhost"), QHostAddress(QHostAddress::LocalHost).toString(),
                                   QHostAddress(QHostAddress::LocalHostIPv6).toString()};
        localHostNames.append(m_localHostNames);
        for (const auto& address : std::as_const(m_localHostAddresses)) {
            localHostNames.append(address.toString());
        }

        QStringList ownSessionNames;
        if (hideOwnSession) {
            // A session listens on the server port plus its session id, e.g. port 11100 and
            // session 2 give entries such as pc01:11102.
            const auto port = configuration->corlanServerPort() + CorlanCore::instance()->sessionId();
            for (const auto& name : std::as_const(localHostNames)) {
                ownSessionNames.append(QStringLiteral("%1:%2").arg(name).arg(port));
            }
            vDebug() << "excluding own session via" << ownSessionNames;
        }

        if (hideLocalComputer) {
            vDebug() << "excluding local computer via" << localHostNames;
        } else {
            // When only the own session is hidden, the plain names are dropped so this computer
            // stays visible and only its host:port entries are excluded.
            localHostNames.clear();
        }

        m_networkObjectFilterProxyModel->setExcludedHostAddresses(localHostNames + ownSessionNames);
    }

    // Applied whether or not any host exclusion was set up above.
    m_networkObjectFilterProxyModel->setEmptyLocationsExcluded(configuration->hideEmptyLocations());
}

void ComputerManager::initLocations()
{
    for (const auto& hostName : std::as_const(m_localHostNames)) {
        vDebug() << "initializing locations for hostname" << hostName;
    }
    for (const auto& address : std::as_const(m_localHostAddresses)) {
        vDebug() << "initializing locations for host address" << address.toString();
    }

    // The search starts at the root and stops at the first match, so at most one current location
    // is found here.
    const auto location = findLocationOfComputer({});
    if (!location.isEmpty()) {
        m_currentLocations.append(location);
    }

    vDebug() << "found locations" << m_currentLocations;

    if (CorlanCore::instance()->configuration()->showCurrentLocationOnly()) {
        if (m_currentLocations.isEmpty()) {
            QMessageBox::warning(nullptr, tr("Location detection failed"),
                                 tr("The location of this computer could not be determined. This indicates a problem "
                                    "with the system configuration. No locations and computers will be displayed in "
                                    "the \"Locations & computers\" panel."));
            vWarning() << "location detection failed";
            // A failed detection still installs a location filter, holding only this translated
            // name.
            m_currentLocations = {tr("Unknown location")};
        }
        // The filter list starts as the current locations; addLocation and removeLocation change
        // it later.
        m_locationFilterList = m_currentLocations;
        updateLocationFilterList();
    }
}

void ComputerManager::initComputerTreeModel()
{
    QJsonArray checkedNetworkObjects;
    // With automatic selection, every host at the current locations is checked by its braced UID
    // and saved states are ignored; hosts already filtered out are never checked.
    if (CorlanCore::instance()->configuration()->autoSelectCurrentLocation()) {
        for (const auto& location : std::as_const(m_currentLocations)) {
            for (const auto& computer : getComputersAtLocation(location)) {
                checkedNetworkObjects.append(computer.networkObjectUid().toString(QUuid::WithBraces));
            }
        }
    } else {
        checkedNetworkObjects = m_config.checkedNetworkObjects();
    }

    // States are loaded before the signals below are connected, so loading them emits no selection
    // signal from these connections.
    m_computerTreeModel->loadStates(checkedNetworkObjects);

    connect(m_computerTreeModel, &QAbstractItemModel::modelReset, this, &ComputerManager::computerSelectionReset);
    connect(m_computerTreeModel, &QAbstractItemModel::layoutChanged, this, &ComputerManager::computerSelectionReset);
    connect(m_computerTreeModel, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                // Only check state changes count as a selection change; other data edits are
                // ignored.
                if (roles.contains(Qt::CheckStateRole)) {
                    Q_EMIT computerSelectionChanged();
                }
            });
    connect(m_computerTreeModel, &QAbstractItemModel::rowsInserted, this, &ComputerManager::computerSelectionChanged);
    connect(m_computerTreeModel, &QAbstractItemModel::rowsRemoved, this, &ComputerManager::computerSelectionChanged);
}

void ComputerManager::updateLocationFilterList()
{
    // Outside current-location-only mode, addLocation and removeLocation only change the list and
    // nothing is filtered.
    if (CorlanCore::instance()->configuration()->showCurrentLocationOnly()) {
        m_networkObjectFilterProxyModel->setLocationFilter(m_locationFilterList);
    }
}

void ComputerManager::addLocation(const QString& location)
{
    // No duplicate check: adding a name twice stores it twice, and removeLocation drops every copy
    // with removeAll.
    m_locationFilterList.append(location);
    updateLocationFilterList();
}

void ComputerManager::removeLocation(const QString& location)
{
    // Detected current locations stay in the filter and cannot be removed.
    if (m_currentLocations.contains(location)) {
        return;
    }
    m_locationFilterList.removeAll(location);
    updateLocationFilterList();
}

QString ComputerManager::findLocationOfComputer(const QModelIndex& parent) const
{
    auto* model = m_networkObjectModel;

    for (int row = 0; row < model->rowCount(parent); ++row) {
        const auto index = model->index(row, 0, parent);
        const auto type = objectType(index);

        if (isContainer(type)) {
            // Containers may load their children lazily; fetching first lets rowCount see them
            // during this startup search.
            if (model->canFetchMore(index)) {
                model->fetchMore(index);
            }
            const auto location = findLocationOfComputer(index);
            if (!location.isEmpty()) {
                return location;
            }
        } else if (type == NetworkObject::Type::Host) {
            const auto hostAddress = index.data(NetworkObjectModel::HostAddressRole).toString().toLower();
            // A host name does not parse as an address and gives a null QHostAddress, so only real
            // addresses are compared against the resolved list.
            const QHostAddress address(hostAddress);
            if (m_localHostNames.contains(hostAddress) ||
                (!address.isNull() && m_localHostAddresses.contains(address))) {
                // A matching host at the top level yields an empty name, because its parent is the
                // invalid root index, and the search ends there.
                return parent.data(Qt::DisplayRole).toString();
            }
        }
    }

    return {};
}

// Collects hosts below any container whose display name equals locationName. Containers that don't
// match are entered only if they hold sub-containers, e.g. Building > Room 1 > PC01 with Room 1
// reaches PC01 through Building. Matching is passed down, so hosts in sub-containers of a match
// are included. Check state is ignored here.
ComputerList ComputerManager::getComputersAtLocation(const QString& locationName, const QModelIndex& parent,
                                                     bool parentMatches) const
{
    auto* model = m_computerTreeModel;
    ComputerList computers;

    for (int row = 0; row < model->rowCount(parent); ++row) {
        const auto index = model->index(row, 0, parent);
        const auto type = objectType(index);

        if (isContainer(type)) {
            const auto matches = index.data(Qt::DisplayRole).toString() == locationName || parentMatches;
            if (matches || hasSubLocations(index)) {
                computers.append(getComputersAtLocation(locationName, index, matches));
            }
        } else if (type == NetworkObject::Type::Host && parentMatches) {
            computers.append(Computer(index.data(NetworkObjectModel::UidRole).toUuid(), index.data(Qt::DisplayRole).toString(),
                                      index.data(NetworkObjectModel::HostAddressRole).toString(),
                                      index.data(NetworkObjectModel::MacAddressRole).toString()));
        }
    }

    return computers;
}

// Only direct children are checked, not deeper levels.
bool ComputerManager::hasSubLocations(const QModelIndex& index) const
{
    auto* model = m_computerTreeModel;
    for (int row = 0; row < model->rowCount(index); ++row) {
        if (isContainer(objectType(model->index(row, 0, index)))) {
            return true;
        }
    }
    return false;
}

// Recursive walk of the checkable proxy that skips unchecked rows; partially checked containers
// are entered. Each host gets its parent's display name as location, which is empty for top-level
// hosts.
ComputerList ComputerManager::computerList(const QModelIndex& parent) const
{
    auto* model = m_computerTreeModel;
    ComputerList computers;

    for (int row = 0; row < model->rowCount(parent); ++row) {
        const auto index = model->index(row, 0, parent);
        if (Qt::CheckState(index.data(Qt::CheckStateRole).toInt()) == Qt::Unchecked) {
            continue;
        }

        const auto type = objectType(index);
        if (isContainer(type)) {
            computers.append(computerList(index));
        } else if (type == NetworkObject::Type::Host) {
            computers.append(Computer(index.data(NetworkObjectModel::UidRole).toUuid(), index.data(Qt::DisplayRole).toString(),
                                      index.data(NetworkObjectModel::HostAddressRole).toString(),
                                      index.data(NetworkObjectModel::MacAddressRole).toString(),
                                      parent.data(Qt::DisplayRole).toString()));
        }
    }

    return computers;
}

QModelIndex ComputerManager::findNetworkObject(const QUuid& uid) const
{
    // While the index is valid, a UID it lacks is answered as not found without walking the tree
    // again.
    if (m_networkObjectIndexValid) {
        const auto cached = m_networkObjectIndex.constFind(uid);
        if (cached == m_networkObjectIndex.constEnd()) {
            return {};
        }
        // A row can only leave or change with a notification that drops the index; a row the
        // model gave up on anyway is looked for again.
        if (cached->isValid()) {
            return *cached;
        }
    }

    // A rebuild walks the whole tree; a UID still absent afterwards gives an invalid index, which
    // callers treat as nothing to update.
    m_networkObjectIndex.clear();
    indexNetworkObjects({});
    m_networkObjectIndexValid = true;
    return m_networkObjectIndex.value(uid);
}

// Unlike findLocationOfComputer this walk fetches nothing, so only rows already loaded are
// indexed.
void ComputerManager::indexNetworkObjects(const QModelIndex& parent) const
{
    auto* model = m_networkObjectModel;

    for (int row = 0; row < model->rowCount(parent); ++row) {
        const auto index = model->index(row, 0, parent);
        const auto type = objectType(index);

        if (isContainer(type)) {
            indexNetworkObjects(index);
        } else if (type == NetworkObject::Type::Host) {
            const auto uid = index.data(NetworkObjectModel::UidRole).toUuid();
            // When a UID appears more than once, the first row found keeps it.
            if (!m_networkObjectIndex.contains(uid)) {
                m_networkObjectIndex.insert(uid, index);
            }
        }
    }
}

void ComputerManager::invalidateNetworkObjectIndex()
{
    // Dropped rather than kept up to date: a directory update announces rows one by one, and the
    // persistent indexes would each be moved by the model on every announcement.
    m_networkObjectIndexValid = false;
    m_networkObjectIndex.clear();
}

QModelIndex ComputerManager::mapToOverlay(const QModelIndex& networkObjectIndex, int column) const
{
    // Lookups yield column 0 of the tree model; the overlay index is moved to the requested column
    // on the same row and parent.
    const auto overlayIndex = m_networkObjectOverlayDataModel->mapFromSource(networkObjectIndex);
    return m_networkObjectOverlayDataModel->index(overlayIndex.row(), column, overlayIndex.parent());
}

void ComputerManager::setOverlayData(const ComputerControlInterface::Pointer& controlInterface, int column,
                                     const QVariant& value)
{
    // Computers no longer in the tree are silently skipped.
    const auto index = findNetworkObject(controlInterface->computer().networkObjectUid());
    if (index.isValid()) {
        m_networkObjectOverlayDataModel->setData(mapToOverlay(index, column), value, Qt::DisplayRole);
    }
}

void ComputerManager::updateUser(const ComputerControlInterface::Pointer& controlInterface)
{
    const auto index = findNetworkObject(controlInterface->computer().networkObjectUid());
    if (!index.isValid()) {
        return;
    }

    // The full name is preferred; without one the login name is shown with its domain stripped.
    auto user = controlInterface->userFullName();
    if (user.isEmpty()) {
        user = CorlanCore::stripDomain(controlInterface->userLoginName());
    }
    m_networkObjectOverlayDataModel->setData(mapToOverlay(index, UserColumn), user, Qt::DisplayRole);

    const auto nameSource = controlInterface->nameSource();
    // The name column is overwritten only for user-based name sources, and never with an empty
    // name; updateSessionInfo handles the address- and session-based sources.
    if (nameSource == Computer::NameSource::UserFullName || nameSource == Computer::NameSource::UserLoginName) {
        const auto computerName = controlInterface->computerName();
        if (!computerName.isEmpty()) {
            m_networkObjectOverlayDataModel->setData(mapToOverlay(index, 0), computerName, Qt::DisplayRole);
        }
    }

    QString guestCandidate;
    // The configured property picks which user value is compared with the guest value; None ends
    // here without any guest check.
    switch (m_guestUserProperty) {
    case PlatformUserFunctions::UserProperty::LoginName:
        guestCandidate = controlInterface->userLoginName();
        break;
    case PlatformUserFunctions::UserProperty::FullName:
        guestCandidate = controlInterface->userFullName();
        break;
    case PlatformUserFunctions::UserProperty::None:
        return;
    }
    if (guestCandidate == m_guestUserValue) {
        // An exact match asks monitoring mode to identify the user on this one computer.
        CorlanCore::instance()->builtinFeatures()->monitoringMode().identifyUser({controlInterface});
    }
}

// Seconds within the day become hh:mm:ss, with a day count in front from one full day on, e.g.
// 90061 gives 1 day, 01:01:01 and 200000 gives 2 days, 07:33:20.
QString ComputerManager::formatUptime(qint64 seconds)
{
    constexpr qint64 SecondsPerDay = 86400;
    // The remainder is below 86400, so the int cast cannot overflow.
    const auto time = QTime(0, 0).addSecs(int(seconds % SecondsPerDay)).toString(QStringLiteral("hh:mm:ss"));
    if (seconds >= SecondsPerDay) {
        const auto days = seconds < 2 * SecondsPerDay ? tr("1 day") : tr("%1 days").arg(seconds / SecondsPerDay);
        return days + QStringLiteral(", ") + time;
    }
    return time;
}

void ComputerManager::updateSessionInfo(const ComputerControlInterface::Pointer& controlInterface)
{
    const auto index = findNetworkObject(controlInterface->computer().networkObjectUid());
    if (!index.isValid()) {
        return;
    }

    m_networkObjectOverlayDataModel->setData(mapToOverlay(index, SessionColumn),
                                             formatUptime(controlInterface->sessionInfo().uptime), Qt::DisplayRole);

    // Address- and session-based name sources take the computer name from session info; user-based
    // ones are set in updateUser and the rest leave column 0 alone.
    switch (controlInterface->nameSource()) {
    case Computer::NameSource::HostAddress:
    case Computer::NameSource::SessionClientAddress:
    case Computer::NameSource::SessionClientName:
    case Computer::NameSource::SessionHostName:
    case Computer::NameSource::SessionMetaData: {
        const auto computerName = controlInterface->computerName();
        if (!computerName.isEmpty()) {
            m_networkObjectOverlayDataModel->setData(mapToOverlay(index, 0), computerName, Qt::DisplayRole);
        }
        break;
    }
    default:
        break;
    }
}

void ComputerManager::clearOverlayModelData(const ComputerControlInterface::Pointer& controlInterface)
{
    // Each call looks the computer up on its own and writes an invalid QVariant to its column.
    setOverlayData(controlInterface, UserColumn, {});
    setOverlayData(controlInterface, SessionColumn, {});
    setOverlayData(controlInterface, 0, {});
}

bool ComputerManager::saveComputerAndUsersList(const QString& fileName)
{
    QStringList lines{tr("Computer name;Hostname;User")};

    for (const auto& computer : computerList()) {
        const auto index = findNetworkObject(computer.networkObjectUid());
        if (!index.isValid()) {
            continue;
        }
        const auto user = mapToOverlay(index, UserColumn).data(Qt::DisplayRole).toString();
        lines.append(csvField(computer.displayName()) + QLatin1Char(';') + csvField(computer.hostAddress()) +
                     QLatin1Char(';') + csvField(user));
    }

    // The empty last element makes the joined text end with a CRLF.
    lines.append(QString());

    const auto data = lines.join(QStringLiteral("\r\n")).toUtf8();

    QFile file(fileName);
    // The file is opened readable and writable by the owner only, and truncated.
    if (!CorlanCore::instance()->platformPlugin()->filesystemFunctions().openFileSafely(
            &file, QFile::WriteOnly | QFile::Truncate, QFile::ReadOwner | QFile::WriteOwner)) {
        return false;
    }

    // Success needs the full byte count written, a successful flush, and no error recorded after
    // close, which can still write buffered data.
    const auto written = file.write(data) == data.size() && file.flush();
    file.close();
    return written && file.error() == QFileDevice::NoError;
}
