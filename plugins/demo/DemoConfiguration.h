/*
 * Declares the proxy for the broadcast's settings. Each setting is held by one typed property
 * created in the constructor. That property is exposed twice: as the property itself, for binding
 * to the settings page, and through a plain value getter for the plugin's code. The enums give
 * meaning to the integer values of the transport mode and video codec settings.
 */
#pragma once

#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"

// The "Demo" section: the screen broadcast's settings. Values are read from the configuration
// object each time they are asked for.
class DemoConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    // Values stored in the transportMode setting, whose default 0 is TransportMulticast.
    enum TransportModes {
        TransportMulticast = 0,
        TransportTcpOnly = 1
    };
    // Values stored in the videoCodec setting; the default 0 leaves the choice automatic.
    enum VideoCodecPreference {
        VideoCodecAutomatic = 0,
        VideoCodecVp8 = 1,
        VideoCodecH264 = 2
    };

    explicit DemoConfiguration(Configuration::Object* object);

    // The property accessors feed the settings page's UI mapping and its flag lookups.
    Configuration::TypedProperty<bool>* slowDownThumbnailUpdatesProperty() const { return m_slowDownThumbnailUpdates; }
    Configuration::TypedProperty<int>* bandwidthLimitProperty() const { return m_bandwidthLimit; }
    Configuration::TypedProperty<int>* framebufferUpdateIntervalProperty() const { return m_framebufferUpdateInterval; }
    Configuration::TypedProperty<int>* keyFrameIntervalProperty() const { return m_keyFrameInterval; }
    Configuration::TypedProperty<int>* memoryLimitProperty() const { return m_memoryLimit; }
    Configuration::TypedProperty<int>* transportModeProperty() const { return m_transportMode; }
    Configuration::TypedProperty<int>* maxBitrateKbpsProperty() const { return m_maxBitrateKbps; }
    Configuration::TypedProperty<int>* videoCodecProperty() const { return m_videoCodec; }
    Configuration::TypedProperty<bool>* audioEnabledProperty() const { return m_audioEnabled; }
    Configuration::TypedProperty<bool>* remoteViewStreamProperty() const { return m_remoteViewStream; }

    // The int getters return the raw stored numbers; nothing here checks their range or whether
    // they match an enum value.
    bool slowDownThumbnailUpdates() const { return m_slowDownThumbnailUpdates->value(); }
    int bandwidthLimit() const { return m_bandwidthLimit->value(); }
    int framebufferUpdateInterval() const { return m_framebufferUpdateInterval->value(); }
    int keyFrameInterval() const { return m_keyFrameInterval->value(); }
    int memoryLimit() const { return m_memoryLimit->value(); }
    int transportMode() const { return m_transportMode->value(); }
    int maxBitrateKbps() const { return m_maxBitrateKbps->value(); }
    int videoCodec() const { return m_videoCodec->value(); }
    bool audioEnabled() const { return m_audioEnabled->value(); }
    bool remoteViewStream() const { return m_remoteViewStream->value(); }

private:
    // Constant pointers set once in the constructor's initializer list and never reseated.
    Configuration::TypedProperty<bool>* const m_slowDownThumbnailUpdates;
    Configuration::TypedProperty<int>* const m_bandwidthLimit;
    Configuration::TypedProperty<int>* const m_framebufferUpdateInterval;
    Configuration::TypedProperty<int>* const m_keyFrameInterval;
    Configuration::TypedProperty<int>* const m_memoryLimit;
    Configuration::TypedProperty<int>* const m_transportMode;
    Configuration::TypedProperty<int>* const m_maxBitrateKbps;
    Configuration::TypedProperty<int>* const m_videoCodec;
    Configuration::TypedProperty<bool>* const m_audioEnabled;
    Configuration::TypedProperty<bool>* const m_remoteViewStream;
};
