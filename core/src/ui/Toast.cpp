/*
 * Shows small frameless notification windows ("toasts") stacked at one corner, edge or the centre
 * of a screen, with a fade in, an optional countdown bar and an optional close button. Placement
 * settings and two lists are process-wide and shared by every toast: the toasts on screen, in
 * stacking order, and a first-in-first-out queue of toasts waiting for a free place. A toast is
 * configured through its setters and then passed to show(), which either displays it at once
 * through showNow() or queues it; from then on every setter is ignored. Hiding runs hide(), then
 * fadeOut(), then hide_()/close(), then closeEvent(), then leaveShownList(); that last step closes
 * the gap in the stack and, after a delay, deletes the toast and pulls the next one from the
 * queue. Geometry is computed once per show in layOut(), and targetPosition()/moveTo() animate
 * each toast to its place in the stack.
 */
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <utility>

#include "CorlanCore.h"
#include "Toast.h"

namespace
{

// How long the toasts on screen take to move to a new place.
constexpr int MoveDuration = 200;
// The bar advances by this much per tick of the same length, so a busy event loop stretches the
// bar rather than the time the toast stays.
constexpr int DurationBarInterval = 5;
// Height in pixels of the countdown bar along the bottom of the panel; layOut adds it to the panel
// height only while the bar is shown.
constexpr int DurationBarHeight = 4;
// The window is this much larger than the panel on every side, for the drop shadow.
constexpr int ShadowWidth = 5;
// Number of stacked translucent rectangles that make up the shadow; in layOut each one is 2 pixels
// smaller than the one before and shifted by 1 pixel.
constexpr int ShadowLayerCount = 5;

// Index of the close glyph in presetIcon's name table, and the highest index that presetIcon
// accepts.
constexpr int CloseIcon = 4;

// Colours held as text and parsed with QColor in applyPreset; the field order matches the order of
// the initializers below.
struct ColorScheme
{
    const char* background;
    const char* title;
    const char* text;
    const char* iconSeparator;
    const char* closeButtonIcon;
};

// applyPreset chooses between these two schemes according to CorlanCore::useDarkMode() at the
// moment it is called.
constexpr ColorScheme LightScheme{"#E7F4F9", "#000000", "#5C5C5C", "#D9D9D9", "#000000"};
constexpr ColorScheme DarkScheme{"#292929", "#FFFFFF", "#D0D0D0", "#585858", "#C9C9C9"};

// Placement settings shared by all toasts. The static setters change them and then move the toasts
// already on screen to match; reset() restores these defaults.
struct Settings
{
    int maximumOnScreen{Toast::DefaultMaximumOnScreen};
    int spacing{Toast::DefaultSpacing};
    int offsetX{Toast::DefaultOffsetX};
    int offsetY{Toast::DefaultOffsetY};
    bool alwaysOnMainScreen{false};
    // A QPointer reads as null once the screen object is destroyed, so targetScreen then falls
    // back to its other rules.
    QPointer<QScreen> fixedScreen;
    Toast::Position position{Toast::DefaultPosition};
};

// Function-local static, so it is built on first use rather than at static initialisation.
Settings& settings()
{
    static Settings settings;
    return settings;
}

// Toasts on screen. Index 0 sits nearest the anchored edge, and each later toast is stacked beyond
// all the toasts before it (see targetPosition).
QList<Toast*>& shownToasts()
{
    static QList<Toast*> toasts;
    return toasts;
}

// Toasts waiting for a free place. show() appends to the back and showNextInQueue takes from the
// front.
QList<Toast*>& queuedToasts()
{
    static QList<Toast*> toasts;
    return toasts;
}

// Returns a copy with one side replaced. The per-side margin setters go through the whole-margins
// setter, so its m_used guard covers them too.
QMargins withLeft(QMargins margins, int margin)
{
    margins.setLeft(margin);
    return margins;
}

QMargins withTop(QMargins margins, int margin)
{
    margins.setTop(margin);
    return margins;
}

QMargins withRight(QMargins margins, int margin)
{
    margins.setRight(margin);
    return margins;
}

QMargins withBottom(QMargins margins, int margin)
{
    margins.setBottom(margin);
    return margins;
}

// An empty string takes no room at all, not the height of an empty line.
QSize measure(const QFont& font, const QString& text)
{
    if (text.isEmpty()) {
        return {};
    }
    return QFontMetrics(font).boundingRect(QRect(), 0, text).size();
}

}

