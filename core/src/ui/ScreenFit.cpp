#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include "ScreenFit.h"

namespace
{

// The frame a window was last fitted with: a window manager adds its frame after the first show,
// and it may change it later (another decoration), which makes the window need fitting again.
constexpr const char* FittedFrameProperty = "CorlanScreenFitFrame";

QSize frameOf(const QWidget* window)
{
    return window->frameGeometry().size() - window->geometry().size();
}

bool isFittedWindowType(const QWidget* widget)
{
    const auto type = widget->windowType();
    return widget->isWindow() && type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen &&
           type != Qt::Desktop;
}

}

ScreenFit::ScreenFit(QObject* parent) :
    QObject(parent),
    m_application(true)
{
    qApp->installEventFilter(this);
}

ScreenFit::ScreenFit(QWidget* window, std::nullptr_t /*onlyThisWindow*/) :
    QObject(window),
    m_window(window)
{
    window->installEventFilter(this);
}

ScreenFit::~ScreenFit()
{
    if (m_application) {
        qApp->removeEventFilter(this);
    }
}

void ScreenFit::watch(QWidget* window)
{
    if (window != nullptr && window->findChild<ScreenFit*>(QString(), Qt::FindDirectChildrenOnly) == nullptr) {
        new ScreenFit(window, nullptr);
    }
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
    const auto frame = frameOf(window);
    window->setProperty(FittedFrameProperty, frame);
    const auto available = screen->availableGeometry();
    const QSize room(std::max(available.width() - frame.width(), 1), std::max(available.height() - frame.height(), 1));
    const auto size = window->size().boundedTo(room).expandedTo(window->minimumSize());
    if (size != window->size()) {
        window->resize(size);
    }
    // The position of a window is that of its frame.
    auto position = window->pos();
    position.setX(std::clamp(position.x(), available.left(),
                             std::max(available.left(), available.right() + 1 - size.width() - frame.width())));
    position.setY(std::clamp(position.y(), available.top(),
                             std::max(available.top(), available.bottom() + 1 - size.height() - frame.height())));
    if (position != window->pos()) {
        window->move(position);
    }
}

bool ScreenFit::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if ((type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize) && watched->isWidgetType() &&
        (m_application || watched == m_window)) {
        auto* widget = static_cast<QWidget*>(watched);
        if (isFittedWindowType(widget)) {
            if (type == QEvent::Show) {
                fit(widget);
            } else if (widget->isVisible()) {
                // The window manager's frame arrives with a move or resize of the framed window;
                // a window the user moves or resizes inside its frame is left where it is.
                const auto fitted = widget->property(FittedFrameProperty);
                if (fitted.isValid() && fitted.toSize() != frameOf(widget)) {
                    fit(widget);
                }
            }
        }
    }
    return QObject::eventFilter(watched, event);
}
