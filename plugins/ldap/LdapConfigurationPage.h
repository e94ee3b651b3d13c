#pragma once

#include <functional>
#include <memory>

#include "ConfigurationPage.h"

class LdapConfiguration;
class LdapDialogPresenter;
class LdapDirectory;
class QLineEdit;
struct LdapConfigurationPageForm;

// The LDAP settings in the configuration program, with a browse button beside the names and a test
// button beside nearly every setting. Every edit reaches the configuration at once, so browsing
// and tests work with the values as they stand, saved or not; the page itself never saves.
class LdapConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    explicit LdapConfigurationPage(LdapConfiguration& configuration, QWidget* parent = nullptr);
    ~LdapConfigurationPage() override;

    // Fills every bound widget from its setting and marks it with the setting's flags.
    void initWidgets() override;
    // From then on every edit is written into the configuration at once.
    void connectWidgets() override;
    void applyPageSettings() override;

    // Message boxes and questions go through the presenter; tests put in their own.
    void setDialogPresenter(std::unique_ptr<LdapDialogPresenter> presenter);

    const LdapConfigurationPageForm& form() const
    {
        return *m_ui;
    }

    // True when the server accepted the bind; failures are always shown, success only when not quiet.
    bool testBind(bool quiet);

    void testBindInteractively();
    void testBaseDn();
    void testNamingContext();
    void testUserTree();
    void testGroupTree();
    void testComputerTree();
    void testComputerGroupTree();

    void testUserLoginNameAttribute();
    void testGroupMemberAttribute();
    void testComputerDisplayNameAttribute();
    void testComputerHostNameAttribute();
    void testComputerMacAddressAttribute();
    void testComputerLocationAttribute();
    void testLocationNameAttribute();
    void testUserGroupsAttribute();
    void testGroupsOfUser();
    void testGroupsOfComputer();
    void testComputerObjectByIpAddress();
    void testLocationEntries();

    void testUsersFilter();
    void testUserGroupsFilter();
    void testComputersFilter();
    void testComputerGroupsFilter();
    void testComputerContainersFilter();
    void testUserGroups();
    void testLocations();

    void browseBaseDn();
    void browseObjectTree(QLineEdit* field);
    void browseAttribute(QLineEdit* field, const QString& tree);
    void browseCACertificateFile();

    static QString formatResultList(const QStringList& results);

    // True while a test waits for the server.
    bool isBusy() const
    {
        return m_busy > 0;
    }

protected:
    // Holds back input to the page while a test waits for the server.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What a test's queries gave: the answer, whether any query failed on the way (so the answer
    // may be partial), and the error of the last one.
    struct QueryOutcome
    {
        QStringList results;
        bool failed{false};
        QString errorDescription;
    };

    // Runs the work on a thread of its own and returns when it is done, the window responsive
    // meanwhile.
    void runInBackground(const std::function<void()>& work);
    // A directory over the settings as they stand, connected and bound, with what the test must
    // not depend on switched off, made, used and dropped off the window's thread.
    QueryOutcome query(bool disableAttributes, bool disableFilters,
                       const std::function<QStringList(LdapDirectory&)>& work);
    // Asks with the page's one-line question; empty when cancelled or left empty.
    QString askInput(const QString& title, const QString& label);

    void showMessage(int icon, const QString& title, const QString& text);
    void showTreeTestResult(const QString& treeName, const QueryOutcome& outcome, const QString& parameter);
    void showFilterTestResult(const QString& objectType, const QueryOutcome& outcome);
    void showObjectQueryResult(const QString& objectType, const QStringList& parameters, const QueryOutcome& outcome);

    using ListQuery = QStringList (LdapDirectory::*)(const QString&);

    // The tree tests after their bind: attributes and filters off, count what the query yields.
    void runTreeQuery(const QString& treeName, const QString& caption, ListQuery query);
    void runFilterQuery(const QString& objectType, ListQuery query);
    // An object first, then what belongs to the first one found; a warning when there is none.
    void runTwoStepQuery(const QString& input, ListQuery find, ListQuery list, const QString& notFoundTitle,
                         const QString& notFoundText, const QString& objectType, const QStringList& parameters,
                         bool disableFilters);

    LdapConfiguration& m_configuration;
    const std::unique_ptr<LdapConfigurationPageForm> m_ui;
    std::unique_ptr<LdapDialogPresenter> m_presenter;
    int m_busy{0};
};
