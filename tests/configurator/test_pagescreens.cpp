/*
 * Shows the configurator's main window on a private X server of 1366 x 768 through the xcb
 * platform and walks its pages and dialogs. For each one it lists widgets lying outside their
 * parent or smaller than their size hints need, and saves a screenshot of what the server shows.
 * main isolates the environment and starts the X server before QApplication exists, so the
 * application connects to that display. initTestCase insists on xcb and that screen size, then
 * makes one core and one shown MainWindow, which all tests share. Several tests change the view
 * mode, current page or size of that shared window and put them back before they end.
 */
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include "ConfigurationUiMapping.h"
#include "CorlanCore.h"
#include "DialogProbe.h"
#include "MainWindow.h"
#include "Screenshots.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

namespace
{

// Set in main before the tests run and checked in initTestCase.
XvfbServer* xvfb = nullptr;

// The small laptop screen every page and dialog must fit.
constexpr int ScreenWidth = 1366;
constexpr int ScreenHeight = 768;

QString describe(const QWidget* widget)
{
    // Only labels and buttons contribute text; every other widget is described by class and object
    // name alone.
    const auto* label = qobject_cast<const QLabel*>(widget);
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    const auto text = label != nullptr ? label->text() : button != nullptr ? button->text() : QString();
    // A label named "serviceState" showing Stopped reads: QLabel "serviceState" (Stopped); text
    // beyond 40 characters is cut.
    return QStringLiteral("%1 \"%2\" (%3)").arg(QString::fromLatin1(widget->metaObject()->className()),
                                                 widget->objectName(), text.left(40));
}

// Inside a scroll area the contents may reach beyond the view: that is what scrolling is for.
bool isScrolledContents(const QWidget* widget)
{
    // The content widget's parent is the area's viewport, and the viewport's parent is the area,
    // so the grandparent is checked.
    const auto* parent = widget->parentWidget();
    const auto* area = parent != nullptr ? qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()) : nullptr;
    return area != nullptr && area->viewport() == parent;
}

// Every visible widget below root lies inside its parent, and every text widget is at least as
// large as it needs to be shown whole. Returns the offenders.
QStringList clippedWidgets(const QWidget* root)
{
    // findChildren searches the whole tree below root, not only its direct children.
    QStringList problems;
    for (const auto* widget : root->findChildren<QWidget*>()) {
        // Hidden widgets, separate windows such as dialogs, and scroll area contents are not
        // judged against a parent.
        if (!widget->isVisible() || widget->isWindow() || widget->parentWidget() == nullptr || isScrolledContents(widget)) {
            continue;
        }
        const auto* parent = widget->parentWidget();
        // The geometry is in parent coordinates, so it is compared with the parent's own rect.
        if (!parent->rect().contains(widget->geometry())) {
            problems.append(QStringLiteral("%1 at %2,%3 %4x%5 outside %6 of %7x%8")
                                .arg(describe(widget))
                                .arg(widget->x())
                                .arg(widget->y())
                                .arg(widget->width())
                                .arg(widget->height())
                                .arg(describe(parent))
                                .arg(parent->width())
                                .arg(parent->height()));
            // A widget outside its parent is reported once, without the size checks below.
            continue;
        }
        // Buttons and labels cut their text when narrower than their hint; combo boxes elide
        // below their minimum.
        int needed = 0;
        if (qobject_cast<const QAbstractButton*>(widget) != nullptr) {
            // A button 100 pixels wide whose sizeHint width is 120 gives "is 100 wide, needs 120".
            needed = widget->sizeHint().width();
        } else if (qobject_cast<const QLabel*>(widget) != nullptr || qobject_cast<const QComboBox*>(widget) != nullptr) {
            // Other widget kinds keep needed at 0, so their width is never checked.
            needed = widget->minimumSizeHint().width();
        }
        if (widget->width() < needed) {
            problems.append(QStringLiteral("%1 is %2 wide, needs %3").arg(describe(widget)).arg(widget->width()).arg(needed));
        }
        // Wrapped text needs its height at its width.
        const auto* label = qobject_cast<const QLabel*>(widget);
        const int neededHeight = label != nullptr && label->wordWrap() && !label->text().isEmpty()
                                     ? label->heightForWidth(label->width())
                                     : needed > 0 ? widget->minimumSizeHint().height() : 0;
        if (widget->height() < neededHeight) {
            problems.append(QStringLiteral("%1 is %2 high, needs %3").arg(describe(widget)).arg(widget->height()).arg(neededHeight));
        }
    }
    return problems;
}

}

