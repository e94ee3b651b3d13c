/*
 * Typed accessors over the stored file relay settings: each getter reads one property created in
 * the constructor and each setter writes it back, with enumerations converted to and from int by
 * plain casts. The grouping attributes form an array of three properties addressed by index. A
 * second, smaller proxy keeps the last source folder the operator chose in the per-user
 * configuration.
 */
#pragma once

#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"
#include "FileCollectController.h"

// The settings of distributing and collecting files, in the section "FileRelay" of the core's
// configuration. Enumerations are stored as their numbers.
class FileRelayConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    explicit FileRelayConfiguration(Configuration::Object* object);

    bool rememberLastSourceDirectory() const { return m_rememberLastSourceDirectory->value(); }
    void setRememberLastSourceDirectory(bool on) { m_rememberLastSourceDirectory->setValue(on); }
    bool createDestinationDirectory() const { return m_createDestinationDirectory->value(); }
    void setCreateDestinationDirectory(bool on) { m_createDestinationDirectory->setValue(on); }
    // Path values are returned as stored, placeholders included; expanding them is left to the
    // caller.
    QString defaultSourceDirectory() const { return m_defaultSourceDirectory->value(); }
    void setDefaultSourceDirectory(const QString& path) { m_defaultSourceDirectory->setValue(path); }
    QString destinationDirectory() const { return m_destinationDirectory->value(); }
    void setDestinationDirectory(const QString& path) { m_destinationDirectory->setValue(path); }
    // FileCollectWorker expands this through the core's filesystem when it is given no source
    // folder.
    QString filesToCollectSourceDirectory() const { return m_filesToCollectSourceDirectory->value(); }
    void setFilesToCollectSourceDirectory(const QString& path) { m_filesToCollectSourceDirectory->setValue(path); }
    FileCollectController::CollectingMode collectingMode() const
    {
        // The stored number is cast back as is, so callers get exactly the number held in the
        // configuration.
        return FileCollectController::CollectingMode(m_collectingMode->value());
    }
    // Wildcard patterns in the form FileCollectWorker::patterns reads, matched against file names
    // to leave them out of a collection.
    QString filesToExcludeFromCollecting() const { return m_filesToExcludeFromCollecting->value(); }
    void setFilesToExcludeFromCollecting(const QString& patterns) { m_filesToExcludeFromCollecting->setValue(patterns); }
    bool collectFilesRecursively() const { return m_collectFilesRecursively->value(); }
    void setCollectFilesRecursively(bool on) { m_collectFilesRecursively->setValue(on); }
    QString collectedFilesDestinationDirectory() const { return m_collectedFilesDestinationDirectory->value(); }
    void setCollectedFilesDestinationDirectory(const QString& path) { m_collectedFilesDestinationDirectory->setValue(path); }
    FileCollectController::CollectionDirectory collectionDirectory() const
    {
        return FileCollectController::CollectionDirectory(m_collectionDirectory->value());
    }
    void setCollectionDirectory(FileCollectController::CollectionDirectory mode) { m_collectionDirectory->setValue(int(mode)); }
    FileCollectController::CollectedFilesGroupingMode collectedFilesGroupingMode() const
    {
        return FileCollectController::CollectedFilesGroupingMode(m_collectedFilesGroupingMode->value());
    }
    void setCollectedFilesGroupingMode(FileCollectController::CollectedFilesGroupingMode mode)
    {
        m_collectedFilesGroupingMode->setValue(int(mode));
    }
    // index 0 to 2
    FileCollectController::CollectedFilesGroupingAttribute collectedFilesGroupingAttribute(int index) const
    {
        // Index 0 reads the property stored under the key ending in 1, and so on up to index 2.
        return FileCollectController::CollectedFilesGroupingAttribute(m_groupingAttributes[index]->value());
    }
    void setCollectedFilesGroupingAttribute(int index, FileCollectController::CollectedFilesGroupingAttribute attribute)
    {
        m_groupingAttributes[index]->setValue(int(attribute));
    }

    Configuration::TypedProperty<bool>* const m_rememberLastSourceDirectory;
    Configuration::TypedProperty<bool>* const m_createDestinationDirectory;
    Configuration::TypedProperty<QString>* const m_defaultSourceDirectory;
    Configuration::TypedProperty<QString>* const m_destinationDirectory;
    Configuration::TypedProperty<QString>* const m_filesToCollectSourceDirectory;
    Configuration::TypedProperty<int>* const m_collectingMode;
    Configuration::TypedProperty<QString>* const m_filesToExcludeFromCollecting;
    Configuration::TypedProperty<bool>* const m_collectFilesRecursively;
    Configuration::TypedProperty<QString>* const m_collectedFilesDestinationDirectory;
    Configuration::TypedProperty<int>* const m_collectionDirectory;
    Configuration::TypedProperty<int>* const m_collectedFilesGroupingMode;
    // The three properties in the order of their keys ending 1 to 3; the first defaults to the
    // login name, the others to none.
    Configuration::TypedProperty<int>* const m_groupingAttributes[3];
};

// The operator's own value in the master's per-user configuration.
class FileRelayUserConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    explicit FileRelayUserConfiguration(Configuration::Object* object);

    QString lastSourceDirectory() const { return m_lastSourceDirectory->value(); }
    // Stored in the per-user configuration, so each operator keeps a separate value.
    void setLastSourceDirectory(const QString& path) { m_lastSourceDirectory->setValue(path); }

private:
    Configuration::TypedProperty<QString>* const m_lastSourceDirectory;
};
