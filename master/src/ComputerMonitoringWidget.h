#pragma once

#include <QPointer>
#include <QTimer>

#include "ComputerMonitoringView.h"
#include "FlexibleListView.h"

class ComputerZoomWidget;
class QMenu;

// The grid of live thumbnails: selection, a feature menu grouped by plug-in, a double-click
// feature, Ctrl+wheel zoom, fitting the thumbnails to the widget, custom places and an enlarged
// view for as long as the left button is held on a computer.
class ComputerMonitoringWidget : public FlexibleListView, public ComputerMonitoringView
{
    Q_OBJECT
public:
    static constexpr int PressAndHoldDelay = 500;
    static constexpr int SuppressedMouseMoves = 3;
    static constexpr int LayoutDelay = 250;

    explicit ComputerMonitoringWidget(QWidget* parent = nullptr);
    ~ComputerMonitoringWidget() override;

    ComputerControlInterfaceList selectedComputerControlInterfaces() const override;
    void alignComputers() override;
    void setColors(const QColor& backgroundColor, const QColor& textColor) override;
    QJsonArray saveComputerPositions() override;
    bool useCustomComputerPositions() override;
    void loadComputerPositions(const QJsonArray& positions) override;
    void setUseCustomComputerPositions(bool enabled) override;
    void setIconSize(const QSize& size) override;
    bool performIconSizeAutoAdjust() override;

    void setIgnoreWheelEvent(bool enabled);

    // For the side panels' views: no fitting, no custom places, no drag and drop, no wheel zoom.
    void setUpAsPanelView();
    // The icon size that lets one thumbnail fill the view, its label below it.
    QSize fillingIconSize() const;

    QMenu* featureMenu() const
    {
        return m_featureMenu;
    }

    // Null while no enlarged view is open.
    ComputerZoomWidget* computerZoomWidget() const;

    void populateFeatureMenu(const ComputerControlInterfaceList& computerControlInterfaces);

Q_SIGNALS:
    void computerScreenSizeAdjusted(int size);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void showContextMenu(QPoint globalPos);
    void addFeatureToMenu(const Feature& feature, const QString& label);
    void addSubFeaturesToMenu(const Feature& parentFeature, const FeatureList& subFeatures, const QString& label);
    void runDoubleClickFeature(const QModelIndex& index);
    void showComputerZoomWidget();
    void hideComputerZoomWidget();
    void suppressMouseMoves();

    QTimer m_mousePressAndHoldTimer;
    QMenu* m_featureMenu;
    bool m_computerZoomWidgetShown{false};
    bool m_ignoreWheelEvent{false};
    bool m_iconSizeAutoAdjustRunning{false};
    int m_ignoreMouseMoveEvents{0};
    QPointer<ComputerZoomWidget> m_computerZoomWidget;
    QTimer* m_layoutTimer;
};
