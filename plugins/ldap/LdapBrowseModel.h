#pragma once

#include <QAbstractItemModel>
#include <QIcon>

#include <memory>

class LdapClient;
class LdapConfiguration;
class QThread;

// Asks the server for the browse model on a thread of its own: its connection is made, used and
// dropped there, so a slow or hung server never holds the window.
class LdapBrowseLoader : public QObject
{
    Q_OBJECT
public:
    explicit LdapBrowseLoader(const LdapConfiguration& configuration);
    ~LdapBrowseLoader() override;

    void loadRoot(int mode, const QString& configuredBaseDn);
    void loadChildren(quintptr node, const QString& dn, bool withAttributes);

Q_SIGNALS:
    void rootLoaded(const QStringList& topEntries, const QString& baseDn, const QString& error);
    void childrenLoaded(quintptr node, const QStringList& dns, const QStringList& attributes, const QString& error);

private:
    LdapClient& client();
    // The client's error when a query since the count failed; empty otherwise.
    QString failure(int failuresBefore);

    const LdapConfiguration& m_configuration;
    std::unique_ptr<LdapClient> m_client;
};

// The directory of the configured server as a tree that loads the children of an entry only when
// a view first asks for them. One model serves one browse: it never refreshes or forgets a level.
// Every load runs off the window's thread; a load that failed shows a row with the error under
// its entry until it is retried.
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
    // True on the row that stands for a failed load.
    static constexpr int StatusRole = Qt::UserRole + 2;

    // Starts connecting to the server and loading the top entries.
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

    // True while a load runs.
    bool isLoading() const
    {
        return m_pendingLoads > 0;
    }
    // The error of the entry's last load (the entry itself or its status row); empty when none failed.
    QString loadError(const QModelIndex& index) const;
    // Loads a failed level again (the entry itself or its status row); false when it had not failed.
    bool retry(const QModelIndex& index);

    // Finds the item of the DN or of its deepest ancestor in the tree, loading levels on the way,
    // and reports it through located (invalid when not even the top RDN matches).
    void locate(const QString& dn);
    bool isLocating() const
    {
        return m_locate.active;
    }
    // The same, waiting for the answer (the event loop keeps running meanwhile).
    QModelIndex dnToIndex(const QString& dn);

    // The base DN as the client found it; known once the top entries have loaded.
    QString baseDn() const
    {
        return m_baseDn;
    }

    // The top entries made from naming contexts: duplicates gone, contexts below another context
    // dropped, sorted.
    static QStringList pruneNamingContexts(const QStringList& namingContexts);

Q_SIGNALS:
    void loadingChanged(bool loading);
    void located(const QModelIndex& index);

private:
    enum NodeType {
        RootNode,
        DnNode,
        AttributeNode,
        StatusNode
    };

    enum class LoadState {
        Unloaded,
        Loading,
        Loaded,
        Failed
    };

    struct Node
    {
        Node(Node* parentNode, const QString& nodeName, NodeType nodeType, bool isPopulated) :
            parent(parentNode),
            name(nodeName),
            type(nodeType),
            state(isPopulated ? LoadState::Loaded : LoadState::Unloaded)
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
        LoadState state;
        QString error;
    };

    struct Locate
    {
        bool active{false};
        QStringList remaining;
        QStringList taken;
        Node* node{nullptr};
        QModelIndex index;
    };

    void startLoad(Node* node);
    void onRootLoaded(const QStringList& topEntries, const QString& baseDn, const QString& error);
    void onChildrenLoaded(quintptr nodeId, const QStringList& dns, const QStringList& attributes, const QString& error);
    // Replaces the status row of a node that has finished loading with the rows loaded.
    void finishLoad(Node* node, const QList<Node*>& children, const QString& error);
    void addStatusRow(Node* node, const QModelIndex& parent);
    void removeStatusRow(Node* node, const QModelIndex& parent);
    void changePendingLoads(int delta);
    void continueLocate();
    QModelIndex toIndex(Node* node) const;
    Node* toNode(const QModelIndex& index) const;

    const int m_mode;
    const QString m_configuredBaseDn;
    QThread* m_thread;
    LdapBrowseLoader* m_loader;
    Node* m_root;
    QString m_baseDn;
    int m_pendingLoads{0};
    Locate m_locate;
    const QIcon m_dnIcon;
    const QIcon m_ouIcon;
    const QIcon m_attributeIcon;
};
