#pragma once

#include <QPointer>
#include <QWidget>

class ComputerMonitoringWidget;
class QLabel;
class QSlider;
class QToolButton;
class SlideshowModel;
class UserConfig;

// One computer at a time, as large as the panel allows, stepping on after a set time; pausable,
// steppable by hand and detachable into a maximised window of its own.
class SlideshowPanel : public QWidget
{
    Q_OBJECT
public:
    // The widgets of the panel under their object names.
    struct Form
    {
        ComputerMonitoringWidget* monitoringWidget{nullptr};
        QWidget* widget{nullptr};
        QToolButton* showPreviousButton{nullptr};
        QToolButton* startStopButton{nullptr};
        QToolButton* showNextButton{nullptr};
        QLabel* label{nullptr};
        QSlider* durationSlider{nullptr};
        QLabel* durationLabel{nullptr};
        QToolButton* viewInSeparateWindowButton{nullptr};
    };

    SlideshowPanel(UserConfig& config, ComputerMonitoringWidget* computerMonitoringWidget, QWidget* parent = nullptr);
    ~SlideshowPanel() override;

    const Form& form() const
    {
        return *m_ui;
    }

    SlideshowModel* model() const
    {
        return m_model;
    }

    void applyDuration();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setupUi();
    void viewInSeparateWindow(bool enabled);

    Form* m_ui;
    UserConfig& m_config;
    SlideshowModel* m_model;
    QPointer<QWidget> m_originalParent;
    int m_originalIndex{-1};
    QList<int> m_originalSizes;
};
