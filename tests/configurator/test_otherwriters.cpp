#include <QAbstractItemView>
#include <QAbstractButton>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QtTest>

#include <memory>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "MainWindow.h"
#include "ModalAnswer.h"
#include "NetworkObject.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

// The configurator left open while an administrator changes the same settings with the real
// command-line program: whatever the configurator applies afterwards, what the other program
// stored stays, and a change the configurator may not store leaves it usable.
class OtherWritersTest : public QObject
{
    Q_OBJECT
private:
    static QString cli(const QStringList& arguments)
    {
        const auto run = TestProgram::run(QStringLiteral("corlan-cli"), arguments);
        return run.exitCode == 0 ? run.output.trimmed() : QStringLiteral("<failed: %1>").arg(run.errors.trimmed());
    }

    static QString addComputer(const QString& name, const QString& address)
    {
        return cli({QStringLiteral("networkobjects"), QStringLiteral("add"), QStringLiteral("computer"), name, address,
                    QString(), QStringLiteral("R")});
    }

    // The names of the computers the file holds, in its order.
    static QStringList storedComputers()
    {
        const CorlanConfiguration stored;
        return computerNames(stored.value(QStringLiteral("NetworkObjects"), QStringLiteral("InternalDirectory")).toJsonArray());
    }

    static QStringList computerNames(const QJsonArray& objects)
    {
        QStringList names;
        for (const auto& item : objects) {
            const NetworkObject object(item.toObject());
            if (object.type() == NetworkObject::Type::Host) {
                names.append(object.name());
            }
        }
        return names;
    }

    static QStringList ruleNames(const QJsonArray& rules)
    {
        QStringList names;
        for (const auto& rule : rules) {
            names.append(rule.toObject().value(QStringLiteral("Name")).toString());
        }
        return names;
    }

