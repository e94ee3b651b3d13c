#pragma once

#include <QHash>
#include <QImage>
#include <QPair>
#include <QSize>

#include "ComputerControlInterface.h"
#include "ComputerListModel.h"

class CorlanMaster;

// The flat list of the checked computers, one started interface per row in the computer
// manager's order. Interface signals become row updates naming only the roles they affect.
class ComputerControlListModel : public ComputerListModel
{
    Q_OBJECT
public:
    // Item-data roles beyond Qt's; 259 and 260 are not used.
    enum {
        UidRole = Qt::UserRole,
        StateRole,
        UserLoginNameRole,
        FramebufferRole = Qt::UserRole + 5,
        ControlInterfaceRole,
        // The uids of the features the computer reports active, drawn as icons over its picture.
        ActiveFeaturesRole
    };

    ComputerControlListModel(CorlanMaster* master, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Null for an index outside the list.
    ComputerControlInterface::Pointer computerControlInterface(const QModelIndex& index) const;

    const ComputerControlInterfaceList& computerControlInterfaces() const
    {
        return m_computerControlInterfaces;
    }

    QSize computerScreenSize() const
    {
        return m_computerScreenSize;
    }

    void reload();
    // Removes the rows of computers no longer listed and inserts the new ones, keeping the
    // interfaces of the others.
    void update();
    void updateComputerScreenSize();

    // Blurs the image in place with a box blur of the radius (three passes, close to a gaussian).
    static void blurImage(QImage& image, int radius);

Q_SIGNALS:
    void stateChanged(const QModelIndex& index);
    void activeFeaturesChanged(const QModelIndex& index);
    void computerScreenSizeChanged();

private:
    ComputerControlInterface::Pointer createInterface(const Computer& computer) const;
    void startComputerControlInterface(ComputerControlInterface* controlInterface);
    void stopComputerControlInterface(const ComputerControlInterface::Pointer& controlInterface);
    QModelIndex interfaceIndex(ComputerControlInterface* controlInterface) const;

    void updateState(const QModelIndex& index);
    void updateScreen(const QModelIndex& index);
    void updateActiveFeatures(const QModelIndex& index);
    void updateUser(const QModelIndex& index);
    void updateSessionInfo(const QModelIndex& index);
    void updateAccessControlDetails(const QModelIndex& index);

    double averageAspectRatio() const;
    QImage scaledIcon(const QImage& icon, QSize size) const;
    QImage computerDecorationRole(const ComputerControlInterface::Pointer& controlInterface) const;
    QString computerDisplayRole(const ComputerControlInterface::Pointer& controlInterface) const;
    QString computerToolTipRole(const ComputerControlInterface::Pointer& controlInterface) const;
    QString computerStateDescription(const ComputerControlInterface::Pointer& controlInterface) const;
    QString computerSortRole(const ComputerControlInterface::Pointer& controlInterface) const;
    QVariant uidRoleData(const ComputerControlInterface::Pointer& controlInterface) const;
    QString activeFeatures(const ComputerControlInterface::Pointer& controlInterface) const;

    CorlanMaster* const m_master;
    QImage m_iconHostOffline;
    QImage m_iconHostOnline;
    QImage m_iconHostNameResolutionFailed;
    QImage m_iconHostAccessDenied;
    QImage m_iconHostServiceError;
    QSize m_computerScreenSize{-1, -1};
    // The state icons scaled to the sizes asked for, by the icon's cache key and the size.
    mutable QHash<QPair<qint64, quint64>, QImage> m_scaledIcons;
    ComputerControlInterfaceList m_computerControlInterfaces;
};

