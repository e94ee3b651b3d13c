#pragma once

#include "FeatureProviderInterface.h"
#include "PluginInterface.h"

// Stores a screenshot file of each selected computer's screen on the operator's computer, at the
// remote screen's full resolution, from the framebuffers the computers already send.
class ScreenshotFeaturePlugin : public QObject, PluginInterface, FeatureProviderInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Plugins.Screenshot")
    Q_INTERFACES(PluginInterface FeatureProviderInterface)
public:
    static const Feature::Uid ScreenshotUid;

    static constexpr int InitialFramebufferTimeout = 10000;
    static constexpr int FullResolutionTimeout = 5000;

    explicit ScreenshotFeaturePlugin(QObject* parent = nullptr);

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

private:
    // One computer after another; the number of screenshot files actually stored.
    int takeScreenshots(const ComputerControlInterfaceList& computerControlInterfaces);

    const FeatureList m_features;
};
