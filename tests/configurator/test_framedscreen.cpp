#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "DialogProbe.h"
#include "DisplayPrograms.h"
#include "MainWindow.h"
#include "PluginInterface.h"
#include "PluginManager.h"
#include "Screenshots.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "XlibAfterQt.h"

namespace
{

XvfbServer* xvfb = nullptr;
DisplayPrograms::WindowManager* windowManager = nullptr;

// A small laptop screen, as an administrator has it: a window manager frames every window.
constexpr int ScreenWidth = 1366;
constexpr int ScreenHeight = 768;

// X buttons of a mouse wheel's notch.
constexpr unsigned int WheelUp = 4;
constexpr unsigned int WheelDown = 5;

// Notches past the end of a page, so the pointer rests a while on what is at the end.
constexpr int ExtraNotches = 2;
constexpr int MaximumNotches = 40;

bool isWheelWidget(const QWidget* widget)
{
    return qobject_cast<const QComboBox*>(widget) != nullptr || qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
           (qobject_cast<const QAbstractSlider*>(widget) != nullptr && qobject_cast<const QScrollBar*>(widget) == nullptr);
}

QString rectText(const QRect& rect)
{
    return QStringLiteral("%1x%2 at %3,%4").arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y());
}

// The keys whose values differ between the two trees.
QStringList differences(const QVariantMap& before, const QVariantMap& after, const QString& prefix = {})
{
    QStringList result;
    auto keys = before.keys() + after.keys();
    keys.removeDuplicates();
    for (const auto& key : keys) {
        const auto a = before.value(key);
        const auto b = after.value(key);
        if (a.typeId() == QMetaType::QVariantMap && b.typeId() == QMetaType::QVariantMap) {
            result += differences(a.toMap(), b.toMap(), prefix + key + QLatin1Char('/'));
        } else if (a != b) {
            result.append(prefix + key);
        }
    }
    return result;
}

}

