/*
 * Builds the Demo section's ten settings. Each is a typed property made with this proxy, the
 * shared section name, a key, a default value and a flag. Audio and remote view streaming are
 * Standard; all others are Advanced.
 */
#include "DemoConfiguration.h"

namespace
{
const auto Section = QStringLiteral("Demo");
constexpr auto Advanced = Configuration::Property::Flag::Advanced;
constexpr auto Standard = Configuration::Property::Flag::Standard;
}

// Defaults: thumbnail slow-down and remote view streaming are on and audio is off. Transport mode
// and video codec default to 0, which are TransportMulticast and VideoCodecAutomatic in the
// header's enums.
DemoConfiguration::DemoConfiguration(Configuration::Object* object) :
    Configuration::Proxy(object),
    m_slowDownThumbnailUpdates(new Configuration::TypedProperty<bool>(
        this, QStringLiteral("SlowDownThumbnailUpdates"), Section, true, Advanced)),
    m_bandwidthLimit(new Configuration::TypedProperty<int>(this, QStringLiteral("BandwidthLimit"), Section, 100, Advanced)),
    m_framebufferUpdateInterval(new Configuration::TypedProperty<int>(
        this, QStringLiteral("FramebufferUpdateInterval"), Section, 50, Advanced)),
    m_keyFrameInterval(new Configuration::TypedProperty<int>(this, QStringLiteral("KeyFrameInterval"), Section, 10, Advanced)),
    m_memoryLimit(new Configuration::TypedProperty<int>(this, QStringLiteral("MemoryLimit"), Section, 128, Advanced)),
    m_transportMode(new Configuration::TypedProperty<int>(this, QStringLiteral("TransportMode"), Section, 0, Advanced)),
    m_maxBitrateKbps(new Configuration::TypedProperty<int>(this, QStringLiteral("MaxBitrateKbps"), Section, 0, Advanced)),
    m_videoCodec(new Configuration::TypedProperty<int>(this, QStringLiteral("VideoCodec"), Section, 0, Advanced)),
    m_audioEnabled(new Configuration::TypedProperty<bool>(this, QStringLiteral("AudioEnabled"), Section, false, Standard)),
    m_remoteViewStream(
        new Configuration::TypedProperty<bool>(this, QStringLiteral("RemoteViewStream"), Section, true, Standard))
{
}
