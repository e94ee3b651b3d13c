/*
 * Runs the configurator's main window on an Xvfb display and keeps real screenshots of the Master
 * page tabs, the Access control page and two of its dialogs. main starts the X server and sets the
 * xcb platform before QApplication exists, so Qt picks up the display. initTestCase then checks
 * both and builds the shared PageTestCore, whose directory supplies the groups. Dialogs are caught
 * with PageTest::onNextModal, which is armed before the click that opens them. The checks after
 * each click rely on the click returning only once the callback has closed the dialog.
 */
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>

#include "AccessControlPage.h"
#include "AccessControlRuleEditDialog.h"
#include "AccessControlRulesTestDialog.h"
#include "ImagePixels.h"
#include "MainWindow.h"
#include "MasterConfigurationPage.h"
#include "PageTestCore.h"
#include "Screenshots.h"
#include "TestEnvironment.h"
#include "XvfbServer.h"

using ImagePixels::strongPixels;
using PageTest::child;

namespace
{

// Set in main before qExec runs, because initTestCase dereferences it.
XvfbServer* s_xvfb = nullptr;

// Grabs by native window id from the screen, so the image is what the X server shows, not a render
// of the widget tree; winId() creates a native window if the widget has none yet.
QImage grab(QWidget* widget)
{
    return widget->screen()->grabWindow(widget->winId()).toImage();
}

// Kept in <build>/test-artifacts for people to look at.
bool keep(const QImage& image, const QString& name)
{
    // Saved before the check, so a blank picture is still left behind to look at.
    Screenshots::save(image, name + QStringLiteral(".png"));
    // Samples every third pixel in both directions; a window of one flat colour gives 1 and fails,
    // and more than 10 colours passes.
    return Screenshots::distinctColors(image) > 10;
}

// Crops the window screenshot to one child widget: its top-left is mapped into window coordinates,
// and the rectangle takes the widget's own size.
QImage part(const QImage& screenshot, QWidget* window, QWidget* widget)
{
    return screenshot.copy(QRect(widget->mapTo(window, QPoint(0, 0)), widget->size()));
}

}

