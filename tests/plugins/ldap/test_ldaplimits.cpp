/*
 * Tests how the LDAP plug-in behaves when a server stops at a size limit, hangs, or presents a
 * certificate the client rejects. initTestCase copies the built plug-in into the environment's
 * plug-in folder and starts the environment's own server. It then starts three more servers, each
 * loaded with the manyEntries() LDIF and set to one Paging mode. init points the shared
 * configuration back at the environment's server before every test, and the data-driven tests
 * switch to a limited server with useServer. The hung-server tests suspend the environment's
 * server and use LoopWatch to show that the event loop kept turning during the wait.
 */
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <algorithm>
#include <map>
#include <memory>

#include "AccessControlPage.h"
#include "CorlanConfiguration.h"
#include "LdapBrowseDialog.h"
#include "LdapBrowseModel.h"
#include "LdapClient.h"
#include "LdapConfigurationPage.h"
#include "LdapDirectory.h"
#include "LdapNetworkObjectDirectory.h"
#include "LdapTestSupport.h"
#include "LdapWidgetTestSupport.h"
#include "UserGroupsBackendInterface.h"
#include "UserGroupsBackendManager.h"

using namespace LdapTestSupport;
using LdapWidgetTestSupport::RecordingPresenter;
using Paging = SlapdServer::Paging;

// Lets QTest data columns and QFETCH carry Paging values, so addModes can put the mode itself into
// each row.
Q_DECLARE_METATYPE(SlapdServer::Paging)

namespace
{

// The plug-in's uid, used to pick it as the core's user-groups back-end in the prune test.
const auto LdapPluginUid = QUuid(QStringLiteral("6f0a491e-c1c6-4338-8244-f823b0bf8670"));

// Far more entries than the servers hand out in one search.
constexpr int SizeLimit = 100;
// Each count is well above SizeLimit, so no single search on a limited server can return a whole
// list.
constexpr int ExtraUsers = 1200;
constexpr int ExtraGroups = 150;
// The Big location holds more computers than one search returns, which forces directoryRefresh to
// hit the limit.
constexpr int BigRoomComputers = 150;
// With the fixture's own three users, three groups and six computers.
constexpr int AllUsers = ExtraUsers + 3;
// These totals are what complete answers must match, for example 1200 + 3 = 1203 users.
constexpr int AllGroups = ExtraGroups + 3;
constexpr int AllComputers = BigRoomComputers + 6;

// Builds one LDIF text with blank-line separated entries: users user0000 to user1199, groups
// group0000 to group0149 whose only member is alice (groupOfNames needs at least one member), and
// the Big container followed by its devices.
QByteArray manyEntries()
{
    QByteArray ldif;
    for (int i = 0; i < ExtraUsers; ++i) {
        // Zero padding gives every name the same width, for example 7 becomes "user0007", so names
        // sort in numeric order and group0149 is the last group.
        const auto uid = "user" + QByteArray::number(i).rightJustified(4, '0');
        ldif += "dn: uid=" + uid + ",ou=Users,o=lab\nobjectClass: inetOrgPerson\nuid: " + uid + "\ncn: " + uid +
                "\nsn: " + uid + "\n\n";
    }
    for (int i = 0; i < ExtraGroups; ++i) {
        const auto cn = "group" + QByteArray::number(i).rightJustified(4, '0');
        ldif += "dn: cn=" + cn + ",ou=Groups,o=lab\nobjectClass: groupOfNames\ncn: " + cn +
                "\nmember: uid=alice,ou=Users,o=lab\n\n";
    }
    // The container entry comes before its computers, so each device's parent already exists when
    // the LDIF is added in order.
    ldif += "dn: ou=Big,ou=Computers,o=lab\nobjectClass: organizationalUnit\nou: Big\n\n";
    for (int i = 0; i < BigRoomComputers; ++i) {
        const auto cn = "big" + QByteArray::number(i).rightJustified(4, '0');
        ldif += "dn: cn=" + cn + ",ou=Big,ou=Computers,o=lab\nobjectClass: device\ncn: " + cn + "\n\n";
    }
    return ldif;
}

// Supplies the data-row names; the final empty return is reached only for a value outside the
// three enumerators.
QString modeName(Paging paging)
{
    switch (paging) {
    case Paging::Unlimited:
        return QStringLiteral("pages past the limit");
    case Paging::WithinLimit:
        return QStringLiteral("pages within the limit");
    case Paging::Refused:
        return QStringLiteral("pages refused");
    }
    return {};
}

// The times between turns of the event loop while it runs. A window whose thread waits for the
// server shows one gap as long as the wait; on a machine busy with other work single turns may
// come late without any fault of ours, so the check allows a few late turns but no long one.
class LoopWatch
{
public:
    // A 10 ms precise timer records, on each timeout, the time since the previous timeout;
    // restart() returns that time and begins the next measurement. The timer only fires while the
    // event loop runs, so a blocked loop shows up as one long gap.
    LoopWatch()
    {
        m_timer.setInterval(10);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this]() { m_gaps.append(m_clock.restart()); });
        m_clock.start();
        m_timer.start();
    }

    qint64 longest() const
    {
        // With no recorded turn, the whole time since construction counts as the gap, so a loop
        // that never turned reports its full wait.
        return m_gaps.isEmpty() ? m_clock.elapsed() : *std::max_element(m_gaps.cbegin(), m_gaps.cend());
    }

    // The gap that 95 of 100 turns stay within.
    qint64 percentile95() const
    {
        if (m_gaps.isEmpty()) {
            return m_clock.elapsed();
        }
        auto gaps = m_gaps;
        std::sort(gaps.begin(), gaps.end());
        // Takes the sorted gap at index floor((n - 1) * 0.95); for example, 150 gaps give 149 *
        // 0.95 = 141.55, which is index 141.
        return gaps.at(qsizetype(double(gaps.size() - 1) * 0.95));
    }

    // Turns within 100 ms as a rule, and never one as long as a query's wait.
    bool responsive(qint64 queryTimeout) const
    {
        // Logs on every call, so the figures appear in the output even when the check passes.
        qWarning() << "event loop while the server hung, turns:" << m_gaps.size() << "95th percentile:" << percentile95()
                << "ms, longest:" << longest() << "ms";
        // With a 1500 ms timeout, the longest turn must stay under 750 ms, far shorter than a wait
        // that blocks the thread for the whole timeout.
        return percentile95() < 100 && longest() < queryTimeout / 2;
    }

    QString summary() const
    {
        // Used as the failure message of the responsiveness checks.
        return QStringLiteral("%1 turns, 95 of 100 within %2 ms, longest %3 ms")
            .arg(m_gaps.size())
            .arg(percentile95())
            .arg(longest());
    }

