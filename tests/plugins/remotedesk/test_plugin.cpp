/*
 * Tests the remote desk feature plug-in inside the test process, under a master-side core created
 * once in initTestCase. It covers the plug-in's identity, features and command table; its
 * disabled-feature checks; the messages it sends to computers served by scripted test servers; the
 * windows it opens and closes; and clipboard exchange from both the master and the server side.
 * Small implementations of the server, worker and master interfaces let the plug-in be called the
 * way each side calls it. init resets the settings and the clipboard before each case, and cleanup
 * deletes any remote desk window left open. The key-file case must run last because it replaces
 * the credentials.
 */
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QInputDialog>
#include <QMetaEnum>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "ComputerControlInterface.h"
#include "ComputerControlInterfaceList.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "CorlanServerInterface.h"
#include "CorlanTestServer.h"
#include "CorlanWorkerInterface.h"
#include "FeatureMessage.h"
#include "FeatureWorkerManager.h"
#include "MessageContext.h"
#include "RemoteDeskFeaturePlugin.h"
#include "RemoteDeskWidget.h"
#include "RemoteDeskWidgetToolBar.h"
#include "ToolButton.h"
#include "VncView.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "FreePort.h"

using RemoteDesk = RemoteDeskFeaturePlugin;
using Argument = RemoteDeskFeaturePlugin::Argument;
using Operation = FeatureProviderInterface::Operation;
using State = ComputerControlInterface::State;
using Version = CorlanCore::ApplicationVersion;

