#pragma once

#include <QDialog>

#include <memory>

class LdapConfiguration;
class QDialogButtonBox;
class QTreeView;
class QVBoxLayout;

// Lets the administrator pick an entry or attribute of the configured server from a tree. Each
// browse builds its own model (and with it a connection) and drops it before returning.
class LdapBrowseDialog : public QDialog
{
    Q_OBJECT
public:
    explicit LdapBrowseDialog(const LdapConfiguration& configuration, QWidget* parent = nullptr);
    ~LdapBrowseDialog() override;

    // Each returns the chosen entry's full DN (or attribute name), or an empty text when the
    // dialog was not accepted.
    QString browseBaseDn(const QString& dn);
    QString browseDn(const QString& dn);
    QString browseAttribute(const QString& dn);

    QTreeView* treeView() const;
    QDialogButtonBox* buttonBox() const;

private:
    struct Form
    {
        QVBoxLayout* vboxLayout{nullptr};
        QTreeView* treeView{nullptr};
        QDialogButtonBox* buttonBox{nullptr};
    };

    QString browse(int mode, const QString& dn, bool expand);

    const std::unique_ptr<Form> m_ui;
    const LdapConfiguration& m_configuration;
};
