/*
 * Holds one monitoring interface per computer that the computer manager lists, and serves each one
 * as a row of a flat list. On a selection reset, reload rebuilds every row. On a selection change,
 * update removes, moves and inserts single rows, so the interfaces of computers that stay keep
 * running. Each started interface's signals go through interfaceIndex to the update* slots, which
 * emit dataChanged naming only the roles affected. updateComputerScreenSize derives one shared
 * thumbnail size from the configured width and an aspect ratio and pushes it into every interface.
 * data renders each role from the interface's current state on every call.
 */
#include "ComputerControlListModel.h"

#include <QPainter>
#include <QSet>

#include <vector>

#include <algorithm>

#include "ComputerManager.h"
#include "CorlanCore.h"
#include "CorlanMaster.h"
#include "FeatureManager.h"
#include "UserConfig.h"

// The resources of a static library are registered by hand.
static void initMasterResources()
{
    Q_INIT_RESOURCE(master);
}

namespace
{

// Turns &, <, > and quotes into entities, so text from computers and the directory shows as text
// inside the tool tip's rich text.
QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

}

ComputerControlListModel::ComputerControlListModel(CorlanMaster* master, QObject* parent) :
    ComputerListModel(parent),
    m_master(master)
{
    // The resources must be registered before the icons below are loaded from their ":/master"
    // paths; unregistered, those QImages would stay null.
    initMasterResources();
    m_iconHostOffline = QImage(QStringLiteral(":/master/host-offline.png"));
    m_iconHostOnline = QImage(QStringLiteral(":/master/host-online.png"));
    m_iconHostNameResolutionFailed = QImage(QStringLiteral(":/master/host-dns-error.png"));
    m_iconHostAccessDenied = QImage(QStringLiteral(":/master/host-access-denied.png"));
    m_iconHostServiceError = QImage(QStringLiteral(":/master/host-service-error.png"));

    // A reset rebuilds all rows, while a change only adjusts the rows that differ (see update).
    connect(&m_master->computerManager(), &ComputerManager::computerSelectionReset, this, &ComputerControlListModel::reload);
    connect(&m_master->computerManager(), &ComputerManager::computerSelectionChanged, this,
            &ComputerControlListModel::update);

    // The size is computed before reload, so every interface started there gets the current
    // thumbnail size instead of the initial -1×-1.
    updateComputerScreenSize();

    reload();
}

int ComputerControlListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: only the invisible root has children.
    return parent.isValid() ? 0 : int(m_computerControlInterfaces.count());
}

QVariant ComputerControlListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) {
        return {};
    }

    // Rows outside the list are logged and answered with an invalid QVariant.
    if (index.row() < 0 || index.row() >= m_computerControlInterfaces.count()) {
        vCritical() << "index out of range!";
        return {};
    }

    // Copying the shared pointer keeps the interface alive for the rest of the call.
    const auto controlInterface = m_computerControlInterfaces[index.row()];

    switch (role) {
    case Qt::DisplayRole:
        return computerDisplayRole(controlInterface);
    case Qt::DecorationRole:
        return computerDecorationRole(controlInterface);
    case Qt::ToolTipRole:
        return computerToolTipRole(controlInterface);
    // The sort text is served under InitialSortOrderRole, and its content depends on sortOrder()
    // (see computerSortRole).
    case Qt::InitialSortOrderRole:
        return computerSortRole(controlInterface);
    case UidRole:
        return uidRoleData(controlInterface);
    case StateRole:
        return QVariant::fromValue(controlInterface->state());
    case UserLoginNameRole:
        return controlInterface->userLoginName();
    case FramebufferRole:
        return controlInterface->framebuffer();
    case ControlInterfaceRole:
        // Hands views the interface itself; the delegate uses it for its per-computer cache and
        // its feature icons.
        return QVariant::fromValue(controlInterface);
    case ActiveFeaturesRole:
        return QVariant::fromValue(controlInterface->activeFeatures());
    default:
        break;
    }

    return {};
}