// The configurator on a 1366 x 768 X server with a real window manager, which frames each window
// only after it is shown: every window and dialog stays on the screen with its frame, the mouse
// wheel scrolls the pages without changing what it passes, plug-in settings at their defaults
// show the plug-in in use, and every page opens at its top without scrolling sideways.
class FramedScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(*xvfb);
        if (!windowManager->isRunning()) {
            QSKIP(qPrintable(QStringLiteral("no window manager: ") + windowManager->error()));
        }
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QCOMPARE(QGuiApplication::primaryScreen()->availableGeometry().size(), QSize(ScreenWidth, ScreenHeight));
        m_display = XOpenDisplay(xvfb->display().toLocal8Bit().constData());
        QVERIFY(m_display != nullptr);
        int event = 0;
        int error = 0;
        int major = 0;
        int minor = 0;
        QVERIFY(XTestQueryExtension(m_display, &event, &error, &major, &minor));

        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                              QStringLiteral("Configurator"));
        m_window = std::make_unique<MainWindow>();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // Framed: a title bar above the window.
        QTRY_VERIFY_WITH_TIMEOUT(m_window->frameGeometry().top() < m_window->geometry().top(), 10000);
        qApp->installEventFilter(this);
    }

    void cleanupTestCase()
    {
        qApp->removeEventFilter(this);
        m_window.reset();
        m_core.reset();
        if (m_display != nullptr) {
            XCloseDisplay(m_display);
        }
    }

    // Every test starts from the settings of the (empty) store, nothing to apply, standard view.
    void init()
    {
        m_window->reset(false);
        m_window->findChild<QAction*>(QStringLiteral("viewModeStandard"))->trigger();
        m_window->pageSelector()->setCurrentRow(0);
        m_window->pageSelector()->setFocus();
        QVERIFY(!applyButton()->isEnabled());
    }

    void windowIsInsideTheScreen()
    {
        QTRY_VERIFY2_WITH_TIMEOUT(available().contains(m_window->frameGeometry()),
                                  qPrintable(rectText(m_window->frameGeometry())), 10000);
    }

    void dialogsAreInsideTheScreen_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("access control rule editor") << QStringLiteral("rule-editor");
        QTest::newRow("access control rules tester") << QStringLiteral("rules-tester");
        QTest::newRow("about") << QStringLiteral("about");
        QTest::newRow("LDAP browser") << QStringLiteral("ldap-browse");
        QTest::newRow("reset configuration question") << QStringLiteral("reset-question");
        QTest::newRow("save settings to file") << QStringLiteral("save-settings");
    }

    void dialogsAreInsideTheScreen()
    {
        QFETCH(QString, name);
        m_window->findChild<QAction*>(QStringLiteral("viewModeAdvanced"))->trigger();
        const auto open = DialogProbe::opener(m_window.get(), name);
        if (!open && m_window->findChild<QPushButton*>(QStringLiteral("browseBaseDn")) == nullptr) {
            QSKIP("no LDAP page in this build");
        }
        QVERIFY(open);

        QStringList problems;
        QVERIFY(DialogProbe::inspect(open, [&](QDialog* dialog) {
            // The window manager frames the dialog after it is shown; what it then covers counts.
            QElapsedTimer timer;
            timer.start();
            do {
                QTest::qWait(50);
                problems = dialogProblems(dialog);
            } while (!problems.isEmpty() && timer.elapsed() < 10000);
            Screenshots::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                              QStringLiteral("configurator-framed-dialog-%1.png").arg(name));
        }));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
    }

    // Notches of a real wheel over every page, at the columns its boxes stand in, scroll the page
    // to its end and back: no setting changes, and nothing waits for Apply.
    void wheelLeavesEverySetting()
    {
        m_window->findChild<QAction*>(QStringLiteral("viewModeAdvanced"))->trigger();
        const auto settings = configurationTree();
        auto* selector = m_window->pageSelector();
        auto* scrollBar = m_window->scrollArea()->verticalScrollBar();
        int columnsTried = 0;
        for (int row = 0; row < selector->count(); ++row) {
            if (selector->item(row)->isHidden()) {
                continue;
            }
            auto* page = showPage(row);
            QVERIFY(page != nullptr);
            const auto title = selector->item(row)->text();
            const auto columns = wheelColumns(page);
            int deepest = 0;
            for (const auto& start : columns) {
                movePointer(start);
                // Down to the end, then a few notches more, where nothing scrolls any more; then
                // back up to the top the same way.
                for (const auto button : {WheelDown, WheelUp}) {
                    int beyond = 0;
                    for (int notch = 0; notch < MaximumNotches && beyond < ExtraNotches; ++notch) {
                        QVERIFY2(turnWheel(button), qPrintable(title + QStringLiteral(": the wheel did not arrive")));
                        deepest = std::max(deepest, scrollBar->value());
                        if (scrollBar->value() == (button == WheelDown ? scrollBar->maximum() : scrollBar->minimum())) {
                            ++beyond;
                        }
                    }
                }
                ++columnsTried;
            }
            const auto changed = differences(settings, configurationTree());
            QVERIFY2(changed.isEmpty(), qPrintable(title + QStringLiteral(": changed ") + changed.join(QStringLiteral(", "))));
            QVERIFY2(!applyButton()->isEnabled(), qPrintable(title + QStringLiteral(": Apply enabled")));
            // The wheel reached the page: a page taller than the view scrolled.
            if (scrollBar->maximum() > 0 && !columns.isEmpty()) {
                QVERIFY2(deepest > 0, qPrintable(title + QStringLiteral(": did not scroll")));
            }
        }
        QVERIFY(columnsTried >= 4);
    }

    // A box the user has clicked or tabbed into still takes the wheel.
    void focusedBoxTakesTheWheel()
    {
        QVERIFY(showPage(2) != nullptr);
        auto* quality = m_window->findChild<QComboBox*>(QStringLiteral("computerMonitoringImageQuality"));
        QVERIFY(quality != nullptr);
        m_window->scrollArea()->ensureWidgetVisible(quality);
        QTRY_VERIFY(m_window->scrollArea()->viewport()->rect().contains(
            QRect(quality->mapTo(m_window->scrollArea()->viewport(), QPoint(0, 0)), quality->size())));
        const int index = quality->currentIndex();
        quality->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(quality->hasFocus());
        movePointer(quality->mapToGlobal(quality->rect().center()));
        QVERIFY(turnWheel(index + 1 < quality->count() ? WheelDown : WheelUp));
        QTRY_VERIFY(quality->currentIndex() != index);
        QVERIFY(applyButton()->isEnabled());
    }

    // Plug-in settings left at their defaults show the plug-in the programs then use, and showing
    // it changes nothing.
    void defaultPluginsAreShown_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("key");
        QTest::newRow("network object directory") << 0 << QStringLiteral("networkObjectDirectoryPlugin")
                                                  << QStringLiteral("NetworkObjectDirectory/Plugin");
        QTest::newRow("user groups backend") << 0 << QStringLiteral("userGroupsBackend") << QStringLiteral("UserGroups/Backend");
        QTest::newRow("VNC server plug-in") << 1 << QStringLiteral("vncServerPlugin") << QStringLiteral("VncServer/Plugin");
    }

    void defaultPluginsAreShown()
    {
        QFETCH(int, row);
        QFETCH(QString, box);
        QFETCH(QString, key);
        const auto section = key.section(QLatin1Char('/'), 0, 0);
        const auto name = key.section(QLatin1Char('/'), 1);
        auto* configuration = m_core->configuration();
        QVERIFY(configuration->value(name, section).toUuid().isNull());
        QVERIFY(showPage(row) != nullptr);
        auto* combo = m_window->findChild<QComboBox*>(box);
        QVERIFY(combo != nullptr);
        QVERIFY(combo->isVisible());
        QVERIFY2(combo->currentIndex() >= 0, "the box is empty");
        QVERIFY(!combo->currentText().isEmpty());
        const auto* plugin = m_core->pluginManager()->pluginInterface(combo->currentData().toUuid());
        QVERIFY(plugin != nullptr);
        QVERIFY(plugin->flags().testFlag(Plugin::ProvidesDefaultImplementation));
        QVERIFY(configuration->value(name, section).toUuid().isNull());
        QVERIFY(!applyButton()->isEnabled());
    }

    // Scrolled to its end, a page leaves the next one at its top all the same; no page needs
    // sideways scrolling on this screen.
    void pagesOpenAtTheTop_data()
    {
        QTest::addColumn<bool>("advanced");
        QTest::newRow("standard view") << false;
        QTest::newRow("advanced view") << true;
    }

    void pagesOpenAtTheTop()
    {
        QFETCH(bool, advanced);
        m_window->findChild<QAction*>(advanced ? QStringLiteral("viewModeAdvanced") : QStringLiteral("viewModeStandard"))->trigger();
        auto* selector = m_window->pageSelector();
        auto* vertical = m_window->scrollArea()->verticalScrollBar();
        auto* horizontal = m_window->scrollArea()->horizontalScrollBar();
        int scrolled = 0;
        for (int row = 0; row < selector->count(); ++row) {
            if (selector->item(row)->isHidden()) {
                continue;
            }
            QVERIFY(showPage(row) != nullptr);
            const auto title = selector->item(row)->text();
            QVERIFY2(vertical->value() == 0, qPrintable(title + QStringLiteral(" opens scrolled by %1").arg(vertical->value())));
            QVERIFY2(horizontal->maximum() == 0 && !horizontal->isVisible(),
                     qPrintable(title + QStringLiteral(" scrolls sideways by %1").arg(horizontal->maximum())));
            // As far down as it goes, as a user would read it to its end.
            if (vertical->maximum() > 0) {
                vertical->setValue(vertical->maximum());
                ++scrolled;
            }
        }
        QVERIFY(scrolled > 0);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Each notch reaches the application once as an event from the window system.
        if (event->type() == QEvent::Wheel && event->spontaneous()) {
            ++m_wheelEvents;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPushButton* applyButton() const
    {
        return m_window->buttonBox()->button(QDialogButtonBox::Apply);
    }

    QRect available() const
    {
        return m_window->screen()->availableGeometry();
    }

    QVariantMap configurationTree() const
    {
        return m_core->configuration()->data();
    }

    // Shows the page of that row once its sizes have followed it; null when they did not.
    QWidget* showPage(int row)
    {
        m_window->pageSelector()->setCurrentRow(row);
        auto* page = m_window->configPages()->widget(row);
        if (!QTest::qWaitFor([&]() {
                return page->isVisible() &&
                       m_window->configPages()->minimumHeight() == std::max(page->minimumSizeHint().height(), 1);
            })) {
            return nullptr;
        }
        QTest::qWait(100);
        return page;
    }

    QStringList dialogProblems(QDialog* dialog) const
    {
        QStringList problems;
        if (dialog->frameGeometry().top() >= dialog->geometry().top()) {
            problems.append(QStringLiteral("not framed yet"));
        }
        if (!available().contains(dialog->frameGeometry())) {
            problems.append(QStringLiteral("%1 with its frame is %2, beyond the screen")
                                .arg(dialog->objectName(), rectText(dialog->frameGeometry())));
        }
        for (auto* buttons : dialog->findChildren<QDialogButtonBox*>()) {
            for (auto* button : buttons->buttons()) {
                const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
                if (button->isVisible() && !available().contains(onScreen)) {
                    problems.append(QStringLiteral("button \"%1\" is %2, beyond the screen").arg(button->text(), rectText(onScreen)));
                }
            }
        }
        return problems;
    }

    QList<QWidget*> visibleWheelWidgets(QWidget* page) const
    {
        QList<QWidget*> result;
        for (auto* widget : page->findChildren<QWidget*>()) {
            if (widget->isVisible() && isWheelWidget(widget)) {
                result.append(widget);
            }
        }
        return result;
    }

    // Where the pointer rests while the page scrolls under it: over the first box of each column
    // of boxes (at most two), within the view.
    QList<QPoint> wheelColumns(QWidget* page) const
    {
        auto* viewport = m_window->scrollArea()->viewport();
        const QRect view(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());
        QMap<int, QPoint> starts;
        QMap<int, int> counts;
        constexpr int ColumnWidth = 80;
        for (auto* widget : visibleWheelWidgets(page)) {
            const auto center = widget->mapToGlobal(widget->rect().center());
            if (center.x() < view.left() || center.x() > view.right()) {
                continue;
            }
            const int column = center.x() / ColumnWidth;
            ++counts[column];
            const QPoint start(center.x(), std::clamp(center.y(), view.top() + 5, view.bottom() - 5));
            if (!starts.contains(column) || start.y() < starts[column].y()) {
                starts[column] = start;
            }
        }
        QList<int> columns = counts.keys();
        std::sort(columns.begin(), columns.end(), [&](int a, int b) { return counts[a] > counts[b]; });
        QList<QPoint> result;
        for (int i = 0; i < std::min<int>(2, columns.size()); ++i) {
            result.append(starts[columns[i]]);
        }
        return result;
    }

    void movePointer(const QPoint& position)
    {
        XTestFakeMotionEvent(m_display, -1, position.x(), position.y(), CurrentTime);
        XSync(m_display, False);
        QTRY_VERIFY_WITH_TIMEOUT(QCursor::pos() == position, 5000);
    }

    // One notch, as a mouse sends it; true once the application has it.
    bool turnWheel(unsigned int button)
    {
        const int before = m_wheelEvents;
        XTestFakeButtonEvent(m_display, button, True, CurrentTime);
        XTestFakeButtonEvent(m_display, button, False, CurrentTime);
        XSync(m_display, False);
        QElapsedTimer timer;
        timer.start();
        while (m_wheelEvents == before && timer.elapsed() < 5000) {
            QTest::qWait(5);
        }
        // What the notch moved is painted before the next one comes.
        QCoreApplication::processEvents();
        return m_wheelEvents > before;
    }

    Display* m_display{nullptr};
    int m_wheelEvents{0};
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<MainWindow> m_window;
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    XvfbServer server(ScreenWidth, ScreenHeight);
    xvfb = &server;
    DisplayPrograms::WindowManager manager;
    windowManager = &manager;
    if (server.isRunning()) {
        server.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
        // Up before the application connects, as on a desktop.
        manager.start(server);
    }
    QApplication application(argc, argv);
    FramedScreenTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_framedscreen.moc"
