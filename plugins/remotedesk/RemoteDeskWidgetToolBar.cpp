/*
 * Builds the tool bar of a remote desk window and drives its sliding and its screen choice. A
 * QTimeLine moves the bar between its shown place at the window's top and a place its own height
 * above it. Connection changes, the pointer leaving and the slide methods only set the time line's
 * direction and resume it. The screen menu is rebuilt from the computer's screen list whenever it
 * changes, keeps the previous choice by screen name, and sets the viewport of the parent's VNC
 * view. The parent's VNC view must exist before the bar is built.
 */
#include <QActionGroup>
#include <QCursor>
#include <QHBoxLayout>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include "RemoteDeskWidget.h"
#include "RemoteDeskWidgetToolBar.h"
#include "Screenshot.h"
#include "ToolButton.h"
#include "VncConnection.h"
#include "VncViewWidget.h"

RemoteDeskWidgetToolBar::RemoteDeskWidgetToolBar(RemoteDeskWidget* parent, bool startViewOnly,
                                                 bool showViewOnlyToggleButton) :
    QWidget(parent),
    m_parent(parent),
    m_timeLine(SlideDuration, this),
    m_selectScreenButton(new ToolButton(QIcon(QStringLiteral(":/remotedesk/preferences-system-windows-effect-desktopgrid.png")),
                                        tr("Select screen"), {}, {})),
    m_sendShortcutButton(new ToolButton(QIcon(QStringLiteral(":/remotedesk/preferences-desktop-keyboard.png")),
                                        tr("Send shortcut"), {}, {})),
    m_viewOnlyButton(showViewOnlyToggleButton ? new ToolButton(QIcon(QStringLiteral(":/remotedesk/kmag.png")),
                                                               tr("View only"), tr("Remote control"), {})
                                              : nullptr),
    m_screenshotButton(new ToolButton(QIcon(QStringLiteral(":/remotedesk/camera-photo.png")), tr("Screenshot"), {}, {})),
    m_fullScreenButton(new ToolButton(QIcon(QStringLiteral(":/core/view-fullscreen.png")), tr("Fullscreen"),
                                      tr("Window"), {})),
    m_exitButton(new ToolButton(QIcon(QStringLiteral(":/remotedesk/application-exit.png")), tr("Exit"), {}, {})),
    m_screenGroup(new QActionGroup(this))
{
    m_selectScreenButton->setObjectName(QStringLiteral("screens"));
    m_sendShortcutButton->setObjectName(QStringLiteral("shortcuts"));

    // With no system background the only fill is the translucent one from paintEvent, so the
    // remote view shows through the bar.
    setAttribute(Qt::WA_NoSystemBackground, true);
    move(0, 0);
    show();

    // The view-only button exists only when asked for, and each later use checks for null;
    // toggling it hides the shortcut button while view-only is on and passes the state to the
    // parent.
    if (m_viewOnlyButton != nullptr) {
        m_viewOnlyButton->setCheckable(true);
        m_viewOnlyButton->setChecked(startViewOnly);
        connect(m_viewOnlyButton, &QAbstractButton::toggled, m_sendShortcutButton, &QWidget::setHidden);
        connect(m_viewOnlyButton, &QAbstractButton::toggled, parent, &RemoteDeskWidget::setViewOnly);
    }

    m_fullScreenButton->setCheckable(true);
    m_fullScreenButton->setChecked(false);
    // Only the full-screen flag is added or cleared, so other window state bits such as maximized
    // survive a round trip.
    connect(m_fullScreenButton, &QAbstractButton::toggled, parent, [parent](bool fullScreen) {
        if (fullScreen) {
            parent->setWindowState(parent->windowState() | Qt::WindowFullScreen);
        } else {
            parent->setWindowState(parent->windowState() & ~Qt::WindowFullScreen);
        }
    });

    connect(m_screenshotButton, &QAbstractButton::clicked, parent,
            [parent]() { Screenshot().take(parent->computerControlInterface()); });
    connect(m_exitButton, &QAbstractButton::clicked, parent, &QWidget::close);

    // Without a connection there is no state signal, and the bar stays where it is until another
    // call slides it.
    if (auto* connection = parent->vncView()->connection()) {
        connect(connection, &VncConnection::stateChanged, this, &RemoteDeskWidgetToolBar::updateConnectionState);
    }

    m_screenMenu = new QMenu(this);
    m_screenMenu->setObjectName(QStringLiteral("screens"));
    m_selectScreenButton->setMenu(m_screenMenu);
    m_selectScreenButton->setPopupMode(QToolButton::InstantPopup);
    // Building the screen menu already sets the view's viewport, so vncViewWidget() must not be
    // null here.
    updateScreens();

    m_shortcutMenu = new QMenu(this);
    m_shortcutMenu->setObjectName(QStringLiteral("shortcuts"));
    const QList<QPair<QString, VncView::Shortcut>> shortcuts{
        {tr("Ctrl+Alt+Del"), VncView::ShortcutCtrlAltDel}, {tr("Ctrl+Esc"), VncView::ShortcutCtrlEsc},
        {tr("Alt+Tab"), VncView::ShortcutAltTab},           {tr("Alt+F4"), VncView::ShortcutAltF4},
        {tr("Win+Tab"), VncView::ShortcutWinTab},           {tr("Win"), VncView::ShortcutWin},
        {tr("Menu"), VncView::ShortcutMenu},                {tr("Alt+Ctrl+F1"), VncView::ShortcutAltCtrlF1}};
    for (const auto& shortcut : shortcuts) {
        const auto value = shortcut.second;
        auto* action = m_shortcutMenu->addAction(shortcut.first);
        connect(action, &QAction::triggered, parent, [parent, value]() { parent->vncView()->sendShortcut(value); });
    }
    m_sendShortcutButton->setMenu(m_shortcutMenu);
    m_sendShortcutButton->setPopupMode(QToolButton::InstantPopup);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(1);
    // The leading stretch pushes the buttons to the right end, leaving the left side free for the
    // status text drawn in paintEvent.
    layout->addStretch(0);
    layout->addWidget(m_selectScreenButton);
    layout->addWidget(m_sendShortcutButton);
    if (m_viewOnlyButton != nullptr) {
        layout->addWidget(m_viewOnlyButton);
    }
    layout->addWidget(m_screenshotButton);
    layout->addWidget(m_fullScreenButton);
    layout->addWidget(m_exitButton);
    layout->addSpacing(5);

    // The bar is exactly one button high, so moving it up by its height hides it fully above the
    // window.
    setFixedHeight(m_exitButton->minimumSizeHint().height());

    connect(&m_timeLine, &QTimeLine::valueChanged, this, &RemoteDeskWidgetToolBar::updateSlidePosition);
    connect(parent->computerControlInterface().data(), &ComputerControlInterface::screensChanged, this,
            &RemoteDeskWidgetToolBar::updateScreens);
    connect(parent, &RemoteDeskWidget::screenChangedInRemoteDeskWidget, this,
            &RemoteDeskWidgetToolBar::updateScreenSelection);
}