// Builds the widget tree: the shadow layers, then the panel with its icon, separator, labels,
// close button and countdown bar. Sizes and positions are left to layOut, which runs when the
// toast is shown.
Toast::Toast(QWidget* parent) :
    QDialog(parent),
    m_opacityEffect(new QGraphicsOpacityEffect(this)),
    m_notification(new QLabel(this)),
    m_iconWidget(nullptr),
    m_iconSeparator(nullptr),
    m_titleLabel(nullptr),
    m_textLabel(nullptr),
    m_closeButton(nullptr),
    m_durationBarContainer(nullptr),
    m_durationBar(nullptr),
    m_durationBarChunk(nullptr),
    m_durationTimer(new QTimer(this)),
    m_durationBarTimer(new QTimer(this)),
    m_backgroundColor(QStringLiteral("#E7F4F9")),
    m_titleColor(QStringLiteral("#000000")),
    m_textColor(QStringLiteral("#5C5C5C")),
    m_iconColor(QStringLiteral("#5C5C5C")),
    m_iconSeparatorColor(QStringLiteral("#D9D9D9")),
    m_closeButtonIconColor(QStringLiteral("#000000")),
    m_durationBarColor(QStringLiteral("#5C5C5C"))
{
    // The translucent background lets the rounded corners and the shadow show what lies behind
    // them. ShowWithoutActivating and NoFocus stop a new toast from taking keyboard focus from the
    // window in use.
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint);

    m_opacityEffect->setOpacity(1.0);
    setGraphicsEffect(m_opacityEffect);

    for (int layer = 1; layer <= ShadowLayerCount; ++layer) {
        auto shadow = new QWidget(this);
        shadow->setObjectName(QStringLiteral("toast-drop-shadow-layer-%1").arg(layer));
        m_dropShadowLayers.append(shadow);
    }

    m_notification->setObjectName(QStringLiteral("toast-notification"));
    // The panel is inset by ShadowWidth on each side, which leaves room for the shadow around it.
    m_notification->move(ShadowWidth, ShadowWidth);
    // The panel was created in the initializer list, before the shadow layers, so without this
    // raise the layers would be drawn over it.
    m_notification->raise();

    m_iconWidget = new QPushButton(m_notification);
    m_iconWidget->setObjectName(QStringLiteral("toast-icon-widget"));
    m_iconWidget->setFocusPolicy(Qt::NoFocus);
    m_iconSeparator = new QWidget(m_notification);
    m_iconSeparator->setObjectName(QStringLiteral("toast-icon-separator"));
    m_iconSeparator->setFixedWidth(m_iconSeparatorWidth);
    m_titleLabel = new QLabel(m_notification);
    m_titleLabel->setObjectName(QStringLiteral("toast-title-label"));
    m_textLabel = new QLabel(m_notification);
    m_textLabel->setObjectName(QStringLiteral("toast-text-label"));
    m_closeButton = new QPushButton(m_notification);
    m_closeButton->setObjectName(QStringLiteral("toast-close-button"));
    m_closeButton->setCursor(Qt::PointingHandCursor);
    m_closeButton->setFocusPolicy(Qt::NoFocus);
    // The close button goes through hide, so it fades out rather than vanishing at once.
    connect(m_closeButton, &QPushButton::clicked, this, &Toast::hide);

    m_durationBarContainer = new QWidget(m_notification);
    m_durationBarContainer->setObjectName(QStringLiteral("toast-duration-bar-container"));
    // The bar is drawn as a faint full-width track with a solid chunk on top of it;
    // updateDurationBar narrows the chunk as time passes.
    m_durationBar = new QWidget(m_durationBarContainer);
    m_durationBar->setObjectName(QStringLiteral("toast-duration-bar"));
    m_durationBarChunk = new QWidget(m_durationBarContainer);
    m_durationBarChunk->setObjectName(QStringLiteral("toast-duration-bar-chunk"));

    // Layer 1 is the largest and faintest, and each inner layer is a little darker, so the
    // overlaps build a soft gradient.
    setStyleSheet(QStringLiteral("#toast-drop-shadow-layer-1 { background: rgba(0, 0, 0, 3); border-radius: 8px; }"
                                 "#toast-drop-shadow-layer-2 { background: rgba(0, 0, 0, 5); border-radius: 8px; }"
                                 "#toast-drop-shadow-layer-3 { background: rgba(0, 0, 0, 6); border-radius: 8px; }"
                                 "#toast-drop-shadow-layer-4 { background: rgba(0, 0, 0, 9); border-radius: 8px; }"
                                 "#toast-drop-shadow-layer-5 { background: rgba(0, 0, 0, 10); border-radius: 8px; }"
                                 "#toast-close-button { background: transparent; border: none; padding: 0px; }"
                                 "#toast-icon-widget { background: transparent; border: none; padding: 0px; }"));

    // The title uses the dialog's default font in bold, and the text uses it unchanged.
    m_titleFont = font();
    m_titleFont.setWeight(QFont::Bold);
    m_textFont = font();
    m_titleLabel->setFont(m_titleFont);
    m_textLabel->setFont(m_textFont);

    m_iconWidget->setFixedSize(m_iconSize);
    m_iconWidget->setIconSize(m_iconSize);
    m_closeButton->setFixedSize(m_closeButtonSize);
    m_closeButton->setIconSize(m_closeButtonIconSize);
    // Starts with the Information preset icon, recoloured by setIcon with the default icon colour;
    // the close button icon is recoloured the same way.
    setIcon(presetIcon(Information));
    setCloseButtonIcon(presetIcon(CloseIcon));

    // One countdown per show; when it expires the toast fades out.
    m_durationTimer->setSingleShot(true);
    connect(m_durationTimer, &QTimer::timeout, this, &Toast::fadeOut);
    connect(m_durationBarTimer, &QTimer::timeout, this, &Toast::updateDurationBar);
}

Toast::~Toast()
{
    // Drops this toast from both lists so that neither keeps a pointer to it.
    queuedToasts().removeAll(this);
    if (shownToasts().removeAll(this) > 0) {
        // Gone with its parent, say: the others close the gap, and the next in line follows from
        // the event loop, as this toast's siblings may be on their way out too.
        moveShownToasts(Move::Vertical);
        // There is no application object to hang the call on during teardown. The application is
        // used as context because this object is going away.
        if (QCoreApplication::instance() != nullptr) {
            QTimer::singleShot(0, QCoreApplication::instance(), &Toast::showNextInQueue);
        }
    }
}

// Like every setter here, this does nothing once showNow has set m_used, so a toast can only be
// configured before it is first shown. Negative values become 0, and 0 means no countdown: the
// toast stays until it is hidden.
void Toast::setDuration(int duration)
{
    if (!m_used) {
        m_duration = qMax(0, duration);
    }
}

void Toast::setShowDurationBar(bool enabled)
{
    if (!m_used) {
        m_showDurationBar = enabled;
    }
}

void Toast::setTitle(const QString& title)
{
    if (!m_used) {
        m_title = title;
        m_titleLabel->setText(title);
    }
}

void Toast::setText(const QString& text)
{
    if (!m_used) {
        m_text = text;
        m_textLabel->setText(text);
    }
}

