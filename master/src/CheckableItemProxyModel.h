#pragma once

#include <QHash>
#include <QIdentityProxyModel>
#include <QJsonArray>
#include <QUuid>

// Tri-state check boxes on the first column of a tree whose items carry a uid. The states are
// kept by uid, so they survive removal and re-insertion, filtering and lazy loading of rows;
// checking an item checks everything below it (loading it first), and a parent shows whether all,
// none or some of its children are checked.
class CheckableItemProxyModel : public QIdentityProxyModel
{
    Q_OBJECT
public:
    explicit CheckableItemProxyModel(int uidRole, QObject* parent = nullptr);

    // Items whose data of the role equals the value get no check box.
    void setException(int exceptionRole, const QVariant& exceptionData);

    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // The checked items that the model holds, as uid texts with braces.
    QJsonArray saveStates();
    // Replaces all states with "checked" for the given uids.
    void loadStates(const QJsonArray& data);

    QUuid uid(const QModelIndex& index) const;

private:
    Qt::CheckState checkState(const QModelIndex& index) const;
    bool setCheckState(const QModelIndex& index, Qt::CheckState checkState);
    bool setChildData(const QModelIndex& parent, Qt::CheckState checkState);
    void setParentData(const QModelIndex& index, Qt::CheckState checkState);
    void updateNewRows(const QModelIndex& parent, int first, int last);
    QModelIndex findUid(const QUuid& uid, const QModelIndex& parent = {}) const;

    const int m_uidRole;
    int m_exceptionRole{-1};
    QVariant m_exceptionData;
    QHash<QUuid, Qt::CheckState> m_checkStates;
};
