/*
 * Loads the built powerswitch plug-in into a temporary plug-in folder together with the
 * test-platform and default test-directory plug-ins, creates a server-side CorlanCore, and picks
 * the plug-in out by its class name. Several members that no interface declares are reached
 * through QMetaObject::invokeMethod by name, so they must stay invokable with these exact names
 * and arguments. TestPlatform records each platform call, and init clears that record and turns
 * confirmation off before every test. Blocking dialogs are driven by onNextModalWindow, a polling
 * timer that fires inside the dialog's own event loop. The command-line rows run the corlan-cli
 * program as a separate process.
 */
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QtTest>

#include "../../core/feature/MasterStub.h"
#include "CommandLinePluginInterface.h"
#include "ComputerControlInterface.h"
#include "ComputerControlInterfaceList.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureMessage.h"
#include "FeatureProviderInterface.h"
#include "MessageContext.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "PowerDownTimeInputDialog.h"
#include "TestEnvironment.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "TestDirectory.h"
#include "TestPlatform.h"
#include "TestProgram.h"
#include "TestServer.h"
#include "FreePort.h"

namespace
{

// These are listed in the order the plug-in reports its features. features() checks the list index
// by index against them.
const Feature::Uid PowerOnUid(QStringLiteral("f483c659-b5e7-4dbc-bd91-2c9403e70ebd"));
const Feature::Uid RebootUid(QStringLiteral("4f7d98f0-395a-4fff-b968-e49b8d0f748c"));
const Feature::Uid PowerDownUid(QStringLiteral("6f5a27a0-0e2f-496e-afcc-7aae62eede10"));
const Feature::Uid PowerDownNowUid(QStringLiteral("a88039f2-6716-40d8-b4e1-9f5cd48e91ed"));
const Feature::Uid InstallUpdatesUid(QStringLiteral("09bcb3a1-fc11-4d03-8cf1-efd26be8655b"));
const Feature::Uid PowerDownConfirmedUid(QStringLiteral("ea2406be-d5c7-42b8-9f04-53469d3cc34c"));
const Feature::Uid PowerDownDelayedUid(QStringLiteral("352de795-7fc4-4850-bc57-525bcb7033f5"));

using FreePort::freePort;

// The dialog on screen: a window shown before its modal run is not registered as modal.
QWidget* visibleDialog()
{
    // Falls back to the first visible top-level QDialog in topLevelWidgets order, and returns null
    // when no dialog is shown.
    if (auto* window = QApplication::activeModalWidget()) {
        return window;
    }
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && qobject_cast<QDialog*>(widget)) {
            return widget;
        }
    }
    return nullptr;
}

// Runs the function on the next dialog that shows up (message box, progress dialog). The watch
// ends with the returned timer.
QPointer<QTimer> onNextModalWindow(const std::function<void(QWidget*)>& function)
{
    // The timer has no parent. It deletes itself once it has handled a dialog, and otherwise runs
    // until the caller deletes it. The QPointer becomes null after deleteLater, so deleting its
    // data then is a no-op.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, function] {
        if (auto* window = visibleDialog()) {
            // The timer stops before the callback runs, so a dialog that the callback itself opens
            // is not handled twice. deleteLater is used because the timer is still emitting its
            // own signal.
            timer->stop();
            timer->deleteLater();
            function(window);
        }
    });
    // The 20 ms ticks are only delivered while some event loop runs, such as the exec loop of the
    // dialog being waited for or a QTRY macro.
    timer->start(20);
    return timer;
}

// Collects the log lines of its lifetime from every thread and passes them on.
class ThreadSafeLogCapture
{
public:
    ThreadSafeLogCapture()
    {
        // The previous handler is kept so that messages still reach it. All state is static, so
        // every instance shares one list of lines.
        s_previous = qInstallMessageHandler(handler);
    }
    ~ThreadSafeLogCapture()
    {
        qInstallMessageHandler(s_previous);
        // The old handler is restored first, then the lines are cleared under the lock.
        const QMutexLocker locker(&s_mutex);
        s_lines.clear();
    }
    static QStringList lines()
    {
        const QMutexLocker locker(&s_mutex);
        // This returns a copy taken under the lock, so callers can filter it while other threads
        // keep appending.
        return s_lines;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        {
            // The inner scope releases the lock before the previous handler runs.
            const QMutexLocker locker(&s_mutex);
            s_lines.append(message);
        }
        if (s_previous) {
            s_previous(type, context, message);
        }
    }
    static inline QMutex s_mutex;
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous{nullptr};
};

}