ComputerControlInterface::Pointer ComputerControlListModel::computerControlInterface(const QModelIndex& index) const
{
    // Returns a null pointer for an invalid or out-of-range index, which callers such as
    // updateUser test before use.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_computerControlInterfaces.count()) {
        vCritical() << "invalid ComputerControlInterface requested!";
        return {};
    }

    return m_computerControlInterfaces[index.row()];
}

void ComputerControlListModel::reload()
{
    // Between beginResetModel and endResetModel, views drop all their indexes, so the whole list
    // may be replaced.
    beginResetModel();

    const auto computers = m_master->computerManager().computerList();

    // Dropped interfaces keep running for whoever else holds them, but no longer update rows here.
    for (const auto& controlInterface : std::as_const(m_computerControlInterfaces)) {
        controlInterface->disconnect(this);
    }
    m_computerControlInterfaces.clear();

    m_computerControlInterfaces.reserve(computers.size());
    for (const auto& computer : computers) {
        const auto controlInterface = createInterface(computer);
        m_computerControlInterfaces.append(controlInterface);
        // Each new interface is started right after it is appended, at the current shared
        // thumbnail size.
        startComputerControlInterface(controlInterface.data());
    }

    endResetModel();
}

void ComputerControlListModel::update()
{
    const auto computers = m_master->computerManager().computerList();

    // The uids still listed, so that every row whose computer is gone can be dropped in one pass.
    QSet<QUuid> listedUids;
    for (const auto& computer : computers) {
        listedUids.insert(computer.networkObjectUid());
    }

    // row only advances when a row is kept; after removeAt, the next row slides into the same
    // index and is checked next.
    for (int row = 0; row < m_computerControlInterfaces.count();) {
        const auto controlInterface = m_computerControlInterfaces[row];
        if (listedUids.contains(controlInterface->computer().networkObjectUid())) {
            ++row;
            continue;
        }
        // The interface is stopped before its row goes, so its features are ended and its signals
        // no longer reach this model.
        stopComputerControlInterface(controlInterface);
        beginRemoveRows({}, row, row);
        m_computerControlInterfaces.removeAt(row);
        endRemoveRows();
    }

    // The remaining rows are brought into the new list's order by moving them, so their
    // interfaces and connections stay, whatever order the computers come in.
    for (int row = 0; row < computers.count(); ++row) {
        // At the top of each pass, rows 0 to row-1 already match computers 0 to row-1; a row that
        // already holds this uid needs nothing.
        const auto uid = computers[row].networkObjectUid();
        if (row < m_computerControlInterfaces.count() &&
            m_computerControlInterfaces[row]->computer().networkObjectUid() == uid) {
            continue;
        }

        // Only rows below are searched, since rows above are already placed. For example, rows A C
        // B and list A B C: at row 1, B is found at row 2 and moved up to row 1, and row 2 then
        // matches C.
        int existing = -1;
        for (int other = row + 1; other < m_computerControlInterfaces.count(); ++other) {
            if (m_computerControlInterfaces[other]->computer().networkObjectUid() == uid) {
                existing = other;
                break;
            }
        }

        if (existing >= 0) {
            // For a move upward, the destination passed to beginMoveRows is the row before which
            // the moved row lands, which is row itself.
            beginMoveRows({}, existing, existing, {}, row);
            m_computerControlInterfaces.move(existing, row);
            endMoveRows();
        } else {
            // A computer with no row yet gets a new, started interface at exactly this position.
            beginInsertRows({}, row, row);
            const auto controlInterface = createInterface(computers[row]);
            m_computerControlInterfaces.insert(row, controlInterface);
            startComputerControlInterface(controlInterface.data());
            endInsertRows();
        }
    }

    // New rows may shift the average aspect ratio in Auto mode, so the shared size is recomputed
    // after every update.
    updateComputerScreenSize();
}

