/*
 * Shows one computer's screen in a top-level window through a VNC view with a sliding tool bar
 * and, where a stream-provider plug-in is loaded, a stream view drawn over the VNC view. While the
 * stream reports itself active and the server sends full-size images, the VNC connection skips
 * framebuffer updates, and a timer keeps telling the stream view which framebuffer area is shown
 * and where. In view-only mode with several remote screens, Tab and Backtab step through each
 * screen and the whole desktop. On destruction the window restores the VNC flag and the
 * full-resolution request and, if messages are still queued, keeps the computer's interface alive
 * until they are sent or a timeout passes.
 */
#include <QCursor>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QtMath>

#include "CorlanConfiguration.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "LbxStreamProviderInterface.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "PluginManager.h"
#include "RemoteDeskWidget.h"
#include "RemoteDeskWidgetToolBar.h"
#include "ToolButton.h"
#include "VncConnection.h"
#include "VncViewWidget.h"

// Having no parent makes the widget a top-level window of its own.
RemoteDeskWidget::RemoteDeskWidget(const ComputerControlInterface::Pointer& computerControlInterface,
                                   bool startViewOnly, bool showViewOnlyToggleButton) :
    QWidget(nullptr),
    m_computerControlInterface(computerControlInterface)
{
    m_vncView = new VncViewWidget(computerControlInterface, {}, this);
    m_toolBar = new RemoteDeskWidgetToolBar(this, startViewOnly, showViewOnlyToggleButton);

    auto* core = CorlanCore::instance();
    auto* master = core->findChild<CorlanMasterInterface*>();
    // The window opens where the master's main window is when the configuration asks for the same
    // screen, otherwise at the top-left corner.
    if (core->configuration()->showFeatureWindowsOnSameScreen() && master != nullptr &&
        master->mainWindow() != nullptr) {
        move(master->mainWindow()->pos());
    } else {
        move(0, 0);
    }

    updateTitle();
    connect(m_computerControlInterface.data(), &ComputerControlInterface::userChanged, this,
            &RemoteDeskWidget::updateTitle);

    setWindowIcon(QIcon(QStringLiteral(":/remotedesk/kmag.png")));
    // Closing deletes the window, which lets the plug-in drop it from its list through destroyed.
    setAttribute(Qt::WA_DeleteOnClose, true);

    // Full resolution is requested for as long as the window lives; the destructor withdraws it.
    m_computerControlInterface->setFullResolutionRequired(true);

    m_vncView->move(0, 0);
    // Key and focus events of the view pass through eventFilter before the view sees them.
    m_vncView->installEventFilter(this);
    connect(m_vncView, &VncViewWidget::mouseAtBorder, m_toolBar, &RemoteDeskWidgetToolBar::slideIn);
    connect(m_vncView, &VncViewWidget::sizeHintChanged, this, &RemoteDeskWidget::updateSize);

    m_streamActivationTimer.setSingleShot(true);
    m_streamActivationTimer.setInterval(StreamActivationRetryInterval);
    connect(&m_streamActivationTimer, &QTimer::timeout, this, &RemoteDeskWidget::applyRemoteStreamActive);

    showMaximized();
    core->platformPlugin()->coreFunctions().raiseWindow(this, false);
    showNormal();
    updateSize();

    // The stream view is attached before setViewOnly, so that setViewOnly can already pass the
    // cursor setting on to it.
    attachStreamView();

    setViewOnly(startViewOnly);
}

RemoteDeskWidget::~RemoteDeskWidget()
{
    if (auto* connection = m_vncView->connection()) {
        // Framebuffer updates may have been switched off for the stream; the connection is left
        // taking them again.
        connection->setControlFlag(VncConnection::ControlFlag::SkipFramebufferUpdates, false);
    }
    m_computerControlInterface->setFullResolutionRequired(false);

    // The view is deleted here, while the interface is still held, and both view pointers are
    // cleared.
    delete m_vncView;
    m_vncView = nullptr;
    m_streamView = nullptr;

    // A computer entered by hand has an interface of this window's own, whose connection ends with
    // it, dropping what is still queued: what the window's parts said last (the stream view asking
    // the computer to end its stream server) must reach the computer first. The interface is kept
    // until its queue is empty, for a bounded time, by the master (which ends before the core).
    auto computerControlInterface = std::exchange(m_computerControlInterface, {});
    // With an empty queue the interface is released right here, together with the window.
    if (!computerControlInterface->isMessageQueueEmpty()) {
        auto* core = CorlanCore::instance();
        QObject* keeperParent = core->findChild<CorlanMasterInterface*>();
        auto* keeper = new QTimer(keeperParent != nullptr ? keeperParent : core);
        QElapsedTimer age;
        age.start();
        // The lambda holds its own copy of the shared pointer, which keeps the interface alive
        // until the timer is deleted; age is copied too, so the timeout counts from this point.
        connect(keeper, &QTimer::timeout, keeper, [keeper, computerControlInterface, age]() {
            if (computerControlInterface->isMessageQueueEmpty() || age.elapsed() > PendingMessagesTimeout) {
                keeper->deleteLater();
            }
        });
        keeper->start(PendingMessagesPollInterval);
    }
}