private:
    // Ticks every 10 ms while the loop runs; each tick appends one gap.
    QTimer m_timer;
    // Measures from the previous tick, or from construction before the first one.
    QElapsedTimer m_clock;
    // One entry per tick, in milliseconds.
    QList<qint64> m_gaps;
};

}

class LdapLimitsTest : public QObject
{
    Q_OBJECT
private:
    // Holds the shared LDAP configuration, the core, the main server and the plug-in folder that
    // all tests use.
    Environment m_environment;
    // One running limited server per Paging mode, filled in initTestCase and destroyed by clear()
    // in cleanupTestCase.
    std::map<Paging, std::unique_ptr<SlapdServer>> m_limited;

    // All tests share this configuration, so any setting a test changes lasts until init or a
    // later test sets it again.
    LdapConfiguration& configuration()
    {
        return *m_environment.configuration;
    }

    // at() expects the mode's server to exist, which initTestCase ensures for all three modes;
    // directory settings are applied again after the server settings.
    void useServer(Paging paging)
    {
        configureServer(configuration(), *m_limited.at(paging));
        configureDirectory(configuration());
    }

    // Adds one row per Paging mode, named by modeName; every data function of the limits tests
    // uses it.
    static void addModes()
    {
        QTest::addColumn<Paging>("paging");
        for (auto paging : {Paging::Unlimited, Paging::WithinLimit, Paging::Refused}) {
            QTest::newRow(qPrintable(modeName(paging))) << paging;
        }
    }

