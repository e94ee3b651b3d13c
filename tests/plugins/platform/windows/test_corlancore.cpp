/*
 * Checks that a CLI CorlanCore, with CORLAN_PLUGIN_DIR pointing at the build's plugins folder,
 * picks the Windows platform plugin, reports a console session and shares its configuration with
 * Win32PlatformConfiguration.
 */
#include <QDir>
#include <QtTest>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "PlatformPluginInterface.h"
#include "PlatformSessionFunctions.h"
#include "PluginManager.h"
#include "TestEnvironment.h"
#include "Win32PlatformConfiguration.h"

class CorlanCoreTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void coreLoadsTheWindowsPlatform()
    {
        qputenv("CORLAN_PLUGIN_DIR", QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")).toUtf8());

        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::CLI, QStringLiteral("CLI"));
        QVERIFY(core.platformPlugin());

        QObject* platformObject = nullptr;
        for (auto* object : core.pluginManager()->pluginObjects()) {
            // The plugin manager lists QObjects, so each is cast to the interface and compared by
            // pointer with the plugin the core chose.
            if (qobject_cast<PlatformPluginInterface*>(object) == core.platformPlugin()) {
                platformObject = object;
            }
        }
        QVERIFY(platformObject);
        QCOMPARE(platformObject->metaObject()->className(), "Win32PlatformPlugin");
        QCOMPARE(core.platformPlugin()->sessionFunctions().currentSessionType(), QStringLiteral("console"));

        // The Windows settings are read from the core's configuration.
        core.configuration()->setValue(QStringLiteral("LogonKeyPressInterval"), 25, QStringLiteral("Windows"));
        // A separately constructed Win32PlatformConfiguration sees the value written through the
        // core into the Windows section.
        QCOMPARE(Win32PlatformConfiguration().logonKeyPressInterval(), 25);
    }
};

CORLAN_TEST_GUILESS_MAIN(CorlanCoreTest)

#include "test_corlancore.moc"