// The configurator's main window on a real X display with the Master and Access control pages.
// The screenshots are kept in <build>/test-artifacts.
class AccessControlAndMasterScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        CORLAN_REQUIRE_XVFB(*s_xvfb);
        // The grabs need a real X display, so this confirms that main's QT_QPA_PLATFORM setting
        // took effect.
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        m_core = std::make_unique<PageTestCore>();
        // A null directory means the test directory plugin did not load, and the pages would have
        // no groups to show.
        QVERIFY(m_core->directory());
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void masterTabs()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Row 2 of the selector is expected to be the Master page; the cast below confirms it.
        window.pageSelector()->setCurrentRow(2);
        auto* page = qobject_cast<MasterConfigurationPage*>(window.configPages()->currentWidget());
        QVERIFY(page);
        auto* tabs = child<QTabWidget>(page, "tabWidget");

        const QStringList names{QStringLiteral("master-basic-settings"), QStringLiteral("master-behaviour"),
                                QStringLiteral("master-features")};
        // names[tab] assumes the page has at most three tabs.
        for (int tab = 0; tab < tabs->count(); ++tab) {
            tabs->setCurrentIndex(tab);
            // Gives the newly selected tab time to paint before the grab.
            QTest::qWait(300);
            const auto screenshot = grab(&window);
            QVERIFY(!screenshot.isNull());
            QVERIFY(keep(screenshot, names[tab]));
            // Tab 2 is the features tab, the one holding the arrow buttons.
            if (tab == 2) {
                // The arrow buttons show their pictures: dark pixels on a light button.
                const auto button = part(screenshot, &window, child<QToolButton>(page, "disableFeatureButton"));
                int dark = 0;
                for (int y = 0; y < button.height(); ++y) {
                    for (int x = 0; x < button.width(); ++x) {
                        // Lightness runs from 0 to 255; below 110 counts as dark, and more than 8
                        // such pixels are needed, with the count printed on failure.
                        dark += button.pixelColor(x, y).lightness() < 110 ? 1 : 0;
                    }
                }
                QVERIFY2(dark > 8, qPrintable(QString::number(dark)));
            }
        }
    }

    void accessControlPageAndDialogs()
    {
        auto& config = m_core->configuration();
        // With rule processing on, the page opens in rule mode with the rule list enabled, which
        // the radio check below expects.
        config.setAccessControlRulesProcessingEnabled(true);
        AccessControlRule teachers;
        teachers.setName(QStringLiteral("Teachers"));
        teachers.setDescription(QStringLiteral("Members of the group teachers"));
        teachers.setAction(AccessControlRule::Action::Allow);
        teachers.setConditionEnabled(AccessControlRule::Condition::MemberOfUserGroup, true);
        teachers.setConditionSubject(AccessControlRule::Condition::MemberOfUserGroup,
                                     AccessControlRule::Subject::AccessingUser);
        teachers.setConditionArgument(AccessControlRule::Condition::MemberOfUserGroup, QStringLiteral("teachers"));
        AccessControlRule others;
        others.setName(QStringLiteral("Everybody else"));
        others.setAction(AccessControlRule::Action::Deny);
        // Ignoring conditions makes this rule match every access.
        others.setIgnoreConditions(true);
        AccessControlRule ask;
        ask.setName(QStringLiteral("Staff asks"));
        ask.setAction(AccessControlRule::Action::AskForPermission);
        // Stored order is teachers, ask, others, so the view must show 3 rows.
        config.setAccessControlRules({teachers.toJson(), ask.toJson(), others.toJson()});

        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Row 3 is expected to be the Access control page.
        window.pageSelector()->setCurrentRow(3);
        auto* page = qobject_cast<AccessControlPage*>(window.configPages()->currentWidget());
        QVERIFY(page);
        QVERIFY(child<QRadioButton>(page, "isAccessControlRulesProcessingEnabled")->isChecked());
        auto* view = child<QListView>(page, "accessControlRulesView");
        QCOMPARE(view->model()->rowCount(), 3);
        QTest::qWait(300);

        const auto screenshot = grab(&window);
        QVERIFY(keep(screenshot, QStringLiteral("access-control-page")));
        // The allow and deny icons of the rule list.
        const auto rules = part(screenshot, &window, view);
        QVERIFY(strongPixels(rules, 1) > 20);
        QVERIFY(strongPixels(rules, 0) > 20);

        // The rule editor on the first rule.
        view->setCurrentIndex(view->model()->index(0, 0));
        QImage editor;
        PageTest::onNextModal<AccessControlRuleEditDialog>([&editor](AccessControlRuleEditDialog* dialog) {
            // Never exposed: no picture, and the check after the click fails.
            if (QTest::qWaitForWindowExposed(dialog)) {
                QTest::qWait(300);
                editor = grab(dialog);
            }
            // The group combo shows the rule's stored argument.
            QCOMPARE(child<QComboBox>(dialog, "groupsComboBox")->currentText(), QStringLiteral("teachers"));
            dialog->reject();
        });
        child<QToolButton>(page, "editAccessControlRuleButton")->click();
        QVERIFY2(!editor.isNull(), "the rule editor was not exposed");
        QVERIFY(keep(editor, QStringLiteral("access-control-rule-editor")));

        // The rules test dialog, filled in.
        QImage tester;
        // The fields are filled before waiting for exposure, so the screenshot shows them filled
        // in.
        PageTest::onNextModal<AccessControlRulesTestDialog>([&tester](AccessControlRulesTestDialog* dialog) {
            child<QLineEdit>(dialog, "accessingUserLineEdit")->setText(QStringLiteral("alice"));
            child<QLineEdit>(dialog, "accessingComputerLineEdit")->setText(QStringLiteral("teacher-pc.school.example"));
            if (QTest::qWaitForWindowExposed(dialog)) {
                QTest::qWait(300);
                tester = grab(dialog);
            }
            dialog->reject();
        });
        child<QPushButton>(page, "testAccessControlRulesButton")->click();
        QVERIFY2(!tester.isNull(), "the rules test dialog was not exposed");
        QVERIFY(keep(tester, QStringLiteral("access-control-rules-test")));
    }

private:
    std::unique_ptr<PageTestCore> m_core;
};

int main(int argc, char** argv)
{
    TestEnvironment::isolate();
    // If the server does not run, the platform is left unchanged, and initTestCase's checks stop
    // the run.
    XvfbServer xvfb(1280, 900);
    s_xvfb = &xvfb;
    if (xvfb.isRunning()) {
        xvfb.exportToEnvironment();
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    AccessControlAndMasterScreenTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_accesscontrolandmasterscreen.moc"
