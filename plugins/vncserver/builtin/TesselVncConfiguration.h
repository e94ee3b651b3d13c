/*
 * Declares the typed properties of the "TesselVNC" section and read accessors for them. The
 * settings page reads and writes them, and the built-in server reads them through its setting
 * hooks. Each pointer is set in the constructor and, being const, is never replaced afterwards.
 */
#pragma once

#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"

// The "TesselVNC" section: what the built-in VNC server lets administrators choose.
class TesselVncConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    explicit TesselVncConfiguration(Configuration::Object* object);

    Configuration::TypedProperty<bool>* captureLayeredWindowsProperty() const { return m_captureLayeredWindows; }
    Configuration::TypedProperty<bool>* multiMonitorSupportProperty() const { return m_multiMonitorSupport; }
    Configuration::TypedProperty<bool>* pollFullScreenProperty() const { return m_pollFullScreen; }
    Configuration::TypedProperty<bool>* lowAccuracyProperty() const { return m_lowAccuracy; }
    Configuration::TypedProperty<bool>* deskDupEngineProperty() const { return m_deskDupEngine; }
    // The only integer property; the server hook passes its number on as it is instead of turning
    // it into 0 or 1.
    Configuration::TypedProperty<int>* maxCpuProperty() const { return m_maxCpu; }

private:
    Configuration::TypedProperty<bool>* const m_captureLayeredWindows;
    Configuration::TypedProperty<bool>* const m_multiMonitorSupport;
    Configuration::TypedProperty<bool>* const m_pollFullScreen;
    Configuration::TypedProperty<bool>* const m_lowAccuracy;
    Configuration::TypedProperty<bool>* const m_deskDupEngine;
    Configuration::TypedProperty<int>* const m_maxCpu;
};
