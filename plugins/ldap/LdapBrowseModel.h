#pragma once

#include <QAbstractItemModel>
#include <QIcon>

class LdapClient;
class LdapConfiguration;

// The directory of the configured server as a tree that loads the children of an entry only when
// a view first asks for them. One model serves one browse: it never refreshes or forgets a level.
class LdapBrowseModel : public QAbstractItemModel
{
    Q_OBJECT
public:
    enum Mode {
        BrowseBaseDN,
        BrowseObjects,
        BrowseAttributes
    };
    Q_ENUM(Mode)

    static constexpr int ItemNameRole = Qt::UserRole + 1;

    // Connects to the server and loads the top entries at once.
    LdapBrowseModel(int mode, const LdapConfiguration& configuration, QObject* parent = nullptr);
    ~LdapBrowseModel() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    void fetchMore(const QModelIndex& parent) override;
    bool canFetchMore(const QModelIndex& parent) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The item of the DN or of its deepest ancestor in the tree (loading levels on the way);
    // invalid when not even the top RDN matches.
    QModelIndex dnToIndex(const QString& dn);

    QString baseDn() const;

    // The top entries made from naming contexts: duplicates gone, contexts below another context
    // dropped, sorted.
    static QStringList pruneNamingContexts(const QStringList& namingContexts);

private:
    enum NodeType {
        RootNode,
        DnNode,
        AttributeNode
    };

    struct Node
    {
        Node(Node* parentNode, const QString& nodeName, NodeType nodeType, bool isPopulated) :
            parent(parentNode), name(nodeName), type(nodeType), populated(isPopulated)
        {
        }
        ~Node()
        {
            qDeleteAll(children);
        }
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        Node* parent;
        QList<Node*> children;
        QString name;
        NodeType type;
        bool populated;
    };

    // Top entries: the configured base DN, or the server's naming contexts.
    void populateRoot(const QString& configuredBaseDn);
    Node* toNode(const QModelIndex& index) const;

    const int m_mode;
    LdapClient* m_client;
    Node* m_root;
    const QIcon m_dnIcon;
    const QIcon m_ouIcon;
    const QIcon m_attributeIcon;
};
