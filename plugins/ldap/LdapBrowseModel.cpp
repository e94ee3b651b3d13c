#include <QRegularExpression>

#include "LdapBrowseModel.h"
#include "LdapClient.h"
#include "LdapConfiguration.h"
#include "LdapResources.h"

LdapBrowseModel::LdapBrowseModel(int mode, const LdapConfiguration& configuration, QObject* parent) :
    QAbstractItemModel(parent),
    m_mode(mode),
    m_client(new LdapClient(configuration, QUrl(), this)),
    m_root(new Node(nullptr, QString(), RootNode, false)),
    m_dnIcon((ensureLdapResources(), QIcon(QStringLiteral(":/core/document-open.png")))),
    m_ouIcon(QStringLiteral(":/ldap/folder-stash.png")),
    m_attributeIcon(QStringLiteral(":/ldap/attribute.png"))
{
    populateRoot(configuration.baseDN());
}

LdapBrowseModel::~LdapBrowseModel()
{
    delete m_root;
    delete m_client;
}

QString LdapBrowseModel::baseDn() const
{
    return m_client->baseDn();
}

QStringList LdapBrowseModel::pruneNamingContexts(const QStringList& namingContexts)
{
    QStringList entries = namingContexts;
    entries.removeDuplicates();

    // An entry below another naming context ends in a comma and that context. The context is
    // directory text: it is matched literally and only at the end, so its characters never act
    // as pattern syntax and a context that merely occurs inside another entry leaves it whole.
    for (int i = 0; i < entries.size(); ++i) {
        const QString context = entries.at(i);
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

    entries.removeAll(QString());
    entries.sort(Qt::CaseSensitive);
    return entries;
}

void LdapBrowseModel::populateRoot(const QString& configuredBaseDn)
{
    QStringList topEntries;
    if (!configuredBaseDn.isEmpty() && m_mode != BrowseBaseDN) {
        topEntries.append(configuredBaseDn);
    } else {
        QStringList contexts;
        contexts += m_client->queryNamingContexts();
        contexts += m_client->queryNamingContexts(QStringLiteral("namingContexts"));
        contexts += m_client->queryNamingContexts(QStringLiteral("defaultNamingContext"));
        topEntries = pruneNamingContexts(contexts);
    }

    for (const auto& entry : std::as_const(topEntries)) {
        const auto parts = entry.split(QLatin1Char(','));
        Node* node = m_root;
        QString name;
        for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
            name = name.isEmpty() && it == parts.crbegin() ? *it : *it + QLatin1Char(',') + name;
            auto* child = new Node(node, name, DnNode, false);
            node->children.append(child);
            node = child;
        }
    }

    m_root->populated = true;
}

LdapBrowseModel::Node* LdapBrowseModel::toNode(const QModelIndex& index) const
{
    if (index.isValid()) {
        return static_cast<Node*>(index.internalPointer());
    }
    return m_root;
}

QModelIndex LdapBrowseModel::index(int row, int column, const QModelIndex& parent) const
{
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
    if (!parent.isValid()) {
        return true;
    }
    if (parent.column() > 0) {
        return false;
    }
    const auto* node = toNode(parent);
    return node->populated ? !node->children.isEmpty() : true;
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
            return LdapClient::toRDNs(node->name).value(0);
        case Qt::DecorationRole:
            return node->name.startsWith(QLatin1String("ou="), Qt::CaseInsensitive) ? m_ouIcon : m_dnIcon;
        case ItemNameRole:
            return node->name;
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
    return {};
}

bool LdapBrowseModel::canFetchMore(const QModelIndex& parent) const
{
    if (parent.column() > 0) {
        return false;
    }
    return !toNode(parent)->populated;
}

void LdapBrowseModel::fetchMore(const QModelIndex& parent)
{
    if (parent.column() > 0) {
        return;
    }
    auto* node = toNode(parent);
    if (node->populated) {
        return;
    }

    auto dns = m_client->queryDistinguishedNames(node->name, QString(), LdapClient::Scope::One);
    dns.sort(Qt::CaseSensitive);

    QStringList attributes;
    if (m_mode == BrowseAttributes) {
        attributes = m_client->queryObjectAttributes(node->name);
        attributes.sort(Qt::CaseSensitive);
    }

    const auto count = int(dns.size() + attributes.size());
    if (count > 0) {
        const auto first = int(node->children.size());
        beginInsertRows(parent, first, first + count - 1);
        for (const auto& dn : std::as_const(dns)) {
            node->children.append(new Node(node, dn, DnNode, false));
        }
        for (const auto& attribute : std::as_const(attributes)) {
            node->children.append(new Node(node, attribute, AttributeNode, true));
        }
        endInsertRows();
        Q_EMIT layoutAboutToBeChanged();
        Q_EMIT layoutChanged();
    }

    node->populated = true;
}

Qt::ItemFlags LdapBrowseModel::flags(const QModelIndex& index) const
{
    auto result = QAbstractItemModel::flags(index);
    if (index.isValid()) {
        result |= Qt::ItemIsSelectable;
    }
    return result;
}

QModelIndex LdapBrowseModel::dnToIndex(const QString& dn)
{
    auto rdns = LdapClient::toRDNs(dn);
    QModelIndex result;
    Node* node = m_root;
    QStringList taken;

    while (!rdns.isEmpty()) {
        fetchMore(result);
        taken.prepend(rdns.takeLast());
        const auto wanted = taken.join(QLatin1Char(',')).toLower();

        bool found = false;
        for (int row = 0; row < node->children.size(); ++row) {
            if (node->children.at(row)->name.toLower() == wanted) {
                result = index(row, 0, result);
                node = node->children.at(row);
                found = true;
                break;
            }
        }
        if (!found) {
            break;
        }
    }

    return result;
}
