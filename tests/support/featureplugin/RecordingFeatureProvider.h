/*
 * Lets tests watch how the feature machinery dispatches calls. Each call adds one entry to a list
 * kept as a dynamic property of the QCoreApplication instance, and that list is read back as Call
 * records. Every handler records first and then answers whether the uid is in its own feature
 * list, so a provider logs messages it does not claim as well. The log lasts until clearCalls or
 * until the application object goes, and recording and reading both need an existing
 * QCoreApplication. The TestFeatures namespace holds the uids, name and feature list for the
 * plug-in built on this class.
 */
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QVariantMap>

#include "ComputerControlInterfaceList.h"
#include "FeatureMessage.h"
#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

// A feature provider that records every call it gets in one log per process, shared by the
// providers of the test-features plug-in and those a test registers itself, so that the log
// shows the order in which the providers were called. Which of its features it reports active
// is read from its dynamic property "activeFeatures" (a list of uid texts).
class RecordingFeatureProvider : public QObject, public FeatureProviderInterface, public PluginInterface
{
    Q_OBJECT
    Q_INTERFACES(FeatureProviderInterface PluginInterface)
public:
    // One log entry: the provider's name, the operation, and the feature uid, command and
    // arguments it was called with (command -1 and no arguments where the operation has none).
    struct Call
    {
        QString provider;
        QString operation;
        // A null uid for sendAsyncFeatureMessages, which has no feature.
        Feature::Uid featureUid;
        // controlFeature stores the operation's integer value here rather than a message command.
        int command;
        QVariantMap arguments;
    };

    RecordingFeatureProvider(const QString& name, Plugin::Uid uid, const FeatureList& features) :
        m_name(name),
        m_uid(uid),
        m_features(features)
    {
    }

    // Rebuilds the records from the stored maps on every call, so the returned list is a snapshot
    // that later calls do not extend. With no log yet, the property is invalid and the list comes
    // back empty.
    static QList<Call> calls()
    {
        QList<Call> calls;
        for (const auto& entry : QCoreApplication::instance()->property(LogProperty).toList()) {
            const auto map = entry.toMap();
            calls.append({map.value(QStringLiteral("provider")).toString(),
                          map.value(QStringLiteral("operation")).toString(),
                          map.value(QStringLiteral("featureUid")).toUuid(), map.value(QStringLiteral("command")).toInt(),
                          map.value(QStringLiteral("arguments")).toMap()});
        }
        return calls;
    }

    // Matches the exact operation text, so asking for handleFeatureMessage[server] does not return
    // the master or worker variants.
    static QList<Call> callsOf(const QString& operation)
    {
        QList<Call> matching;
        for (const auto& call : calls()) {
            if (call.operation == operation) {
                matching.append(call);
            }
        }
        return matching;
    }

    static void clearCalls()
    {
        // Setting an invalid QVariant removes the dynamic property, so the next record starts a
        // fresh list.
        QCoreApplication::instance()->setProperty(LogProperty, QVariant());
    }

    Plugin::Uid uid() const override
    {
        return m_uid;
    }

    QVersionNumber version() const override
    {
        return QVersionNumber(1, 0);
    }

    QString name() const override
    {
        return m_name;
    }

    QString description() const override
    {
        return QStringLiteral("Recording feature provider for tests");
    }

    QString vendor() const override
    {
        return QStringLiteral("Corlan tests");
    }

    QString copyright() const override
    {
        return QStringLiteral("Corlan tests");
    }

    const FeatureList& featureList() const override
    {
        return m_features;
    }

    Feature::Uid metaFeature(Feature::Uid featureUid) const override
    {
        // Derives a version 5 uuid from the plug-in uid and the feature uid's text, so the same
        // pair always gives the same meta uid, and providers with different uids give different
        // ones for the same feature. Features not in the list get a null uid.
        return hasFeature(featureUid) ? Feature::Uid::createUuidV5(m_uid, featureUid.toString()) : Feature::Uid();
    }

    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override
    {
        Q_UNUSED(computerControlInterfaces)
        record(QStringLiteral("controlFeature"), featureUid, int(operation), arguments);
        // Records even for uids it does not own, then reports whether it owns the feature.
        return hasFeature(featureUid);
    }

