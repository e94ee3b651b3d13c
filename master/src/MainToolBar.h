#pragma once

#include <QToolBar>

class MainWindow;
class QLayout;

// The tool bar with one button per feature: always shown in full (never folded into an extension
// menu), with a context menu for the operator's two switches, tool tips off and icons only.
class MainToolBar : public QToolBar
{
    Q_OBJECT
public:
    explicit MainToolBar(QWidget* parent = nullptr);
    ~MainToolBar() override = default;

protected:
    bool event(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void keepExpanded();
    void toggleToolTips();
    void toggleIconOnlyMode();

    MainWindow* const m_mainWindow;
    QLayout* const m_layout;
};