void ComputerControlListModel::updateComputerScreenSize()
{
    // 16:9 is used for that mode and for any aspect ratio not handled below.
    double ratio = 16.0 / 9.0;
    switch (aspectRatio()) {
    case AspectRatio::Auto:
        ratio = averageAspectRatio();
        break;
    case AspectRatio::AR16_10:
        ratio = 16.0 / 10.0;
        break;
    case AspectRatio::AR3_2:
        ratio = 3.0 / 2.0;
        break;
    case AspectRatio::AR4_3:
        ratio = 4.0 / 3.0;
        break;
    default:
        break;
    }

    const auto width = m_master->userConfig().monitoringScreenSize();
    // The height follows from the width and the ratio, truncated to int: width 320 gives 320×180
    // at 16:9 and 320×240 at 4:3.
    const QSize size(width, int(width / ratio));

    // Every interface gets the size on each call, whether or not it changed.
    for (const auto& controlInterface : std::as_const(m_computerControlInterfaces)) {
        controlInterface->setScaledFramebufferSize(size);
    }

    // Rows are only told to repaint and re-measure when the size really differs; the picture roles
    // and SizeHintRole are signalled separately.
    if (size != m_computerScreenSize) {
        m_computerScreenSize = size;
        for (int row = 0; row < rowCount(); ++row) {
            const auto rowIndex = index(row);
            Q_EMIT dataChanged(rowIndex, rowIndex, {Qt::DecorationRole, FramebufferRole});
            Q_EMIT dataChanged(rowIndex, rowIndex, {Qt::SizeHintRole});
        }
        Q_EMIT computerScreenSizeChanged();
    }
}

double ComputerControlListModel::averageAspectRatio() const
{
    // Starts from one 16×9 "screen", so an empty list, or one without valid sizes, yields 16:9.
    // Summing pixels weights large screens more: 1920×1080 and 1280×1024 give
    // (16+1920+1280)/(9+1080+1024) = 3216/2113 ≈ 1.52.
    int widths = 16;
    int heights = 9;
    for (const auto& controlInterface : m_computerControlInterfaces) {
        const auto size = controlInterface->screenSize();
        if (size.isValid()) {
            widths += size.width();
            heights += size.height();
        }
    }
    return double(widths) / double(heights);
}

ComputerControlInterface::Pointer ComputerControlListModel::createInterface(const Computer& computer) const
{
    return ComputerControlInterface::Pointer::create(computer, -1, nullptr);
}

void ComputerControlListModel::startComputerControlInterface(ComputerControlInterface* controlInterface)
{
    // Starts the interface in monitoring mode at the current shared thumbnail size.
    controlInterface->start(m_computerScreenSize, ComputerControlInterface::UpdateMode::Monitoring, nullptr);

    // A signal of an interface that is no longer listed finds no row and is ignored.
    const auto forRow = [this, controlInterface](void (ComputerControlListModel::*handler)(const QModelIndex&)) {
        return [this, controlInterface, handler]() {
            const auto rowIndex = interfaceIndex(controlInterface);
            if (rowIndex.isValid()) {
                (this->*handler)(rowIndex);
            }
        };
    };

    // A new framebuffer size can change the average aspect ratio, so the whole shared size is
    // recomputed, unless the interface is no longer listed.
    connect(controlInterface, &ComputerControlInterface::framebufferSizeChanged, this, [this, controlInterface]() {
        if (interfaceIndex(controlInterface).isValid()) {
            updateComputerScreenSize();
        }
    });
    connect(controlInterface, &ComputerControlInterface::framebufferUpdated, this,
            forRow(&ComputerControlListModel::updateScreen));
    connect(controlInterface, &ComputerControlInterface::activeFeaturesChanged, this,
            forRow(&ComputerControlListModel::updateActiveFeatures));
    connect(controlInterface, &ComputerControlInterface::stateChanged, this, forRow(&ComputerControlListModel::updateState));
    connect(controlInterface, &ComputerControlInterface::userChanged, this, forRow(&ComputerControlListModel::updateUser));
    connect(controlInterface, &ComputerControlInterface::sessionInfoChanged, this,
            forRow(&ComputerControlListModel::updateSessionInfo));
    connect(controlInterface, &ComputerControlInterface::accessControlDetailsChanged, this,
            forRow(&ComputerControlListModel::updateAccessControlDetails));
}

