/*
 * Binds the settings page's widgets to the DemoConfiguration properties. initWidgets loads each
 * property's current value into its widget and copies its flags, and connectWidgets makes each
 * widget write changes straight back to its property. That leaves applyPageSettings nothing to do.
 * Widget names in the generated form must match the ten properties one for one.
 */
#include "ConfigurationUiMapping.h"
#include "DemoConfiguration.h"
#include "DemoConfigurationPage.h"

#include "ui_DemoConfigurationPage.h"

DemoConfigurationPage::DemoConfigurationPage(DemoConfiguration& configuration, QWidget* parent) :
    ConfigurationPage(parent),
    m_ui(std::make_unique<Ui::DemoConfigurationPage>()),
    m_configuration(configuration)
{
    // The form has to exist before flags are set on the page, and the page as a whole is marked
    // Advanced.
    m_ui->setupUi(this);
    Configuration::UiMapping::setFlags(this, Configuration::Property::Flag::Advanced);
}

// Defaulted here, where Ui::DemoConfigurationPage is a complete type, since the unique_ptr member
// cannot delete a type the header only forward-declares.
DemoConfigurationPage::~DemoConfigurationPage() = default;

void DemoConfigurationPage::initWidgets()
{
    using Configuration::UiMapping;
    const auto& c = m_configuration;

    UiMapping::initWidgetFromProperty(*c.slowDownThumbnailUpdatesProperty(), m_ui->slowDownThumbnailUpdates);
    UiMapping::initWidgetFromProperty(*c.bandwidthLimitProperty(), m_ui->bandwidthLimit);
    UiMapping::initWidgetFromProperty(*c.framebufferUpdateIntervalProperty(), m_ui->framebufferUpdateInterval);
    UiMapping::initWidgetFromProperty(*c.keyFrameIntervalProperty(), m_ui->keyFrameInterval);
    UiMapping::initWidgetFromProperty(*c.memoryLimitProperty(), m_ui->memoryLimit);
    UiMapping::initWidgetFromProperty(*c.transportModeProperty(), m_ui->transportMode);
    UiMapping::initWidgetFromProperty(*c.maxBitrateKbpsProperty(), m_ui->maxBitrateKbps);
    UiMapping::initWidgetFromProperty(*c.videoCodecProperty(), m_ui->videoCodec);
    UiMapping::initWidgetFromProperty(*c.audioEnabledProperty(), m_ui->audioEnabled);
    UiMapping::initWidgetFromProperty(*c.remoteViewStreamProperty(), m_ui->remoteViewStream);

    // Each widget gets its property's own flags rather than only the page-wide Advanced mark. This
    // way the two Standard settings, audio and remote view streaming, are tagged Standard.
    UiMapping::setFlags(m_ui->slowDownThumbnailUpdates, c.slowDownThumbnailUpdatesProperty()->flags());
    UiMapping::setFlags(m_ui->bandwidthLimit, c.bandwidthLimitProperty()->flags());
    UiMapping::setFlags(m_ui->framebufferUpdateInterval, c.framebufferUpdateIntervalProperty()->flags());
    UiMapping::setFlags(m_ui->keyFrameInterval, c.keyFrameIntervalProperty()->flags());
    UiMapping::setFlags(m_ui->memoryLimit, c.memoryLimitProperty()->flags());
    UiMapping::setFlags(m_ui->transportMode, c.transportModeProperty()->flags());
    UiMapping::setFlags(m_ui->maxBitrateKbps, c.maxBitrateKbpsProperty()->flags());
    UiMapping::setFlags(m_ui->videoCodec, c.videoCodecProperty()->flags());
    UiMapping::setFlags(m_ui->audioEnabled, c.audioEnabledProperty()->flags());
    UiMapping::setFlags(m_ui->remoteViewStream, c.remoteViewStreamProperty()->flags());
}

void DemoConfigurationPage::connectWidgets()
{
    using Configuration::UiMapping;
    const auto& c = m_configuration;

    // Each edit lands in the configuration object at once; a widget left unconnected here would
    // show values but never store changes.
    UiMapping::connectWidgetToProperty(*c.slowDownThumbnailUpdatesProperty(), m_ui->slowDownThumbnailUpdates);
    UiMapping::connectWidgetToProperty(*c.bandwidthLimitProperty(), m_ui->bandwidthLimit);
    UiMapping::connectWidgetToProperty(*c.framebufferUpdateIntervalProperty(), m_ui->framebufferUpdateInterval);
    UiMapping::connectWidgetToProperty(*c.keyFrameIntervalProperty(), m_ui->keyFrameInterval);
    UiMapping::connectWidgetToProperty(*c.memoryLimitProperty(), m_ui->memoryLimit);
    UiMapping::connectWidgetToProperty(*c.transportModeProperty(), m_ui->transportMode);
    UiMapping::connectWidgetToProperty(*c.maxBitrateKbpsProperty(), m_ui->maxBitrateKbps);
    UiMapping::connectWidgetToProperty(*c.videoCodecProperty(), m_ui->videoCodec);
    UiMapping::connectWidgetToProperty(*c.audioEnabledProperty(), m_ui->audioEnabled);
    UiMapping::connectWidgetToProperty(*c.remoteViewStreamProperty(), m_ui->remoteViewStream);
}

// Empty because connectWidgets already wrote every change into the configuration.
void DemoConfigurationPage::applyPageSettings()
{
}
