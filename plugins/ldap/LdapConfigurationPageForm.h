/*
 * Declares the plain struct that holds pointers to every widget of the LDAP configuration page,
 * grouped by the tab each widget belongs to. The pointers are null until setupUi builds the
 * widgets into a given page; after that the widgets belong to Qt's parent tree under that page,
 * and the struct only refers to them. Code that uses the page reads and writes settings through
 * these members and finds widgets by the same names.
 */
#pragma once

#include <QtGlobal>

// Forward declarations are enough here because the struct holds only pointers; the full Qt headers
// are included in the source file.
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QVBoxLayout;
class QWidget;

// The widgets of the LDAP page, built in code. Each widget's object name is its member's name;
// setupUi also sets the texts and the rules that enable one widget by another.
struct LdapConfigurationPageForm
{
    // Fills every member below; none of them may be used before this call returns.
    void setupUi(QWidget* page);

    // Every pointer is value-initialized to nullptr, so a member read before setupUi is null
    // rather than indeterminate.
    QVBoxLayout* verticalLayout{};
    QTabWidget* tabWidget{};

    // Basic settings
    QWidget* basicSettings{};
    QGroupBox* generalSettings{};
    QLineEdit* serverHost{};
    // Spans ports 0 to 65535 and starts at 389.
    QSpinBox* serverPort{};
    QRadioButton* anonymousBind{};
    QRadioButton* useBindCredentials{};
    // Parented to the page, not to the group box, and exclusive over anonymousBind and
    // useBindCredentials.
    QButtonGroup* bindConfigurationGroup{};
    QPushButton* testBindInteractively{};
    QLineEdit* bindDn{};
    QLineEdit* bindPassword{};
    QLabel* queryTimeoutLabel{};
    // Holds milliseconds, from 500 to 60000, and starts at 500.
    QSpinBox* queryTimeout{};
    QGroupBox* groupBox{};
    // Item index 0 is None, 1 is TLS, 2 is SSL, in insertion order.
    QComboBox* connectionSecurity{};
    // Item index 0 is system defaults, 1 is never verify, 2 is a custom CA certificate file.
    QComboBox* tlsVerifyMode{};
    QLineEdit* tlsCACertificateFile{};
    QPushButton* browseCACertificateFile{};
    QGroupBox* groupBox_14{};
    QRadioButton* isFixedBaseDn{};
    QLineEdit* baseDn{};
    QPushButton* browseBaseDn{};
    QPushButton* testBaseDn{};
    QRadioButton* queryNamingContext{};
    QLineEdit* namingContextAttribute{};
    QPushButton* testNamingContext{};
    // Exclusive over isFixedBaseDn and queryNamingContext.
    QButtonGroup* baseDnConfigGroup{};

    // Environment settings
    QWidget* environmentSettings{};
    QGroupBox* objectTrees{};
    QLabel* userTreeLabel{};
    QLineEdit* userTree{};
    QPushButton* browseUserTree{};
    QPushButton* testUserTree{};
    QLabel* groupTreeLabel{};
    QLineEdit* groupTree{};
    QPushButton* browseGroupTree{};
    QPushButton* testGroupTree{};
    QLabel* computerTreeLabel{};
    QLineEdit* computerTree{};
    QPushButton* browseComputerTree{};
    QPushButton* testComputerTree{};
    QLabel* computerGroupTreeLabel{};
    QLineEdit* computerGroupTree{};
    QPushButton* browseComputerGroupTree{};
    QPushButton* testComputerGroupTree{};
    QCheckBox* recursiveSearchOperations{};
    QGroupBox* objectAttributes{};
    QLabel* userLoginNameAttributeLabel{};
    QLineEdit* userLoginNameAttribute{};
    QPushButton* browseUserLoginNameAttribute{};
    QPushButton* testUserLoginNameAttribute{};
    QLabel* groupMemberAttributeLabel{};
    QLineEdit* groupMemberAttribute{};
    QPushButton* browseGroupMemberAttribute{};
    QPushButton* testGroupMemberAttribute{};
    QLabel* computerDisplayNameAttributeLabel{};
    QLineEdit* computerDisplayNameAttribute{};
    QPushButton* browseComputerDisplayNameAttribute{};
    QPushButton* testComputerDisplayNameAttribute{};
    QLabel* computerHostNameAttributeLabel{};
    QLineEdit* computerHostNameAttribute{};
    QPushButton* browseComputerHostNameAttribute{};
    QPushButton* testComputerHostNameAttribute{};
    // Sits in grid row 4 of the object attributes box, between the hostname and MAC address rows.
    QCheckBox* computerHostNameAsFQDN{};
    QLabel* computerMacAddressAttributeLabel{};
    QLineEdit* computerMacAddressAttribute{};
    QPushButton* browseComputerMacAddressAttribute{};
    QPushButton* testComputerMacAddressAttribute{};
    QLabel* computerLocationAttributeLabel{};
    QLineEdit* computerLocationAttribute{};
    QPushButton* browseComputerLocationAttribute{};
    QPushButton* testComputerLocationAttribute{};
    QLabel* locationNameAttributeLabel{};
    QLineEdit* locationNameAttribute{};
    QPushButton* browseLocationNameAttribute{};
    QPushButton* testLocationNameAttribute{};

    // Advanced settings
    QWidget* advancedSettings{};
    QGroupBox* objectFilters{};
    QLineEdit* usersFilter{};
    QPushButton* testUsersFilter{};
    QLabel* userGroupsFilterLabel{};
    QLineEdit* userGroupsFilter{};
    QPushButton* testUserGroupsFilter{};
    QLineEdit* computersFilter{};
    QPushButton* testComputersFilter{};
    QLabel* computerGroupsFilterLabel{};
    QLineEdit* computerGroupsFilter{};
    QPushButton* testComputerGroupsFilter{};
    QLineEdit* computerContainersFilter{};
    QPushButton* testComputerContainersFilter{};
    QGroupBox* groupBox_2{};
    QCheckBox* queryNestedUserGroups{};
    QCheckBox* queryUserGroupsFromUserAttribute{};
    QLineEdit* userGroupsAttribute{};
    QPushButton* browseUserGroupsAttribute{};
    QPushButton* testUserGroupsAttribute{};
    QCheckBox* mapContainerStructureToLocations{};
    QGroupBox* groupMemberIdentification{};
    QRadioButton* identifyGroupMembersByDN{};
    QRadioButton* identifyGroupMembersByNameAttribute{};
    // Exclusive over the two member-identification radio buttons; identifying by distinguished
    // name starts checked.
    QButtonGroup* groupMemberMatchingGroup{};
    QGroupBox* computerLocationsIdentifications{};
    QRadioButton* computerLocationsByGroups{};
    QRadioButton* computerLocationsByContainer{};
    QRadioButton* computerLocationsByAttribute{};
    // Exclusive over the three computer-location radio buttons; their toggles drive the enabling
    // of the location, group tree and container widgets.
    QButtonGroup* computerGroupingGroup{};

    // Integration tests
    QWidget* integrationTests{};
    QGroupBox* groupBox_3{};
    QPushButton* testUserGroups{};
    QPushButton* testGroupsOfUser{};
    QGroupBox* groupBox_4{};
    QPushButton* testLocations{};
    QPushButton* testLocationEntries{};
    QGroupBox* groupBox_5{};
    QPushButton* testComputerObjectByIpAddress{};
    QPushButton* testGroupsOfComputer{};
};
