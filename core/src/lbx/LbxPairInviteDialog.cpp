#include "LbxPairInviteDialog.h"

LbxPairInviteDialog::LbxPairInviteDialog(QObject* parent) :
    QObject(parent),
    m_pairInviteDialogFeature(QLatin1String(staticMetaObject.className()),
                              Feature::Flag::Service | Feature::Flag::Worker | Feature::Flag::Builtin,
                              Feature::Uid(QStringLiteral("9c4e2a71-3b5d-4f86-a0e2-7d1c5b9f3e48")), {},
                              tr("Teacher invitation"), {}, {}, {}),
    m_features({m_pairInviteDialogFeature})
{
}

Plugin::Uid LbxPairInviteDialog::uid() const
{
    return Plugin::Uid(QStringLiteral("6a1f3c2e-8d4b-4e7a-9f05-2b7c9e1d4a36"));
}

QVersionNumber LbxPairInviteDialog::version() const
{
    return QVersionNumber(1, 0);
}

QString LbxPairInviteDialog::name() const
{
    return QStringLiteral("LbxPairInviteDialog");
}

QString LbxPairInviteDialog::description() const
{
    return tr("Teacher invitation dialog");
}

QString LbxPairInviteDialog::vendor() const
{
    return Plugin::ownVendor();
}

QString LbxPairInviteDialog::copyright() const
{
    return Plugin::ownCopyright();
}

bool LbxPairInviteDialog::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                         const ComputerControlInterfaceList& computerControlInterfaces)
{
    Q_UNUSED(featureUid)
    Q_UNUSED(operation)
    Q_UNUSED(arguments)
    Q_UNUSED(computerControlInterfaces)

    return false;
}
