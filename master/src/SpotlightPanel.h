/*
 * Declares a widget that pairs a help page and a view page in a stack and carries add, remove and
 * live-update buttons plus a duration label. Form gathers those child widget pointers and form()
 * exposes them. model() exposes the SpotlightModel.
 */
#pragma once

#include <QWidget>

class ComputerMonitoringWidget;
class QLabel;
class QStackedWidget;
class QToolButton;
class SpotlightModel;
class UserConfig;

// A few computers picked from the main view, shown large, optionally with live updates; a help
// page while none is picked.
class SpotlightPanel : public QWidget
{
    Q_OBJECT
public:
    // Each pointer starts null and means nothing until it is assigned.
    struct Form
    {
        QStackedWidget* stackedWidget{nullptr};
        QWidget* helpPage{nullptr};
        QLabel* helpLabel{nullptr};
        QWidget* viewPage{nullptr};
        ComputerMonitoringWidget* monitoringWidget{nullptr};
        QWidget* widget{nullptr};
        QToolButton* addButton{nullptr};
        QToolButton* removeButton{nullptr};
        QToolButton* realtimeViewButton{nullptr};
        QLabel* durationLabel{nullptr};
    };

    SpotlightPanel(UserConfig& config, ComputerMonitoringWidget* computerMonitoringWidget, QWidget* parent = nullptr);
    ~SpotlightPanel() override;

    const Form& form() const
    {
        // Dereferences m_ui without a check, so m_ui must point to a Form whenever this is called.
        return *m_ui;
    }

    SpotlightModel* model() const
    {
        return m_model;
    }

    void addSelectedComputers();
    void removeSelectedComputers();
    void setRealtimeUpdates(bool enabled);
    void addOnMiddleButton(const QModelIndex& index);
    void removeOnMiddleButton(const QModelIndex& index);
    void adjustIconSize();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setupUi();

    Form* m_ui;
    // Held by reference, so the UserConfig passed in must outlive the panel.
    UserConfig& m_config;
    // A const pointer: it is set once in the constructor and never reseated.
    ComputerMonitoringWidget* const m_computerMonitoringWidget;
    SpotlightModel* m_model;
};
