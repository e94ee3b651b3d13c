/*
 * Creates the six properties of the "TesselVNC" section on the given configuration object. All of
 * them default to true except MaxCPU, which defaults to 100. Only MultiMonitorSupport is a
 * standard setting; the others are advanced. The server asks for some of them under other keys,
 * for example "TurboMode" for LowAccuracy and "MaxCpu2" for MaxCPU.
 */
#include "TesselVncConfiguration.h"

namespace
{
// One section name shared by all six properties.
const auto Section = QStringLiteral("TesselVNC");
}

TesselVncConfiguration::TesselVncConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object),
    m_captureLayeredWindows(new Configuration::TypedProperty<bool>(this, QStringLiteral("CaptureLayeredWindows"), Section,
                                                                   true, Configuration::Property::Flag::Advanced)),
    m_multiMonitorSupport(new Configuration::TypedProperty<bool>(this, QStringLiteral("MultiMonitorSupport"), Section,
                                                                 true, Configuration::Property::Flag::Standard)),
    m_pollFullScreen(new Configuration::TypedProperty<bool>(this, QStringLiteral("PollFullScreen"), Section, true,
                                                            Configuration::Property::Flag::Advanced)),
    m_lowAccuracy(new Configuration::TypedProperty<bool>(this, QStringLiteral("LowAccuracy"), Section, true,
                                                         Configuration::Property::Flag::Advanced)),
    m_deskDupEngine(new Configuration::TypedProperty<bool>(this, QStringLiteral("DeskDupEngine"), Section, true,
                                                           Configuration::Property::Flag::Advanced)),
    m_maxCpu(new Configuration::TypedProperty<int>(this, QStringLiteral("MaxCPU"), Section, 100,
                                                   Configuration::Property::Flag::Advanced))
{
}
