/*
 * Runs the corlan-master executable as a separate process on a private Xvfb display, then watches
 * its top-level windows by title through X11Windows. Each test first writes the stored
 * configuration (key file authentication, key directories, the user folder, plus a per-test
 * change) and optionally a key pair, then starts the process and waits for a titled window. The
 * tests finish by closing the window or sending a signal, then check the exit code and the
 * per-user CorlanMaster.json. initTestCase sets up the display once, and cleanup kills any process
 * still running so the next test starts anew.
 */
#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QtTest>

#include "AccessControlRule.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "TestEnvironment.h"
#include "TestProgram.h"
#include "X11Windows.h"
#include "XvfbServer.h"

#include <X11/Xlib.h>

#include <csignal>
#include <sys/types.h>

namespace
{

// A start under load may take long; the program is never waited for without a bound.
constexpr int Timeout = 90000;

}

// corlan-master as a process on a private X server: its start-up checks, its window and how it ends.
class MasterProgramTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(m_xvfb);
        // The window lister opens the same display with its authority file.
        m_windows.reset(new X11Windows(m_xvfb.display(), m_xvfb.authorityFile()));
        QVERIFY(m_windows->isOpen());
    }

    void cleanup()
    {
        // Kills a process left running when a test failed before it ended.
        if (m_master.state() != QProcess::NotRunning) {
            m_master.kill();
            m_master.waitForFinished();
        }
    }

    // Either start-up check shows its box without a parent, and the program ends with -1 once it
    // is closed, its main window never shown.
    void failedStartUpCheckEnds_data()
    {
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<bool>("denied");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QByteArray>("logged");
        QTest::newRow("no key") << false << false << QStringLiteral("Authentication impossible") << QByteArray();
        QTest::newRow("a rule denies the master")
            << true << true << QStringLiteral("Access denied") << QByteArray("is not allowed to access computers");
    }

    void failedStartUpCheckEnds()
    {
        QFETCH(bool, withKey);
        QFETCH(bool, denied);
        QFETCH(QString, box);
        QFETCH(QByteArray, logged);
        // Starts without keys so the no-key row has none; only the denied row writes a pair.
        QVERIFY(QDir(CoreTestSupport::privateKeyBaseDir()).removeRecursively());
        if (withKey) {
            QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        }
        // Both rows store the same deny rule, but only the denied row turns on access control for
        // the master.
        storeConfiguration([denied](CorlanConfiguration& configuration) {
            configuration.setAccessControlForMasterEnabled(denied);
            configuration.setAccessControlRulesProcessingEnabled(true);
            configuration.setAccessControlRules(QJsonArray{QJsonObject{
                {QStringLiteral("Name"), QStringLiteral("No master here")},
                {QStringLiteral("Action"), int(AccessControlRule::Action::Deny)},
                {QStringLiteral("IgnoreConditions"), true}}});
        });
        startMaster();
        // A result of 0 means the process ended or the timeout passed without the box; its error
        // output then explains why.
        const auto window = waitForWindow(box);
        if (window == 0) {
            QFAIL(m_master.readAllStandardError().constData());
        }
        // The main window never appears.
        QVERIFY(!hasWindow(QStringLiteral("Labrix Master")));
        QVERIFY(m_windows->requestClose(window));
        QVERIFY(m_master.waitForFinished(Timeout));
        QCOMPARE(m_master.exitStatus(), QProcess::NormalExit);
        // The program's -1 arrives as 255, the low byte of the exit status.
        QCOMPARE(m_master.exitCode(), 255);
        // For the no-key row the expected text is empty, which every output contains, so only the
        // denied row really checks the log.
        QVERIFY(m_master.readAllStandardError().contains(logged));
    }

    // The normal road: the window shows, closing it ends the program, and the master's settings are
    // saved on the way out, while the core still exists. Ended by SIGTERM (a session's end, a
    // script) or SIGINT (Ctrl+C), it goes the same road.
    void runsUntilTheWindowCloses_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("window closed") << 0;
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void runsUntilTheWindowCloses()
    {
        QFETCH(int, signalNumber);
        // Removed so the file read at the end can only come from this run.
        QFile::remove(m_userFolder.filePath(QStringLiteral("CorlanMaster.json")));
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        // No rule applies to the master itself.
        storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setAccessControlForMasterEnabled(false);
        });
        startMaster();
        const auto window = waitForWindow(QStringLiteral("Labrix Master"));
        if (window == 0) {
            QFAIL(m_master.readAllStandardError().constData());
        }
        if (signalNumber == 0) {
            QVERIFY(m_windows->requestClose(window));
        } else {
            // The signal goes straight to the process; each way must end with code 0.
            QCOMPARE(::kill(pid_t(m_master.processId()), signalNumber), 0);
        }
        QVERIFY(m_master.waitForFinished(Timeout));
        QCOMPARE(m_master.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_master.exitCode(), 0);

        QFile settings(m_userFolder.filePath(QStringLiteral("CorlanMaster.json")));
        QVERIFY(settings.open(QIODevice::ReadOnly));
        // Settings sit under UI; splitter states are nested once more under JsonStoreObject.
        const auto ui = QJsonDocument::fromJson(settings.readAll()).object()[QStringLiteral("UI")].toObject();
        QVERIFY(!ui[QStringLiteral("WindowGeometry")].toString().isEmpty());
        QVERIFY(ui[QStringLiteral("SplitterStates")][QStringLiteral("JsonStoreObject")].toObject().contains(
            QStringLiteral("MainSplitter")));
    }

    // Without a window manager nothing frames or moves the window: the next start shows it exactly
    // where and as large as the last one left it, the first start's full screen included.
    void comesBackWhereItWas()
    {
        QFile::remove(m_userFolder.filePath(QStringLiteral("CorlanMaster.json")));
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        storeConfiguration([](CorlanConfiguration& configuration) {
            configuration.setAccessControlForMasterEnabled(false);
        });

        // Two starts: the first with no saved geometry, the second restoring what the first saved.
        QRect shown[2];
        for (auto& geometry : shown) {
            startMaster();
            const auto window = waitForWindow(QStringLiteral("Labrix Master"));
            if (window == 0) {
                QFAIL(m_master.readAllStandardError().constData());
            }
            // Settled once it stays the same for a moment.
            QRect previous;
            // Settled once two polls in a row return the same valid rectangle.
            QVERIFY(QTest::qWaitFor(
                [&]() {
                    geometry = windowGeometry(window);
                    const auto settled = geometry.isValid() && geometry == previous;
                    previous = geometry;
                    return settled;
                },
                Timeout));
            // A further half second and a fresh read catch any late move before closing.
            QTest::qWait(500);
            geometry = windowGeometry(window);
            QVERIFY(m_windows->requestClose(window));
            QVERIFY(m_master.waitForFinished(Timeout));
            QCOMPARE(m_master.exitCode(), 0);
        }
        // With no window manager, the first start takes the whole 1280 by 800 screen.
        QCOMPARE(shown[0], QRect(0, 0, 1280, 800));
        QCOMPARE(shown[1], shown[0]);
    }

