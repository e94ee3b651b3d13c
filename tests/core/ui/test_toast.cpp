/*
 * Tests Toast, a notification window that queues behind a shared limit and stacks on the screen.
 * The stack settings are static and shared by all toasts: maximum on screen, spacing, offsets,
 * position and main-screen choice. For that reason cleanup calls Toast::reset and deletes every
 * leftover child of m_parent, so each test starts with no toasts. Positions are checked against
 * expectedPosition, which mirrors the stacking arithmetic, and sizes against panelSize's sums of
 * the default margins. QTRY waits cover animated moves, fades and deferred deletions.
 */
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include "TestEnvironment.h"
#include "Toast.h"

namespace
{

// Created on the heap because closed toasts are deleted later on their own. Title and text are set
// before show(), since setters are ignored once a toast is shown.
Toast* makeToast(QWidget* parent, const QString& title = QStringLiteral("Title"),
                 const QString& text = QStringLiteral("Text"))
{
    auto toast = new Toast(parent);
    toast->setTitle(title);
    toast->setText(text);
    return toast;
}

template <typename T = QWidget>
T* part(const Toast* toast, const char* name)
{
    // Asserts that the part exists. Q_ASSERT is compiled out when QT_NO_DEBUG is set, and a
    // missing part then comes back as nullptr.
    auto widget = toast->findChild<T*>(QLatin1String(name));
    Q_ASSERT(widget != nullptr);
    return widget;
}

QLabel* panel(const Toast* toast)
{
    // The visible panel inside the toast window. The window is 5 px larger on every side, so the
    // panel sits at (5, 5).
    return part<QLabel>(toast, "toast-notification");
}

QList<QTimer*> activeTimers(const Toast* toast)
{
    QList<QTimer*> active;
    // Counts the toast's running QTimer children. The tests expect two while a toast counts down,
    // and none while paused or with a zero duration.
    for (auto timer : toast->findChildren<QTimer*>()) {
        if (timer->isActive()) {
            active.append(timer);
        }
    }
    return active;
}

// The colour of the most opaque pixel of a button's icon.
QColor iconColor(const QPushButton* button)
{
    // Uses the most opaque pixel, because partly transparent edge pixels carry rounding in their
    // colour. On ties, the first such pixel found is kept.
    const auto image = button->icon().pixmap(button->iconSize()).toImage();
    QColor best;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const auto color = image.pixelColor(x, y);
            if (!best.isValid() || color.alpha() > best.alpha()) {
                best = color;
            }
        }
    }
    return best;
}

// Where the table of positions puts the index-th toast of a stack whose panels all have the size
// of the given one, on the primary screen.
QPoint expectedPosition(Toast::Position position, const QSize& panelSize, int index)
{
    // Worked example for BottomRight, index 1, a 300 by 80 panel and the defaults (spacing 10,
    // offsets 20 and 45): x = 800 - 300 - 20 - 5 = 475, stack = 90, y = 800 - 80 - 45 - 90 - 5 =
    // 580. The constant 5 is the margin between window and panel, so the result is the window's
    // position.
    const auto screen = QGuiApplication::primaryScreen()->geometry();
    const auto stack = index * (panelSize.height() + Toast::spacing());
    const auto pw = panelSize.width();
    const auto ph = panelSize.height();
    const auto left = screen.x() + Toast::offsetX() - 5;
    const auto middle = screen.x() + screen.width() / 2 - pw / 2 - 5;
    const auto right = screen.x() + screen.width() - pw - Toast::offsetX() - 5;
    // Bottom positions stack upwards by subtracting the stack offset; top and centre positions
    // stack downwards by adding it.
    const auto bottom = screen.y() + screen.height() - ph - Toast::offsetY() - stack - 5;
    const auto top = screen.y() + Toast::offsetY() + stack - 5;
    switch (position) {
    case Toast::BottomLeft:
        return {left, bottom};
    case Toast::BottomMiddle:
        return {middle, bottom};
    case Toast::BottomRight:
        return {right, bottom};
    case Toast::TopLeft:
        return {left, top};
    case Toast::TopMiddle:
        return {middle, top};
    case Toast::TopRight:
        return {right, top};
    case Toast::Center:
        return {middle, screen.y() + screen.height() / 2 - ph / 2 + stack - 5};
    }
    // Reached only for values outside the enum: the window position whose panel would sit at the
    // screen origin.
    return {-5, -5};
}