namespace
{

// Milliseconds allowed for each wait on a connection, a message or a window.
constexpr int Timeout = 15000;
// Framebuffer size each scripted test server offers.
const QSize ScreenSize(64, 48);

using FreePort::freePort;

// A 12x8 image in one colour, with the pixel at 3,2 set differently, so a comparison also checks
// pixel positions and not only a fill colour.
QImage testImage(QRgb colour)
{
    QImage image(12, 8, QImage::Format_ARGB32);
    image.fill(colour);
    image.setPixel(3, 2, qRgb(1, 2, 3));
    return image;
}

// PNG bytes, the encoding the clipboard image argument carries; receivers decode it with
// QImage::fromData and "PNG".
QByteArray png(const QImage& image)
{
    QBuffer buffer;
    buffer.open(QBuffer::WriteOnly);
    image.save(&buffer, "PNG");
    return buffer.data();
}

// An invalid QVariant leaves that argument out of the message entirely, while a valid but empty
// value, such as an empty byte array, is still set. The rows below rely on this difference.
FeatureMessage clipboardMessage(const QVariant& text, const QVariant& image)
{
    FeatureMessage message(RemoteDesk::ClipboardExchangeFeatureUid, 0);
    if (text.isValid()) {
        message.setArgument(Argument::ClipboardText, text);
    }
    if (image.isValid()) {
        message.setArgument(Argument::ClipboardImage, image);
    }
    return message;
}

// Both images are converted to ARGB32 first, so an image read back from the clipboard or a PNG in
// another format still compares pixel by pixel.
bool sameImage(const QImage& a, const QImage& b)
{
    return a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

// The server side as a feature provider sees it: replies are recorded per device.
class RecordingServer : public CorlanServerInterface
{
public:
    // Sets a free worker-manager port in the shared configuration first, then creates the manager
    // with this object as its server.
    RecordingServer()
    {
        CorlanCore::instance()->configuration()->setFeatureWorkerManagerPort(freePort());
        m_workerManager = std::make_unique<FeatureWorkerManager>(*this);
    }

    FeatureWorkerManager& featureWorkerManager() override
    {
        return *m_workerManager;
    }

    // A context without a device is refused and recorded nowhere. Each other reply is kept with
    // its device pointer, so a case can tell which connection received it.
    bool sendFeatureMessageReply(const MessageContext& context, const FeatureMessage& reply) override
    {
        if (context.ioDevice() == nullptr) {
            return false;
        }
        replies.append({context.ioDevice(), reply});
        return true;
    }

    int vncServerBasePort() const override
    {
        return 0;
    }

    void setMinimumFramebufferUpdateInterval(const MessageContext& context, int interval) override
    {
        Q_UNUSED(context)
        Q_UNUSED(interval)
    }

    // Replies in the order they were sent, each paired with its target device.
    QList<QPair<QIODevice*, FeatureMessage>> replies;

private:
    std::unique_ptr<FeatureWorkerManager> m_workerManager;
};

// Accepts every reply and discards it.
class Worker : public CorlanWorkerInterface
{
public:
    bool sendFeatureMessageReply(const FeatureMessage& reply) override
    {
        Q_UNUSED(reply)
        return true;
    }
};

// The all, selected and filtered lists are one and the same selection, so the plug-in sees the
// same computers whichever list it asks for.
class Master : public CorlanMasterInterface
{
public:
    QWidget* mainWindow() override
    {
        return &window;
    }

    Configuration::Object* userConfigurationObject() override
    {
        return nullptr;
    }

    void rebuildSubFeatureMenus() override
    {
    }

    ComputerControlInterface& localComputerControlInterface() override
    {
        return local;
    }

    const ComputerControlInterfaceList& allComputerControlInterfaces() const override
    {
        return selection;
    }

    ComputerControlInterfaceList selectedComputerControlInterfaces() const override
    {
        return selection;
    }

    ComputerControlInterfaceList filteredComputerControlInterfaces() const override
    {
        return selection;
    }

    QWidget window;
    ComputerControlInterface local;
    ComputerControlInterfaceList selection;
};

}

// The plug-in object in the test's own process: features, command table, messages to computers,
// its windows and both sides of the clipboard exchange.
class RemoteDeskPluginTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The plug-in folder exists before the core is built. The token of TokenSize 'T' bytes is what
    // the scripted test servers accept until the last case loads key files.
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("RemoteDeskPluginTest"));
        m_core->credentials()->setToken(crypto::SecureArray(QByteArray(AuthenticationCredentials::TokenSize, 'T')));
        m_core->configuration()->setComputerStatePollingInterval(-1);
    }

    // Runs before every case, so each starts with every feature enabled, clipboard synchronisation
    // on and an empty clipboard.
    void init()
    {
        m_core->configuration()->setDisabledFeatures({});
        m_core->configuration()->setClipboardSynchronizationDisabled(false);
        QGuiApplication::clipboard()->clear();
    }

    void cleanup()
    {
        // A window takes its menus, which are top-level widgets too, along with it.
        QList<QPointer<RemoteDeskWidget>> windows;
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* window = qobject_cast<RemoteDeskWidget*>(widget)) {
                windows.append(window);
            }
        }
        // Deleting one window also deletes its menus, which may be in the collected list. A
        // QPointer to an object already deleted reads null, and deleting null does nothing.
        for (const auto& window : windows) {
            delete window.data();
        }
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    // Features must come in the order view, control, clipboard exchange; other cases open features
    // by that index. The clipboard feature is Meta only, with no description or icon. The command
    // list is sorted, and commandHelp returns an empty string for any word that differs in case.
    void identityFeaturesAndCommands()
    {
        RemoteDesk plugin;
        QCOMPARE(plugin.uid(), QUuid(QStringLiteral("387a0c43-1355-4ff6-9e1f-d098e9ce5127")));
        QCOMPARE(plugin.version(), QVersionNumber(1, 1));
        QCOMPARE(plugin.name(), QStringLiteral("RemoteDesk"));
        QCOMPARE(plugin.description(), QStringLiteral("Remote view or control a computer"));

        const auto& features = plugin.featureList();
        QCOMPARE(features.size(), 3);
        using Flag = Feature::Flag;
        const QList<std::tuple<QString, QString, Feature::Flags, QString, QString, QString>> expected{
            {QStringLiteral("RemoteView"), QStringLiteral("a18e545b-1321-4d4e-ac34-adc421c6e9c8"),
             Flag::Master | Flag::Session, QStringLiteral("Remote view"),
             QStringLiteral("Open a remote view for a computer without interaction."), QStringLiteral(":/remotedesk/kmag.png")},
            {QStringLiteral("RemoteControl"), QStringLiteral("ca00ad68-1709-4abe-85e2-48dff6ccf8a2"),
             Flag::Master | Flag::Session, QStringLiteral("Remote control"),
             QStringLiteral("Open a remote control window for a computer."), QStringLiteral(":/remotedesk/krdc.png")},
            {QStringLiteral("ClipboardExchange"), QStringLiteral("8fa73e19-3d66-4d59-9783-c2a1bb07e20e"), Flag::Meta,
             QStringLiteral("Exchange clipboard contents"), QString(), QString()}};
        for (int i = 0; i < 3; ++i) {
            const auto& feature = features.at(i);
            QCOMPARE(feature.name(), std::get<0>(expected.at(i)));
            QCOMPARE(feature.uid(), QUuid(std::get<1>(expected.at(i))));
            QCOMPARE(feature.flags(), std::get<2>(expected.at(i)));
            QCOMPARE(feature.displayName(), std::get<3>(expected.at(i)));
            QCOMPARE(feature.description(), std::get<4>(expected.at(i)));
            QCOMPARE(feature.iconUrl(), std::get<5>(expected.at(i)));
            QVERIFY(feature.parentUid().isNull());
            QVERIFY(feature.displayNameActive().isEmpty());
            QVERIFY(feature.shortcut().isEmpty());
            QVERIFY(plugin.hasFeature(feature.uid()));
        }

        QCOMPARE(plugin.commandLineModuleName(), QStringLiteral("remotedesk"));
        QCOMPARE(plugin.commandLineModuleHelp(), plugin.description());
        QCOMPARE(plugin.commands(), (QStringList{QStringLiteral("control"), QStringLiteral("help"), QStringLiteral("view")}));
        QCOMPARE(plugin.commandHelp(QStringLiteral("view")), QStringLiteral("Remote view"));
        QCOMPARE(plugin.commandHelp(QStringLiteral("control")), QStringLiteral("Remote control"));
        QCOMPARE(plugin.commandHelp(QStringLiteral("help")), QStringLiteral("Show help about command"));
        QCOMPARE(plugin.commandHelp(QStringLiteral("VIEW")), QString());

        for (const auto* icon : {"kmag", "krdc", "application-exit", "camera-photo", "preferences-desktop-keyboard",
                                 "preferences-system-windows-effect-desktopgrid"}) {
            QVERIFY2(!QImage(QStringLiteral(":/remotedesk/%1.png").arg(QLatin1String(icon))).isNull(), icon);
        }
        QVERIFY(!QImage(QStringLiteral(":/core/view-fullscreen.png")).isNull());

        // Arguments are keyed by their enum value as text, so HostName travels under "0" (see the
        // host name check below), ClipboardText under "1" and ClipboardImage under "2".
        QCOMPARE(QByteArray(QMetaEnum::fromType<Argument>().valueToKey(0)), QByteArrayLiteral("HostName"));
    }

    void enabledChecksFollowDisabledFeatures()
    {
        RemoteDesk plugin;
        // Both are enabled at first because init cleared the disabled list.
        QVERIFY(plugin.isRemoteViewEnabled());
        QVERIFY(plugin.isRemoteControlEnabled());

        // Braced, case-sensitive, read anew on every call.
        m_core->configuration()->setDisabledFeatures({RemoteDesk::RemoteControlFeatureUid.toString()});
        QVERIFY(plugin.isRemoteViewEnabled());
        QVERIFY(!plugin.isRemoteControlEnabled());
        m_core->configuration()->setDisabledFeatures({RemoteDesk::RemoteViewFeatureUid.toString().toUpper()});
        QVERIFY(plugin.isRemoteViewEnabled());
        m_core->configuration()->setDisabledFeatures({RemoteDesk::RemoteViewFeatureUid.toString(QUuid::WithoutBraces)});
        QVERIFY(plugin.isRemoteViewEnabled());
    }

    // Each of the two computers has its own scripted server, so each must receive one message per
    // started feature. An argument named "hostName" is forwarded under the HostName key "0".
    // Control, started with no arguments, carries no host.
    void controlFeatureSendsHostNameToEveryComputer()
    {
        CorlanTestServer first(ScreenSize, Version::Version_4_11);
        CorlanTestServer second(ScreenSize, Version::Version_4_11);
        const ComputerControlInterfaceList computers{connectedComputer(first), connectedComputer(second)};
        RemoteDesk plugin;

        QVERIFY(plugin.controlFeature(RemoteDesk::RemoteViewFeatureUid, Operation::Start,
                                      {{QStringLiteral("hostName"), QStringLiteral("pc07")}}, computers));
        QVERIFY(plugin.controlFeature(RemoteDesk::RemoteControlFeatureUid, Operation::Start, {}, computers));

        for (auto* server : {&first, &second}) {
            // The wait is on control, the second message sent. The view message, sent earlier on
            // the same connection, is then expected to be there already.
            QTRY_COMPARE_WITH_TIMEOUT(server->received(RemoteDesk::RemoteControlFeatureUid).size(), 1, Timeout);
            const auto view = server->received(RemoteDesk::RemoteViewFeatureUid);
            QCOMPARE(view.size(), 1);
            QCOMPARE(view.first().arguments(), (QVariantMap{{QStringLiteral("0"), QStringLiteral("pc07")}}));
            QVERIFY(server->received(RemoteDesk::RemoteControlFeatureUid).first().argument(Argument::HostName).toString().isEmpty());
        }

        // Refused without sending: a stop, a foreign feature.
        QVERIFY(!plugin.controlFeature(RemoteDesk::RemoteViewFeatureUid, Operation::Stop, {}, computers));
        QVERIFY(!plugin.controlFeature(QUuid::createUuid(), Operation::Start, {}, computers));
        Master master;
        QVERIFY(!plugin.stopFeature(master, plugin.featureList().first(), computers));
        // Waits until everything sent before has reached the server, so a count still at 1 shows
        // that the three refused calls sent nothing.
        sync(*computers.first(), first);
        QCOMPARE(first.received(RemoteDesk::RemoteViewFeatureUid).size(), 1);
    }

    // Both selected computers connect to the same server, and each start opens one window per
    // selected computer: index 0 (view) opens view-only windows and index 1 (control) opens
    // interactive ones. With control disabled, control still opens windows, but view-only ones. A
    // feature the plug-in doesn't have opens nothing.
    void startFeatureOpensWindowsForSelection()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        Master master;
        master.selection = {connectedComputer(server), connectedComputer(server)};
        RemoteDesk plugin;

        QVERIFY(plugin.startFeature(master, plugin.featureList().at(0), {}));
        QCOMPARE(plugin.remoteDeskWindows().size(), 2);
        for (const auto& entry : plugin.remoteDeskWindows()) {
            QVERIFY(entry.view->isViewOnly());
        }
        QCOMPARE(plugin.remoteDeskWindows().at(1).window->computerControlInterface(), master.selection.at(1));

        QVERIFY(plugin.startFeature(master, plugin.featureList().at(1), {}));
        QCOMPARE(plugin.remoteDeskWindows().size(), 4);
        QVERIFY(!plugin.remoteDeskWindows().last().view->isViewOnly());

        // Control disabled: a view-only window without the toggle.
        m_core->configuration()->setDisabledFeatures({RemoteDesk::RemoteControlFeatureUid.toString()});
        QVERIFY(plugin.startFeature(master, plugin.featureList().at(1), {}));
        QCOMPARE(plugin.remoteDeskWindows().size(), 6);
        QVERIFY(plugin.remoteDeskWindows().last().view->isViewOnly());
        QCOMPARE(plugin.remoteDeskWindows().last().window->toolBar()->findChildren<ToolButton*>().size(), 5);

        Feature foreign(QStringLiteral("Other"), Feature::Flag::Master, QUuid::createUuid(), {}, {}, {}, {}, {});
        plugin.startFeature(master, foreign, {});
        QCOMPARE(plugin.remoteDeskWindows().size(), 6);
    }

    // Without a selection, a modal input dialog asks for a host. Rejecting it opens nothing.
    // Answering host:port opens one control window for a new computer whose address and display
    // name are that text, with no network object uid, and it connects to the scripted server.
    void startFeatureAsksForHostWithoutSelection()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        Master master;
        RemoteDesk plugin;

        // Queued before startFeature, because the dialog blocks inside its own event loop, where
        // the queued answer runs.
        answerHostDialog({});
        plugin.startFeature(master, plugin.featureList().at(1), {});
        QVERIFY(plugin.remoteDeskWindows().isEmpty());

        const auto host = QStringLiteral("127.0.0.1:%1").arg(server.port());
        answerHostDialog(host);
        plugin.startFeature(master, plugin.featureList().at(1), {});
        QCOMPARE(plugin.remoteDeskWindows().size(), 1);
        const auto computer = plugin.remoteDeskWindows().first().window->computerControlInterface();
        QCOMPARE(computer->computer().hostAddress(), host);
        QCOMPARE(computer->computer().displayName(), host);
        QVERIFY(computer->computer().networkObjectUid().isNull());
        QVERIFY(!plugin.remoteDeskWindows().first().view->isViewOnly());
        QTRY_COMPARE_WITH_TIMEOUT(computer->state(), State::Connected, Timeout);
        QCOMPARE(m_dialogTexts, (QStringList{QStringLiteral("Remote access"),
                                             QStringLiteral("No computer has been selected so you can enter a hostname or "
                                                            "IP address of a computer for manual access:")}));
    }

    // Both windows belong to one computer, so the entry removed must be the closed window's, not
    // merely the computer's. Deletion after close happens later, hence the wait on the QPointer.
    void closingOneOfTwoWindowsRemovesOnlyItsEntry()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server);
        RemoteDesk plugin;

        QPointer<RemoteDeskWidget> first = plugin.createRemoteDeskWindow(computer, true);
        QPointer<RemoteDeskWidget> second = plugin.createRemoteDeskWindow(computer, false);
        QCOMPARE(plugin.remoteDeskWindows().size(), 2);

        first->close();
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), Timeout);
        QCOMPARE(plugin.remoteDeskWindows().size(), 1);
        QCOMPARE(plugin.remoteDeskWindows().first().window.data(), second.data());
        QCOMPARE(plugin.remoteDeskWindows().first().view, second->vncView());
    }

    // A change of the local clipboard is sent as a clipboard exchange message to the computer of
    // each open window. Text is sent as text and an image as PNG bytes; the last message received
    // is decoded and compared.
    void operatorClipboardGoesToEveryWindowsComputer()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        CorlanTestServer other(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server);
        const auto otherComputer = connectedComputer(other);
        RemoteDesk plugin;
        plugin.createRemoteDeskWindow(computer, true);

        const auto image = testImage(qRgb(200, 10, 10));
        QGuiApplication::clipboard()->setText(QStringLiteral("from the teacher"));
        // Other clipboard messages may reach this server, so only one carrying this text counts.
        QTRY_VERIFY_WITH_TIMEOUT(!clipboardMessagesWithText(server, QStringLiteral("from the teacher")).isEmpty(), Timeout);
        QGuiApplication::clipboard()->setImage(image);
        QTRY_VERIFY_WITH_TIMEOUT(
            !server.received(RemoteDesk::ClipboardExchangeFeatureUid).isEmpty() &&
                sameImage(QImage::fromData(server.received(RemoteDesk::ClipboardExchangeFeatureUid)
                                               .constLast()
                                               .argument(Argument::ClipboardImage)
                                               .toByteArray(),
                                           "PNG"),
                          image),
            Timeout);

        // Only computers with a window get it.
        sync(*otherComputer, other);
        QVERIFY(other.received(RemoteDesk::ClipboardExchangeFeatureUid).isEmpty());
    }

    // A clipboard message is always answered true, but it reaches the local clipboard only when
    // the message's computer has an open window. The weak pointer to the same computer counts as
    // that computer. A message for any other feature returns false.
    void computerClipboardReachesOnlyWindowsOfThatComputer()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        CorlanTestServer other(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server);
        const auto otherComputer = connectedComputer(other);
        RemoteDesk plugin;
        auto* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("local"));

        // No window for the computer yet: accepted, but not applied.
        QVERIFY(plugin.handleFeatureMessage(computer, clipboardMessage(QStringLiteral("remote"), QByteArray())));
        QCOMPARE(clipboard->text(), QStringLiteral("local"));

        plugin.createRemoteDeskWindow(computer, true);
        QVERIFY(plugin.handleFeatureMessage(otherComputer, clipboardMessage(QStringLiteral("remote"), QByteArray())));
        QCOMPARE(clipboard->text(), QStringLiteral("local"));
        QVERIFY(plugin.handleFeatureMessage(computer->weakPointer(),
                                            clipboardMessage(QStringLiteral("remote"), QByteArray())));
        QCOMPARE(clipboard->text(), QStringLiteral("remote"));

        QVERIFY(!plugin.handleFeatureMessage(computer, FeatureMessage(RemoteDesk::RemoteViewFeatureUid, 0)));
    }

    // The clipboard starts holding "old" each time. Empty or missing text never replaces it, and
    // bytes that aren't a PNG never set an image.
    void applyingClipboardDataNeverClears_data()
    {
        QTest::addColumn<QVariant>("text");
        QTest::addColumn<QVariant>("image");
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<bool>("imageChanged");

        const auto image = png(testImage(qRgb(0, 200, 0)));
        QTest::newRow("text only") << QVariant(QStringLiteral("new")) << QVariant(QByteArray()) << "new" << false;
        // Empty text with an empty image changes nothing, so the clipboard is never cleared.
        QTest::newRow("empty text") << QVariant(QString()) << QVariant(QByteArray()) << "old" << false;
        // The picture is now what the clipboard holds.
        QTest::newRow("empty text, image") << QVariant(QString()) << QVariant(image) << "" << true;
        // Missing arguments behave like empty ones.
        QTest::newRow("no arguments") << QVariant() << QVariant() << "old" << false;
        QTest::newRow("image not a PNG") << QVariant(QStringLiteral("new")) << QVariant(QByteArrayLiteral("GIF89a..."))
                                         << "new" << false;
        QTest::newRow("text and image together") << QVariant(QStringLiteral("new")) << QVariant(image) << "new" << true;
        // Text equal to what the clipboard holds is kept, while the new image is still set.
        QTest::newRow("same text, new image") << QVariant(QStringLiteral("old")) << QVariant(image) << "old" << true;
    }

    // When no image was applied, the clipboard must hold no image at all, only text.
    void applyingClipboardDataNeverClears()
    {
        QFETCH(QVariant, text);
        QFETCH(QVariant, image);
        QFETCH(QString, expectedText);
        QFETCH(bool, imageChanged);

        auto* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("old"));
        QSignalSpy changes(clipboard, &QClipboard::dataChanged);

        RemoteDesk::applyClipboardData(clipboardMessage(text, image));

        QCOMPARE(clipboard->text(), expectedText);
        QCOMPARE(sameImage(clipboard->image(), testImage(qRgb(0, 200, 0))), imageChanged);
        if (!imageChanged) {
            QVERIFY(clipboard->image().isNull());
        }

        // The same data again writes nothing.
        const auto writes = changes.size();
        RemoteDesk::applyClipboardData(clipboardMessage(text, image));
        QCOMPARE(changes.size(), writes);
    }

    // captureClipboard raises the plug-in's data version only when the content differs.
    // sendAsyncFeatureMessages sends the stored data to a connection whose device-stored version
    // differs, then stores the current version on that device. At version 0 nothing is sent and
    // the property stays unset. Two sends to one device give one reply, and a new device gets the
    // data once.
    void serverPublishesClipboardOncePerChangeAndConnection()
    {
        RecordingServer server;
        RemoteDesk plugin;
        auto* clipboard = QGuiApplication::clipboard();
        QBuffer first;
        QBuffer second;
        const MessageContext firstContext(&first);
        const MessageContext secondContext(&second);

        // Nothing changed since the start: nothing to publish.
        plugin.sendAsyncFeatureMessages(server, firstContext);
        QVERIFY(server.replies.isEmpty());
        QVERIFY(!first.property("clipboardDataVersion").isValid());

        clipboard->setText(QStringLiteral("copied by the pupil"));
        plugin.captureClipboard();
        QCOMPARE(plugin.clipboardDataVersion(), 1);
        plugin.sendAsyncFeatureMessages(server, firstContext);
        plugin.sendAsyncFeatureMessages(server, firstContext);
        QCOMPARE(server.replies.size(), 1);
        QCOMPARE(server.replies.first().first, &first);
        QCOMPARE(server.replies.first().second.featureUid(), RemoteDesk::ClipboardExchangeFeatureUid);
        QCOMPARE(server.replies.first().second.command(), 0);
        // Text under "1", image under "2"; without an image the value is an empty byte array.
        QCOMPARE(server.replies.first().second.arguments(),
                 (QVariantMap{{QStringLiteral("1"), QStringLiteral("copied by the pupil")},
                              {QStringLiteral("2"), QByteArray()}}));
        QCOMPARE(first.property("clipboardDataVersion").toInt(), 1);

        // A connection that arrives later is sent the stored data.
        plugin.sendAsyncFeatureMessages(server, secondContext);
        QCOMPARE(server.replies.size(), 2);
        QCOMPARE(server.replies.last().first, &second);

        // The same text again is no change.
        clipboard->setText(QStringLiteral("copied by the pupil"));
        plugin.captureClipboard();
        QCOMPARE(plugin.clipboardDataVersion(), 1);

        const auto image = testImage(qRgb(10, 20, 200));
        clipboard->setImage(image);
        plugin.captureClipboard();
        QVERIFY(plugin.clipboardDataVersion() > 1);
        plugin.sendAsyncFeatureMessages(server, firstContext);
        // The image change is sent to the first device once more, making three replies in all.
        QCOMPARE(server.replies.size(), 3);
        QVERIFY(sameImage(QImage::fromData(server.replies.last().second.argument(Argument::ClipboardImage).toByteArray(),
                                           "PNG"),
                          image));
        QCOMPARE(first.property("clipboardDataVersion").toInt(), plugin.clipboardDataVersion());

        // A device that is gone: nothing.
        auto* gone = new QBuffer;
        const MessageContext goneContext(gone);
        delete gone;
        plugin.sendAsyncFeatureMessages(server, goneContext);
        QCOMPARE(server.replies.size(), 3);
    }

    // On the server side, a clipboard message goes straight to the local clipboard. A view message
    // with a host starts a worker for that feature through runProgramAsUser, once, with the
    // feature uid as its only argument. An unknown feature, or a clipboard message handled as a
    // worker, returns false, and nothing is ever replied.
    void serverAppliesClipboardAndHandsWindowsToSessionWorker()
    {
        RecordingServer server;
        RemoteDesk plugin;
        QBuffer device;
        const MessageContext context(&device);

        QVERIFY(plugin.handleFeatureMessage(server, context, clipboardMessage(QStringLiteral("from the teacher"), QByteArray())));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("from the teacher"));

        // Clears the recorded platform calls so that only this start is counted.
        m_plugins->platform()->reset();
        FeatureMessage view(RemoteDesk::RemoteViewFeatureUid, 0);
        view.setArgument(Argument::HostName, QStringLiteral("teacher-pc"));
        QVERIFY(plugin.handleFeatureMessage(server, context, view));
        QVERIFY(server.featureWorkerManager().isWorkerRunning(RemoteDesk::RemoteViewFeatureUid));
        const auto starts = m_plugins->platform()->callsOf(QStringLiteral("runProgramAsUser"));
        QCOMPARE(starts.size(), 1);
        // The call's second argument is the argument list passed to the worker program.
        QCOMPARE(starts.first().arguments.at(1).toStringList(),
                 QStringList{RemoteDesk::RemoteViewFeatureUid.toString()});

        QVERIFY(!plugin.handleFeatureMessage(server, context, FeatureMessage(QUuid::createUuid(), 0)));
        Worker worker;
        QVERIFY(!plugin.handleFeatureMessage(worker, clipboardMessage(QStringLiteral("x"), QByteArray())));
        QVERIFY(server.replies.isEmpty());
    }

    // With synchronisation disabled, the master side neither sends nor applies clipboard data. On
    // the server side, capturing leaves the version at 0, and even a device holding a different
    // version gets nothing. An incoming message is refused, and the clipboard keeps its text
    // throughout.
    void disabledSynchronisationExchangesNothing()
    {
        m_core->configuration()->setClipboardSynchronizationDisabled(true);
        RemoteDesk plugin;
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server);
        plugin.createRemoteDeskWindow(computer, false);
        auto* clipboard = QGuiApplication::clipboard();

        clipboard->setText(QStringLiteral("kept here"));
        plugin.sendClipboardData(computer);
        QVERIFY(!plugin.handleFeatureMessage(computer, clipboardMessage(QStringLiteral("remote"), QByteArray())));
        QCOMPARE(clipboard->text(), QStringLiteral("kept here"));
        sync(*computer, server);
        QVERIFY(server.received(RemoteDesk::ClipboardExchangeFeatureUid).isEmpty());

        RecordingServer recording;
        QBuffer device;
        plugin.captureClipboard();
        QCOMPARE(plugin.clipboardDataVersion(), 0);
        device.setProperty("clipboardDataVersion", 7);
        plugin.sendAsyncFeatureMessages(recording, MessageContext(&device));
        QVERIFY(!plugin.handleFeatureMessage(recording, MessageContext(&device),
                                             clipboardMessage(QStringLiteral("remote"), QByteArray())));
        QVERIFY(recording.replies.isEmpty());
        QCOMPARE(clipboard->text(), QStringLiteral("kept here"));
    }

    // Last: the key-file credentials it loads replace the token the scripted servers accept.
    void workerOpensWindowEvenWithoutHost()
    {
        // A worker given control with no host still opens an interactive window, with an empty
        // host address. Once control is disabled, a control message with a host opens a view-only
        // window titled with the host followed by the fixed suffix.
        QVERIFY(CoreTestSupport::writeKeyPair(QStringLiteral("teacher")));
        auto& configuration = *m_core->configuration();
        configuration.setAuthenticationMethod(CorlanCore::AuthenticationMethod::KeyFileAuthentication);
        configuration.setPrivateKeyBaseDir(CoreTestSupport::privateKeyBaseDir());
        configuration.setPublicKeyBaseDir(CoreTestSupport::publicKeyBaseDir());

        RemoteDesk plugin;
        Worker worker;
        QVERIFY(plugin.handleFeatureMessage(worker, FeatureMessage(RemoteDesk::RemoteControlFeatureUid, 0)));
        QCOMPARE(plugin.remoteDeskWindows().size(), 1);
        QVERIFY(!plugin.remoteDeskWindows().first().view->isViewOnly());
        QCOMPARE(plugin.remoteDeskWindows().first().window->computerControlInterface()->computer().hostAddress(), QString());

        configuration.setDisabledFeatures({RemoteDesk::RemoteControlFeatureUid.toString()});
        // Nothing listens on this port; the window opens whether or not it connects.
        const auto host = QStringLiteral("127.0.0.1:%1").arg(freePort());
        FeatureMessage control(RemoteDesk::RemoteControlFeatureUid, 0);
        control.setArgument(Argument::HostName, host);
        QVERIFY(plugin.handleFeatureMessage(worker, control));
        QCOMPARE(plugin.remoteDeskWindows().size(), 2);
        QVERIFY(plugin.remoteDeskWindows().last().view->isViewOnly());
        QCOMPARE(plugin.remoteDeskWindows().last().window->windowTitle(), host + QStringLiteral(" - Labrix Remote Access"));
    }

