#pragma once

#include <QHash>
#include <QMap>
#include <QUuid>

#include <memory>

#include "ComputerControlInterface.h"
#include "ConfigurationPagePluginInterface.h"
#include "FeatureProviderInterface.h"
#include "FileRelayConfiguration.h"
#include "MessageContext.h"
#include "PluginInterface.h"

class FeatureMessage;
class FeatureWorkerManager;
class FileCollectController;
class FileCollectWorker;
class FileRelayController;
class FileRelayPresenter;
class FileRelayReceiver;

// Where the master's messages of both features go and how full a computer's outgoing queue is.
// Tests put recording computers in its place.
class FileRelayTargets
{
public:
    virtual ~FileRelayTargets() = default;
    virtual void send(const ComputerControlInterface::Pointer& computer, const FeatureMessage& message);
    virtual bool isQueueEmpty(const ComputerControlInterface::Pointer& computer);
    // Connected, with a user logged on: only such a computer gets a collection.
    virtual bool isCollectable(const ComputerControlInterface::Pointer& computer);
};

// Distributes files from the teacher's computer to the students and collects files from them.
// Every file travels as feature messages: master to server inside the master's connection, server
// to an unmanaged worker in the student's session, which reads and writes files as that user.
class FileRelayPlugin : public QObject, FeatureProviderInterface, PluginInterface, ConfigurationPagePluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.FileRelay")
    Q_INTERFACES(PluginInterface FeatureProviderInterface ConfigurationPagePluginInterface)
public:
    enum class FeatureCommand {
        StartFileRelay,
        ContinueFileRelay,
        CancelFileRelay,
        FinishFileRelay,
        OpenTransferFolder,
        StopWorker,
        InitFileCollection,
        FinishFileCollection,
        RetryFileRelay,
        SkipFileRelay
    };
    Q_ENUM(FeatureCommand)

    enum class Argument {
        TransferId,
        FileName,
        DataChunk,
        OpenFileInApplication,
        OverwriteExistingFile,
        Files,
        CollectionId,
        FileSize,
        SourceDirectory,
        FilePattern,
        CollectRecursively,
        DestinationDirectory,
        // Reply to InitFileCollection only: how many files the list leaves out because it would not
        // fit one message. Absent when the list is whole; masters that do not know it ignore it.
        OmittedFiles
    };
    Q_ENUM(Argument)

    static const Feature::Uid DistributeFilesUid;
    static const Feature::Uid FileCollectUid;

    explicit FileRelayPlugin(QObject* parent = nullptr);
    ~FileRelayPlugin() override;

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;

    const FeatureList& featureList() const override
    {
        return m_features;
    }

    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override;
    bool startFeature(CorlanMasterInterface& master, const Feature& feature,
                      const ComputerControlInterfaceList& computerControlInterfaces) override;
    bool handleFeatureMessage(ComputerControlInterface::Pointer computerControlInterface,
                              const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                              const FeatureMessage& message) override;
    bool handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override;

    ConfigurationPage* createConfigurationPage() override;

    // The key of an argument in the argument maps of controlFeature(): the enumerator's name with
    // a lower-case first letter.
    static QString argumentKey(Argument argument);

    FileRelayConfiguration& configuration()
    {
        return m_configuration;
    }

    FileRelayController* distributionController() const
    {
        return m_distributionController;
    }

    FileCollectController* collectionController() const
    {
        return m_collectionController;
    }

    FileRelayTargets& targets()
    {
        return *m_targets;
    }
    // Null restores the real computers.
    void setTargets(FileRelayTargets* targets);

    FileRelayPresenter& presenter()
    {
        return *m_presenter;
    }
    // Null restores the real message boxes and desktop.
    void setPresenter(FileRelayPresenter* presenter);

    bool handleDistributeFilesMessage(const FeatureMessage& message);
    bool handleCollectFilesMessage(CorlanWorkerInterface& worker, const FeatureMessage& message);
    bool controlCollectFilesFeature(Operation operation, const QVariantMap& arguments,
                                    const ComputerControlInterfaceList& computerControlInterfaces);
    // Asks the student whether to skip a file that cannot be opened; true means skip.
    bool askToSkipFile(const QString& filePath);

    // Messages of the distribution, to every computer of the list in list order.
    void sendStartMessage(const QUuid& transferId, const QString& fileName, bool overwriteExistingFile,
                          const ComputerControlInterfaceList& computers, const QString& destinationDirectory);
    void sendDataChunk(const QUuid& transferId, const QByteArray& dataChunk, const ComputerControlInterfaceList& computers);
    void sendCancelMessage(const QUuid& transferId, const ComputerControlInterfaceList& computers);
    void sendFinishMessage(const QUuid& transferId, const QString& fileName, bool openFileInApplication,
                           const ComputerControlInterfaceList& computers);
    void sendOpenTransferFolderMessage(const ComputerControlInterfaceList& computers);
    void sendStopWorkerMessage(const ComputerControlInterfaceList& computers);

    // Master side: one message to one computer of a collection.
    void sendCollectMessage(const ComputerControlInterface::Pointer& computer, const FeatureMessage& message);

    // Server: at most this many distributed transfers are tied to their master connections.
    static constexpr int MaxTrackedTransfers = 256;

private:
    // Server: a transfer belongs to the master connection that started it; the others cannot
    // touch it, and when that connection closes the student's worker drops what it received.
    bool acceptDistributionMessage(FeatureWorkerManager& workerManager, const MessageContext& messageContext,
                                   const FeatureMessage& message);
    void connectionClosed(const QObject* connection, FeatureWorkerManager& workerManager);

    void sendToAll(const FeatureMessage& message, const ComputerControlInterfaceList& computers);

    const Feature m_distributeFilesFeature;
    const Feature m_collectFilesFeature;
    const FeatureList m_features;
    FileRelayConfiguration m_configuration;
    QString m_lastSourceDirectory;
    FileRelayController* m_distributionController{nullptr};
    FileCollectController* m_collectionController{nullptr};
    std::unique_ptr<FileRelayReceiver> m_receiver;
    QMap<QUuid, MessageContext> m_collectionContexts;
    QMap<QUuid, FileCollectWorker*> m_collections;
    QHash<QUuid, const QObject*> m_transferConnections;

    FileRelayTargets m_defaultTargets;
    FileRelayTargets* m_targets{&m_defaultTargets};
    std::unique_ptr<FileRelayPresenter> m_defaultPresenter;
    FileRelayPresenter* m_presenter;
};
