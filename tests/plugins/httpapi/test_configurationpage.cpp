/*
 * Tests the HTTP API plug-in's configuration page against the core's live configuration,
 * offscreen. initTestCase places the built plug-in in a test plug-in folder, starts a core as
 * configurator and wraps its configuration in HttpApiConfiguration. It then picks the plug-in
 * object whose name is "HttpAPI". The single test builds the page, finds its widgets by object
 * name, drives them, and reads the results straight back through the wrapper, so each edit is
 * expected to reach the configuration with no apply step. It ends by restoring every key it
 * changed, since the configuration is shared.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QtTest>

#include "ConfigurationPage.h"
#include "ConfigurationPagePluginInterface.h"
#include "ConfigurationUiMapping.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "HttpApiConfiguration.h"
#include "HttpApiTestSupport.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "TestEnvironment.h"

// The "Http API" page of the built plug-in, offscreen, over the core's configuration.
class ConfigurationPageTest : public QObject
{
    Q_OBJECT
private:
    // Owns the plug-in folder the core loads from; cleanupTestCase releases it last, after the
    // core.
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<HttpApiConfiguration> m_configuration;
    ConfigurationPagePluginInterface* m_plugin{nullptr};

private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        QVERIFY(HttpApiTestSupport::addPlugin(*m_plugins));
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                              QStringLiteral("HttpApiPageTest"));
        // The wrapper reads the same configuration object the page writes, so widget edits become
        // visible through it.
        m_configuration = std::make_unique<HttpApiConfiguration>(m_core->configuration());
        // Objects that do not implement PluginInterface give nullptr from qobject_cast and are
        // skipped; only the one named "HttpAPI" is kept.
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            auto* plugin = qobject_cast<PluginInterface*>(object);
            if (plugin && plugin->name() == QLatin1String("HttpAPI")) {
                // This stays nullptr if that object lacks the page interface, and the QVERIFY
                // below then fails the whole test case.
                m_plugin = qobject_cast<ConfigurationPagePluginInterface*>(object);
            }
        }
        QVERIFY(m_plugin);
    }

    void cleanupTestCase()
    {
        // Teardown runs in reverse order of creation: wrapper, then core, then plug-in folder.
        m_configuration.reset();
        m_core.reset();
        m_plugins.reset();
    }

    // The page edits the keys at once, within the ranges the form allows, and marks itself advanced.
    void configurationPage()
    {
        // The caller owns the created page; unique_ptr destroys it at the end of the test.
        std::unique_ptr<ConfigurationPage> owner(m_plugin->createConfigurationPage());
        QVERIFY(owner);
        auto& page = *owner;
        // Both calls come before any check, because the widget values and the forwarding of edits
        // are verified below.
        page.initWidgets();
        page.connectWidgets();

        QCOMPARE(page.windowTitle(), QStringLiteral("Http API"));
        QCOMPARE(Configuration::UiMapping::flags(&page),
                 Configuration::Property::Flags(Configuration::Property::Flag::Advanced));

        // A widget that is renamed makes findChild return nullptr, and the combined QVERIFY fails
        // before any widget is used.
        auto* port = page.findChild<QSpinBox*>(QStringLiteral("httpServerPort"));
        auto* lifetime = page.findChild<QSpinBox*>(QStringLiteral("connectionLifetime"));
        auto* idle = page.findChild<QSpinBox*>(QStringLiteral("connectionIdleTimeout"));
        auto* limit = page.findChild<QSpinBox*>(QStringLiteral("connectionLimit"));
        auto* certificate = page.findChild<QLineEdit*>(QStringLiteral("tlsCertificateFile"));
        auto* https = page.findChild<QCheckBox*>(QStringLiteral("httpsEnabled"));
        QVERIFY(port && lifetime && idle && limit && certificate && https);
        QCOMPARE(port->value(), 11080);
        QCOMPARE(lifetime->suffix(), QStringLiteral(" h"));
        QCOMPARE(idle->suffix(), QStringLiteral(" s"));
        QCOMPARE(https->text(), QStringLiteral("Use HTTPS with TLS 1.3 instead of HTTP"));

        // Each value lies outside the form's range, and the stored values are expected at the
        // nearest bound. Port 0 is stored as 1, a lifetime of 25 h as 24, an idle time-out of 5 s
        // as 10, and a limit of 1001 as 1000.
        port->setValue(0);
        lifetime->setValue(25);
        idle->setValue(5);
        limit->setValue(1001);
        QCOMPARE(m_configuration->httpServerPort(), 1);
        QCOMPARE(m_configuration->connectionLifetime(), 24);
        QCOMPARE(m_configuration->connectionIdleTimeout(), 10);
        QCOMPARE(m_configuration->connectionLimit(), 1000);
        certificate->setText(QStringLiteral("/etc/cert.pem"));
        QCOMPARE(m_configuration->tlsCertificateFile(), QStringLiteral("/etc/cert.pem"));

        // Puts every key the test edited back to its default, so later tests in the same
        // configuration see untouched values; httpsEnabled was only read and is not listed.
        for (auto* property : std::initializer_list<Configuration::Property*>{
                 m_configuration->httpServerPortProperty(), m_configuration->connectionLifetimeProperty(),
                 m_configuration->connectionIdleTimeoutProperty(), m_configuration->connectionLimitProperty(),
                 m_configuration->tlsCertificateFileProperty()}) {
            property->setVariantValue(property->defaultValue());
        }
    }

};

CORLAN_TEST_MAIN(ConfigurationPageTest)

#include "test_configurationpage.moc"
