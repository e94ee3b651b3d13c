/*
 * Builds both test plug-ins from one source: MASTER_TEST_FEATURES_DIGIT selects the digit name,
 * uid and features, otherwise the letter ones are used.
 */
#include "MasterTestFeatures.h"

class MasterTestFeaturesPlugin : public MasterTestFeatures::Provider
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "Corlan.Tests.MasterTestFeatures")
public:
    MasterTestFeaturesPlugin() :
#ifdef MASTER_TEST_FEATURES_DIGIT
        Provider(QStringLiteral("DigitFeatures"), MasterTestFeatures::DigitPluginUid, MasterTestFeatures::digitFeatures())
#else
        Provider(QStringLiteral("LetterFeatures"), MasterTestFeatures::LetterPluginUid, MasterTestFeatures::letterFeatures())
#endif
    {
    }
};

#include "MasterTestFeaturesPlugin.moc"
