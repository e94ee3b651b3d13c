#pragma once

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QMargins>
#include <QPixmap>
#include <QPointer>

#include "CorlanCoreExport.h"

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QScreen;
class QTimer;

// A short notification in a frameless window at a corner, edge or the centre of the screen: a
// rounded panel with an optional icon, a title, a text, a close button and a bar counting down the
// time left. Only a few toasts are on screen at once; the others wait in line and follow as shown
// ones close. Create it with new: it deletes itself once it has closed. Its setters take effect only
// before it is shown.
class CORLAN_CORE_EXPORT Toast : public QDialog
{
    Q_OBJECT
public:
    enum Preset {
        Success,
        Warning,
        Error,
        Information
    };
    Q_ENUM(Preset)

    enum Position {
        BottomLeft,
        BottomMiddle,
        BottomRight,
        TopLeft,
        TopMiddle,
        TopRight,
        Center
    };
    Q_ENUM(Position)

    enum ButtonAlignment {
        Top,
        Middle,
        Bottom
    };
    Q_ENUM(ButtonAlignment)

    static constexpr int DefaultDuration = 5000;
    static constexpr int DefaultMaximumOnScreen = 3;
    static constexpr int DefaultSpacing = 10;
    static constexpr int DefaultOffsetX = 20;
    static constexpr int DefaultOffsetY = 45;
    static constexpr Position DefaultPosition = BottomRight;

    explicit Toast(QWidget* parent = nullptr);
    ~Toast() override;

    // What the toast shows and how long; each setter is ignored once the toast has been shown.
    int duration() const { return m_duration; }
    void setDuration(int duration);
    bool isShowDurationBar() const { return m_showDurationBar; }
    void setShowDurationBar(bool enabled);
    QString title() const { return m_title; }
    void setTitle(const QString& title);
    QString text() const { return m_text; }
    void setText(const QString& text);

    QPixmap icon() const { return m_icon; }
    void setIcon(const QPixmap& icon);
    void setIcon(Preset preset);
    bool isShowIcon() const { return m_showIcon; }
    void setShowIcon(bool enabled);
    QSize iconSize() const { return m_iconSize; }
    void setIconSize(const QSize& size);
    bool isShowIconSeparator() const { return m_showIconSeparator; }
    void setShowIconSeparator(bool enabled);
    int iconSeparatorWidth() const { return m_iconSeparatorWidth; }
    void setIconSeparatorWidth(int width);

    QPixmap closeButtonIcon() const { return m_closeButtonIcon; }
    void setCloseButtonIcon(const QPixmap& icon);
    void setCloseButtonIcon(Preset preset);
    bool isShowCloseButton() const { return m_showCloseButton; }
    void setShowCloseButton(bool enabled);
    QSize closeButtonIconSize() const { return m_closeButtonIconSize; }
    void setCloseButtonIconSize(const QSize& size);
    QSize closeButtonSize() const { return m_closeButtonSize; }
    int closeButtonWidth() const { return m_closeButtonSize.width(); }
    int closeButtonHeight() const { return m_closeButtonSize.height(); }
    void setCloseButtonSize(const QSize& size);
    void setCloseButtonWidth(int width);
    void setCloseButtonHeight(int height);
    ButtonAlignment closeButtonAlignment() const { return m_closeButtonAlignment; }
    void setCloseButtonAlignment(ButtonAlignment alignment);

    int fadeInDuration() const { return m_fadeInDuration; }
    void setFadeInDuration(int duration);
    int fadeOutDuration() const { return m_fadeOutDuration; }
    void setFadeOutDuration(int duration);
    bool isResetDurationOnHover() const { return m_resetDurationOnHover; }
    void setResetDurationOnHover(bool enabled);
    bool isStayOnTop() const { return m_stayOnTop; }
    void setStayOnTop(bool enabled);
    int borderRadius() const { return m_borderRadius; }
    void setBorderRadius(int radius);

    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor& color);
    QColor titleColor() const { return m_titleColor; }
    void setTitleColor(const QColor& color);
    QColor textColor() const { return m_textColor; }
    void setTextColor(const QColor& color);
    QColor iconColor() const { return m_iconColor; }
    void setIconColor(const QColor& color);
    QColor iconSeparatorColor() const { return m_iconSeparatorColor; }
    void setIconSeparatorColor(const QColor& color);
    QColor closeButtonIconColor() const { return m_closeButtonIconColor; }
    void setCloseButtonIconColor(const QColor& color);
    QColor durationBarColor() const { return m_durationBarColor; }
    void setDurationBarColor(const QColor& color);

    QFont titleFont() const { return m_titleFont; }
    void setTitleFont(const QFont& font);
    QFont textFont() const { return m_textFont; }
    void setTextFont(const QFont& font);

    QMargins margins() const { return m_margins; }
    void setMargins(const QMargins& margins);
    void setMarginLeft(int margin);
    void setMarginTop(int margin);
    void setMarginRight(int margin);
    void setMarginBottom(int margin);
    QMargins iconMargins() const { return m_iconMargins; }
    void setIconMargins(const QMargins& margins);
    void setIconMarginLeft(int margin);
    void setIconMarginTop(int margin);
    void setIconMarginRight(int margin);
    void setIconMarginBottom(int margin);
    QMargins iconSectionMargins() const { return m_iconSectionMargins; }
    void setIconSectionMargins(const QMargins& margins);
    void setIconSectionMarginLeft(int margin);
    void setIconSectionMarginTop(int margin);
    void setIconSectionMarginRight(int margin);
    void setIconSectionMarginBottom(int margin);
    QMargins textSectionMargins() const { return m_textSectionMargins; }
    void setTextSectionMargins(const QMargins& margins);
    void setTextSectionMarginLeft(int margin);
    void setTextSectionMarginTop(int margin);
    void setTextSectionMarginRight(int margin);
    void setTextSectionMarginBottom(int margin);
    QMargins closeButtonMargins() const { return m_closeButtonMargins; }
    void setCloseButtonMargins(const QMargins& margins);
    void setCloseButtonMarginLeft(int margin);
    void setCloseButtonMarginTop(int margin);
    void setCloseButtonMarginRight(int margin);
    void setCloseButtonMarginBottom(int margin);
    int textSectionSpacing() const { return m_textSectionSpacing; }
    void setTextSectionSpacing(int spacing);

    // The preset's icon and colour, the light or dark colours of the current scheme, and the icon,
    // separator and duration bar switched on.
    void applyPreset(Preset preset);

    // Settings shared by every toast of the process; changing one moves the toasts on screen.
    static int maximumOnScreen();
    static void setMaximumOnScreen(int maximum);
    static int spacing();
    static void setSpacing(int spacing);
    static int offsetX();
    static int offsetY();
    static void setOffsetX(int offsetX);
    static void setOffsetY(int offsetY);
    static void setOffset(int offsetX, int offsetY);
    static bool isAlwaysOnMainScreen();
    static void setAlwaysOnMainScreen(bool enabled);
    static QScreen* fixedScreen();
    static void setFixedScreen(QScreen* screen);
    static Position position();
    static void setPosition(Position position);

    // Toasts on screen plus those waiting.
    static int count();
    static int visibleCount();
    static int queuedCount();
    static void showNextInQueue();
    // Back to the default settings; every toast on screen goes at once, and none waiting follows.
    static void reset();

