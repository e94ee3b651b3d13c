/*
 * Checks the LDAP configuration page's test buttons against a private slapd server, with every
 * dialog routed through a recording presenter that supplies queued answers and records messages,
 * questions and parents. The server and the shared configuration are started once per test case,
 * and each test function gets a freshly built page whose presenter is swapped in before its
 * widgets are wired. Tests call page methods through member-function pointers, usually via run or
 * single, which reset the presenter, queue answers, invoke the method and read back what was
 * shown. Data-driven rows carry those pointers as a registered metatype, and expected message
 * texts are compared as "icon|title|text" strings.
 */
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include "FreePort.h"
#include "LdapConfigurationPage.h"
#include "LdapConfigurationPageForm.h"
#include "LdapTestSupport.h"
#include "LdapWidgetTestSupport.h"

using namespace LdapTestSupport;
using LdapWidgetTestSupport::RecordingPresenter;

using Test = void (LdapConfigurationPage::*)();
// Registering the member-pointer type lets QTest::addColumn<Test> and QFETCH store and retrieve
// page test methods in data rows.
Q_DECLARE_METATYPE(Test)

namespace
{

// Gives the first field of the string built by single; only three icons are told apart, and every
// other icon collapses to "other".
QString iconName(QMessageBox::Icon icon)
{
    switch (icon) {
    case QMessageBox::Information:
        return QStringLiteral("information");
    case QMessageBox::Warning:
        return QStringLiteral("warning");
    case QMessageBox::Critical:
        return QStringLiteral("critical");
    default:
        return QStringLiteral("other");
    }
}

// A loopback port nothing listens on.
int closedPort()
{
    // Pointing the server port here makes each connection attempt fail, which the bind and tree
    // tests expect to surface as "LDAP connection failed".
    return FreePort::freePort();
}

}

// The test buttons of the LDAP page against a private slapd, with every message box and question
// going through a recording presenter.
class LdapConfigurationTestsTest : public QObject
{
    Q_OBJECT
private:
    // Holds the server and the configuration for the whole test case; it is started in
    // initTestCase and stopped in cleanupTestCase, not per test.
    Environment m_environment;
    // Bound during construction to the environment's server, so m_environment must stay declared
    // before this member and be initialised first.
    SlapdServer& m_server{m_environment.server};
    // Rebuilt in init and destroyed in cleanup, so widget edits made in one test function never
    // reach the next.
    std::unique_ptr<LdapConfigurationPage> m_page;
    // Non-owning: ownership passes to the page in init, so the pointer is only valid while m_page
    // lives and is reset to null in cleanup.
    RecordingPresenter* m_presenter{nullptr};

    // The same object the page was built with, so setters called here change what the page's tests
    // use without going through the form.
    LdapConfiguration& configuration()
    {
        return *m_environment.configuration;
    }

    // Runs the test with the given answers; the messages it showed.
    QList<RecordingPresenter::Message> run(Test test, const QStringList& answers = {})
    {
        // Clearing first keeps messages and questions from earlier calls in the same test function
        // out of the result.
        m_presenter->clear();
        // Queued answers are handed out to the questions the test method asks; with none queued, a
        // question behaves as cancelled (see cancelledInput).
        m_presenter->answers = answers;
        ((*m_page).*test)();
        // Returns the presenter's list as it stands after the call; later runs clear the
        // presenter, not this result.
        return m_presenter->messages;
    }

