/*
 * Qt tool button that shows its label under its icon, switches to an alternative label while
 * checked, and shows its own tooltip on entering. The tooltip is hidden only once the cursor has
 * really left the button. Two static flags, icon-only mode and disabled tooltips, are shared by
 * every button. setIconOnlyMode restyles the buttons found under a window.
 */
#include <QAction>
#include <QCursor>
#include <QTimer>
#include <QToolBar>
#include <QToolTip>

#include "ToolButton.h"

namespace
{

// How often to look whether the cursor has really left a button.
constexpr int LeavePollInterval = 20;

}

bool ToolButton::s_iconOnlyMode = false;
bool ToolButton::s_toolTipsDisabled = false;

ToolButton::ToolButton(const QIcon& icon, const QString& label, const QString& altLabel,
                       const QString& description, const QKeySequence& shortcut) :
    QToolButton(nullptr),
    m_icon(icon),
    m_label(label),
    m_altLabel(altLabel),
    m_description(description),
    m_shortcut(shortcut)
{
    setIcon(icon);
    setLabel(label);
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);

    // Only with an alternative label does toggling swap the text: checked shows m_altLabel,
    // unchecked m_label.
    if (!m_altLabel.isEmpty()) {
        connect(this, &QToolButton::toggled, this, [this](bool checked) {
            setLabel(checked ? m_altLabel : m_label);
        });
    }
}

// A button's text brings its own mnemonic as the shortcut, replacing the one the button was made with.
void ToolButton::setLabel(const QString& text)
{
    setText(text);
    // Applied again after setText so the shortcut given at construction overrides the mnemonic; an
    // empty one leaves the mnemonic in place.
    if (!m_shortcut.isEmpty()) {
        setShortcut(m_shortcut);
    }
}

void ToolButton::setIconOnlyMode(QWidget* mainWindow, bool enabled)
{
    s_iconOnlyMode = enabled;
    if (mainWindow == nullptr) {
        return;
    }
    const auto style = enabled ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextUnderIcon;
    for (auto button : mainWindow->findChildren<ToolButton*>()) {
        button->setToolButtonStyle(style);
    }
}

void ToolButton::addTo(QToolBar* toolBar)
{
    auto action = toolBar->addWidget(this);
    action->setText(m_label);
}

QSize ToolButton::sizeHint() const
{
    auto hint = QToolButton::sizeHint();
    // Width is at least 1.3 times the height: a hint of 30×40 becomes 52×40.
    hint.setWidth(qMax(hint.width(), int(hint.height() * 13 / 10)));
    return hint;
}

bool ToolButton::checkForLeaveEvent()
{
    // While the cursor is still inside the button's on-screen rectangle, the check repeats every
    // 20 ms. When the timer calls it, the result is dropped and only the tooltip is hidden.
    if (QRect(mapToGlobal(QPoint(0, 0)), size()).contains(QCursor::pos())) {
        QTimer::singleShot(LeavePollInterval, this, &ToolButton::checkForLeaveEvent);
        return false;
    }
    QToolTip::hideText();
    return true;
}

void ToolButton::mousePressEvent(QMouseEvent* event)
{
    QToolTip::hideText();
    QToolButton::mousePressEvent(event);
}

void ToolButton::enterEvent(QEnterEvent* event)
{
    if (!s_toolTipsDisabled) {
        const auto point = mapToGlobal(QPoint(width() / 2, height()));
        const auto text = s_iconOnlyMode || m_description.isEmpty() ? this->text() : m_description;
        QToolTip::showText(point, text, this);
    }
    QToolButton::enterEvent(event);
}

void ToolButton::leaveEvent(QEvent* event)
{
    if (checkForLeaveEvent()) {
        QToolButton::leaveEvent(event);
    }
}
