/*
 * Builds a dialog with a tree view above OK and Cancel, and uses it for modal picks from the
 * directory. Each browse call puts a fresh LdapBrowseModel on the tree. It ties the tree's
 * activation and expansion to the model's retry, and the model's loading state to a busy cursor.
 * It can also ask the model to locate and select a starting DN, then runs exec(). After the dialog
 * closes it reads the current item's name, undoes the wiring and takes the model off the view, so
 * the same dialog can browse again with a new model.
 */
#include <QDialogButtonBox>
#include <QTreeView>
#include <QVBoxLayout>

#include "LdapBrowseDialog.h"
#include "LdapBrowseModel.h"
#include "ScreenFit.h"

LdapBrowseDialog::LdapBrowseDialog(const LdapConfiguration& configuration, QWidget* parent) :
    QDialog(parent),
    m_ui(std::make_unique<Form>()),
    m_configuration(configuration)
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("LdapBrowseDialog"));
    }
    // Tall where the screen allows; a smaller screen gets what it has, frame included, so that
    // OK and Cancel stay on it.
    resize(600, 800);
    ScreenFit::watch(this);
    setWindowTitle(tr("Browse LDAP"));

    m_ui->vboxLayout = new QVBoxLayout(this);
    m_ui->vboxLayout->setObjectName(QStringLiteral("vboxLayout"));

    m_ui->treeView = new QTreeView(this);
    m_ui->treeView->setObjectName(QStringLiteral("treeView"));
    m_ui->treeView->setIconSize(QSize(32, 32));
    m_ui->treeView->setUniformRowHeights(true);
    m_ui->treeView->setAnimated(true);
    m_ui->treeView->setHeaderHidden(true);
    m_ui->vboxLayout->addWidget(m_ui->treeView);

    m_ui->buttonBox = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ui->buttonBox->setObjectName(QStringLiteral("buttonBox"));
    m_ui->vboxLayout->addWidget(m_ui->buttonBox);

    connect(m_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

LdapBrowseDialog::~LdapBrowseDialog() = default;

QTreeView* LdapBrowseDialog::treeView() const
{
    return m_ui->treeView;
}

QDialogButtonBox* LdapBrowseDialog::buttonBox() const
{
    return m_ui->buttonBox;
}

QString LdapBrowseDialog::browseBaseDn(const QString& dn)
{
    return browse(LdapBrowseModel::BrowseBaseDN, dn, false);
}

QString LdapBrowseDialog::browseDn(const QString& dn)
{
    return browse(LdapBrowseModel::BrowseObjects, dn, true);
}

QString LdapBrowseDialog::browseAttribute(const QString& dn)
{
    return browse(LdapBrowseModel::BrowseAttributes, dn, true);
}

QString LdapBrowseDialog::browse(int mode, const QString& dn, bool expand)
{
    // The view must let go of the model before the model (and its connection) goes.
    const std::unique_ptr<LdapBrowseModel> model(new LdapBrowseModel(mode, m_configuration, this));
    m_ui->treeView->setModel(model.get());

    // Loads run off the window's thread: the tree shows a busy cursor while one runs, a failed
    // level shows its error in a row of its own, and opening the level again or activating that
    // row tries again.
    const auto showLoading = [this](bool loading) {
        if (loading) {
            m_ui->treeView->setCursor(Qt::BusyCursor);
        } else {
            m_ui->treeView->unsetCursor();
        }
    };
    // The root load began in the model's constructor, before the connection below existed, so any
    // loadingChanged it sent then was missed and the cursor is set by hand once.
    showLoading(model->isLoading());
    // Activation and expansion both go to retry, which does nothing unless the node, or the parent
    // of an activated status row, has failed, so expanding a loaded level has no effect.
    const QList<QMetaObject::Connection> connections{
        connect(model.get(), &LdapBrowseModel::loadingChanged, this, showLoading),
        connect(m_ui->treeView, &QTreeView::activated, model.get(),
                [model = model.get()](const QModelIndex& index) { model->retry(index); }),
        connect(m_ui->treeView, &QTreeView::expanded, model.get(),
                [model = model.get()](const QModelIndex& index) { model->retry(index); }),
    };

    // This connection is not kept in the list: its sender is the model, so it ends when the model
    // is deleted on return. It is made before locate because locate can send located before it
    // returns, when nothing has to be loaded first.
    if (!dn.isEmpty()) {
        connect(model.get(), &LdapBrowseModel::located, this, [this, model = model.get(), mode, dn, expand](const QModelIndex& index) {
            // In the objects mode the expand flag is overridden: the located entry is opened only
            // when it is the base DN the model reports, compared without case.
            bool expandFound = expand;
            if (mode == LdapBrowseModel::BrowseObjects) {
                expandFound = dn.toLower() == model->baseDn().toLower();
            }
            m_ui->treeView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::SelectCurrent);
            if (expandFound) {
                m_ui->treeView->expand(index);
            }
        });
        model->locate(dn);
    }

    QString result;
    if (exec() == QDialog::Accepted) {
        // A status row, or no current item, has no ItemNameRole value, which gives the same empty
        // text as Cancel.
        result = m_ui->treeView->currentIndex().data(LdapBrowseModel::ItemNameRole).toString();
    }

    for (const auto& connection : connections) {
        disconnect(connection);
    }
    // A load may still be running, and its loadingChanged can no longer arrive once the
    // connections are gone, so the busy cursor is cleared here.
    m_ui->treeView->unsetCursor();
    // setModel replaces the selection model without deleting the old one, so it is taken before
    // and deleted after; otherwise each browse would leave one behind.
    auto* selection = m_ui->treeView->selectionModel();
    m_ui->treeView->setModel(nullptr);
    delete selection;
    return result;
}