    // The one message a test showed, as "icon|title|text".
    QString single(Test test, const QStringList& answers = {})
    {
        const auto messages = run(test, answers);
        // Anything but exactly one message yields a string such as "0 messages" or "2 messages",
        // which matches no expectation and shows the count in the failure output.
        if (messages.size() != 1) {
            return QStringLiteral("%1 messages").arg(messages.size());
        }
        // Failure texts end in "\n\n" followed by server-side detail, which is why most callers
        // check with startsWith rather than comparing exactly.
        return iconName(messages.first().icon) + QLatin1Char('|') + messages.first().title + QLatin1Char('|') +
               messages.first().text;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // On failure the server's error string becomes the failure message, and no test function
        // runs against a half-started server.
        QVERIFY2(m_environment.start(QStringLiteral("LdapConfigurationTestsTest")), qPrintable(m_server.errorString()));
        // A user in no group, and two more groups of alice: five user groups in all.
        QVERIFY2(m_server.addLdif("dn: uid=dave,ou=Users,o=lab\nobjectClass: inetOrgPerson\nuid: dave\ncn: dave\n"
                                  "sn: dave\n\n"
                                  "dn: cn=Admins,ou=Groups,o=lab\nobjectClass: groupOfNames\ncn: Admins\n"
                                  "member: uid=alice,ou=Users,o=lab\n\n"
                                  "dn: cn=Guests,ou=Groups,o=lab\nobjectClass: groupOfNames\ncn: Guests\n"
                                  "member: uid=alice,ou=Users,o=lab\n\n"),
                 qPrintable(m_server.errorString()));
    }

    // Each test function starts from the settings written by configureServer and
    // configureDirectory and a new page, with the recording presenter installed before initWidgets
    // and connectWidgets run.
    void init()
    {
        // Undoes changes earlier tests made to the shared configuration, such as the closed port
        // in treeTests or the FQDN flag in hostNameCheck.
        configureServer(configuration(), m_server);
        configureDirectory(configuration());
        m_page = std::make_unique<LdapConfigurationPage>(configuration());
        // Kept as a raw pointer for inspection while the unique_ptr on the next line hands
        // ownership to the page.
        m_presenter = new RecordingPresenter;
        m_page->setDialogPresenter(std::unique_ptr<LdapDialogPresenter>(m_presenter));
        m_page->initWidgets();
        m_page->connectWidgets();
    }

    void cleanup()
    {
        // The page goes first, taking the presenter with it; the raw pointer is then cleared so it
        // cannot dangle into the next test.
        m_page.reset();
        m_presenter = nullptr;
    }

    void cleanupTestCase()
    {
        // Stops the server started in initTestCase once all test functions have run.
        m_environment.stop();
    }

