/*
 * Settings page of the LDAP plugin: it binds each widget to its setting through a row table and
 * opens browse dialogs for the base DN, the trees, the attributes and the CA file. It also wires
 * test buttons that run queries against the server. Each test builds a fresh LdapDirectory or
 * LdapClient on a worker thread via runInBackground, which spins a local event loop while mouse
 * and key input to the page is swallowed by an application-wide event filter. query() turns a run
 * into a QueryOutcome by comparing the client's failed-query count before and after. The
 * show*Result helpers then tell a partial result after a failure apart from an empty one and from
 * success, and speak through a replaceable dialog presenter.
 */
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QThread>
#include <QEventLoop>
#include <QApplication>
#include <QEvent>

#include <algorithm>
#include <vector>

#include "ConfigurationUiMapping.h"
#include "CorlanCore.h"
#include "LdapBrowseDialog.h"
#include "LdapClient.h"
#include "LdapConfiguration.h"
#include "LdapConfigurationPage.h"
#include "LdapConfigurationPageForm.h"
#include "LdapDialogPresenter.h"
#include "LdapDirectory.h"

using Configuration::Property;
using Configuration::UiMapping;

// A default presenter exists from construction on, so every message and prompt has a target before
// setDialogPresenter is ever called.
LdapConfigurationPage::LdapConfigurationPage(LdapConfiguration& configuration, QWidget* parent) :
    ConfigurationPage(parent),
    m_configuration(configuration),
    m_ui(std::make_unique<LdapConfigurationPageForm>()),
    m_presenter(std::make_unique<LdapDialogPresenter>())
{
    // Must come first: every connect and findChild below reaches widgets that the form creates
    // here.
    m_ui->setupUi(this);

    // The caption goes with its spin box wherever the configuration program hides advanced settings.
    UiMapping::setFlags(m_ui->queryTimeoutLabel, Property::Flag::Advanced);

    // Pairs each test button with the slot it triggers; the loop below connects all of them with
    // this page as context, so no connection outlives the page.
    const std::initializer_list<std::pair<QPushButton*, void (LdapConfigurationPage::*)()>> tests{
        {m_ui->testBindInteractively, &LdapConfigurationPage::testBindInteractively},
        {m_ui->testBaseDn, &LdapConfigurationPage::testBaseDn},
        {m_ui->testNamingContext, &LdapConfigurationPage::testNamingContext},
        {m_ui->testUserTree, &LdapConfigurationPage::testUserTree},
        {m_ui->testGroupTree, &LdapConfigurationPage::testGroupTree},
        {m_ui->testComputerTree, &LdapConfigurationPage::testComputerTree},
        {m_ui->testComputerGroupTree, &LdapConfigurationPage::testComputerGroupTree},
        {m_ui->testUserLoginNameAttribute, &LdapConfigurationPage::testUserLoginNameAttribute},
        {m_ui->testGroupMemberAttribute, &LdapConfigurationPage::testGroupMemberAttribute},
        {m_ui->testComputerDisplayNameAttribute, &LdapConfigurationPage::testComputerDisplayNameAttribute},
        {m_ui->testComputerHostNameAttribute, &LdapConfigurationPage::testComputerHostNameAttribute},
        {m_ui->testComputerMacAddressAttribute, &LdapConfigurationPage::testComputerMacAddressAttribute},
        {m_ui->testComputerLocationAttribute, &LdapConfigurationPage::testComputerLocationAttribute},
        {m_ui->testLocationNameAttribute, &LdapConfigurationPage::testLocationNameAttribute},
        {m_ui->testUserGroupsAttribute, &LdapConfigurationPage::testUserGroupsAttribute},
        {m_ui->testUsersFilter, &LdapConfigurationPage::testUsersFilter},
        {m_ui->testUserGroupsFilter, &LdapConfigurationPage::testUserGroupsFilter},
        {m_ui->testComputersFilter, &LdapConfigurationPage::testComputersFilter},
        {m_ui->testComputerGroupsFilter, &LdapConfigurationPage::testComputerGroupsFilter},
        {m_ui->testComputerContainersFilter, &LdapConfigurationPage::testComputerContainersFilter},
        {m_ui->testUserGroups, &LdapConfigurationPage::testUserGroups},
        {m_ui->testGroupsOfUser, &LdapConfigurationPage::testGroupsOfUser},
        {m_ui->testLocations, &LdapConfigurationPage::testLocations},
        {m_ui->testLocationEntries, &LdapConfigurationPage::testLocationEntries},
        {m_ui->testComputerObjectByIpAddress, &LdapConfigurationPage::testComputerObjectByIpAddress},
        {m_ui->testGroupsOfComputer, &LdapConfigurationPage::testGroupsOfComputer},
    };
    // Structured bindings over the table give the button and the member-function pointer, which
    // connect accepts directly as a slot.
    for (const auto& [button, test] : tests) {
        connect(button, &QPushButton::clicked, this, test);
    }

    connect(m_ui->browseBaseDn, &QPushButton::clicked, this, &LdapConfigurationPage::browseBaseDn);
    // Only the four tree fields get a tree browser; the base DN has its own browser because it is
    // stored whole, not relative to itself.
    for (auto* field : {m_ui->userTree, m_ui->groupTree, m_ui->computerTree, m_ui->computerGroupTree}) {
        // Derives the browse button's object name from the field's: field userTree gives button
        // browseUserTree. Renaming either one breaks the lookup, and Q_ASSERT reports that only in
        // debug builds.
        auto* button = findChild<QPushButton*>(QStringLiteral("browse") + field->objectName().at(0).toUpper() +
                                               field->objectName().mid(1));
        Q_ASSERT(button);
        // The lambda captures the field pointer, so a single slot, browseObjectTree, serves all
        // four trees.
        connect(button, &QPushButton::clicked, this, [this, field]() { browseObjectTree(field); });
    }
    // Each attribute browser opens on the tree where objects with that attribute live: login name
    // and groups attribute on the user tree, member attribute on the group tree, the others on the
    // computer tree.
    const std::initializer_list<std::tuple<QPushButton*, QLineEdit*, QString (LdapConfiguration::*)() const>>
        attributeBrowsers{
            {m_ui->browseUserLoginNameAttribute, m_ui->userLoginNameAttribute, &LdapConfiguration::userTree},
            {m_ui->browseGroupMemberAttribute, m_ui->groupMemberAttribute, &LdapConfiguration::groupTree},
            {m_ui->browseComputerDisplayNameAttribute, m_ui->computerDisplayNameAttribute,
             &LdapConfiguration::computerTree},
            {m_ui->browseComputerHostNameAttribute, m_ui->computerHostNameAttribute, &LdapConfiguration::computerTree},
            {m_ui->browseComputerMacAddressAttribute, m_ui->computerMacAddressAttribute,
             &LdapConfiguration::computerTree},
            {m_ui->browseComputerLocationAttribute, m_ui->computerLocationAttribute, &LdapConfiguration::computerTree},
            {m_ui->browseLocationNameAttribute, m_ui->locationNameAttribute, &LdapConfiguration::computerTree},
            {m_ui->browseUserGroupsAttribute, m_ui->userGroupsAttribute, &LdapConfiguration::userTree},
        };
    // Structured bindings cannot be captured by a lambda in C++17, hence the init-captures field =
    // field and tree = tree below.
    for (const auto& [button, field, tree] : attributeBrowsers) {
        // The tree is read when the button is pressed: it may have been edited since.
        connect(button, &QPushButton::clicked, this,
                [this, field = field, tree = tree]() { browseAttribute(field, (m_configuration.*tree)()); });
    }
    connect(m_ui->browseCACertificateFile, &QPushButton::clicked, this,
            &LdapConfigurationPage::browseCACertificateFile);

    // The CA file field is editable only while the verify mode is the custom-certificate one. The
    // combo's index is compared with the LdapClient enum, so the combo's items must stay in the
    // enum's order. With the field as context object, the connection ends when the field is
    // destroyed.
    connect(m_ui->tlsVerifyMode, &QComboBox::currentIndexChanged, m_ui->tlsCACertificateFile, [this]() {
        m_ui->tlsCACertificateFile->setEnabled(m_ui->tlsVerifyMode->currentIndex() == LdapClient::TLSVerifyCustomCert);
    });

    // findChildren matches the pattern against object names without anchoring, so every push
    // button whose name contains "browse" or "test" gets the tooltip.
    static const QRegularExpression browseButtons(QStringLiteral("browse.*"));
    static const QRegularExpression testButtons(QStringLiteral("test.*"));
    for (auto* button : findChildren<QPushButton*>(browseButtons)) {
        button->setToolTip(tr("Browse"));
    }
    for (auto* button : findChildren<QPushButton*>(testButtons)) {
        button->setToolTip(tr("Test"));
    }
}

