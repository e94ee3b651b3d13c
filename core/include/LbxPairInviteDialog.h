#pragma once

#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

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

private:
    const Feature m_pairInviteDialogFeature;
    const FeatureList m_features;
};