// Runs the time line backward toward value 0, the shown place; during a slide-out only the
// direction flips, so the bar turns around where it is.
void RemoteDeskWidgetToolBar::slideIn()
{
    m_timeLine.setDirection(QTimeLine::Backward);
    if (m_timeLine.state() != QTimeLine::Running) {
        m_timeLine.resume();
    }
}

// A slide already running is left to finish, so a delayed slide-out that fires during a slide-in
// does not reverse it.
void RemoteDeskWidgetToolBar::slideOut()
{
    if (m_timeLine.state() == QTimeLine::Running) {
        return;
    }

    m_timeLine.setDirection(QTimeLine::Forward);
    m_timeLine.resume();
}

bool RemoteDeskWidgetToolBar::isHovered() const
{
    return rect().contains(mapFromGlobal(QCursor::pos()));
}

void RemoteDeskWidgetToolBar::slideOutUnlessHovered()
{
    // The hover test is made now, not when the timer fires SlideOutDelay milliseconds later.
    if (!isHovered()) {
        QTimer::singleShot(SlideOutDelay, this, &RemoteDeskWidgetToolBar::slideOut);
    }
}

void RemoteDeskWidgetToolBar::updateSlidePosition()
{
    // The value runs from 0 (shown) to 1 (hidden): for a 30 pixel bar, 0.5 puts it at y = -15. The
    // clamp keeps it from going further up than its own height.
    const auto offset = int(height() * m_timeLine.currentValue());
    if (y() != -offset) {
        move(x(), -qMin(offset, height()));
    }
}

