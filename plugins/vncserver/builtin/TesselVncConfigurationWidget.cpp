/*
 * Sets up the generated form, gives each control the same standard or advanced flag as its
 * property, loads the current values into the controls, and then connects each control to its
 * property so that every edit is written back. The five check boxes and the spin box each pair
 * with one property of TesselVncConfiguration.
 */
#include "ConfigurationUiMapping.h"
#include "TesselVncConfiguration.h"
#include "TesselVncConfigurationWidget.h"

#include "ui_TesselVncConfigurationWidget.h"

// The widget has no parent and keeps a reference to the configuration, which must outlive it.
TesselVncConfigurationWidget::TesselVncConfigurationWidget(TesselVncConfiguration& configuration) :
    QWidget(nullptr, Qt::WindowFlags()),
    m_ui(new Ui::TesselVncConfigurationWidget),
    m_configuration(configuration)
{
    m_ui->setupUi(this);

    using Configuration::Property;
    using Configuration::UiMapping;

    UiMapping::setFlags(m_ui->tesselVncMaxCpu, Property::Flag::Advanced);
    // The label has no property of its own, so it gets the same flag as its spin box directly.
    UiMapping::setFlags(m_ui->tesselVncMaxCpuLabel, Property::Flag::Advanced);

    // Values are loaded into all controls before any control is connected.
    UiMapping::initWidgetFromProperty(*m_configuration.captureLayeredWindowsProperty(), m_ui->tesselVncCaptureLayeredWindows);
    UiMapping::setFlags(m_ui->tesselVncCaptureLayeredWindows, Property::Flag::Advanced);
    UiMapping::initWidgetFromProperty(*m_configuration.multiMonitorSupportProperty(), m_ui->tesselVncMultiMonitorSupportEnabled);
    // Only multi-monitor support is standard, as its property is.
    UiMapping::setFlags(m_ui->tesselVncMultiMonitorSupportEnabled, Property::Flag::Standard);
    UiMapping::initWidgetFromProperty(*m_configuration.pollFullScreenProperty(), m_ui->tesselVncPollFullScreen);
    UiMapping::setFlags(m_ui->tesselVncPollFullScreen, Property::Flag::Advanced);
    UiMapping::initWidgetFromProperty(*m_configuration.lowAccuracyProperty(), m_ui->tesselVncLowAccuracy);
    UiMapping::setFlags(m_ui->tesselVncLowAccuracy, Property::Flag::Advanced);
    UiMapping::initWidgetFromProperty(*m_configuration.deskDupEngineProperty(), m_ui->tesselVncDeskDupEngineEnabled);
    UiMapping::setFlags(m_ui->tesselVncDeskDupEngineEnabled, Property::Flag::Advanced);
    UiMapping::initWidgetFromProperty(*m_configuration.maxCpuProperty(), m_ui->tesselVncMaxCpu);
    UiMapping::setFlags(m_ui->tesselVncMaxCpu, Property::Flag::Advanced);

    UiMapping::connectWidgetToProperty(*m_configuration.captureLayeredWindowsProperty(), m_ui->tesselVncCaptureLayeredWindows);
    UiMapping::connectWidgetToProperty(*m_configuration.multiMonitorSupportProperty(), m_ui->tesselVncMultiMonitorSupportEnabled);
    UiMapping::connectWidgetToProperty(*m_configuration.pollFullScreenProperty(), m_ui->tesselVncPollFullScreen);
    UiMapping::connectWidgetToProperty(*m_configuration.lowAccuracyProperty(), m_ui->tesselVncLowAccuracy);
    UiMapping::connectWidgetToProperty(*m_configuration.deskDupEngineProperty(), m_ui->tesselVncDeskDupEngineEnabled);
    UiMapping::connectWidgetToProperty(*m_configuration.maxCpuProperty(), m_ui->tesselVncMaxCpu);
}

TesselVncConfigurationWidget::~TesselVncConfigurationWidget()
{
    // The generated form object is owned here and has no parent, so it is deleted by hand.
    delete m_ui;
}