void ComputerControlListModel::stopComputerControlInterface(const ComputerControlInterface::Pointer& controlInterface)
{
    // Any features the master runs on this computer are ended first.
    m_master->stopAllFeatures({controlInterface});

    // Cuts every connection from this interface to the model and to the computer manager,
    // including those made in startComputerControlInterface.
    controlInterface->disconnect(this);
    controlInterface->disconnect(&m_master->computerManager());

    // The computer manager is told to clear its overlay data for the interface being removed.
    m_master->computerManager().clearOverlayModelData(controlInterface);
}

QModelIndex ComputerControlListModel::interfaceIndex(ComputerControlInterface* controlInterface) const
{
    // A linear search by raw pointer, so each interface signal costs one pass over the rows.
    for (int row = 0; row < m_computerControlInterfaces.count(); ++row) {
        if (m_computerControlInterfaces[row].data() == controlInterface) {
            return index(row);
        }
    }
    return {};
}

void ComputerControlListModel::updateState(const QModelIndex& index)
{
    // A state change alters the text (the user only shows when connected), the icon, the size, the
    // tool tip and the picture, so all of these are announced.
    Q_EMIT stateChanged(index);
    Q_EMIT dataChanged(index, index,
                       {Qt::DisplayRole, Qt::DecorationRole, Qt::SizeHintRole, Qt::ToolTipRole, FramebufferRole});
}

// A new framebuffer only changes the picture roles.
void ComputerControlListModel::updateScreen(const QModelIndex& index)
{
    Q_EMIT dataChanged(index, index, {Qt::DecorationRole, FramebufferRole});
}

void ComputerControlListModel::updateActiveFeatures(const QModelIndex& index)
{
    // The cell's feature icons change with them, not only its tool tip: a view that repaints
    // nothing for a tool tip alone must still repaint the cell.
    Q_EMIT dataChanged(index, index, {Qt::ToolTipRole, ActiveFeaturesRole});
    Q_EMIT activeFeaturesChanged(index);
}

void ComputerControlListModel::updateUser(const QModelIndex& index)
{
    // After the row is announced, the same interface is passed on to the computer manager's
    // updateUser.
    Q_EMIT dataChanged(index, index, {Qt::DisplayRole, Qt::ToolTipRole, Qt::SizeHintRole});

    const auto controlInterface = computerControlInterface(index);
    if (controlInterface) {
        m_master->computerManager().updateUser(controlInterface);
    }
}

void ComputerControlListModel::updateSessionInfo(const QModelIndex& index)
{
    // In SessionMetaDataHash mode the uid is derived from the session info, so a session change
    // also changes UidRole, and views keyed on it must be told.
    if (uidRoleContent() == UidRoleContent::SessionMetaDataHash) {
        Q_EMIT dataChanged(index, index, {Qt::ToolTipRole, UidRole});
    } else {
        Q_EMIT dataChanged(index, index, {Qt::ToolTipRole});
    }

    const auto controlInterface = computerControlInterface(index);
    if (controlInterface) {
        m_master->computerManager().updateSessionInfo(controlInterface);
    }
}

void ComputerControlListModel::updateAccessControlDetails(const QModelIndex& index)
{
    Q_EMIT dataChanged(index, index, {Qt::ToolTipRole});
}

QImage ComputerControlListModel::scaledIcon(const QImage& icon, QSize size) const
{
    // An empty size returns the icon unscaled, as happens before any thumbnail size is known.
    if (size.isEmpty()) {
        return icon;
    }

    // Every paint of a cell reads its icon, and smooth scaling is the dear part of it.
    constexpr int MaximumScaledIcons = 64;
    // The key is the image's cache key plus the size packed into 64 bits, width in the high half
    // and height in the low half; 320×180 gives (320 << 32) | 180.
    const QPair<qint64, quint64> key(icon.cacheKey(), (quint64(quint32(size.width())) << 32) | quint32(size.height()));
    const auto cached = m_scaledIcons.constFind(key);
    if (cached != m_scaledIcons.constEnd()) {
        return *cached;
    }

    // A transparent canvas of exactly the requested size; the icon is scaled keeping its aspect
    // ratio and centred, so a square icon in 320×180 becomes 180×180 with 70 pixels free on each
    // side.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);

    const auto scaled = icon.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    {
        QPainter painter(&image);
        painter.drawImage((size.width() - scaled.width()) / 2, (size.height() - scaled.height()) / 2, scaled);
    }
    // Once 64 entries are held, the whole cache is emptied, which bounds memory without tracking
    // use.
    if (m_scaledIcons.size() >= MaximumScaledIcons) {
        m_scaledIcons.clear();
    }
    m_scaledIcons.insert(key, image);
    return image;
}

