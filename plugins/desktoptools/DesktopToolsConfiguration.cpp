/*
 * Declares the three stored lists as JSON-array properties of the DesktopTools section, each empty
 * by default. The list of versions before 2.0 keeps its old key and is flagged Legacy; the two
 * current lists are flagged Standard.
 */
#include "DesktopToolsConfiguration.h"

namespace
{

const auto Section = QStringLiteral("DesktopTools");

}

DesktopToolsConfiguration::DesktopToolsConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object),
    m_legacyPredefinedPrograms(new Configuration::TypedProperty<QJsonArray>(
        this, QStringLiteral("PredefinedPrograms"), Section, QJsonArray(), Configuration::Property::Flag::Legacy)),
    m_predefinedApplications(new Configuration::TypedProperty<QJsonArray>(
        this, QStringLiteral("PredefinedApplications"), Section, QJsonArray(), Configuration::Property::Flag::Standard)),
    m_predefinedWebsites(new Configuration::TypedProperty<QJsonArray>(
        this, QStringLiteral("PredefinedWebsites"), Section, QJsonArray(), Configuration::Property::Flag::Standard))
{
}