    static QString setRules(const QStringList& names)
    {
        QJsonArray rules;
        for (const auto& name : names) {
            rules.append(QJsonObject{{QStringLiteral("Name"), name}});
        }
        return cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("AccessControl/AccessControlRules"),
                    QString::fromUtf8(QJsonDocument(rules).toJson(QJsonDocument::Compact)), QStringLiteral("json")});
    }

    static QStringList storedRules()
    {
        const CorlanConfiguration stored;
        return ruleNames(stored.accessControlRules());
    }

    QPushButton* applyButton() const
    {
        return m_window->buttonBox()->button(QDialogButtonBox::Apply);
    }

    // Apply as the user presses it; the texts of the message boxes it showed.
    QStringList apply()
    {
        ModalAnswer answer(QMessageBox::Ok);
        applyButton()->click();
        return answer.texts();
    }

    // Shows the page whose list entry has the title, as a user picks it.
    QWidget* showPage(const QString& title)
    {
        auto* selector = m_window->pageSelector();
        for (int row = 0; row < selector->count(); ++row) {
            if (selector->item(row)->text() == title) {
                selector->setCurrentRow(row);
                return m_window->configPages()->widget(row);
            }
        }
        return nullptr;
    }

    // Ticks a setting that has nothing to do with the lists.
    void changeUnrelatedSetting()
    {
        auto* logToSystem = m_window->findChild<QCheckBox*>(QStringLiteral("logToSystem"));
        QVERIFY(logToSystem != nullptr);
        logToSystem->click();
        QVERIFY(applyButton()->isEnabled());
    }

    QTableWidget* computerTable() const
    {
        return m_window->findChild<QTableWidget*>(QStringLiteral("computerTableWidget"));
    }

    QStringList shownComputers() const
    {
        QStringList names;
        for (int row = 0; row < computerTable()->rowCount(); ++row) {
            names.append(computerTable()->item(row, 0)->text());
        }
        return names;
    }

    // The directory page, room R current.
    void showRoom()
    {
        auto* page = showPage(QStringLiteral("Locations & computers"));
        QVERIFY(page != nullptr);
        auto* locations = page->findChild<QTableWidget*>(QStringLiteral("locationTableWidget"));
        QVERIFY(locations != nullptr);
        QCOMPARE(locations->rowCount(), 1);
        QCOMPARE(locations->item(0, 0)->text(), QStringLiteral("R"));
        locations->setCurrentCell(0, 0);
        QCOMPARE(shownComputers(), QStringList{QStringLiteral("A")});
    }

    void clickPageButton(const char* name)
    {
        auto* button = m_window->findChild<QAbstractButton*>(QLatin1String(name));
        QVERIFY(button != nullptr);
        QVERIFY(button->isEnabled());
        button->click();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The configurator and the command-line program both run as administrators, with the
        // real plug-ins of the build: both write the machine's file.
        qunsetenv("CORLAN_PLUGIN_DIR");
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", "1");
    }

    void init()
    {
        QDir(qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR") + QStringLiteral("/Labrix")).removeRecursively();
        QCOMPARE(cli({QStringLiteral("networkobjects"), QStringLiteral("add"), QStringLiteral("location"), QStringLiteral("R")}),
                 QStringLiteral("[OK]"));
        QCOMPARE(addComputer(QStringLiteral("A"), QStringLiteral("10.1.0.1")), QStringLiteral("[OK]"));
        QCOMPARE(setRules({QStringLiteral("r1"), QStringLiteral("r2")}), QStringLiteral("[OK]"));

        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Configurator,
                                              QStringLiteral("Configurator"));
        m_window = std::make_unique<MainWindow>();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup()
    {
        m_window.reset();
        m_core.reset();
    }

    // The order of the report: another program adds X, the configurator applies an unrelated
    // setting, then a computer added on the page. Nothing is refused and nothing lost; the page
    // shows the list as stored.
    void computerAddedAfterAnUnrelatedApply()
    {
        showRoom();
        QCOMPARE(addComputer(QStringLiteral("X"), QStringLiteral("10.1.0.9")), QStringLiteral("[OK]"));

        changeUnrelatedSetting();
        QCOMPARE(apply(), QStringList());
        QVERIFY(!applyButton()->isEnabled());
        QCOMPARE(storedComputers(), (QStringList{QStringLiteral("A"), QStringLiteral("X")}));

        clickPageButton("addComputerButton");
        QVERIFY(applyButton()->isEnabled());
        QCOMPARE(apply(), QStringList());
        QVERIFY(!applyButton()->isEnabled());
        QCOMPARE(storedComputers(), (QStringList{QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("New computer")}));
        QCOMPARE(shownComputers(), storedComputers());
    }

    // Without the unrelated Apply: the computer added on the page joins the list as stored, and
    // a computer removed on the page goes from it, while other programs go on adding.
    void pageEditsJoinTheStoredList()
    {
        showRoom();
        QCOMPARE(addComputer(QStringLiteral("X"), QStringLiteral("10.1.0.9")), QStringLiteral("[OK]"));

        clickPageButton("addComputerButton");
        QCOMPARE(shownComputers(), (QStringList{QStringLiteral("A"), QStringLiteral("New computer")}));
        QCOMPARE(apply(), QStringList());
        QVERIFY(!applyButton()->isEnabled());
        QCOMPARE(storedComputers(), (QStringList{QStringLiteral("A"), QStringLiteral("X"), QStringLiteral("New computer")}));
        QCOMPARE(shownComputers(), storedComputers());

        QCOMPARE(addComputer(QStringLiteral("Z"), QStringLiteral("10.1.0.10")), QStringLiteral("[OK]"));
        computerTable()->setCurrentCell(0, 0);
        clickPageButton("removeComputerButton");
        QCOMPARE(apply(), QStringList());
        QCOMPARE(storedComputers(), (QStringList{QStringLiteral("X"), QStringLiteral("New computer"), QStringLiteral("Z")}));
        QCOMPARE(shownComputers(), storedComputers());
    }

    // A list the page replaces as a whole (the access control rules), changed by another program
    // meanwhile: with or without an unrelated Apply in between, the configurator's change is
    // refused with a message, the page then shows the stored list, and the change made again on
    // it is stored with the other program's.
    void refusedListIsShownAsStored_data()
    {
        QTest::addColumn<bool>("unrelatedApply");
        QTest::newRow("unrelated Apply in between") << true;
        QTest::newRow("no Apply in between") << false;
    }

    void refusedListIsShownAsStored()
    {
        QFETCH(bool, unrelatedApply);

        showPage(QStringLiteral("Access control"));
        m_window->findChild<QAbstractButton*>(QStringLiteral("isAccessControlRulesProcessingEnabled"))->click();
        auto* rules = m_window->findChild<QAbstractItemView*>(QStringLiteral("accessControlRulesView"));
        QVERIFY(rules != nullptr);
        QCOMPARE(rules->model()->rowCount(), 2);

        QCOMPARE(setRules({QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3")}), QStringLiteral("[OK]"));
        if (unrelatedApply) {
            changeUnrelatedSetting();
            QCOMPARE(apply(), QStringList());
            QCOMPARE(storedRules(), (QStringList{QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3")}));
        }

        // r1 removed from the list as the page read it.
        rules->setCurrentIndex(rules->model()->index(0, 0));
        clickPageButton("removeAccessControlRule");
        QCOMPARE(rules->model()->rowCount(), 1);
        const auto refused = apply();
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused.first().contains(QStringLiteral("AccessControl/AccessControlRules was changed by another program")),
                 qPrintable(refused.first()));
        QCOMPARE(storedRules(), (QStringList{QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3")}));

        // The page shows what is stored; the removal made again is stored.
        QCOMPARE(rules->model()->rowCount(), 3);
        QCOMPARE(ruleNames(m_core->configuration()->accessControlRules()),
                 (QStringList{QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3")}));
        rules->setCurrentIndex(rules->model()->index(0, 0));
        clickPageButton("removeAccessControlRule");
        QCOMPARE(apply(), QStringList());
        QVERIFY(!applyButton()->isEnabled());
        QCOMPARE(storedRules(), (QStringList{QStringLiteral("r2"), QStringLiteral("r3")}));
        // The processing switched on before the refusal waited, and was stored with it.
        QVERIFY(CorlanConfiguration().accessControlRulesProcessingEnabled());
    }

private:
    std::unique_ptr<CorlanCore> m_core;
    std::unique_ptr<MainWindow> m_window;
};

CORLAN_TEST_MAIN(OtherWritersTest)

#include "test_otherwriters.moc"