// The original pixmap is kept in m_icon, so a later size change re-renders from it rather than
// from a recoloured copy.
void Toast::setIcon(const QPixmap& icon)
{
    if (!m_used) {
        m_icon = icon;
        m_iconWidget->setIcon(QIcon(icon));
        recolorButtonIcon(m_iconWidget, m_iconColor);
    }
}

void Toast::setIcon(Preset preset)
{
    setIcon(presetIcon(preset));
}

void Toast::setShowIcon(bool enabled)
{
    if (!m_used) {
        m_showIcon = enabled;
    }
}

// setIcon(m_icon) rebuilds the icon at the new size, because recolorButtonIcon renders it at the
// button's icon size.
void Toast::setIconSize(const QSize& size)
{
    if (!m_used) {
        m_iconSize = size;
        m_iconWidget->setFixedSize(size);
        m_iconWidget->setIconSize(size);
        setIcon(m_icon);
    }
}

void Toast::setShowIconSeparator(bool enabled)
{
    if (!m_used) {
        m_showIconSeparator = enabled;
        // A hidden separator collapses to zero width rather than being hidden, so the stored width
        // survives.
        m_iconSeparator->setFixedWidth(enabled ? m_iconSeparatorWidth : 0);
    }
}

// The new width is applied at once only while the separator is shown; otherwise it waits for
// setShowIconSeparator(true).
void Toast::setIconSeparatorWidth(int width)
{
    if (!m_used) {
        m_iconSeparatorWidth = qMax(0, width);
        if (m_showIconSeparator) {
            m_iconSeparator->setFixedWidth(m_iconSeparatorWidth);
        }
    }
}

void Toast::setCloseButtonIcon(const QPixmap& icon)
{
    if (!m_used) {
        m_closeButtonIcon = icon;
        m_closeButton->setIcon(QIcon(icon));
        recolorButtonIcon(m_closeButton, m_closeButtonIconColor);
    }
}

void Toast::setCloseButtonIcon(Preset preset)
{
    setCloseButtonIcon(presetIcon(preset));
}

void Toast::setShowCloseButton(bool enabled)
{
    if (!m_used) {
        m_showCloseButton = enabled;
    }
}

void Toast::setCloseButtonIconSize(const QSize& size)
{
    if (!m_used) {
        m_closeButtonIconSize = size;
        m_closeButton->setIconSize(size);
        // Rebuilds from the stored original, for the same reason as in setIconSize.
        setCloseButtonIcon(m_closeButtonIcon);
    }
}

void Toast::setCloseButtonSize(const QSize& size)
{
    if (!m_used) {
        m_closeButtonSize = size;
        m_closeButton->setFixedSize(size);
    }
}

// Keeps the current height and goes through setCloseButtonSize, so the m_used guard still applies.
void Toast::setCloseButtonWidth(int width)
{
    setCloseButtonSize({width, m_closeButtonSize.height()});
}

void Toast::setCloseButtonHeight(int height)
{
    setCloseButtonSize({m_closeButtonSize.width(), height});
}

void Toast::setCloseButtonAlignment(ButtonAlignment alignment)
{
    if (!m_used) {
        m_closeButtonAlignment = alignment;
    }
}

void Toast::setFadeInDuration(int duration)
{
    if (!m_used) {
        m_fadeInDuration = qMax(0, duration);
    }
}

void Toast::setFadeOutDuration(int duration)
{
    if (!m_used) {
        m_fadeOutDuration = qMax(0, duration);
    }
}

void Toast::setResetDurationOnHover(bool enabled)
{
    if (!m_used) {
        m_resetDurationOnHover = enabled;
    }
}

void Toast::setStayOnTop(bool enabled)
{
    if (!m_used) {
        m_stayOnTop = enabled;
        // Keeps the window flag in step with the setting; the toast has not been shown yet,
        // because m_used guards this setter.
        setWindowFlag(Qt::WindowStaysOnTopHint, enabled);
    }
}

void Toast::setBorderRadius(int radius)
{
    if (!m_used) {
        // The radius and the colours below are only stored; updateStyleSheets applies them when
        // layOut runs at show time.
        m_borderRadius = radius;
    }
}

void Toast::setBackgroundColor(const QColor& color)
{
    if (!m_used) {
        m_backgroundColor = color;
    }
}

void Toast::setTitleColor(const QColor& color)
{
    if (!m_used) {
        m_titleColor = color;
    }
}

void Toast::setTextColor(const QColor& color)
{
    if (!m_used) {
        m_textColor = color;
    }
}

void Toast::setIconColor(const QColor& color)
{
    if (!m_used) {
        m_iconColor = color;
        // Unlike the other colours, the icon colour is applied to the current button icon at once.
        recolorButtonIcon(m_iconWidget, color);
    }
}

void Toast::setIconSeparatorColor(const QColor& color)
{
    if (!m_used) {
        m_iconSeparatorColor = color;
    }
}

void Toast::setCloseButtonIconColor(const QColor& color)
{
    if (!m_used) {
        m_closeButtonIconColor = color;
        recolorButtonIcon(m_closeButton, color);
    }
}

void Toast::setDurationBarColor(const QColor& color)
{
    if (!m_used) {
        m_durationBarColor = color;
    }
}

void Toast::setTitleFont(const QFont& font)
{
    if (!m_used) {
        m_titleFont = font;
        m_titleLabel->setFont(font);
    }
}

void Toast::setTextFont(const QFont& font)
{
    if (!m_used) {
        m_textFont = font;
        m_textLabel->setFont(font);
    }
}

void Toast::setMargins(const QMargins& margins)
{
    if (!m_used) {
        // Margins are read only by layOut.
        m_margins = margins;
    }
}

void Toast::setMarginLeft(int margin)
{
    setMargins(withLeft(m_margins, margin));
}

void Toast::setMarginTop(int margin)
{
    setMargins(withTop(m_margins, margin));
}