// The unique_ptr members are destroyed here, where the form and presenter types are complete
// through the includes above.
LdapConfigurationPage::~LdapConfigurationPage() = default;

// A null presenter is ignored, which keeps m_presenter non-null for the page's whole life.
void LdapConfigurationPage::setDialogPresenter(std::unique_ptr<LdapDialogPresenter> presenter)
{
    if (presenter) {
        m_presenter = std::move(presenter);
    }
}

// One row per setting: the explicit pair of calls for each widget, in the order of the settings.
#define LDAP_PAGE_BINDINGS(OP) \
    OP(serverHost, serverHost, Standard) \
    OP(serverPort, serverPort, Standard) \
    OP(connectionSecurity, connectionSecurity, Standard) \
    OP(tlsVerifyMode, tlsVerifyMode, Standard) \
    OP(tlsCACertificateFile, tlsCACertificateFile, Standard) \
    OP(useBindCredentials, useBindCredentials, Standard) \
    OP(bindDN, bindDn, Standard) \
    OP(bindPassword, bindPassword, Standard) \
    OP(queryNamingContext, queryNamingContext, Standard) \
    OP(queryTimeout, queryTimeout, Advanced) \
    OP(baseDN, baseDn, Standard) \
    OP(namingContextAttribute, namingContextAttribute, Standard) \
    OP(userTree, userTree, Standard) \
    OP(groupTree, groupTree, Standard) \
    OP(computerTree, computerTree, Standard) \
    OP(computerGroupTree, computerGroupTree, Standard) \
    OP(recursiveSearchOperations, recursiveSearchOperations, Standard) \
    OP(userLoginNameAttribute, userLoginNameAttribute, Standard) \
    OP(groupMemberAttribute, groupMemberAttribute, Standard) \
    OP(computerDisplayNameAttribute, computerDisplayNameAttribute, Standard) \
    OP(computerHostNameAttribute, computerHostNameAttribute, Standard) \
    OP(computerHostNameAsFQDN, computerHostNameAsFQDN, Standard) \
    OP(computerMacAddressAttribute, computerMacAddressAttribute, Standard) \
    OP(locationNameAttribute, locationNameAttribute, Standard) \
    OP(usersFilter, usersFilter, Standard) \
    OP(userGroupsFilter, userGroupsFilter, Standard) \
    OP(computersFilter, computersFilter, Standard) \
    OP(queryNestedUserGroups, queryNestedUserGroups, Standard) \
    OP(queryUserGroupsFromUserAttribute, queryUserGroupsFromUserAttribute, Standard) \
    OP(userGroupsAttribute, userGroupsAttribute, Standard) \
    OP(mapContainerStructureToLocations, mapContainerStructureToLocations, Standard) \
    OP(identifyGroupMembersByNameAttribute, identifyGroupMembersByNameAttribute, Standard) \
    OP(computerGroupsFilter, computerGroupsFilter, Standard) \
    OP(computerContainersFilter, computerContainersFilter, Standard) \
    OP(computerLocationsByContainer, computerLocationsByContainer, Standard) \
    OP(computerLocationsByAttribute, computerLocationsByAttribute, Standard) \
    OP(computerLocationAttribute, computerLocationAttribute, Standard)

