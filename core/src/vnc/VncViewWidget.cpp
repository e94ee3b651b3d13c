/*
 * Shows a VNC connection's framebuffer in a QWidget, with the shared viewing logic coming from
 * VncView. init connects the connection's image, framebuffer-size, cursor and state signals to
 * VncView's update methods, and a timer repaints a spinning arc while there is no connection.
 * paintEvent draws either the viewport rectangle of the connection's image or a cached scaled
 * copy, which is rebuilt after updateView marks it stale or when the target size or source
 * rectangle changes. Keyboard focus decides the input mode: losing focus forces view-only and
 * remembers the previous mode, gaining focus restores it, and an event filter swallows input while
 * view-only.
 */
#include <QConicalGradient>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "CorlanCore.h"
#include "VncConnection.h"
#include "VncViewWidget.h"

VncViewWidget::VncViewWidget(const ComputerControlInterface::Pointer& computerControlInterface, QRect viewport,
                             QWidget* parent) :
    QWidget(parent),
    VncView(computerControlInterface)
{
    init(viewport);
}

VncViewWidget::VncViewWidget(VncConnection* connection, QRect viewport, QWidget* parent) :
    QWidget(parent),
    VncView(connection)
{
    init(viewport);
}

VncViewWidget::~VncViewWidget()
{
    // Cuts every signal from the connection to this widget, so no update reaches it while it is
    // being destroyed.
    if (connection()) {
        disconnect(connection(), nullptr, this, nullptr);
    }
}

void VncViewWidget::init(QRect viewport)
{
    setViewport(viewport);

    // The widget is the receiver context, so the connection thread's signals arrive queued here.
    if (auto* vncConnection = connection()) {
        connect(vncConnection, &VncConnection::imageUpdated, this,
                [this](int x, int y, int w, int h) { updateImage(x, y, w, h); });
        connect(vncConnection, &VncConnection::framebufferSizeChanged, this,
                [this](int w, int h) { updateFramebufferSize(w, h); });
        connect(vncConnection, &VncConnection::cursorShapeUpdated, this,
                [this](const QImage& cursorShape, int xh, int yh) { updateCursorShape(cursorShape, xh, yh); });
        connect(vncConnection, &VncConnection::stateChanged, this, &VncViewWidget::updateConnectionState);
    } else {
        vWarning() << "no connection to show - the computer has no host address";
    }

    // The timeout only schedules a repaint; each repaint advances the arc in drawBusyIndicator, so
    // the timer interval sets the spin speed.
    connect(&m_busyIndicatorTimer, &QTimer::timeout, this, QOverload<>::of(&QWidget::update));
    // Single-shot: the pointer must rest on the top row for MouseBorderDelay before mouseAtBorder
    // fires, and it fires once per stay.
    m_mouseBorderTimer.setSingleShot(true);
    m_mouseBorderTimer.setInterval(MouseBorderDelay);
    connect(&m_mouseBorderTimer, &QTimer::timeout, this, &VncViewWidget::mouseAtBorder);

    // The black background goes on the parent when there is one, so the area around a view smaller
    // than its container is black as well.
    auto* paletteOwner = parentWidget() ? parentWidget() : this;
    auto palette = paletteOwner->palette();
    palette.setBrush(paletteOwner->backgroundRole(), Qt::black);
    paletteOwner->setPalette(palette);

    show();
    setFocusPolicy(Qt::WheelFocus);
    setFocus(Qt::OtherFocusReason);
    // paintEvent covers every pixel itself (image or black fill), so Qt does not need to clear the
    // background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Installing the filter on itself lets eventFilter drop input in view-only mode before event()
    // dispatches it.
    installEventFilter(this);
    setAttribute(Qt::WA_MouseTracking);

    // Applies the current state once, because the connection may already be connected before
    // stateChanged is ever emitted.
    updateConnectionState();
}

bool VncViewWidget::isConnected() const
{
    return connection() && connection()->state() == VncConnection::State::Connected;
}

QSize VncViewWidget::sizeHint() const
{
    const auto* widgetScreen = screen() ? screen() : QGuiApplication::primaryScreen();
    const auto* topLevel = window();
    // The difference between frame and client size is the window decoration, subtracted so that
    // the whole window fits on the screen.
    const auto frame = topLevel->frameSize() - topLevel->size();

    return preferredSize(effectiveFramebufferSize(), widgetScreen->availableVirtualSize() - frame);
}

// Example: a 1920x1080 framebuffer with 1280x1000 available scales to 1280x720, while 800x600 fits
// and stays unchanged. An unknown (empty) framebuffer takes the whole available size.
QSize VncViewWidget::preferredSize(QSize framebufferSize, QSize availableSize)
{
    if (framebufferSize.width() < 1 || framebufferSize.height() < 1) {
        return availableSize;
    }
    if (framebufferSize.width() <= availableSize.width() && framebufferSize.height() <= availableSize.height()) {
        return framebufferSize;
    }
    return framebufferSize.scaled(availableSize, Qt::KeepAspectRatio);
}

void VncViewWidget::updateConnectionState()
{
    if (isConnected()) {
        m_busyIndicatorTimer.stop();
        resize(effectiveFramebufferSize());
    } else {
        m_busyIndicatorTimer.start(BusyIndicatorInterval);
    }
}

void VncViewWidget::setViewOnly(bool viewOnly)
{
    // What the owner chooses while the widget is unfocused is what the focus brings back.
    if (!hasFocus()) {
        m_viewOnlyFocus = viewOnly;
    }

    switchViewOnly(viewOnly);
}

void VncViewWidget::switchViewOnly(bool viewOnly)
{
    if (viewOnly == isViewOnly()) {
        return;
    }

    // In control mode the widget grabs the keyboard, so every key goes to the remote computer.
    if (viewOnly) {
        releaseKeyboard();
    } else {
        grabKeyboard();
    }

    VncView::setViewOnly(viewOnly);
}

