#pragma once

#include <QMainWindow>

#include "ComputerControlInterface.h"
#include "Feature.h"

class ComputerMonitoringWidget;
class ComputerSelectPanel;
class CorlanMaster;
class MainToolBar;
class QButtonGroup;
class QLineEdit;
class QSlider;
class QSplitter;
class QToolButton;
class ScreenshotManagementPanel;
class SlideshowPanel;
class SpotlightPanel;

// The master's window: the thumbnails in the middle, the four side panels around them in three
// splitters, the filter and arrangement controls in the status bar and a tool button per feature.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // Each splitter's handle width and look.
    static constexpr int SplitterHandleWidth = 7;
    // The split of the two inner splitters when nothing was saved.
    static constexpr int DefaultSplitterSize = 500;
    static constexpr int ToolButtonIconSize = 20;

    MainWindow(CorlanMaster& master, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The start-up checks of the program: whether the operator's credentials load, and whether
    // the local access rules let the operator reach computers at all.
    static bool initAuthentication();
    static bool initAccessControl();

    CorlanMaster& master() const
    {
        return m_master;
    }

    ComputerControlInterfaceList selectedComputerControlInterfaces() const;
    // Shows the window as it was left, or maximised at the first start.
    void showAsSaved();
    // The notice of the terms of use, once, in a corner of the window.
    void showTermsNotice();
    void rebuildSubFeatureMenus();

    ComputerMonitoringWidget* computerMonitoringWidget() const
    {
        return m_computerMonitoringWidget;
    }
    MainToolBar* toolBar() const
    {
        return m_toolBar;
    }
    ComputerSelectPanel* computerSelectPanel() const
    {
        return m_computerSelectPanel;
    }

    // The two halves of "Load/Save computer positions" once a file is chosen; false when the file
    // cannot be opened.
    bool loadComputerPositions(const QString& fileName);
    bool saveComputerPositions(const QString& fileName);

public Q_SLOTS:
    void showAboutDialog();
    // A request to end the program from outside (SIGTERM, SIGINT): the window closes and saves
    // as on the operator's close, and the program ends. An active mode does not keep it open, as
    // nobody could answer; the master stops every feature on its way out.
    void closeForTermination();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Panel
    {
        QWidget* panel;
        QToolButton* button;
    };

    void setUpForm();
    void saveWindowSettings();
    void restoreClientGeometry(const QByteArray& savedGeometry);

    // The mark at the start of the data QWidget::saveGeometry() writes.
    static constexpr quint32 GeometryMagic = 0x1D9D0CB;
    void fitComputerSelectPanel();
    void restoreSplitterState(QSplitter* splitter);
    QJsonObject splitterStates() const;
    void reloadComputers();
    void addFeaturesToToolBar();
    void addSubFeaturesToToolButton(QToolButton* button, const Feature& parentFeature);
    void checkMonitoringModeButton();
    void chooseComputerPositionsToLoad();
    void chooseComputerPositionsToSave();

    CorlanMaster& m_master;
    QButtonGroup* m_modeButtonGroup;

    QWidget* m_centralWidget{nullptr};
    ComputerMonitoringWidget* m_computerMonitoringWidget{nullptr};
    QToolButton* m_autoAdjustButton{nullptr};
    QSlider* m_gridSizeSlider{nullptr};
    QToolButton* m_aboutButton{nullptr};
    QLineEdit* m_filterLineEdit{nullptr};
    QToolButton* m_alignComputersButton{nullptr};
    QToolButton* m_useCustomComputerPositionsButton{nullptr};
    QToolButton* m_filterPoweredOnButton{nullptr};
    QToolButton* m_filterLoggedOnButton{nullptr};
    QWidget* m_panelButtons{nullptr};
    QToolButton* m_computerSelectPanelButton{nullptr};
    QToolButton* m_screenshotManagementPanelButton{nullptr};
    QToolButton* m_slideshowPanelButton{nullptr};
    QToolButton* m_spotlightPanelButton{nullptr};
    MainToolBar* m_toolBar{nullptr};

    ComputerSelectPanel* m_computerSelectPanel{nullptr};
    ScreenshotManagementPanel* m_screenshotManagementPanel{nullptr};
    SlideshowPanel* m_slideshowPanel{nullptr};
    SpotlightPanel* m_spotlightPanel{nullptr};
    QList<Panel> m_panels;
    bool m_terminating{false};
    bool m_fitComputerSelectPanel{false};
};