QImage ComputerControlListModel::computerDecorationRole(const ComputerControlInterface::Pointer& controlInterface) const
{
    // State icons are scaled to the framebuffer thumbnail's size, so every row has the same
    // picture size whatever its state.
    const auto size = controlInterface->scaledFramebufferSize();

    switch (controlInterface->state()) {
    case ComputerControlInterface::State::HostNameResolutionFailed:
        return scaledIcon(m_iconHostNameResolutionFailed, size);
    case ComputerControlInterface::State::ServerNotRunning:
        return scaledIcon(m_iconHostServiceError, size);
    case ComputerControlInterface::State::AuthenticationFailed:
    case ComputerControlInterface::State::AccessControlFailed:
        return scaledIcon(m_iconHostAccessDenied, size);
    case ComputerControlInterface::State::Connected: {
        // Connected, but with no picture yet, shows the online icon.
        auto image = controlInterface->scaledFramebuffer();
        if (image.isNull()) {
            return scaledIcon(m_iconHostOnline, size);
        }
        switch (visibilityMode()) {
        case VisibilityMode::Normal:
            return image;
        case VisibilityMode::Blurred:
            // The radius grows with the thumbnail: 10 below 704 pixels wide, width/64 from 704 on
            // (1280 gives 20). blurImage writes through bits(), which detaches this local QImage
            // from the interface's picture.
            blurImage(image, size.width() >= 704 ? size.width() / 64 : 10);
            return image;
        // Any other visibility mode hides the screen behind the online icon.
        default:
            return scaledIcon(m_iconHostOnline, size);
        }
    }
    default:
        break;
    }

    // Offline, connecting, disconnected and every other unhandled state share the offline icon.
    return scaledIcon(m_iconHostOffline, size);
}

void ComputerControlListModel::blurImage(QImage& image, int radius)
{
    // A radius below 1 or a null image leaves the image untouched.
    if (radius < 1 || image.isNull()) {
        return;
    }

    // Premultiplied pixels let each channel be averaged on its own without colour fringes around
    // transparent pixels.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int width = image.width();
    const int height = image.height();

    // One pass of a running box sum over a line of pixels, given by its start and stride.
    std::vector<QRgb> line;
    // The pixels are copied into line first, so the results written back into the image never feed
    // into later sums of the same pass.
    const auto blurLine = [&](QRgb* start, int count, int stride) {
        line.assign(count, 0);
        for (int i = 0; i < count; ++i) {
            line[i] = start[i * stride];
        }
        int sums[4] = {0, 0, 0, 0};
        const auto add = [&](QRgb pixel, int sign) {
            sums[0] += sign * qAlpha(pixel);
            sums[1] += sign * qRed(pixel);
            sums[2] += sign * qGreen(pixel);
            sums[3] += sign * qBlue(pixel);
        };
        const int window = 2 * radius + 1;
        // Indexes beyond either end are clamped to the edge pixel, so edges are extended instead
        // of fading to black.
        const auto at = [&](int i) { return line[std::clamp(i, 0, count - 1)]; };
        // Primes the window for pixel 0; with radius 2 it sums pixels -2 to 2, that is, the first
        // pixel three times plus pixels 1 and 2.
        for (int i = -radius; i <= radius; ++i) {
            add(at(i), 1);
        }
        // Each step writes the average of window = 2·radius+1 pixels, then slides the window by
        // dropping pixel i-radius and adding pixel i+radius+1.
        for (int i = 0; i < count; ++i) {
            start[i * stride] = qRgba(sums[1] / window, sums[2] / window, sums[3] / window, sums[0] / window);
            add(at(i - radius), -1);
            add(at(i + radius + 1), 1);
        }
    };

    // bytesPerLine can exceed width×4, so rows are addressed by a stride counted in pixels, not by
    // the width.
    auto* pixels = reinterpret_cast<QRgb*>(image.bits());
    const int stride = int(image.bytesPerLine() / sizeof(QRgb));
    // Three horizontal-then-vertical box passes together come close to a gaussian blur.
    for (int pass = 0; pass < 3; ++pass) {
        for (int y = 0; y < height; ++y) {
            blurLine(pixels + y * stride, width, 1);
        }
        for (int x = 0; x < width; ++x) {
            blurLine(pixels + x, height, stride);
        }
    }
}