VncView* RemoteDeskWidget::vncView() const
{
    return m_vncView;
}

void RemoteDeskWidget::setViewOnly(bool viewOnly)
{
    m_vncView->setViewOnly(viewOnly);
    // Relies on the tool bar holding a ToolButton named shortcuts; the button is hidden in
    // view-only mode.
    m_toolBar->findChild<ToolButton*>(QStringLiteral("shortcuts"))->setVisible(!viewOnly);

    if (m_streamView != nullptr) {
        // The stream view is a plain QObject from a plug-in, so it is called by method name; it
        // shows the remote cursor only in view-only mode.
        QMetaObject::invokeMethod(m_streamView, "setCursorVisible", Q_ARG(bool, viewOnly));
    }

    m_toolBar->update();
}

QRect RemoteDeskWidget::screenViewport(const ComputerControlInterface::ScreenPropertiesList& screens, int index)
{
    if (index < 0 || index >= screens.size()) {
        return {};
    }

    // Screens left of or above the primary one have negative coordinates, the framebuffer none.
    QPoint offset(0, 0);
    // Example: screens at x -1920 and 0, each 1920 wide, give an offset of -1920, so the second
    // screen's geometry becomes x 1920 to 3840 in the framebuffer.
    for (const auto& screen : screens) {
        offset.setX(qMin(offset.x(), screen.geometry.left()));
        offset.setY(qMin(offset.y(), screen.geometry.top()));
    }

    return screens.at(index).geometry.translated(-offset);
}

void RemoteDeskWidget::setRemoteStreamActive(bool active)
{
    m_remoteStreamActive = active;
    applyRemoteStreamActive();
}

void RemoteDeskWidget::applyRemoteStreamActive()
{
    // Until the server sends full-size images again, the VNC picture stays the better one.
    if (m_remoteStreamActive && serverScale() > 1) {
        // The single-shot timer retries after StreamActivationRetryInterval until the scale drops
        // to 1 or the stream goes inactive.
        m_streamActivationTimer.start();
        return;
    }

    if (auto* connection = m_vncView->connection()) {
        connection->setControlFlag(VncConnection::ControlFlag::SkipFramebufferUpdates, m_remoteStreamActive);
    }

    if (m_streamView != nullptr) {
        updateViewArea();
    }
}

int RemoteDeskWidget::serverScale() const
{
    const auto* connection = m_vncView->connection();
    return connection != nullptr ? connection->serverScale() : 1;
}

bool RemoteDeskWidget::isConnected() const
{
    const auto* connection = m_vncView->connection();
    // Connected means both the handshake state and a running connection thread.
    return connection != nullptr && connection->state() == VncConnection::State::Connected && connection->isRunning();
}

bool RemoteDeskWidget::eventFilter(QObject* object, QEvent* event)
{
    if (object != m_vncView) {
        return QWidget::eventFilter(object, event);
    }

    // Escape closes the window only while not connected; once connected it goes on to the remote
    // computer.
    if (event->type() == QEvent::KeyRelease && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
        !isConnected()) {
        close();
        return true;
    }

    if (event->type() == QEvent::FocusOut) {
        m_toolBar->slideOutUnlessHovered();
    }

    // Index -1 stands for the whole desktop, as screenViewport returns an empty rectangle for it;
    // with two screens Tab goes -1, 0, 1, -1 and Backtab goes -1, 1, 0, -1.
    if (event->type() == QEvent::KeyPress && m_vncView->isViewOnly() &&
        m_computerControlInterface->screens().size() > 1) {
        const auto key = static_cast<QKeyEvent*>(event)->key();
        const auto screenCount = int(m_computerControlInterface->screens().size());
        if (key == Qt::Key_Tab) {
            switchScreen(m_currentScreen + 1 >= screenCount ? -1 : m_currentScreen + 1);
            return true;
        }
        if (key == Qt::Key_Backtab) {
            switchScreen(m_currentScreen < 0 ? screenCount - 1 : m_currentScreen - 1);
            return true;
        }
    }

    return QWidget::eventFilter(object, event);
}

void RemoteDeskWidget::switchScreen(int screen)
{
    m_currentScreen = screen;
    m_vncView->setViewport(screenViewport(m_computerControlInterface->screens(), screen));
    Q_EMIT screenChangedInRemoteDeskWidget(screen);
}