    // The setup column chooses the form edits: "port" points at a closed port, "password" binds as
    // alice with a wrong password, "credentials" with her real one, and an empty value leaves the
    // settings from init untouched.
    void bind_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("expected");
        QTest::newRow("wrong host") << QStringLiteral("port")
                                    << QStringLiteral("critical|LDAP connection failed|Could not connect to the LDAP "
                                                      "server. Please check the server parameters.\n\n");
        QTest::newRow("wrong password") << QStringLiteral("password")
                                        << QStringLiteral("critical|LDAP bind failed|Could not bind to the LDAP server. "
                                                          "Please check the server parameters and bind credentials.\n\n");
        QTest::newRow("right password") << QStringLiteral("credentials")
                                        << QStringLiteral("information|LDAP bind successful|Successfully connected to the "
                                                          "LDAP server and performed an LDAP bind. The basic LDAP settings "
                                                          "are configured correctly.");
        QTest::newRow("anonymous") << QString()
                                   << QStringLiteral("information|LDAP bind successful|Successfully connected to the "
                                                     "LDAP server and performed an LDAP bind. The basic LDAP settings "
                                                     "are configured correctly.");
    }

    void bind()
    {
        QFETCH(QString, setup);
        QFETCH(QString, expected);

        // Through the form, as an administrator edits it: nothing is saved.
        const auto& form = m_page->form();
        // Only the port changes here, so the connection fails before any bind is tried.
        if (setup == QLatin1String("port")) {
            form.serverPort->setValue(closedPort());
        } else if (!setup.isEmpty()) {
            // Clicking rather than setting the state goes through the page's connected handlers,
            // as an administrator's click would.
            form.useBindCredentials->click();
            form.bindDn->setText(SlapdServer::userDn(QStringLiteral("alice")));
            // The "password" row sends the literal "wrong"; every other non-empty setup sends
            // alice's real password from the server.
            form.bindPassword->setText(setup == QLatin1String("password") ? QStringLiteral("wrong")
                                                                          : SlapdServer::userPassword(QStringLiteral("alice")));
        }

        // The interactive variant reports through the presenter; single collapses that to one
        // string or a message count.
        const auto shown = single(&LdapConfigurationPage::testBindInteractively);
        QVERIFY2(shown.startsWith(expected), qPrintable(shown));
        // The first recorded dialog parent must be the page itself, so dialogs open over the
        // configuration page.
        QCOMPARE(m_presenter->parents.value(0), m_page.get());
        // The non-interactive call must agree with the dialog: true only for rows whose expected
        // text says "successful".
        QCOMPARE(m_page->testBind(true), expected.contains(QLatin1String("successful")));
    }

    // Each row gives the page method, the tree name used in its messages, and a base and filter
    // used to count entries straight from the server, for example entries matching (cn=*) under
    // ou=Groups,o=lab for the group tree.
    void treeTests_data()
    {
        QTest::addColumn<Test>("test");
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("filter");
        QTest::newRow("users") << &LdapConfigurationPage::testUserTree << QStringLiteral("user tree")
                               << QStringLiteral("ou=Users,o=lab") << QStringLiteral("(objectClass=*)");
        QTest::newRow("groups") << &LdapConfigurationPage::testGroupTree << QStringLiteral("group tree")
                                << QStringLiteral("ou=Groups,o=lab") << QStringLiteral("(cn=*)");
        QTest::newRow("computers") << &LdapConfigurationPage::testComputerTree << QStringLiteral("computer tree")
                                   << QStringLiteral("ou=Computers,o=lab") << QStringLiteral("(objectClass=*)");
        QTest::newRow("computer groups") << &LdapConfigurationPage::testComputerGroupTree
                                         << QStringLiteral("computer group tree")
                                         << QStringLiteral("ou=ComputerGroups,o=lab") << QStringLiteral("(cn=*)");
    }

    // Checks a successful tree test's wording and count, then that a closed port reduces it to a
    // single connection failure.
    void treeTests()
    {
        QFETCH(Test, test);
        QFETCH(QString, tree);
        QFETCH(QString, base);
        QFETCH(QString, filter);

        // Attributes and filters are off: the tree alone decides the count.
        configuration().setUsersFilter(QStringLiteral("(objectClass=nothing)"));
        configuration().setComputersFilter(QStringLiteral("(objectClass=nothing)"));
        // The expected count comes from the server itself rather than a fixed number; the QVERIFY
        // guards against a row whose base is empty, which would not exercise the success path.
        const auto expectedCount = m_server.searchDns(base, filter).size();
        QVERIFY(expectedCount > 0);
        const auto shown = single(test);
        // Title and tail are checked separately so the text between them is not pinned down.
        QVERIFY2(shown.startsWith(QStringLiteral("information|LDAP %1 test successful|").arg(tree)), qPrintable(shown));
        QVERIFY2(shown.endsWith(QStringLiteral("The %1 has been queried successfully and %2 entries were found.")
                                    .arg(tree)
                                    .arg(expectedCount)),
                 qPrintable(shown));

        // Without a connection only the bind test speaks.
        configuration().setServerPort(closedPort());
        // The configuration is changed directly here; init restores the port for the next row.
        const auto failed = run(test);
        QCOMPARE(failed.size(), 1);
        // Only the title is compared because the connection failure text carries server detail
        // after it.
        QCOMPARE(failed.first().title, QStringLiteral("LDAP connection failed"));
    }

    // A tree with no entries must be reported as a critical failure naming the "Computer group
    // tree" parameter.
    void treeTestWithoutEntries()
    {
        // Edited through the form, so the value reaches the page's test through the widgets wired
        // in init.
        m_page->form().computerGroupTree->setText(QStringLiteral("ou=Missing"));
        const auto shown = single(&LdapConfigurationPage::testComputerGroupTree);
        QVERIFY2(shown.startsWith(QStringLiteral(
                     "critical|LDAP computer group tree test failed|Could not query any entries in configured "
                     "computer group tree. Please check the parameter \"Computer group tree\".\n\n")),
                 qPrintable(shown));
    }

    // Covers success and failure of both the base DN test and the naming context test.
    void baseDnAndNamingContext()
    {
        // Compared exactly, so the success text with its single entry o=lab must match to the
        // character.
        QCOMPARE(single(&LdapConfigurationPage::testBaseDn),
                 QStringLiteral("information|LDAP base DN test successful|The LDAP base DN has been queried "
                                "successfully. The following entries were found:\n\no=lab"));
        // A DN absent from the directory turns the same test into a critical failure.
        m_page->form().baseDn->setText(QStringLiteral("o=missing"));
        QVERIFY(single(&LdapConfigurationPage::testBaseDn)
                    .startsWith(QStringLiteral("critical|LDAP base DN test failed|Could not query the configured base "
                                               "DN. Please check the base DN parameter.\n\n")));

        // Pointing the attribute at namingContexts lets the test resolve o=lab as the base DN;
        // note this text uses one newline before the DN where the base DN text uses two.
        m_page->form().namingContextAttribute->setText(QStringLiteral("namingContexts"));
        QCOMPARE(single(&LdapConfigurationPage::testNamingContext),
                 QStringLiteral("information|LDAP naming context test successful|The LDAP naming context has been "
                                "queried successfully. The following base DN was found:\no=lab"));
        // An attribute name the server does not return makes the naming context lookup fail.
        m_page->form().namingContextAttribute->setText(QStringLiteral("namingContextsMissing"));
        QVERIFY(single(&LdapConfigurationPage::testNamingContext)
                    .startsWith(QStringLiteral("critical|LDAP naming context test failed|Could not query the base DN "
                                               "via naming contexts. Please check the naming context attribute "
                                               "parameter.\n\n")));
    }

    // The field column is the object name of the filter's line edit, looked up by filterTests; the
    // counts 4, 5, 6 and 2 follow from the directory built by configureDirectory plus the entries
    // added in initTestCase, so changing either means updating them.
    void filterTests_data()
    {
        QTest::addColumn<Test>("test");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("count");
        QTest::newRow("users") << &LdapConfigurationPage::testUsersFilter << QStringLiteral("usersFilter")
                               << QStringLiteral("users") << 4;
        QTest::newRow("user groups") << &LdapConfigurationPage::testUserGroupsFilter
                                     << QStringLiteral("userGroupsFilter") << QStringLiteral("user groups") << 5;
        QTest::newRow("computers") << &LdapConfigurationPage::testComputersFilter << QStringLiteral("computersFilter")
                                   << QStringLiteral("computers") << 6;
        QTest::newRow("computer groups") << &LdapConfigurationPage::testComputerGroupsFilter
                                         << QStringLiteral("computerGroupsFilter") << QStringLiteral("computer groups")
                                         << 2;
    }

    void filterTests()
    {
        QFETCH(Test, test);
        QFETCH(QString, field);
        QFETCH(QString, kind);
        QFETCH(int, count);

        // The success text is compared exactly, with the count before the kind, e.g. "5 user
        // groups have been queried successfully using the configured filter."
        QCOMPARE(single(test), QStringLiteral("information|LDAP filter test successful|%1 %2 have been queried "
                                              "successfully using the configured filter.")
                                   .arg(count)
                                   .arg(kind));

        // findChild searches by object name, so each field value must match a form line edit's
        // name; an unmatched name returns null and this call would crash.
        m_page->findChild<QLineEdit*>(field)->setText(QStringLiteral("(objectClass=nothing)"));
        const auto shown = single(test);
        // The kind appears twice in the failure text, and both %1 placeholders take the same
        // argument.
        QVERIFY2(shown.startsWith(QStringLiteral("critical|LDAP filter test failed|Could not query any %1 using the "
                                                 "configured filter. Please check the LDAP filter for %1.\n\n")
                                      .arg(kind)),
                 qPrintable(shown));
    }

    // The rows fix the rule: up to three results are joined by newlines, a fourth or later is
    // replaced by a single "[...]" line, and an empty list gives an empty string.
    void formatResultList_data()
    {
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << QStringList{} << QString();
        QTest::newRow("one") << QStringList{QStringLiteral("a")} << QStringLiteral("a");
        QTest::newRow("three") << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}
                               << QStringLiteral("a\nb\nc");
        QTest::newRow("four") << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                                             QStringLiteral("d")}
                              << QStringLiteral("a\nb\nc\n[...]");
    }

    void formatResultList()
    {
        QFETCH(QStringList, results);
        QFETCH(QString, expected);
        // Called statically, so no server, page state or presenter is involved.
        QCOMPARE(LdapConfigurationPage::formatResultList(results), expected);
    }

    // Five results: the count, then three of them and a line "[...]".
    void objectQueryWithFiveResults()
    {
        // The five user groups come from the groups in the directory plus the two added in
        // initTestCase.
        const auto shown = single(&LdapConfigurationPage::testUserGroups);
        const auto prefix = QStringLiteral("information|LDAP test successful|5 user groups have been queried successfully:\n\n");
        QVERIFY2(shown.startsWith(prefix), qPrintable(shown));
        // Splitting what follows the prefix should give three DNs and the "[...]" marker, i.e.
        // four lines.
        const auto lines = shown.mid(prefix.size()).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.last(), QStringLiteral("[...]"));
        // Result order is not fixed, so only the shape of each DN is checked, not which groups
        // appear.
        for (const auto& line : lines.mid(0, 3)) {
            QVERIFY2(line.startsWith(QLatin1String("cn=")) && line.endsWith(QLatin1String(",ou=Groups,o=lab")),
                     qPrintable(line));
        }
    }

    // Each row's input is queued as the one answer to the question the method asks; critical rows
    // mean the lookup ran but found nothing, warning rows mean the named user, computer or group
    // itself was not found.
    void objectQueriesWithInput_data()
    {
        QTest::addColumn<Test>("test");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        QTest::newRow("user login name") << &LdapConfigurationPage::testUserLoginNameAttribute << QStringLiteral("bob")
                                         << QStringLiteral("information|LDAP test successful|1 user objects have been "
                                                           "queried successfully:\n\nuid=bob,ou=Users,o=lab");
        QTest::newRow("group members") << &LdapConfigurationPage::testGroupMemberAttribute
                                       << QStringLiteral("Students")
                                       << QStringLiteral("information|LDAP test successful|2 group members have been "
                                                         "queried successfully:\n\nuid=bob,ou=Users,o=lab\n"
                                                         "uid=carol,ou=Users,o=lab");
        QTest::newRow("computer display name")
            << &LdapConfigurationPage::testComputerDisplayNameAttribute << QStringLiteral("pc12")
            << QStringLiteral("information|LDAP test successful|1 computer objects have been queried "
                              "successfully:\n\ncn=pc12,ou=Room1,ou=Computers,o=lab");
        QTest::newRow("computer host name")
            << &LdapConfigurationPage::testComputerHostNameAttribute << QStringLiteral("pc21")
            << QStringLiteral("information|LDAP test successful|1 computer objects have been queried "
                              "successfully:\n\ncn=pc21,ou=Room2,ou=Computers,o=lab");
        // This method takes a computer DN, not a name, as its input.
        QTest::newRow("MAC address") << &LdapConfigurationPage::testComputerMacAddressAttribute
                                     << QStringLiteral("cn=pc01,ou=Computers,o=lab")
                                     << QStringLiteral("information|LDAP test successful|1 computer MAC addresses have "
                                                       "been queried successfully:\n\n02:00:00:00:00:01");
        QTest::newRow("no MAC address")
            << &LdapConfigurationPage::testComputerMacAddressAttribute << QStringLiteral("uid=alice,ou=Users,o=lab")
            << QStringLiteral("critical|LDAP test failed|Could not query any computer MAC addresses. Please check the "
                              "parameter(s) \"Computer MAC address attribute\" and enter the name of an existing "
                              "object.\n\n");
        // The expected text stops after the count, so startsWith leaves the listed group names
        // unchecked.
        QTest::newRow("groups of user") << &LdapConfigurationPage::testGroupsOfUser << QStringLiteral("bob")
                                        << QStringLiteral("information|LDAP test successful|2 groups of user have been "
                                                          "queried successfully:\n\n");
        QTest::newRow("user in no group")
            << &LdapConfigurationPage::testGroupsOfUser << QStringLiteral("dave")
            << QStringLiteral("critical|LDAP test failed|Could not query any groups of user. Please check the "
                              "parameter(s) \"User login name attribute\" and \"Group member attribute\" and enter "
                              "the name of an existing object.\n\n");
        QTest::newRow("no such user")
            << &LdapConfigurationPage::testGroupsOfUser << QStringLiteral("nobody")
            << QStringLiteral("warning|User not found|Could not find a user with the name \"nobody\". Please check the "
                              "username or the user tree parameter.");
        QTest::newRow("no such user for the attribute")
            << &LdapConfigurationPage::testUserGroupsAttribute << QStringLiteral("nobody")
            << QStringLiteral("warning|User not found|Could not find a user with the name \"nobody\". Please check the "
                              "username or the user tree parameter.");
        QTest::newRow("no such computer")
            << &LdapConfigurationPage::testGroupsOfComputer << QStringLiteral("nohost")
            << QStringLiteral("warning|Computer not found|Could not find a computer with the hostname \"nohost\". "
                              "Please check the hostname or the computer tree parameter.");
        QTest::newRow("no such group")
            << &LdapConfigurationPage::testGroupMemberAttribute << QStringLiteral("Nobodies")
            << QStringLiteral("warning|Group not found|Could not find a group with the name \"Nobodies\". Please "
                              "check the group name or the group tree parameter.");
        QTest::newRow("no such location")
            << &LdapConfigurationPage::testLocationEntries << QStringLiteral("Nowhere")
            << QStringLiteral("critical|LDAP test failed|Could not query any location entries. Please check the "
                              "parameter(s) \"Computer locations identification\" and \"Location name attribute\" and "
                              "\"Filter for computer groups\" and enter the name of an existing object.\n\n");
        QTest::newRow("location entries")
            << &LdapConfigurationPage::testLocationEntries << QStringLiteral("Room2")
            << QStringLiteral("information|LDAP test successful|2 location entries have been queried successfully:\n\n"
                              "cn=pc21,ou=Room2,ou=Computers,o=lab\ncn=pc22,ou=Room2,ou=Computers,o=lab");
        QTest::newRow("location name") << &LdapConfigurationPage::testLocationNameAttribute << QStringLiteral("Room1")
                                       << QStringLiteral("information|LDAP test successful|1 computer locations have "
                                                         "been queried successfully:\n\nRoom1");
        // Wildcards are passed on as typed; the directory layer matches them literally.
        QTest::newRow("literal star") << &LdapConfigurationPage::testUserLoginNameAttribute << QStringLiteral("*")
                                      << QStringLiteral("critical|LDAP test failed|Could not query any user objects. "
                                                        "Please check the parameter(s) \"User login name attribute\" "
                                                        "and enter the name of an existing object.\n\n");
    }

    void objectQueriesWithInput()
    {
        QFETCH(Test, test);
        QFETCH(QString, input);
        QFETCH(QString, expected);

        // The input is given as a one-element answer list for the single question.
        const auto shown = single(test, {input});
        QVERIFY2(shown.startsWith(expected), qPrintable(shown));
        // Each of these methods asks exactly one question before querying.
        QCOMPARE(m_presenter->questions.size(), 1);
    }

    // Failure texts name the parameters involved; with the member-based query the filter's own
    // value appears in place of a parameter name, as checked here.
    void userGroupsNameTheFilterValue()
    {
        m_page->form().userGroupsFilter->setText(QStringLiteral("(objectClass=nothing)"));
        QVERIFY(single(&LdapConfigurationPage::testUserGroups)
                    .startsWith(QStringLiteral("critical|LDAP test failed|Could not query any user groups. Please "
                                               "check the parameter(s) \"Group tree\" and \"(objectClass=nothing)\" and "
                                               "\"Group member identification\" and enter the name of an existing "
                                               "object.\n\n")));
        // Clicking this option switches the user groups test to the user-attribute query, which
        // names a different set of parameters when it fails.
        m_page->form().queryUserGroupsFromUserAttribute->click();
        m_page->form().userGroupsAttribute->setText(QStringLiteral("memberOfNothing"));
        QVERIFY(single(&LdapConfigurationPage::testUserGroups)
                    .startsWith(QStringLiteral("critical|LDAP test failed|Could not query any user groups. Please "
                                               "check the parameter(s) \"User tree\" and \"Query user groups from user "
                                               "attribute\" and enter the name of an existing object.\n\n")));
    }

    // Both locations are listed in full because two results stay under the three-line limit of
    // formatResultList.
    void locations()
    {
        QCOMPARE(single(&LdapConfigurationPage::testLocations),
                 QStringLiteral("information|LDAP test successful|2 location entries have been queried "
                                "successfully:\n\nRoom1\nRoom2"));
    }

    // The host-name check comes before any connection; the groups-of-computer test has none.
    void hostNameCheck_data()
    {
        // Each row pairs the FQDN setting with a name of the opposite kind: a bare name when FQDNs
        // are expected, a dotted name when they are not.
        QTest::addColumn<bool>("fqdn");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("FQDN expected") << true << QStringLiteral("pc01")
                                       << QStringLiteral("critical|Invalid hostname|You configured computer hostnames "
                                                         "to be stored as fully qualified domain names (FQDN) but "
                                                         "entered a hostname without domain.");
        QTest::newRow("simple name expected")
            << false << QStringLiteral("pc01.lab.example")
            << QStringLiteral("critical|Invalid hostname|You configured computer hostnames to be stored as simple "
                              "hostnames without a domain name but entered a hostname with a domain name part.");
    }

    void hostNameCheck()
    {
        QFETCH(bool, fqdn);
        QFETCH(QString, input);
        QFETCH(QString, expected);

        // A listener on a free loopback port records whether the page attempts a connection at
        // all.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        m_page->form().serverPort->setValue(listener.serverPort());
        // click toggles the box, so it is only clicked when its state differs from the row's
        // value.
        if (fqdn != m_page->form().computerHostNameAsFQDN->isChecked()) {
            m_page->form().computerHostNameAsFQDN->click();
        }
        // Confirms the checkbox click reached the shared configuration through the wired widgets.
        QCOMPARE(configuration().computerHostNameAsFQDN(), fqdn);

        QCOMPARE(single(&LdapConfigurationPage::testComputerHostNameAttribute, {input}), expected);
        // No incoming connection within 300 ms shows the hostname was rejected before the page
        // tried the server.
        QVERIFY(!listener.waitForNewConnection(300));

        // The same name for the groups of a computer goes to the server.
        configureServer(configuration(), m_server);
        configureDirectory(configuration());
        // Set again after the two configure calls so the flag under test is in force for the
        // second query.
        configuration().setComputerHostNameAsFQDN(fqdn);
        const auto shown = single(&LdapConfigurationPage::testGroupsOfComputer, {input});
        // Only the absence of the hostname error is checked; the outcome of the query itself is
        // left open.
        QVERIFY2(!shown.contains(QLatin1String("Invalid hostname")), qPrintable(shown));
    }

    // Every question with its title and label; cancelled or empty, a test ends without a word.
    void cancelledInput_data()
    {
        // The question column holds "title|label", the form in which the presenter records each
        // question.
        QTest::addColumn<Test>("test");
        QTest::addColumn<QString>("question");
        const auto add = [](const char* name, Test test, const char* title, const char* label) {
            QTest::newRow(name) << test << QString::fromUtf8(title) + QLatin1Char('|') + QString::fromUtf8(label);
        };
        add("user login name", &LdapConfigurationPage::testUserLoginNameAttribute, "Enter username",
            "Please enter a user login name (wildcards allowed) which to query:");
        add("group member", &LdapConfigurationPage::testGroupMemberAttribute, "Enter group name",
            "Please enter a group name whose members to query:");
        add("display name", &LdapConfigurationPage::testComputerDisplayNameAttribute, "Enter computer display name",
            "Please enter a computer display name to query:");
        add("host name", &LdapConfigurationPage::testComputerHostNameAttribute, "Enter computer name",
            "Please enter a computer hostname to query:");
        add("MAC address", &LdapConfigurationPage::testComputerMacAddressAttribute, "Enter computer DN",
            "Please enter the DN of a computer whose MAC address to query:");
        add("location attribute", &LdapConfigurationPage::testComputerLocationAttribute, "Enter computer location name",
            "Please enter the name of a computer location (wildcards allowed):");
        add("location name", &LdapConfigurationPage::testLocationNameAttribute, "Enter location name",
            "Please enter the name of a computer location (wildcards allowed):");
        add("user groups attribute", &LdapConfigurationPage::testUserGroupsAttribute, "Enter username",
            "Please enter a user login name whose group memberships to query:");
        add("groups of user", &LdapConfigurationPage::testGroupsOfUser, "Enter username",
            "Please enter a user login name whose group memberships to query:");
        add("groups of computer", &LdapConfigurationPage::testGroupsOfComputer, "Enter hostname",
            "Please enter a computer hostname whose group memberships to query:");
        add("by IP address", &LdapConfigurationPage::testComputerObjectByIpAddress, "Enter computer IP address",
            "Please enter a computer IP address which to resolve to an computer object:");
        add("location entries", &LdapConfigurationPage::testLocationEntries, "Enter location name",
            "Please enter the name of a location whose entries to query:");
    }

    void cancelledInput()
    {
        QFETCH(Test, test);
        QFETCH(QString, question);

        // As in hostNameCheck, the listener detects any connection attempt while the question goes
        // unanswered.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
        m_page->form().serverPort->setValue(listener.serverPort());

        // With no answers queued the question counts as cancelled, and the test must show no
        // message.
        QVERIFY(run(test).isEmpty());
        // run cleared the presenter first, so exactly this one question with its title and label
        // was recorded.
        QCOMPARE(m_presenter->questions, QStringList{question});
        // An empty answer must also end the test silently.
        QVERIFY(run(test, {QString()}).isEmpty());
        // Neither the cancelled nor the empty attempt may reach the server within 100 ms.
        QVERIFY(!listener.waitForNewConnection(100));
    }

    // The buttons run the tests of their names.
    void buttonsRunTheirTests()
    {
        // Cleared by hand because the clicks below bypass run.
        m_presenter->clear();
        // The click relies on the button connections made by connectWidgets in init.
        m_page->form().testBindInteractively->click();
        QCOMPARE(m_presenter->messages.size(), 1);
        QCOMPARE(m_presenter->messages.first().title, QStringLiteral("LDAP bind successful"));

        m_presenter->clear();
        m_presenter->answers = QStringList{QStringLiteral("Room1")};
        m_page->form().testLocationEntries->click();
        QCOMPARE(m_presenter->messages.size(), 1);
        // Room1 yields three location entries here, where the "location name" row finds one
        // location named Room1.
        QVERIFY(m_presenter->messages.first().text.startsWith(QLatin1String("3 location entries")));
    }
};

// The class is declared in this .cpp file, so its moc output must be included below for Q_OBJECT
// to link.
QTEST_MAIN(LdapConfigurationTestsTest)
#include "test_ldapconfigurationtests.moc"