// The configurator's pages and dialogs on a private X server of 1366 x 768, taken as the X server
// shows them: every page and dialog fits, nothing is cut.
class PageScreensTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The run cannot go on without the private X server started in main.
        CORLAN_REQUIRE_XVFB(*xvfb);
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        // Fits are judged against exactly the laptop-size screen, not whatever display the machine
        // has.
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry().size(), QSize(ScreenWidth, ScreenHeight));
        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                              QStringLiteral("Configurator"));
        m_window = std::make_unique<MainWindow>();
        m_window->show();
        // Geometries are only final once the window is shown, so every test starts after that.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanupTestCase()
    {
        // The window is destroyed before the core it was made with.
        m_window.reset();
        m_core.reset();
    }

    // It opens within the screen, as large as its widest page needs where the screen allows.
    void windowOpensWithinTheScreen()
    {
        const auto available = m_window->screen()->availableGeometry();
        // Compares the frame, title bar included, with the usable screen area; the message gives
        // the frame size.
        QVERIFY2(available.contains(m_window->frameGeometry()),
                 qPrintable(QStringLiteral("%1x%2").arg(m_window->frameGeometry().width()).arg(m_window->frameGeometry().height())));
        // The built-in pages are shown whole, without scrolling sideways.
        for (int row = 0; row < 4; ++row) {
            // The first four rows are the built-in pages.
            m_window->pageSelector()->setCurrentRow(row);
            // Retried, as the viewport follows the new page only after the event loop runs.
            QTRY_VERIFY(m_window->scrollArea()->viewport()->width() >=
                        m_window->configPages()->widget(row)->minimumSizeHint().width());
        }
        // Returns to the first page for the tests that follow.
        m_window->pageSelector()->setCurrentRow(0);
    }

    void servicePageWithUpdates()
    {
        // The updates group is on the second page.
        m_window->pageSelector()->setCurrentRow(1);
        auto* updates = m_window->findChild<QGroupBox*>(QStringLiteral("updatesGroupBox"));
        QVERIFY(updates != nullptr);
        // Retried, since the group shows only after the page switch is processed.
        QTRY_VERIFY(updates->isVisible());
        QVERIFY(m_window->findChild<QLabel*>(QStringLiteral("updateStatus"))->text().startsWith(
            QStringLiteral("Installed version: ")));
    }

    void everyPageIsWhole_data()
    {
        QTest::addColumn<bool>("advanced");
        QTest::newRow("standard view") << false;
        QTest::newRow("advanced view") << true;
    }

    void everyPageIsWhole()
    {
        QFETCH(bool, advanced);
        // Switching the view can hide or show rows of the page selector.
        m_window->findChild<QAction*>(advanced ? QStringLiteral("viewModeAdvanced") : QStringLiteral("viewModeStandard"))->trigger();
        auto* selector = m_window->pageSelector();
        int shown = 0;
        // Rows and stacked pages share indexes, so row n shows widget n of configPages.
        for (int row = 0; row < selector->count(); ++row) {
            // Rows hidden in this view are skipped and not counted.
            if (selector->item(row)->isHidden()) {
                continue;
            }
            selector->setCurrentRow(row);
            auto* page = m_window->configPages()->widget(row);
            QTRY_VERIFY(page->isVisible());
            // The sizes follow the page on the next turn of the event loop.
            QTRY_VERIFY(m_window->configPages()->minimumHeight() == std::max(page->minimumSizeHint().height(), 1));
            // A further pause so the layouts settle before widgets are measured.
            QTest::qWait(200);
            // Measured before grabbing, so the problems match the layout the screenshot shows.
            const auto problems = clippedWidgets(m_window.get());
            const auto image = grab(m_window.get());
            // A page without an object name is named by its row, e.g. configurator-3-advanced.png.
            Screenshots::save(image, QStringLiteral("configurator-%1-%2.png")
                                         .arg(page->objectName().isEmpty() ? QString::number(row) : page->objectName(),
                                              advanced ? QStringLiteral("advanced") : QStringLiteral("standard")));
            // More than four colors means the grab shows a drawn page rather than a blank window.
            QVERIFY(Screenshots::distinctColors(image) > 4);
            QVERIFY2(problems.isEmpty(), qPrintable(selector->item(row)->text() + QStringLiteral(": ") +
                                                    problems.join(QStringLiteral("; "))));
            ++shown;
        }
        // At least the four built-in pages must have been shown in either view.
        QVERIFY(shown >= 4);
        // Leaves the window in the standard view for later tests.
        m_window->findChild<QAction*>(QStringLiteral("viewModeStandard"))->trigger();
    }

    // A page wider than a narrow window scrolls sideways instead of being cut.
    void narrowWindowScrollsSideways()
    {
        const auto size = m_window->size();
        m_window->pageSelector()->setCurrentRow(0);
        // The narrowest width the window allows, keeping its height.
        m_window->resize(m_window->minimumSizeHint().width(), size.height());
        auto* page = m_window->configPages()->widget(0);
        // Either the page is wider than the viewport, or it fits and there is nothing to scroll.
        QTRY_VERIFY(m_window->scrollArea()->viewport()->width() < page->minimumSizeHint().width() ||
                    m_window->scrollArea()->horizontalScrollBar()->maximum() == 0);
        // Only a page wider than the viewport needs the scroll bar, and it must keep its full
        // minimum width instead of being squeezed.
        if (m_window->scrollArea()->viewport()->width() < page->minimumSizeHint().width()) {
            QTRY_VERIFY(m_window->scrollArea()->horizontalScrollBar()->isVisible());
            QVERIFY(page->width() >= page->minimumSizeHint().width());
        }
        // Restores the size the other tests expect.
        m_window->resize(size);
    }

    void dialogsFitTheScreen_data()
    {
        // Each name chooses the dialog DialogProbe opens from the window.
        QTest::addColumn<QString>("name");
        QTest::newRow("access control rule editor") << QStringLiteral("rule-editor");
        QTest::newRow("access control rules tester") << QStringLiteral("rules-tester");
        QTest::newRow("about") << QStringLiteral("about");
        QTest::newRow("LDAP browser") << QStringLiteral("ldap-browse");
    }

    void dialogsFitTheScreen()
    {
        QFETCH(QString, name);
        // Switches to the advanced view before the opener is looked up.
        m_window->findChild<QAction*>(QStringLiteral("viewModeAdvanced"))->trigger();
        const auto open = DialogProbe::opener(m_window.get(), name);
        // With no opener and no browseBaseDn button, the LDAP page is absent and the test is
        // skipped; any other missing opener fails below.
        if (!open && m_window->findChild<QPushButton*>(QStringLiteral("browseBaseDn")) == nullptr) {
            QSKIP("no LDAP page in this build");
        }
        QVERIFY(open);

        QStringList problems;
        // Problems are collected and checked after inspect returns, because a QVERIFY inside the
        // lambda would return only from the lambda.
        QVERIFY(DialogProbe::inspect(open, [&](QDialog* dialog) {
            // Lets the dialog finish its layout before it is measured.
            QTest::qWait(300);
            const auto available = dialog->screen()->availableGeometry();
            if (!available.contains(dialog->frameGeometry())) {
                problems.append(QStringLiteral("dialog %1x%2 at %3,%4 beyond the screen")
                                    .arg(dialog->frameGeometry().width())
                                    .arg(dialog->frameGeometry().height())
                                    .arg(dialog->x())
                                    .arg(dialog->y()));
            }
            problems += clippedWidgets(dialog);
            for (auto* buttons : dialog->findChildren<QDialogButtonBox*>()) {
                for (auto* button : buttons->buttons()) {
                    // Each button's rect in dialog coordinates, so buttons nested in layouts are
                    // compared with the dialog's own rect.
                    const QRect inDialog(button->mapTo(dialog, QPoint(0, 0)), button->size());
                    if (!button->isVisible() || !dialog->rect().contains(inDialog)) {
                        problems.append(QStringLiteral("button %1 not shown whole").arg(button->text()));
                    }
                }
            }
            Screenshots::save(grab(dialog), QStringLiteral("configurator-dialog-%1.png").arg(name));
        }));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
        // Leaves the window in the standard view.
        m_window->findChild<QAction*>(QStringLiteral("viewModeStandard"))->trigger();
    }

private:
    static QImage grab(QWidget* window)
    {
        // Lets pending painting finish so the grab is not stale.
        QTest::qWait(300);
        // Reads the pixels from the screen for the window's id, so the image is what the X server
        // shows rather than a widget render.
        return window->screen()->grabWindow(window->winId()).toImage();
    }

    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<MainWindow> m_window;
};

int main(int argc, char** argv)
{
    // Runs first, before the X server starts and the application is made.
    TestEnvironment::isolate();
    // Lives for the whole run and serves the screen size the tests require.
    XvfbServer server(ScreenWidth, ScreenHeight);
    xvfb = &server;
    if (server.isRunning()) {
        // Only a running server is exported and xcb forced; otherwise initTestCase decides what
        // happens without it.
        server.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    // Made after the environment is set, so it connects to the private display.
    QApplication application(argc, argv);
    PageScreensTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_pagescreens.moc"