void RemoteDeskWidget::enterEvent(QEnterEvent* event)
{
    // The tool bar slides out after the delay unless the pointer entered over it.
    if (!m_toolBar->geometry().contains(event->position().toPoint())) {
        QTimer::singleShot(ToolBarSlideDelay, m_toolBar, &RemoteDeskWidgetToolBar::slideOut);
    }

    QWidget::enterEvent(event);
}

void RemoteDeskWidget::leaveEvent(QEvent* event)
{
    // The check runs after the delay, so a pointer that comes back quickly, or a window that lost
    // activation, leaves the tool bar where it is.
    QTimer::singleShot(ToolBarSlideDelay, this, [this]() {
        if (!underMouse() && isActiveWindow()) {
            m_toolBar->slideIn();
        }
    });

    QWidget::leaveEvent(event);
}

void RemoteDeskWidget::resizeEvent(QResizeEvent* event)
{
    // The view fills the whole window and the tool bar keeps its height but takes the full width.
    m_vncView->setFixedSize(size());
    m_toolBar->setFixedSize(width(), m_toolBar->height());

    QWidget::resizeEvent(event);
}

void RemoteDeskWidget::updateTitle()
{
    auto userName = m_computerControlInterface->userFullName();
    // Without a full name the login name without its domain is used, and with neither only the
    // computer name.
    if (userName.isEmpty()) {
        userName = CorlanCore::stripDomain(m_computerControlInterface->userLoginName());
    }

    if (userName.isEmpty()) {
        setWindowTitle(tr("%1 - Labrix Remote Access").arg(m_computerControlInterface->computerName()));
    } else {
        setWindowTitle(tr("%1 - %2 - Labrix Remote Access").arg(userName, m_computerControlInterface->computerName()));
    }
}

void RemoteDeskWidget::updateSize()
{
    // A full-screen window keeps its size whatever the view suggests.
    if (isFullScreen()) {
        return;
    }

    auto size = m_vncView->sizeHint();

    const auto divisor = serverScale();
    const auto framebufferSize = m_vncView->effectiveFramebufferSize();
    // Example: with server scale 2 and a 960×540 framebuffer the window asks for 1920×1080, then
    // shrinks with kept aspect ratio to fit the screen's available space.
    if (divisor > 1 && framebufferSize.width() > 0 && framebufferSize.height() > 0) {
        size = QSize(qRound(framebufferSize.width() * double(divisor)), qRound(framebufferSize.height() * double(divisor)));

        const auto* windowScreen = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
        if (windowScreen != nullptr) {
            // The window frame is subtracted, so the whole window including its frame fits the
            // available space.
            const auto available = windowScreen->availableVirtualSize() - (frameSize() - this->size());
            if (size.width() > available.width() || size.height() > available.height()) {
                size = size.scaled(available, Qt::KeepAspectRatio);
            }
        }
    }

    resize(size);
}

void RemoteDeskWidget::attachStreamView()
{
    // The first plug-in offering stream views is used; without one the window shows only the VNC
    // view.
    for (auto* object : CorlanCore::instance()->pluginManager()->pluginObjects()) {
        if (auto* provider = qobject_cast<LbxStreamProviderInterface*>(object)) {
            m_streamView = provider->createStreamView(m_computerControlInterface, m_vncView);
            break;
        }
    }

    if (m_streamView == nullptr) {
        return;
    }

    // String-based connection, since the stream view's type is known only by its signal and slot
    // names.
    connect(m_streamView, SIGNAL(streamActiveChanged(bool)), this, SLOT(setRemoteStreamActive(bool)));

    m_viewAreaTimer = new QTimer(this);
    // The view area is polled every ViewAreaUpdateInterval; updateViewArea calls into the stream
    // view only when something changed.
    m_viewAreaTimer->setInterval(ViewAreaUpdateInterval);
    connect(m_viewAreaTimer, &QTimer::timeout, this, &RemoteDeskWidget::updateViewArea);
    m_viewAreaTimer->start();

    updateViewArea();
}

void RemoteDeskWidget::updateViewArea()
{
    if (m_streamView == nullptr) {
        return;
    }

    const QRect target(QPoint(0, 0), m_vncView->scaledSize());
    const auto source = m_vncView->viewport();

    // The last areas are remembered so the stream view is called only when target or source
    // actually changes.
    if (target != m_lastTargetArea || source != m_lastSourceArea) {
        m_lastTargetArea = target;
        m_lastSourceArea = source;
        QMetaObject::invokeMethod(m_streamView, "setViewArea", Q_ARG(QRect, target), Q_ARG(QRect, source));
    }
}
