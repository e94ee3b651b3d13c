/*
 * Builds the location picker in code: a filter line, a tree and OK/Cancel buttons stacked in one
 * grid column. The directory model first passes through a network-object filter that drops
 * computers. It then passes through a sort/filter proxy that sorts by the first column and matches
 * the typed text case-insensitively as a regular expression. Each change of the filter expands the
 * tree and makes the first visible row current. Each change of the current row stores its text,
 * which selectedLocation returns after the dialog closes.
 */
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QTreeView>

#include "LocationDialog.h"

LocationDialog::LocationDialog(QAbstractItemModel* networkObjectModel, QWidget* parent) :
    QDialog(parent),
    m_form(new Form),
    m_sortFilterProxyModel(this),
    m_networkObjectFilterProxyModel(this)
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("LocationDialog"));
    }
    setMinimumSize(640, 480);
    setWindowTitle(tr("Select location"));
    auto* layout = new QGridLayout(this);
    layout->setObjectName(QStringLiteral("gridLayout"));
    m_form->filterLineEdit = new QLineEdit(this);
    m_form->filterLineEdit->setObjectName(QStringLiteral("filterLineEdit"));
    m_form->filterLineEdit->setPlaceholderText(tr("enter search filter..."));
    m_form->treeView = new QTreeView(this);
    m_form->treeView->setObjectName(QStringLiteral("treeView"));
    m_form->treeView->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    m_form->buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    m_form->buttonBox->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(m_form->filterLineEdit, 0, 0);
    layout->addWidget(m_form->treeView, 1, 0);
    layout->addWidget(m_form->buttonBox, 2, 0);

    connect(m_form->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_form->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_form->filterLineEdit, &QLineEdit::textChanged, this, &LocationDialog::updateSearchFilter);
    // Return in the filter accepts whatever row the filter just made current, so typing a unique
    // fragment and pressing Return picks that location.
    connect(m_form->filterLineEdit, &QLineEdit::returnPressed, this, &QDialog::accept);

    // Computers are removed before sorting and text filtering, so the search runs only over
    // location rows.
    m_networkObjectFilterProxyModel.setSourceModel(networkObjectModel);
    m_networkObjectFilterProxyModel.setComputersExcluded(true);

    m_sortFilterProxyModel.setSourceModel(&m_networkObjectFilterProxyModel);
    // Recursive filtering keeps a parent location visible when only one of its descendants
    // matches, so deep matches stay reachable in the tree.
    m_sortFilterProxyModel.setRecursiveFilteringEnabled(true);
    m_sortFilterProxyModel.setFilterCaseSensitivity(Qt::CaseInsensitive);
    m_sortFilterProxyModel.sort(0, Qt::AscendingOrder);

    m_form->treeView->setModel(&m_sortFilterProxyModel);

    // A tree view creates its selection model in setModel, so this connection can only be made
    // after the model is set.
    connect(m_form->treeView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &LocationDialog::updateSelection);
    connect(m_form->treeView, &QTreeView::activated, this, &QDialog::accept);

    // Runs once with the empty text, so the tree starts expanded and the first row is already
    // current; accepting at once then still yields a location.
    updateSearchFilter();
}

LocationDialog::~LocationDialog()
{
    // Only the Form struct is freed here; its widgets were created with the dialog as parent and
    // Qt deletes them with it.
    delete m_form;
}

void LocationDialog::updateSearchFilter()
{
    m_form->treeView->expandAll();
    // An invalid pattern matches nothing, which QRegularExpression already does.
    m_sortFilterProxyModel.setFilterRegularExpression(m_form->filterLineEdit->text());
    // With nothing matching, index(0, 0) is invalid, the current index is cleared and
    // updateSelection stores an empty string.
    m_form->treeView->selectionModel()->setCurrentIndex(m_sortFilterProxyModel.index(0, 0),
                                                         QItemSelectionModel::ClearAndSelect);
}

// The result is the display text of the current item, not an id; an invalid index leaves an empty
// string.
void LocationDialog::updateSelection(const QModelIndex& current, const QModelIndex& previous)
{
    Q_UNUSED(previous)
    m_selectedLocation = current.isValid() ? m_sortFilterProxyModel.data(current).toString() : QString();
}