QString ComputerControlListModel::computerDisplayRole(const ComputerControlInterface::Pointer& controlInterface) const
{
    // ComputerName mode always shows just the computer name.
    if (displayRoleContent() == DisplayRoleContent::ComputerName) {
        return controlInterface->computerName();
    }

    // The user is only shown when connected with someone logged on; the full name is preferred,
    // otherwise the login name without its domain.
    if (controlInterface->state() == ComputerControlInterface::State::Connected &&
        !controlInterface->userLoginName().isEmpty()) {
        auto user = controlInterface->userFullName();
        if (user.isEmpty()) {
            user = CorlanCore::stripDomain(controlInterface->userLoginName());
        }
        if (displayRoleContent() == DisplayRoleContent::UserName) {
            return user;
        }
        // Any other display mode shows both, for example "student1 - PC01".
        return QStringLiteral("%1 - %2").arg(user, controlInterface->computerName());
    }

    // Reached when not connected or nobody is logged on.
    if (displayRoleContent() == DisplayRoleContent::UserName) {
        return tr("[no user]");
    }
    return controlInterface->computerName();
}

QString ComputerControlListModel::computerStateDescription(const ComputerControlInterface::Pointer& controlInterface) const
{
    switch (controlInterface->state()) {
    case ComputerControlInterface::State::HostOffline:
        return tr("Computer offline or switched off");
    case ComputerControlInterface::State::HostNameResolutionFailed:
        return tr("Hostname could not be resolved");
    case ComputerControlInterface::State::ServerNotRunning:
        return tr("Labrix Server unreachable or not running");
    case ComputerControlInterface::State::AuthenticationFailed:
        return tr("Authentication failed or access denied");
    case ComputerControlInterface::State::AccessControlFailed:
        return controlInterface->accessControlDetails();
    case ComputerControlInterface::State::Connected:
        // Connected without a valid framebuffer yet still reads as establishing a connection.
        if (controlInterface->hasValidFramebuffer()) {
            return tr("Online and connected");
        }
        return tr("Establishing connection");
    case ComputerControlInterface::State::Connecting:
        return tr("Establishing connection");
    default:
        break;
    }
    return tr("Disconnected");
}

QString ComputerControlListModel::activeFeatures(const ComputerControlInterface::Pointer& controlInterface) const
{
    QStringList names;
    const auto& active = controlInterface->activeFeatures();
    // Names come in the feature manager's order, not the order of the active set; features without
    // the Master flag or without a display name are left out.
    for (const auto& feature : CorlanCore::instance()->featureManager()->features()) {
        if (feature.flags().testFlag(Feature::Flag::Master) && !feature.displayName().isEmpty() &&
            active.contains(feature.uid())) {
            names.append(feature.displayName());
        }
    }
    return names.join(QStringLiteral(", "));
}

