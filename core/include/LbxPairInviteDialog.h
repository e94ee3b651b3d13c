#pragma once

#include "FeatureProviderInterface.h"
#include "LbxPairing.h"
#include "PluginInterface.h"

class FeatureWorkerManager;

// The teacher invitation: the server's pairing agent asks the logged-on student, through a worker
// in the session, to confirm a teacher's invitation with the code the teacher's screen shows.
class CORLAN_CORE_EXPORT LbxPairInviteDialog : public QObject, public FeatureProviderInterface, public PluginInterface
{
    Q_OBJECT
    Q_INTERFACES(FeatureProviderInterface PluginInterface)
public:
    enum class Argument {
        TeacherName,
        TeacherHost,
        PeerAddress,
        PublicKey,
        Salt,
        Proof,
        Result,
        Code
    };
    Q_ENUM(Argument)

    enum class Command {
        ShowInvitation,
        ReportAnswer
    };
    Q_ENUM(Command)

    static constexpr int CodeLength = 4;
    static constexpr int MaximumAttempts = 3;
    static constexpr int DefaultCountdown = 115000;

    // What the student answered: a LbxPairing::Result and the typed code (only with Connected).
    struct Answer
    {
        int result{LbxPairing::Declined};
        QString code;
    };

    explicit LbxPairInviteDialog(QObject* parent = nullptr);

    const Feature& pairInviteDialogFeature() const
    {
        return m_pairInviteDialogFeature;
    }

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

    // Masters can neither start nor control the invitation.
    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override;

    // Server side: hands the invitation to the feature's worker and returns at once; finished()
    // follows exactly once, with the worker's answer or from abort().
    void exec(FeatureWorkerManager* workerManager, const LbxPairing::Invite& invite, const QString& peerAddress);
    // Stops the worker; an invitation still open ends as Expired.
    void abort(FeatureWorkerManager* workerManager);

    bool isPending() const
    {
        return m_pending;
    }

    bool handleFeatureMessageFromWorker(CorlanServerInterface& server, const FeatureMessage& message) override;

    // Worker side: shows the invitation and sends the answer back.
    bool handleFeatureMessage(CorlanWorkerInterface& worker, const FeatureMessage& message) override;
    // Runs the dialog modally and returns once it has closed.
    Answer askUser(const FeatureMessage& message);

    // How long the dialog waits for the code, in milliseconds; for the next askUser().
    void setCountdown(int milliseconds)
    {
        m_countdown = milliseconds;
    }

Q_SIGNALS:
    void finished(int result, const QString& code);

private:
    const Feature m_pairInviteDialogFeature;
    const FeatureList m_features;
    bool m_pending{false};
    int m_countdown{DefaultCountdown};
};
