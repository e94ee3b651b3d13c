/*
 * Backs the internal directory's array with two properties: the current one under the
 * InternalDirectory key and the older location under LocalData.
 */
#include "InternalDirectoryConfiguration.h"

// Both default to an empty array, so a configuration without the key reads as an empty directory;
// only the second is flagged Legacy.
InternalDirectoryConfiguration::InternalDirectoryConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object),
    m_networkObjects(new Configuration::TypedProperty<QJsonArray>(this, QStringLiteral("NetworkObjects"),
                                                                  QStringLiteral("InternalDirectory"), QJsonArray(),
                                                                  Configuration::Property::Flag::Standard)),
    m_legacyNetworkObjects(new Configuration::TypedProperty<QJsonArray>(this, QStringLiteral("NetworkObjects"),
                                                                        QStringLiteral("LocalData"), QJsonArray(),
                                                                        Configuration::Property::Flag::Legacy))
{
}
