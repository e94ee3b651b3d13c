/*
 * Describes one entry of the network directory by its type, name, addresses and two UUIDs, and
 * converts it to and from JSON. An object built without a UID gets a name-based version-5 UUID
 * derived from its fields, so the same description always yields the same UID. modelId folds that
 * UID into a 64-bit number, which the directory uses as a key. Attribute queries compare most
 * values as stored, but a host address is compared after converting the query to the stored
 * address's kind.
 */
#include <QJsonValue>
#include <QtEndian>

#include "HostAddress.h"
#include "NetworkObject.h"

namespace
{
const auto typeKey = QStringLiteral("Type");
const auto uidKey = QStringLiteral("Uid");
const auto nameKey = QStringLiteral("Name");
const auto hostAddressKey = QStringLiteral("HostAddress");
const auto macAddressKey = QStringLiteral("MacAddress");
const auto directoryAddressKey = QStringLiteral("DirectoryAddress");
const auto parentUidKey = QStringLiteral("ParentUid");
}

// The fixed namespace for every version-5 UID; changing it changes every computed UID and model
// ID.
const QUuid NetworkObject::networkObjectNamespace(0x8a6c479e, 0x243e, 0x4ccb, 0x8e, 0x5a, 0x0d, 0xdf, 0x5c, 0xf3, 0xc7, 0xd0);

NetworkObject::NetworkObject(Type type, const QString& name, const QString& hostAddress, const QString& macAddress,
                             const QString& directoryAddress, const QUuid& uid, const QUuid& parentUid) :
    m_type(type),
    m_name(name),
    m_hostAddress(hostAddress),
    m_macAddress(macAddress),
    m_directoryAddress(directoryAddress),
    m_uid(uid),
    m_parentUid(parentUid)
{
    // A given UID is kept; only a null one is computed, from the fields set above.
    if (m_uid.isNull()) {
        m_uid = calculateUid();
    }
}

// UIDs are read as stored and not recomputed, so a missing or malformed Uid gives a null UUID;
// Type is cast from its integer without a range check.
NetworkObject::NetworkObject(const QJsonObject& jsonObject) :
    m_type(static_cast<Type>(jsonObject.value(typeKey).toInt())),
    m_name(jsonObject.value(nameKey).toString()),
    m_hostAddress(jsonObject.value(hostAddressKey).toString()),
    m_macAddress(jsonObject.value(macAddressKey).toString()),
    m_directoryAddress(jsonObject.value(directoryAddressKey).toString()),
    m_uid(QUuid::fromString(jsonObject.value(uidKey).toString())),
    m_parentUid(QUuid::fromString(jsonObject.value(parentUidKey).toString()))
{
}

NetworkObject& NetworkObject::operator=(const NetworkObject& other)
{
    if (this != &other) {
        m_type = other.m_type;
        m_name = other.m_name;
        m_hostAddress = other.m_hostAddress;
        m_macAddress = other.m_macAddress;
        m_directoryAddress = other.m_directoryAddress;
        m_uid = other.m_uid;
        m_parentUid = other.m_parentUid;
    }
    return *this;
}

// Compares every stored field, so an entry with the same UID but a new name or address counts as
// different.
bool NetworkObject::exactMatch(const NetworkObject& other) const
{
    return m_uid == other.m_uid && m_type == other.m_type && m_name == other.m_name &&
           m_hostAddress == other.m_hostAddress && m_macAddress == other.m_macAddress &&
           m_directoryAddress == other.m_directoryAddress && m_parentUid == other.m_parentUid;
}

QJsonObject NetworkObject::toJson() const
{
    // Type, Uid and Name are always written, UIDs with braces; the other fields only when set.
    QJsonObject json{{typeKey, static_cast<int>(m_type)}, {uidKey, m_uid.toString(QUuid::WithBraces)}, {nameKey, m_name}};

    const auto insertUnlessEmpty = [&json](const QString& key, const QString& value) {
        if (!value.isEmpty()) {
            json[key] = value;
        }
    };
    insertUnlessEmpty(hostAddressKey, m_hostAddress);
    insertUnlessEmpty(macAddressKey, m_macAddress);
    insertUnlessEmpty(directoryAddressKey, m_directoryAddress);

    if (!m_parentUid.isNull()) {
        json[parentUidKey] = m_parentUid.toString(QUuid::WithBraces);
    }

    return json;
}

QUuid NetworkObject::calculateUid() const
{
    // The directory address alone decides here, so an object from a directory keeps its UID when
    // it is renamed.
    if (!m_directoryAddress.isEmpty()) {
        return QUuid::createUuidV5(networkObjectNamespace, m_directoryAddress.toUtf8());
    }

    // Every root object gets the same UID.
    if (m_type == Type::Root) {
        return QUuid::createUuidV5(networkObjectNamespace, QByteArrayLiteral("Root"));
    }

    const QString name = m_name + m_hostAddress + m_macAddress + m_parentUid.toString(QUuid::WithBraces);
    return QUuid::createUuidV5(networkObjectNamespace, name.toUtf8());
}

// The root is 0; for any other object, data1 fills the low 32 bits, data2 is added shifted by 32
// and data3 shifted by 48, and data4's 8 bytes are read as a little-endian number and added. For
// example, data1 = 1, data2 = 1, data3 = 0 and data4 all zero give 1 + 2^32.
NetworkObject::ModelId NetworkObject::modelId() const
{
    if (m_type == Type::Root) {
        return 0;
    }

    // Unsigned arithmetic wraps, which gives the sum modulo 2^64.
    return ModelId(m_uid.data1) + (ModelId(m_uid.data2) << 32) + (ModelId(m_uid.data3) << 48) +
           qFromLittleEndian<quint64>(m_uid.data4);
}

QVariant NetworkObject::attributeValue(Attribute attribute) const
{
    switch (attribute) {
    case Attribute::Type:
        return QVariant::fromValue(m_type);
    case Attribute::Name:
        return m_name;
    case Attribute::HostAddress:
        return m_hostAddress;
    case Attribute::MacAddress:
        return m_macAddress;
    case Attribute::DirectoryAddress:
        return m_directoryAddress;
    case Attribute::Uid:
        return m_uid;
    case Attribute::ParentUid:
        return m_parentUid;
    case Attribute::None:
        break;
    }

    return {};
}

bool NetworkObject::isAttributeValueEqual(Attribute attribute, const QVariant& value, Qt::CaseSensitivity cs) const
{
    const auto ownValue = attributeValue(attribute);

    // Values that are not text, such as Uid or Type, are compared as variants, exactly.
    if (ownValue.userType() != QMetaType::QString || value.userType() != QMetaType::QString) {
        return ownValue == value;
    }

    const auto ownText = ownValue.toString();
    const auto givenText = value.toString();

    // An object without a host address only matches a query for none: converting a given
    // address to the "type" of an empty text yields an empty text, which must not count as a
    // match for every address.
    if (attribute == Attribute::HostAddress && !ownText.isEmpty()) {
        // The given text is converted to the same kind of address as the stored one, then compared
        // as text.
        const auto ownType = HostAddress::determineType(ownText);
        return ownText.compare(HostAddress(givenText).convert(ownType), cs) == 0;
    }

    // Names and other texts are compared with the caller's case sensitivity.
    return ownText.compare(givenText, cs) == 0;
}
