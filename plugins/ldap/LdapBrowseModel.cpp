/*
 * Feeds a tree view with directory entries loaded level by level on a worker thread.
 * LdapBrowseModel keeps a tree of Node objects under a hidden root; fetchMore, retry and locate
 * call startLoad, which marks the node Loading and queues a call to the LdapBrowseLoader on its
 * own QThread. The loader queries through its LdapClient and sends the answer back as a signal;
 * onRootLoaded and onChildrenLoaded turn it into nodes, and finishLoad inserts them, records a
 * failure as a status row, keeps the pending-load count behind loadingChanged and resumes a
 * waiting locate. The loader gets nodes only as numbers and never reads the tree.
 */
#include <QApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QStyle>
#include <QThread>

#include "LdapBrowseModel.h"
#include "LdapClient.h"
#include "LdapConfiguration.h"
#include "LdapResources.h"

LdapBrowseLoader::LdapBrowseLoader(const LdapConfiguration& configuration) :
    m_configuration(configuration)
{
}

LdapBrowseLoader::~LdapBrowseLoader() = default;

LdapClient& LdapBrowseLoader::client()
{
    // Made on first use, so that connecting and binding happen on the loader's thread too.
    if (!m_client) {
        m_client = std::make_unique<LdapClient>(m_configuration, QUrl());
    }
    return *m_client;
}

// Reports lastFailure only when the count of failed queries grew since failuresBefore, so a
// failure left from an earlier load is not blamed on this one; empty means success. client() must
// have been called first.
QString LdapBrowseLoader::failure(int failuresBefore)
{
    if (m_client->failedQueries() == failuresBefore) {
        return {};
    }
    return m_client->lastFailure();
}

void LdapBrowseLoader::loadRoot(int mode, const QString& configuredBaseDn)
{
    auto& ldap = client();
    const auto failuresBefore = ldap.failedQueries();
    QStringList topEntries;
    // A configured base DN becomes the only top entry, except when the base DN itself is being
    // chosen; then the naming contexts, asked for in three ways, are merged and pruned.
    if (!configuredBaseDn.isEmpty() && mode != LdapBrowseModel::BrowseBaseDN) {
        topEntries.append(configuredBaseDn);
    } else {
        QStringList contexts;
        contexts += ldap.queryNamingContexts();
        contexts += ldap.queryNamingContexts(QStringLiteral("namingContexts"));
        contexts += ldap.queryNamingContexts(QStringLiteral("defaultNamingContext"));
        topEntries = LdapBrowseModel::pruneNamingContexts(contexts);
    }
    // Sent along with the top entries; onRootLoaded keeps it as the model's base DN.
    const auto baseDn = ldap.baseDn();
    Q_EMIT rootLoaded(topEntries, baseDn, failure(failuresBefore));
}

void LdapBrowseLoader::loadChildren(quintptr node, const QString& dn, bool withAttributes)
{
    auto& ldap = client();
    const auto failuresBefore = ldap.failedQueries();
    QStringList dns;
    QStringList attributes;
    {
        // A server that stopped answering is waited for once per level, not once per query.
        const LdapClient::Batch batch(ldap);
        dns = ldap.queryDistinguishedNames(dn, QString(), LdapClient::Scope::One);
        // Case-sensitive sorting puts upper-case names before lower-case ones.
        dns.sort(Qt::CaseSensitive);
        if (withAttributes) {
            attributes = ldap.queryObjectAttributes(dn);
            attributes.sort(Qt::CaseSensitive);
        }
    }
    // The node number comes back unchanged, so the model can tell which node the answer belongs
    // to.
    Q_EMIT childrenLoaded(node, dns, attributes, failure(failuresBefore));
}