QSize measured(const QFont& font, const QString& text)
{
    // An empty string gives QSize(), whose width and height are -1, and panelSize uses those
    // values in its sums as they are. Otherwise the result is the text's bounding size in that
    // font, with line breaks honoured.
    return text.isEmpty() ? QSize() : QFontMetrics(font).boundingRect(QRect(), 0, text).size();
}

}

class ToastTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The offscreen platform's one screen; the positions below are computed on it.
        QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 800));
    }

    void cleanup()
    {
        // Restores the static settings and, as resetRestoresTheDefaults shows, drops every toast.
        Toast::reset();
        // Runs pending deferred deletions now, so toasts already scheduled for deletion are gone
        // before the remaining direct children are deleted here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        qDeleteAll(m_parent.findChildren<Toast*>(Qt::FindDirectChildrenOnly));
        // Each test has to leave no toast behind, because the next one counts from zero.
        QCOMPARE(Toast::count(), 0);
    }

    void defaults()
    {
        Toast toast(&m_parent);
        QCOMPARE(toast.duration(), 5000);
        QVERIFY(toast.isShowDurationBar());
        QVERIFY(!toast.isShowIcon());
        QCOMPARE(toast.iconSize(), QSize(18, 18));
        QCOMPARE(toast.iconSeparatorWidth(), 2);
        QVERIFY(toast.isShowCloseButton());
        QCOMPARE(toast.closeButtonIconSize(), QSize(10, 10));
        QCOMPARE(toast.closeButtonSize(), QSize(24, 24));
        QCOMPARE(toast.closeButtonAlignment(), Toast::Top);
        QCOMPARE(toast.fadeInDuration(), 250);
        QCOMPARE(toast.fadeOutDuration(), 250);
        QVERIFY(toast.isResetDurationOnHover());
        QVERIFY(toast.isStayOnTop());
        QCOMPARE(toast.borderRadius(), 0);
        QCOMPARE(toast.backgroundColor(), QColor(QStringLiteral("#E7F4F9")));
        QCOMPARE(toast.iconColor(), QColor(QStringLiteral("#5C5C5C")));
        QCOMPARE(toast.titleFont().weight(), QFont::Bold);
        QCOMPARE(toast.margins(), QMargins(20, 18, 10, 18));
        QCOMPARE(toast.closeButtonMargins(), QMargins(0, -8, 0, -8));
        QCOMPARE(toast.textSectionSpacing(), 8);
        QVERIFY(!toast.icon().isNull());
        QVERIFY(!toast.closeButtonIcon().isNull());

        // One side of a margin alone.
        toast.setMarginLeft(30);
        toast.setCloseButtonMarginTop(-4);
        toast.setIconSectionMarginBottom(3);
        toast.setCloseButtonWidth(30);
        QCOMPARE(toast.margins(), QMargins(30, 18, 10, 18));
        QCOMPARE(toast.closeButtonMargins(), QMargins(0, -4, 0, -8));
        // Only the bottom moved, to 3; the right margin of 15 is the icon section's own default.
        QCOMPARE(toast.iconSectionMargins(), QMargins(0, 0, 15, 3));
        QCOMPARE(toast.closeButtonSize(), QSize(30, 24));

        const auto flags = toast.windowFlags();
        QVERIFY(flags.testFlag(Qt::Tool));
        QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
        QVERIFY(flags.testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(toast.testAttribute(Qt::WA_TranslucentBackground));
        // Turning stay-on-top off removes the window hint again.
        toast.setStayOnTop(false);
        QVERIFY(!toast.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // Five drop-shadow layers, numbered from 1.
        for (int layer = 1; layer <= 5; ++layer) {
            QVERIFY(toast.findChild<QWidget*>(QStringLiteral("toast-drop-shadow-layer-%1").arg(layer)));
        }

        // The shared static defaults, which cleanup's Toast::reset restores after every test.
        QCOMPARE(Toast::maximumOnScreen(), 3);
        QCOMPARE(Toast::spacing(), 10);
        QCOMPARE(Toast::offsetX(), 20);
        QCOMPARE(Toast::offsetY(), 45);
        QCOMPARE(Toast::position(), Toast::BottomRight);
        QVERIFY(!Toast::isAlwaysOnMainScreen());
        QCOMPARE(Toast::fixedScreen(), nullptr);
    }

    void presets_data()
    {
        QTest::addColumn<int>("preset");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("closeIcon");
        const QColor light(QStringLiteral("#E7F4F9"));
        const QColor dark(QStringLiteral("#292929"));
        const QColor black(QStringLiteral("#000000"));
        const QColor grey(QStringLiteral("#C9C9C9"));
        QTest::newRow("success") << int(Toast::Success) << false << QColor(QStringLiteral("#3E9141")) << light << black;
        QTest::newRow("warning") << int(Toast::Warning) << false << QColor(QStringLiteral("#E8B849")) << light << black;
        QTest::newRow("error") << int(Toast::Error) << false << QColor(QStringLiteral("#BA2626")) << light << black;
        QTest::newRow("information") << int(Toast::Information) << false << QColor(QStringLiteral("#007FFF")) << light
                                     << black;
        QTest::newRow("error, dark") << int(Toast::Error) << true << QColor(QStringLiteral("#BA2626")) << dark << grey;
        // Outside the presets only the colour scheme changes.
        QTest::newRow("unknown, dark") << 7 << true << QColor(QStringLiteral("#5C5C5C")) << dark << grey;
    }

    void presets()
    {
        QFETCH(int, preset);
        QFETCH(bool, dark);
        QFETCH(QColor, color);
        QFETCH(QColor, background);
        QFETCH(QColor, closeIcon);

        // The dark palette is set before the toast is built and restored right after the preset.
        // Both construction and applyPreset therefore see the dark colours, while later rows and
        // tests see the original palette.
        const auto palette = QGuiApplication::palette();
        if (dark) {
            auto darkPalette = palette;
            darkPalette.setColor(QPalette::Window, Qt::black);
            darkPalette.setColor(QPalette::WindowText, Qt::white);
            QGuiApplication::setPalette(darkPalette);
        }
        Toast toast(&m_parent);
        toast.applyPreset(Toast::Preset(preset));
        QGuiApplication::setPalette(palette);

        QCOMPARE(toast.iconColor(), color);
        QCOMPARE(toast.durationBarColor(), color);
        QCOMPARE(toast.backgroundColor(), background);
        QCOMPARE(toast.closeButtonIconColor(), closeIcon);
        QVERIFY(toast.isShowIcon());
        QVERIFY(toast.isShowIconSeparator());
        QVERIFY(toast.isShowDurationBar());

        // The icon is recoloured to the preset colour at full opacity. The close button is
        // compared on red, green and blue only.
        const auto icon = iconColor(part<QPushButton>(&toast, "toast-icon-widget"));
        QCOMPARE(icon.rgb(), color.rgb());
        QCOMPARE(icon.alpha(), 255);
        QCOMPARE(iconColor(part<QPushButton>(&toast, "toast-close-button")).rgb(), closeIcon.rgb());
    }

    // Recolouring replaces red, green and blue and keeps every pixel's alpha.
    void recolouringKeepsOnlyAlpha()
    {
        QImage source(4, 1, QImage::Format_ARGB32);
        source.setPixel(0, 0, qRgba(10, 20, 30, 0));
        source.setPixel(1, 0, qRgba(200, 0, 0, 128));
        source.setPixel(2, 0, qRgba(0, 200, 0, 255));
        source.setPixel(3, 0, qRgba(0, 0, 200, 64));

        Toast toast(&m_parent);
        toast.setIconSize(QSize(4, 1));
        toast.setIcon(QPixmap::fromImage(source));
        const QColor color(200, 100, 50);
        toast.setIconColor(color);
        const auto button = part<QPushButton>(&toast, "toast-icon-widget");
        const auto image = button->icon().pixmap(QSize(4, 1)).toImage().convertToFormat(QImage::Format_ARGB32);
        // Starts at 1: pixel 0 is fully transparent, so premultiplication loses its colour and
        // only its alpha is checked.
        for (int x = 1; x < 4; ++x) {
            const auto pixel = image.pixel(x, 0);
            QCOMPARE(qAlpha(pixel), qAlpha(source.pixel(x, 0)));
            // Pixmaps keep colours premultiplied, which rounds faint ones a little.
            QVERIFY(qAbs(qRed(pixel) - color.red()) <= 3);
            QVERIFY(qAbs(qGreen(pixel) - color.green()) <= 3);
            QVERIFY(qAbs(qBlue(pixel) - color.blue()) <= 3);
        }
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    }

    // Three on screen stacked upwards from the bottom right, 10 px apart; the fourth waits and
    // follows fadeInDuration after one has closed.
    void fourToastsWithTheDefaults()
    {
        QList<QPointer<Toast>> toasts;
        for (int i = 0; i < 4; ++i) {
            toasts.append(makeToast(&m_parent, QStringLiteral("Toast %1").arg(i)));
            toasts.last()->show();
        }
        QCOMPARE(Toast::visibleCount(), 3);
        QCOMPARE(Toast::queuedCount(), 1);
        QCOMPARE(Toast::count(), 4);
        QVERIFY(!toasts[3]->isVisible());

        const auto size = panel(toasts[0])->size();
        for (int i = 0; i < 3; ++i) {
            QVERIFY(toasts[i]->isVisible());
            QCOMPARE(panel(toasts[i])->size(), size);
            QTRY_COMPARE(toasts[i]->pos(), expectedPosition(Toast::BottomRight, size, i));
        }
        for (int i = 0; i < 2; ++i) {
            const auto lower = panel(toasts[i])->geometry().translated(toasts[i]->pos());
            const auto upper = panel(toasts[i + 1])->geometry().translated(toasts[i + 1]->pos());
            // QRect::bottom is top + height - 1, hence the + 1 to get the gap in whole pixels.
            QCOMPARE(lower.top() - (upper.bottom() + 1), 10);
        }

        // The spy and the timer start are attached before hiding, so both the close signal and the
        // moment it fires are caught.
        QSignalSpy closed(toasts[1], &Toast::closed);
        QElapsedTimer sinceClosed;
        connect(toasts[1], &Toast::closed, this, [&sinceClosed]() { sinceClosed.start(); });
        toasts[1]->hide();
        QTRY_COMPARE(closed.size(), 1);
        QCOMPARE(Toast::visibleCount(), 2);
        QVERIFY(!toasts[3]->isVisible());
        // The queued fourth toast appears only after a delay, which is checked next against the
        // 250 ms fadeInDuration.
        QTRY_VERIFY(toasts[3]->isVisible());
        // Timers may fire a little early, never much.
        QVERIFY2(sinceClosed.elapsed() >= 200, qPrintable(QString::number(sinceClosed.elapsed())));
        // The hidden toast is deleted afterwards, not at once.
        QTRY_VERIFY(toasts[1].isNull());
        QCOMPARE(Toast::visibleCount(), 3);
        QCOMPARE(Toast::queuedCount(), 0);

        // The gap has closed; the newcomer is on top.
        QTRY_COMPARE(toasts[0]->pos(), expectedPosition(Toast::BottomRight, size, 0));
        QTRY_COMPARE(toasts[2]->pos(), expectedPosition(Toast::BottomRight, size, 1));
        QTRY_COMPARE(toasts[3]->pos(), expectedPosition(Toast::BottomRight, size, 2));
    }

    void settingsMoveTheShownToasts_data()
    {
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("change");
        QTest::newRow("position top left") << int(Toast::TopLeft) << QStringLiteral("position");
        QTest::newRow("position centre") << int(Toast::Center) << QStringLiteral("position");
        QTest::newRow("position bottom middle") << int(Toast::BottomMiddle) << QStringLiteral("position");
        QTest::newRow("spacing") << int(Toast::BottomRight) << QStringLiteral("spacing");
        QTest::newRow("offset x") << int(Toast::BottomRight) << QStringLiteral("offsetX");
        QTest::newRow("offset") << int(Toast::BottomRight) << QStringLiteral("offset");
    }

    // Both shown toasts move, the older one first in the stack.
    void settingsMoveTheShownToasts()
    {
        QFETCH(int, position);
        QFETCH(QString, change);

        auto older = makeToast(&m_parent);
        auto newer = makeToast(&m_parent);
        older->show();
        newer->show();
        const auto size = panel(older)->size();
        // Waits until the newer toast has slid into its place before the setting changes.
        QTRY_COMPARE(newer->pos(), expectedPosition(Toast::BottomRight, size, 1));
        const auto before = newer->pos();

        // Each row changes one static setting while two toasts are shown. expectedPosition reads
        // the new values, so the same call gives the new targets.
        if (change == QLatin1String("position")) {
            Toast::setPosition(Toast::Position(position));
        } else if (change == QLatin1String("spacing")) {
            Toast::setSpacing(30);
        } else if (change == QLatin1String("offsetX")) {
            Toast::setOffsetX(100);
        } else {
            Toast::setOffset(60, 80);
        }
        QTRY_COMPARE(older->pos(), expectedPosition(Toast::Position(position), size, 0));
        QTRY_COMPARE(newer->pos(), expectedPosition(Toast::Position(position), size, 1));
        // Spacing 30 changes only the vertical stacking, and offset X 100 only the horizontal
        // place, so the other coordinate of the newer toast stays as it was.
        if (change == QLatin1String("spacing")) {
            QCOMPARE(newer->x(), before.x());
        } else if (change == QLatin1String("offsetX")) {
            QCOMPARE(newer->y(), before.y());
        }
    }

    void slideInStartsBeyondThePreviousToastsTravel_data()
    {
        QTest::addColumn<int>("position");
        QTest::newRow("bottom right") << int(Toast::BottomRight);
        QTest::newRow("top left") << int(Toast::TopLeft);
    }

    // The first toast is put in place; each later one starts ⌊window height / 1.5⌋ away from its
    // place, plus what the one before still has to travel.
    void slideInStartsBeyondThePreviousToastsTravel()
    {
        QFETCH(int, position);
        Toast::setPosition(Toast::Position(position));
        // Relies on the bottom positions coming first in the enum, up to BottomRight. Bottom
        // toasts start above their place and top ones below it.
        const auto sign = position <= Toast::BottomRight ? -1 : 1;

        QList<Toast*> toasts;
        for (int i = 0; i < 3; ++i) {
            toasts.append(makeToast(&m_parent));
        }
        toasts[0]->show();
        const auto size = panel(toasts[0])->size();
        // For a window 100 px high, slide is 66. The third toast then starts 132 px from its
        // place: its own 66 plus the 66 the second still has to travel.
        const auto slide = int(toasts[0]->height() / 1.5);
        // The first toast is checked without waiting, since it is put in place at once.
        QCOMPARE(toasts[0]->pos(), expectedPosition(Toast::Position(position), size, 0));

        toasts[1]->show();
        const auto second = expectedPosition(Toast::Position(position), size, 1);
        QCOMPARE(toasts[1]->pos(), second + QPoint(0, sign * slide));
        toasts[2]->show();
        const auto third = expectedPosition(Toast::Position(position), size, 2);
        QCOMPARE(toasts[2]->pos(), third + QPoint(0, sign * 2 * slide));

        QTRY_COMPARE(toasts[1]->pos(), second);
        QTRY_COMPARE(toasts[2]->pos(), third);
    }

    void raisingTheMaximumShowsQueuedToastsAtOnce()
    {
        QList<Toast*> toasts;
        for (int i = 0; i < 6; ++i) {
            toasts.append(makeToast(&m_parent));
            toasts.last()->show();
        }
        QCOMPARE(Toast::visibleCount(), 3);
        QCOMPARE(Toast::queuedCount(), 3);

        // Raising the limit shows queued toasts at once, in queue order, without waiting for one
        // to close.
        Toast::setMaximumOnScreen(5);
        QCOMPARE(Toast::visibleCount(), 5);
        QCOMPARE(Toast::queuedCount(), 1);
        QVERIFY(toasts[3]->isVisible());
        QVERIFY(toasts[4]->isVisible());
        QVERIFY(!toasts[5]->isVisible());

        // Lowering it hides nobody.
        Toast::setMaximumOnScreen(2);
        QCOMPARE(Toast::visibleCount(), 5);
        QCOMPARE(Toast::queuedCount(), 1);
    }

    void durationZeroStaysUntilHidden()
    {
        QPointer<Toast> toast = makeToast(&m_parent);
        // Duration 0 starts no timer, so the toast stays and its bar remains full.
        toast->setDuration(0);
        toast->setBorderRadius(6);
        toast->show();
        QVERIFY(activeTimers(toast).isEmpty());
        QTest::qWait(100);
        QVERIFY(toast->isVisible());
        QVERIFY(activeTimers(toast).isEmpty());
        const auto chunk = part(toast, "toast-duration-bar-chunk");
        QCOMPARE(chunk->width(), panel(toast)->width());
        // With border radius 6, the full bar rounds both bottom corners.
        QVERIFY(chunk->styleSheet().contains(QLatin1String("border-bottom-left-radius: 6px; "
                                                           "border-bottom-right-radius: 6px;")));

        toast->hide();
        // Hiding still deletes it, later.
        QTRY_VERIFY(toast.isNull());
        QCOMPARE(Toast::visibleCount(), 0);
    }

    void durationHidesTheToast()
    {
        QPointer<Toast> toast = makeToast(&m_parent);
        toast->setDuration(100);
        toast->applyPreset(Toast::Success);
        QSignalSpy closed(toast, &Toast::closed);
        toast->show();
        // Two timers run while the toast counts down.
        QCOMPARE(activeTimers(toast).size(), 2);
        QTRY_COMPARE(closed.size(), 1);
        // By the time closed has fired, the toast no longer counts as visible; deletion follows.
        QCOMPARE(Toast::visibleCount(), 0);
        QTRY_VERIFY(toast.isNull());
    }

    void hoveringRestoresTheFullBar()
    {
        auto toast = makeToast(&m_parent);
        toast->show();
        const auto chunk = part(toast, "toast-duration-bar-chunk");
        const auto full = panel(toast)->width();
        // Waits until the bar has shrunk, so that its restoration can be seen.
        QTRY_VERIFY(chunk->width() < full);

        // A synthetic enter event sent straight to the toast stands in for the mouse. Hovering
        // stops both timers and refills the bar.
        QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), toast->mapToGlobal(QPointF(10, 10)));
        QCoreApplication::sendEvent(toast, &enter);
        QCOMPARE(chunk->width(), full);
        QVERIFY(activeTimers(toast).isEmpty());
        // 50 ms later the bar is still full, which shows the countdown really paused.
        QTest::qWait(50);
        QCOMPARE(chunk->width(), full);

        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(toast, &leave);
        // Leaving restarts both timers; the bar shrinks again while the toast stays shown.
        QCOMPARE(activeTimers(toast).size(), 2);
        QTRY_VERIFY(chunk->width() < full);
        QVERIFY(toast->isVisible());
    }

    void settersAreIgnoredOnceShown()
    {
        auto toast = makeToast(&m_parent);
        toast->show();
        const auto size = toast->size();
        toast->setTitle(QStringLiteral("A much longer title than before"));
        toast->setText(QStringLiteral("Other"));
        toast->setDuration(10);
        toast->setBackgroundColor(Qt::red);
        toast->applyPreset(Toast::Error);
        // Every setter after show() is ignored, applyPreset included, and the size stays the same.
        QCOMPARE(toast->title(), QStringLiteral("Title"));
        QCOMPARE(part<QLabel>(toast, "toast-title-label")->text(), QStringLiteral("Title"));
        QCOMPARE(toast->text(), QStringLiteral("Text"));
        QCOMPARE(toast->duration(), 5000);
        QCOMPARE(toast->backgroundColor(), QColor(QStringLiteral("#E7F4F9")));
        QVERIFY(!toast->isShowIcon());
        QCOMPARE(toast->size(), size);
    }

    void panelSize_data()
    {
        QTest::addColumn<bool>("icon");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("closeButton");
        QTest::addColumn<bool>("bar");
        QTest::addColumn<int>("alignment");
        // The alignment column covers Top, Middle and Bottom, and is used below as an index into
        // the close button's y values.
        QTest::newRow("title and text") << false << "A title" << "Some text" << true << true << int(Toast::Top);
        QTest::newRow("icon") << true << "A title" << "Some longer text" << true << true << int(Toast::Top);
        QTest::newRow("title only") << false << "Only a title" << "" << true << true << int(Toast::Middle);
        QTest::newRow("text only") << true << "" << "Only text" << true << true << int(Toast::Bottom);
        QTest::newRow("no close button") << true << "A title" << "Text" << false << true << int(Toast::Top);
        QTest::newRow("no bar") << false << "A title" << "Two\nlines" << true << false << int(Toast::Bottom);
    }

    void panelSize()
    {
        QFETCH(bool, icon);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(bool, closeButton);
        QFETCH(bool, bar);
        QFETCH(int, alignment);

        auto toast = makeToast(&m_parent, title, text);
        toast->setShowIcon(icon);
        toast->setShowCloseButton(closeButton);
        toast->setShowDurationBar(bar);
        toast->setCloseButtonAlignment(Toast::ButtonAlignment(alignment));
        toast->show();

        // The defaults: margins 20, 18, 10, 18; icon 18 with 15 right of it, separator 2, section
        // margin 15; text section margin 15 on the right; close button 24 with -8 above and below.
        const auto th = measured(toast->titleFont(), title);
        const auto xh = measured(toast->textFont(), text);
        // The 8 px text section spacing applies only when a title and a text are both present.
        const auto sp = !title.isEmpty() && !text.isEmpty() ? 8 : 0;
        // One extra pixel of width for the labels.
        const auto textArea = qMax(th.width(), xh.width()) + 1;
        const auto textSection = th.height() + sp + xh.height();
        // Icon 18, its 15 right margin, the 2 px separator and the 15 px section margin make 50
        // wide. Without an icon this is QSize(), which enters the sums as -1 wide and high.
        const QSize iconSection = icon ? QSize(18 + 15 + 2 + 15, 18) : QSize();
        const auto closeWidth = closeButton ? 24 : 0;
        // With its negative margins, the close button takes 24 - 8 - 8 = 8 px of height, and -16
        // without a button.
        const auto closeHeight = -8 + (closeButton ? 24 : 0) - 8;
        const auto barHeight = bar ? 4 : 0;
        // Example with icon and close button and textArea 101: w = 20 + 50 + 101 + 15 + 24 + 10 =
        // 220.
        const auto w = 20 + iconSection.width() + textArea + 15 + closeWidth + 10;
        const auto c = qMax(textSection, qMax(iconSection.height(), closeHeight));
        // The 18 px top and bottom margins and the 4 px duration bar are added to the tallest of
        // the three sections.
        const auto h = 18 + c + 18 + barHeight;

        QCOMPARE(panel(toast)->size(), QSize(w, h));
        // The panel sits 5 px inside the toast window on each side, making the window 10 px
        // larger.
        QCOMPARE(panel(toast)->pos(), QPoint(5, 5));
        QCOMPARE(toast->size(), QSize(w + 10, h + 10));
        for (int k = 1; k <= 5; ++k) {
            const auto layer = part(toast, qPrintable(QStringLiteral("toast-drop-shadow-layer-%1").arg(k)));
            // Layer k starts at (k - 1, k - 1) and shrinks by 2 px each step. Layer 1 covers w +
            // 10 by h + 10, the whole window; layer 5 sits at (4, 4) with w + 2 by h + 2.
            QCOMPARE(layer->geometry(), QRect(k - 1, k - 1, w + 12 - 2 * k, h + 12 - 2 * k));
        }

        const auto titleLabel = part<QLabel>(toast, "toast-title-label");
        const auto textLabel = part<QLabel>(toast, "toast-text-label");
        const auto x = 20 + iconSection.width();
        QCOMPARE(titleLabel->x(), x);
        QCOMPARE(titleLabel->width(), textArea);
        // A lone title or a lone text is centred in the height above the bar. Together, they are
        // centred as one block inside the top and bottom margins.
        if (!title.isEmpty() && text.isEmpty()) {
            QCOMPARE(titleLabel->y(), (h - th.height() - barHeight) / 2);
        } else if (title.isEmpty()) {
            QCOMPARE(textLabel->y(), (h - xh.height() - barHeight) / 2);
        } else {
            QCOMPARE(titleLabel->y(), 18 + (c - textSection) / 2);
            QCOMPARE(textLabel->y(), titleLabel->y() + th.height() + sp);
        }

        const auto iconWidget = part(toast, "toast-icon-widget");
        QCOMPARE(iconWidget->isVisibleTo(toast), icon);
        if (icon) {
            // The icon is centred vertically in the content height. The separator spans the text
            // section's height at x = 53.
            QCOMPARE(iconWidget->geometry(), QRect(20, 18 + (c - 18) / 2, 18, 18));
            QCOMPARE(part(toast, "toast-icon-separator")->geometry(), QRect(20 + 18 + 15, 18, 2, textSection));
        }

        const auto close = part(toast, "toast-close-button");
        QCOMPARE(close->isVisibleTo(toast), closeButton);
        if (closeButton) {
            // y values for Top, Middle and Bottom. The -8 margin pulls the Top button 8 px into
            // the 18 px top margin, giving 10; Middle centres it above the bar; Bottom mirrors Top
            // above the bar.
            const int y[] = {18 - 8, (h - 24 - barHeight) / 2, h - 24 - 18 + 8 - barHeight};
            QCOMPARE(close->geometry(), QRect(w - 24 - 10, y[alignment], 24, 24));
        }

        const auto barArea = part(toast, "toast-duration-bar-container");
        QCOMPARE(barArea->isVisibleTo(toast), bar);
        // The bar container keeps its geometry, the bottom 4 px of the panel, even when hidden.
        QCOMPARE(barArea->geometry(), QRect(0, h - 4, w, 4));
    }

    // The bar loses a share of its width for every 5 ms tick.
    void durationBarAdvancesPerTick()
    {
        auto toast = makeToast(&m_parent);
        toast->setDuration(1000);
        toast->show();
        const auto chunk = part(toast, "toast-duration-bar-chunk");
        const auto width = part(toast, "toast-duration-bar-container")->width();
        QTRY_VERIFY(chunk->width() < width);
        // After n ticks the fill is ⌊width − n·5/1000·width⌋ for some n.
        bool matches = false;
        // With duration 1000 there are 200 ticks, each taking width / 200; for a width of 300, n =
        // 10 gives 300 - 15 = 285. The loop stops at the first n that matches the current width.
        for (int n = 1; n < 200 && !matches; ++n) {
            matches = chunk->width() == int(std::floor(width - (n * 5 / 1000.0) * width));
        }
        QVERIFY(matches);
    }

    // A close request, as when the application quits, is never refused by a fading toast.
    void closeRequestClosesAtOnce()
    {
        QPointer<Toast> toast = makeToast(&m_parent);
        toast->show();
        QPointer<Toast> other = makeToast(&m_parent);
        other->show();
        // other has just been hidden, so it is fading out when close() is called on it.
        other->hide();
        QVERIFY(toast->close());
        QVERIFY(!toast->isVisible());
        // Closing removes the toast from the visible count at once; deletion follows.
        QCOMPARE(Toast::visibleCount(), 1);
        QVERIFY(other->close());
        QVERIFY(!other->isVisible());
        QCOMPARE(Toast::visibleCount(), 0);
        QTRY_VERIFY(toast.isNull());
        QTRY_VERIFY(other.isNull());
    }

    void closingAllWindowsClosesEveryToast()
    {
        QList<QPointer<Toast>> toasts;
        for (int i = 0; i < 3; ++i) {
            toasts.append(makeToast(&m_parent));
            // Duration 0, so that no toast closes on its own before closeAllWindows.
            toasts.last()->setDuration(0);
            toasts.last()->show();
        }
        QApplication::closeAllWindows();
        QCOMPARE(Toast::visibleCount(), 0);
        for (const auto& toast : toasts) {
            QVERIFY(!toast->isVisible());
        }
    }

    // A toast hidden while it still waits never shows up.
    void hidingAQueuedToastDropsIt()
    {
        Toast::setMaximumOnScreen(1);
        QPointer<Toast> shown = makeToast(&m_parent);
        QPointer<Toast> queued = makeToast(&m_parent);
        shown->show();
        queued->show();
        // A second show() of a queued toast is expected not to queue it twice.
        queued->show();
        QCOMPARE(Toast::queuedCount(), 1);

        queued->hide();
        // Hiding takes it out of the queue, and it is deleted without ever showing.
        QCOMPARE(Toast::queuedCount(), 0);
        QTRY_VERIFY(queued.isNull());

        shown->hide();
        QTRY_VERIFY(shown.isNull());
        QCOMPARE(Toast::count(), 0);
    }

    void resetRestoresTheDefaults()
    {
        Toast::setMaximumOnScreen(1);
        Toast::setSpacing(3);
        Toast::setOffset(1, 2);
        Toast::setPosition(Toast::Center);
        Toast::setAlwaysOnMainScreen(true);
        QPointer<Toast> shown = makeToast(&m_parent);
        QPointer<Toast> queued = makeToast(&m_parent);
        shown->show();
        queued->show();

        // reset also hides the shown toast and deletes both of them, while the queued one is never
        // shown.
        Toast::reset();
        QCOMPARE(Toast::maximumOnScreen(), 3);
        QCOMPARE(Toast::spacing(), 10);
        QCOMPARE(Toast::offsetX(), 20);
        QCOMPARE(Toast::offsetY(), 45);
        QCOMPARE(Toast::position(), Toast::BottomRight);
        QVERIFY(!Toast::isAlwaysOnMainScreen());
        QCOMPARE(Toast::count(), 0);
        QVERIFY(!shown->isVisible());
        QTRY_VERIFY(shown.isNull());
        QTRY_VERIFY(queued.isNull());
    }

    // The screen is the parent's; a toast without parent goes to the primary screen.
    void toastWithoutParentUsesThePrimaryScreen()
    {
        QPointer<Toast> toast = makeToast(nullptr);
        toast->show();
        QTRY_COMPARE(toast->pos(), expectedPosition(Toast::BottomRight, panel(toast)->size(), 0));
        toast->hide();
        // Waited for here, because cleanup deletes only children of m_parent.
        QTRY_VERIFY(toast.isNull());
    }

private:
    // Parent of every toast here except the parentless one. It is never shown itself, and cleanup
    // deletes its direct Toast children.
    QWidget m_parent;
};

CORLAN_TEST_MAIN(ToastTest)

#include "test_toast.moc"