void Toast::setMarginRight(int margin)
{
    setMargins(withRight(m_margins, margin));
}

void Toast::setMarginBottom(int margin)
{
    setMargins(withBottom(m_margins, margin));
}

void Toast::setIconMargins(const QMargins& margins)
{
    if (!m_used) {
        m_iconMargins = margins;
    }
}

void Toast::setIconMarginLeft(int margin)
{
    setIconMargins(withLeft(m_iconMargins, margin));
}

void Toast::setIconMarginTop(int margin)
{
    setIconMargins(withTop(m_iconMargins, margin));
}

void Toast::setIconMarginRight(int margin)
{
    setIconMargins(withRight(m_iconMargins, margin));
}

void Toast::setIconMarginBottom(int margin)
{
    setIconMargins(withBottom(m_iconMargins, margin));
}

void Toast::setIconSectionMargins(const QMargins& margins)
{
    if (!m_used) {
        m_iconSectionMargins = margins;
    }
}

void Toast::setIconSectionMarginLeft(int margin)
{
    setIconSectionMargins(withLeft(m_iconSectionMargins, margin));
}

void Toast::setIconSectionMarginTop(int margin)
{
    setIconSectionMargins(withTop(m_iconSectionMargins, margin));
}

void Toast::setIconSectionMarginRight(int margin)
{
    setIconSectionMargins(withRight(m_iconSectionMargins, margin));
}

void Toast::setIconSectionMarginBottom(int margin)
{
    setIconSectionMargins(withBottom(m_iconSectionMargins, margin));
}

void Toast::setTextSectionMargins(const QMargins& margins)
{
    if (!m_used) {
        m_textSectionMargins = margins;
    }
}

void Toast::setTextSectionMarginLeft(int margin)
{
    setTextSectionMargins(withLeft(m_textSectionMargins, margin));
}

void Toast::setTextSectionMarginTop(int margin)
{
    setTextSectionMargins(withTop(m_textSectionMargins, margin));
}

void Toast::setTextSectionMarginRight(int margin)
{
    setTextSectionMargins(withRight(m_textSectionMargins, margin));
}

void Toast::setTextSectionMarginBottom(int margin)
{
    setTextSectionMargins(withBottom(m_textSectionMargins, margin));
}

void Toast::setCloseButtonMargins(const QMargins& margins)
{
    if (!m_used) {
        m_closeButtonMargins = margins;
    }
}

void Toast::setCloseButtonMarginLeft(int margin)
{
    setCloseButtonMargins(withLeft(m_closeButtonMargins, margin));
}

void Toast::setCloseButtonMarginTop(int margin)
{
    setCloseButtonMargins(withTop(m_closeButtonMargins, margin));
}

void Toast::setCloseButtonMarginRight(int margin)
{
    setCloseButtonMargins(withRight(m_closeButtonMargins, margin));
}

void Toast::setCloseButtonMarginBottom(int margin)
{
    setCloseButtonMargins(withBottom(m_closeButtonMargins, margin));
}

void Toast::setTextSectionSpacing(int spacing)
{
    if (!m_used) {
        // Used only when both title and text are non-empty; see layOut.
        m_textSectionSpacing = spacing;
    }
}

void Toast::applyPreset(Preset preset)
{
    if (m_used) {
        return;
    }

    // Indexed by the preset's value. Only presets from Success through Information take an icon
    // and a colour from here, and that colour is used for both the icon and the countdown bar.
    static const QColor presetColors[] = {QColor(QStringLiteral("#3E9141")), QColor(QStringLiteral("#E8B849")),
                                          QColor(QStringLiteral("#BA2626")), QColor(QStringLiteral("#007FFF"))};
    if (preset >= Success && preset <= Information) {
        setIcon(presetIcon(preset));
        setIconColor(presetColors[preset]);
        setDurationBarColor(presetColors[preset]);
    }

    // The scheme is fixed when this is called; switching dark mode afterwards does not change a
    // toast already configured.
    const auto& scheme = CorlanCore::useDarkMode() ? DarkScheme : LightScheme;
    setBackgroundColor(QColor(QLatin1String(scheme.background)));
    setTitleColor(QColor(QLatin1String(scheme.title)));
    setTextColor(QColor(QLatin1String(scheme.text)));
    setIconSeparatorColor(QColor(QLatin1String(scheme.iconSeparator)));
    setCloseButtonIconColor(QColor(QLatin1String(scheme.closeButtonIcon)));

    // Besides the colours, a preset always turns on the bar, the icon and a 2-pixel separator.
    setShowDurationBar(true);
    setShowIcon(true);
    setShowIconSeparator(true);
    setIconSeparatorWidth(2);
}

int Toast::maximumOnScreen()
{
    return settings().maximumOnScreen;
}

// Shows queued toasts only if the maximum has risen. For example, going from 3 to 5 with 4 waiting
// and 3 shown runs the loop at most twice, stopping once 5 are visible or the queue is empty. A
// lowered maximum gives a negative count, and the loop never runs.
void Toast::setMaximumOnScreen(int maximum)
{
    const auto previous = settings().maximumOnScreen;
    settings().maximumOnScreen = maximum;
    // A lowered maximum hides nobody; the surplus simply waits for the next free place.
    for (int i = 0; i < maximum - previous && !queuedToasts().isEmpty() && visibleCount() < maximum; ++i) {
        showNextInQueue();
    }
}

int Toast::spacing()
{
    return settings().spacing;
}

// Spacing and the vertical offset move toasts only vertically, the horizontal offset only
// horizontally, and the other settings move them fully.
void Toast::setSpacing(int spacing)
{
    settings().spacing = spacing;
    moveShownToasts(Move::Vertical);
}

int Toast::offsetX()
{
    return settings().offsetX;
}

int Toast::offsetY()
{
    return settings().offsetY;
}

