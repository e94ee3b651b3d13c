#include <QDialogButtonBox>
#include <QTreeView>
#include <QVBoxLayout>

#include "LdapBrowseDialog.h"
#include "LdapBrowseModel.h"

LdapBrowseDialog::LdapBrowseDialog(const LdapConfiguration& configuration, QWidget* parent) :
    QDialog(parent),
    m_ui(std::make_unique<Form>()),
    m_configuration(configuration)
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("LdapBrowseDialog"));
    }
    resize(600, 800);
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
    if (mode == LdapBrowseModel::BrowseObjects) {
        expand = dn.toLower() == model->baseDn().toLower();
    }

    m_ui->treeView->setModel(model.get());

    if (!dn.isEmpty()) {
        const auto index = model->dnToIndex(dn);
        m_ui->treeView->selectionModel()->setCurrentIndex(index, QItemSelectionModel::SelectCurrent);
        if (expand) {
            m_ui->treeView->expand(index);
        }
    }

    QString result;
    if (exec() == QDialog::Accepted) {
        result = m_ui->treeView->currentIndex().data(LdapBrowseModel::ItemNameRole).toString();
    }

    auto* selection = m_ui->treeView->selectionModel();
    m_ui->treeView->setModel(nullptr);
    delete selection;
    return result;
}
