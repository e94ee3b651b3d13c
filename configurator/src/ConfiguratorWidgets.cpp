/*
 * Keeps the mouse wheel from changing combo boxes, spin boxes and sliders the user has not
 * focused, and makes number boxes beep and explain themselves when they refuse a key. While a
 * WheelGuard exists it filters events for the whole application. On polish it lowers wheel focus
 * to strong focus, and on a wheel event it passes the event on unless the widget or one of its
 * descendants has focus. showRefusedKeys connects each spin box under a root only once, marking it
 * with a property so that repeated calls add no second connection.
 */
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QSpinBox>
#include <QToolTip>

#include "ConfiguratorWidgets.h"

namespace ConfiguratorWidgets
{

namespace
{

// Dynamic property set on a spin box once its refusal handler is connected.
constexpr const char* WatchedProperty = "CorlanRefusedKeysShown";

// A widget with wheel focus is given the focus by the wheel itself, before it sees the event.
void takeNoWheelFocus(QWidget* widget)
{
    if (widget->focusPolicy() == Qt::WheelFocus) {
        widget->setFocusPolicy(Qt::StrongFocus);
    }
}

}

WheelGuard::WheelGuard(QObject* parent) :
    QObject(parent)
{
    qApp->installEventFilter(this);
    // Widgets created before the filter was installed may already be polished, so their focus
    // policy is adjusted here as well.
    for (auto* widget : QApplication::allWidgets()) {
        if (isGuarded(widget)) {
            takeNoWheelFocus(widget);
        }
    }
}

WheelGuard::~WheelGuard()
{
    qApp->removeEventFilter(this);
}

bool WheelGuard::isGuarded(const QObject* object)
{
    // Scroll bars are what the wheel is meant for; they never take the focus.
    return qobject_cast<const QComboBox*>(object) != nullptr || qobject_cast<const QAbstractSpinBox*>(object) != nullptr ||
           (qobject_cast<const QAbstractSlider*>(object) != nullptr && qobject_cast<const QScrollBar*>(object) == nullptr);
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Polish && isGuarded(watched)) {
        takeNoWheelFocus(static_cast<QWidget*>(watched));
    } else if (event->type() == QEvent::Wheel && isGuarded(watched)) {
        const auto* widget = static_cast<QWidget*>(watched);
        const auto* focus = QApplication::focusWidget();
        if (!widget->hasFocus() && (focus == nullptr || !widget->isAncestorOf(focus))) {
            // Ignored, the event goes on to the parents, up to the scroll area that moves the page.
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

QString refusedKeyText(const QWidget* numberBox)
{
    if (const auto* spinBox = qobject_cast<const QSpinBox*>(numberBox)) {
        return QApplication::translate("ConfiguratorWidgets", "Only values from %1 to %2 are possible here.")
            .arg(spinBox->minimum())
            .arg(spinBox->maximum());
    }
    if (const auto* spinBox = qobject_cast<const QDoubleSpinBox*>(numberBox)) {
        return QApplication::translate("ConfiguratorWidgets", "Only values from %1 to %2 are possible here.")
            .arg(spinBox->minimum())
            .arg(spinBox->maximum());
    }
    return QApplication::translate("ConfiguratorWidgets", "This key is not possible here.");
}

void showRefusedKeys(QWidget* root)
{
    for (auto* box : root->findChildren<QAbstractSpinBox*>()) {
        if (box->property(WatchedProperty).toBool()) {
            continue;
        }
        auto* edit = box->findChild<QLineEdit*>();
        // A spin box without an inner line edit is left unmarked, so a later call checks it again.
        if (edit == nullptr) {
            continue;
        }
        box->setProperty(WatchedProperty, true);
        QObject::connect(edit, &QLineEdit::inputRejected, box, [box]() {
            QApplication::beep();
            // The tip appears just below the box's lower-left corner. For integer and
            // floating-point spin boxes it names the allowed range, for example "from 0 to 100".
            QToolTip::showText(box->mapToGlobal(QPoint(0, box->height())), refusedKeyText(box), box);
        });
    }
}

}
