/*
 * Packages a recording provider with the fixed TestFeatures uid, name and feature list as a
 * loadable plug-in.
 */
#include "RecordingFeatureProvider.h"

class TestFeaturesPlugin : public RecordingFeatureProvider
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Tests.TestFeatures")
public:
    TestFeaturesPlugin() :
        RecordingFeatureProvider(TestFeatures::PluginName, TestFeatures::PluginUid, TestFeatures::features())
    {
    }
};

#include "TestFeaturesPlugin.moc"
