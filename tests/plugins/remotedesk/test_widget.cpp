/*
 * Tests the remote desk window against a small scripted server on the local host. Each test starts
 * its own CorlanTestServer and gets a computer from connectedComputer, which blocks until the
 * computer is connected and knows the screens the server reports. The test then builds a window
 * over that computer and checks the title, tool bar, screen choice, sizing, closing and stream
 * handling. initTestCase creates one CorlanCore and one plugin folder shared by every test, and
 * keeps a handle to the stream provider plugin. init resets that plugin's "createViews" property
 * before each test.
 */
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "AuthenticationCredentials.h"
#include "ComputerControlInterface.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "CorlanTestServer.h"
#include "PluginManager.h"
#include "RemoteDeskWidget.h"
#include "RemoteDeskWidgetToolBar.h"
#include "TestEnvironment.h"
#include "ToolButton.h"
#include "VncConnection.h"
#include "VncViewWidget.h"

using Version = CorlanCore::ApplicationVersion;
using State = ComputerControlInterface::State;
using Flag = VncConnection::ControlFlag;
using Screens = ComputerControlInterface::ScreenPropertiesList;

namespace
{

// Upper bound in milliseconds for each QTRY_* wait. The macros return as soon as their condition
// holds, so this value only matters when a test is failing.
constexpr int Timeout = 15000;
const QSize ScreenSize(320, 200);

// One screen as the server reports it: a map with a name and a geometry. connectedComputer hands a
// list of these to the server.
QVariantMap screenAnswer(const QString& name, QRect geometry)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("geometry"), geometry}};
}

// Delivers the key event synchronously through QApplication::sendEvent, so no focus and no event
// loop are needed. The event can live on the stack because sendEvent does not take ownership of
// it.
void sendKey(QWidget* widget, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent event(type, key, modifiers);
    QApplication::sendEvent(widget, &event);
}

// Yields the text of the first checked action in the screen menu, or an empty string if none is
// checked. Tests compare the result with "All screens" or with a screen name.
QString checkedScreenEntry(RemoteDeskWidget& window)
{
    for (auto* action : window.toolBar()->screenMenu()->actions()) {
        if (action->isChecked()) {
            return action->text();
        }
    }
    return {};
}

// A window whose connection reports the server-side scaling divisor the test sets.
class ScaledRemoteDeskWidget : public RemoteDeskWidget
{
public:
    using RemoteDeskWidget::RemoteDeskWidget;

    // Divisor handed out by serverScale(). A value of 2 makes the window see a scaled-down
    // framebuffer, and 1 makes it see full size.
    int scale{1};

protected:
    // Replaces the window's own query, so the test alone decides when the framebuffer counts as
    // full size.
    int serverScale() const override
    {
        return scale;
    }
};

}

