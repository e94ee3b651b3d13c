#pragma once

#include <QTimer>

#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

class FeatureWorkerManager;

// Asks the logged-on user whether a remote user may access the desktop. The server sends the
// question to a system worker, which shows a message box on the session's desktop, and gets one of
// the choices back; a question nobody answers is given up after a while with ChoiceNone.
class CORLAN_CORE_EXPORT DesktopAccessDialog : public QObject, public FeatureProviderInterface, public PluginInterface
{
    Q_OBJECT
    Q_INTERFACES(FeatureProviderInterface PluginInterface)
public:
    enum Choice {
        ChoiceNone,
        ChoiceYes,
        ChoiceNo,
        ChoiceAlways,
        ChoiceNever,
        ChoiceCount
    };
    Q_ENUM(Choice)

    enum class Argument {
        User,
        Host,
        Choice
    };
    Q_ENUM(Argument)

    enum class Command {
        RequestDesktopAccess,
        ReportDesktopAccessChoice
    };
    Q_ENUM(Command)

    static constexpr int DefaultAbortTimeout = 30000;

    explicit DesktopAccessDialog(QObject* parent = nullptr);

    const Feature& desktopAccessDialogFeature() const
    {
        return m_desktopAccessDialogFeature;
    }

    // Server side: starts one question and returns at once; finished() tells when the choice is
    // there.
    void exec(FeatureWorkerManager* featureWorkerManager, const QString& user, const QString& host);
    bool isBusy(FeatureWorkerManager* featureWorkerManager) const;
    void abort(FeatureWorkerManager* featureWorkerManager);

    Choice choice() const
    {
        return m_choice;
    }

    // How long a question may stay unanswered, in milliseconds; for the next exec().
    void setAbortTimeout(int milliseconds)
    {
        m_abortTimeout = milliseconds;
    }

    // Worker side: shows the question and returns the user's choice.
    static Choice requestDesktopAccess(const QString& user, const QString& host);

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

    bool handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message) override;
    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override;

Q_SIGNALS:
    void finished();

private:
    void finish(Choice choice);

    const Feature m_desktopAccessDialogFeature;
    const FeatureList m_features;
    Choice m_choice{ChoiceNone};
    // From exec() until finished(), whether or not the worker is still there.
    bool m_questionOpen{false};
    QTimer m_abortTimer{this};
    int m_abortTimeout{DefaultAbortTimeout};
};
