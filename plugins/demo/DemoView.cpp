/*
 * Paints the latest broadcast frame centred on black, with the sharer's cursor mapped from desktop
 * coordinates into the fitted picture, and proposes a window size that fits the available screen.
 * setFrame and setCursorImage only store their arguments and schedule a repaint; paintEvent does
 * all the drawing.
 */
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QGuiApplication>

#include <cmath>

#include "DemoView.h"

DemoView::DemoView(QWidget* parent) :
    QWidget(parent)
{
    // paintEvent fills the whole widget black before anything else, so Qt need not clear the
    // background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void DemoView::setFrame(const QImage& image, const QRect& area)
{
    m_frame = image;
    // Only a change of width or height alters sizeHint, so an area that moves but keeps its size
    // emits nothing.
    const bool resized = area.width() != m_area.width() || area.height() != m_area.height();
    m_area = area;
    if (resized) {
        Q_EMIT sizeHintChanged();
    }
    update();
}

void DemoView::setCursorImage(const QImage& image, QPoint hotspot, QPoint position, bool visible)
{
    m_cursorImage = image;
    m_hotspot = hotspot;
    m_cursorPosition = position;
    m_cursorVisible = visible;
    update();
}

QSize DemoView::sizeHint() const
{
    const auto* widgetScreen = screen();
    if (widgetScreen == nullptr) {
        widgetScreen = QGuiApplication::primaryScreen();
    }
    if (widgetScreen == nullptr) {
        return QWidget::sizeHint();
    }
    const auto* topLevel = window();
    // Subtracting the window's frame keeps the decorated window, not just its contents, within the
    // screen's available space.
    const auto decoration = topLevel->frameGeometry().size() - topLevel->geometry().size();
    const auto maximum = widgetScreen->availableVirtualSize() - decoration;

    const QSize areaSize(m_area.right() + 1 - m_area.left(), m_area.bottom() + 1 - m_area.top());
    if (areaSize.width() <= 0 || areaSize.height() <= 0) {
        return maximum;
    }
    if (areaSize.width() > maximum.width() || areaSize.height() > maximum.height()) {
        // Example: a 3840×2160 area with 1900×1000 available gives 1777×1000.
        return areaSize.scaled(maximum, Qt::KeepAspectRatio);
    }
    return areaSize;
}

void DemoView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Q_EMIT viewResized();
}

void DemoView::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);

    if (m_frame.isNull() || !m_area.isValid()) {
        return;
    }

    const auto target = m_area.size().scaled(size(), Qt::KeepAspectRatio);
    const QPoint offset((width() - target.width()) / 2, (height() - target.height()) / 2);

    const auto ratio = devicePixelRatioF();
    const auto deviceWidth = qRound64(std::round(target.width() * ratio));
    // Example: a target 1000 wide at ratio 1.5 needs 1500 device pixels; a 1501-pixel frame is
    // drawn unscaled, marked with the ratio so that it covers 1000 logical pixels.
    if (std::abs(m_frame.width() - deviceWidth) < UnscaledTolerance) {
        auto copy = m_frame;
        copy.setDevicePixelRatio(ratio);
        painter.drawImage(offset, copy);
    } else {
        painter.drawImage(QRect(offset, target), m_frame);
    }

    if (m_cursorVisible && !m_cursorImage.isNull()) {
        // Example: an area at x 100 and 2000 wide, shown 1000 wide, gives a scale of 0.5; a cursor
        // at x 500 with hotspot 0 lands 200 pixels right of the offset.
        const double scale = double(target.width()) / m_area.width();
        const QPointF corner = QPointF(offset) + QPointF(m_cursorPosition - m_area.topLeft() - m_hotspot) * scale;
        const QSizeF cursorSize = QSizeF(m_cursorImage.size()) * scale;
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.drawImage(QRectF(corner, cursorSize), m_cursorImage);
    }
}