    bool handleFeatureMessage(QSharedPointer<ComputerControlInterface> computerControlInterface,
                              const FeatureMessage& message) override
    {
        Q_UNUSED(computerControlInterface)
        return record(QStringLiteral("handleFeatureMessage[master]"), message);
    }

    bool handleFeatureMessage(CorlanServerInterface& server, const MessageContext& messageContext,
                              const FeatureMessage& message) override
    {
        Q_UNUSED(server)
        Q_UNUSED(messageContext)
        return record(QStringLiteral("handleFeatureMessage[server]"), message);
    }

    bool handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message) override
    {
        Q_UNUSED(server)
        return record(QStringLiteral("handleFeatureMessageFromWorker"), message);
    }

    // There is no feature or message here, so this records a null uid, the default command and no
    // arguments.
    void sendAsyncFeatureMessages(CorlanServerInterface& server, const MessageContext& messageContext) override
    {
        Q_UNUSED(server)
        Q_UNUSED(messageContext)
        record(QStringLiteral("sendAsyncFeatureMessages"), {}, FeatureMessage::DefaultCommand, {});
    }

    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override
    {
        Q_UNUSED(worker)
        return record(QStringLiteral("handleFeatureMessage[worker]"), message);
    }

    bool isFeatureActive(CorlanServerInterface& server, Feature::Uid featureUid) const override
    {
        Q_UNUSED(server)
        return property("activeFeatures").toStringList().contains(featureUid.toString());
    }

private:
    // Name of the dynamic property on the application object. Every provider in the process writes
    // to the same one, which is what makes the log shared and ordered across providers.
    static constexpr const char* LogProperty = "corlanTestFeatureProviderCalls";

    // Shared by all message handlers. Logs the message's uid, command and arguments, and answers
    // ownership the same way controlFeature does.
    bool record(const QString& operation, const FeatureMessage& message)
    {
        record(operation, message.featureUid(), message.command(), message.arguments());
        return hasFeature(message.featureUid());
    }

    void record(const QString& operation, Feature::Uid featureUid, int command, const QVariantMap& arguments)
    {
        // Reads the whole list, appends one entry and writes the list back. With no property yet,
        // toList gives an empty list, so the first call starts the log.
        auto log = QCoreApplication::instance()->property(LogProperty).toList();
        log.append(QVariantMap{{QStringLiteral("provider"), m_name},
                               {QStringLiteral("operation"), operation},
                               {QStringLiteral("featureUid"), featureUid},
                               {QStringLiteral("command"), command},
                               {QStringLiteral("arguments"), arguments}});
        QCoreApplication::instance()->setProperty(LogProperty, log);
    }

    const QString m_name;
    const Plugin::Uid m_uid;
    const FeatureList m_features;
};

// What the test-features plug-in provides.
namespace TestFeatures
{
inline const Plugin::Uid PluginUid{QStringLiteral("{5b0c2e8e-7d4a-4d0f-9a43-0d5c1f1e6a01}")};
inline const QString PluginName = QStringLiteral("TestFeatures");
inline const Feature::Uid WorkerFeatureUid{QStringLiteral("{2f1d8a3c-64b5-4e2f-8f0e-3a7c9b5d1e02}")};
inline const Feature::Uid ModeFeatureUid{QStringLiteral("{9c4e1b7a-2d3f-4a5b-b6c7-d8e9f0a1b203}")};
inline const Feature::Uid ActionFeatureUid{QStringLiteral("{7a3b5c1d-8e2f-4f6a-9b0c-1d2e3f4a5b04}")};

// Returns a fresh list on each call: a worker action that is also a service, a mode feature for
// all components, and a master-side action.
inline FeatureList features()
{
    return {Feature(QStringLiteral("TestWorkerFeature"), Feature::Flag::Action | Feature::Flag::Service | Feature::Flag::Worker,
                    WorkerFeatureUid, {}, QStringLiteral("Worker"), {}, {}, {}),
            Feature(QStringLiteral("TestModeFeature"), Feature::Flag::Mode | Feature::Flag::AllComponents, ModeFeatureUid,
                    {}, QStringLiteral("Mode"), {}, {}, {}),
            Feature(QStringLiteral("TestActionFeature"), Feature::Flag::Action | Feature::Flag::Master, ActionFeatureUid,
                    {}, QStringLiteral("Action"), {}, {}, {})};
}
}
