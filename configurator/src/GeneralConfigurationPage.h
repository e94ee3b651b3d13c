/*
 * Declares the General page: the widgets it owns, the three ConfigurationPage hooks that load,
 * link and apply its settings, and the handlers its buttons and back-end list call. setupUi fills
 * every widget pointer once, in the constructor, before any other member uses them.
 */
#pragma once

#include "ConfigurationPage.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;

// The first page: user interface, authentication, directory and user-groups back-ends, logging.
class GeneralConfigurationPage : public ConfigurationPage
{
    Q_OBJECT
public:
    GeneralConfigurationPage();
    ~GeneralConfigurationPage() override;

    void initWidgets() override;
    void connectWidgets() override;
    void applyPageSettings() override;

    // The page-list text of a translation file name ("corlan_pt_BR.qm" -> "Portuguese - português
    // (pt_BR)"); English for a name that gives no locale.
    static QString languageItemText(const QString& translationFileName);

    // Connected in the constructor to the test button, the log directory button, the clear button
    // and the back-end list's index change.
    void testAuthentication();
    void openLogFileDirectory();
    void clearLogFiles();
    void updateDomainGroupsSwitch();

private:
    void setupUi();
    bool testLogonAuthentication();
    void populateNetworkObjectDirectories();
    void showAuthenticationTestResult(bool success, const QString& failureText);

    // All stay null until setupUi creates the widgets, each with a parent that owns it; none is
    // deleted here.
    QComboBox* m_uiLanguage{nullptr};
    QComboBox* m_uiStyle{nullptr};
    QComboBox* m_uiColorScheme{nullptr};
    QComboBox* m_authenticationMethod{nullptr};
    QPushButton* m_testAuthenticationButton{nullptr};
    QCheckBox* m_lbxpairAllowInvites{nullptr};
    QComboBox* m_networkObjectDirectoryPlugin{nullptr};
    QSpinBox* m_networkObjectDirectoryUpdateInterval{nullptr};
    QComboBox* m_userGroupsBackend{nullptr};
    QCheckBox* m_useDomainUserGroups{nullptr};
    QLineEdit* m_logFileDirectory{nullptr};
    QToolButton* m_openLogFileDirectory{nullptr};
    QComboBox* m_logLevel{nullptr};
    QCheckBox* m_logFileSizeLimitEnabled{nullptr};
    QSpinBox* m_logFileSizeLimit{nullptr};
    QCheckBox* m_logFileRotationEnabled{nullptr};
    QSpinBox* m_logFileRotationCount{nullptr};
    QCheckBox* m_logToStdErr{nullptr};
    QCheckBox* m_logToSystem{nullptr};
    QPushButton* m_clearLogFiles{nullptr};
};
