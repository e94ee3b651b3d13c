/*
 * Shows the locations-and-computers page on an X display and checks that its pictures really get
 * painted. main starts a 1024×600 X server before the application exists and, only when the server
 * runs, exports its display and selects the xcb platform. The test then requires that server,
 * loads the built plug-in into a server core, fills the page through its slots and cells, shows it
 * and grabs the window. It counts strong pixels inside four button rectangles and checks that the
 * hint label is visible and keeps its link. CORLAN_SCREENSHOT_DIR, when set, also saves the grab.
 */
#include <QtTest>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>

#include "ConfigurationPage.h"
#include "ConfigurationPagePluginInterface.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "ImagePixels.h"
#include "PluginManager.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

using ImagePixels::strongPixels;

namespace
{

// Set by main before the tests run; it points at a server that lives on main's stack until the
// process ends.
XvfbServer* s_xvfb = nullptr;

}

// The page on a real X display, filled through its slots: the buttons show their pictures and the
// hint its link. Set CORLAN_SCREENSHOT_DIR to keep the screenshot for a look.
class ConfigurationPageScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pageOnScreen()
    {
        // The test needs the server started in main.
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));

        CoreTestSupport::PluginFolder folder({QStringLiteral("test-platform")});
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        QVERIFY(QFile::copy(builtPlugins.filePath(QStringLiteral("internaldirectory.so")),
                            QDir(folder.path()).filePath(QStringLiteral("internaldirectory.so"))));
        // A server core here, where the other page test uses a configurator core.
        CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Server, QStringLiteral("DirectoryPageScreen"));

        ConfigurationPagePluginInterface* pageInterface = nullptr;
        for (auto* object : core.pluginManager()->pluginObjects()) {
            if (object->metaObject()->className() == QByteArray("InternalDirectoryPlugin")) {
                // The cast yields null when the plug-in does not implement the page interface, and
                // the QVERIFY below then stops the test.
                pageInterface = qobject_cast<ConfigurationPagePluginInterface*>(object);
            }
        }
        QVERIFY(pageInterface);
        QScopedPointer<ConfigurationPage> page(pageInterface->createConfigurationPage());
        // Only initWidgets is called; the rows come from the add slots and the texts are set
        // directly on the cells.
        page->initWidgets();

        auto* locations = page->findChild<QTableWidget*>(QStringLiteral("locationTableWidget"));
        auto* computers = page->findChild<QTableWidget*>(QStringLiteral("computerTableWidget"));
        QVERIFY(QMetaObject::invokeMethod(page.get(), "addLocation"));
        locations->item(0, 0)->setText(QStringLiteral("Room 101"));
        QVERIFY(QMetaObject::invokeMethod(page.get(), "addComputer"));
        computers->item(0, 1)->setText(QStringLiteral("10.0.1.1"));
        QVERIFY(QMetaObject::invokeMethod(page.get(), "addLocation"));
        locations->item(1, 0)->setText(QStringLiteral("Room 102"));
        // Room 102 is current now, so both computers added from here on belong to it and fill rows
        // 0 and 1.
        QVERIFY(QMetaObject::invokeMethod(page.get(), "addComputer"));
        computers->item(0, 1)->setText(QStringLiteral("10.0.2.1"));
        QVERIFY(QMetaObject::invokeMethod(page.get(), "addComputer"));
        computers->item(1, 2)->setText(QStringLiteral("00:11:22:33:44:55"));
        QCOMPARE(computers->rowCount(), 2);

        page->resize(900, 420);
        page->show();
        QVERIFY(QTest::qWaitForWindowExposed(page.get()));
        // Gives the window time to paint before it is grabbed.
        QTest::qWait(200);

        const auto screenshot = page->screen()->grabWindow(page->winId()).toImage();
        QVERIFY(!screenshot.isNull());
        if (const auto folderName = qEnvironmentVariable("CORLAN_SCREENSHOT_DIR"); !folderName.isEmpty()) {
            QVERIFY(screenshot.save(QDir(folderName).filePath(QStringLiteral("internaldirectory-page.png"))));
        }

        // Cuts a button's rectangle out of the window grab, with the button's position mapped to
        // page coordinates.
        const auto buttonImage = [&](const char* name) {
            const auto* button = page->findChild<QPushButton*>(QString::fromLatin1(name));
            return screenshot.copy(QRect(button->mapTo(page.get(), QPoint(0, 0)), button->size()));
        };
        // More than 20 strong pixels are required, so a blank button fails; the second argument
        // differs from button to button.
        QVERIFY(strongPixels(buttonImage("addLocationButton"), 1) > 20);
        QVERIFY(strongPixels(buttonImage("removeComputerButton"), 0) > 20);
        QVERIFY(strongPixels(buttonImage("moveLocationUpButton"), 2) > 20);
        QVERIFY(strongPixels(buttonImage("moveComputerDownButton"), 2) > 20);

        const auto* hint = page->findChild<QLabel*>(QStringLiteral("label_3"));
        QVERIFY(hint->isVisible());
        QVERIFY(hint->text().contains(QStringLiteral(">online documentation</a>")));
    }
};

int main(int argc, char** argv)
{
    // Isolates the environment before the X server or the application is started.
    TestEnvironment::isolate();
    XvfbServer xvfb(1024, 600);
    s_xvfb = &xvfb;
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
        // Set only when the server runs, and set before QApplication, which picks its platform
        // plug-in when it is constructed.
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    ConfigurationPageScreenTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_configurationpagescreen.moc"