LdapBrowseModel::LdapBrowseModel(int mode, const LdapConfiguration& configuration, QObject* parent) :
    QAbstractItemModel(parent),
    m_mode(mode),
    m_configuredBaseDn(configuration.baseDN()),
    m_thread(new QThread),
    m_loader(new LdapBrowseLoader(configuration)),
    m_root(new Node(nullptr, QString(), RootNode, false)),
    m_dnIcon((ensureLdapResources(), QIcon(QStringLiteral(":/core/document-open.png")))),
    m_ouIcon(QStringLiteral(":/ldap/folder-stash.png")),
    m_attributeIcon(QStringLiteral(":/ldap/attribute.png"))
{
    m_thread->setObjectName(QStringLiteral("LdapBrowseLoader"));
    // An object with a parent cannot be moved to another thread, so the loader and the thread have
    // none and are deleted through finished instead of by the model.
    m_loader->moveToThread(m_thread);
    // The thread and its loader outlive the model while a query still waits for the server; they
    // go as soon as it has returned.
    connect(m_thread, &QThread::finished, m_loader, &QObject::deleteLater);
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    // The loader lives on the other thread, so these answers arrive queued on the model's thread,
    // where all row changes are made.
    connect(m_loader, &LdapBrowseLoader::rootLoaded, this, &LdapBrowseModel::onRootLoaded);
    connect(m_loader, &LdapBrowseLoader::childrenLoaded, this, &LdapBrowseModel::onChildrenLoaded);
    m_thread->start();

    // The root load starts at once, so the pending-load count is already one when the constructor
    // returns.
    startLoad(m_root);
}

LdapBrowseModel::~LdapBrowseModel()
{
    // Dropping the connections first keeps an answer still on its way from reaching
    // onChildrenLoaded, which would turn a deleted node's address back into a pointer.
    disconnect(m_loader, nullptr, this, nullptr);
    // quit ends the thread's loop only after a running query returns; the model does not wait for
    // it.
    m_thread->quit();
    delete m_root;
}

QStringList LdapBrowseModel::pruneNamingContexts(const QStringList& namingContexts)
{
    QStringList entries = namingContexts;
    // Example: [dc=a,dc=b; ou=x,dc=a,dc=b; cn=c; dc=a,dc=b] loses the duplicate, then
    // ou=x,dc=a,dc=b matches .*,dc=a,dc=b and is emptied, leaving [cn=c, dc=a,dc=b] after sorting.
    // The match is case-sensitive.
    entries.removeDuplicates();

    // An entry below another naming context ends in a comma and that context. The context is
    // directory text: it is matched literally and only at the end, so its characters never act
    // as pattern syntax and a context that merely occurs inside another entry leaves it whole.
    for (int i = 0; i < entries.size(); ++i) {
        const QString context = entries.at(i);
        // Entries emptied by an earlier context are skipped; an empty context would give the
        // pattern .*, and empty every entry that holds a comma.
        if (context.isEmpty()) {
            continue;
        }
        const QRegularExpression below(
            QRegularExpression::anchoredPattern(QStringLiteral(".*,") + QRegularExpression::escape(context)),
            QRegularExpression::DotMatchesEverythingOption);
        for (auto& entry : entries) {
            entry.replace(below, QString());
        }
    }

    // Drops the entries emptied above and any empty context that was received.
    entries.removeAll(QString());
    entries.sort(Qt::CaseSensitive);
    return entries;
}

void LdapBrowseModel::changePendingLoads(int delta)
{
    // loadingChanged is sent only when isLoading() changes, not for each load begun or ended.
    const bool wasLoading = isLoading();
    m_pendingLoads += delta;
    if (wasLoading != isLoading()) {
        Q_EMIT loadingChanged(isLoading());
    }
}

QModelIndex LdapBrowseModel::toIndex(Node* node) const
{
    // The root and any node without a parent have no index.
    if (node == nullptr || node == m_root || node->parent == nullptr) {
        return {};
    }
    // The row is found by a linear search of the parent's children.
    return createIndex(int(node->parent->children.indexOf(node)), 0, node);
}

void LdapBrowseModel::addStatusRow(Node* node, const QModelIndex& parent)
{
    // The status row goes last, after whatever rows came before the failure.
    const auto row = int(node->children.size());
    beginInsertRows(parent, row, row);
    node->children.append(new Node(node, QString(), StatusNode, true));
    endInsertRows();
}

void LdapBrowseModel::removeStatusRow(Node* node, const QModelIndex& parent)
{
    // Runs backwards so that removing a row does not shift the rows still to be checked; every
    // status row is removed, not only the first.
    for (int row = int(node->children.size()) - 1; row >= 0; --row) {
        if (node->children.at(row)->type == StatusNode) {
            beginRemoveRows(parent, row, row);
            delete node->children.takeAt(row);
            endRemoveRows();
        }
    }
}

