/*
 * Shows a monitoring view over a SlideshowModel built on the main monitoring widget's data model,
 * with a bar of previous, start/pause, next, duration and detach controls. The start/pause button
 * and the duration slider both lead to applyDuration, which sets the model's timer and stores the
 * duration in the user configuration; previous and next call the model directly. Detaching records
 * where the panel sat in its parent splitter or box layout, and reattaching puts it back there.
 * Each resize makes the view's icon size and the model's image size fill the panel.
 */
#include "SlideshowPanel.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QSlider>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

#include "ComputerMonitoringModel.h"
#include "ComputerMonitoringWidget.h"
#include "CorlanCore.h"
#include "PanelIcons.h"
#include "SlideshowModel.h"
#include "UserConfig.h"

SlideshowPanel::SlideshowPanel(UserConfig& config, ComputerMonitoringWidget* computerMonitoringWidget, QWidget* parent) :
    QWidget(parent),
    m_ui(new Form),
    m_config(config),
    m_model(new SlideshowModel(computerMonitoringWidget->dataModel(), this))
{
    setupUi();

    auto* view = m_ui->monitoringWidget;
    view->setUpAsPanelView();
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setModel(m_model);

    if (CorlanCore::useDarkMode()) {
        m_ui->startStopButton->setIcon(PanelIcons::onOff(QStringLiteral(":/core/media-playback-start-dark.png"),
                                                         QStringLiteral(":/core/media-playback-pause-dark.png")));
        m_ui->showPreviousButton->setIcon(QIcon(QStringLiteral(":/core/go-previous-dark.png")));
        m_ui->showNextButton->setIcon(QIcon(QStringLiteral(":/core/go-next-dark.png")));
        m_ui->viewInSeparateWindowButton->setIcon(QIcon(QStringLiteral(":/core/view-fullscreen-dark.png")));
    }

    // Both connections are made before the slider takes the stored duration, so setValue already
    // reaches applyDuration when the value changes.
    connect(m_ui->startStopButton, &QToolButton::toggled, this, &SlideshowPanel::applyDuration);
    connect(m_ui->durationSlider, &QSlider::valueChanged, this, &SlideshowPanel::applyDuration);
    connect(m_ui->showPreviousButton, &QToolButton::clicked, m_model, &SlideshowModel::showPreviousComputer);
    connect(m_ui->showNextButton, &QToolButton::clicked, m_model, &SlideshowModel::showNextComputer);
    connect(m_ui->viewInSeparateWindowButton, &QToolButton::toggled, this, &SlideshowPanel::viewInSeparateWindow);

    // QSlider clamps the stored value into its range of 1000 to 10000 milliseconds.
    m_ui->durationSlider->setValue(m_config.slideshowDuration());

    // This call is needed because setValue emits nothing when the stored duration equals the
    // default of 3000. It starts the slideshow, since setupUi leaves the start button checked.
    applyDuration();
}

SlideshowPanel::~SlideshowPanel()
{
    delete m_ui;
}

void SlideshowPanel::applyDuration()
{
    const auto duration = m_ui->durationSlider->value();
    // setTimerRunning stops the timer and then starts it again, so every slider move or toggle
    // begins a fresh wait with the new interval.
    m_model->setTimerRunning(m_ui->startStopButton->isChecked(), duration);
    m_config.setSlideshowDuration(duration);
    // Milliseconds are shown as whole seconds: 3000 gives "3 s".
    m_ui->durationLabel->setText(QStringLiteral("%1 s").arg(duration / 1000));
}

void SlideshowPanel::resizeEvent(QResizeEvent* event)
{
    auto* view = m_ui->monitoringWidget;
    // The icon size is fitted to the new widget size first, so the model renders the computer's
    // image at the size the view now shows.
    view->setIconSize(view->fillingIconSize());
    m_model->setImageSize(view->iconSize());

    QWidget::resizeEvent(event);
}

