/*
 * Keeps the feature tool bar always expanded and gives it a context menu with two switches. Each
 * switch is written both to ToolButton's static state and to the user configuration. The
 * configuration comes from the parent, cast to MainWindow. Without that parent the stored switches
 * are not applied at start and no context menu appears. The tool bar's internal layout is looked
 * up once and used both to force expansion and to size the bar to its contents.
 */
#include "MainToolBar.h"

#include <QContextMenuEvent>
#include <QLayout>
#include <QMenu>
#include <QToolButton>

#include "CorlanMaster.h"
#include "MainWindow.h"
#include "ToolButton.h"
#include "UserConfig.h"

namespace
{

// Null when the tool bar's parent is not a MainWindow. The toggles are reached only through the
// context menu, which is only built when this is non-null.
UserConfig* userConfigOf(MainWindow* mainWindow)
{
    return mainWindow != nullptr ? &mainWindow->master().userConfig() : nullptr;
}

}

// findChild finds the QToolBar's own internal layout; keepExpanded drives it by method name
// through the meta-object.
MainToolBar::MainToolBar(QWidget* parent) :
    QToolBar(tr("Configuration"), parent),
    m_mainWindow(qobject_cast<MainWindow*>(parent)),
    m_layout(findChild<QLayout*>())
{
    keepExpanded();
    setIconSize(QSize(32, 32));

    if (auto* config = userConfigOf(m_mainWindow)) {
        // This runs before any feature button exists, so MainWindow applies the icon-only switch
        // again after adding its buttons.
        ToolButton::s_toolTipsDisabled = config->noToolTips();
        ToolButton::setIconOnlyMode(m_mainWindow, config->toolButtonIconOnlyMode());
    }

    // Every orientation change is followed by forcing the expanded state again.
    connect(this, &QToolBar::orientationChanged, this, &MainToolBar::keepExpanded);
}

bool MainToolBar::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Leave:
        // The expanded tool bar would fold up again once the pointer leaves it.
        return true;
    // The minimum size follows the expanded contents across the bar. For example, a horizontal bar
    // whose buttons fill a contents rect 80 px high gets a minimum height of 80, so the window
    // cannot squeeze it back to a single folded row.
    case QEvent::Resize:
        if (m_layout != nullptr) {
            const auto contents = m_layout->contentsRect();
            if (orientation() == Qt::Horizontal) {
                setMinimumSize(0, contents.height());
            } else {
                setMinimumSize(contents.width(), 0);
            }
        }
        break;
    default:
        break;
    }
    return QToolBar::event(event);
}

void MainToolBar::contextMenuEvent(QContextMenuEvent* event)
{
    auto* config = userConfigOf(m_mainWindow);
    if (config == nullptr) {
        return;
    }

    QMenu menu(this);
    // The menu is built anew on each right-click, so its check marks always show the configuration
    // at that moment.
    auto* toolTipsAction = menu.addAction(tr("Disable tooltips"), this, &MainToolBar::toggleToolTips);
    toolTipsAction->setCheckable(true);
    toolTipsAction->setChecked(config->noToolTips());

    auto* iconOnlyAction = menu.addAction(tr("Show icons only"), this, &MainToolBar::toggleIconOnlyMode);
    iconOnlyAction->setCheckable(true);
    iconOnlyAction->setChecked(config->toolButtonIconOnlyMode());

    menu.exec(event->globalPos());
}

void MainToolBar::keepExpanded()
{
    if (m_layout == nullptr) {
        return;
    }
    // setExpanded is called by name and fails quietly if the layout has no such invokable. The
    // extension button then stays in the layout but at zero size, so no fold arrow shows.
    QMetaObject::invokeMethod(m_layout, "setExpanded", Q_ARG(bool, true));
    if (auto* extensionButton = findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"))) {
        extensionButton->setFixedSize(0, 0);
    }
}

void MainToolBar::toggleToolTips()
{
    auto* config = userConfigOf(m_mainWindow);
    // The stored value decides: the new state is its negation. It goes to the static flag and to
    // the configuration so both stay equal.
    const auto disabled = !config->noToolTips();
    ToolButton::s_toolTipsDisabled = disabled;
    config->setNoToolTips(disabled);
}

void MainToolBar::toggleIconOnlyMode()
{
    auto* config = userConfigOf(m_mainWindow);
    // Same pattern as the tool tip switch: the negated stored value is applied to every tool
    // button of the window and then stored.
    const auto iconOnly = !config->toolButtonIconOnlyMode();
    ToolButton::setIconOnlyMode(m_mainWindow, iconOnly);
    config->setToolButtonIconOnlyMode(iconOnly);
}
