/*
 * Wraps the directory model so that host rows in column 0 show a status dot and an HTML tooltip,
 * read from the control interface that m_lookup finds for the row's uid. Any other row, column or
 * role, and any row when no lookup is set, passes through unchanged. Each control state is folded
 * into one of five kinds, and both statusColor and statusText switch on that kind.
 */
#include <QCoreApplication>
#include <QIcon>

#include "ComputerImages.h"
#include "LbxStatusProxyModel.h"
#include "NetworkObject.h"
#include "NetworkObjectModel.h"

namespace
{

// Translates under the "ComputerSelectPanel" context, so these strings share that context's
// translations.
QString tr(const char* text)
{
    return QCoreApplication::translate("ComputerSelectPanel", text);
}

enum class Kind {
    NotMonitored,
    Connecting,
    Offline,
    NotPaired,
    Connected
};

// A null interface and any state not listed both count as not monitored; authentication and
// access-control failures count as not paired.
Kind kindOf(const ComputerControlInterface::Pointer& controlInterface)
{
    if (controlInterface.isNull()) {
        return Kind::NotMonitored;
    }
    using State = ComputerControlInterface::State;
    switch (controlInterface->state()) {
    case State::Connecting:
        return Kind::Connecting;
    case State::HostOffline:
    case State::HostNameResolutionFailed:
    case State::ServerNotRunning:
    case State::ConnectionFailed:
        return Kind::Offline;
    case State::AuthenticationFailed:
    case State::AccessControlFailed:
        return Kind::NotPaired;
    case State::Connected:
        return Kind::Connected;
    default:
        return Kind::NotMonitored;
    }
}

// The label is translated and the value escaped; each line starts with its own break so lines can
// be appended in any order.
QString line(const char* label, const QString& value)
{
    return QStringLiteral("<br>%1: %2").arg(tr(label), value.toHtmlEscaped());
}

}

LbxStatusProxyModel::LbxStatusProxyModel(QObject* parent) :
    QSortFilterProxyModel(parent)
{
}

QColor LbxStatusProxyModel::statusColor(const ComputerControlInterface::Pointer& controlInterface)
{
    switch (kindOf(controlInterface)) {
    case Kind::Connecting:
        return QColor(0xf9a825);
    case Kind::Offline:
        return QColor(0x757575);
    case Kind::NotPaired:
        return QColor(0xe53935);
    case Kind::Connected:
        return QColor(0x43a047);
    default:
        return QColor(0xbdbdbd);
    }
}

QString LbxStatusProxyModel::statusText(const ComputerControlInterface::Pointer& controlInterface)
{
    switch (kindOf(controlInterface)) {
    case Kind::Connecting:
        return tr("Connecting...");
    case Kind::Offline:
        return tr("Offline or Labrix not running");
    case Kind::NotPaired:
        return tr("Not paired with you - right-click > Invite");
    case Kind::Connected:
        return tr("Connected");
    default:
        return tr("Not monitored (tick the location)");
    }
}

QVariant LbxStatusProxyModel::data(const QModelIndex& index, int role) const
{
    if (!m_lookup || index.column() != 0 || (role != Qt::DecorationRole && role != Qt::ToolTipRole)) {
        return QSortFilterProxyModel::data(index, role);
    }

    // The row type comes from the source through TypeRole; locations and other non-host rows keep
    // their own icon and tooltip.
    const auto type = NetworkObject::Type(QSortFilterProxyModel::data(index, NetworkObjectModel::TypeRole).toInt());
    if (type != NetworkObject::Type::Host) {
        return QSortFilterProxyModel::data(index, role);
    }

    // The lookup may return a null pointer; kindOf then gives NotMonitored, and the login line
    // below is skipped.
    const auto controlInterface = m_lookup(QSortFilterProxyModel::data(index, NetworkObjectModel::UidRole).toUuid());

    if (role == Qt::DecorationRole) {
        return dotIcon(statusColor(controlInterface));
    }

    // Names, addresses and logins come from the network or the directory: all of them are text,
    // never markup.
    auto toolTip = QStringLiteral("<b>%1</b>").arg(QSortFilterProxyModel::data(index, Qt::DisplayRole).toString().toHtmlEscaped());
    toolTip += line("IP address", QSortFilterProxyModel::data(index, NetworkObjectModel::HostAddressRole).toString());
    const auto mac = QSortFilterProxyModel::data(index, NetworkObjectModel::MacAddressRole).toString();
    if (!mac.isEmpty()) {
        toolTip += line("MAC address", mac);
    }
    toolTip += line("Status", statusText(controlInterface));
    if (controlInterface && !controlInterface->userLoginName().isEmpty()) {
        toolTip += line("Logged on user", controlInterface->userLoginName());
    }
    return toolTip;
}
