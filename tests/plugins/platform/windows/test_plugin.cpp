/*
 * Loads the built platform plugin from the build directory and checks its metadata, the interfaces
 * its single object answers to, and what its function sets return in the test environment. It also
 * checks Win32PlatformConfiguration's defaults and that its values are stored under the Windows
 * section. The metadata test reads the file without creating the object; the object test creates
 * it, calls into its function sets and deletes it again.
 */
#include <QDir>
#include <QPluginLoader>
#include <QtTest>

#include "ConfigurationObject.h"
#include "ConfigurationPagePluginInterface.h"
#include "PlatformCoreFunctions.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformInputDeviceFunctions.h"
#include "PlatformNetworkFunctions.h"
#include "PlatformPluginInterface.h"
#include "PlatformSessionFunctions.h"
#include "PluginInterface.h"
#include "TestEnvironment.h"
#include "Win32PlatformConfiguration.h"

namespace
{

QString pluginFilePath()
{
    // The plugin is built as win32-platform.so under the plugins folder of CORLAN_BUILD_DIR.
    return QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins/win32-platform.so"));
}

}

class PluginTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void metadataNamesThePlatform()
    {
        QPluginLoader loader(pluginFilePath());
        const auto metaData = loader.metaData();
        // Metadata comes from the file itself, so this check needs no instance.
        QCOMPARE(metaData.value(QStringLiteral("IID")).toString(), QStringLiteral("Corlan.Plugins.Win32Platform"));
        QCOMPARE(metaData.value(QStringLiteral("className")).toString(), QStringLiteral("Win32PlatformPlugin"));
    }

    void pluginObjectOffersTheFunctionSets()
    {
        QPluginLoader loader(pluginFilePath());
        auto* object = loader.instance();
        QVERIFY2(object, qPrintable(loader.errorString()));
        QCOMPARE(object->metaObject()->className(), "Win32PlatformPlugin");
        // One object per process.
        QCOMPARE(loader.instance(), object);

        const auto* plugin = qobject_cast<PluginInterface*>(object);
        QVERIFY(plugin);
        QCOMPARE(plugin->uid(), QUuid(QStringLiteral("1baa01e0-02d6-4494-a766-788f5b225991")));
        QCOMPARE(plugin->version(), QVersionNumber(1, 1));
        QCOMPARE(plugin->name(), QStringLiteral("Win32PlatformPlugin"));
        QCOMPARE(plugin->flags(), Plugin::Flags(Plugin::ProvidesDefaultImplementation));
        // The same object also offers a configuration page.
        QVERIFY(qobject_cast<ConfigurationPagePluginInterface*>(object));

        auto* platform = qobject_cast<PlatformPluginInterface*>(object);
        QVERIFY(platform);
        // The sets answer through the stand-in: the session of this process is the console.
        QCOMPARE(platform->sessionFunctions().currentSessionType(), QStringLiteral("console"));
        QCOMPARE(platform->sessionFunctions().currentSessionId(), 0);
        QCOMPARE(platform->coreFunctions().processName(PlatformCoreFunctions::InvalidProcessId), QString());
        QCOMPARE(platform->networkFunctions().ping(QStringLiteral("-c1")), PlatformNetworkFunctions::PingResult::HostUnknown);
        // Asking twice yields the same filesystem functions object.
        QCOMPARE(&platform->filesystemFunctions(), &platform->filesystemFunctions());

        // Destroying the object while input is locked gives the input back, and the next
        // request builds a new object.
        platform->inputDeviceFunctions().disableInputDevices();
        delete object;
        QVERIFY(loader.instance());
    }

    void settingsDefaults()
    {
        // A configuration object over a null store; the tests read values straight from it.
        Configuration::Object configuration(static_cast<Configuration::Store*>(nullptr));
        const Win32PlatformConfiguration settings(&configuration);
        QVERIFY(settings.isSoftwareSASEnabled());
        QCOMPARE(settings.interferingWindowsHandling(), WindowsSessionFunctions::InterferingWindowHandling::None);
        QVERIFY(!settings.disableSSPIBasedUserAuthentication());
        QVERIFY(settings.hideDesktopForScreenBlock());
        QVERIFY(settings.hideTaskbarForScreenBlock());
        QVERIFY(settings.hideStartMenuForScreenBlock());
        QVERIFY(settings.useCustomPowerSchemeForScreenBlock());
        QVERIFY(settings.useInterceptionDriver());
        QVERIFY(settings.disableTouchDevicesForScreenBlock());
        QVERIFY(!settings.disableKeyboardDevicesForScreenBlock());
        QVERIFY(!settings.disableMouseDevicesForScreenBlock());
        QCOMPARE(settings.logonInputStartDelay(), 1000);
        QCOMPARE(settings.logonKeyPressInterval(), 10);
        QVERIFY(!settings.logonConfirmLegalNotice());
        // The key-press interval is marked as an advanced setting.
        QVERIFY(settings.logonKeyPressIntervalProperty()->flags().testFlag(Configuration::Property::Flag::Advanced));
    }

    void settingsLiveInTheWindowsSection()
    {
        Configuration::Object configuration(static_cast<Configuration::Store*>(nullptr));
        {
            // The settings object ends with this block, and the values are then read from the
            // configuration object directly.
            Win32PlatformConfiguration settings(&configuration);
            settings.setInterferingWindowsHandling(WindowsSessionFunctions::InterferingWindowHandling::CloseSession);
            settings.setLogonInputStartDelay(2500);
        }
        QCOMPARE(configuration.value(QStringLiteral("LogonInputStartDelay"), QStringLiteral("Windows")).toInt(), 2500);
        // CloseSession is stored as its integer value, 3.
        QCOMPARE(configuration.value(QStringLiteral("InterferingWindowsHandling"), QStringLiteral("Windows")).toInt(), 3);

        const Win32PlatformConfiguration reread(&configuration);
        // A new settings object over the same configuration reads both values back.
        QCOMPARE(reread.interferingWindowsHandling(), WindowsSessionFunctions::InterferingWindowHandling::CloseSession);
        QCOMPARE(reread.logonInputStartDelay(), 2500);
    }

    void settingsWithoutCoreAnswerTheDefaults()
    {
        // Constructed without a configuration, it still answers the defaults.
        const Win32PlatformConfiguration settings;
        QVERIFY(settings.isSoftwareSASEnabled());
        QCOMPARE(settings.logonKeyPressInterval(), 10);
    }
};

CORLAN_TEST_GUILESS_MAIN(PluginTest)

#include "test_plugin.moc"
