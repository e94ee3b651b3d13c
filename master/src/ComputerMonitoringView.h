/*
 * Declares the widget-independent base of the monitoring views together with its size limits and
 * timing. Views implement the pure virtual operations through their own widget. The base calls
 * those operations from initializeView and saveConfiguration, so a concrete class must call
 * initializeView only once its own setup is done. The debounce timer is reachable by subclasses so
 * their own events can schedule a fitting pass.
 */
#pragma once

#include <QJsonArray>
#include <QTimer>

#include "ComputerControlInterface.h"
#include "Feature.h"

class ComputerMonitoringModel;
class CorlanMaster;
class QColor;

// What every monitoring view shares, apart from being a widget: the thumbnail size and its
// automatic fitting, the operator's stored view settings and how features are run on the chosen
// computers. A concrete widget supplies the operations that need the widget.
class ComputerMonitoringView
{
public:
    // Thumbnail widths in pixels. Every size set through setComputerScreenSize is clamped to the
    // minimum and maximum.
    static constexpr int MinimumComputerScreenSize = 50;
    static constexpr int MaximumComputerScreenSize = 1000;
    static constexpr int DefaultComputerScreenSize = 150;
    // Milliseconds between the last change and a fitting pass.
    static constexpr int IconSizeAdjustDelay = 250;

    ComputerMonitoringView();
    virtual ~ComputerMonitoringView() = default;

    ComputerMonitoringView(const ComputerMonitoringView&) = delete;
    ComputerMonitoringView& operator=(const ComputerMonitoringView&) = delete;

    void saveConfiguration();

    QString searchFilter() const;
    void setSearchFilter(const QString& searchFilter);
    void setFilterPoweredOnComputers(bool enabled);
    void setFilterComputersWithLoggedOnUsers(bool enabled);

    int computerScreenSize() const
    {
        return m_computerScreenSize;
    }

    void setComputerScreenSize(int size);

    bool autoAdjustIconSize() const
    {
        return m_autoAdjust;
    }

    void setAutoAdjustIconSize(bool enabled);

    ComputerMonitoringModel* dataModel() const;

    CorlanMaster* master() const
    {
        return m_master;
    }

    void runFeature(const Feature& feature);
    bool isFeatureOrSubFeatureActive(const ComputerControlInterfaceList& computerControlInterfaces,
                                     Feature::Uid featureUid) const;

    // Null entries are allowed in the returned list, and the base skips them when checking active
    // features.
    virtual ComputerControlInterfaceList selectedComputerControlInterfaces() const = 0;
    virtual void alignComputers() = 0;
    virtual void setColors(const QColor& backgroundColor, const QColor& textColor) = 0;
    virtual QJsonArray saveComputerPositions() = 0;
    virtual bool useCustomComputerPositions() = 0;
    virtual void loadComputerPositions(const QJsonArray& positions) = 0;
    virtual void setUseCustomComputerPositions(bool enabled) = 0;
    virtual void setIconSize(const QSize& size) = 0;
    // The base only decides whether fitting may run. Overrides call it first and do the resizing.
    virtual bool performIconSizeAutoAdjust();

protected:
    // To be called from the concrete widget's constructor, after its own settings and before its
    // model is shown.
    void initializeView(QObject* self);

    QTimer& iconSizeAutoAdjustTimer()
    {
        return m_iconSizeAutoAdjustTimer;
    }

private:
    // Null when no master was found, and then most operations do nothing.
    CorlanMaster* const m_master;
    int m_computerScreenSize{DefaultComputerScreenSize};
    bool m_autoAdjust{false};
    QTimer m_iconSizeAutoAdjustTimer;
};
