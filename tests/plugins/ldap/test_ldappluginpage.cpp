/*
 * Checks that the LDAP configuration page, created by the built plug-in binary, shows the server
 * host stored in the core configuration and writes an edit straight back into it. The test copies
 * the plug-in into a plug-in folder and stores the host in the LDAP settings before building a
 * configurator core. It then finds the plug-in object by class name, creates the page, and checks
 * its title, icon and that it has no parent. Only after `initWidgets` and `connectWidgets` does it
 * read and edit the host field.
 */
#include <QApplication>
#include <QLineEdit>
#include <QtTest>

#include <memory>

#include "ConfigurationPage.h"
#include "ConfigurationPagePluginInterface.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "LdapTestSupport.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "TestEnvironment.h"

using namespace LdapTestSupport;

// The page as the configuration program gets it: from the built plug-in, over the plug-in's own
// settings in the core configuration.
class LdapPluginPageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pageFromThePlugin()
    {
        CoreTestSupport::PluginFolder plugins;
        // If `CORLAN_BUILD_DIR` is unset, `qEnvironmentVariable` gives an empty string, and `QDir`
        // then points at the current directory.
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        // `QFile::copy` returns false if the source is missing or the target already exists, so
        // either case fails the test here.
        QVERIFY(QFile::copy(builtPlugins.filePath(QStringLiteral("ldap.so")),
                            QDir(plugins.path()).filePath(QStringLiteral("ldap.so"))));
        CoreTestSupport::storeConfiguration([](CorlanConfiguration& configuration) {
            LdapConfiguration ldap(&configuration);
            ldap.setServerHost(QStringLiteral("ldap.lab.example"));
        });

        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                        QStringLiteral("LdapPluginPageTest"));
        ConfigurationPagePluginInterface* pages = nullptr;
        // A plug-in object that is not an `LdapPlugin`, or one that does not implement the page
        // interface (`qobject_cast` gives null), leaves `pages` null and fails the check below.
        for (auto* object : core.pluginManager()->pluginObjects()) {
            if (object->metaObject()->className() == QByteArray("LdapPlugin")) {
                pages = qobject_cast<ConfigurationPagePluginInterface*>(object);
            }
        }
        QVERIFY(pages);

        const std::unique_ptr<ConfigurationPage> page(pages->createConfigurationPage());
        QVERIFY(page);
        QCOMPARE(page->windowTitle(), QStringLiteral("LDAP/AD"));
        QVERIFY(!page->windowIcon().isNull());
        // With no parent, the `unique_ptr` is the page's only owner and deletes it when the test
        // ends.
        QVERIFY(page->parent() == nullptr);

        page->initWidgets();
        page->connectWidgets();
        auto* host = page->findChild<QLineEdit*>(QStringLiteral("serverHost"));
        QVERIFY(host);
        QCOMPARE(host->text(), QStringLiteral("ldap.lab.example"));
        // No save step follows: the value must reach the configuration through the connections
        // made by `connectWidgets`, under key `ServerHost` in section `LDAP`.
        host->setText(QStringLiteral("directory.lab.example"));
        QCOMPARE(core.configuration()->value(QStringLiteral("ServerHost"), QStringLiteral("LDAP")).toString(),
                 QStringLiteral("directory.lab.example"));
    }
};

CORLAN_TEST_MAIN(LdapPluginPageTest)
#include "test_ldappluginpage.moc"