void Toast::setOffsetX(int offsetX)
{
    settings().offsetX = offsetX;
    moveShownToasts(Move::Horizontal);
}

void Toast::setOffsetY(int offsetY)
{
    settings().offsetY = offsetY;
    moveShownToasts(Move::Vertical);
}

void Toast::setOffset(int offsetX, int offsetY)
{
    settings().offsetX = offsetX;
    settings().offsetY = offsetY;
    moveShownToasts(Move::Full);
}

bool Toast::isAlwaysOnMainScreen()
{
    return settings().alwaysOnMainScreen;
}

void Toast::setAlwaysOnMainScreen(bool enabled)
{
    settings().alwaysOnMainScreen = enabled;
    moveShownToasts(Move::Full);
}

QScreen* Toast::fixedScreen()
{
    return settings().fixedScreen;
}

void Toast::setFixedScreen(QScreen* screen)
{
    settings().fixedScreen = screen;
    moveShownToasts(Move::Full);
}

Toast::Position Toast::position()
{
    return settings().position;
}

void Toast::setPosition(Position position)
{
    settings().position = position;
    moveShownToasts(Move::Full);
}

// Every toast that is either on screen or waiting; toasts fading out still count until
// leaveShownList removes them.
int Toast::count()
{
    return shownToasts().size() + queuedToasts().size();
}

int Toast::visibleCount()
{
    return shownToasts().size();
}

int Toast::queuedCount()
{
    return queuedToasts().size();
}

// The front toast's show() removes it from the queue when there is room. When there is no room,
// show() sees it already queued and does nothing, so calling this while full changes nothing.
void Toast::showNextInQueue()
{
    if (!queuedToasts().isEmpty()) {
        queuedToasts().first()->show();
    }
}

void Toast::reset()
{
    settings() = Settings{};

    // Both lists are emptied before any deletion. The destructors then find themselves in neither
    // list and neither re-arrange the others nor pull from the queue.
    const auto shown = std::exchange(shownToasts(), {});
    const auto queued = std::exchange(queuedToasts(), {});
    for (auto toast : shown) {
        toast->m_durationTimer->stop();
        toast->m_durationBarTimer->stop();
        // Calls QDialog::hide directly to skip Toast::hide and its fade.
        toast->QDialog::hide();
        toast->deleteLater();
    }
    // Waiting toasts belong to nobody but themselves: they would never be shown, so they go too.
    for (auto toast : queued) {
        toast->deleteLater();
    }
}

void Toast::show()
{
    if (m_used) {
        return;
    }
    // Checked before the removal below, so a queued toast that still finds no room is not appended
    // a second time.
    const auto queued = queuedToasts().contains(this);
    // On success the toast leaves the queue even if it was not at the front, so a direct show()
    // can overtake waiting toasts.
    if (shownToasts().size() < settings().maximumOnScreen) {
        queuedToasts().removeAll(this);
        showNow();
    } else if (!queued) {
        queuedToasts().append(this);
    }
}

void Toast::hide()
{
    // A toast already fading out is on its way to closeEvent; a second hide would restart the
    // fade.
    if (m_fadingOut) {
        return;
    }
    if (queuedToasts().removeAll(this) > 0) {
        // Its reason to be shown has passed; it must not show up later, least of all one that stays
        // until it is hidden.
        m_used = true;
        deleteLater();
        return;
    }
    // Covers a toast never shown, and one already closed.
    if (!shownToasts().contains(this)) {
        return;
    }
    // With a duration of 0 the countdown timer was never started.
    if (m_duration != 0) {
        m_durationTimer->stop();
    }
    // When the fade finishes it calls hide_, which runs close, then closeEvent, then
    // leaveShownList.
    fadeOut();
}

void Toast::enterEvent(QEnterEvent* event)
{
    // Only while the countdown is running, so hovering over a toast that is already fading has no
    // effect.
    if (m_duration != 0 && m_durationTimer->isActive() && m_resetDurationOnHover) {
        m_durationTimer->stop();
        if (m_showDurationBar) {
            m_durationBarTimer->stop();
            // A chunk as wide as the panel shows the bar full again.
            m_durationBarChunk->setFixedWidth(m_notification->width());
            m_elapsedTime = 0;
        }
    }
    QDialog::enterEvent(event);
}

void Toast::leaveEvent(QEvent* event)
{
    // Not for a toast on its way out: its countdown has run already.
    if (m_duration != 0 && !m_durationTimer->isActive() && m_resetDurationOnHover && !m_fadingOut &&
        shownToasts().contains(this)) {
        // The whole duration starts again from the beginning, not the part that was left.
        m_durationTimer->start(m_duration);
        if (m_showDurationBar) {
            m_durationBarTimer->start(DurationBarInterval);
        }
    }
    QDialog::leaveEvent(event);
}

// Reached by every closing route: the end of a fade, Escape through reject, or a direct close().
// Stopping the timers and the animation first means none of them fires on a closing toast.
void Toast::closeEvent(QCloseEvent* event)
{
    event->accept();
    m_durationTimer->stop();
    m_durationBarTimer->stop();
    if (m_opacityAnimation) {
        m_opacityAnimation->stop();
    }
    // A toast closed while still waiting was never on screen; it is marked used so that it cannot
    // be shown, and it is deleted.
    if (queuedToasts().removeAll(this) > 0) {
        m_used = true;
        deleteLater();
        return;
    }
    leaveShownList();
}

void Toast::reject()
{
    // Escape closes the toast at once, without a fade.
    close();
}

void Toast::hide_()
{
    close();
}