// Fills each widget from its property and marks it with the property's flag, so widgets of
// Advanced settings can be hidden with their caption. The flag column of the page table has to
// agree with the one of LDAP_CONFIGURATION_PROPERTIES.
void LdapConfigurationPage::initWidgets()
{
#define LDAP_PAGE_INIT(property, widget, flag) \
    UiMapping::initWidgetFromProperty(*m_configuration.property##Property(), m_ui->widget); \
    UiMapping::setFlags(m_ui->widget, Property::Flag::flag);
    LDAP_PAGE_BINDINGS(LDAP_PAGE_INIT)
#undef LDAP_PAGE_INIT

    // An exclusive group never unchecks its checked button on request: when every bound choice of
    // a group is off, its unbound member is chosen, or a reload from "on" to "off" would keep
    // showing "on".
    const std::vector<std::pair<QRadioButton*, std::vector<bool>>> groups{
        {m_ui->anonymousBind, {m_configuration.useBindCredentials()}},
        {m_ui->isFixedBaseDn, {m_configuration.queryNamingContext()}},
        {m_ui->identifyGroupMembersByDN, {m_configuration.identifyGroupMembersByNameAttribute()}},
        {m_ui->computerLocationsByGroups,
         {m_configuration.computerLocationsByContainer(), m_configuration.computerLocationsByAttribute()}},
    };
    for (const auto& [unbound, bound] : groups) {
        // Example: with computerLocationsByContainer and computerLocationsByAttribute both false,
        // computerLocationsByGroups is checked. If either is true, its own bound radio button was
        // checked by the mapping above, and nothing changes here.
        if (std::none_of(bound.begin(), bound.end(), [](bool on) { return on; })) {
            unbound->setChecked(true);
        }
    }
}

// Hands each widget and its property to connectWidgetToProperty, row by row from the same table as
// initWidgets, so the two passes cover the same widgets.
void LdapConfigurationPage::connectWidgets()
{
#define LDAP_PAGE_CONNECT(property, widget, flag) \
    UiMapping::connectWidgetToProperty(*m_configuration.property##Property(), m_ui->widget);
    LDAP_PAGE_BINDINGS(LDAP_PAGE_CONNECT)
#undef LDAP_PAGE_CONNECT
}

void LdapConfigurationPage::applyPageSettings()
{
}

// ---------------------------------------------------------------------------------------------
// Browsing

void LdapConfigurationPage::browseBaseDn()
{
    // The dialog opens on the stored base DN; an empty answer, when nothing was chosen, leaves the
    // field as it is.
    LdapBrowseDialog dialog(m_configuration, this);
    const auto dn = dialog.browseBaseDn(m_configuration.baseDN());
    if (!dn.isEmpty()) {
        m_ui->baseDn->setText(dn);
    }
}

void LdapConfigurationPage::browseObjectTree(QLineEdit* field)
{
    // The base DN is read once so that addBaseDn for the dialog's start and stripBaseDn for the
    // chosen DN use the same value; the field keeps the DN in its relative form.
    const auto baseDn = m_configuration.baseDN();
    LdapBrowseDialog dialog(m_configuration, this);
    const auto dn = dialog.browseDn(LdapClient::addBaseDn(field->text(), baseDn));
    if (!dn.isEmpty()) {
        field->setText(LdapClient::stripBaseDn(dn, baseDn));
    }
}

// tree is the relative tree setting chosen by the button's table row, read at the time of the
// click; the dialog starts from it with the base DN added.
void LdapConfigurationPage::browseAttribute(QLineEdit* field, const QString& tree)
{
    LdapBrowseDialog dialog(m_configuration, this);
    const auto name = dialog.browseAttribute(LdapClient::addBaseDn(tree, m_configuration.baseDN()));
    if (!name.isEmpty()) {
        field->setText(name);
    }
}

void LdapConfigurationPage::browseCACertificateFile()
{
    // Asked through the presenter like every prompt on the page, so a presenter set with
    // setDialogPresenter answers it; cancelling gives an empty name and no change.
    const auto file =
        m_presenter->askOpenFileName(this, tr("Custom CA certificate file"), tr("Certificate files (*.pem)"));
    if (!file.isEmpty()) {
        m_ui->tlsCACertificateFile->setText(file);
    }
}

// ---------------------------------------------------------------------------------------------
// Presenters

void LdapConfigurationPage::showMessage(int icon, const QString& title, const QString& text)
{
    // The icon travels as int and is cast back to QMessageBox::Icon for the presenter.
    m_presenter->showMessage(this, QMessageBox::Icon(icon), title, text);
}

QString LdapConfigurationPage::formatResultList(const QStringList& results)
{
    // Shows at most three results: five DNs give the first three on their own lines followed by
    // "[...]", while three or fewer are joined whole.
    if (results.size() > 3) {
        return QStringLiteral("%1\n[...]").arg(results.mid(0, 3).join(QLatin1Char('\n')));
    }
    return results.join(QLatin1Char('\n'));
}

void LdapConfigurationPage::showTreeTestResult(const QString& treeName, const QueryOutcome& outcome,
                                               const QString& parameter)
{
    // Three cases in this order: entries followed by a failure give the partial message, no
    // entries at all (failed or not) give the failure message, anything else is success. Example:
    // 500 entries, then a size-limit error, shows "stopped after 500 entries".
    const auto count = int(outcome.results.size());
    const auto& errorDescription = outcome.errorDescription;
    if (outcome.failed && count > 0) {
        // What came before a failure (a size limit of the server, a lost connection) is no
        // count of the tree.
        showMessage(QMessageBox::Critical, tr("LDAP %1 test failed").arg(treeName),
                    tr("The %1 could not be queried completely: the query stopped after %2 entries. Please check "
                       "the parameter \"%3\" and the limits of the LDAP server.\n\n%4")
                        .arg(treeName)
                        .arg(count)
                        .arg(parameter, errorDescription));
    } else if (count <= 0) {
        // Also reached when the search failed before its first entry; errorDescription then comes
        // from the client's last failure, as query() chose it.
        showMessage(QMessageBox::Critical, tr("LDAP %1 test failed").arg(treeName),
                    tr("Could not query any entries in configured %1. Please check the parameter \"%2\".\n\n%3")
                        .arg(treeName, parameter, errorDescription));
    } else {
        showMessage(QMessageBox::Information, tr("LDAP %1 test successful").arg(treeName),
                    tr("The %1 has been queried successfully and %2 entries were found.").arg(treeName).arg(count));
    }
}

void LdapConfigurationPage::showFilterTestResult(const QString& objectType, const QueryOutcome& outcome)
{
    // Same three-way split as showTreeTestResult, with the object type instead of a tree and
    // parameter name.
    const auto count = int(outcome.results.size());
    const auto& errorDescription = outcome.errorDescription;
    if (outcome.failed && count > 0) {
        showMessage(QMessageBox::Critical, tr("LDAP filter test failed"),
                    tr("Could not query all %1 using the configured filter: the query stopped after %2 of them.\n\n%3")
                        .arg(objectType)
                        .arg(count)
                        .arg(errorDescription));
    } else if (count <= 0) {
        showMessage(QMessageBox::Critical, tr("LDAP filter test failed"),
                    tr("Could not query any %1 using the configured filter. Please check the LDAP filter for %1.\n\n%2")
                        .arg(objectType, errorDescription));
    } else {
        showMessage(QMessageBox::Information, tr("LDAP filter test successful"),
                    tr("%1 %2 have been queried successfully using the configured filter.").arg(count).arg(objectType));
    }
}

void LdapConfigurationPage::showObjectQueryResult(const QString& objectType, const QStringList& parameters,
                                                  const QueryOutcome& outcome)
{
    const auto& results = outcome.results;
    // A partial result and a success both return early, so only an empty result reaches the
    // message that names the parameters to check.
    if (outcome.failed && !results.isEmpty()) {
        showMessage(QMessageBox::Critical, tr("LDAP test failed"),
                    tr("Could not query all %1: the query stopped after %2 of them.\n\n%3")
                        .arg(objectType)
                        .arg(results.size())
                        .arg(outcome.errorDescription));
        return;
    }
    if (!results.isEmpty()) {
        showMessage(QMessageBox::Information, tr("LDAP test successful"),
                    tr("%1 %2 have been queried successfully:\n\n%3")
                        .arg(results.size())
                        .arg(objectType, formatResultList(results)));
        return;
    }

    // Quotes each parameter label and joins them with a translated "and": {A, B} gives "A" and "B"
    // in the text.
    QStringList quoted;
    quoted.reserve(parameters.size());
    for (const auto& parameter : parameters) {
        quoted.append(QStringLiteral("\"%1\"").arg(parameter));
    }
    showMessage(QMessageBox::Critical, tr("LDAP test failed"),
                tr("Could not query any %1. Please check the parameter(s) %2 and enter the name of an existing "
                   "object.\n\n%3")
                    .arg(objectType, quoted.join(QStringLiteral(" %1 ").arg(tr("and"))), outcome.errorDescription));
}

// ---------------------------------------------------------------------------------------------
// Frame of the tests

void LdapConfigurationPage::runInBackground(const std::function<void()>& work)
{
    // A slow or hung server holds a query for up to the query time-out, and a connection for as
    // long again: the window keeps painting meanwhile, and the page takes no input until the
    // answer is there. The work owns its connection from start to end on its one thread.
    QEventLoop loop;
    const std::unique_ptr<QThread> thread(QThread::create(work));
    // finished is emitted on the worker thread while the loop lives on this one, so it arrives as
    // a queued call and quits the loop from here.
    connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);

    // Input to the page is held back by a filter rather than by disabling the page, which would
    // restyle every one of its widgets twice per test.
    if (m_busy++ == 0) {
        // m_busy counts the runs in progress: when a run starts inside another's event loop, the
        // filter is installed by the outermost run only and removed only when the last one ends.
        qApp->installEventFilter(this);
    }
    // Qt keeps override cursors on a stack, so nested runs each push one and pop it again in
    // reverse order.
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    thread->start();
    // Blocks here while still processing events, so the window repaints and queued calls run,
    // until finished quits the loop.
    loop.exec();
    // finished may be delivered just before the thread has ended completely; wait() makes sure it
    // has, before the unique_ptr deletes the QThread object.
    thread->wait();
    QGuiApplication::restoreOverrideCursor();
    if (--m_busy == 0) {
        qApp->removeEventFilter(this);
    }
}

// Installed on the whole application, so it sees events of every object. It swallows only mouse,
// key, wheel, context menu and shortcut events aimed at this page or one of its descendants, and
// only while a run is in progress.
bool LdapConfigurationPage::eventFilter(QObject* watched, QEvent* event)
{
    if (m_busy > 0 && watched->isWidgetType()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::Shortcut: {
            auto* widget = static_cast<QWidget*>(watched);
            // Widgets outside the page, such as other top-level windows, keep their input;
            // everything else falls through to the base class.
            if (widget == this || isAncestorOf(widget)) {
                return true;
            }
            break;
        }
        default:
            break;
        }
    }
    return ConfigurationPage::eventFilter(watched, event);
}

