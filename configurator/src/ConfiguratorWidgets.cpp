#include <algorithm>

#include <QApplication>
#include <QDialog>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QLayout>
#include <QLineEdit>
#include <QScreen>
#include <QSpinBox>
#include <QToolTip>

#include "ConfiguratorWidgets.h"

namespace ConfiguratorWidgets
{

namespace
{

constexpr const char* WatchedProperty = "CorlanRefusedKeysShown";

}

ScreenFit::ScreenFit(QObject* parent) :
    QObject(parent)
{
    qApp->installEventFilter(this);
}

ScreenFit::~ScreenFit()
{
    qApp->removeEventFilter(this);
}

void ScreenFit::fit(QWidget* window)
{
    auto* screen = window->screen();
    if (screen == nullptr) {
        return;
    }
    // A window with wrapped text needs more height at its width than its minimum tells (the
    // layout of a window does not follow height-for-width by itself): give it that height first.
    if (auto* layout = window->layout(); layout != nullptr && layout->hasHeightForWidth()) {
        layout->activate();
        if (const int needed = layout->totalHeightForWidth(window->width()); needed > window->height()) {
            window->resize(window->width(), needed);
        }
    }
    // A window manager's frame, once known, counts against the screen as well.
    const auto frame = window->frameGeometry().size() - window->geometry().size();
    const auto available = screen->availableGeometry();
    const QSize room(std::max(available.width() - frame.width(), 1), std::max(available.height() - frame.height(), 1));
    const auto size = window->size().boundedTo(room).expandedTo(window->minimumSize());
    if (size != window->size()) {
        window->resize(size);
    }
    auto position = window->pos();
    position.setX(std::clamp(position.x(), available.left(), std::max(available.left(), available.right() + 1 - size.width() - frame.width())));
    position.setY(std::clamp(position.y(), available.top(), std::max(available.top(), available.bottom() + 1 - size.height() - frame.height())));
    if (position != window->pos()) {
        window->move(position);
    }
}

bool ScreenFit::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        const auto type = widget->windowType();
        if (widget->isWindow() && type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen) {
            fit(widget);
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
        if (edit == nullptr) {
            continue;
        }
        box->setProperty(WatchedProperty, true);
        QObject::connect(edit, &QLineEdit::inputRejected, box, [box]() {
            QApplication::beep();
            QToolTip::showText(box->mapToGlobal(QPoint(0, box->height())), refusedKeyText(box), box);
        });
    }
}

}
