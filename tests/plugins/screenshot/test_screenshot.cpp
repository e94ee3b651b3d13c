/*
 * Tests the Screenshot feature against a real feature server whose offscreen VNC screen is 640x480
 * in one colour. The feature is driven two ways: through the command-line tool, and through the
 * master-side plugin with ComputerControlInterface connections. initTestCase starts the server
 * once with no session user and builds a master core with authentication. init empties the
 * plugin's screenshot folder before each case, so screenshotFiles counts only the files that case
 * stored. MessageBoxAnswerer collects the texts of the boxes the plugin shows, and the cases
 * compare them word for word.
 */
#include <QApplication>
#include <QDirIterator>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "ComputerControlInterface.h"
#include "ComputerControlInterfaceList.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "FeatureProviderInterface.h"
#include "FeatureServerProcess.h"
#include "FeatureTestMaster.h"
#include "Filesystem.h"
#include "PluginManager.h"
#include "TestEnvironment.h"

namespace
{

// Upper bound in milliseconds for the QTRY waits.
constexpr int Timeout = 30000;
const Feature::Uid ScreenshotUid(QStringLiteral("d5ee3aac-2a87-4d05-b827-0c20344490bd"));
// The offscreen VNC server's screen: its size and background colour.
const QSize ScreenSize(640, 480);
const QColor ScreenColor(QStringLiteral("#198cb3"));

}

class ScreenshotTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_server = std::make_unique<FeatureServerProcess>();
        QVERIFY(m_server->isPrepared());
        // An empty user name is enough here: the screenshot comes from the server's own screen.
        QVERIFY(m_server->start({}));

        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("ScreenshotTest"));
        // Authentication is set up before any connection or plugin call below.
        QVERIFY(m_core->initAuthentication());
        m_plugin = FeatureTestSupport::provider(*m_core, ScreenshotUid);
        QVERIFY(m_plugin);
        m_folder = m_core->filesystem()->screenshotDirectoryPath();
        // Requires the folder to lie under home, since init deletes it recursively before every
        // case.
        QVERIFY(m_folder.startsWith(QDir::homePath()));
    }

    void cleanupTestCase()
    {
        m_server.reset();
        m_core.reset();
    }

    void init()
    {
        QDir(m_folder).removeRecursively();
    }

    // The command line waits for the screen itself and stores it at full size.
    void commandLineStoresTheScreen()
    {
        const auto run = FeatureServerProcess::feature(
            {QStringLiteral("start"), QStringLiteral("127.0.0.1"), QStringLiteral("Screenshot")});
        // The tool answers only after the file is written, so the folder can be read at once
        // without waiting.
        QCOMPARE(run.output.trimmed(), QStringLiteral("[OK]"));

        const auto files = screenshotFiles();
        QCOMPARE(files.size(), 1);
        const QImage image(files.constFirst());
        // The image must be full size; the centre pixel and the top-right pixel both carry the
        // screen colour, and the image's Host text names the computer.
        QCOMPARE(image.size(), ScreenSize);
        QCOMPARE(image.pixelColor(ScreenSize.width() / 2, ScreenSize.height() / 2), ScreenColor);
        QCOMPARE(image.pixelColor(ScreenSize.width() - 1, 0), ScreenColor);
        QCOMPARE(image.text(QStringLiteral("Host")), QStringLiteral("127.0.0.1"));
    }

    // The box tells how many screenshots were stored, not how many computers were asked.
    void masterCountsTheStoredScreenshots()
    {
        const ComputerControlInterface::Pointer reachable(new ComputerControlInterface(
            Computer({}, QStringLiteral("reachable"), QStringLiteral("127.0.0.1"))));
        // Same host, but on the port that freePort returns, so this connection never gets a
        // framebuffer.
        const ComputerControlInterface::Pointer unreachable(new ComputerControlInterface(
            Computer({}, QStringLiteral("unreachable"), QStringLiteral("127.0.0.1")), FeatureServerProcess::freePort()));
        reachable->start();
        unreachable->start();
        // The master takes what it shows: it does not wait for a first screen.
        QTRY_VERIFY_WITH_TIMEOUT(reachable->hasValidFramebuffer(), Timeout);
        // A valid framebuffer is the remote screen, not the black of a fresh allocation.
        QCOMPARE(reachable->framebuffer().pixelColor(ScreenSize.width() / 2, ScreenSize.height() / 2), ScreenColor);

        FeatureTestMaster master;
        MessageBoxAnswerer closer;
        QVERIFY(m_plugin->startFeature(master, Feature(QStringLiteral("Screenshot"), Feature::Flag::Action,
                                                       ScreenshotUid, {}, {}, {}, {}, {}),
                                       {reachable, unreachable}));

        // Only the reachable computer yields a file.
        QCOMPARE(screenshotFiles().size(), 1);
        // There are two boxes: first a warning that the unreachable computer's screen was not
        // received, then a count of 1 stored screenshot rather than 2 requested.
        QCOMPARE(closer.texts.size(), 2);
        QVERIFY(closer.texts.constFirst().contains(QLatin1String("has not been received yet")));
        QCOMPARE(closer.texts.constLast(), QStringLiteral("Screenshot of 1 computer have been taken successfully."));
    }

    void othersTakeNothing()
    {
        FeatureTestMaster master;
        MessageBoxAnswerer closer;
        // Stop is not an operation this feature supports, and a foreign feature uid is refused. An
        // empty computer list is still accepted, and its box reports 0.
        QVERIFY(!m_plugin->controlFeature(ScreenshotUid, FeatureProviderInterface::Operation::Stop, {}, {}));
        QVERIFY(!m_plugin->startFeature(master, Feature(QStringLiteral("Other"), Feature::Flag::Action,
                                                        Feature::Uid::createUuid(), {}, {}, {}, {}, {}),
                                        {}));
        QVERIFY(m_plugin->startFeature(master, Feature(QStringLiteral("Screenshot"), Feature::Flag::Action,
                                                       ScreenshotUid, {}, {}, {}, {}, {}),
                                       {}));
        QCOMPARE(closer.texts, QStringList{QStringLiteral("Screenshot of 0 computer have been taken successfully.")});
        QVERIFY(screenshotFiles().isEmpty());
    }

private:
    QStringList screenshotFiles() const
    {
        QStringList files;
        // No Subdirectories flag is given, so only PNG files directly in the folder are listed.
        QDirIterator it(m_folder, {QStringLiteral("*.png")}, QDir::Files);
        while (it.hasNext()) {
            files.append(it.next());
        }
        return files;
    }

    std::unique_ptr<FeatureServerProcess> m_server;
    std::unique_ptr<CorlanCore> m_core;
    FeatureProviderInterface* m_plugin{nullptr};
    QString m_folder;
};

CORLAN_TEST_MAIN(ScreenshotTest)

#include "test_screenshot.moc"