// outcome is written on the worker thread and read here only after runInBackground has waited for
// that thread, so no other access overlaps.
LdapConfigurationPage::QueryOutcome LdapConfigurationPage::query(bool disableAttributes, bool disableFilters,
                                                                 const std::function<QStringList(LdapDirectory&)>& work)
{
    QueryOutcome outcome;
    runInBackground([&]() {
        // One directory per test, built and destroyed on the worker thread, so each test uses the
        // settings as they are at the click.
        LdapDirectory directory(m_configuration);
        if (disableAttributes) {
            directory.disableAttributes();
        }
        if (disableFilters) {
            directory.disableFilters();
        }
        const auto failuresBefore = directory.client().failedQueries();
        outcome.results = work(directory);
        // A difference of counts, not the state after the last query: any failed query of the work
        // marks the whole outcome failed, even when later ones succeed.
        outcome.failed = directory.client().failedQueries() != failuresBefore;
        // When a query failed, its reason is kept through lastFailureDescription, rather than the
        // state left by later queries that succeeded.
        outcome.errorDescription =
            outcome.failed ? directory.client().lastFailureDescription() : directory.client().errorDescription();
    });
    return outcome;
}

QString LdapConfigurationPage::askInput(const QString& title, const QString& label)
{
    // Cancel and an empty entry both give an empty string, which every caller takes as "run no
    // test".
    bool ok = false;
    const auto text = m_presenter->askText(this, title, label, &ok);
    return ok ? text : QString();
}

