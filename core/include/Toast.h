#pragma once

#include <QColor>
#include <QDialog>
#include <QPropertyAnimation>
#include <QVariantAnimation>

#include "CorlanCoreExport.h"

class QLabel;
class QToolButton;

// A short notification in a frameless window at the bottom right of the screen. Only a few are on
// screen at once; the others wait in line and follow as shown ones close. A toast deletes itself
// once it has closed. Its setters take effect only before it is shown.
class CORLAN_CORE_EXPORT Toast : public QDialog
{
    Q_OBJECT
public:
    enum class Preset {
        Success,
        Warning,
        Error,
        Information
    };
    Q_ENUM(Preset)

    static constexpr int DefaultDuration = 5000;
    static constexpr int DefaultMaximumOnScreen = 3;

    explicit Toast(QWidget* parent = nullptr);
    ~Toast() override;

    void setTitle(const QString& title);
    void setText(const QString& text);
    void applyPreset(Preset preset);
    // Milliseconds until the toast hides itself; 0 keeps it until hide() is called.
    void setDuration(int duration);

    // Shows the toast, or puts it in line when the screen already holds the most toasts allowed.
    void show();
    // Fades the toast out and deletes it; a toast still in line leaves it and is deleted at once.
    void hide();

    QString title() const;
    QString text() const;

    int duration() const
    {
        return m_duration;
    }

    static void setMaximumOnScreen(int count);
    static int maximumOnScreen();
    static int onScreenCount();
    static int waitingCount();

protected:
    // A toast asked to close (by the window system, or as the application quits) goes at once.
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    enum class State {
        New,
        Waiting,
        Shown,
        FadingOut
    };

    struct Colors;
    static const Colors& colors();

    void applyColorScheme();
    void showNow();
    static void arrange();
    static void showNextWaiting();

    QLabel* m_iconLabel;
    QWidget* m_iconSeparator;
    QLabel* m_titleLabel;
    QLabel* m_textLabel;
    QToolButton* m_closeButton;
    QColor m_backgroundColor;
    QColor m_accentColor;
    bool m_durationBarVisible{false};
    int m_duration{DefaultDuration};
    State m_state{State::New};
    QVariantAnimation m_remainingTime;
    QPropertyAnimation m_fade;
};
