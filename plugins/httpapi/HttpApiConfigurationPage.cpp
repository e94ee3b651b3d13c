/*
 * Binds the configuration page's widgets to the HttpAPI properties. The constructor builds the
 * form, hooks the two browse buttons to a file browser for the certificate and key fields, and
 * marks the page Advanced. initWidgets loads each widget from its property and flags it Advanced.
 * connectWidgets makes each widget write back to the same property, so both methods must list the
 * same nine pairs.
 */
#include "ConfigurationUiMapping.h"
#include "FileSystemBrowser.h"
#include "HttpApiConfiguration.h"
#include "HttpApiConfigurationPage.h"
#include "ui_HttpApiConfigurationPage.h"

HttpApiConfigurationPage::HttpApiConfigurationPage(HttpApiConfiguration& configuration, QWidget* parent) :
    ConfigurationPage(parent),
    m_ui(std::make_unique<Ui::HttpApiConfigurationPage>()),
    m_configuration(configuration)
{
    // setupUi must run first, because it creates the widgets that the connections below use.
    m_ui->setupUi(this);

    // The page is given as the context object, so these lambdas are disconnected when the page is
    // destroyed.
    connect(m_ui->browseTlsCertificateFile, &QToolButton::clicked, this,
            [this]() { browseFile(m_ui->tlsCertificateFile); });
    connect(m_ui->browseTlsPrivateKeyFile, &QToolButton::clicked, this,
            [this]() { browseFile(m_ui->tlsPrivateKeyFile); });

    Configuration::UiMapping::setFlags(this, Configuration::Property::Flag::Advanced);
}

HttpApiConfigurationPage::~HttpApiConfigurationPage() = default;

void HttpApiConfigurationPage::initWidgets()
{
    using Configuration::UiMapping;
    const auto advanced = Configuration::Property::Flags(Configuration::Property::Flag::Advanced);

    UiMapping::initWidgetFromProperty(*m_configuration.httpServerEnabledProperty(), m_ui->httpServerEnabled);
    UiMapping::initWidgetFromProperty(*m_configuration.httpServerPortProperty(), m_ui->httpServerPort);
    UiMapping::initWidgetFromProperty(*m_configuration.connectionLifetimeProperty(), m_ui->connectionLifetime);
    UiMapping::initWidgetFromProperty(*m_configuration.connectionIdleTimeoutProperty(), m_ui->connectionIdleTimeout);
    UiMapping::initWidgetFromProperty(*m_configuration.connectionAuthenticationTimeoutProperty(),
                                      m_ui->connectionAuthenticationTimeout);
    UiMapping::initWidgetFromProperty(*m_configuration.connectionLimitProperty(), m_ui->connectionLimit);
    UiMapping::initWidgetFromProperty(*m_configuration.httpsEnabledProperty(), m_ui->httpsEnabled);
    UiMapping::initWidgetFromProperty(*m_configuration.tlsCertificateFileProperty(), m_ui->tlsCertificateFile);
    UiMapping::initWidgetFromProperty(*m_configuration.tlsPrivateKeyFileProperty(), m_ui->tlsPrivateKeyFile);

    // Each bound widget gets the Advanced flag too, matching the flag that makeProperty puts on
    // every key.
    for (QWidget* widget : std::initializer_list<QWidget*>{
             m_ui->httpServerEnabled, m_ui->httpServerPort, m_ui->connectionLifetime, m_ui->connectionIdleTimeout,
             m_ui->connectionAuthenticationTimeout, m_ui->connectionLimit, m_ui->httpsEnabled,
             m_ui->tlsCertificateFile, m_ui->tlsPrivateKeyFile}) {
        UiMapping::setFlags(widget, advanced);
    }
}

// Uses the same nine pairs as initWidgets; a widget left out here would show its value but never
// store an edit.
void HttpApiConfigurationPage::connectWidgets()
{
    using Configuration::UiMapping;

    UiMapping::connectWidgetToProperty(*m_configuration.httpServerEnabledProperty(), m_ui->httpServerEnabled);
    UiMapping::connectWidgetToProperty(*m_configuration.httpServerPortProperty(), m_ui->httpServerPort);
    UiMapping::connectWidgetToProperty(*m_configuration.connectionLifetimeProperty(), m_ui->connectionLifetime);
    UiMapping::connectWidgetToProperty(*m_configuration.connectionIdleTimeoutProperty(),
                                       m_ui->connectionIdleTimeout);
    UiMapping::connectWidgetToProperty(*m_configuration.connectionAuthenticationTimeoutProperty(),
                                       m_ui->connectionAuthenticationTimeout);
    UiMapping::connectWidgetToProperty(*m_configuration.connectionLimitProperty(), m_ui->connectionLimit);
    UiMapping::connectWidgetToProperty(*m_configuration.httpsEnabledProperty(), m_ui->httpsEnabled);
    UiMapping::connectWidgetToProperty(*m_configuration.tlsCertificateFileProperty(), m_ui->tlsCertificateFile);
    UiMapping::connectWidgetToProperty(*m_configuration.tlsPrivateKeyFileProperty(), m_ui->tlsPrivateKeyFile);
}

// Empty, because every widget is already connected to its property and the page holds no settings
// of its own.
void HttpApiConfigurationPage::applyPageSettings()
{
}

void HttpApiConfigurationPage::browseFile(QLineEdit* lineEdit)
{
    // ExistingFile mode: only a file that exists can be chosen for the certificate or the key.
    FileSystemBrowser browser(FileSystemBrowser::BrowseMode::ExistingFile, this);
    browser.setExpandPath(true);
    browser.setShrinkPath(true);
    browser.exec(lineEdit);
}