void LdapConfigurationPage::runTreeQuery(const QString& treeName, const QString& caption, ListQuery list)
{
    // Attributes and filters are disabled so that only the tree setting decides the count; the
    // list query gets an empty argument and so lists the whole tree.
    showTreeTestResult(treeName, query(true, true, [list](LdapDirectory& directory) { return (directory.*list)({}); }),
                       caption);
}

void LdapConfigurationPage::runFilterQuery(const QString& objectType, ListQuery list)
{
    // Attributes and filters stay active, so the count shows what the configured filter selects.
    showFilterTestResult(objectType,
                         query(false, false, [list](LdapDirectory& directory) { return (directory.*list)({}); }));
}

void LdapConfigurationPage::runTwoStepQuery(const QString& input, ListQuery find, ListQuery list,
                                            const QString& notFoundTitle, const QString& notFoundText,
                                            const QString& objectType, const QStringList& parameters,
                                            bool disableFilters)
{
    bool found = false;
    // Both steps run in one background run over one connection: the first match of find feeds
    // list. Example: a name that finds two groups lists the members of the first group only.
    const auto outcome = query(false, disableFilters, [&](LdapDirectory& directory) {
        const auto objects = (directory.*find)(input);
        found = !objects.isEmpty();
        return found ? (directory.*list)(objects.first()) : QStringList();
    });
    // A search that failed has not shown that the object does not exist.
    if (!found && !outcome.failed) {
        showMessage(QMessageBox::Warning, notFoundTitle, notFoundText.arg(input));
        return;
    }
    showObjectQueryResult(objectType, parameters, outcome);
}

// ---------------------------------------------------------------------------------------------
// Tests of the basic settings and the trees