void LdapBrowseModel::startLoad(Node* node)
{
    // Rows change only when the answer has come: a view may ask for a load while it handles
    // another change of rows.
    node->state = LoadState::Loading;
    // Clearing the error and sending dataChanged make the tooltip show Loading… instead of an old
    // failure.
    node->error.clear();
    changePendingLoads(1);
    const auto index = toIndex(node);
    if (index.isValid()) {
        Q_EMIT dataChanged(index, index);
    }

    // The lambdas capture copies and the node's address only as a number, so the loader thread
    // never reads the tree, which the model's thread changes.
    auto* loader = m_loader;
    if (node == m_root) {
        QMetaObject::invokeMethod(
            loader, [loader, mode = m_mode, baseDn = m_configuredBaseDn]() { loader->loadRoot(mode, baseDn); },
            Qt::QueuedConnection);
    } else {
        QMetaObject::invokeMethod(
            loader,
            [loader, id = quintptr(node), dn = node->name, attributes = m_mode == BrowseAttributes]() {
                loader->loadChildren(id, dn, attributes);
            },
            Qt::QueuedConnection);
    }
}

void LdapBrowseModel::onRootLoaded(const QStringList& topEntries, const QString& baseDn, const QString& error)
{
    m_baseDn = baseDn;

    // Each top entry as a chain of items down from its top RDN.
    QList<Node*> children;
    // Example: ou=x,dc=a,dc=b is walked from its end: a node dc=b, below it dc=a,dc=b, below that
    // ou=x,dc=a,dc=b. Only the top node goes to finishLoad; the nodes below it are linked directly
    // because the view cannot reach them yet, so no row signals are owed.
    for (const auto& entry : topEntries) {
        const auto parts = entry.split(QLatin1Char(','));
        Node* top = nullptr;
        Node* node = m_root;
        QString name;
        for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
            name = name.isEmpty() && it == parts.crbegin() ? *it : *it + QLatin1Char(',') + name;
            auto* child = new Node(node, name, DnNode, false);
            if (top == nullptr) {
                top = child;
            } else {
                node->children.append(child);
            }
            node = child;
        }
        if (top) {
            children.append(top);
        }
    }
    finishLoad(m_root, children, error);
}

void LdapBrowseModel::onChildrenLoaded(quintptr nodeId, const QStringList& dns, const QStringList& attributes,
                                       const QString& error)
{
    // Nodes live as long as the model, and only a loading node has a load on its way.
    auto* node = reinterpret_cast<Node*>(nodeId);
    // Entries come before attributes, each in the loader's sorted order.
    QList<Node*> children;
    for (const auto& dn : dns) {
        children.append(new Node(node, dn, DnNode, false));
    }
    for (const auto& attribute : attributes) {
        children.append(new Node(node, attribute, AttributeNode, true));
    }
    finishLoad(node, children, error);
}

void LdapBrowseModel::finishLoad(Node* node, const QList<Node*>& children, const QString& error)
{
    const auto parent = toIndex(node);
    // Any status row is taken out first, so a node never shows more than the one added below.
    removeStatusRow(node, parent);

    // What came before a failure is shown with it: the status row says that it is not all.
    if (!children.isEmpty()) {
        const auto first = int(node->children.size());
        beginInsertRows(parent, first, first + int(children.size()) - 1);
        for (auto* child : children) {
            child->parent = node;
            node->children.append(child);
        }
        endInsertRows();
    }

    if (error.isEmpty()) {
        node->state = LoadState::Loaded;
    } else {
        node->state = LoadState::Failed;
        node->error = error;
        addStatusRow(node, parent);
        if (parent.isValid()) {
            // The parent row's tooltip now shows the failure; the root has no row to update.
            Q_EMIT dataChanged(parent, parent);
        }
    }
    // The count drops only after the rows are in, so loadingChanged(false) comes once the view can
    // show them.
    changePendingLoads(-1);

    // Only the node the locate waits for resumes it; other loads that end meanwhile do not.
    if (m_locate.active && m_locate.node == node) {
        continueLocate();
    }
}