    // The page owns the presenter through the unique_ptr; the raw pointer handed back through the
    // reference is only for reading recorded messages, and it is valid only while the returned
    // page lives. Widgets are initialised before they are connected.
    std::unique_ptr<LdapConfigurationPage> page(RecordingPresenter*& presenter)
    {
        auto result = std::make_unique<LdapConfigurationPage>(configuration());
        presenter = new RecordingPresenter;
        result->setDialogPresenter(std::unique_ptr<LdapDialogPresenter>(presenter));
        result->initWidgets();
        result->connectWidgets();
        return result;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The built plug-in beside the test platform, as the user-groups back-end of the core.
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        QVERIFY(QFile::copy(builtPlugins.filePath(QStringLiteral("ldap.so")),
                            QDir(m_environment.plugins.path()).filePath(QStringLiteral("ldap.so"))));
        // The environment must be running before the limited servers start; a failed QVERIFY here
        // aborts the whole test case.
        QVERIFY2(m_environment.start(QStringLiteral("LdapLimitsTest")), qPrintable(m_environment.server.errorString()));
        // Built once and shared by all three servers.
        const auto ldif = manyEntries();
        for (auto paging : {Paging::Unlimited, Paging::WithinLimit, Paging::Refused}) {
            auto server = std::make_unique<SlapdServer>();
            // Every limited server returns at most SizeLimit entries per search and differs only
            // in how it handles paging.
            server->setSizeLimit(SizeLimit, paging);
            server->setExtraLdif(ldif);
            QVERIFY2(server->start(), qPrintable(server->errorString()));
            m_limited[paging] = std::move(server);
        }
    }

    void cleanupTestCase()
    {
        // The limited servers go before the environment stops.
        m_limited.clear();
        m_environment.stop();
    }

    void init()
    {
        // A previous row may have switched to a limited server, so each test starts on the
        // environment's server again.
        configureServer(configuration(), m_environment.server);
        configureDirectory(configuration());
    }

    // The client and directory queries: all entries page by page, or a failure that says so.
    void directoryQueries_data()
    {
        addModes();
    }

    void directoryQueries()
    {
        QFETCH(Paging, paging);
        useServer(paging);
        // Only paging past the limit can return everything; the other two modes must fail with a
        // partial answer.
        const bool complete = paging == Paging::Unlimited;

        LdapDirectory directory(configuration());
        auto& client = directory.client();
        // The directory's client is expected to be bound as soon as the directory is constructed.
        QVERIFY(client.isBound());

        // Pairs each expected total with the query that should return it.
        const std::initializer_list<std::pair<int, std::function<QStringList()>>> queries{
            {AllUsers, [&]() { return directory.users(); }},
            {AllGroups, [&]() { return directory.userGroups(); }},
            {AllComputers, [&]() { return directory.computersByDisplayName(); }},
        };
        for (const auto& [expected, query] : queries) {
            // The counter is read before each query, so each query is judged on its own failures.
            const auto failuresBefore = client.failedQueries();
            const auto found = query();
            if (complete) {
                QCOMPARE(found.size(), expected);
                QCOMPARE(client.failedQueries(), failuresBefore);
            } else {
                // A partial answer must be shorter than the total, counted as a failed query, and
                // carry the server's size-limit error.
                QVERIFY(found.size() < expected);
                QVERIFY(client.failedQueries() != failuresBefore);
                QVERIFY2(client.errorString().contains(QLatin1String("Size limit exceeded")),
                         qPrintable(client.errorString()));
            }
        }
    }

    // The page's tests never call a partial answer a success.
    void pageTests_data()
    {
        addModes();
    }

    void pageTests()
    {
        QFETCH(Paging, paging);
        useServer(paging);
        const bool complete = paging == Paging::Unlimited;

        RecordingPresenter* presenter = nullptr;
        const auto ldapPage = page(presenter);

        // Each test records one message, so the messages are, in order, the tree test, the
        // users-filter test and the groups test.
        ldapPage->testUserTree();
        ldapPage->testUsersFilter();
        ldapPage->testUserGroups();
        QCOMPARE(presenter->messages.size(), 3);
        for (const auto& message : std::as_const(presenter->messages)) {
            if (complete) {
                QCOMPARE(message.icon, QMessageBox::Information);
            } else {
                QCOMPARE(message.icon, QMessageBox::Critical);
                QVERIFY2(message.text.contains(QLatin1String("Size limit exceeded")), qPrintable(message.text));
                QVERIFY2(!message.title.contains(QLatin1String("successful")), qPrintable(message.title));
            }
        }
        if (complete) {
            // The tree test counts the tree's own entry too.
            QVERIFY2(presenter->messages.at(0).text.contains(QStringLiteral("%1 entries were found").arg(AllUsers + 1)),
                     qPrintable(presenter->messages.at(0).text));
            // The filter test's message starts with the plain total, for example "1203 users".
            QVERIFY(presenter->messages.at(1).text.startsWith(QStringLiteral("%1 users").arg(AllUsers)));
            QVERIFY(presenter->messages.at(2).text.startsWith(QStringLiteral("%1 user groups").arg(AllGroups)));
        } else {
            // Only the tree test's wording is checked; all three messages were already checked for
            // the critical icon and the error.
            QVERIFY2(presenter->messages.at(0).text.contains(QLatin1String("could not be queried completely")),
                     qPrintable(presenter->messages.at(0).text));
        }
    }

