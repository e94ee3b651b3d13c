#pragma once

#include <QRect>
#include <QTimer>
#include <QWidget>

#include "ComputerControlInterface.h"

class RemoteDeskWidgetToolBar;
class VncView;
class VncViewWidget;

// The window of a remote view or remote control session with one computer: the remote view fills
// it, a tool bar slides in over its top edge, and the broadcast plug-in's video of the computer,
// when there is one, is laid over the remote view while it runs. Deletes itself when closed.
class RemoteDeskWidget : public QWidget
{
    Q_OBJECT
public:
    static constexpr int ViewAreaUpdateInterval = 200;
    static constexpr int StreamActivationRetryInterval = 500;
    static constexpr int ToolBarSlideDelay = 500;
    static constexpr int PendingMessagesTimeout = 3000;
    static constexpr int PendingMessagesPollInterval = 20;

    RemoteDeskWidget(const ComputerControlInterface::Pointer& computerControlInterface, bool startViewOnly,
                     bool showViewOnlyToggleButton);
    ~RemoteDeskWidget() override;

    const ComputerControlInterface::Pointer& computerControlInterface() const
    {
        return m_computerControlInterface;
    }

    VncView* vncView() const;

    VncViewWidget* vncViewWidget() const
    {
        return m_vncView;
    }

    RemoteDeskWidgetToolBar* toolBar() const
    {
        return m_toolBar;
    }

    QWidget* streamView() const
    {
        return m_streamView;
    }

    bool isRemoteStreamActive() const
    {
        return m_remoteStreamActive;
    }

    int currentScreen() const
    {
        return m_currentScreen;
    }

    void setViewOnly(bool viewOnly);

    // The screen's rectangle in framebuffer coordinates, whose origin is the top-left corner of
    // the union of all screens; the null rectangle (the whole framebuffer) for any other index.
    static QRect screenViewport(const ComputerControlInterface::ScreenPropertiesList& screens, int index);

public Q_SLOTS:
    void setRemoteStreamActive(bool active);

Q_SIGNALS:
    void screenChangedInRemoteDeskWidget(int newScreen);

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    // The connection's current server-side scaling divisor.
    virtual int serverScale() const;

private:
    void updateTitle();
    void updateSize();
    void attachStreamView();
    void updateViewArea();
    void applyRemoteStreamActive();
    void switchScreen(int screen);
    bool isConnected() const;

    ComputerControlInterface::Pointer m_computerControlInterface;
    VncViewWidget* m_vncView{nullptr};
    RemoteDeskWidgetToolBar* m_toolBar{nullptr};
    QWidget* m_streamView{nullptr};
    QTimer* m_viewAreaTimer{nullptr};
    QTimer m_streamActivationTimer;
    QRect m_lastTargetArea;
    QRect m_lastSourceArea;
    bool m_remoteStreamActive{false};
    int m_currentScreen{-1};
};
