/*
 * Shows one computer's screen enlarged in a top-level, maximized window built around a
 * VncViewWidget. While the window is open, the mouse pointer is hidden for the whole application,
 * and the title follows the computer's logged-in user. Key presses reach the window through an
 * event filter on the view, where Tab and Shift+Tab move the viewport through the computer's
 * screens and the whole desktop. The pointer override is set once in the constructor and restored
 * once, in closeEvent or otherwise in the destructor.
 */
#include "ComputerZoomWidget.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "CorlanMasterInterface.h"
#include "PlatformCoreFunctions.h"
#include "PlatformPluginInterface.h"
#include "VncViewWidget.h"

ComputerZoomWidget::ComputerZoomWidget(const ComputerControlInterface::Pointer& computerControlInterface) :
    QWidget(nullptr),
    m_computerControlInterface(computerControlInterface),
    m_vncView(new VncViewWidget(computerControlInterface, QRect(), this))
{
    QGuiApplication::setOverrideCursor(Qt::BlankCursor);
    m_overrideCursorSet = true;

    auto* core = CorlanCore::instance();
    auto* master = core->findChild<CorlanMasterInterface*>();
    // The window goes to the main window's position and screen only when configured and when a
    // master interface with a main window exists; otherwise it goes to the origin.
    if (core->configuration()->showFeatureWindowsOnSameScreen() && master != nullptr && master->mainWindow() != nullptr) {
        const auto* mainWindow = master->mainWindow();
        move(mainWindow->pos());
        if (mainWindow->screen() != nullptr) {
            setScreen(mainWindow->screen());
        }
    } else {
        move(0, 0);
    }

    updateTitle();
    connect(m_computerControlInterface.data(), &ComputerControlInterface::userChanged, this,
            &ComputerZoomWidget::updateTitle);

    setWindowIcon(QPixmap(QStringLiteral(":/remotedesk/kmag.png")));
    // The window deletes itself on close, after closeEvent has restored the pointer and cleared
    // the flag.
    setAttribute(Qt::WA_DeleteOnClose, true);

    m_vncView->move(0, 0);
    m_vncView->installEventFilter(this);
    connect(m_vncView, &VncViewWidget::sizeHintChanged, this, &ComputerZoomWidget::updateSize);

    setWindowState(Qt::WindowMaximized);
    if (core->platformPlugin() != nullptr) {
        core->platformPlugin()->coreFunctions().raiseWindow(this, false);
    }
    // Constructing the widget already shows it; callers need not call show.
    show();
}

ComputerZoomWidget::~ComputerZoomWidget()
{
    // Closed without a close event (deleted directly): the pointer must still come back.
    if (m_overrideCursorSet) {
        QGuiApplication::restoreOverrideCursor();
    }
    delete m_vncView;
}

void ComputerZoomWidget::updateTitle()
{
    auto userName = m_computerControlInterface->userFullName();
    if (userName.isEmpty()) {
        // Without a full name, the login name without its domain is used. If that is empty too,
        // the title has only the computer name.
        userName = CorlanCore::stripDomain(m_computerControlInterface->userLoginName());
    }
    const auto computerName = m_computerControlInterface->computerName();
    if (userName.isEmpty()) {
        setWindowTitle(QStringLiteral("%1 - Labrix").arg(computerName));
    } else {
        setWindowTitle(QStringLiteral("%1 - %2 - Labrix").arg(userName, computerName));
    }
}

void ComputerZoomWidget::updateSize()
{
    // A full-screen window keeps its size, and a zero or negative hint from the view is ignored.
    if (!windowState().testFlag(Qt::WindowFullScreen)) {
        const auto size = m_vncView->sizeHint();
        if (size.width() > 0 && size.height() > 0) {
            resize(size);
        }
    }
}

bool ComputerZoomWidget::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        // Emitted for every key press, including the Tab keys handled below.
        Q_EMIT keypressInComputerZoomWidget();

        const auto key = static_cast<QKeyEvent*>(event)->key();
        const auto& screens = m_computerControlInterface->screens();
        const auto count = int(screens.size());
        if (count > 1 && (key == Qt::Key_Tab || key == Qt::Key_Backtab)) {
            if (key == Qt::Key_Tab) {
                // Index -1 means the whole desktop, shown as an empty viewport rectangle. With 3
                // screens, Tab goes -1, 0, 1, 2, -1, and Shift+Tab from -1 goes to 2.
                m_currentScreen = m_currentScreen < count - 1 ? m_currentScreen + 1 : -1;
            } else {
                m_currentScreen = m_currentScreen == -1 ? count - 1 : m_currentScreen - 1;
            }
            showNormal();
            m_vncView->setViewport(m_currentScreen >= 0 ? screens[m_currentScreen].geometry : QRect());
            setWindowState(Qt::WindowMaximized);
            return true;
        }
        // Other keys return false, so they go on to the view.
        return false;
    }
    return QObject::eventFilter(watched, event);
}

void ComputerZoomWidget::resizeEvent(QResizeEvent* event)
{
    // The view always fills the whole window.
    m_vncView->resize(size());
    QWidget::resizeEvent(event);
}

void ComputerZoomWidget::closeEvent(QCloseEvent* event)
{
    m_vncView->setViewport(QRect());
    if (m_overrideCursorSet) {
        QGuiApplication::restoreOverrideCursor();
        m_overrideCursorSet = false;
    }
    QWidget::closeEvent(event);
}
