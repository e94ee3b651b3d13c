/*
 * Checks that the built demo.so, once copied into a test plug-in folder, is loaded by a
 * master-side core and can be reached only through interface IIDs and meta-object names.
 * initTestCase prepares the folder before the core exists, foundByItsContracts queries the loaded
 * objects, and cleanupTestCase tears both down in reverse order. The stream view is exercised the
 * way the remote desk window uses it: by signal signature and slot name, never by its C++ type.
 */
#include <QDir>
#include <QFile>
#include <QWidget>
#include <QtTest>

#include <memory>

#include "ComputerControlInterface.h"
#include "ConfigurationPage.h"
#include "ConfigurationPagePluginInterface.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "FeatureProviderInterface.h"
#include "LbxStreamProviderInterface.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "TestEnvironment.h"

// The plug-in file "demo" loaded by the core's plug-in manager: the remote desk window and the
// configurator reach it only through its contracts and by name.
class DemoPluginFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The folder is created and demo.so copied in before the core is built, so the file is
        // already there when the core's plug-in manager is later asked for its objects.
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        const QDir built(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../plugins")));
        // QFile::copy refuses to overwrite, so this fails if the folder already holds a demo.so.
        QVERIFY(QFile::copy(built.filePath(QStringLiteral("demo.so")), QDir(m_plugins->path()).filePath(QStringLiteral("demo.so"))));
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("DemoPluginFileTest"));
    }

    void cleanupTestCase()
    {
        // The core, which holds the loaded plug-in objects, is destroyed before the folder that
        // holds their file.
        m_core.reset();
        m_plugins.reset();
    }

    void foundByItsContracts()
    {
        QObject* demo = nullptr;
        // The demo object is picked by the stream-provider IID alone; the first object that
        // accepts it wins, and its class name is checked only afterwards.
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            if (object->qt_metacast("Labrix.LbxStreamProviderInterface") != nullptr) {
                demo = object;
                break;
            }
        }
        QVERIFY(demo != nullptr);
        QCOMPARE(QByteArray(demo->metaObject()->className()), QByteArrayLiteral("DemoFeaturePlugin"));
        // qt_metacast returns non-null for each interface IID the object declares, so each of
        // these three must be implemented as well.
        for (const char* iid : {"Corlan.Plugins.PluginInterface", "Corlan.FeatureProviderInterface",
                                "Corlan.Plugins.ConfigurationPagePluginInterface"}) {
            QVERIFY2(demo->qt_metacast(iid) != nullptr, iid);
        }

        auto* plugin = qobject_cast<PluginInterface*>(demo);
        QCOMPARE(plugin->uid(), QUuid(QStringLiteral("1b08265b-348f-4978-acaa-45d4f6b90bd9")));
        auto* features = qobject_cast<FeatureProviderInterface*>(demo);
        // This is the same uid the process tests start as DemoServer.
        QVERIFY(features->hasFeature(QUuid(QStringLiteral("e4b6e743-1f5b-491d-9364-e091086200f4"))));
        // The page is owned here and deleted when the test ends.
        std::unique_ptr<ConfigurationPage> page(qobject_cast<ConfigurationPagePluginInterface*>(demo)->createConfigurationPage());
        QVERIFY(page != nullptr);

        // As the remote desk window uses a stream view: by the signal's signature and slot names.
        auto computer = ComputerControlInterface::Pointer::create(
            Computer(QUuid::createUuid(), QStringLiteral("Test PC"), QStringLiteral("127.0.0.1")));
        QWidget parent;
        auto* provider = qobject_cast<LbxStreamProviderInterface*>(demo);
        // The view is a child of parent, so it is deleted with parent at the end of the test.
        auto* view = provider->createStreamView(computer, &parent);
        QVERIFY(view != nullptr);
        QCOMPARE(view->parentWidget(), &parent);
        QVERIFY(view->testAttribute(Qt::WA_TransparentForMouseEvents));
        QVERIFY(view->isHidden());
        QVERIFY(view->metaObject()->indexOfSignal("streamActiveChanged(bool)") >= 0);
        // The second argument is an empty rect; the view's geometry follows the first one, 100x50
        // at the origin, as checked below.
        QVERIFY(QMetaObject::invokeMethod(view, "setViewArea", Q_ARG(QRect, QRect(0, 0, 100, 50)), Q_ARG(QRect, QRect())));
        QVERIFY(QMetaObject::invokeMethod(view, "setCursorVisible", Q_ARG(bool, true)));
        QCOMPARE(view->geometry(), QRect(0, 0, 100, 50));
        // A null computer pointer yields no view.
        QVERIFY(provider->createStreamView({}, &parent) == nullptr);
    }

private:
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
};

CORLAN_TEST_MAIN(DemoPluginFileTest)

#include "test_pluginfile.moc"
