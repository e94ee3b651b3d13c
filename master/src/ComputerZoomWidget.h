#pragma once

#include <QWidget>

#include "ComputerControlInterface.h"

class VncViewWidget;

// The enlarged, view-only live view of one computer, maximized, with the pointer hidden while it
// is open. Tab and Shift+Tab step through the computer's screens and the whole desktop.
class ComputerZoomWidget : public QWidget
{
    Q_OBJECT
public:
    explicit ComputerZoomWidget(const ComputerControlInterface::Pointer& computerControlInterface);
    ~ComputerZoomWidget() override;

    int currentScreen() const
    {
        return m_currentScreen;
    }

    VncViewWidget* view() const
    {
        return m_vncView;
    }

Q_SIGNALS:
    void keypressInComputerZoomWidget();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void updateTitle();
    void updateSize();

    const ComputerControlInterface::Pointer m_computerControlInterface;
    int m_currentScreen{-1};
    VncViewWidget* m_vncView;
    bool m_overrideCursorSet{false};
};
