#pragma once

#include <QDialog>
#include <QSortFilterProxyModel>

#include "NetworkObjectFilterProxyModel.h"

class QDialogButtonBox;
class QLineEdit;
class QTreeView;

// Lets the teacher pick one location of the directory (computers are not listed), sorted by name,
// with a search; the first row is always the current one.
class LocationDialog : public QDialog
{
    Q_OBJECT
public:
    LocationDialog(QAbstractItemModel* networkObjectModel, QWidget* parent);
    ~LocationDialog() override;

    QString selectedLocation() const
    {
        return m_selectedLocation;
    }

public Q_SLOTS:
    void updateSearchFilter();
    void updateSelection(const QModelIndex& current, const QModelIndex& previous);

private:
    struct Form
    {
        QLineEdit* filterLineEdit = nullptr;
        QTreeView* treeView = nullptr;
        QDialogButtonBox* buttonBox = nullptr;
    };

    Form* m_form;
    QSortFilterProxyModel m_sortFilterProxyModel;
    NetworkObjectFilterProxyModel m_networkObjectFilterProxyModel;
    QString m_selectedLocation;
};