QString LdapBrowseModel::loadError(const QModelIndex& index) const
{
    // An invalid index means the root, so this also reports a failure of the top level.
    auto* node = toNode(index);
    if (node->type == StatusNode) {
        node = node->parent;
    }
    return node->state == LoadState::Failed ? node->error : QString();
}

bool LdapBrowseModel::retry(const QModelIndex& index)
{
    // Called for any activated or expanded index: a status row stands for its parent, and a node
    // that has not failed is left alone and gives false.
    auto* node = toNode(index);
    if (node->type == StatusNode) {
        node = node->parent;
    }
    if (node->state != LoadState::Failed) {
        return false;
    }
    // A failed level that held a few entries before the failure is loaded anew, in whole.
    const auto parent = toIndex(node);
    // The partial rows and the status row are all removed, so the reload starts from an empty
    // level.
    if (!node->children.isEmpty()) {
        beginRemoveRows(parent, 0, int(node->children.size()) - 1);
        qDeleteAll(node->children);
        node->children.clear();
        endRemoveRows();
    }
    startLoad(node);
    return true;
}

LdapBrowseModel::Node* LdapBrowseModel::toNode(const QModelIndex& index) const
{
    // An invalid index stands for the hidden root, which is how the top level is addressed.
    if (index.isValid()) {
        return static_cast<Node*>(index.internalPointer());
    }
    return m_root;
}

QModelIndex LdapBrowseModel::index(int row, int column, const QModelIndex& parent) const
{
    // Only column 0 has children, and each row has one column.
    if (parent.isValid() && parent.column() > 0) {
        return {};
    }
    const auto* node = toNode(parent);
    if (row < 0 || row >= node->children.size() || column < 0 || column >= 1) {
        return {};
    }
    return createIndex(row, column, node->children.at(row));
}

QModelIndex LdapBrowseModel::parent(const QModelIndex& child) const
{
    if (!child.isValid()) {
        return {};
    }
    const auto* node = toNode(child);
    auto* parentNode = node->parent;
    if (parentNode == nullptr || parentNode == m_root) {
        return {};
    }
    const auto* grandParent = parentNode->parent;
    // The parent is not the root here, so it has a grandparent, and its row is its place among the
    // grandparent's children.
    return createIndex(int(grandParent->children.indexOf(parentNode)), 0, parentNode);
}

int LdapBrowseModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0) {
        return 0;
    }
    return int(toNode(parent)->children.size());
}

int LdapBrowseModel::columnCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent)
    return 1;
}

bool LdapBrowseModel::hasChildren(const QModelIndex& parent) const
{
    // The root always reports children, so the view asks for its rows.
    if (!parent.isValid()) {
        return true;
    }
    if (parent.column() > 0) {
        return false;
    }
    const auto* node = toNode(parent);
    // A level not yet loaded or still loading shows an expander, and a loaded empty level does
    // not. A failed level has at least its status row.
    return node->state == LoadState::Unloaded || node->state == LoadState::Loading || !node->children.isEmpty();
}

QVariant LdapBrowseModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) {
        return {};
    }
    const auto* node = toNode(index);
    if (node->type == DnNode) {
        switch (role) {
        case Qt::DisplayRole:
            // Shows only the first RDN, e.g. ou=x for ou=x,dc=a; value(0) gives an empty text when
            // there is none.
            return LdapClient::toRDNs(node->name).value(0);
        case Qt::DecorationRole:
            // An entry whose DN begins with ou=, in any case, gets the folder icon.
            return node->name.startsWith(QLatin1String("ou="), Qt::CaseInsensitive) ? m_ouIcon : m_dnIcon;
        case ItemNameRole:
            return node->name;
        case Qt::ToolTipRole:
            if (node->state == LoadState::Loading) {
                return tr("Loading…");
            }
            if (node->state == LoadState::Failed) {
                return tr("Loading the entries below failed: %1").arg(node->error);
            }
            return {};
        default:
            return {};
        }
    }
    if (node->type == AttributeNode) {
        switch (role) {
        case Qt::DisplayRole:
        case ItemNameRole:
            return node->name;
        case Qt::DecorationRole:
            return m_attributeIcon;
        default:
            return {};
        }
    }
    if (node->type == StatusNode) {
        switch (role) {
        case Qt::DisplayRole:
            // A status row has no error of its own and shows its parent's.
            return tr("Loading failed: %1 (double-click to try again)").arg(node->parent->error);
        case Qt::ToolTipRole:
            return node->parent->error;
        case Qt::DecorationRole:
            return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
        case StatusRole:
            return true;
        default:
            return {};
        }
    }
    return {};
}