bool LdapConfigurationPage::testBind(bool quiet)
{
    vDebug() << "[TEST][LDAP] Testing bind";

    // Only the state and the description leave the thread. The client is built and destroyed
    // there, and its constructor does the connect and bind.
    auto state = LdapClient::NotConnected;
    QString errorDescription;
    runInBackground([&]() {
        const LdapClient client(m_configuration, QUrl());
        state = client.connectionState();
        errorDescription = client.errorDescription();
    });
    // NotConnected means no connection was made, Connected means the server was reached but the
    // bind failed, and Bound means both worked; the return after the switch covers an out-of-range
    // value only.
    switch (state) {
    case LdapClient::NotConnected:
        showMessage(QMessageBox::Critical, tr("LDAP connection failed"),
                    tr("Could not connect to the LDAP server. Please check the server parameters.\n\n%1")
                        .arg(errorDescription));
        return false;
    case LdapClient::Connected:
        showMessage(QMessageBox::Critical, tr("LDAP bind failed"),
                    tr("Could not bind to the LDAP server. Please check the server parameters "
                       "and bind credentials.\n\n%1")
                        .arg(errorDescription));
        return false;
    case LdapClient::Bound:
        // quiet lets other tests use the bind as a precondition without an extra success message;
        // failures are shown either way.
        if (!quiet) {
            showMessage(QMessageBox::Information, tr("LDAP bind successful"),
                        tr("Successfully connected to the LDAP server and performed an LDAP bind. "
                           "The basic LDAP settings are configured correctly."));
        }
        return true;
    }
    return false;
}

void LdapConfigurationPage::testBindInteractively()
{
    testBind(false);
}

void LdapConfigurationPage::testBaseDn()
{
    // The bind runs in its own background run with its own client; the base DN query that follows
    // opens a second connection.
    if (!testBind(true)) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing base DN";

    // A Base-scope search with objectclass=* returns the base entry itself when it exists. It goes
    // to the client directly, so the directory's filters play no part.
    const auto outcome = query(false, false, [](LdapDirectory& directory) {
        auto& client = directory.client();
        return client.queryDistinguishedNames(client.baseDn(), QStringLiteral("(objectclass=*)"),
                                              LdapClient::Scope::Base);
    });
    const auto& entries = outcome.results;
    // Unlike the tree tests, any failure counts, even when entries came back.
    if (!entries.isEmpty() && !outcome.failed) {
        showMessage(QMessageBox::Information, tr("LDAP base DN test successful"),
                    tr("The LDAP base DN has been queried successfully. The following entries were found:\n\n%1")
                        .arg(entries.join(QLatin1Char('\n'))));
    } else {
        showMessage(QMessageBox::Critical, tr("LDAP base DN test failed"),
                    tr("Could not query the configured base DN. Please check the base DN parameter.\n\n%1")
                        .arg(outcome.errorDescription));
    }
}

void LdapConfigurationPage::testNamingContext()
{
    if (!testBind(true)) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing naming context";

    const auto outcome =
        query(false, false, [](LdapDirectory& directory) { return directory.client().queryNamingContexts(); });
    // Only the first naming context is shown; value(0) gives an empty string when none came back,
    // and that leads to the failure message.
    const auto baseDn = outcome.results.value(0);
    if (!baseDn.isEmpty()) {
        showMessage(QMessageBox::Information, tr("LDAP naming context test successful"),
                    tr("The LDAP naming context has been queried successfully. The following base DN was found:\n%1")
                        .arg(baseDn));
    } else {
        showMessage(QMessageBox::Critical, tr("LDAP naming context test failed"),
                    tr("Could not query the base DN via naming contexts. Please check the naming context attribute "
                       "parameter.\n\n%1")
                        .arg(outcome.errorDescription));
    }
}

void LdapConfigurationPage::testUserTree()
{
    if (testBind(true)) {
        vDebug() << "[TEST][LDAP] Testing user tree";
        // The label's caption is the parameter named in a failure message.
        runTreeQuery(tr("user tree"), m_ui->userTreeLabel->text(), &LdapDirectory::users);
    }
}

void LdapConfigurationPage::testGroupTree()
{
    if (testBind(true)) {
        vDebug() << "[TEST][LDAP] Testing group tree";
        runTreeQuery(tr("group tree"), m_ui->groupTreeLabel->text(), &LdapDirectory::groups);
    }
}

void LdapConfigurationPage::testComputerTree()
{
    if (testBind(true)) {
        vDebug() << "[TEST][LDAP] Testing computer tree";
        // The computer tree is counted by listing computers by host name with an empty argument.
        runTreeQuery(tr("computer tree"), m_ui->computerTreeLabel->text(), &LdapDirectory::computersByHostName);
    }
}

void LdapConfigurationPage::testComputerGroupTree()
{
    if (testBind(true)) {
        vDebug() << "[TEST][LDAP] Testing computer group tree";
        runTreeQuery(tr("computer group tree"), m_ui->computerGroupTreeLabel->text(), &LdapDirectory::computerGroups);
    }
}

// ---------------------------------------------------------------------------------------------
// Tests of the filters and the integration tests without input

void LdapConfigurationPage::testUsersFilter()
{
    vDebug() << "[TEST][LDAP] Testing users filter";
    // No bind test first: a failed connection shows here as zero users together with the client's
    // error.
    runFilterQuery(tr("users"), &LdapDirectory::users);
}

void LdapConfigurationPage::testUserGroupsFilter()
{
    vDebug() << "[TEST][LDAP] Testing user groups filter";
    runFilterQuery(tr("user groups"), &LdapDirectory::userGroups);
}

void LdapConfigurationPage::testComputersFilter()
{
    vDebug() << "[TEST][LDAP] Testing computers filter";
    runFilterQuery(tr("computers"), &LdapDirectory::computersByHostName);
}

void LdapConfigurationPage::testComputerGroupsFilter()
{
    vDebug() << "[TEST][LDAP] Testing computer groups filter";
    runFilterQuery(tr("computer groups"), &LdapDirectory::computerGroups);
}

