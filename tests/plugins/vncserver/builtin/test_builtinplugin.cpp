/*
 * Exercises the builtin TesselVNC server plugin through one instance made in initTestCase. It
 * covers the plugin's identity, the integer settings hook, how loadSettings fills the vncSettings
 * block from the port, password and plugin configuration, the OS version flags, the configuration
 * widget and the log-off event filter. Tests run in declaration order and share the plugin's
 * configuration, so later tests depend on what earlier ones leave. For example,
 * configurationWidget expects every box but multi-monitor to be checked because
 * reloadSeesChangedConfiguration leaves low accuracy on. The plugin is made after the core and
 * dropped before it.
 */
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QSpinBox>
#include <QtTest>

#include <memory>

#include "BuiltinTesselVncServer.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "LogoffEventFilter.h"
#include "EventNamespace.h"
#include "TestEnvironment.h"
#include "server/SettingsHooks.h"
#include "server/TesselSrvAppMain.h"
#include "server/vncSettings.h"
#include "standin/System.h"

namespace
{

// Holds the critical-level messages logged while collect is installed;
// passwordOfTheWrongSizeIsRefused clears it before each row.
QStringList criticalLines;

// Message handler that keeps only QtCriticalMsg text; messages of other levels are dropped and are
// not passed to the previous handler.
void collect(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtCriticalMsg) {
        criticalLines.append(message);
    }
}

}

class BuiltinPluginTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The event namespace is set before anything creates named events, so that the stop event the
    // log-off filter opens later belongs to this run alone. The plugin folder, the
    // server-component core and then the plugin are created in that order.
    void initTestCase()
    {
        qputenv("CORLAN_STANDIN_EVENT_NAMESPACE", TestEnvironment::derivedEventNamespace());
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Server,
                                              QStringLiteral("BuiltinPluginTest"));
        m_plugin = std::make_unique<BuiltinTesselVncServer>();
    }

    // Releases the plugin before the core, the reverse of creation; m_plugins goes with the test
    // object.
    void cleanupTestCase()
    {
        m_plugin.reset();
        m_core.reset();
    }

    // Checks identity and both interfaces, once by qobject_cast and once by qt_metacast on the
    // class name and the two interface ids.
    void describesItself()
    {
        auto* plugin = qobject_cast<PluginInterface*>(m_plugin.get());
        auto* vncServer = qobject_cast<VncServerPluginInterface*>(m_plugin.get());
        QVERIFY(plugin && vncServer);
        QCOMPARE(plugin->uid(), QUuid(QStringLiteral("39d7a07f-94db-4912-aa1a-c4df8aee3879")));
        QCOMPARE(plugin->version(), QVersionNumber(1, 1));
        QCOMPARE(plugin->name(), QStringLiteral("BuiltinTesselVncServer"));
        QCOMPARE(plugin->description(), QStringLiteral("Builtin VNC server (TesselVNC)"));
        QCOMPARE(plugin->vendor(), QStringLiteral("Corlan Community"));
        // The server program's default VNC server.
        QCOMPARE(plugin->flags(), Plugin::Flags(Plugin::ProvidesDefaultImplementation));
        QCOMPARE(vncServer->supportedSessionTypes(), (QStringList{QStringLiteral("console"), QStringLiteral("rdp")}));
        // Before any loadSettings call, the plugin reports port -1 and an empty password.
        QCOMPARE(vncServer->configuredServerPort(), -1);
        QVERIFY(vncServer->configuredPassword().isEmpty());
        QVERIFY(m_plugin->qt_metacast("BuiltinTesselVncServer"));
        QVERIFY(m_plugin->qt_metacast("Corlan.Plugins.PluginInterface"));
        QVERIFY(m_plugin->qt_metacast("Corlan.Plugins.VncServerPluginInterface"));
    }

    // Each row gives a key, whether readIntegerSetting answers it, and the integer it writes. Keys
    // match case-sensitively, and an unanswered key leaves the caller's -7 untouched.
    void integerHook_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<int>("value");

        for (const auto* key : {"LoopbackOnly", "DisableTrayIcon", "AuthRequired", "AllowLoopback"}) {
            QTest::newRow(key) << QByteArray(key) << true << 1;
        }
        for (const auto* key : {"NewMSLogon", "MSLogonRequired", "RemoveWallpaper", "FileRelayEnabled", "AutoPortSelect",
                                "HTTPConnect", "autocapt"}) {
            QTest::newRow(key) << QByteArray(key) << true << 0;
        }
        // PortNumber echoes the port that integerHook passes to loadSettings.
        QTest::newRow("PortNumber") << QByteArray("PortNumber") << true << 23456;
        QTest::newRow("CaptureAlphaBlending") << QByteArray("CaptureAlphaBlending") << true << 1;
        QTest::newRow("secondary") << QByteArray("secondary") << true << 1;
        QTest::newRow("PollFullScreen") << QByteArray("PollFullScreen") << true << 1;
        QTest::newRow("TurboMode") << QByteArray("TurboMode") << true << 1;
        QTest::newRow("DeskDupEngine") << QByteArray("DeskDupEngine") << true << 1;
        // MaxCpu2 follows the configured maximum CPU, which is still 100 at this point of the run.
        QTest::newRow("MaxCpu2") << QByteArray("MaxCpu2") << true << 100;
        QTest::newRow("letter case differs") << QByteArray("loopbackonly") << false << -7;
        QTest::newRow("unknown") << QByteArray("MaxViewers") << false << -7;
    }

    // Loads settings first so the hook reads a filled block, then checks both the return value and
    // the integer written.
    void integerHook()
    {
        QFETCH(QByteArray, key);
        QFETCH(bool, handled);
        QFETCH(int, value);

        QVERIFY(m_plugin->loadSettings(23456, crypto::SecureArray(QByteArray("k3Y9pA2z"))));
        // -7 marks "not written": rows whose handled flag is false expect it to survive.
        int read = -7;
        QCOMPARE(readIntegerSetting(key.constData(), &read), handled);
        QCOMPARE(read, value);
    }

    // Checks the fields that loadSettings writes: the given port, fixed values for the other
    // switches and limits, and the password copied into both passwd and passwd2.
    void settingsLoad()
    {
        QVERIFY(m_plugin->loadSettings(11, crypto::SecureArray(QByteArray("k3Y9pA2z"))));
        const auto* settings = vncSettings::current();
        QVERIFY(settings);
        QCOMPARE(settings->PortNumber, 11);
        QCOMPARE(settings->HTTPPortNumber, -89);
        QCOMPARE(settings->autocapt, 0);
        QCOMPARE(settings->AutoPortSelect, 0);
        QCOMPARE(settings->LoopbackOnly, 1);
        QCOMPARE(settings->SocketConnect, 1);
        QCOMPARE(settings->MaxViewers, 128);
        QCOMPARE(settings->sendbuffer, 8192);
        QCOMPARE(settings->MaxFPS, 25);
        QCOMPARE(settings->EnableHook, 1);
        QCOMPARE(settings->EnableDriver, 1);
        // Nine bytes are compared, the eight password bytes plus the terminating zero, so the copy
        // must be NUL-terminated.
        QCOMPARE(QByteArray(settings->passwd, 9), QByteArray("k3Y9pA2z", 9));
        QCOMPARE(QByteArray(settings->passwd2, 9), QByteArray("k3Y9pA2z", 9));
        QCOMPARE(QByteArray(settings->AuthHosts), QByteArray());
        QCOMPARE(QByteArray(settings->group1), QByteArray());
        QCOMPARE(QByteArray(settings->Language), QByteArray());
        QCOMPARE(settings->ReverseAuthRequired, 1);
        QCOMPARE(settings->QuerySetting, 2);
        QCOMPARE(settings->LockSetting, -1);
    }

    // Each loadSettings call must read the configuration afresh and not keep the values from the
    // first load.
    void reloadSeesChangedConfiguration()
    {
        auto& configuration = m_plugin->configuration();
        configuration.lowAccuracyProperty()->setVariantValue(false);
        configuration.pollFullScreenProperty()->setVariantValue(false);
        // A maximum CPU of 0 comes back as MaxCpu2 100, as the check below shows.
        configuration.maxCpuProperty()->setVariantValue(0);
        QVERIFY(m_plugin->loadSettings(5901, crypto::SecureArray(QByteArray("k3Y9pA2z"))));
        QCOMPARE(vncSettings::current()->TurboMode, 0);
        QCOMPARE(vncSettings::current()->PollFullScreen, 0);
        QCOMPARE(vncSettings::current()->MaxCpu2, 100);

        configuration.maxCpuProperty()->setVariantValue(50);
        configuration.lowAccuracyProperty()->setVariantValue(true);
        configuration.captureLayeredWindowsProperty()->setVariantValue(false);
        QVERIFY(m_plugin->loadSettings(5901, crypto::SecureArray(QByteArray("k3Y9pA2z"))));
        QCOMPARE(vncSettings::current()->MaxCpu2, 50);
        QCOMPARE(vncSettings::current()->TurboMode, 1);
        // CaptureAlphaBlending follows the capture-layered-windows property directly: the next
        // lines flip it without another loadSettings call.
        QVERIFY(!OSVersion::CaptureAlphaBlending());

        configuration.captureLayeredWindowsProperty()->setVariantValue(true);
        QVERIFY(OSVersion::CaptureAlphaBlending());
        // A non-numeric maximum CPU makes the hook answer true with the value 0.
        configuration.maxCpuProperty()->setVariantValue(QStringLiteral("lots"));
        int value = -1;
        QVERIFY(readIntegerSetting("MaxCpu2", &value));
        QCOMPARE(value, 0);
        // Puts maximum CPU back to 100 and full-screen polling back on for later tests; low
        // accuracy stays on, which configurationWidget relies on.
        configuration.maxCpuProperty()->setVariantValue(100);
        configuration.pollFullScreenProperty()->setVariantValue(true);
    }

    // Sizes on both sides of eight bytes, plus an empty password; every row must be refused.
    void passwordOfTheWrongSizeIsRefused_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::newRow("7 bytes") << QByteArray("k3Y9pA2");
        QTest::newRow("9 bytes") << QByteArray("k3Y9pA2zq");
        QTest::newRow("empty") << QByteArray();
    }

    // The handler wraps both loadSettings and runServer so that every critical line they log is
    // caught. It is restored before the first QVERIFY, because a failing QVERIFY returns early and
    // would otherwise leave collect installed.
    void passwordOfTheWrongSizeIsRefused()
    {
        QFETCH(QByteArray, password);
        criticalLines.clear();
        const auto previous = qInstallMessageHandler(collect);
        const auto loaded = m_plugin->loadSettings(5901, crypto::SecureArray(password));
        const auto ran = m_plugin->runServer(5901, crypto::SecureArray(password));
        qInstallMessageHandler(previous);
        QVERIFY(!loaded);
        QVERIFY(!ran);
        QVERIFY(!criticalLines.isEmpty());
        for (const auto& line : criticalLines) {
            // Even the 9-byte password logs the "too short" text, so every row expects the same
            // message.
            QVERIFY2(line.endsWith(QLatin1String("Requested password too short!")), qPrintable(line));
        }
        // A refused load leaves passwd empty and does not keep the password from the previous
        // load.
        QCOMPARE(QByteArray(vncSettings::current()->passwd), QByteArray());
    }

    // Each row gives a fake version and the ten expected flags as a digit string, in the order of
    // the column comment.
    void osVersion_data()
    {
        using standin::system::Platform;
        QTest::addColumn<quint32>("major");
        QTest::addColumn<quint32>("minor");
        QTest::addColumn<quint32>("build");
        QTest::addColumn<int>("platform");
        // windows10, after19040, 8OrNewer, 7, Vista, XP, 2000, other, nt5, notNt5
        QTest::addColumn<QString>("flags");

        QTest::newRow("10 build 19045") << 10u << 0u << 19045u << int(Platform::WindowsNt) << QStringLiteral("1100000001");
        QTest::newRow("10 build 19041") << 10u << 0u << 19041u << int(Platform::WindowsNt) << QStringLiteral("1100000001");
        // Build 19040 is not "after 19040": the boundary is exclusive, since 19041 sets the flag
        // and 19040 does not.
        QTest::newRow("10 build 19040") << 10u << 0u << 19040u << int(Platform::WindowsNt) << QStringLiteral("1000000001");
        QTest::newRow("8.1") << 6u << 3u << 9600u << int(Platform::WindowsNt) << QStringLiteral("0010000001");
        QTest::newRow("8") << 6u << 2u << 9200u << int(Platform::WindowsNt) << QStringLiteral("0010000001");
        QTest::newRow("7") << 6u << 1u << 7601u << int(Platform::WindowsNt) << QStringLiteral("0001000001");
        QTest::newRow("Vista") << 6u << 0u << 6002u << int(Platform::WindowsNt) << QStringLiteral("0000100001");
        // The XP SP2 and SP3 rows differ only in the service pack that osVersion derives from the
        // data tag; both give the same flags.
        QTest::newRow("XP SP2") << 5u << 1u << 2600u << int(Platform::WindowsNt) << QStringLiteral("0000010010");
        QTest::newRow("XP SP3") << 5u << 1u << 2600u << int(Platform::WindowsNt) << QStringLiteral("0000010010");
        QTest::newRow("Server 2003") << 5u << 2u << 3790u << int(Platform::WindowsNt) << QStringLiteral("0000010010");
        QTest::newRow("2000") << 5u << 0u << 2195u << int(Platform::WindowsNt) << QStringLiteral("0000001010");
        // NT 4 and 98 both count as other Windows outside the NT5 family.
        QTest::newRow("NT 4") << 4u << 0u << 1381u << int(Platform::WindowsNt) << QStringLiteral("0000000101");
        QTest::newRow("98") << 4u << 10u << 2222u << int(Platform::Windows9x) << QStringLiteral("0000000101");
    }

    // Fakes the system version and releases the OSVersion singleton so that instance() recomputes
    // from the fake. After reading the flags it resets the version and releases again, so later
    // code sees the real values.
    void osVersion()
    {
        QFETCH(quint32, major);
        QFETCH(quint32, minor);
        QFETCH(quint32, build);
        QFETCH(int, platform);
        QFETCH(QString, flags);

        standin::system::VersionInfo version;
        version.majorVersion = major;
        version.minorVersion = minor;
        version.buildNumber = build;
        version.platform = standin::system::Platform(platform);
        // The service pack major is 3 for rows whose tag ends in "SP3", and 2 otherwise.
        version.servicePackMajor = QByteArray(QTest::currentDataTag()).endsWith("SP3") ? 3 : 2;
        standin::testing::setSystemVersion(version);
        OSVersion::release();
        const auto& os = OSVersion::instance();
        const QString actual = QString::number(os.windows10) + QString::number(os.windows10After19040) +
                               QString::number(os.windows8OrNewer) + QString::number(os.windows7) +
                               QString::number(os.windowsVista) + QString::number(os.windowsXP) +
                               QString::number(os.windows2000) + QString::number(os.otherWindows) +
                               QString::number(os.nt5Family) + QString::number(os.notNt5Family);
        // The reset comes before QCOMPARE, so a failing row cannot leave the fake version behind.
        standin::testing::resetSystemVersion();
        OSVersion::release();
        QCOMPARE(actual, flags);
    }

    // Builds the widget with multi-monitor support off and checks each control's name, text,
    // ConfigPropertyFlags and starting state. It then checks that edits write through to the
    // configuration.
    void configurationWidget()
    {
        m_plugin->configuration().multiMonitorSupportProperty()->setVariantValue(false);
        std::unique_ptr<QWidget> widget(m_plugin->createConfigurationWidget());
        QVERIFY(widget);
        QCOMPARE(widget->objectName(), QStringLiteral("TesselVncConfigurationWidget"));
        QCOMPARE(widget->windowTitle(), QStringLiteral("Builtin TesselVNC server configuration"));
        // The widget comes back without a parent, so the unique_ptr alone owns and deletes it.
        QVERIFY(widget->parent() == nullptr);

        const struct
        {
            const char* name;
            const char* text;
            int flags;
        } boxes[] = {
            {"tesselVncCaptureLayeredWindows", "Enable capturing of layered (semi-transparent) windows", 2},
            {"tesselVncMultiMonitorSupportEnabled", "Enable multi monitor support", 1},
            {"tesselVncDeskDupEngineEnabled", "Enable Desktop Duplication Engine on Windows 8 and newer", 2},
            {"tesselVncPollFullScreen", "Poll full screen (leave this enabled per default)", 2},
            {"tesselVncLowAccuracy", "Low accuracy (turbo mode)", 2},
        };
        for (const auto& box : boxes) {
            auto* checkBox = widget->findChild<QCheckBox*>(QLatin1String(box.name));
            QVERIFY2(checkBox, box.name);
            QCOMPARE(checkBox->text(), QString::fromUtf8(box.text));
            QCOMPARE(checkBox->property("ConfigPropertyFlags").toInt(), box.flags);
            // Every box but multi-monitor is checked, which matches the false set above and the
            // values earlier tests left.
            QCOMPARE(checkBox->isChecked(), QByteArray(box.name) != "tesselVncMultiMonitorSupportEnabled");
        }
        auto* spinBox = widget->findChild<QSpinBox*>(QStringLiteral("tesselVncMaxCpu"));
        QVERIFY(spinBox);
        QCOMPARE(spinBox->minimum(), 10);
        QCOMPARE(spinBox->maximum(), 100);
        QCOMPARE(spinBox->suffix(), QStringLiteral("%"));
        QCOMPARE(spinBox->value(), 100);
        auto* label = widget->findChild<QLabel*>(QStringLiteral("tesselVncMaxCpuLabel"));
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("Maximum CPU usage"));
        QCOMPARE(label->property("ConfigPropertyFlags").toInt(), 2);

        // Edits go to the configuration at once.
        widget->findChild<QCheckBox*>(QStringLiteral("tesselVncMultiMonitorSupportEnabled"))->setChecked(true);
        QCOMPARE(m_plugin->configuration().multiMonitorSupportProperty()->variantValue().toBool(), true);
        spinBox->setValue(40);
        int value = 0;
        QVERIFY(readIntegerSetting("MaxCpu2", &value));
        QCOMPARE(value, 40);
        // Sets the spin box back to 100, so maximum CPU is 100 for the tests after this one.
        spinBox->setValue(100);
    }

    // prepareServer creates the named session-stop event, which the test opens by name. The filter
    // is then fed several messages, and only an end-session message arriving as
    // windows_generic_MSG may signal the event.
    void logoffFilterSetsTheStopEvent()
    {
        m_plugin->prepareServer();
        auto* filter = m_plugin->logoffEventFilter();
        QVERIFY(filter);
        QVERIFY(filter->hasEvent());
        auto event = standin::events::Event::open(QString::fromLatin1(SessionStopEventName));
        QVERIFY(!event.isNull());
        // Cleared first, so a later Signaled result can only come from the filter.
        event.reset();

        LogoffEventFilter::NativeMessage other{nullptr, 16};
        // Every call returns false, so the filter never consumes a message; a null message pointer
        // leaves the event untouched.
        QVERIFY(!filter->nativeEventFilter("windows_generic_MSG", &other, nullptr));
        QVERIFY(!filter->nativeEventFilter("windows_generic_MSG", nullptr, nullptr));
        QCOMPARE(event.wait(0), standin::events::WaitResult::TimedOut);

        LogoffEventFilter::NativeMessage endSession{nullptr, LogoffEventFilter::EndSessionMessage};
        // The right message under another event type does not signal.
        QVERIFY(!filter->nativeEventFilter("xcb_generic_event_t", &endSession, nullptr));
        QCOMPARE(event.wait(0), standin::events::WaitResult::TimedOut);
        QVERIFY(!filter->nativeEventFilter("windows_generic_MSG", &endSession, nullptr));
        QCOMPARE(event.wait(0), standin::events::WaitResult::Signaled);
    }

private:
    // Created first and held for the whole run, alongside the core and the plugin.
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<BuiltinTesselVncServer> m_plugin;
};

CORLAN_TEST_MAIN(BuiltinPluginTest)
#include "test_builtinplugin.moc"