void RemoteDeskWidgetToolBar::updateConnectionState()
{
    const auto* connection = m_parent->vncView()->connection();
    // Any state but Connected, or no connection at all, brings the bar back so its status text is
    // seen; update() repaints that text.
    if (connection != nullptr && connection->state() == VncConnection::State::Connected) {
        slideOutUnlessHovered();
    } else {
        slideIn();
    }
    update();
}

void RemoteDeskWidgetToolBar::updateScreens()
{
    // The checked entry is remembered by its text so the same screen stays chosen after the
    // rebuild; a screen that has gone falls back to All screens below.
    QString checkedText;
    if (const auto* checked = m_screenGroup->checkedAction()) {
        checkedText = checked->text();
    }

    const auto screens = m_parent->computerControlInterface()->screens();

    m_selectScreenButton->setVisible(screens.size() > 1);
    for (auto* action : m_screenMenu->actions()) {
        m_screenGroup->removeAction(action);
    }
    m_screenMenu->clear();

    auto* view = m_parent->vncViewWidget();

    // With one screen or none the menu stays empty and the view shows the whole framebuffer;
    // updateScreenSelection then does nothing.
    if (screens.size() < 2) {
        view->setViewport({});
        return;
    }

    auto* allScreens = m_screenMenu->addAction(tr("All screens"));
    connect(allScreens, &QAction::triggered, view, [view]() { view->setViewport({}); });
    allScreens->setCheckable(true);
    m_screenGroup->addAction(allScreens);
    allScreens->setChecked(checkedText.isEmpty() || allScreens->text() == checkedText);

    m_screenMenu->addSeparator();

    for (int index = 0; index < screens.size(); ++index) {
        const auto viewport = RemoteDeskWidget::screenViewport(screens, index);
        auto* action = m_screenMenu->addAction(screens.at(index).name);
        connect(action, &QAction::triggered, view, [view, viewport]() { view->setViewport(viewport); });
        action->setCheckable(true);
        // Matching is by name, so if names repeat the last match stays checked, as the group is
        // exclusive.
        action->setChecked(action->text() == checkedText);
        m_screenGroup->addAction(action);
    }

    if (m_screenGroup->checkedAction() == nullptr) {
        allScreens->setChecked(true);
    }
    // Triggering the checked entry applies its viewport, so the view agrees with the menu after
    // every rebuild.
    m_screenGroup->checkedAction()->trigger();
}

void RemoteDeskWidgetToolBar::updateScreenSelection(int index)
{
    const auto actions = m_screenMenu->actions();
    if (actions.isEmpty()) {
        return;
    }

    // A negative index means all screens, the first entry. Only the check mark moves here; no
    // viewport is set.
    if (index < 0) {
        actions.first()->setChecked(true);
        return;
    }

    const auto screens = m_parent->computerControlInterface()->screens();
    if (index >= screens.size()) {
        return;
    }

    // The separator is not checkable and is skipped; with screens A and B, index 1 checks the
    // entry named B.
    for (auto* action : actions) {
        if (action->isCheckable() && action->text() == screens.at(index).name) {
            action->setChecked(true);
        }
    }
}

void RemoteDeskWidgetToolBar::leaveEvent(QEvent* event)
{
    // The real pointer position decides, not the leave event alone, so the bar stays while the
    // pointer is still within its rectangle.
    if (!isHovered()) {
        QTimer::singleShot(SlideOutDelay, this, &RemoteDeskWidgetToolBar::slideOut);
    }

    QWidget::leaveEvent(event);
}

void RemoteDeskWidgetToolBar::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);

    painter.setOpacity(0.8);
    painter.fillRect(event->rect(), palette().brush(QPalette::Window));
    painter.setOpacity(1);

    auto font = painter.font();
    font.setPointSize(10);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::Text));

    const auto* connection = m_parent->vncView()->connection();
    const auto connected = connection != nullptr && connection->state() == VncConnection::State::Connected;
    // The text starts half the bar's height from the left, its baseline half a font height below
    // the middle; a 30 pixel bar and a 14 pixel font give (15, 22).
    painter.drawText(QPoint(height() / 2, height() / 2 + fontMetrics().height() / 2),
                     connected ? tr("Connected.") : tr("Connecting..."));
}