void VncViewWidget::drawBusyIndicator(QPainter* painter)
{
    const QRect box((width() - BusyIndicatorSize) / 2, (height() - BusyIndicatorSize) / 2, BusyIndicatorSize,
                    BusyIndicatorSize);

    const QColor color(QStringLiteral("#00acdc"));
    QColor transparent(color);
    transparent.setAlpha(0);

    // Qt counts angles counter-clockwise, so subtracting the growing angle turns the arc
    // clockwise. The gradient fades from opaque to transparent over three quarters of the circle,
    // which gives the arc a fading tail.
    QConicalGradient gradient(box.center(), (360 - m_busyIndicatorAngle) % 360);
    gradient.setColorAt(0, color);
    gradient.setColorAt(0.75, transparent);
    gradient.setColorAt(1, color);

    painter->setPen(QPen(QBrush(gradient), 20, Qt::SolidLine, Qt::RoundCap));
    painter->setRenderHint(QPainter::Antialiasing);

    constexpr int SixteenthsPerDegree = 16;
    constexpr int ArcSpan = 270;
    // drawArc takes sixteenths of a degree, so the 270 degree span is passed as 4320.
    painter->drawArc(box, (360 - m_busyIndicatorAngle) * SixteenthsPerDegree, ArcSpan * SixteenthsPerDegree);

    // Advanced once per paint and kept within 0..359.
    m_busyIndicatorAngle = (m_busyIndicatorAngle + BusyIndicatorStep) % 360;
}

bool VncViewWidget::event(QEvent* event)
{
    // VncView gets the first chance at every event, and QWidget handles whatever it does not
    // consume.
    return handleEvent(event) || QWidget::event(event);
}

bool VncViewWidget::eventFilter(QObject* object, QEvent* event)
{
    // Returning true consumes clicks, keys and wheel events. Mouse moves are not in the list, so
    // they still pass and the cursor keeps tracking.
    if (isViewOnly()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel: return true;
        default: break;
        }
    }

    return QWidget::eventFilter(object, event);
}

void VncViewWidget::focusInEvent(QFocusEvent* event)
{
    // m_viewOnlyFocus holds the mode from before focus was lost or the one the owner chose
    // meanwhile; only control mode needs restoring.
    if (!m_viewOnlyFocus) {
        switchViewOnly(false);
    }

    QWidget::focusInEvent(event);
}

void VncViewWidget::focusOutEvent(QFocusEvent* event)
{
    // Remembers the mode before forcing view-only, so focusInEvent can bring it back.
    m_viewOnlyFocus = isViewOnly();
    switchViewOnly(true);

    QWidget::focusOutEvent(event);
}

void VncViewWidget::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    const auto image = connection() ? connection()->image() : QImage();
    // With no image yet, only a black background and the spinner are drawn.
    if (image.isNull() || image.format() == QImage::Format_Invalid) {
        painter.fillRect(event->rect(), Qt::black);
        drawBusyIndicator(&painter);
        return;
    }

    // An empty viewport means the whole framebuffer.
    const auto source = viewport().isEmpty() ? image.rect() : viewport();
    const auto scaled = scaledSize();

    if (isScaledView()) {
        // The scaled copy is reused across paints and rebuilt only when updateView marked it stale
        // or the target size or source rectangle differs.
        if (m_rescaleNeeded || m_scaledImage.size() != scaled || m_scaledImageSource != source) {
            // The copy is made only for a partial viewport, so the full image is not duplicated.
            const auto sourceImage = source == image.rect() ? image : image.copy(source);
            m_scaledImage = sourceImage.scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            m_rescaleNeeded = false;
            m_scaledImageSource = source;
        }
        painter.drawImage(0, 0, m_scaledImage);
    } else {
        painter.drawImage(QPoint(0, 0), image, source);
    }

    // While reconnecting, the spinner is drawn over the last image.
    if (!isConnected()) {
        drawBusyIndicator(&painter);
    }

    // Because the paint is declared opaque, the strips right of and below the image must be filled
    // explicitly.
    if (scaled.width() < width()) {
        painter.fillRect(scaled.width(), 0, width() - scaled.width(), height(), Qt::black);
    }
    if (scaled.height() < height()) {
        painter.fillRect(0, scaled.height(), width(), height() - scaled.height(), Qt::black);
    }
}

void VncViewWidget::resizeEvent(QResizeEvent* event)
{
    update();
    updateLocalCursor();

    QWidget::resizeEvent(event);
}

void VncViewWidget::updateView(int x, int y, int w, int h)
{
    // Any framebuffer change invalidates the whole scaled cache, even though only the given
    // rectangle is repainted.
    m_rescaleNeeded = true;
    update(x, y, w, h);
}

QSize VncViewWidget::viewSize() const
{
    return size();
}

void VncViewWidget::setViewCursor(const QCursor& cursor)
{
    setCursor(cursor);
}

void VncViewWidget::updateGeometry()
{
    resize(effectiveFramebufferSize());
    // Emitted after the resize so that owners lay out with the new size hint.
    Q_EMIT sizeHintChanged();
}

void VncViewWidget::mouseEventHandler(QMouseEvent* event)
{
    VncView::mouseEventHandler(event);

    if (event && event->type() == QEvent::MouseMove) {
        // Only the top pixel row arms the timer, and it is not restarted while already running, so
        // moving along the edge does not postpone mouseAtBorder. Any other position cancels it.
        if (qRound(event->position().y()) == 0) {
            if (!m_mouseBorderTimer.isActive()) {
                m_mouseBorderTimer.start();
            }
        } else {
            m_mouseBorderTimer.stop();
        }
    }
}