// Names, locations, user names and access-control texts come from the directory and from the
// student computers: every value is escaped before it goes into the rich text.
QString ComputerControlListModel::computerToolTipRole(const ComputerControlInterface::Pointer& controlInterface) const
{
    const auto& computer = controlInterface->computer();

    const auto state = escaped(computerStateDescription(controlInterface));
    const auto name = tr("Name: %1").arg(escaped(computer.displayName()));
    const auto location = tr("Location: %1").arg(escaped(computer.location()));

    QString address;
    QHostAddress hostAddress;
    // An address that parses as IPv4 or IPv6 is shown normalised as an IP address; anything else
    // is shown as a host name.
    if (hostAddress.setAddress(computer.hostAddress())) {
        address = tr("IP address: %1").arg(escaped(hostAddress.toString()));
    } else if (computer.hostAddress().isEmpty()) {
        // The angle brackets are written as entities, so the escaped word shows as <unknown> and
        // not as a tag.
        address = tr("Hostname: %1").arg(QStringLiteral("&lt;%1&gt;").arg(escaped(tr("unknown"))));
    } else {
        address = tr("Hostname: %1").arg(escaped(computer.hostAddress()));
    }

    // While not connected, only state, name, location and address are shown, since the features
    // and the user are only known with a connection.
    if (controlInterface->state() != ComputerControlInterface::State::Connected) {
        return QStringLiteral("<b>%1</b><br>%2<br>%3<br>%4").arg(state, name, location, address);
    }

    QString user;
    const auto& loginName = controlInterface->userLoginName();
    if (loginName.isEmpty()) {
        user = tr("No user logged on");
    } else if (controlInterface->userFullName().isEmpty()) {
        user = tr("Logged on user: %1").arg(escaped(loginName));
    } else {
        user = tr("Logged on user: %1")
                   .arg(QStringLiteral("%1 (%2)").arg(escaped(controlInterface->userFullName()), escaped(loginName)));
    }

    const auto features = activeFeatures(controlInterface);
    const auto featuresText =
        features.isEmpty() ? tr("No features active") : tr("Active features: %1").arg(escaped(features));

    return QStringLiteral("<b>%1</b><br>%2<br>%3<br>%4<br>%5<br>%6").arg(state, name, location, address, featuresText, user);
}

QString ComputerControlListModel::computerSortRole(const ComputerControlInterface::Pointer& controlInterface) const
{
    const auto& computer = controlInterface->computer();
    // ComputerName and ComputerAndUserName put the location first, so computers group by location
    // and then by name and address.
    switch (sortOrder()) {
    case SortOrder::ComputerAndUserName:
        return computer.location() + computer.displayName() + computer.hostAddress() + controlInterface->userLoginName();
    case SortOrder::UserName:
        return controlInterface->userFullName().isEmpty() ? controlInterface->userLoginName()
                                                          : controlInterface->userFullName();
    case SortOrder::ComputerName:
        return computer.location() + computer.displayName() + computer.hostAddress();
    case SortOrder::LastPartOfUserName: {
        // Sorts by the last word of the full name, so "Anna Maria Berg" sorts as "Berg"; without a
        // full name, the login name is used.
        const auto words = controlInterface->userFullName().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        return words.isEmpty() ? controlInterface->userLoginName() : words.last();
    }
    default:
        break;
    }
    // Unknown sort orders give an empty string, so all such rows compare equal.
    return {};
}

QVariant ComputerControlListModel::uidRoleData(const ComputerControlInterface::Pointer& controlInterface) const
{
    // NetworkObjectUid ties the uid to the computer; SessionMetaDataHash ties it to the session
    // meta data, falling back to the computer's uid when there is none.
    switch (uidRoleContent()) {
    case UidRoleContent::NetworkObjectUid:
        return controlInterface->computer().networkObjectUid();
    case UidRoleContent::SessionMetaDataHash: {
        const auto& metaData = controlInterface->sessionInfo().metaData;
        if (metaData.isEmpty()) {
            return controlInterface->computer().networkObjectUid();
        }
        static const QUuid metaDataNamespace(QStringLiteral("7480c1c0-2b9f-46f1-92a6-0978bbfcd191"));
        // A name-based version-5 UUID: the same meta data always yields the same uid, whichever
        // computer reports it.
        return QUuid::createUuidV5(metaDataNamespace, metaData.toUtf8());
    }
    default:
        break;
    }
    return {};
}