bool LdapBrowseModel::canFetchMore(const QModelIndex& parent) const
{
    if (parent.column() > 0) {
        return false;
    }
    // Only an unloaded node can be fetched; a failed one needs retry.
    return toNode(parent)->state == LoadState::Unloaded;
}

void LdapBrowseModel::fetchMore(const QModelIndex& parent)
{
    if (parent.column() > 0) {
        return;
    }
    auto* node = toNode(parent);
    // Only entries load children; other rows never start a query.
    if (node->state == LoadState::Unloaded && node->type == DnNode) {
        startLoad(node);
    }
}

Qt::ItemFlags LdapBrowseModel::flags(const QModelIndex& index) const
{
    auto result = QAbstractItemModel::flags(index);
    if (index.isValid()) {
        if (toNode(index)->type == StatusNode) {
            // Nothing to choose: it only tells.
            result &= ~Qt::ItemIsSelectable;
        } else {
            result |= Qt::ItemIsSelectable;
        }
    }
    return result;
}

void LdapBrowseModel::locate(const QString& dn)
{
    // A new locate replaces one in progress; the old one never resumes, since finishLoad checks
    // only the current state's node.
    m_locate = Locate{};
    m_locate.active = true;
    // The RDNs are used from the last one, the top of the directory, downward.
    m_locate.remaining = LdapClient::toRDNs(dn);
    m_locate.node = m_root;
    continueLocate();
}

void LdapBrowseModel::continueLocate()
{
    auto& state = m_locate;
    while (state.active) {
        Node* node = state.node;
        // A level not yet loaded is loaded on the way, and the walk returns until finishLoad calls
        // again.
        if (node->state == LoadState::Unloaded && node->type == DnNode) {
            startLoad(node);
        }
        if (node->state == LoadState::Loading) {
            // Goes on when the level has come.
            return;
        }
        // The walk ends at the wanted entry, or at the deepest entry found when a level failed.
        if (state.remaining.isEmpty() || node->state == LoadState::Failed) {
            break;
        }
        // Example: for ou=x,dc=a,dc=b the wanted names are dc=b, then dc=a,dc=b, then
        // ou=x,dc=a,dc=b, each compared without case with the children's full DNs.
        state.taken.prepend(state.remaining.takeLast());
        const auto wanted = state.taken.join(QLatin1Char(',')).toLower();
        Node* found = nullptr;
        for (auto* child : std::as_const(node->children)) {
            if (child->type == DnNode && child->name.toLower() == wanted) {
                found = child;
                break;
            }
        }
        // A missing entry ends the walk at its parent, whose index is then sent; when not even the
        // top was found, the index stays invalid.
        if (found == nullptr) {
            break;
        }
        state.node = found;
        state.index = toIndex(found);
        // The entry itself is found; its own children need no load.
        if (state.remaining.isEmpty()) {
            break;
        }
    }
    state.active = false;
    // located is sent when the walk ends, which can be within locate itself when nothing had to be
    // loaded.
    Q_EMIT located(QModelIndex(state.index));
}

QModelIndex LdapBrowseModel::dnToIndex(const QString& dn)
{
    // Runs a locate and waits in a nested event loop, in which the loader's answers are delivered,
    // until located comes.
    QModelIndex result;
    bool done = false;
    QEventLoop loop;
    const auto connection = connect(this, &LdapBrowseModel::located, &loop, [&](const QModelIndex& index) {
        result = index;
        done = true;
        loop.quit();
    });
    locate(dn);
    // When locate has already sent located, the loop is not started, since nothing would quit it.
    if (!done) {
        loop.exec();
    }
    disconnect(connection);
    return result;
}