private:
    // The zero-delay timer runs inside the event loop of the dialog that startFeature opens. It
    // waits for an input dialog to become the active modal widget and records its title and label.
    // An empty answer rejects the dialog; any other answer is entered and accepted.
    void answerHostDialog(const QString& answer)
    {
        QTimer::singleShot(0, this, [this, answer]() {
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QInputDialog*>(QApplication::activeModalWidget()) != nullptr, Timeout);
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            m_dialogTexts = {dialog->windowTitle(), dialog->labelText()};
            if (answer.isEmpty()) {
                dialog->reject();
            } else {
                dialog->setTextValue(answer);
                dialog->accept();
            }
        });
    }

    // Returns the received clipboard messages whose text matches, in the order they arrived.
    static QList<FeatureMessage> clipboardMessagesWithText(const CorlanTestServer& server, const QString& text)
    {
        QList<FeatureMessage> messages;
        for (const auto& message : server.received(RemoteDesk::ClipboardExchangeFeatureUid)) {
            if (message.argument(Argument::ClipboardText).toString() == text) {
                messages.append(message);
            }
        }
        return messages;
    }

    static ComputerControlInterface::Pointer connectedComputer(CorlanTestServer& server)
    {
        auto computer = ComputerControlInterface::Pointer::create(
            Computer(QUuid::createUuid(), QStringLiteral("Test PC"), QStringLiteral("127.0.0.1")), server.port());
        computer->start({}, ComputerControlInterface::UpdateMode::Monitoring);
        [&]() { QTRY_COMPARE_WITH_TIMEOUT(computer->state(), State::Connected, Timeout); }();
        return computer;
    }

    // A failed wait is recorded as a failure, but it returns only from this helper, so the caller
    // goes on.
    static void sync(ComputerControlInterface& computer, CorlanTestServer& server)
    {
        QVERIFY(server.waitForEverythingSentBefore(computer, Timeout));
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    // Title and label of the last host dialog answered by answerHostDialog.
    QStringList m_dialogTexts;
};

CORLAN_TEST_MAIN(RemoteDeskPluginTest)

#include "test_plugin.moc"
