/*
 * Builds the settings page for the standalone VNC server from its generated form and binds the
 * port and password fields to the matching configuration properties.
 */
#include "ConfigurationUiMapping.h"
#include "StandaloneVncServerConfiguration.h"
#include "StandaloneVncServerConfigurationWidget.h"

#include "ui_StandaloneVncServerConfigurationWidget.h"

StandaloneVncServerConfigurationWidget::StandaloneVncServerConfigurationWidget(
    StandaloneVncServerConfiguration& configuration, QWidget* parent) :
    QWidget(parent),
    m_ui(new Ui::StandaloneVncServerConfigurationWidget),
    m_configuration(configuration)
{
    // setupUi must come first, because it creates the serverPort and password widgets used below.
    m_ui->setupUi(this);

    using Configuration::UiMapping;
    UiMapping::initWidgetFromProperty(*m_configuration.serverPortProperty(), m_ui->serverPort);
    UiMapping::initWidgetFromProperty(*m_configuration.passwordProperty(), m_ui->password);
    // Both fields get the Standard flag, as their properties do.
    UiMapping::setFlags(m_ui->serverPort, Configuration::Property::Flag::Standard);
    UiMapping::setFlags(m_ui->password, Configuration::Property::Flag::Standard);
    UiMapping::connectWidgetToProperty(*m_configuration.serverPortProperty(), m_ui->serverPort);
    UiMapping::connectWidgetToProperty(*m_configuration.passwordProperty(), m_ui->password);
}

StandaloneVncServerConfigurationWidget::~StandaloneVncServerConfigurationWidget()
{
    // m_ui is owned here; the constructor's initializer list creates it.
    delete m_ui;
}
