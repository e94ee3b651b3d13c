/*
 * Creates each setting of the "FileRelay" section and of the per-user configuration with its key
 * and default, through one helper that gives every property the same section and the Standard
 * flag. Enumerations are stored as the number of their default value; path defaults are
 * placeholders such as "%HOME%" that readers expand, as FileCollectWorker does for the collection
 * folder.
 */
#include <QDir>

#include "FileRelayConfiguration.h"

namespace
{

const auto Section = QStringLiteral("FileRelay");
constexpr auto Standard = Configuration::Property::Flag::Standard;

template<typename T>
Configuration::TypedProperty<T>* makeProperty(Configuration::Proxy* proxy, const char* key, const T& defaultValue)
{
    // The default is wrapped in a QVariant so one template serves bool, int and QString
    // properties.
    return new Configuration::TypedProperty<T>(proxy, QLatin1String(key), Section, QVariant::fromValue(defaultValue),
                                               Standard);
}

}

FileRelayConfiguration::FileRelayConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object),
    m_rememberLastSourceDirectory(makeProperty(this, "RememberLastSourceDirectory", true)),
    m_createDestinationDirectory(makeProperty(this, "CreateDestinationDirectory", true)),
    m_defaultSourceDirectory(makeProperty(this, "DefaultSourceDirectory", QStringLiteral("%HOME%"))),
    m_destinationDirectory(makeProperty(this, "DestinationDirectory", QStringLiteral("%HOME%"))),
    m_filesToCollectSourceDirectory(makeProperty(this, "FilesToCollectSourceDirectory", QStringLiteral("%DOCUMENTS%"))),
    m_collectingMode(makeProperty(this, "CollectingMode", int(FileCollectController::CollectingMode::CollectFilesFromSourceDirectory))),
    m_filesToExcludeFromCollecting(makeProperty(this, "FilesToExcludeFromCollecting", QStringLiteral("*.lnk;*.desktop"))),
    m_collectFilesRecursively(makeProperty(this, "CollectFilesRecursively", false)),
    m_collectedFilesDestinationDirectory(makeProperty(this, "CollectedFilesDestinationDirectory", QStringLiteral("%HOME%"))),
    m_collectionDirectory(makeProperty(this, "CollectionDirectory", int(FileCollectController::CollectionDirectory::DestinationDirectory))),
    m_collectedFilesGroupingMode(makeProperty(this, "CollectedFilesGroupingMode",
                                          int(FileCollectController::CollectedFilesGroupingMode::CreateSubdirectories))),
    // The keys are misspelt in every stored configuration and must stay so.
    m_groupingAttributes{
        makeProperty(this, "CollectedFilesGroupingAttibute1", int(FileCollectController::CollectedFilesGroupingAttribute::UserLoginName)),
        makeProperty(this, "CollectedFilesGroupingAttibute2", int(FileCollectController::CollectedFilesGroupingAttribute::None)),
        makeProperty(this, "CollectedFilesGroupingAttibute3", int(FileCollectController::CollectedFilesGroupingAttribute::None))}
{
}

FileRelayUserConfiguration::FileRelayUserConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object),
    m_lastSourceDirectory(makeProperty(this, "LastSourceDirectory", QDir::homePath()))
{
}
