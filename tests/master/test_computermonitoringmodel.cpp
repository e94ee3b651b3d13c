/*
 * Checks the filtering of ComputerMonitoringModel over a five-row QStandardItemModel, whose rows
 * carry a display text, a connection state and a login name. init rebuilds that source before
 * every case, so a case that edits it leaves the next one untouched. Each case builds its own
 * model over the shared source. The cases cover the default settings, every mix of the state,
 * logged-on and search filters, re-filtering after a source edit, and which setters emit a model
 * reset.
 */
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QtTest>

#include "ComputerControlListModel.h"
#include "ComputerMonitoringModel.h"
#include "TestEnvironment.h"

namespace
{

using State = VncConnection::State;

// Rows of a stand-in computer list: display text, state, login name.
struct Row
{
    QString display;
    State state;
    QString login;
};

// Worked counts for the cases below: two rows are Connected (pc1, pc2), three have a login (Alice,
// Bob, Carol), and only Bob's text holds "PC4" in upper case.
const QList<Row> rows{{QStringLiteral("Alice - pc1"), State::Connected, QStringLiteral("alice")},
                      {QStringLiteral("pc2"), State::Connected, QString()},
                      {QStringLiteral("pc3"), State::HostOffline, QString()},
                      {QStringLiteral("Bob - PC4"), State::Connecting, QStringLiteral("bob")},
                      {QStringLiteral("Carol - pc5"), State::AccessControlFailed, QStringLiteral("carol")}};

}

class ComputerMonitoringModelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test function, so the edit of row 3 in stateChangeReachesFilter never
    // reaches another case.
    void init()
    {
        m_source.reset(new QStandardItemModel);
        for (const auto& row : rows) {
            auto* item = new QStandardItem(row.display);
            // The list model answers the state as the enum; one row carries a plain int.
            item->setData(row.display == QLatin1String("pc3") ? QVariant(int(row.state)) : QVariant::fromValue(row.state),
                          ComputerControlListModel::StateRole);
            item->setData(row.login, ComputerControlListModel::UserLoginNameRole);
            // The source keeps ownership of the item, and rows are appended in table order, which
            // the expected lists in filters_data repeat.
            m_source->appendRow(item);
        }
    }

    // A state role of -1 leaves the state filter off until a role is set, as the "negative state
    // role" case shows, while the login role already defaults to the list model's role.
    void defaults()
    {
        ComputerMonitoringModel model;
        QCOMPARE(model.stateRole(), -1);
        QCOMPARE(model.userLoginNameRole(), int(ComputerControlListModel::UserLoginNameRole));
        QCOMPARE(model.stateFilter(), State::None);
        QCOMPARE(model.filterNonEmptyUserLoginNames(), false);
        QCOMPARE(model.filterCaseSensitivity(), Qt::CaseInsensitive);
    }

    // Each row gives the six setter inputs for filters() and the display texts expected, in source
    // order.
    void filters_data()
    {
        QTest::addColumn<int>("stateRole");
        QTest::addColumn<State>("stateFilter");
        QTest::addColumn<bool>("loggedOn");
        QTest::addColumn<int>("loginRole");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QStringList>("shown");

        const int stateRole = ComputerControlListModel::StateRole;
        const int loginRole = ComputerControlListModel::UserLoginNameRole;
        const QStringList all{QStringLiteral("Alice - pc1"), QStringLiteral("pc2"), QStringLiteral("pc3"),
                              QStringLiteral("Bob - PC4"), QStringLiteral("Carol - pc5")};

        QTest::newRow("no filter") << stateRole << State::None << false << loginRole << QString() << all;
        QTest::newRow("connected") << stateRole << State::Connected << false << loginRole << QString()
                                   << QStringList{QStringLiteral("Alice - pc1"), QStringLiteral("pc2")};
        QTest::newRow("offline, state as int") << stateRole << State::HostOffline << false << loginRole << QString()
                                               << QStringList{QStringLiteral("pc3")};
        QTest::newRow("negative state role") << -1 << State::Connected << false << loginRole << QString() << all;
        QTest::newRow("logged on") << stateRole << State::None << true << loginRole << QString()
                                   << QStringList{QStringLiteral("Alice - pc1"), QStringLiteral("Bob - PC4"),
                                                  QStringLiteral("Carol - pc5")};
        QTest::newRow("logged on, negative login role") << stateRole << State::None << true << -1 << QString() << all;
        // Connected keeps pc1 and pc2, and pc2's empty login then drops it, leaving only Alice.
        QTest::newRow("connected and logged on") << stateRole << State::Connected << true << loginRole << QString()
                                                 << QStringList{QStringLiteral("Alice - pc1")};
        // Matches "Bob - PC4" only because the default case sensitivity is insensitive.
        QTest::newRow("search ignores case") << stateRole << State::None << false << loginRole << QStringLiteral("pc4")
                                             << QStringList{QStringLiteral("Bob - PC4")};
        QTest::newRow("search as regular expression") << stateRole << State::None << false << loginRole
                                                      << QStringLiteral("^pc[23]$")
                                                      << QStringList{QStringLiteral("pc2"), QStringLiteral("pc3")};
        QTest::newRow("all three") << stateRole << State::Connected << true << loginRole << QStringLiteral("pc")
                                   << QStringList{QStringLiteral("Alice - pc1")};
        // "bob" matches Bob's row, but Bob is Connecting, so the state filter empties the result.
        QTest::newRow("all three, search misses") << stateRole << State::Connected << true << loginRole
                                                  << QStringLiteral("bob") << QStringList{};
    }

    void filters()
    {
        QFETCH(int, stateRole);
        QFETCH(State, stateFilter);
        QFETCH(bool, loggedOn);
        QFETCH(int, loginRole);
        QFETCH(QString, search);
        QFETCH(QStringList, shown);

        ComputerMonitoringModel model;
        // Created before the source is attached, so the tester also checks the signals of the
        // attach and of every setter, and a broken model invariant ends the case at once.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        model.setSourceModel(m_source.get());
        model.setStateRole(stateRole);
        model.setUserLoginNameRole(loginRole);
        model.setStateFilter(stateFilter);
        model.setFilterNonEmptyUserLoginNames(loggedOn);
        // The search text is used as a regular expression pattern; an empty pattern keeps every
        // row.
        model.setFilterRegularExpression(search);

        QStringList texts;
        // Reads column 0 in proxy order, so the comparison also requires that filtering keeps the
        // source order.
        for (int row = 0; row < model.rowCount(); ++row) {
            texts.append(model.index(row, 0).data().toString());
        }
        QCOMPARE(texts, shown);
    }

    // The state is changed in the source alone, with no setter call, so the count going from 2 to
    // 3 shows that the model re-filters on a data change.
    void stateChangeReachesFilter()
    {
        ComputerMonitoringModel model;
        model.setSourceModel(m_source.get());
        model.setStateRole(ComputerControlListModel::StateRole);
        model.setStateFilter(State::Connected);
        QCOMPARE(model.rowCount(), 2);

        // Row 3 is "Bob - PC4", which moves from Connecting to Connected.
        m_source->item(3)->setData(QVariant::fromValue(State::Connected), ComputerControlListModel::StateRole);
        QCOMPARE(model.rowCount(), 3);
    }

    void settersReset()
    {
        ComputerMonitoringModel model;
        model.setSourceModel(m_source.get());
        // The spy is attached after setSourceModel, so the reset from attaching the source is not
        // counted.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

        // Always a reset, also for an unchanged value.
        model.setStateRole(ComputerControlListModel::StateRole);
        model.setStateRole(ComputerControlListModel::StateRole);
        model.setUserLoginNameRole(ComputerControlListModel::UserLoginNameRole);
        model.setStateFilter(State::None);
        QCOMPARE(resets.count(), 4);

        // Only on a change.
        model.setFilterNonEmptyUserLoginNames(false);
        // False is already the default, so no reset follows.
        QCOMPARE(resets.count(), 4);
        model.setFilterNonEmptyUserLoginNames(true);
        model.setFilterNonEmptyUserLoginNames(true);
        // Two calls with true give only one reset, 4 to 5.
        QCOMPARE(resets.count(), 5);
    }

private:
    // Replaced by each init; the local models hold only a pointer to it, and each one is destroyed
    // at the end of its case, before the next replacement.
    std::unique_ptr<QStandardItemModel> m_source;
};

CORLAN_TEST_GUILESS_MAIN(ComputerMonitoringModelTest)

#include "test_computermonitoringmodel.moc"
