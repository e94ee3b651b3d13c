/*
 * Tests ToolButton: its construction defaults, the alternative label shown when checked, and that
 * the shortcut survives label changes. It also checks the widened size hint, icon-only mode
 * reaching nested tool bars, and which pop-up text appears on enter and where. The last tests
 * cover hiding the pop-up on press and ignoring a leave while the cursor is still over the button.
 * s_iconOnlyMode and s_toolTipsDisabled are static and shared by all tests, so cleanup resets
 * both, hides any tool tip and parks the cursor at the origin. Enter and leave are sent as
 * synthetic events, so the cursor position is only set where a test depends on it.
 */
#include <QAction>
#include <QCursor>
#include <QEnterEvent>
#include <QFrame>
#include <QMainWindow>
#include <QToolBar>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtTest>

#include "TestEnvironment.h"
#include "ToolButton.h"

namespace
{

QIcon squareIcon()
{
    // Only a non-null icon is needed; size and colour are arbitrary.
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::darkCyan);
    return QIcon(pixmap);
}

// Every button made here is labelled "Start", has no shortcut, and shows "Stop" when checked
// unless another alternative label is given.
ToolButton* makeButton(const QString& description = QStringLiteral("Shows every screen at once"),
                       const QString& altLabel = QStringLiteral("Stop"))
{
    return new ToolButton(squareIcon(), QStringLiteral("Start"), altLabel, description, QKeySequence());
}

void enter(QWidget* widget)
{
    // The centre point serves as both local and scene position, and its global form comes from
    // mapToGlobal.
    const QPointF local(widget->width() / 2, widget->height() / 2);
    QEnterEvent event(local, local, widget->mapToGlobal(local));
    QCoreApplication::sendEvent(widget, &event);
}

void leave(QWidget* widget)
{
    // A bare Leave carries no position, so whether the pointer really left has to come from the
    // cursor itself.
    QEvent event(QEvent::Leave);
    QCoreApplication::sendEvent(widget, &event);
}

void hideToolTip()
{
    QToolTip::hideText();
    // Polls because hiding the tool tip may not take effect immediately.
    QTRY_VERIFY(!QToolTip::isVisible());
}

}

class ToolButtonTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        ToolButton::s_iconOnlyMode = false;
        ToolButton::s_toolTipsDisabled = false;
        hideToolTip();
        // Moves the cursor away from where the buttons sit, so a cursor left over a button by one
        // test cannot affect the next.
        QCursor::setPos(QPoint(0, 0));
    }

    void construction()
    {
        // An empty alternative label; the check at the end shows this leaves the text unchanged
        // when checked.
        QScopedPointer<ToolButton> button(new ToolButton(squareIcon(), QStringLiteral("Lock"), {},
                                                         QStringLiteral("Locks the screens"),
                                                         QKeySequence(Qt::CTRL | Qt::Key_L)));
        QCOMPARE(button->text(), QStringLiteral("Lock"));
        QCOMPARE(button->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
        QVERIFY(button->autoRaise());
        QCOMPARE(button->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QVERIFY(button->parent() == nullptr);
        QVERIFY(!button->icon().isNull());
        QCOMPARE(button->description(), QStringLiteral("Locks the screens"));

        // Without an alternative label checking changes nothing.
        button->setCheckable(true);
        button->setChecked(true);
        QCOMPARE(button->text(), QStringLiteral("Lock"));
    }

    // The label never takes the shortcut away, not even when it changes with the checked state.
    void shortcutSurvivesTheLabel()
    {
        // The labels carry mnemonic ampersands, but the explicit F5 shortcut must still be the one
        // reported.
        QScopedPointer<ToolButton> button(new ToolButton(squareIcon(), QStringLiteral("&Start"), QStringLiteral("S&top"),
                                                         {}, QKeySequence(Qt::Key_F5)));
        button->setCheckable(true);
        QCOMPARE(button->shortcut(), QKeySequence(Qt::Key_F5));
        button->setChecked(true);
        QCOMPARE(button->text(), QStringLiteral("S&top"));
        QCOMPARE(button->shortcut(), QKeySequence(Qt::Key_F5));
    }

    void sizeHint_data()
    {
        QTest::addColumn<QSize>("base");
        QTest::addColumn<QSize>("expected");
        // A base hint 60 wide is widened to 91 with its height kept, while a base already 100 wide
        // passes through unchanged.
        QTest::newRow("narrow") << QSize(60, 70) << QSize(91, 70);
        QTest::newRow("wide enough") << QSize(100, 70) << QSize(100, 70);
    }

    // The base hint grows with the icon size; the icon size that gives the wanted base hint is
    // looked for, one side after the other.
    void sizeHint()
    {
        QFETCH(QSize, base);
        QFETCH(QSize, expected);

        // Empty label, description and shortcut, so only the icon size drives the base hint.
        QScopedPointer<ToolButton> button(new ToolButton(squareIcon(), QString(), {}, {}, {}));
        QSize iconSize(1, 1);
        // Grows the icon one pixel at a time until the unqualified QToolButton::sizeHint, which
        // bypasses ToolButton's override, reaches the wanted height; a cap of 200 stops the loop.
        // The exact comparison of the base afterwards depends on the hint growing in one-pixel
        // steps.
        while (button->QToolButton::sizeHint().height() < base.height() && iconSize.height() < 200) {
            iconSize.rheight()++;
            button->setIconSize(iconSize);
        }
        while (button->QToolButton::sizeHint().width() < base.width() && iconSize.width() < 200) {
            iconSize.rwidth()++;
            button->setIconSize(iconSize);
        }
        QCOMPARE(button->QToolButton::sizeHint(), base);
        QCOMPARE(button->sizeHint(), expected);
    }

    void checkedShowsTheAlternativeLabel()
    {
        QScopedPointer<ToolButton> button(makeButton());
        button->setCheckable(true);
        QCOMPARE(button->text(), QStringLiteral("Start"));
        button->setChecked(true);
        QCOMPARE(button->text(), QStringLiteral("Stop"));
        button->setChecked(false);
        QCOMPARE(button->text(), QStringLiteral("Start"));
    }

    void iconOnlyModeReachesNestedButtons()
    {
        QMainWindow window;
        auto mainBar = window.addToolBar(QStringLiteral("main"));
        auto first = makeButton();
        // addTo puts the button on the bar as an action labelled with the button's text and
        // reparents the button to the bar.
        first->addTo(mainBar);
        QCOMPARE(mainBar->actions().size(), 1);
        QCOMPARE(mainBar->actions().first()->text(), QStringLiteral("Start"));
        QCOMPARE(first->parentWidget(), mainBar);

        // The second button sits in a tool bar inside a frame inside the central widget, so the
        // mode change must search all descendants of the window, not only its direct tool bars.
        auto central = new QWidget;
        auto frame = new QFrame(central);
        auto nestedBar = new QToolBar(frame);
        auto nested = makeButton();
        nested->addTo(nestedBar);
        window.setCentralWidget(central);

        // Sets the static flag and restyles existing buttons, but buttons constructed afterwards
        // still start with text under the icon.
        ToolButton::setIconOnlyMode(&window, true);
        QVERIFY(ToolButton::s_iconOnlyMode);
        QCOMPARE(first->toolButtonStyle(), Qt::ToolButtonIconOnly);
        QCOMPARE(nested->toolButtonStyle(), Qt::ToolButtonIconOnly);

        // A button made later starts with its label under the icon.
        QScopedPointer<ToolButton> later(makeButton());
        QCOMPARE(later->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);

        ToolButton::setIconOnlyMode(&window, false);
        QVERIFY(!ToolButton::s_iconOnlyMode);
        QCOMPARE(first->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
        QCOMPARE(nested->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    }

    void popUpText_data()
    {
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("iconOnly");
        QTest::addColumn<bool>("disabled");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("expected");
        const auto description = QStringLiteral("Shows every screen at once");
        // The description is shown by default. Icon-only mode shows the current label instead,
        // which is the alternative label when checked. An empty description falls back to the
        // label, and disabled tool tips give empty text with no pop-up.
        QTest::newRow("description") << description << false << false << false << description;
        QTest::newRow("icon only") << description << true << false << false << QStringLiteral("Start");
        QTest::newRow("icon only, checked") << description << true << false << true << QStringLiteral("Stop");
        QTest::newRow("no description") << QString() << false << false << false << QStringLiteral("Start");
        QTest::newRow("disabled") << description << false << true << false << QString();
    }

    void popUpText()
    {
        QFETCH(QString, description);
        QFETCH(bool, iconOnly);
        QFETCH(bool, disabled);
        QFETCH(bool, checked);
        QFETCH(QString, expected);

        QWidget window;
        auto button = makeButton(description);
        button->setParent(&window);
        button->setCheckable(true);
        button->setChecked(checked);
        button->move(40, 30);
        window.resize(300, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // The flags are set just before the enter event, so the pop-up is decided from them at
        // that moment.
        ToolButton::s_iconOnlyMode = iconOnly;
        ToolButton::s_toolTipsDisabled = disabled;
        enter(button);
        QCOMPARE(QToolTip::text(), expected);
        QCOMPARE(QToolTip::isVisible(), !expected.isEmpty());
        if (!expected.isEmpty()) {
            // Under the middle of the lower edge.
            const auto tip = QApplication::topLevelWidgets();
            const auto bottom = button->mapToGlobal(QPoint(button->width() / 2, button->height()));
            bool placed = false;
            for (auto widget : tip) {
                if (widget->inherits("QTipLabel") && widget->isVisible()) {
                    placed = widget->geometry().top() >= bottom.y() &&
                             widget->geometry().left() <= bottom.x() + 16;
                }
            }
            QVERIFY(placed);
        }
    }

    void pressingHidesThePopUp()
    {
        QWidget window;
        auto button = makeButton();
        button->setParent(&window);
        window.resize(200, 200);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        enter(button);
        QVERIFY(QToolTip::isVisible());
        // A press must hide the pop-up; the check polls until it is gone, and the release follows
        // to finish the click.
        QTest::mousePress(button, Qt::LeftButton);
        QTRY_VERIFY(!QToolTip::isVisible());
        QTest::mouseRelease(button, Qt::LeftButton);
    }

    // A leave reported while the cursor is still over the button keeps the pop-up until the cursor
    // has really gone.
    void leaveWaitsForTheCursorToGo()
    {
        QWidget window;
        auto button = makeButton();
        button->setParent(&window);
        button->move(50, 50);
        window.resize(300, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // With the real cursor over the button centre, checkForLeaveEvent reports false and the
        // synthetic leave must not hide the pop-up.
        QCursor::setPos(button->mapToGlobal(QPoint(button->width() / 2, button->height() / 2)));
        enter(button);
        QVERIFY(QToolTip::isVisible());
        QVERIFY(!button->checkForLeaveEvent());
        leave(button);
        // Longer than the tool tip takes to hide once asked.
        QTest::qWait(500);
        QVERIFY(QToolTip::isVisible());

        // Moving the cursor well away from the button, which sits at 50,50, lets the pop-up hide
        // without any further leave event, and checkForLeaveEvent then reports true.
        QCursor::setPos(window.mapToGlobal(QPoint(280, 280)));
        QTRY_VERIFY(!QToolTip::isVisible());
        QVERIFY(button->checkForLeaveEvent());
    }
};

CORLAN_TEST_MAIN(ToolButtonTest)

#include "test_toolbutton.moc"