private:
    // The window's place on the root window and its size, as the X server has them.
    QRect windowGeometry(unsigned long window) const
    {
        // XAUTHORITY is swapped only while opening the display, so Xlib uses the Xvfb authority
        // file, then restored.
        const auto ownAuthority = qgetenv("XAUTHORITY");
        qputenv("XAUTHORITY", m_xvfb.authorityFile().toLocal8Bit());
        auto* display = XOpenDisplay(m_xvfb.display().toLocal8Bit().constData());
        qputenv("XAUTHORITY", ownAuthority);
        if (display == nullptr) {
            // An invalid rectangle, which the settle loop never counts as settled.
            return {};
        }
        XWindowAttributes attributes{};
        int x = 0;
        int y = 0;
        Window child = 0;
        QRect geometry;
        if (XGetWindowAttributes(display, window, &attributes) != 0 &&
            XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) != 0) {
            geometry = QRect(x, y, attributes.width, attributes.height);
        }
        // Each call opens and closes its own connection.
        XCloseDisplay(display);
        return geometry;
    }

    void storeConfiguration(const std::function<void(CorlanConfiguration&)>& change)
    {
        const auto userFolder = m_userFolder.path();
        CoreTestSupport::storeConfiguration([&](CorlanConfiguration& configuration) {
            configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::KeyFileAuthentication);
            configuration.setPrivateKeyBaseDir(CoreTestSupport::privateKeyBaseDir());
            configuration.setPublicKeyBaseDir(CoreTestSupport::publicKeyBaseDir());
            configuration.setUserConfigurationDirectory(userFolder);
            // An empty change leaves the base settings as they are.
            if (change) {
                change(configuration);
            }
        });
    }

    void startMaster()
    {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
        environment.insert(QStringLiteral("XAUTHORITY"), m_xvfb.authorityFile());
        // Points the process at Xvfb and forces the xcb platform plugin.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_master.setProcessEnvironment(environment);
        // Standard output is discarded; standard error is kept for the failure messages.
        m_master.setStandardOutputFile(QProcess::nullDevice());
        m_master.start(TestProgram::path(QStringLiteral("corlan-master")), {});
        QVERIFY(m_master.waitForStarted());
    }

    bool hasWindow(const QString& title) const
    {
        const auto windows = m_windows->titledWindows();
        return std::any_of(windows.cbegin(), windows.cend(), [&](const X11Windows::Window& window) {
            return window.title == title;
        });
    }

    unsigned long waitForWindow(const QString& title)
    {
        unsigned long id = 0;
        // Polls until a window has the title or the process stops; with several matches the last
        // one found wins.
        const bool ended = QTest::qWaitFor(
            [&]() {
                for (const auto& window : m_windows->titledWindows()) {
                    if (window.title == title) {
                        id = window.id;
                    }
                }
                return id != 0 || m_master.state() == QProcess::NotRunning;
            },
            Timeout);
        // 0 on timeout, or if the process ended without the window.
        return ended ? id : 0;
    }

    XvfbServer m_xvfb;
    std::unique_ptr<X11Windows> m_windows;
    // One folder serves the whole test class, which is why tests remove the settings file before
    // relying on it.
    QTemporaryDir m_userFolder;
    // One QProcess is reused for every start.
    QProcess m_master;
};

CORLAN_TEST_GUILESS_MAIN(MasterProgramTest)

#include "test_masterprogram.moc"