void Toast::leaveShownList()
{
    // Makes the rest idempotent: a second close finds the toast gone from the list and does
    // nothing, so closed() is emitted once.
    if (shownToasts().removeAll(this) == 0) {
        return;
    }
    m_fadingOut = false;
    m_elapsedTime = 0;
    Q_EMIT closed();
    moveShownToasts(Move::Vertical);
    // Deletion and pulling the next toast are delayed by m_fadeInDuration milliseconds after the
    // gap starts to close.
    QTimer::singleShot(m_fadeInDuration, this, &Toast::deleteAndShowNextInQueue);
}

void Toast::fadeOut()
{
    // Set first, so hide and leaveEvent ignore this toast from now on.
    m_fadingOut = true;
    if (m_opacityAnimation) {
        m_opacityAnimation->stop();
    }
    m_opacityAnimation = new QPropertyAnimation(m_opacityEffect, "opacity", this);
    m_opacityAnimation->setDuration(m_fadeOutDuration);
    // From where a fade-in still running has got to, so nothing flashes.
    m_opacityAnimation->setStartValue(m_opacityEffect->opacity());
    m_opacityAnimation->setEndValue(0.0);
    // The animation deletes itself when it stops; on finishing it closes the window.
    connect(m_opacityAnimation, &QPropertyAnimation::finished, this, &Toast::hide_);
    m_opacityAnimation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Each tick adds 5 ms. With a 5000 ms duration and a 300-pixel bar, at 2500 ms the chunk is
// floor(300 - 0.5 × 300) = 150 pixels wide. The ticks stop once the elapsed time reaches the
// duration, and the countdown timer's fade takes over from there.
void Toast::updateDurationBar()
{
    m_elapsedTime += DurationBarInterval;
    if (m_elapsedTime >= m_duration) {
        m_durationBarTimer->stop();
        return;
    }
    const auto width = m_durationBarContainer->width();
    m_durationBarChunk->setFixedWidth(
        int(std::floor(width - (double(m_elapsedTime) / double(m_duration)) * width)));
}

void Toast::deleteAndShowNextInQueue()
{
    // This toast has already left the shown list, so there is room for the next one before this
    // one is deleted.
    showNextInQueue();
    deleteLater();
}

// Builds a resource path from the name table. Any index outside 0 to CloseIcon gives a null
// pixmap.
QPixmap Toast::presetIcon(int preset)
{
    static const char* const names[] = {"success", "warning", "error", "information", "close"};
    if (preset < 0 || preset > CloseIcon) {
        return {};
    }
    return QPixmap(QStringLiteral(":/core/toast-%1.png").arg(QLatin1String(names[preset])));
}

// Treats the pixmap as a mask: each pixel takes the colour's RGB but keeps its own alpha, so a
// pixel at alpha 128 becomes the new colour at alpha 128. The device pixel ratio is copied so that
// high-DPI icons keep their size.
QPixmap Toast::recolored(const QPixmap& pixmap, const QColor& color)
{
    auto image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    const auto rgb = color.rgb();
    for (int y = 0; y < image.height(); ++y) {
        auto line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            line[x] = qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), qAlpha(line[x]));
        }
    }
    auto result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(pixmap.devicePixelRatio());
    return result;
}

void Toast::recolorButtonIcon(QPushButton* button, const QColor& color)
{
    // Renders the current icon at the button's icon size, so recolouring a second time works from
    // the last recoloured copy; because alpha is kept, only the colour changes.
    const auto pixmap = button->icon().pixmap(button->iconSize(), QIcon::Normal, QIcon::Off);
    button->setIcon(QIcon(recolored(pixmap, color)));
}

void Toast::moveShownToasts(Move move)
{
    // as_const avoids detaching the shared static list while iterating.
    for (auto toast : std::as_const(shownToasts())) {
        toast->moveTo(move, MoveDuration);
    }
}

void Toast::showNow()
{
    // m_used and the list entry are set before anything else, because targetPosition stacks this
    // toast after every entry ahead of it in shownToasts.
    m_used = true;
    shownToasts().append(this);

    // Fixes the panel size, which targetPosition reads.
    layOut();

    if (m_duration != 0) {
        m_durationTimer->start(m_duration);
        if (m_showDurationBar) {
            m_durationBarTimer->start(DurationBarInterval);
        }
    }

    const auto target = targetPosition();
    // The first toast appears directly in its place.
    if (shownToasts().size() == 1) {
        QDialog::move(target);
    } else {
        // Slide in from a little way off, further while the toast before is still on its way.
        const auto previous = shownToasts().at(shownToasts().size() - 2);
        // How far the previous toast still has to travel. For example, a 100-pixel-high window
        // whose predecessor is 20 pixels short of its target starts int(100 / 1.5) + 20 = 86
        // pixels off.
        const auto remaining = std::abs(previous->y() - previous->targetPosition().y());
        const auto offset = int(height() / 1.5) + remaining;
        // For bottom positions the toast starts that far above its target; for all other positions
        // it starts below.
        const auto below = settings().position >= BottomLeft && settings().position <= BottomRight;
        QDialog::move(target.x(), below ? target.y() - offset : target.y() + offset);
        moveTo(Move::Full, m_fadeInDuration);
    }

    // Opacity is set to zero before the window appears, so it never shows at full opacity for a
    // frame.
    m_opacityEffect->setOpacity(0.0);
    QDialog::show();
    m_opacityAnimation = new QPropertyAnimation(m_opacityEffect, "opacity", this);
    m_opacityAnimation->setDuration(m_fadeInDuration);
    m_opacityAnimation->setStartValue(0.0);
    m_opacityAnimation->setEndValue(1.0);
    m_opacityAnimation->start(QAbstractAnimation::DeleteWhenStopped);

    if (parentWidget() != nullptr) {
        parentWidget()->window()->activateWindow();
    }

    // Re-places every toast on screen, this one included; moveTo returns early when the slide that
    // is running already ends at the target.
    moveShownToasts(Move::Full);
}