// The remote desk window over a scripted computer: a small server of the test's own that reports
// the screens it is told to, on the offscreen platform.
class RemoteDeskWidgetTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The plugin folder is created before the core so the core's plugin manager can see the two
    // test plugins. A token of TokenSize bytes is set on the core's credentials before any
    // computer connects.
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>(
            QStringList{QStringLiteral("test-platform"), QStringLiteral("test-stream-provider")});
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("RemoteDeskWidgetTest"));
        m_core->credentials()->setToken(crypto::SecureArray(QByteArray(AuthenticationCredentials::TokenSize, 'T')));
        m_core->configuration()->setComputerStatePollingInterval(-1);

        // The provider is found by class name. Later steps reach it only through dynamic
        // properties and QMetaObject calls, so no plugin header is needed. If several objects
        // matched, the last one would be kept.
        for (auto* object : m_core->pluginManager()->pluginObjects()) {
            if (object->metaObject()->className() == QByteArrayLiteral("TestStreamProviderPlugin")) {
                m_streamProvider = object;
            }
        }
        QVERIFY(m_streamProvider != nullptr);
    }

    // Without this reset, the "createViews" value set in streamViewIsAttachedByName would carry
    // over into tests that expect no stream view.
    void init()
    {
        m_streamProvider->setProperty("createViews", false);
    }

    // Destroys the core explicitly at the end of the run, before the test object itself is
    // destroyed.
    void cleanupTestCase()
    {
        m_core.reset();
    }

    // The title is built from the computer name given by connectedComputer. A login of
    // "SCHOOL\\pupil" with an empty full name contributes only "pupil", the part after the
    // backslash. A non-empty full name takes its place. Constructing the window alone is enough to
    // mark the computer as requiring full resolution.
    void titleNamesUserAndComputer()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server, {});
        RemoteDeskWidget window(computer, true, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);

        QCOMPARE(window.windowTitle(), QStringLiteral("Test PC - Labrix Remote Access"));
        computer->setUserInformation(QStringLiteral("SCHOOL\\pupil"), {});
        QCOMPARE(window.windowTitle(), QStringLiteral("pupil - Test PC - Labrix Remote Access"));
        computer->setUserInformation(QStringLiteral("SCHOOL\\pupil"), QStringLiteral("A Pupil"));
        QCOMPARE(window.windowTitle(), QStringLiteral("A Pupil - Test PC - Labrix Remote Access"));
        QCOMPARE(window.windowIcon().isNull(), false);
        QVERIFY(computer->fullResolutionRequired());
    }

    // findChildren lists the buttons in child order, so both comparisons also fix the order of the
    // buttons and shortcut entries. A tool bar at y 0 as wide as the window starts fully visible,
    // across the top.
    void toolBarButtonsAndShortcutMenu()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server, {});
        RemoteDeskWidget window(computer, true, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);

        QStringList labels;
        for (auto* button : window.toolBar()->findChildren<ToolButton*>()) {
            labels.append(button->label());
        }
        QCOMPARE(labels, (QStringList{QStringLiteral("Select screen"), QStringLiteral("Send shortcut"),
                                      QStringLiteral("View only"), QStringLiteral("Screenshot"),
                                      QStringLiteral("Fullscreen"), QStringLiteral("Exit")}));

        QStringList entries;
        for (auto* action : window.toolBar()->shortcutMenu()->actions()) {
            entries.append(action->text());
        }
        QCOMPARE(entries, (QStringList{QStringLiteral("Ctrl+Alt+Del"), QStringLiteral("Ctrl+Esc"), QStringLiteral("Alt+Tab"),
                                       QStringLiteral("Alt+F4"), QStringLiteral("Win+Tab"), QStringLiteral("Win"),
                                       QStringLiteral("Menu"), QStringLiteral("Alt+Ctrl+F1")}));
        QCOMPARE(window.toolBar()->objectName(), QString());
        QCOMPARE(window.toolBar()->shortcutMenu()->objectName(), QStringLiteral("shortcuts"));
        QCOMPARE(window.toolBar()->screenMenu()->objectName(), QStringLiteral("screens"));
        QCOMPARE(window.toolBar()->y(), 0);
        QCOMPARE(window.toolBar()->width(), window.width());

        // Without the toggle there is no view-only button.
        RemoteDeskWidget withoutToggle(computer, true, false);
        withoutToggle.setAttribute(Qt::WA_DeleteOnClose, false);
        QCOMPARE(withoutToggle.toolBar()->findChildren<ToolButton*>().size(), 5);
    }

    // The pointer is moved far outside the window first, so the tool bar cannot treat it as
    // hovering and stay visible.
    void toolBarSlidesAwayOnceConnectedAndBack()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server, {});
        QCursor::setPos(5000, 5000);
        RemoteDeskWidget window(computer, true, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        auto* toolBar = window.toolBar();
        // The time line drives the slide in both directions. The QTRY waits below give it more
        // than enough time to finish.
        QCOMPARE(toolBar->timeLine().duration(), 300);
        QVERIFY(toolBar->height() > 0);

        // Connected and the pointer elsewhere: out of sight, only by the time line.
        toolBar->updateConnectionState();
        QTRY_COMPARE_WITH_TIMEOUT(toolBar->y(), -toolBar->height(), Timeout);

        // The pointer resting on the top edge brings it back.
        Q_EMIT window.vncViewWidget()->mouseAtBorder();
        QTRY_COMPARE_WITH_TIMEOUT(toolBar->y(), 0, Timeout);
    }

    // The view-only toggle starts checked, with the view in view-only mode and the shortcut button
    // hidden. The button text names the mode the next click switches to: "View only" while in
    // control, "Remote control" while only viewing.
    void viewOnlyToggleShowsShortcutsAndGivesControl()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server, {});
        RemoteDeskWidget window(computer, true, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);

        auto* shortcuts = window.toolBar()->findChild<ToolButton*>(QStringLiteral("shortcuts"));
        QVERIFY(shortcuts->isHidden());
        QVERIFY(window.vncView()->isViewOnly());

        auto* toggle = button(window, QStringLiteral("View only"));
        QVERIFY(toggle->isChecked());
        toggle->click();
        QVERIFY(!shortcuts->isHidden());
        QVERIFY(!window.vncView()->isViewOnly());
        QCOMPARE(toggle->text(), QStringLiteral("View only"));

        toggle->click();
        QVERIFY(shortcuts->isHidden());
        QVERIFY(window.vncView()->isViewOnly());
        QCOMPARE(toggle->text(), QStringLiteral("Remote control"));
    }

    // With three screens, Tab moves through indices 0, 1, 2 and then -1. Index -1 is "All
    // screens", with an empty viewport meaning the whole framebuffer. Backtab walks the same cycle
    // backwards: from -1 to 2, then 1, then 0, then -1.
    void tabCyclesScreens()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(
            server, {screenAnswer(QStringLiteral("A"), QRect(0, 0, 1920, 1080)),
                     screenAnswer(QStringLiteral("B"), QRect(1920, 0, 1280, 1024)),
                     screenAnswer(QStringLiteral("C"), QRect(3200, 0, 800, 600))});
        RemoteDeskWidget window(computer, true, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        QSignalSpy changes(&window, &RemoteDeskWidget::screenChangedInRemoteDeskWidget);
        auto* view = window.vncViewWidget();

        QVERIFY(window.toolBar()->findChild<ToolButton*>(QStringLiteral("screens"))->isVisibleTo(window.toolBar()));
        QCOMPARE(checkedScreenEntry(window), QStringLiteral("All screens"));
        QCOMPARE(view->viewport(), QRect());

        const QList<QPair<int, QRect>> cycle{{0, QRect(0, 0, 1920, 1080)},
                                             {1, QRect(1920, 0, 1280, 1024)},
                                             {2, QRect(3200, 0, 800, 600)},
                                             {-1, QRect()}};
        const QStringList names{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
        for (const auto& step : cycle) {
            sendKey(view, QEvent::KeyPress, Qt::Key_Tab);
            QCOMPARE(window.currentScreen(), step.first);
            QCOMPARE(view->viewport(), step.second);
            // takeFirst consumes the signal emitted by this key press, so each step checks its own
            // index rather than an older one.
            QCOMPARE(changes.takeFirst().at(0).toInt(), step.first);
            QCOMPARE(checkedScreenEntry(window), step.first < 0 ? QStringLiteral("All screens") : names.at(step.first));
        }

        sendKey(view, QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(window.currentScreen(), 2);
        QCOMPARE(view->viewport(), QRect(3200, 0, 800, 600));
        sendKey(view, QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
        sendKey(view, QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(window.currentScreen(), 0);
        sendKey(view, QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(window.currentScreen(), -1);
        QCOMPARE(view->viewport(), QRect());

        // In control, Tab belongs to the remote computer.
        window.setViewOnly(false);
        sendKey(view, QEvent::KeyPress, Qt::Key_Tab);
        QCOMPARE(window.currentScreen(), -1);
    }

    // A screen at negative x moves the framebuffer origin to the leftmost screen, so every
    // geometry is shifted right by 1280. Primary at (0,0,1920,1080) becomes (1280,0,1920,1080),
    // and Left at (-1280,0,1280,1024) becomes (0,0,1280,1024). Tab switches between the same two
    // shifted rectangles.
    void screenLeftOfPrimaryShiftsFramebufferCoordinates()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer =
            connectedComputer(server, {screenAnswer(QStringLiteral("Primary"), QRect(0, 0, 1920, 1080)),
                                       screenAnswer(QStringLiteral("Left"), QRect(-1280, 0, 1280, 1024))});
        RemoteDeskWidget window(computer, true, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        auto* view = window.vncViewWidget();

        entry(window, QStringLiteral("Primary"))->trigger();
        QCOMPARE(view->viewport(), QRect(1280, 0, 1920, 1080));
        entry(window, QStringLiteral("Left"))->trigger();
        QCOMPARE(view->viewport(), QRect(0, 0, 1280, 1024));

        sendKey(view, QEvent::KeyPress, Qt::Key_Tab);
        QCOMPARE(view->viewport(), QRect(1280, 0, 1920, 1080));
        sendKey(view, QEvent::KeyPress, Qt::Key_Tab);
        QCOMPARE(view->viewport(), QRect(0, 0, 1280, 1024));
    }

    // The chosen screen is tracked by its name, not its position or geometry. After an update, B
    // stays checked and the viewport follows its new rectangle. When B disappears, the choice
    // falls back to "All screens".
    void screenMenuKeepsCheckedEntryByName()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(
            server, {screenAnswer(QStringLiteral("A"), QRect(0, 0, 1920, 1080)),
                     screenAnswer(QStringLiteral("B"), QRect(1920, 0, 1280, 1024))});
        RemoteDeskWidget window(computer, true, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        auto* view = window.vncViewWidget();

        entry(window, QStringLiteral("B"))->trigger();
        QCOMPARE(checkedScreenEntry(window), QStringLiteral("B"));

        // B moved and got larger: still chosen, and shown where it is now.
        computer->setScreens({{1, QStringLiteral("A"), QRect(0, 0, 1920, 1080)},
                              {2, QStringLiteral("B"), QRect(0, 1080, 2560, 1440)},
                              {3, QStringLiteral("C"), QRect(2560, 1080, 800, 600)}});
        QCOMPARE(checkedScreenEntry(window), QStringLiteral("B"));
        QCOMPARE(view->viewport(), QRect(0, 1080, 2560, 1440));
        // Five actions for three screens after the update.
        QCOMPARE(window.toolBar()->screenMenu()->actions().size(), 5);

        computer->setScreens({{1, QStringLiteral("A"), QRect(0, 0, 1920, 1080)},
                              {2, QStringLiteral("D"), QRect(1920, 0, 1280, 1024)}});
        QCOMPARE(checkedScreenEntry(window), QStringLiteral("All screens"));
        QCOMPARE(view->viewport(), QRect());

        // One screen: no menu, the whole framebuffer.
        entry(window, QStringLiteral("D"))->trigger();
        computer->setScreens({{1, QStringLiteral("A"), QRect(0, 0, 1920, 1080)}});
        QVERIFY(!window.toolBar()->findChild<ToolButton*>(QStringLiteral("screens"))->isVisibleTo(window.toolBar()));
        QVERIFY(window.toolBar()->screenMenu()->actions().isEmpty());
        QCOMPARE(view->viewport(), QRect());
    }

    // SkipFramebufferUpdates is set only while the stream is active and the window sees a divisor
    // of 1. A scaled-down framebuffer keeps VNC updates running, so the window still receives a
    // full-size picture.
    void streamWaitsForFullSizeFramebuffer()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server, {});
        ScaledRemoteDeskWidget window(computer, true, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        auto* connection = window.vncView()->connection();

        // Set before activation so the first check already sees a scaled-down framebuffer.
        window.scale = 2;
        window.setRemoteStreamActive(true);
        QVERIFY(window.isRemoteStreamActive());
        // Checked again and again while the server still scales down.
        QTest::qWait(1200);
        QVERIFY(!connection->isControlFlagSet(Flag::SkipFramebufferUpdates));

        window.scale = 1;
        QTRY_VERIFY_WITH_TIMEOUT(connection->isControlFlagSet(Flag::SkipFramebufferUpdates), Timeout);

        // The stream ends: updates resume at once.
        window.setRemoteStreamActive(false);
        QVERIFY(!connection->isControlFlagSet(Flag::SkipFramebufferUpdates));

        // Lost before the divisor dropped: the later check leaves updates running.
        window.scale = 2;
        window.setRemoteStreamActive(true);
        QTest::qWait(700);
        window.setRemoteStreamActive(false);
        window.scale = 1;
        QTest::qWait(1200);
        QVERIFY(!connection->isControlFlagSet(Flag::SkipFramebufferUpdates));
    }

    // The window resizes to the view widget's size hint. A 160x100 viewport gives a 160x100
    // window, with no extra room for the tool bar. In full screen, hint changes are ignored.
    void sizeFollowsHintExceptInFullScreen()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server, {});
        RemoteDeskWidget window(computer, true, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        // The framebuffer must have arrived before the viewport is set and the resulting sizes are
        // compared.
        QTRY_VERIFY_WITH_TIMEOUT(computer->hasValidFramebuffer(), Timeout);

        window.vncViewWidget()->setViewport(QRect(0, 0, 160, 100));
        QTRY_COMPARE_WITH_TIMEOUT(window.size(), QSize(160, 100), Timeout);
        QCOMPARE(window.vncViewWidget()->size(), QSize(160, 100));

        button(window, QStringLiteral("Fullscreen"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.isFullScreen(), Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(window.size() != QSize(160, 100), Timeout);
        const auto fullScreenSize = window.size();

        window.vncViewWidget()->setViewport(QRect(0, 0, 200, 120));
        // Emitted by hand so the full-screen window definitely receives a hint change it must
        // ignore.
        Q_EMIT window.vncViewWidget()->sizeHintChanged();
        QTest::qWait(100);
        QCOMPARE(window.size(), fullScreenSize);

        // The same button now carries the text "Window". button() matches on text as well as
        // label, so it finds the button under either text.
        button(window, QStringLiteral("Window"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window.isFullScreen(), Timeout);
    }

    // These windows are created on the heap and keep the default delete-on-close. A QPointer
    // turning null therefore shows that the window was closed and destroyed.
    void escapeClosesOnlyWhileNotConnected()
    {
        // Nobody listens: the window stays at "Connecting...".
        const auto computer = ComputerControlInterface::Pointer::create(
            Computer(QUuid::createUuid(), QStringLiteral("Gone"), QStringLiteral("127.0.0.1")), closedPort());
        QPointer<RemoteDeskWidget> unconnected = new RemoteDeskWidget(computer, false, true);
        // A key release alone closes the unconnected window.
        sendKey(unconnected->vncViewWidget(), QEvent::KeyRelease, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(unconnected.isNull(), Timeout);

        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto connected = connectedComputer(server, {});
        QPointer<RemoteDeskWidget> window = new RemoteDeskWidget(connected, false, true);
        QTRY_VERIFY_WITH_TIMEOUT(window->vncView()->connection()->state() == VncConnection::State::Connected, Timeout);
        // Once connected, a full press and release of Escape must leave the window open. Escape is
        // not a way out here; only the Exit button below closes it.
        sendKey(window->vncViewWidget(), QEvent::KeyPress, Qt::Key_Escape);
        sendKey(window->vncViewWidget(), QEvent::KeyRelease, Qt::Key_Escape);
        QTest::qWait(100);
        QVERIFY(!window.isNull());

        button(*window, QStringLiteral("Exit"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(window.isNull(), Timeout);
    }

    // Deleting the window must withdraw both things it asked of the computer: the full-resolution
    // requirement and the paused VNC updates. The flag is read on the computer's own VNC
    // connection, which the window's stream state reaches.
    void destructionWithdrawsRequirements()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server, {});
        auto* vnc = computer->connection()->vncConnection();

        auto* window = new RemoteDeskWidget(computer, true, true);
        QVERIFY(computer->fullResolutionRequired());
        window->setRemoteStreamActive(true);
        QVERIFY(vnc->isControlFlagSet(Flag::SkipFramebufferUpdates));

        delete window;
        QVERIFY(!computer->fullResolutionRequired());
        QVERIFY(!vnc->isControlFlagSet(Flag::SkipFramebufferUpdates));
    }

    void streamViewIsAttachedByName()
    {
        CorlanTestServer server(ScreenSize, Version::Version_4_11);
        const auto computer = connectedComputer(server, {});

        {
            RemoteDeskWidget window(computer, true, true);
            window.setAttribute(Qt::WA_DeleteOnClose, false);
            QVERIFY(window.streamView() == nullptr);
        }

        // From here on, the provider creates a stream view for each new window. The first window
        // shows that without this property no view is attached.
        m_streamProvider->setProperty("createViews", true);
        RemoteDeskWidget window(computer, true, true);
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        auto* stream = window.streamView();
        QVERIFY(stream != nullptr);
        QCOMPARE(stream->parentWidget(), window.vncViewWidget());

        // One view area at once, the cursor shown only while viewing.
        auto areas = stream->property("viewAreas").toList();
        QString text;
        // Prints the recorded areas into the QVERIFY2 failure message, so a wrong count shows what
        // actually arrived.
        QDebug(&text) << areas;
        QVERIFY2(areas.size() == 1, qPrintable(text));
        // The first area covers the whole scaled view widget with an empty viewport, meaning the
        // full framebuffer.
        QCOMPARE(areas.first().toList().at(0).toRect(), QRect(QPoint(0, 0), window.vncViewWidget()->scaledSize()));
        QCOMPARE(areas.first().toList().at(1).toRect(), QRect());
        QCOMPARE(stream->property("cursorVisible").toList(), QVariantList{true});
        window.setViewOnly(false);
        QCOMPARE(stream->property("cursorVisible").toList(), (QVariantList{true, false}));

        // A new viewport reaches the stream view with the next timer tick, and only once.
        window.vncViewWidget()->setViewport(QRect(10, 10, 100, 50));
        QTRY_COMPARE_WITH_TIMEOUT(stream->property("viewAreas").toList().size(), 2, Timeout);
        QCOMPARE(stream->property("viewAreas").toList().last().toList().at(1).toRect(), QRect(10, 10, 100, 50));
        // Waiting past further timer ticks proves that the same viewport is not sent again.
        QTest::qWait(500);
        QCOMPARE(stream->property("viewAreas").toList().size(), 2);

        // The stream's signal, connected by name, pauses the VNC updates.
        QVERIFY(QMetaObject::invokeMethod(stream, "streamActiveChanged", Q_ARG(bool, true)));
        QVERIFY(window.isRemoteStreamActive());
        QVERIFY(window.vncView()->connection()->isControlFlagSet(Flag::SkipFramebufferUpdates));
        QVERIFY(QMetaObject::invokeMethod(stream, "streamActiveChanged", Q_ARG(bool, false)));
        QVERIFY(!window.vncView()->connection()->isControlFlagSet(Flag::SkipFramebufferUpdates));
    }

private:
    // Binds a free port on the local host and returns its number. The probe server is destroyed on
    // return, so nothing listens on that port afterwards.
    static int closedPort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        return probe.serverPort();
    }

    // Matches either the label or the text, because some buttons change their text with their
    // state. Returns nullptr when nothing matches.
    static ToolButton* button(RemoteDeskWidget& window, const QString& text)
    {
        for (auto* button : window.toolBar()->findChildren<ToolButton*>()) {
            if (button->label() == text || button->text() == text) {
                return button;
            }
        }
        return nullptr;
    }

    // The first screen-menu action whose text equals the given name, or nullptr if none does.
    static QAction* entry(RemoteDeskWidget& window, const QString& text)
    {
        for (auto* action : window.toolBar()->screenMenu()->actions()) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }

    // A computer connected to the scripted server, with the screens it reports known.
    static ComputerControlInterface::Pointer connectedComputer(CorlanTestServer& server, const QVariantList& screens)
    {
        // The screen list goes into the fourth of the five answer slots; the other slots stay
        // empty.
        server.setAnswers({{}, {}, {}, screens, {}});
        auto computer = ComputerControlInterface::Pointer::create(
            Computer(QUuid::createUuid(), QStringLiteral("Test PC"), QStringLiteral("127.0.0.1")), server.port());
        // Starts the computer in monitoring mode with no extra arguments, so it connects to the
        // scripted server's port.
        computer->start({}, ComputerControlInterface::UpdateMode::Monitoring);
        // The QTRY macros return from the enclosing function on failure, which compiles only in a
        // void function. The lambda gives them that scope: a failed wait ends the lambda early and
        // records the failure, and the computer is still returned.
        [&]() {
            QTRY_COMPARE_WITH_TIMEOUT(computer->state(), State::Connected, Timeout);
            QTRY_COMPARE_WITH_TIMEOUT(computer->serverVersion(), server.version(), Timeout);
            // Waits until the number of screens the computer knows equals the number given to the
            // server. Tests that read screens right after this call therefore see the full list.
            QTRY_COMPARE_WITH_TIMEOUT(computer->screens().size(), screens.size(), Timeout);
        }();
        return computer;
    }

    // Must outlive the core, which loads its plugins from this folder.
    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    std::unique_ptr<CorlanCore> m_core;
    // Found in initTestCase and not owned by the test; it is used only through properties and by
    // name.
    QObject* m_streamProvider{nullptr};
};

CORLAN_TEST_MAIN(RemoteDeskWidgetTest)

#include "test_widget.moc"