void LdapConfigurationPage::testComputerContainersFilter()
{
    vDebug() << "[TEST][LDAP] Testing computer containers filter";
    // Computer containers are counted through the computer location listing, with the filters
    // active.
    runFilterQuery(tr("computer containers"), &LdapDirectory::computerLocations);
}

void LdapConfigurationPage::testUserGroups()
{
    vDebug() << "[TEST][LDAP] Querying all user groups";

    QStringList parameters;
    // The parameters named on failure follow the way groups are found: the user tree and the
    // attribute option when groups come from a user attribute, else the group tree, the groups
    // filter and the member identification box.
    if (m_configuration.queryUserGroupsFromUserAttribute()) {
        parameters = QStringList{m_ui->userTreeLabel->text(), m_ui->queryUserGroupsFromUserAttribute->text()};
    } else {
        parameters = QStringList{m_ui->groupTreeLabel->text(), m_ui->userGroupsFilter->text(),
                                 m_ui->groupMemberIdentification->title()};
    }
    // Goes through showObjectQueryResult rather than runFilterQuery, so a success lists the first
    // groups and an empty result names parameters.
    showObjectQueryResult(tr("user groups"), parameters,
                          query(false, false, [](LdapDirectory& directory) { return directory.userGroups(); }));
}

void LdapConfigurationPage::testLocations()
{
    vDebug() << "[TEST][LDAP] Querying all locations";

    showObjectQueryResult(tr("location entries"),
                          {m_ui->computerGroupsFilterLabel->text(), m_ui->computerLocationsIdentifications->title()},
                          query(false, false, [](LdapDirectory& directory) { return directory.computerLocations(); }));
}

// ---------------------------------------------------------------------------------------------
// Tests with input

