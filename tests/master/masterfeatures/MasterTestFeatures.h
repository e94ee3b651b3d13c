/*
 * Supplies the feature lists and the provider that the master-test feature plug-ins are built
 * from. The small helper `feature` fills one Feature, and the two list functions use it to build
 * the letter and digit feature sets. Provider inherits the recording behaviour and routes both
 * start and stop through controlFeature. The tests can then read back which feature was started or
 * stopped and on which hosts. The fixed uids let those tests compare the recorded calls against
 * known constants.
 */
#pragma once

#include <QStringList>

#include "ComputerControlInterface.h"
#include "featureplugin/RecordingFeatureProvider.h"

// Two feature plug-ins for the master tests, built from one source: "test-master-features-letter"
// with a uid text that begins with a letter and "test-master-features-digit" with one that begins
// with a digit. Their providers record starts and stops with the host addresses of the computers
// as the argument "hosts".
namespace MasterTestFeatures
{

inline const Plugin::Uid LetterPluginUid{QStringLiteral("{a1c3e5f7-0b2d-4f6a-8c0e-1a2b3c4d5e01}")};
inline const Plugin::Uid DigitPluginUid{QStringLiteral("{0d2e4f6a-8b1c-4d3e-9f5a-7b8c9d0e1f02}")};

inline const Feature::Uid LetterActionUid{QStringLiteral("{b0000000-0000-4000-8000-000000000001}")};
inline const Feature::Uid LetterModeUid{QStringLiteral("{b0000000-0000-4000-8000-000000000002}")};
inline const Feature::Uid LetterMetaUid{QStringLiteral("{b0000000-0000-4000-8000-000000000003}")};
inline const Feature::Uid LetterServiceModeUid{QStringLiteral("{b0000000-0000-4000-8000-000000000004}")};
inline const Feature::Uid LetterDisabledUid{QStringLiteral("{b0000000-0000-4000-8000-000000000005}")};
// Tests such as starts() in the list-model test filter recorded calls by these uids, so they must
// stay fixed and distinct from the letter set's.
inline const Feature::Uid DigitActionUid{QStringLiteral("{c0000000-0000-4000-8000-000000000001}")};
inline const Feature::Uid DigitModeUid{QStringLiteral("{c0000000-0000-4000-8000-000000000002}")};
inline const Feature::Uid DigitSubModeUid{QStringLiteral("{c0000000-0000-4000-8000-000000000003}")};

inline Feature feature(const QString& name, Feature::Flags flags, Feature::Uid uid, Feature::Uid parentUid = {},
                       const QString& iconUrl = {}, const QString& displayNameActive = {})
{
    // The name is passed twice, once as the feature name and once as its display name. The
    // argument before the icon URL is left empty.
    return Feature(name, flags, uid, parentUid, name, displayNameActive, {}, iconUrl);
}

// Covers several flag combinations: plain master action and mode, a master Meta mode, and a mode
// with Service but no Master. Only LetterMode has an active display name.
inline FeatureList letterFeatures()
{
    using F = Feature::Flag;
    // The action comes before the mode in the plug-in's own order.
    return {feature(QStringLiteral("LetterAction"), F::Action | F::Master, LetterActionUid, {},
                    QStringLiteral(":/core/icon32.png")),
            feature(QStringLiteral("LetterMode"), F::Mode | F::Master, LetterModeUid, {},
                    QStringLiteral(":/core/list-add.png"), QStringLiteral("LetterMode on")),
            feature(QStringLiteral("LetterMeta"), F::Mode | F::Master | F::Meta, LetterMetaUid),
            feature(QStringLiteral("LetterServiceMode"), F::Mode | F::Service, LetterServiceModeUid),
            feature(QStringLiteral("LetterDisabled"), F::Action | F::Master, LetterDisabledUid)};
}

// DigitSubMode is the only feature in either set with a parent: DigitMode.
inline FeatureList digitFeatures()
{
    using F = Feature::Flag;
    return {feature(QStringLiteral("DigitAction"), F::Action | F::Master, DigitActionUid, {},
                    QStringLiteral(":/core/go-up.png")),
            feature(QStringLiteral("DigitMode"), F::Mode | F::Master, DigitModeUid),
            feature(QStringLiteral("DigitSubMode"), F::Mode | F::Master, DigitSubModeUid, DigitModeUid)};
}

// Both overrides ignore the master and return whatever controlFeature returns. The recorded call
// therefore carries the operation, the feature uid and the hosts.
class Provider : public RecordingFeatureProvider
{
    Q_OBJECT
public:
    using RecordingFeatureProvider::RecordingFeatureProvider;

    // The hosts follow the order of computerControlInterfaces. An empty list records an empty
    // "hosts" argument.
    bool startFeature(CorlanMasterInterface& master, const Feature& feature,
                      const ComputerControlInterfaceList& computerControlInterfaces) override
    {
        Q_UNUSED(master)
        return controlFeature(feature.uid(), Operation::Start, {{QStringLiteral("hosts"), hosts(computerControlInterfaces)}},
                              computerControlInterfaces);
    }

    bool stopFeature(CorlanMasterInterface& master, const Feature& feature,
                     const ComputerControlInterfaceList& computerControlInterfaces) override
    {
        Q_UNUSED(master)
        return controlFeature(feature.uid(), Operation::Stop, {{QStringLiteral("hosts"), hosts(computerControlInterfaces)}},
                              computerControlInterfaces);
    }

private:
    // Gives one entry per interface, in list order, so a computer listed twice appears twice.
    static QStringList hosts(const ComputerControlInterfaceList& computerControlInterfaces)
    {
        QStringList hosts;
        for (const auto& controlInterface : computerControlInterfaces) {
            hosts.append(controlInterface->computer().hostAddress());
        }
        return hosts;
    }
};

}