void SlideshowPanel::viewInSeparateWindow(bool enabled)
{
    if (enabled) {
        m_originalParent = parentWidget();
        // Leaving a splitter or layout shifts the widgets behind the panel; the place and the
        // splitter's sizes are kept so that the panel comes back exactly where it was.
        m_originalIndex = -1;
        m_originalSizes.clear();
        // An index of -1 records no position; that happens for a parent that is neither a splitter
        // nor laid out by a box layout.
        if (auto* splitter = qobject_cast<QSplitter*>(m_originalParent.data())) {
            m_originalIndex = splitter->indexOf(this);
            m_originalSizes = splitter->sizes();
        } else if (auto* layout = m_originalParent ? qobject_cast<QBoxLayout*>(m_originalParent->layout()) : nullptr) {
            m_originalIndex = layout->indexOf(this);
        }
        // Without a parent, the panel becomes a top-level window of its own.
        setParent(nullptr);
        setWindowTitle(tr("Labrix Master – Slideshow"));
        showMaximized();
    } else if (m_originalParent) {
        // The QPointer is empty when the former parent has been destroyed, and then the panel
        // stays a window. It is cleared here so that a second uncheck does nothing.
        auto* parent = m_originalParent.data();
        m_originalParent = nullptr;
        if (auto* splitter = qobject_cast<QSplitter*>(parent); splitter && m_originalIndex >= 0) {
            // The index is clamped to the splitter's current count, because widgets may have left
            // while the panel was detached. insertWidget also makes the splitter the panel's
            // parent again.
            splitter->insertWidget(qMin(m_originalIndex, splitter->count()), this);
            // The saved sizes fit only if the splitter has as many widgets as when they were
            // taken; otherwise the splitter keeps its own sizes.
            if (m_originalSizes.size() == splitter->count()) {
                splitter->setSizes(m_originalSizes);
            }
        } else if (auto* layout = qobject_cast<QBoxLayout*>(parent->layout()); layout && m_originalIndex >= 0) {
            // The panel is reparented first and then inserted at the recorded index, clamped as
            // for the splitter.
            setParent(parent);
            layout->insertWidget(qMin(m_originalIndex, layout->count()), this);
        } else {
            setParent(parent);
        }
        m_originalIndex = -1;
        m_originalSizes.clear();
        // Reparenting hides a widget, so the panel is shown again in its old place.
        show();
    }
}

void SlideshowPanel::setupUi()
{
    if (objectName().isEmpty()) {
        setObjectName(QStringLiteral("SlideshowPanel"));
    }
    setWindowIcon(QIcon(QStringLiteral(":/master/computer-slideshow.png")));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 4, 0, 0);

    m_ui->monitoringWidget = new ComputerMonitoringWidget(this);
    m_ui->monitoringWidget->setObjectName(QStringLiteral("monitoringWidget"));
    layout->addWidget(m_ui->monitoringWidget);

    m_ui->widget = new QWidget(this);
    m_ui->widget->setObjectName(QStringLiteral("widget"));
    auto* bar = new QHBoxLayout(m_ui->widget);
    bar->setContentsMargins(4, 4, 4, 0);
    layout->addWidget(m_ui->widget);

    m_ui->showPreviousButton = PanelIcons::toolButton(m_ui->widget, QStringLiteral("showPreviousButton"),
                                                      QStringLiteral(":/core/go-previous.png"), tr("Previous"));
    m_ui->showPreviousButton->setText(tr("Previous"));
    m_ui->startStopButton =
        PanelIcons::toolButton(m_ui->widget, QStringLiteral("startStopButton"), QString(), tr("Start/pause"));
    m_ui->startStopButton->setIcon(PanelIcons::onOff(QStringLiteral(":/core/media-playback-start.png"),
                                                     QStringLiteral(":/core/media-playback-pause.png")));
    m_ui->startStopButton->setCheckable(true);
    // Checked from the start, so the slideshow runs once the constructor applies the duration. The
    // toggled connection is made later, so this emits nothing to it.
    m_ui->startStopButton->setChecked(true);
    m_ui->showNextButton = PanelIcons::toolButton(m_ui->widget, QStringLiteral("showNextButton"),
                                                  QStringLiteral(":/core/go-next.png"), tr("Next"));

    m_ui->label = new QLabel(tr("Duration:"), m_ui->widget);
    m_ui->label->setObjectName(QStringLiteral("label"));

    m_ui->durationSlider = new QSlider(Qt::Horizontal, m_ui->widget);
    m_ui->durationSlider->setObjectName(QStringLiteral("durationSlider"));
    // Durations are in milliseconds, from one to ten seconds in whole-second steps.
    m_ui->durationSlider->setRange(1000, 10000);
    m_ui->durationSlider->setSingleStep(1000);
    m_ui->durationSlider->setPageStep(1000);
    m_ui->durationSlider->setValue(3000);

    m_ui->durationLabel = new QLabel(m_ui->widget);
    m_ui->durationLabel->setObjectName(QStringLiteral("durationLabel"));

    m_ui->viewInSeparateWindowButton =
        PanelIcons::toolButton(m_ui->widget, QStringLiteral("viewInSeparateWindowButton"),
                               QStringLiteral(":/core/view-fullscreen.png"), tr("View in separate window"));
    m_ui->viewInSeparateWindowButton->setCheckable(true);

    bar->addWidget(m_ui->showPreviousButton);
    bar->addWidget(m_ui->startStopButton);
    bar->addWidget(m_ui->showNextButton);
    bar->addStretch(1);
    bar->addWidget(m_ui->label);
    bar->addWidget(m_ui->durationSlider);
    bar->addWidget(m_ui->durationLabel);
    bar->addWidget(m_ui->viewInSeparateWindowButton);
}