void Toast::updateStyleSheets()
{
    m_notification->setStyleSheet(QStringLiteral("background: %1;border-radius: %2px; ")
                                      .arg(m_backgroundColor.name())
                                      .arg(m_borderRadius));
    m_durationBar->setStyleSheet(QStringLiteral("background: rgba(%1, %2, %3, 100);border-radius: %4px;")
                                     .arg(m_durationBarColor.red())
                                     .arg(m_durationBarColor.green())
                                     .arg(m_durationBarColor.blue())
                                     .arg(m_borderRadius));
    // The chunk's bottom-right corner is rounded only when the duration is 0, and 0 is the case in
    // which the chunk never narrows.
    m_durationBarChunk->setStyleSheet(
        QStringLiteral("background: rgba(%1, %2, %3, 255);border-bottom-left-radius: %4px; "
                       "border-bottom-right-radius: %5px;")
            .arg(m_durationBarColor.red())
            .arg(m_durationBarColor.green())
            .arg(m_durationBarColor.blue())
            .arg(m_borderRadius)
            .arg(m_duration == 0 ? m_borderRadius : 0));
    m_iconSeparator->setStyleSheet(QStringLiteral("background: %1;").arg(m_iconSeparatorColor.name()));
    m_titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(m_titleColor.name()));
    m_textLabel->setStyleSheet(QStringLiteral("color: %1;").arg(m_textColor.name()));
}

void Toast::layOut()
{
    updateStyleSheets();

    // Empty strings measure as zero size, so a missing title or text takes no room.
    const auto titleSize = measure(m_titleFont, m_title);
    const auto textSize = measure(m_textFont, m_text);
    // The text column is one pixel wider than the wider of the two lines.
    const auto textAreaWidth = qMax(titleSize.width(), textSize.width()) + 1;
    const auto titleAndText = !m_title.isEmpty() && !m_text.isEmpty();
    const auto sectionSpacing = titleAndText ? m_textSectionSpacing : 0;

    const auto& tm = m_textSectionMargins;
    const auto& im = m_iconMargins;
    const auto& ism = m_iconSectionMargins;
    const auto& cm = m_closeButtonMargins;
    const auto separatorWidth = m_showIconSeparator ? m_iconSeparatorWidth : 0;

    const auto textSectionHeight = tm.top() + titleSize.height() + sectionSpacing + textSize.height() + tm.bottom();
    QSize iconSection;
    if (m_showIcon) {
        iconSection = {ism.left() + im.left() + m_iconSize.width() + im.right() + separatorWidth + ism.right(),
                       ism.top() + im.top() + m_iconSize.height() + im.bottom() + ism.bottom()};
    }
    const auto closeSectionWidth = m_showCloseButton ? cm.left() + m_closeButtonSize.width() + cm.right() : 0;
    // Close button margins count towards the height even when the button is hidden.
    const auto closeSectionHeight = cm.top() + (m_showCloseButton ? m_closeButtonSize.height() : 0) + cm.bottom();
    const auto barHeight = m_showDurationBar ? DurationBarHeight : 0;

    const auto width = m_margins.left() + iconSection.width() + tm.left() + textAreaWidth + tm.right() +
                       closeSectionWidth + m_margins.right();
    // The panel is as tall as its tallest section. For example, a text section of 50 pixels, an
    // icon section of 40 and a close section of 30 give a content height of 50.
    const auto content = qMax(textSectionHeight, qMax(iconSection.height(), closeSectionHeight));
    const auto height = m_margins.top() + content + m_margins.bottom() + barHeight;

    // The window is 2 × ShadowWidth larger than the panel in each dimension, to hold the shadow.
    setFixedSize(width + 2 * ShadowWidth, height + 2 * ShadowWidth);
    m_notification->setFixedSize(width, height);
    m_notification->move(ShadowWidth, ShadowWidth);
    for (int k = 1; k <= m_dropShadowLayers.size(); ++k) {
        auto layer = m_dropShadowLayers.at(k - 1);
        // Layer k is width + 12 − 2k wide and is placed at (k−1, k−1). So layer 1 is width + 10 at
        // (0, 0) and fills the window, and layer 5 is width + 2 at (4, 4), one pixel beyond the
        // panel on each side.
        layer->setFixedSize(width + 12 - 2 * k, height + 12 - 2 * k);
        layer->move(k - 1, k - 1);
    }

    if (m_showIcon) {
        const auto iconX = m_margins.left() + ism.left() + im.left();
        // The icon is centred vertically within the content height.
        m_iconWidget->move(iconX, m_margins.top() + ism.top() + im.top() + (content - iconSection.height()) / 2);
        // The separator takes the height of the text section.
        m_iconSeparator->setFixedSize(separatorWidth, textSectionHeight);
        m_iconSeparator->move(iconX + m_iconSize.width() + im.right(), m_margins.top() + ism.top());
        m_iconWidget->show();
        m_iconSeparator->show();
    } else {
        m_iconWidget->hide();
        m_iconSeparator->hide();
    }

    const auto textX = m_margins.left() + iconSection.width() + tm.left();
    auto titleY = m_margins.top() + tm.top() + (content - textSectionHeight) / 2;
    auto textY = titleY + titleSize.height() + sectionSpacing;
    // A single label is centred in the whole panel, bar excluded, rather than within the text
    // section.
    if (!m_title.isEmpty() && m_text.isEmpty()) {
        titleY = (height - titleSize.height() - barHeight) / 2;
    } else if (m_title.isEmpty() && !m_text.isEmpty()) {
        textY = (height - textSize.height() - barHeight) / 2;
    }
    m_titleLabel->setFixedSize(textAreaWidth, titleSize.height());
    m_titleLabel->move(textX, titleY);
    m_textLabel->setFixedSize(textAreaWidth, textSize.height());
    m_textLabel->move(textX, textY);

    if (m_showCloseButton) {
        const auto buttonHeight = m_closeButtonSize.height();
        int buttonY = 0;
        switch (m_closeButtonAlignment) {
        case Top:
            buttonY = m_margins.top() + cm.top();
            break;
        case Middle:
            buttonY = (height - buttonHeight - barHeight) / 2;
            break;
        case Bottom:
            // Measured up from the bottom of the panel, above the bar and the bottom margins.
            buttonY = height - buttonHeight - m_margins.bottom() - cm.bottom() - barHeight;
            break;
        }
        // Right-aligned against the right margins.
        m_closeButton->move(width - m_closeButtonSize.width() - cm.right() - m_margins.right(), buttonY);
        m_closeButton->show();
    } else {
        m_closeButton->hide();
    }

    // The bar is always laid out, with the chunk reset to full width, and then shown or hidden
    // according to the flag.
    m_durationBarContainer->setFixedSize(width, DurationBarHeight);
    m_durationBarContainer->move(0, height - DurationBarHeight);
    m_durationBar->setFixedSize(width, DurationBarHeight);
    m_durationBarChunk->setFixedSize(width, DurationBarHeight);
    m_durationBarContainer->setVisible(m_showDurationBar);
}

