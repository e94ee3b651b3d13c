#pragma once

#include <QPersistentModelIndex>
#include <QTimer>
#include <QWidget>

#include "LbxStatusProxyModel.h"

class ComputerManager;
class QLineEdit;
class QPushButton;
class QToolButton;
class QTreeView;
class QVBoxLayout;

// The side panel in which the teacher chooses the locations and computers to monitor: the
// directory tree with check boxes, status dots and tool tips, a search, adding locations and
// computers (by scan and invitation or by hand), removing computers from the internal directory
// and saving the computer and user list.
class ComputerSelectPanel : public QWidget
{
    Q_OBJECT
public:
    ComputerSelectPanel(ComputerManager& computerManager, QWidget* parent = nullptr);
    ~ComputerSelectPanel() override;

    void setComputerLookup(const LbxStatusProxyModel::ComputerLookup& lookup);

    bool eventFilter(QObject* watched, QEvent* event) override;
    // Wide enough for the tree's columns next to a vertical scroll bar.
    QSize sizeHint() const override;

    void showContextMenu(const QPoint& position);
    void removeFromLocation(const QModelIndex& index);
    void openConnectDialog(const QStringList& addresses);
    void addComputerManually();
    void fetchRecursively(const QModelIndex& index);

    QTreeView* treeView() const;
    LbxStatusProxyModel* statusModel() const
    {
        return m_statusModel;
    }

    // Whether the text names a computer: an IP address or a host name.
    static bool isValidAddress(const QString& address);
    // Six pairs of hexadecimal digits, separated by colons or dashes.
    static bool isValidMacAddress(const QString& mac);

Q_SIGNALS:
    void computersChanged();

public Q_SLOTS:
    void addLocation();
    void removeLocation();
    void saveList();
    void updateFilter();

private:
    struct Form
    {
        QVBoxLayout* vboxLayout = nullptr;
        QTreeView* treeView = nullptr;
        QLineEdit* filterLineEdit = nullptr;
        QPushButton* addLocationButton = nullptr;
        QPushButton* saveListButton = nullptr;
    };

    void setupForm();
    void expandLocations();
    // False, with a message, when the stored list is in a form that cannot be rewritten.
    bool storedListWritable(const QString& title);

    Form* m_form;
    ComputerManager& m_computerManager;
    LbxStatusProxyModel* m_statusModel;
    QString m_previousFilter;
    // Kept as indexes of the source model: the search re-lays out the status model itself.
    QList<QPersistentModelIndex> m_expandedTopLevelRows;
    QTimer m_repaintTimer;
};
