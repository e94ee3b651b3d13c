#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "CorlanCore.h"
#include "Toast.h"

namespace
{

constexpr int Width = 360;
constexpr int IconSize = 32;
constexpr int IconSeparatorWidth = 2;
constexpr int DurationBarHeight = 3;
constexpr int CornerRadius = 8;
constexpr int ScreenMargin = 16;
constexpr int Spacing = 8;
constexpr int FadeDuration = 200;

int s_maximumOnScreen = Toast::DefaultMaximumOnScreen;

QList<Toast*>& shownToasts()
{
    static QList<Toast*> toasts;
    return toasts;
}

QList<Toast*>& waitingToasts()
{
    static QList<Toast*> toasts;
    return toasts;
}

void setForeground(QWidget* widget, const QColor& color)
{
    auto palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// Keeps the icon's shape (its alpha) and gives every pixel the accent colour.
QPixmap tinted(const QString& resource, const QColor& color)
{
    auto image = QImage(resource).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            line[x] = qRgba(color.red(), color.green(), color.blue(), qAlpha(line[x]));
        }
    }
    return QPixmap::fromImage(image).scaled(IconSize, IconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}

struct Toast::Colors
{
    struct Scheme
    {
        QColor background;
        QColor title;
        QColor text;
        QColor iconSeparator;
        QColor closeIcon;
    };

    QColor success{QStringLiteral("#3E9141")};
    QColor warning{QStringLiteral("#E8B849")};
    QColor error{QStringLiteral("#BA2626")};
    QColor information{QStringLiteral("#007FFF")};
    Scheme dark{QColor(QStringLiteral("#292929")), QColor(QStringLiteral("#FFFFFF")), QColor(QStringLiteral("#D0D0D0")),
                QColor(QStringLiteral("#585858")), QColor(QStringLiteral("#C9C9C9"))};
    Scheme light{QColor(QStringLiteral("#E7F4F9")), QColor(QStringLiteral("#000000")), QColor(QStringLiteral("#5C5C5C")),
                 QColor(QStringLiteral("#D9D9D9")), QColor(QStringLiteral("#000000"))};
};

const Toast::Colors& Toast::colors()
{
    static const Colors colors;
    return colors;
}

Toast::Toast(QWidget* parent) :
    QDialog(parent, Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
    m_iconLabel(new QLabel(this)),
    m_iconSeparator(new QWidget(this)),
    m_titleLabel(new QLabel(this)),
    m_textLabel(new QLabel(this)),
    m_closeButton(new QToolButton(this)),
    m_fade(this, "windowOpacity")
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedWidth(Width);

    m_iconLabel->setFixedSize(IconSize, IconSize);
    m_iconLabel->hide();
    m_iconSeparator->setFixedWidth(IconSeparatorWidth);
    m_iconSeparator->setAutoFillBackground(true);
    m_iconSeparator->hide();

    auto titleFont = m_titleLabel->font();
    titleFont.setBold(true);
    m_titleLabel->setFont(titleFont);
    m_textLabel->setWordWrap(true);

    m_closeButton->setAutoRaise(true);
    m_closeButton->setText(QStringLiteral("\u2715"));
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    connect(m_closeButton, &QToolButton::clicked, this, &Toast::hide);

    auto textLayout = new QVBoxLayout;
    textLayout->addWidget(m_titleLabel);
    textLayout->addWidget(m_textLabel);
    auto layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 12, 8, 12 + DurationBarHeight);
    layout->addWidget(m_iconLabel);
    layout->addWidget(m_iconSeparator);
    layout->addLayout(textLayout, 1);
    layout->addWidget(m_closeButton, 0, Qt::AlignTop);

    applyColorScheme();