// Rules in order: a fixed screen; then the primary screen if always-on-main is set or the toast
// has no parent; then the one screen the parent overlaps; otherwise the primary screen.
QScreen* Toast::targetScreen() const
{
    if (settings().fixedScreen) {
        return settings().fixedScreen;
    }
    const auto parent = parentWidget();
    if (settings().alwaysOnMainScreen || parent == nullptr) {
        return QGuiApplication::primaryScreen();
    }
    // The parent's rectangle in global coordinates, for comparing against screen geometry.
    const QRect parentGeometry(parent->mapToGlobal(QPoint(0, 0)), parent->size());
    QScreen* found = nullptr;
    for (auto screen : QGuiApplication::screens()) {
        if (screen->geometry().intersects(parentGeometry)) {
            if (found != nullptr) {
                // Spread over more than one: the primary screen is as good a guess as any.
                return QGuiApplication::primaryScreen();
            }
            found = screen;
        }
    }
    return found ? found : QGuiApplication::primaryScreen();
}

QPoint Toast::targetPosition() const
{
    const auto screen = targetScreen();
    // With no screen the geometry is an empty rectangle at the origin.
    const auto geometry = screen ? screen->geometry() : QRect();
    const auto x = geometry.x();
    const auto y = geometry.y();
    const auto w = geometry.width();
    const auto h = geometry.height();

    int stack = 0;
    // Each toast ahead of this one in the list adds its panel height plus the spacing. For
    // example, two 80-pixel toasts ahead with a spacing of 10 give a stack of 180.
    for (auto toast : std::as_const(shownToasts())) {
        if (toast == this) {
            break;
        }
        stack += toast->m_notification->height() + settings().spacing;
    }

    const auto pw = m_notification->width();
    const auto ph = m_notification->height();
    const auto& s = settings();
    switch (s.position) {
    case BottomLeft:
        // ShadowWidth is subtracted because the panel sits that far inside the window, so it is
        // the panel, not the window, that lands at the offset.
        return {x + s.offsetX - ShadowWidth, y + h - ph - s.offsetY - stack - ShadowWidth};
    case BottomMiddle:
        return {x + w / 2 - pw / 2 - ShadowWidth, y + h - ph - s.offsetY - stack - ShadowWidth};
    case BottomRight:
        // For example, on a 1920 × 1080 screen at the origin, with a 300 × 80 panel, offsets of 20
        // and 45 and an empty stack: x = 1920 − 300 − 20 − 5 = 1595 and y = 1080 − 80 − 45 − 5 =
        // 950.
        return {x + w - pw - s.offsetX - ShadowWidth, y + h - ph - s.offsetY - stack - ShadowWidth};
    case TopLeft:
        return {x + s.offsetX - ShadowWidth, y + s.offsetY + stack - ShadowWidth};
    case TopMiddle:
        return {x + w / 2 - pw / 2 - ShadowWidth, y + s.offsetY + stack - ShadowWidth};
    case TopRight:
        return {x + w - pw - s.offsetX - ShadowWidth, y + s.offsetY + stack - ShadowWidth};
    case Center:
        return {x + w / 2 - pw / 2 - ShadowWidth, y + h / 2 - ph / 2 + stack - ShadowWidth};
    }
    // Reached only for a value outside the listed positions.
    return {-ShadowWidth, -ShadowWidth};
}

void Toast::moveTo(Move move, int duration)
{
    // Where the toast is heading already counts as where it is, so a horizontal move during a
    // vertical one keeps the vertical destination, and the other way round.
    auto destination = pos();
    if (m_positionAnimation && m_positionAnimation->state() == QAbstractAnimation::Running) {
        destination = m_positionAnimation->endValue().toPoint();
    }
    const auto target = targetPosition();
    switch (move) {
    case Move::Full:
        destination = target;
        break;
    case Move::Horizontal:
        destination.setX(target.x());
        break;
    case Move::Vertical:
        destination.setY(target.y());
        break;
    }

    if (m_positionAnimation && m_positionAnimation->state() == QAbstractAnimation::Running) {
        // Already heading there, so the running animation is left alone rather than restarted.
        if (m_positionAnimation->endValue().toPoint() == destination) {
            return;
        }
        m_positionAnimation->stop();
    }
    // Nothing moves if the toast is already at the destination and no animation is running.
    if (pos() == destination) {
        return;
    }
    // Each move builds a fresh animation that deletes itself when it stops.
    m_positionAnimation = new QPropertyAnimation(this, "pos", this);
    m_positionAnimation->setDuration(duration);
    m_positionAnimation->setStartValue(pos());
    m_positionAnimation->setEndValue(destination);
    m_positionAnimation->start(QAbstractAnimation::DeleteWhenStopped);
}
