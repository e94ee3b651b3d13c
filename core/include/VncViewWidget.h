#pragma once

#include <QImage>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include "VncView.h"

// The standard drawing surface of a remote view: paints the framebuffer (or the viewport of it)
// scaled down with the aspect ratio kept, fills the rest black, turns a busy indicator while not
// connected and forwards input only while it has the focus and is not view-only.
class CORLAN_CORE_EXPORT VncViewWidget : public QWidget, public VncView
{
    Q_OBJECT
public:
    VncViewWidget(const ComputerControlInterface::Pointer& computerControlInterface, QRect viewport,
                  QWidget* parent);
    // A widget over a connection that no control interface owns.
    VncViewWidget(VncConnection* connection, QRect viewport, QWidget* parent);
    ~VncViewWidget() override;

    QSize sizeHint() const override;

    // The preferred size of a framebuffer in the available screen area: unchanged when it fits,
    // else scaled into it; the whole area while the framebuffer size is unknown.
    static QSize preferredSize(QSize framebufferSize, QSize availableSize);

    void updateConnectionState();
    void setViewOnly(bool viewOnly) override;
    void drawBusyIndicator(QPainter* painter);

Q_SIGNALS:
    // The pointer has rested on the top row for a while.
    void mouseAtBorder();
    void sizeHintChanged();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    void updateView(int x, int y, int w, int h) override;
    QSize viewSize() const override;
    void setViewCursor(const QCursor& cursor) override;
    void updateGeometry() override;
    void mouseEventHandler(QMouseEvent* event) override;

private:
    void init(QRect viewport);
    // Switches without touching the state the focus brings back.
    void switchViewOnly(bool viewOnly);
    bool isConnected() const;

    static constexpr int BusyIndicatorInterval = 25;
    static constexpr int MouseBorderDelay = 500;
    static constexpr int BusyIndicatorSize = 100;
    static constexpr int BusyIndicatorStep = 5;

    bool m_viewOnlyFocus{true};
    QTimer m_busyIndicatorTimer{this};
    int m_busyIndicatorAngle{0};
    QTimer m_mouseBorderTimer{this};
    QImage m_scaledImage;
    QRect m_scaledImageSource;
    bool m_rescaleNeeded{true};
};
