#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QUuid>
#include <QVariant>

#include "CorlanCoreExport.h"

class NetworkObjectDirectory;

// One entry of the directory of locations and computers. Objects without a uid of their own get
// one derived from their content, so a room or computer keeps its uid from one reading of the
// directory to the next.
class CORLAN_CORE_EXPORT NetworkObject
{
    Q_GADGET
public:
    enum class Type {
        None,
        Root,
        Location,
        Host,
        Label,
        DesktopGroup
    };
    Q_ENUM(Type)

    enum class Attribute {
        None,
        Type,
        Name,
        HostAddress,
        MacAddress,
        DirectoryAddress,
        Uid,
        ParentUid
    };
    Q_ENUM(Attribute)

    using ModelId = quint64;

    static const QUuid networkObjectNamespace;

    explicit NetworkObject(Type type = Type::None, const QString& name = {}, const QString& hostAddress = {},
                           const QString& macAddress = {}, const QString& directoryAddress = {}, const QUuid& uid = {},
                           const QUuid& parentUid = {});
    explicit NetworkObject(const QJsonObject& jsonObject);
    NetworkObject(const NetworkObject& other) = default;
    ~NetworkObject() = default;

    // Whether the directory has fetched an object's children belongs to the stored object, not
    // to the data a back-end hands in, so assignment leaves it alone.
    NetworkObject& operator=(const NetworkObject& other);

    bool operator==(const NetworkObject& other) const
    {
        return m_uid == other.m_uid;
    }

    bool operator!=(const NetworkObject& other) const
    {
        return !(*this == other);
    }

    bool exactMatch(const NetworkObject& other) const;

    QJsonObject toJson() const;

    QUuid calculateUid() const;
    ModelId modelId() const;

    QVariant attributeValue(Attribute attribute) const;
    bool isAttributeValueEqual(Attribute attribute, const QVariant& value, Qt::CaseSensitivity cs) const;

    Type type() const
    {
        return m_type;
    }

    const QString& name() const
    {
        return m_name;
    }

    const QString& hostAddress() const
    {
        return m_hostAddress;
    }

    const QString& macAddress() const
    {
        return m_macAddress;
    }

    const QString& directoryAddress() const
    {
        return m_directoryAddress;
    }

    const QUuid& uid() const
    {
        return m_uid;
    }

    const QUuid& parentUid() const
    {
        return m_parentUid;
    }

    bool isPopulated() const
    {
        return m_populated;
    }

private:
    // The directory links the objects it keeps to their parents and records fetched children.
    friend class NetworkObjectDirectory;

    void setParentUid(const QUuid& parentUid)
    {
        m_parentUid = parentUid;
    }

    void setPopulated(bool populated)
    {
        m_populated = populated;
    }

    Type m_type;
    QString m_name;
    QString m_hostAddress;
    QString m_macAddress;
    QString m_directoryAddress;
    QUuid m_uid;
    QUuid m_parentUid;
    bool m_populated{false};
};

using NetworkObjectList = QList<NetworkObject>;