    // A level of the browse dialog's tree: every entry, or the entries that came and a row with
    // the error.
    void browseLevel_data()
    {
        addModes();
    }

    void browseLevel()
    {
        QFETCH(Paging, paging);
        useServer(paging);

        // The tester checks the model's invariants during every change and reports violations as
        // QtTest failures.
        LdapBrowseModel model(LdapBrowseModel::BrowseObjects, configuration());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        const auto users = model.dnToIndex(QStringLiteral("ou=Users,o=lab"));
        QCOMPARE(users.data(LdapBrowseModel::ItemNameRole).toString(), QStringLiteral("ou=Users,o=lab"));
        // fetchMore starts an asynchronous load; the next line waits up to 30 s for it to end.
        model.fetchMore(users);
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(), 30000);

        const auto rows = model.rowCount(users);
        // After a failed load, the last row is a status row added after the entries that came, so
        // the level holds at most 100 entries plus one row: 101.
        const auto last = model.index(rows - 1, 0, users);
        if (paging == Paging::Unlimited) {
            QCOMPARE(rows, AllUsers);
            QVERIFY(!last.data(LdapBrowseModel::StatusRole).toBool());
            QVERIFY(model.loadError(users).isEmpty());
        } else {
            QVERIFY(rows <= SizeLimit + 1);
            QVERIFY(last.data(LdapBrowseModel::StatusRole).toBool());
            QVERIFY2(last.data().toString().contains(QLatin1String("Size limit exceeded")),
                     qPrintable(last.data().toString()));
            // The error row must not be selectable, so it cannot be chosen as a DN.
            QVERIFY(!(model.flags(last) & Qt::ItemIsSelectable));
            QVERIFY(model.loadError(users).contains(QLatin1String("Size limit exceeded")));
        }
        // The tester records failures without returning from this method, so this catches any
        // violation it reported.
        QVERIFY(!QTest::currentTestFailed());
    }

    // The network-object directory's refresh of a location with more computers than one search
    // returns: all of them, or the computers that came and nothing removed.
    void directoryRefresh_data()
    {
        addModes();
    }

    void directoryRefresh()
    {
        QFETCH(Paging, paging);
        useServer(paging);
        // Non-recursive search, locations by container and names taken from "ou" make ou=Big
        // appear as the location "Big".
        configuration().setRecursiveSearchOperations(false);
        configuration().setComputerLocationsByContainer(true);
        configuration().setLocationNameAttribute(QStringLiteral("ou"));

        // Records log output so the check can count the incomplete-refresh message.
        MessageLog log;
        LdapNetworkObjectDirectory objects(configuration(), nullptr);
        // update() builds the top level; the Big location's computers are only loaded by
        // fetchObjects below.
        objects.update();
        const auto root = objects.object(objects.rootId(), objects.rootId());
        const auto rooms = objects.objects(root);
        const NetworkObject* big = nullptr;
        for (const auto& room : rooms) {
            if (room.name() == QLatin1String("Big")) {
                // Points into rooms, which lives to the end of the method, so the pointer stays
                // valid.
                big = &room;
            }
        }
        QVERIFY(big);
        objects.fetchObjects(*big);
        const auto computers = objects.objects(*big);
        if (paging == Paging::Unlimited) {
            QCOMPARE(computers.size(), BigRoomComputers);
            QCOMPARE(log.count(QStringLiteral("the refresh is incomplete")), 0);
        } else {
            // A limited refresh keeps what came and logs the incomplete refresh exactly once.
            QVERIFY(computers.size() <= SizeLimit);
            QCOMPARE(log.count(QStringLiteral("the refresh is incomplete")), 1);
        }
    }

    // The access-control page prunes authorized groups the back-end does not know, but never
    // because an incomplete list lacked them.
    void pruneKeepsGroupsMissingFromAnIncompleteList_data()
    {
        addModes();
    }

    void pruneKeepsGroupsMissingFromAnIncompleteList()
    {
        QFETCH(Paging, paging);
        useServer(paging);
        // The core's own configuration, separate from the LDAP settings, selects the back-end and
        // holds the authorized groups.
        auto& core = *m_environment.core->configuration();
        core.setUserGroupsBackend(LdapPluginUid);
        // The last group the server knows is past the limit in any order it hands them out.
        const QStringList authorized{QStringLiteral("cn=Teachers,ou=Groups"), QStringLiteral("cn=group0149,ou=Groups"),
                                     QStringLiteral("cn=group0000,ou=Groups"), QStringLiteral("cn=Gone,ou=Groups")};
        // Teachers comes from the fixture, group0149 and group0000 are extra groups, and Gone is
        // unknown to every server. A complete list prunes only Gone, which leaves the first three;
        // an incomplete list must prune nothing.
        core.setAuthorizedUserGroups(authorized);
        auto* manager = CorlanCore::instance()->userGroupsBackendManager();
        // The manager must reload to pick up the LDAP back-end that was just configured.
        manager->reloadConfiguration();
        QVERIFY(manager->configuredBackend());
        QVERIFY2(manager->configuredBackend()->userGroupsBackendName().contains(QLatin1String("LDAP")),
                 qPrintable(manager->configuredBackend()->userGroupsBackendName()));
        // The back-end's directory follows the settings of this row.
        manager->configuredBackend()->reloadConfiguration();

        AccessControlPage accessPage;
        // The checks below expect pruning and the error label to be settled once initWidgets
        // returns.
        accessPage.initWidgets();
        auto* error = accessPage.findChild<QLabel*>(QStringLiteral("userGroupsError"));
        QVERIFY(error);
        if (paging == Paging::Unlimited) {
            QCOMPARE(core.authorizedUserGroups(), authorized.mid(0, 3));
            QVERIFY(error->isHidden());
        } else {
            QCOMPARE(core.authorizedUserGroups(), authorized);
            QVERIFY(!error->isHidden());
            QVERIFY2(error->text().contains(QLatin1String("Size limit exceeded")), qPrintable(error->text()));
            // The authorized groups show as such, also those the list lacks.
            auto* list = accessPage.findChild<QListWidget*>(QStringLiteral("accessGroupsList"));
            // The list shows all four authorized groups, including those the incomplete list
            // lacks.
            QCOMPARE(list->count(), authorized.size());
        }
        // Cleared so that later tests do not run with the LDAP back-end and these groups.
        core.setAuthorizedUserGroups({});
        core.setUserGroupsBackend({});
    }

    // A stopped server: the page's test waits off the window's thread, the loop keeps turning,
    // and the failure is reported.
    void hungServerKeepsThePageResponsive()
    {
        // The 1500 ms timeout bounds each query; waited >= 1000 below shows the test really waited
        // on the hung server.
        configuration().setQueryTimeout(1500);
        RecordingPresenter* presenter = nullptr;
        const auto ldapPage = page(presenter);

        // The server is suspended before the watch starts, so the watch covers the whole wait.
        m_environment.server.suspend();
        LoopWatch watch;
        QElapsedTimer elapsed;
        elapsed.start();
        // Returns only when the test has finished, yet the watch's timer must keep firing during
        // that time.
        ldapPage->testUserTree();
        const auto waited = elapsed.elapsed();
        m_environment.server.resume();

        QVERIFY2(waited >= 1000, qPrintable(QString::number(waited)));
        QVERIFY2(watch.responsive(1500), qPrintable(watch.summary()));
        // The page must leave its busy state once the failed test returns.
        QVERIFY(!ldapPage->isBusy());
        QCOMPARE(presenter->messages.size(), 1);
        QCOMPARE(presenter->messages.first().icon, QMessageBox::Critical);
        QVERIFY2(!presenter->messages.first().text.contains(QLatin1String("successful")),
                 qPrintable(presenter->messages.first().text));

        // The server back: the same test succeeds.
        ldapPage->testUserTree();
        QCOMPARE(presenter->messages.size(), 2);
        QCOMPARE(presenter->messages.last().icon, QMessageBox::Information);
    }

    // A stopped server in the browse dialog's tree: the level shows its failure with the error
    // while the loop keeps turning, and loads once tried again after the server is back.
    void hungServerInTheBrowseTree()
    {
        configuration().setQueryTimeout(1500);
        LdapBrowseModel model(LdapBrowseModel::BrowseObjects, configuration());
        // Waits for the initial top level before the server is suspended.
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(), 10000);
        const auto top = model.index(0, 0);
        QVERIFY(model.canFetchMore(top));
        QCOMPARE(top.data(LdapBrowseModel::ItemNameRole).toString(), QStringLiteral("o=lab"));

        m_environment.server.suspend();
        LoopWatch watch;
        // While loading, the level already reports children and refuses a second fetch, so a view
        // cannot start the same load twice.
        model.fetchMore(top);
        QVERIFY(model.isLoading());
        QVERIFY(model.hasChildren(top));
        QVERIFY(!model.canFetchMore(top));
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(), 20000);
        QVERIFY2(watch.responsive(1500), qPrintable(watch.summary()));

        // The failure row is added after any entries, so it is the last row of the level.
        const auto status = model.index(model.rowCount(top) - 1, 0, top);
        QVERIFY(status.data(LdapBrowseModel::StatusRole).toBool());
        QVERIFY2(status.data().toString().startsWith(QLatin1String("Loading failed: ")),
                 qPrintable(status.data().toString()));
        QVERIFY(!model.loadError(top).isEmpty());
        QVERIFY(!status.data(Qt::ToolTipRole).toString().isEmpty());

        m_environment.server.resume();
        // Retrying from the status row reloads the level now that the server answers.
        QVERIFY(model.retry(status));
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(), 20000);
        QVERIFY2(model.loadError(top).isEmpty(), qPrintable(model.loadError(top)));
        QStringList children;
        for (int row = 0; row < model.rowCount(top); ++row) {
            children.append(model.index(row, 0, top).data(LdapBrowseModel::ItemNameRole).toString());
        }
        QVERIFY2(children.contains(QStringLiteral("ou=Users,o=lab")), qPrintable(children.join(QLatin1Char('|'))));
        // The test expects retry on an ordinary entry row to return false.
        QVERIFY(!model.retry(top));
        QVERIFY(!QTest::currentTestFailed());
    }

    // The same in the dialog: the base DN's level fails while the server hangs, the row with the
    // error shows in the tree, and activating it after the server is back loads the level.
    void hungServerInTheBrowseDialog()
    {
        configuration().setQueryTimeout(1500);
        LdapBrowseDialog dialog(configuration());
        bool failedRowShown = false;
        bool loadedAfterRetry = false;
        bool responsive = false;
        QString summary;
        // The callback runs while the dialog is modal inside browseDn. Its results go into local
        // flags checked afterwards, because a QVERIFY inside the lambda would only return from the
        // lambda.
        LdapWidgetTestSupport::onModalDialog([&](QDialog*) {
            auto* view = dialog.treeView();
            const auto* model = qobject_cast<LdapBrowseModel*>(view->model());
            // The base DN is found, made current and opened: its level is loading.
            if (!QTest::qWaitFor([&]() { return view->currentIndex().isValid() && model->isLoading(); }, 10000)) {
                dialog.reject();
                return;
            }
            const auto top = view->currentIndex();
            {
                LoopWatch watch;
                const bool failed = QTest::qWaitFor([&]() { return !model->isLoading(); }, 20000);
                // Counts as responsive only if the load actually ended within the wait.
                responsive = failed && watch.responsive(1500);
                summary = watch.summary();
            }
            const auto status = model->index(model->rowCount(top) - 1, 0, top);
            // The row counts as shown only if its level is expanded, it is a status row and it has
            // a visible rectangle.
            failedRowShown = view->isExpanded(top) && status.data(LdapBrowseModel::StatusRole).toBool() &&
                             !view->visualRect(status).isEmpty();
            m_environment.server.resume();

            // Pressing Return on the current status row activates it, which is expected to retry
            // the level.
            view->setCurrentIndex(status);
            QTest::keyClick(view, Qt::Key_Return);
            loadedAfterRetry = QTest::qWaitFor(
                [&]() { return !model->isLoading() && model->rowCount(top) > 1 && model->loadError(top).isEmpty(); },
                20000);
            // Rejecting ends the modal loop so browseDn returns to the test.
            dialog.reject();
        });
        // The configured base DN is the top entry without asking the server: the first level
        // that waits for it is the base DN's.
        m_environment.server.suspend();
        dialog.browseDn(QStringLiteral("o=lab"));
        m_environment.server.resume();

        QVERIFY(failedRowShown);
        QVERIFY(loadedAfterRetry);
        QVERIFY2(responsive, qPrintable(summary));
    }

    // A certificate the client does not trust, and a CA file that is not there, are named.
    void tlsFailuresSayWhy_data()
    {
        // The enums are stored as ints so the columns need no extra metatype.
        QTest::addColumn<int>("security");
        QTest::addColumn<int>("verifyMode");
        QTest::addColumn<QString>("caFile");
        QTest::addColumn<QString>("expected");

        const auto untrusted = QStringLiteral("the server's certificate was not trusted");
        QTest::newRow("LDAPS, default CAs") << int(LdapClient::ConnectionSecuritySSL) << int(LdapClient::TLSVerifyDefault)
                                            << QString() << untrusted;
        QTest::newRow("StartTLS, default CAs") << int(LdapClient::ConnectionSecurityTLS)
                                               << int(LdapClient::TLSVerifyDefault) << QString() << untrusted;
        QTest::newRow("LDAPS, another CA") << int(LdapClient::ConnectionSecuritySSL)
                                           << int(LdapClient::TLSVerifyCustomCert) << QStringLiteral("other") << untrusted;
        // Fails on the missing file before any connection, with the path named in the message.
        QTest::newRow("missing CA file") << int(LdapClient::ConnectionSecuritySSL) << int(LdapClient::TLSVerifyCustomCert)
                                         << QStringLiteral("/nonexistent/ldap-ca.pem")
                                         << QStringLiteral("the CA certificate file \"/nonexistent/ldap-ca.pem\" does "
                                                           "not exist");
    }

    void tlsFailuresSayWhy()
    {
        QFETCH(int, security);
        QFETCH(int, verifyMode);
        QFETCH(QString, caFile);
        QFETCH(QString, expected);

        // A CA of its own that signed nothing the server has.
        QTemporaryDir dir;
        // "other" stands for a freshly generated self-signed CA: openssl req -x509 with a new
        // P-256 key, no key passphrase and one day of validity, so it signed nothing the server
        // has.
        if (caFile == QLatin1String("other")) {
            caFile = dir.filePath(QStringLiteral("other-ca.pem"));
            QProcess openssl;
            openssl.start(QStringLiteral("openssl"),
                          {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                           QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                           QStringLiteral("-nodes"), QStringLiteral("-keyout"), dir.filePath(QStringLiteral("other.key")),
                           QStringLiteral("-out"), caFile, QStringLiteral("-days"), QStringLiteral("1"),
                           QStringLiteral("-subj"), QStringLiteral("/CN=Other CA")});
            // Waits up to 30 s; a non-zero exit means no CA file was written.
            QVERIFY(openssl.waitForFinished(30000));
            QCOMPARE(openssl.exitCode(), 0);
        }

        configuration().setConnectionSecurity(security);
        // LDAPS connects on the TLS port, while StartTLS uses the plain port and upgrades the
        // connection.
        configuration().setServerPort(security == LdapClient::ConnectionSecuritySSL ? m_environment.server.ldapsPort()
                                                                                      : m_environment.server.ldapPort());
        configuration().setTLSVerifyMode(verifyMode);
        configuration().setTLSCACertificateFile(caFile);

        // The client connects in its constructor, so its state and error can be checked at once.
        const LdapClient client(configuration(), QUrl());
        QCOMPARE(client.connectionState(), LdapClient::NotConnected);
        QVERIFY2(client.errorString().contains(expected), qPrintable(client.errorString()));
        // The reason must come out as text, not as an unrecognised code.
        QVERIFY2(!client.errorString().contains(QLatin1String("unknown error code")), qPrintable(client.errorString()));

        // The page's bind test shows the same.
        RecordingPresenter* presenter = nullptr;
        const auto ldapPage = page(presenter);
        QVERIFY(!ldapPage->testBind(false));
        QCOMPARE(presenter->messages.size(), 1);
        QVERIFY2(presenter->messages.first().text.contains(expected), qPrintable(presenter->messages.first().text));

        // The right CA: bound.
        configuration().setTLSVerifyMode(LdapClient::TLSVerifyCustomCert);
        configuration().setTLSCACertificateFile(m_environment.server.caCertificateFile());
        QVERIFY2(LdapClient(configuration(), QUrl()).isBound(), "bound with the server's CA");
    }
};

// Creates the application the widget tests need and runs every slot in order.
QTEST_MAIN(LdapLimitsTest)
#include "test_ldaplimits.moc"