void LdapConfigurationPage::testUserLoginNameAttribute()
{
    const auto userName =
        askInput(tr("Enter username"), tr("Please enter a user login name (wildcards allowed) which to query:"));
    if (userName.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing user login attribute for" << userName;

    // Filters are disabled so that only the login name attribute decides the match; the name is
    // passed as typed, wildcards included.
    showObjectQueryResult(tr("user objects"), {m_ui->userLoginNameAttributeLabel->text()},
                          query(false, true, [&](LdapDirectory& directory) { return directory.users(userName); }));
}

void LdapConfigurationPage::testGroupMemberAttribute()
{
    const auto groupName = askInput(tr("Enter group name"), tr("Please enter a group name whose members to query:"));
    if (groupName.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing group member attribute for" << groupName;

    // The final true disables filters for both steps, so the group is found and its members are
    // listed through the attributes alone.
    runTwoStepQuery(groupName, &LdapDirectory::groups, &LdapDirectory::groupMembers, tr("Group not found"),
                    tr("Could not find a group with the name \"%1\". Please check the group name or the group tree "
                       "parameter."),
                    tr("group members"), {m_ui->groupMemberAttributeLabel->text()}, true);
}

void LdapConfigurationPage::testComputerDisplayNameAttribute()
{
    const auto displayName =
        askInput(tr("Enter computer display name"), tr("Please enter a computer display name to query:"));
    if (displayName.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing computer display name attribute";

    showObjectQueryResult(tr("computer objects"), {m_ui->computerDisplayNameAttributeLabel->text()},
                          query(false, true, [&](LdapDirectory& directory) { return directory.computersByDisplayName(displayName); }));
}

void LdapConfigurationPage::testComputerHostNameAttribute()
{
    const auto hostName = askInput(tr("Enter computer name"), tr("Please enter a computer hostname to query:"));
    if (hostName.isEmpty()) {
        return;
    }

    // The dot is the only FQDN test, applied both ways. With FQDN storage, a name without a dot is
    // refused, and without it a name with one is refused. Example: pc01.lan passes only with FQDN
    // storage on, pc01 only with it off.
    const bool hasDot = hostName.contains(QLatin1Char('.'));
    if (m_configuration.computerHostNameAsFQDN() && !hasDot) {
        showMessage(QMessageBox::Critical, tr("Invalid hostname"),
                    tr("You configured computer hostnames to be stored as fully qualified domain names (FQDN) "
                       "but entered a hostname without domain."));
        return;
    }
    if (!m_configuration.computerHostNameAsFQDN() && hasDot) {
        showMessage(QMessageBox::Critical, tr("Invalid hostname"),
                    tr("You configured computer hostnames to be stored as simple hostnames without a domain name "
                       "but entered a hostname with a domain name part."));
        return;
    }
    vDebug() << "[TEST][LDAP] Testing computer hostname attribute";

    showObjectQueryResult(tr("computer objects"), {m_ui->computerHostNameAttributeLabel->text()},
                          query(false, true, [&](LdapDirectory& directory) { return directory.computersByHostName(hostName); }));
}

void LdapConfigurationPage::testComputerMacAddressAttribute()
{
    const auto computerDn =
        askInput(tr("Enter computer DN"), tr("Please enter the DN of a computer whose MAC address to query:"));
    if (computerDn.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing computer MAC address attribute";

    showObjectQueryResult(tr("computer MAC addresses"), {m_ui->computerMacAddressAttributeLabel->text()},
                          query(false, true, [&](LdapDirectory& directory) {
                              // An empty MAC address becomes an empty list. Whether it was missing
                              // or a query failed, the test ends in the "could not query any"
                              // message, with the error description attached.
                              const auto macAddress = directory.computerMacAddress(computerDn);
                              return macAddress.isEmpty() ? QStringList() : QStringList{macAddress};
                          }));
}

void LdapConfigurationPage::testComputerLocationAttribute()
{
    const auto locationName = askInput(tr("Enter computer location name"),
                                       tr("Please enter the name of a computer location (wildcards allowed):"));
    if (locationName.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing computer location attribute for" << locationName;

    // Filters stay active here, unlike the other attribute tests with input, because the location
    // listing is run as the directory normally runs it.
    showObjectQueryResult(tr("computer locations"), {m_ui->computerLocationAttributeLabel->text()},
                          query(false, false, [&](LdapDirectory& directory) { return directory.computerLocations(locationName); }));
}

void LdapConfigurationPage::testLocationNameAttribute()
{
    const auto locationName = askInput(tr("Enter location name"),
                                       tr("Please enter the name of a computer location (wildcards allowed):"));
    if (locationName.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing location name attribute for" << locationName;

    // Same query as the computer location attribute test; only the parameter named on failure
    // differs.
    showObjectQueryResult(tr("computer locations"), {m_ui->locationNameAttributeLabel->text()},
                          query(false, false, [&](LdapDirectory& directory) { return directory.computerLocations(locationName); }));
}

void LdapConfigurationPage::testUserGroupsAttribute()
{
    const auto userName =
        askInput(tr("Enter username"), tr("Please enter a user login name whose group memberships to query:"));
    if (userName.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing user groups attribute for user" << userName;

    // Filters stay on (final false), so the user is found as the directory normally finds users
    // before their groups are listed.
    runTwoStepQuery(userName, &LdapDirectory::users, &LdapDirectory::groupsOfUser, tr("User not found"),
                    tr("Could not find a user with the name \"%1\". Please check the username or the user tree "
                       "parameter."),
                    tr("groups of user"), {m_ui->userGroupsAttribute->text()}, false);
}

void LdapConfigurationPage::testGroupsOfUser()
{
    const auto userName =
        askInput(tr("Enter username"), tr("Please enter a user login name whose group memberships to query:"));
    if (userName.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing groups of user" << userName;

    // Same two steps as the user groups attribute test; only the parameters named on failure
    // differ.
    runTwoStepQuery(userName, &LdapDirectory::users, &LdapDirectory::groupsOfUser, tr("User not found"),
                    tr("Could not find a user with the name \"%1\". Please check the username or the user tree "
                       "parameter."),
                    tr("groups of user"),
                    {m_ui->userLoginNameAttributeLabel->text(), m_ui->groupMemberAttributeLabel->text()}, false);
}

void LdapConfigurationPage::testGroupsOfComputer()
{
    const auto hostName =
        askInput(tr("Enter hostname"), tr("Please enter a computer hostname whose group memberships to query:"));
    if (hostName.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing groups of computer for" << hostName;

    // The host name is passed to computersByHostName as typed; unlike the host name attribute
    // test, it is not checked against the FQDN setting.
    runTwoStepQuery(hostName, &LdapDirectory::computersByHostName, &LdapDirectory::groupsOfComputer,
                    tr("Computer not found"),
                    tr("Could not find a computer with the hostname \"%1\". Please check the hostname or the "
                       "computer tree parameter."),
                    tr("groups of computer"),
                    {m_ui->computerHostNameAttributeLabel->text(), m_ui->groupMemberAttributeLabel->text()}, false);
}

void LdapConfigurationPage::testComputerObjectByIpAddress()
{
    const auto address = askInput(tr("Enter computer IP address"),
                                  tr("Please enter a computer IP address which to resolve to an computer object:"));
    if (address.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing computer object resolve by IP address" << address;

    // The name lookup may wait for a slow name server as a query waits for the LDAP server.
    QString hostName;
    const auto outcome = query(false, false, [&](LdapDirectory& directory) {
        // hostName is set on the worker thread and read after the run. When it is empty, the
        // lookup failed and no LDAP query runs, so the outcome holds no results.
        hostName = directory.hostToLdapFormat(address);
        return hostName.isEmpty() ? QStringList() : directory.computersByHostName(hostName);
    });
    // Checked before the outcome, so a failed lookup is reported as such instead of as an empty
    // LDAP result.
    if (hostName.isEmpty()) {
        showMessage(QMessageBox::Critical, tr("Hostname lookup failed"),
                    tr("Could not lookup hostname for IP address %1. Please check your DNS server settings.")
                        .arg(address));
        return;
    }
    vDebug() << "[TEST][LDAP] Resolved IP address to computer name" << hostName;

    showObjectQueryResult(tr("computers"), {m_ui->computerHostNameAttributeLabel->text()}, outcome);
}

void LdapConfigurationPage::testLocationEntries()
{
    const auto locationName =
        askInput(tr("Enter location name"), tr("Please enter the name of a location whose entries to query:"));
    if (locationName.isEmpty()) {
        return;
    }
    vDebug() << "[TEST][LDAP] Testing location entries for" << locationName;

    // Three parameters are named, because the entries depend on how locations are identified, on
    // the location name attribute and on the computer groups filter.
    showObjectQueryResult(tr("location entries"),
                          {m_ui->computerLocationsIdentifications->title(), m_ui->locationNameAttributeLabel->text(),
                           m_ui->computerGroupsFilterLabel->text()},
                          query(false, false, [&](LdapDirectory& directory) { return directory.computerLocationEntries(locationName); }));
}
