#pragma once

#include <QTimeLine>
#include <QWidget>

class QActionGroup;
class QMenu;
class RemoteDeskWidget;
class ToolButton;

// The strip of buttons over the top edge of a remote desk window. It stays shown while the
// connection is being made and slides up out of sight once it is up and the pointer is elsewhere;
// resting the pointer on the window's top edge brings it back.
class RemoteDeskWidgetToolBar : public QWidget
{
    Q_OBJECT
public:
    static constexpr int SlideDuration = 300;
    static constexpr int SlideOutDelay = 500;

    RemoteDeskWidgetToolBar(RemoteDeskWidget* parent, bool startViewOnly, bool showViewOnlyToggleButton);
    ~RemoteDeskWidgetToolBar() override = default;

    void slideIn();
    void slideOut();
    void slideOutUnlessHovered();
    void updateSlidePosition();
    void updateConnectionState();
    void updateScreens();
    void updateScreenSelection(int index);

    QMenu* screenMenu() const
    {
        return m_screenMenu;
    }

    QMenu* shortcutMenu() const
    {
        return m_shortcutMenu;
    }

    const QTimeLine& timeLine() const
    {
        return m_timeLine;
    }

protected:
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool isHovered() const;

    RemoteDeskWidget* m_parent;
    QTimeLine m_timeLine;
    ToolButton* m_selectScreenButton;
    ToolButton* m_sendShortcutButton;
    ToolButton* m_viewOnlyButton{nullptr};
    ToolButton* m_screenshotButton;
    ToolButton* m_fullScreenButton;
    ToolButton* m_exitButton;
    QActionGroup* m_screenGroup;
    QMenu* m_screenMenu{nullptr};
    QMenu* m_shortcutMenu{nullptr};
};