    // The remaining time runs from 1 to 0; the duration bar shows it.
    m_remainingTime.setStartValue(1.0);
    m_remainingTime.setEndValue(0.0);
    connect(&m_remainingTime, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
    connect(&m_remainingTime, &QVariantAnimation::finished, this, &Toast::hide);

    m_fade.setDuration(FadeDuration);
    connect(&m_fade, &QPropertyAnimation::finished, this, [this]() {
        if (m_state == State::FadingOut) {
            QDialog::hide();
            deleteLater();
        }
    });
}

Toast::~Toast()
{
    waitingToasts().removeAll(this);
    if (shownToasts().removeAll(this) > 0) {
        arrange();
        // Not from within this destructor: the toast may go down with its parent, and so may the
        // next one in line.
        QTimer::singleShot(0, QCoreApplication::instance(), &Toast::showNextWaiting);
    }
}

void Toast::setTitle(const QString& title)
{
    if (m_state == State::New) {
        m_titleLabel->setText(title);
    }
}

void Toast::setText(const QString& text)
{
    if (m_state == State::New) {
        m_textLabel->setText(text);
    }
}

void Toast::applyPreset(Preset preset)
{
    if (m_state != State::New) {
        return;
    }

    static const QHash<Preset, QString> iconNames{{Preset::Success, QStringLiteral("success.png")},
                                                  {Preset::Warning, QStringLiteral("warning.png")},
                                                  {Preset::Error, QStringLiteral("error.png")},
                                                  {Preset::Information, QStringLiteral("information.png")}};
    const QHash<Preset, QColor> accentColors{{Preset::Success, colors().success},
                                             {Preset::Warning, colors().warning},
                                             {Preset::Error, colors().error},
                                             {Preset::Information, colors().information}};

    m_accentColor = accentColors.value(preset);
    m_iconLabel->setPixmap(tinted(QStringLiteral(":/core/toast-%1").arg(iconNames.value(preset)), m_accentColor));
    applyColorScheme();

    m_iconLabel->show();
    m_iconSeparator->show();
    m_durationBarVisible = true;
}

void Toast::setDuration(int duration)
{
    if (m_state == State::New) {
        m_duration = qMax(0, duration);
    }
}

void Toast::show()
{
    if (m_state != State::New) {
        return;
    }
    if (shownToasts().size() < s_maximumOnScreen) {
        showNow();
    } else {
        m_state = State::Waiting;
        waitingToasts().append(this);
    }
}

void Toast::hide()
{
    switch (m_state) {
    case State::Waiting:
        // Its reason to be shown has passed; it must not show up later, least of all one that
        // stays until it is hidden.
        waitingToasts().removeAll(this);
        m_state = State::FadingOut;
        deleteLater();
        break;
    case State::Shown:
        m_state = State::FadingOut;
        m_remainingTime.stop();
        m_fade.stop();
        m_fade.setStartValue(1.0);
        m_fade.setEndValue(0.0);
        m_fade.start();
        break;
    case State::New:
    case State::FadingOut:
        break;
    }
}

void Toast::closeEvent(QCloseEvent* event)
{
    event->accept();
    if (m_state == State::New) {
        return;
    }
    waitingToasts().removeAll(this);
    m_state = State::FadingOut;
    m_remainingTime.stop();
    m_fade.stop();
    QDialog::hide();
    deleteLater();
}

QString Toast::title() const
{
    return m_titleLabel->text();
}

QString Toast::text() const
{
    return m_textLabel->text();
}

void Toast::setMaximumOnScreen(int count)
{
    s_maximumOnScreen = qMax(1, count);
}

int Toast::maximumOnScreen()
{
    return s_maximumOnScreen;
}

int Toast::onScreenCount()
{
    return shownToasts().size();
}

int Toast::waitingCount()
{
    return waitingToasts().size();
}

void Toast::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QPainterPath outline;
    outline.addRoundedRect(rect(), CornerRadius, CornerRadius);
    painter.fillPath(outline, m_backgroundColor);
    painter.setClipPath(outline);

    if (m_durationBarVisible && m_duration > 0 && m_state != State::New) {
        const auto remaining = m_remainingTime.state() == QAbstractAnimation::Running
                                   ? m_remainingTime.currentValue().toReal()
                                   : 0.0;
        painter.setBrush(m_accentColor);
        painter.drawRect(QRectF(0, height() - DurationBarHeight, width() * remaining, DurationBarHeight));
    }
}

void Toast::applyColorScheme()
{
    const auto& scheme = CorlanCore::useDarkMode() ? colors().dark : colors().light;
    m_backgroundColor = scheme.background;
    setForeground(m_titleLabel, scheme.title);
    setForeground(m_textLabel, scheme.text);
    setForeground(m_closeButton, scheme.closeIcon);
    auto palette = m_iconSeparator->palette();
    palette.setColor(QPalette::Window, scheme.iconSeparator);
    m_iconSeparator->setPalette(palette);
}

void Toast::showNow()
{
    m_state = State::Shown;
    shownToasts().append(this);
    adjustSize();
    arrange();

    setWindowOpacity(0.0);
    QDialog::show();
    m_fade.setStartValue(0.0);
    m_fade.setEndValue(1.0);
    m_fade.start();

    if (m_duration > 0) {
        m_remainingTime.setDuration(m_duration);
        m_remainingTime.start();
    }
}

// Stacks the shown toasts upwards from the bottom right of their screens, oldest lowest.
void Toast::arrange()
{
    QHash<QScreen*, int> bottoms;
    for (auto toast : std::as_const(shownToasts())) {
        const auto parent = toast->parentWidget();
        const auto screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
        if (screen == nullptr) {
            continue;
        }
        const auto area = screen->availableGeometry();
        const auto bottom = bottoms.value(screen, area.bottom() - ScreenMargin);
        toast->move(area.right() - ScreenMargin - toast->width(), bottom - toast->height());
        bottoms[screen] = bottom - toast->height() - Spacing;
    }
}

void Toast::showNextWaiting()
{
    while (shownToasts().size() < s_maximumOnScreen && !waitingToasts().isEmpty()) {
        waitingToasts().takeFirst()->showNow();
    }
}