// The power control plug-in as every program loads it, over the recording test platform.
class PowerSwitchTest : public QObject
{
    Q_OBJECT
private:
    // This is set in initTestCase by class name. m_provider is the same object cast to
    // FeatureProviderInterface.
    QObject* m_plugin{nullptr};
    FeatureProviderInterface* m_provider{nullptr};
    TestPlatform* m_platform{nullptr};
    // cleanupTestCase resets m_core before m_folder, so the plug-ins are unloaded while their
    // folder still exists.
    QScopedPointer<CoreTestSupport::PluginFolder> m_folder;
    QScopedPointer<CorlanCore> m_core;

    // The result is empty when the plug-in rejects the address, and also when the invocation
    // itself fails.
    QByteArray magicPacket(const QString& macAddress)
    {
        QByteArray packet;
        QMetaObject::invokeMethod(m_plugin, "magicPacket", Q_RETURN_ARG(QByteArray, packet), Q_ARG(QString, macAddress));
        return packet;
    }

    // The uid must be one of the plug-in's features, because the find_if result is dereferenced
    // unchecked. The result is empty when no question came, "title|text" when one was answered
    // with No, or a marker when confirmFeatureExecution still returned true after No. It passes no
    // parent widget.
    QString confirmationText(const Feature::Uid& uid, bool all)
    {
        const auto feature = *std::find_if(m_provider->featureList().cbegin(), m_provider->featureList().cend(),
                                           [&uid](const Feature& candidate) { return candidate.uid() == uid; });
        QString text;
        const auto watch = onNextModalWindow([&text](QWidget* window) {
            if (auto* box = qobject_cast<QMessageBox*>(window)) {
                text = box->windowTitle() + QLatin1Char('|') + box->text();
                box->button(QMessageBox::No)->click();
            }
        });
        // confirmed starts as true, so a question that was refused but still reported as confirmed
        // is caught below.
        bool confirmed = true;
        QMetaObject::invokeMethod(m_plugin, "confirmFeatureExecution", Q_RETURN_ARG(bool, confirmed),
                                  Q_ARG(Feature, feature), Q_ARG(bool, all), Q_ARG(QWidget*, nullptr));
        // No question came: the watch must not answer a later one.
        delete watch.data();
        // A question answered with No refuses; no question at all confirms.
        if (!text.isEmpty() && confirmed) {
            return QStringLiteral("confirmed after No");
        }
        return text;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The folder holds the test platform and the default test directory, and the built
        // powerswitch.so is copied in beside them from CORLAN_BUILD_DIR.
        m_folder.reset(new CoreTestSupport::PluginFolder({QStringLiteral("test-platform"), QStringLiteral("test-directory-default")}));
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        QVERIFY(QFile::copy(builtPlugins.filePath(QStringLiteral("powerswitch.so")),
                            QDir(m_folder->path()).filePath(QStringLiteral("powerswitch.so"))));
        // The feature worker manager gets a free port, stored in the configuration before the core
        // is created.
        const auto workerPort = freePort();
        CoreTestSupport::storeConfiguration(
            [workerPort](CorlanConfiguration& configuration) { configuration.setFeatureWorkerManagerPort(workerPort); });
        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::Server,
                                    QStringLiteral("PowerSwitchTest")));
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            if (object->metaObject()->className() == QByteArray("PowerSwitchFeaturePlugin")) {
                m_plugin = object;
            }
        }
        QVERIFY(m_plugin);
        m_provider = qobject_cast<FeatureProviderInterface*>(m_plugin);
        QVERIFY(m_provider);
        QVERIFY(qobject_cast<CommandLinePluginInterface*>(m_plugin));
        m_platform = m_folder->platform();
        QVERIFY(m_platform);
    }

    void cleanupTestCase()
    {
        m_core.reset();
        m_folder.reset();
    }

    void init()
    {
        m_platform->clearCalls();
        // Confirmation is off by default, so only tests that switch it on see questions.
        m_core->configuration()->setConfirmUnsafeActions(false);
    }

    void identity()
    {
        auto* plugin = qobject_cast<PluginInterface*>(m_plugin);
        QCOMPARE(plugin->uid(), QUuid(QStringLiteral("4122e8ca-b617-4e36-b851-8e050ed2d82e")));
        QCOMPARE(plugin->version(), QVersionNumber(1, 2));
        QCOMPARE(plugin->name(), QStringLiteral("PowerSwitch"));
        auto* module = qobject_cast<CommandLinePluginInterface*>(m_plugin);
        QCOMPARE(module->commandLineModuleName(), QStringLiteral("power"));
        QCOMPARE(module->commands(), QStringList{QStringLiteral("on")});
        QCOMPARE(module->commandHelp(QStringLiteral("on")), QStringLiteral("Power on a computer via Wake-on-LAN (WOL)"));
        // For a word that is not a command, the help text is empty.
        QCOMPARE(module->commandHelp(QStringLiteral("off")), QString());
    }

    void features()
    {
        const auto& features = m_provider->featureList();
        QStringList names;
        for (const auto& feature : features) {
            names.append(feature.name());
            // Every feature carries the same flag value and has no active display name.
            QCOMPARE(int(feature.flags()), 0x702);
            QVERIFY(feature.displayNameActive().isEmpty());
        }
        QCOMPARE(names, (QStringList{QStringLiteral("PowerOn"), QStringLiteral("Reboot"), QStringLiteral("PowerDown"),
                                     QStringLiteral("PowerDownNow"), QStringLiteral("InstallUpdatesAndPowerDown"),
                                     QStringLiteral("PowerDownConfirmed"), QStringLiteral("PowerDownDelayed")}));
        const QList<Feature::Uid> uids{PowerOnUid, RebootUid, PowerDownUid, PowerDownNowUid, InstallUpdatesUid,
                                       PowerDownConfirmedUid, PowerDownDelayedUid};
        for (int i = 0; i < features.size(); ++i) {
            QCOMPARE(features[i].uid(), uids[i]);
            // The first three features are top-level and have icons that must load as images. The
            // remaining four are children of PowerDown and have no icon.
            QCOMPARE(features[i].parentUid(), i < 3 ? QUuid() : PowerDownUid);
            QCOMPARE(features[i].iconUrl().isEmpty(), i >= 3);
            if (i < 3) {
                QVERIFY2(!QImage(features[i].iconUrl()).isNull(), qPrintable(features[i].iconUrl()));
            }
        }
        // Index 5 is PowerDownConfirmed, per the uid order above.
        QCOMPARE(features[5].displayName(), QStringLiteral("Power down after user confirmation"));
    }

    void controlFeatureRefuses_data()
    {
        QTest::addColumn<QUuid>("uid");
        QTest::addColumn<int>("operation");
        // Stop and Initialize are refused even for the plug-in's own features, and Start is
        // refused for a uid it does not know. In every case no platform call may be made.
        QTest::newRow("stop") << QUuid(RebootUid) << int(FeatureProviderInterface::Operation::Stop);
        QTest::newRow("initialize") << QUuid(PowerDownNowUid) << int(FeatureProviderInterface::Operation::Initialize);
        QTest::newRow("foreign uid") << QUuid::createUuid() << int(FeatureProviderInterface::Operation::Start);
    }

    void controlFeatureRefuses()
    {
        QFETCH(QUuid, uid);
        QFETCH(int, operation);
        QVERIFY(!m_provider->controlFeature(uid, FeatureProviderInterface::Operation(operation), {}, {}));
        QVERIFY(m_platform->calls().isEmpty());
    }

    void serverSide_data()
    {
        QTest::addColumn<QUuid>("uid");
        QTest::addColumn<bool>("handled");
        QTest::addColumn<QList<TestPlatformCall>>("calls");

        // powerDown takes one bool. It is false for the plain power-down features and true only
        // for InstallUpdatesAndPowerDown.
        const TestPlatformCall powerDown{QStringLiteral("powerDown"), {false}};
        QTest::newRow("power down") << QUuid(PowerDownUid) << true << QList<TestPlatformCall>{powerDown};
        QTest::newRow("now") << QUuid(PowerDownNowUid) << true << QList<TestPlatformCall>{powerDown};
        QTest::newRow("updates") << QUuid(InstallUpdatesUid) << true
                                 << QList<TestPlatformCall>{{QStringLiteral("powerDown"), {true}}};
        // With isAnyUserLoggedOn answered false, the confirmed power-down asks the platform once
        // and then powers down without a question.
        QTest::newRow("confirmed, nobody logged on")
            << QUuid(PowerDownConfirmedUid) << true
            << QList<TestPlatformCall>{{QStringLiteral("isAnyUserLoggedOn"), {}}, powerDown};
        QTest::newRow("reboot") << QUuid(RebootUid) << true << QList<TestPlatformCall>{{QStringLiteral("reboot"), {}}};
        // PowerOn is not handled on the server side, and neither is a foreign uid. Both return
        // false and make no relevant call.
        QTest::newRow("power on is ignored") << QUuid(PowerOnUid) << false << QList<TestPlatformCall>{};
        QTest::newRow("foreign") << QUuid::createUuid() << false << QList<TestPlatformCall>{};
    }

    void serverSide()
    {
        QFETCH(QUuid, uid);
        QFETCH(bool, handled);
        QFETCH(QList<TestPlatformCall>, calls);

        m_platform->setAnswer(QStringLiteral("isAnyUserLoggedOn"), false);
        TestServer server;
        // The record is cleared right before the call, so only calls made while handling the
        // message are compared.
        m_platform->clearCalls();
        QCOMPARE(m_provider->handleFeatureMessage(server, MessageContext(), FeatureMessage(uid, 0)), handled);
        QList<TestPlatformCall> relevant;
        // Only these three operations are compared, because handling the message may make other
        // platform calls that are not part of the check.
        for (const auto& call : m_platform->calls()) {
            if (call.operation == QLatin1String("powerDown") || call.operation == QLatin1String("reboot") ||
                call.operation == QLatin1String("isAnyUserLoggedOn")) {
                relevant.append(call);
            }
        }
        QCOMPARE(relevant, calls);
    }

    void magicPacketForms_data()
    {
        QTest::addColumn<QString>("macAddress");
        QTest::addColumn<bool>("valid");
        // Six bytes are accepted with colons, with hyphens, as three dotted groups of four digits,
        // or as twelve plain digits, in any letter case.
        QTest::newRow("colons") << QStringLiteral("00:11:22:aa:BB:ff") << true;
        QTest::newRow("hyphens") << QStringLiteral("00-11-22-AA-bb-FF") << true;
        QTest::newRow("dots") << QStringLiteral("0011.22aa.bbff") << true;
        QTest::newRow("plain") << QStringLiteral("001122aabbff") << true;
        QTest::newRow("five bytes") << QStringLiteral("00:11:22:aa:bb") << false;
        QTest::newRow("seven bytes") << QStringLiteral("00:11:22:aa:bb:ff:01") << false;
        QTest::newRow("empty") << QString() << false;
        // Odd digit counts used to be read as whole bytes of some other address.
        QTest::newRow("eleven digits") << QStringLiteral("00:11:22:aa:bb:f") << false;
        QTest::newRow("eleven plain digits") << QStringLiteral("001122aabbf") << false;
        QTest::newRow("thirteen digits") << QStringLiteral("00:11:22:aa:bb:ff0") << false;
        QTest::newRow("fourteen plain digits") << QStringLiteral("001122aabbff00") << false;
        QTest::newRow("over-long") << QStringLiteral("00:11:22:aa:bb:ff:00:11:22:aa:bb:ff") << false;
        // The right number of digits in the wrong grouping is still refused, so groups must be
        // exactly two digits between colons.
        QTest::newRow("digit pair moved") << QStringLiteral("0:011:22:aa:bb:ff") << false;
        QTest::newRow("mixed separators") << QStringLiteral("00:11-22:aa:bb:ff") << false;
        QTest::newRow("letter outside hex") << QStringLiteral("00:11:22:aa:bb:fg") << false;
        QTest::newRow("skipped stranger") << QStringLiteral("00:11:22:aa:bb:ff:zz") << false;
        // Surrounding whitespace is not trimmed: a trailing line break or a leading blank rejects
        // the address.
        QTest::newRow("trailing line feed") << QStringLiteral("00:11:22:aa:bb:ff\n") << false;
        QTest::newRow("trailing carriage return") << QStringLiteral("00:11:22:aa:bb:ff\r") << false;
        QTest::newRow("leading blank") << QStringLiteral(" 00:11:22:aa:bb:ff") << false;
        QTest::newRow("non-ASCII digit") << QStringLiteral("00:11:22:aa:bb:f\u0663") << false;
    }

    void magicPacketForms()
    {
        QFETCH(QString, macAddress);
        QFETCH(bool, valid);
        const auto packet = magicPacket(macAddress);
        if (!valid) {
            QVERIFY(packet.isEmpty());
            return;
        }
        // The packet is 6 bytes of 0xFF followed by the 6-byte address repeated 16 times: 6 + 16 ×
        // 6 = 102.
        QCOMPARE(packet.size(), 102);
        QCOMPARE(packet, QByteArray(6, char(0xff)) + QByteArray::fromHex("001122aabbff").repeated(16));
    }

    // Each computer is woken with its own MAC address or, without one, the one the directory has.
    // Only malformed addresses are used, so nothing is sent onto this machine's network.
    void powerOnAsksDirectoryForMissingAddress()
    {
        // The known uid is in the scripted directory with the malformed address "aa:bb". The
        // unknown uid is not in the directory at all.
        const QUuid known(QStringLiteral("{00000000-0000-0000-0000-0000000000a1}"));
        const QUuid unknown(QStringLiteral("{00000000-0000-0000-0000-0000000000a2}"));
        TestDirectory* script = nullptr;
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            if (auto* candidate = qobject_cast<TestDirectory*>(object)) {
                script = candidate;
            }
        }
        QVERIFY(script);
        script->setObjects({NetworkObject(NetworkObject::Type::Host, QStringLiteral("pc1"), QStringLiteral("10.0.0.1"),
                                          QStringLiteral("aa:bb"), {}, known)});
        auto* directory = m_core->networkObjectDirectoryManager()->configuredDirectory();
        QVERIFY(directory);
        // update loads the scripted objects into the configured directory before the feature looks
        // anything up.
        directory->update();

        // The capture is installed before startFeature, because sending can log from other
        // threads.
        ThreadSafeLogCapture capture;
        // pc1 has no address, so the directory's "aa:bb" is used and refused. pc2 is not in the
        // directory, so the log reports no address for 10.0.0.2. pc3 carries "cc-dd", which is
        // refused. That makes two "invalid" lines, one "aa:bb" line and one "no MAC" line.
        const ComputerControlInterfaceList computers{
            ComputerControlInterface::Pointer::create(Computer(known, QStringLiteral("pc1"), QStringLiteral("10.0.0.1"))),
            ComputerControlInterface::Pointer::create(Computer(unknown, QStringLiteral("pc2"), QStringLiteral("10.0.0.2"))),
            ComputerControlInterface::Pointer::create(
                Computer(known, QStringLiteral("pc3"), QStringLiteral("10.0.0.3"), QStringLiteral("cc-dd")))};
        MasterStub master;
        // Index 0 is PowerOn.
        QVERIFY(m_provider->startFeature(master, m_provider->featureList().at(0), computers));
        // The log is polled until pc3's line appears, then the other lines are counted.
        QTRY_VERIFY_WITH_TIMEOUT(ThreadSafeLogCapture::lines().filter(QStringLiteral("cc-dd")).size() == 1,
                                 TestEnvironment::ConditionTimeout);

        const auto lines = ThreadSafeLogCapture::lines();
        QCOMPARE(lines.filter(QStringLiteral("invalid MAC address")).size(), 2);
        QCOMPARE(lines.filter(QStringLiteral("aa:bb")).size(), 1);
        QCOMPARE(lines.filter(QStringLiteral("no MAC address available for host")).size(), 1);
        QVERIFY(lines.filter(QStringLiteral("no MAC address available for host")).first().contains(QStringLiteral("10.0.0.2")));
        // pc3 has its own address and is not looked up, or "aa:bb" would show twice.
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("errorStart");

        // A successful run must write nothing to stderr. Stdout is compared by prefix only.
        QTest::newRow("help on") << QStringList{QStringLiteral("help"), QStringLiteral("on")} << 0
                                 << QStringLiteral("\npower on <MAC ADDRESS>\n\nThis command broadcasts a Wake-on-LAN (WOL) "
                                                   "packet to the network in order to power on the computer with the "
                                                   "given MAC address.\n\n")
                                 << QString();
        // Help without a command word, or for another word, is an invalid command, followed by the
        // command list.
        const auto commandList = QStringLiteral("Available commands:\n    on - Power on a computer via Wake-on-LAN (WOL)\n");
        // An invalid command exits with 255, prints the error on stderr, and prints the command
        // list on stdout.
        QTest::newRow("help without command") << QStringList{QStringLiteral("help")} << 255 << commandList
                                              << QStringLiteral("[ERROR] Invalid command given\n");
        QTest::newRow("help for another word") << QStringList{QStringLiteral("help"), QStringLiteral("off")} << 255
                                               << commandList << QStringLiteral("[ERROR] Invalid command given\n");
        QTest::newRow("help for help") << QStringList{QStringLiteral("help"), QStringLiteral("help")} << 255
                                       << commandList << QStringLiteral("[ERROR] Invalid command given\n");
        QTest::newRow("on without address") << QStringList{QStringLiteral("on")} << 255 << QString()
                                            << QStringLiteral("[ERROR] Not enough arguments given");
        // Refused before anything is sent: no datagram leaves this machine.
        QTest::newRow("on with eleven digits") << QStringList{QStringLiteral("on"), QStringLiteral("00:11:22:33:44:5")}
                                               << 255 << QString()
                                               << QStringLiteral("[ERROR] Invalid MAC address specified!");
        QTest::newRow("on with seven bytes")
            << QStringList{QStringLiteral("on"), QStringLiteral("00:11:22:33:44:55:66")} << 255 << QString()
            << QStringLiteral("[ERROR] Invalid MAC address specified!");
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QFETCH(QString, errorStart);

        // The plug-in's module word "power" comes before the row's arguments.
        const auto run = TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("power")} + arguments);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, exitCode);
        // Only a prefix is checked, so an empty expected output matches any output.
        QVERIFY2(run.output.startsWith(output), qPrintable(run.output));
        if (exitCode == 0) {
            QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors));
        } else {
            QVERIFY2(run.errors.startsWith(errorStart), qPrintable(run.errors));
        }
    }

    void countdownText_data()
    {
        QTest::addColumn<int>("maximum");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("start");
        QTest::addColumn<bool>("accepted");

        // The label shows maximum minus value as two-digit minutes and seconds. 90 − 0 = 90 gives
        // 01 minutes, 30 seconds. 300 − 55 = 245 gives 04 minutes, 05 seconds. 2 − 2 = 0 gives
        // 00:00, and only then is the dialog accepted.
        QTest::newRow("90 s at the start") << 90 << 0 << QStringLiteral("The computer will be powered down in 01 minutes, 30 seconds.") << false;
        QTest::newRow("one tick later") << 90 << 1 << QStringLiteral("The computer will be powered down in 01 minutes, 29 seconds.") << false;
        QTest::newRow("4:05") << 300 << 55 << QStringLiteral("The computer will be powered down in 04 minutes, 05 seconds.") << false;
        QTest::newRow("zero left") << 2 << 2 << QStringLiteral("The computer will be powered down in 00 minutes, 00 seconds.") << true;
    }

    void countdownText()
    {
        QFETCH(int, maximum);
        QFETCH(int, value);
        QFETCH(QString, start);
        QFETCH(bool, accepted);

        QProgressDialog dialog;
        // Auto-reset is off so that reaching the maximum does not reset the value, which the test
        // reads back next.
        dialog.setAutoReset(false);
        dialog.setMaximum(maximum);
        QVERIFY(QMetaObject::invokeMethod(m_plugin, "updateCountdown", Q_ARG(QProgressDialog*, &dialog), Q_ARG(int, value)));
        QCOMPARE(dialog.value(), value);
        QCOMPARE(dialog.labelText(), start + QStringLiteral("\n\nPlease save your work and close all programs."));
        QCOMPARE(dialog.result() == QDialog::Accepted, accepted);
    }

    // The window cannot be closed or escaped; it powers down when the time is up.
    void countdownCannotBeStopped()
    {
        // showPowerDownCountdown blocks until the countdown ends, so the watch drives the dialog
        // from inside its modal loop. The flags start at values that make the checks fail if the
        // callback never runs.
        QPointer<QProgressDialog> shown;
        bool visibleAfterEscape = false;
        bool closed = true;
        bool visibleAfterClose = false;
        QString firstLabel;
        onNextModalWindow([&](QWidget* window) {
            shown = qobject_cast<QProgressDialog*>(window);
            if (!shown) {
                return;
            }
            firstLabel = shown->labelText();
            QTest::keyClick(shown, Qt::Key_Escape);
            // Looked at once the modal run has started again.
            QTimer::singleShot(300, shown, [&] {
                visibleAfterEscape = shown->isVisible();
                closed = shown->close();
                visibleAfterClose = shown->isVisible();
            });
        });

        QElapsedTimer elapsed;
        elapsed.start();
        QVERIFY(QMetaObject::invokeMethod(m_plugin, "showPowerDownCountdown", Q_ARG(int, 2)));
        const auto duration = elapsed.elapsed();

        QVERIFY(firstLabel.startsWith(QStringLiteral("The computer will be powered down in 00 minutes, 02 seconds.")));
        QVERIFY(visibleAfterEscape);
        QVERIFY(!closed);
        QVERIFY(visibleAfterClose);
        // A 2-second countdown has to take at least 1.5 seconds. Afterwards the dialog is gone,
        // and exactly one powerDown(false) was recorded.
        QVERIFY2(duration >= 1500, qPrintable(QString::number(duration)));
        QVERIFY(shown.isNull());
        QCOMPARE(m_platform->callsOf(QStringLiteral("powerDown")),
                 (QList<TestPlatformCall>{{QStringLiteral("powerDown"), {false}}}));
    }

    void countdownWindowLook()
    {
        QPointer<QProgressDialog> shown;
        Qt::WindowFlags flags;
        bool hasCancelButton = true;
        bool percentageShown = true;
        onNextModalWindow([&](QWidget* window) {
            shown = qobject_cast<QProgressDialog*>(window);
            if (shown) {
                flags = shown->windowFlags();
                hasCancelButton = shown->findChild<QPushButton*>() != nullptr;
                percentageShown = shown->findChild<QProgressBar*>()->isTextVisible();
            }
        });
        // Even with 0 seconds the dialog is shown once, and exactly one power-down follows.
        QVERIFY(QMetaObject::invokeMethod(m_plugin, "showPowerDownCountdown", Q_ARG(int, 0)));
        QVERIFY(flags.testFlag(Qt::Window));
        QVERIFY(flags.testFlag(Qt::CustomizeWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowTitleHint));
        QVERIFY(!flags.testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!hasCancelButton);
        QVERIFY(!percentageShown);
        QCOMPARE(m_platform->callsOf(QStringLiteral("powerDown")).size(), 1);
    }

    void userQuestion_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("powerDowns");
        // The answer is stored as an int in the data column and turned back into a StandardButton
        // when the button is clicked.
        QTest::newRow("no") << int(QMessageBox::No) << 0;
        QTest::newRow("yes") << int(QMessageBox::Yes) << 1;
    }

    void userQuestion()
    {
        QFETCH(int, answer);
        QFETCH(int, powerDowns);
        QString text;
        onNextModalWindow([&](QWidget* window) {
            if (auto* box = qobject_cast<QMessageBox*>(window)) {
                text = box->windowTitle() + QLatin1Char('|') + box->text();
                box->button(QMessageBox::StandardButton(answer))->click();
            }
        });
        // confirmPowerDown blocks in the message box until the watch answers it. Only Yes leads to
        // a power-down, with false as its argument.
        QVERIFY(QMetaObject::invokeMethod(m_plugin, "confirmPowerDown"));
        QCOMPARE(text, QStringLiteral("Confirm power down|The computer was remotely requested to power down. Do you want "
                                      "to power down the computer now?"));
        const auto calls = m_platform->callsOf(QStringLiteral("powerDown"));
        QCOMPARE(calls.size(), powerDowns);
        if (powerDowns > 0) {
            QCOMPARE(calls[0].arguments, QVariantList{false});
        }
    }

    void confirmation_data()
    {
        QTest::addColumn<QUuid>("uid");
        QTest::addColumn<bool>("all");
        QTest::addColumn<QString>("text");
        QTest::newRow("reboot all") << QUuid(RebootUid) << true
                                    << QStringLiteral("Confirm reboot|Do you really want to reboot <b>ALL</b> computers?");
        QTest::newRow("reboot selected") << QUuid(RebootUid) << false
                                         << QStringLiteral("Confirm reboot|Do you really want to reboot the selected computers?");
        QTest::newRow("power down all") << QUuid(PowerDownDelayedUid) << true
                                        << QStringLiteral("Confirm power down|Do you really want to power down <b>ALL</b> computers?");
        QTest::newRow("power down selected")
            << QUuid(PowerDownNowUid) << false
            << QStringLiteral("Confirm power down|Do you really want to power down the selected computers?");
        // PowerOn never asks, even with confirmation on and all computers selected.
        QTest::newRow("power on never asks") << QUuid(PowerOnUid) << true << QString();
    }

    void confirmation()
    {
        QFETCH(QUuid, uid);
        QFETCH(bool, all);
        QFETCH(QString, text);
        // With confirmation off, no feature asks. The second call turns confirmation on, and init
        // turns it off again before the next row.
        QCOMPARE(confirmationText(uid, false), QString());
        m_core->configuration()->setConfirmUnsafeActions(true);
        QCOMPARE(confirmationText(uid, all), text);
    }

    void masterSide()
    {
        MasterStub master;
        m_core->configuration()->setConfirmUnsafeActions(true);
        // Another plug-in's feature: no question, nothing done.
        QVERIFY(!m_provider->startFeature(master, Feature(QStringLiteral("Other"), Feature::Flag::Action, QUuid::createUuid(),
                                                          {}, {}, {}, {}, {}),
                                          {}));
        QVERIFY(QApplication::topLevelWidgets().isEmpty() || !QApplication::activeModalWidget());

        // Cancelling the delay dialog (after Yes) sends nothing but counts as started.
        onNextModalWindow([](QWidget* window) {
            auto* box = qobject_cast<QMessageBox*>(window);
            QVERIFY(box);
            box->button(QMessageBox::Yes)->click();
            onNextModalWindow([](QWidget* dialog) {
                QCOMPARE(dialog->objectName(), QStringLiteral("PowerDownTimeInputDialog"));
                qobject_cast<QDialog*>(dialog)->reject();
            });
        });
        // Index 6 is PowerDownDelayed and index 1 is Reboot.
        const auto delayed = m_provider->featureList().at(6);
        QVERIFY(m_provider->startFeature(master, delayed, {}));

        // No to the question: refused.
        onNextModalWindow([](QWidget* window) { qobject_cast<QMessageBox*>(window)->button(QMessageBox::No)->click(); });
        QVERIFY(!m_provider->startFeature(master, m_provider->featureList().at(1), {}));
    }

    void delayDialog()
    {
        PowerDownTimeInputDialog dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("PowerDownTimeInputDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Power down"));
        auto* minutes = dialog.findChild<QSpinBox*>(QStringLiteral("minutesSpinBox"));
        auto* seconds = dialog.findChild<QSpinBox*>(QStringLiteral("secondsSpinBox"));
        auto* ok = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok);
        // Minutes range over 0–1440 and seconds over 0–59. OK is enabled only while the total is
        // above zero. seconds() returns minutes × 60 + seconds, so 1 and 30 give 90, and 1440 and
        // 59 give 86459.
        QCOMPARE(minutes->maximum(), 1440);
        QCOMPARE(seconds->maximum(), 59);
        QCOMPARE(minutes->value(), 0);
        QVERIFY(!ok->isEnabled());
        QCOMPARE(dialog.seconds(), 0);

        seconds->setValue(30);
        QVERIFY(ok->isEnabled());
        minutes->setValue(1);
        QCOMPARE(dialog.seconds(), 90);
        seconds->setValue(0);
        QVERIFY(ok->isEnabled());
        minutes->setValue(0);
        QVERIFY(!ok->isEnabled());
        minutes->setValue(1440);
        seconds->setValue(59);
        QCOMPARE(dialog.seconds(), 1440 * 60 + 59);
    }
};

CORLAN_TEST_MAIN(PowerSwitchTest)

#include "test_powerswitch.moc"
