/*
 * Serves a network object directory and group lookups from data a test sets through the
 * TestDirectory setters. The plug-in owns the object list and the lazy flag, and each directory it
 * creates keeps references to them. So setObjects and setLazy calls reach existing directories on
 * their next update or fetch, and the plug-in must outlive them. Group lookups answer from the
 * user-to-groups map and log every domain-groups flag they receive.
 */
#include "TestDirectoryPlugin.h"

TestNetworkObjectDirectory::TestNetworkObjectDirectory(const NetworkObjectList& source, const bool& lazy,
                                                       QObject* parent) :
    NetworkObjectDirectory(parent),
    m_source(source),
    m_lazy(lazy)
{
}

void TestNetworkObjectDirectory::update()
{
    // Starts the walk at the root object, found by looking the root id up under itself.
    updateLevel(object(rootId(), rootId()));
}

void TestNetworkObjectDirectory::updateLevel(const NetworkObject& parent)
{
    const auto isRoot = parent.type() == NetworkObject::Type::Root;
    NetworkObjectList children;
    for (const auto& object : m_source) {
        // At the root, objects with a null parent uid also count as children, so top-level objects
        // need no explicit parent.
        if (object.parentUid() == parent.uid() || (isRoot && object.parentUid().isNull())) {
            children.append(object);
        }
    }

    // The level is replaced before descending, so the children are already in the model when the
    // loop below looks them up.
    replaceObjects(children, parent);

    for (const auto& child : children) {
        if ((child.type() == NetworkObject::Type::Location || child.type() == NetworkObject::Type::DesktopGroup) &&
            (!m_lazy || object(parent.modelId(), child.modelId()).isPopulated())) {
            updateLevel(child);
        }
    }
}

void TestNetworkObjectDirectory::fetchObjects(const NetworkObject& object)
{
    // In lazy mode, fills the fetched container's level from the source first, then hands over to
    // the base class.
    if (m_lazy && (object.type() == NetworkObject::Type::Location || object.type() == NetworkObject::Type::DesktopGroup)) {
        updateLevel(object);
    }
    NetworkObjectDirectory::fetchObjects(object);
}

Plugin::Uid TestDirectoryPlugin::uid() const
{
    return TEST_DIRECTORY_IS_DEFAULT ? defaultUid() : otherUid();
}

QVersionNumber TestDirectoryPlugin::version() const
{
    return QVersionNumber(1, 0);
}

QString TestDirectoryPlugin::name() const
{
    return TEST_DIRECTORY_IS_DEFAULT ? QStringLiteral("TestDirectoryDefault") : QStringLiteral("TestDirectoryOther");
}

QString TestDirectoryPlugin::description() const
{
    return QStringLiteral("Scripted directory and user-groups back-end for tests");
}

QString TestDirectoryPlugin::vendor() const
{
    return QStringLiteral("Corlan");
}

QString TestDirectoryPlugin::copyright() const
{
    return QStringLiteral("Corlan developers");
}

Plugin::Flags TestDirectoryPlugin::flags() const
{
    return TEST_DIRECTORY_IS_DEFAULT ? Plugin::ProvidesDefaultImplementation : Plugin::NoFlags;
}

QString TestDirectoryPlugin::directoryName() const
{
    return name();
}

NetworkObjectDirectory* TestDirectoryPlugin::createNetworkObjectDirectory(QObject* parent)
{
    // A failing creation returns null and is not counted as a created directory.
    if (m_directoryCreationFails) {
        return nullptr;
    }
    ++m_createdDirectoryCount;
    return new TestNetworkObjectDirectory(m_objects, m_lazy, parent);
}

QString TestDirectoryPlugin::userGroupsBackendName() const
{
    return name();
}

void TestDirectoryPlugin::reloadConfiguration()
{
}

QStringList TestDirectoryPlugin::userGroups(bool queryDomainGroups)
{
    // Each call appends its flag, so domainGroupsFlags lists the flags in call order.
    m_domainGroupsFlags.append(queryDomainGroups);
    QStringList groups;
    // Merges all users' groups, keeping each name once in first-seen order, with users taken in
    // map key order. For example, alice {a, b} and bob {b, c} give a, b, c.
    for (const auto& groupsOfUser : std::as_const(m_groupsOfUsers)) {
        for (const auto& group : groupsOfUser) {
            if (!groups.contains(group)) {
                groups.append(group);
            }
        }
    }
    return groups;
}

QStringList TestDirectoryPlugin::groupsOfUser(const QString& username, bool queryDomainGroups)
{
    m_domainGroupsFlags.append(queryDomainGroups);
    // An unknown user yields an empty list.
    return m_groupsOfUsers.value(username);
}

QString TestDirectoryPlugin::userGroupSecurityIdentifier(const QString& groupName)
{
    return {};
}

void TestDirectoryPlugin::setObjects(const NetworkObjectList& objects)
{
    m_objects = objects;
}

void TestDirectoryPlugin::setLazy(bool lazy)
{
    m_lazy = lazy;
}

void TestDirectoryPlugin::setDirectoryCreationFails(bool fails)
{
    m_directoryCreationFails = fails;
}

int TestDirectoryPlugin::createdDirectoryCount() const
{
    return m_createdDirectoryCount;
}

void TestDirectoryPlugin::setGroupsOfUsers(const QMap<QString, QStringList>& groupsOfUsers)
{
    m_groupsOfUsers = groupsOfUsers;
}

QList<bool> TestDirectoryPlugin::domainGroupsFlags() const
{
    return m_domainGroupsFlags;
}