Q_SIGNALS:
    // A shown toast has faded out and left the screen.
    void closed();

public Q_SLOTS:
    // Shows the toast, or puts it in line when the screen already holds the most toasts allowed.
    void show();
    // Fades the toast out, after which it deletes itself; a toast still in line leaves it.
    void hide();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    // A toast asked to close (by the window system, or as the application quits) goes at once.
    void closeEvent(QCloseEvent* event) override;

protected Q_SLOTS:
    void reject() override;

private Q_SLOTS:
    void hide_();
    void fadeOut();
    void updateDurationBar();
    void deleteAndShowNextInQueue();

private:
    enum class Move {
        Full,
        Horizontal,
        Vertical
    };

    static QPixmap presetIcon(int preset);
    static QPixmap recolored(const QPixmap& pixmap, const QColor& color);
    static void recolorButtonIcon(QPushButton* button, const QColor& color);
    static void moveShownToasts(Move move);

    bool isUsed() const { return m_used; }
    void showNow();
    void leaveShownList();
    void updateStyleSheets();
    void layOut();
    QPoint targetPosition() const;
    QScreen* targetScreen() const;
    void moveTo(Move move, int duration);

    QGraphicsOpacityEffect* m_opacityEffect;
    QLabel* m_notification;
    QList<QWidget*> m_dropShadowLayers;
    QPushButton* m_iconWidget;
    QWidget* m_iconSeparator;
    QLabel* m_titleLabel;
    QLabel* m_textLabel;
    QPushButton* m_closeButton;
    QWidget* m_durationBarContainer;
    QWidget* m_durationBar;
    QWidget* m_durationBarChunk;
    QTimer* m_durationTimer;
    QTimer* m_durationBarTimer;
    QPointer<QPropertyAnimation> m_opacityAnimation;
    QPointer<QPropertyAnimation> m_positionAnimation;

    int m_duration{DefaultDuration};
    bool m_showDurationBar{true};
    QString m_title;
    QString m_text;
    QPixmap m_icon;
    bool m_showIcon{false};
    QSize m_iconSize{18, 18};
    bool m_showIconSeparator{true};
    int m_iconSeparatorWidth{2};
    QPixmap m_closeButtonIcon;
    bool m_showCloseButton{true};
    QSize m_closeButtonIconSize{10, 10};
    QSize m_closeButtonSize{24, 24};
    ButtonAlignment m_closeButtonAlignment{Top};
    int m_fadeInDuration{250};
    int m_fadeOutDuration{250};
    bool m_resetDurationOnHover{true};
    bool m_stayOnTop{true};
    int m_borderRadius{0};
    QColor m_backgroundColor;
    QColor m_titleColor;
    QColor m_textColor;
    QColor m_iconColor;
    QColor m_iconSeparatorColor;
    QColor m_closeButtonIconColor;
    QColor m_durationBarColor;
    QFont m_titleFont;
    QFont m_textFont;
    QMargins m_margins{20, 18, 10, 18};
    QMargins m_iconMargins{0, 0, 15, 0};
    QMargins m_iconSectionMargins{0, 0, 15, 0};
    QMargins m_textSectionMargins{0, 0, 15, 0};
    QMargins m_closeButtonMargins{0, -8, 0, -8};
    int m_textSectionSpacing{8};

    int m_elapsedTime{0};
    bool m_fadingOut{false};
    bool m_used{false};
};
