#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QWidget>

// Shows the latest decoded broadcast frame, centred and fitted with its aspect ratio kept, and the
// sharer's cursor over it. The viewer feeds it frames already scaled to the widget's device
// pixels, so the usual paint is a plain copy; scaling is only the fallback while a new size is on
// its way to the receiver.
class DemoView : public QWidget
{
    Q_OBJECT
public:
    // An image this close to the target width in device pixels is drawn without scaling.
    static constexpr int UnscaledTolerance = 2;

    explicit DemoView(QWidget* parent = nullptr);

    void setFrame(const QImage& image, const QRect& area);
    void setCursorImage(const QImage& image, QPoint hotspot, QPoint position, bool visible);

    QSize sizeHint() const override;

    QImage frame() const { return m_frame; }
    QRect area() const { return m_area; }
    bool isCursorVisible() const { return m_cursorVisible; }
    QImage cursorImage() const { return m_cursorImage; }
    QPoint cursorPosition() const { return m_cursorPosition; }

Q_SIGNALS:
    void sizeHintChanged();
    void viewResized();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_frame;
    QRect m_area;
    QImage m_cursorImage;
    QPoint m_hotspot;
    QPoint m_cursorPosition;
    bool m_cursorVisible = false;
};
