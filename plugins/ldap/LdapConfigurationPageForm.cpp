/*
 * Builds the whole LDAP/AD configuration page in code: a tab widget with basic, environment,
 * advanced and integration-test tabs, each filled with group boxes of labels, line edits, spin
 * boxes, radio buttons and icon buttons. Small helpers in the anonymous namespace create each
 * widget, translate its text in one fixed context and set its object name, so every widget can be
 * found by name. setupUi fills the form's pointer fields in tab order, then wires the enabling
 * rules that turn dependent widgets on and off as radio buttons and check boxes toggle. The
 * initial enabled states are set by hand where each widget is made, so they have to agree with the
 * default checked buttons.
 */
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "LdapConfigurationPageForm.h"
#include "LdapResources.h"

namespace
{

// Looks up every string under the single context "LdapConfigurationPage", because these free
// functions have no class to supply one; when no translation is loaded, Qt returns the source text
// unchanged.
QString tr(const char* text)
{
    return QCoreApplication::translate("LdapConfigurationPage", text);
}

// Sets the object name and returns the same pointer with its own type, so a widget can be created,
// named and stored in a typed member in one expression; the header's promise that object names
// equal member names rests on each call passing the member's name here.
template<typename T>
T* named(T* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// The placeholder is optional: nullptr leaves the edit without one, and any other text is
// translated. Callers that need a formatted placeholder, such as baseDn, pass none and set it
// themselves.
QLineEdit* lineEdit(QWidget* parent, const char* name, const char* placeholder = nullptr)
{
    auto* edit = named(new QLineEdit(parent), name);
    if (placeholder) {
        edit->setPlaceholderText(tr(placeholder));
    }
    return edit;
}

QLabel* label(QWidget* parent, const char* name, const char* text)
{
    return named(new QLabel(tr(text), parent), name);
}

// The button gets only an icon from the Qt resource path and no text; callers that want a caption,
// such as the integration-test buttons, set it afterwards.
QPushButton* iconButton(QWidget* parent, const char* name, const QString& icon)
{
    auto* button = named(new QPushButton(parent), name);
    button->setIcon(QIcon(icon));
    return button;
}

QPushButton* browseButton(QWidget* parent, const char* name)
{
    return iconButton(parent, name, QStringLiteral(":/core/edit-find.png"));
}

QPushButton* testButton(QWidget* parent, const char* name)
{
    return iconButton(parent, name, QStringLiteral(":/core/dialog-ok-apply.png"));
}

QRadioButton* radio(QWidget* parent, const char* name, const char* text)
{
    return named(new QRadioButton(tr(text), parent), name);
}

QCheckBox* checkBox(QWidget* parent, const char* name, const char* text)
{
    return named(new QCheckBox(tr(text), parent), name);
}

QGroupBox* makeGroupBox(QWidget* parent, const char* name, const char* title)
{
    return named(new QGroupBox(tr(title), parent), name);
}

// The page is created without a parent, and addTab reparents it into the tab widget, which then
// owns it. Tabs get their indices in call order: basic settings 0, environment 1, advanced 2,
// integration tests 3.
QWidget* tab(QTabWidget* tabs, const char* name, const char* title)
{
    auto* widget = named(new QWidget(), name);
    tabs->addTab(widget, tr(title));
    return widget;
}

void addVerticalSpacer(QVBoxLayout* layout)
{
    // The spacer is 20 by 40 and expands only vertically, so it soaks up spare height and keeps
    // the group boxes above it packed at the top of the tab.
    layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

// The group is owned by the given QObject, not by the buttons' parent. Being exclusive, checking
// one listed button unchecks the others, and the group can be asked which of them is checked.
QButtonGroup* buttonGroup(QObject* parent, const char* name, std::initializer_list<QAbstractButton*> buttons)
{
    auto* group = named(new QButtonGroup(parent), name);
    group->setExclusive(true);
    for (auto* button : buttons) {
        group->addButton(button);
    }
    return group;
}

// The receivers are enabled while the sender is checked (disabled, when inverted); only changes
// count, the initial states are set where the widgets are made.
void enableWhileChecked(QAbstractButton* sender, std::initializer_list<QWidget*> receivers, bool inverted = false)
{
    for (auto* receiver : receivers) {
        // Each receiver gets its own connection, with the receiver as context object, so Qt drops
        // that connection when the receiver is destroyed. The state is checked != inverted: a
        // plain rule with checked true enables the receiver, and an inverted rule with checked
        // true gives true != true, which is false, so it disables it.
        QObject::connect(sender, &QAbstractButton::toggled, receiver,
                         [receiver, inverted](bool checked) { receiver->setEnabled(checked != inverted); });
    }
}

}

// Must run once on the target page before any member of the form is used, because every pointer
// stays nullptr until the matching widget is made here. All widgets end up in the page's parent
// tree.
void LdapConfigurationPageForm::setupUi(QWidget* page)
{
    // Runs before the first ":/ldap/" icon path below is loaded.
    ensureLdapResources();

    // An existing object name on the page is kept; only an unnamed page is named here.
    if (page->objectName().isEmpty()) {
        page->setObjectName(QStringLiteral("LdapConfigurationPage"));
    }
    // The configuration program lists the page by these; the name of the directory kind stays untranslated.
    page->setWindowTitle(QStringLiteral("LDAP/AD"));
    page->setWindowIcon(QIcon(QStringLiteral(":/ldap/application-x-kexi-connectiondata.png")));
    verticalLayout = named(new QVBoxLayout(page), "verticalLayout");
    // Keeps the layout's left and right margins but zeroes the top and bottom, so the tab widget
    // sits flush against the page vertically.
    auto margins = verticalLayout->contentsMargins();
    margins.setTop(0);
    margins.setBottom(0);
    verticalLayout->setContentsMargins(margins);

    tabWidget = named(new QTabWidget(page), "tabWidget");
    verticalLayout->addWidget(tabWidget);

    // --- Basic settings ---
    basicSettings = tab(tabWidget, "basicSettings", "Basic settings");
    auto* basicLayout = new QVBoxLayout(basicSettings);

    generalSettings = makeGroupBox(basicSettings, "generalSettings", "General");
    auto* generalLayout = new QGridLayout(generalSettings);
    generalLayout->addWidget(label(generalSettings, "label", "LDAP server and port"), 0, 0);
    serverHost = lineEdit(generalSettings, "serverHost");
    generalLayout->addWidget(serverHost, 0, 1);
    serverPort = named(new QSpinBox(generalSettings), "serverPort");
    // The full 16-bit TCP port range, starting at 389.
    serverPort->setRange(0, 65535);
    serverPort->setValue(389);
    generalLayout->addWidget(serverPort, 0, 2);

    auto* bindRow = new QHBoxLayout();
    anonymousBind = radio(generalSettings, "anonymousBind", "Anonymous bind");
    // Anonymous bind starts checked, which is why bindDn and bindPassword are made disabled below.
    // Later they follow the rule for useBindCredentials at the end of setupUi.
    anonymousBind->setChecked(true);
    useBindCredentials = radio(generalSettings, "useBindCredentials", "Use bind credentials");
    testBindInteractively = testButton(generalSettings, "testBindInteractively");
    bindRow->addWidget(anonymousBind);
    bindRow->addWidget(useBindCredentials);
    bindRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    bindRow->addWidget(testBindInteractively);
    // The bind-mode row goes into grid row 2 and spans all three columns; no widget is placed in
    // row 1.
    generalLayout->addLayout(bindRow, 2, 0, 1, 3);
    // The group is parented to the page rather than to generalSettings; its buttons stay children
    // of the group box.
    bindConfigurationGroup = buttonGroup(page, "bindConfigurationGroup", {anonymousBind, useBindCredentials});

    generalLayout->addWidget(label(generalSettings, "label_2", "Bind DN"), 3, 0);
    bindDn = lineEdit(generalSettings, "bindDn");
    bindDn->setEnabled(false);
    generalLayout->addWidget(bindDn, 3, 1, 1, 2);
    generalLayout->addWidget(label(generalSettings, "label_3", "Bind password"), 4, 0);
    bindPassword = lineEdit(generalSettings, "bindPassword");
    bindPassword->setEchoMode(QLineEdit::Password);
    bindPassword->setEnabled(false);
    generalLayout->addWidget(bindPassword, 4, 1, 1, 2);
    queryTimeoutLabel = label(generalSettings, "queryTimeoutLabel", "Query timeout");
    generalLayout->addWidget(queryTimeoutLabel, 5, 0);
    queryTimeout = named(new QSpinBox(generalSettings), "queryTimeout");
    // No value is set, so QSpinBox clamps its default of 0 up to the minimum and the timeout
    // starts at 500 ms.
    queryTimeout->setRange(500, 60000);
    queryTimeout->setSuffix(tr(" ms"));
    generalLayout->addWidget(queryTimeout, 5, 1, 1, 2);
    basicLayout->addWidget(generalSettings);

    groupBox = makeGroupBox(basicSettings, "groupBox", "Connection security");
    auto* securityLayout = new QGridLayout(groupBox);
    securityLayout->addWidget(label(groupBox, "label_4", "Encryption protocol"), 0, 0);
    connectionSecurity = named(new QComboBox(groupBox), "connectionSecurity");
    // The insertion order fixes the indices: 0 is None, 1 is TLS, 2 is SSL. Reordering or
    // inserting items changes which index means which protocol.
    connectionSecurity->addItems({tr("None"), tr("TLS"), tr("SSL")});
    securityLayout->addWidget(connectionSecurity, 0, 1, 1, 2);
    securityLayout->addWidget(label(groupBox, "label_5", "TLS certificate verification"), 1, 0);
    tlsVerifyMode = named(new QComboBox(groupBox), "tlsVerifyMode");
    // Indices likewise follow insertion order: 0 system defaults, 1 never verify, 2 custom CA
    // file.
    tlsVerifyMode->addItems({tr("System defaults"), tr("Never (insecure!)"), tr("Custom CA certificate file")});
    securityLayout->addWidget(tlsVerifyMode, 1, 1, 1, 2);
    securityLayout->addWidget(label(groupBox, "label_6", "Custom CA certificate file"), 2, 0);
    tlsCACertificateFile = lineEdit(groupBox, "tlsCACertificateFile");
    tlsCACertificateFile->setEnabled(false);
    securityLayout->addWidget(tlsCACertificateFile, 2, 1);
    browseCACertificateFile =
        iconButton(groupBox, "browseCACertificateFile", QStringLiteral(":/core/document-open.png"));
    securityLayout->addWidget(browseCACertificateFile, 2, 2);
    basicLayout->addWidget(groupBox);

    groupBox_14 = makeGroupBox(basicSettings, "groupBox_14", "Base DN");
    auto* baseDnLayout = new QGridLayout(groupBox_14);
    isFixedBaseDn = radio(groupBox_14, "isFixedBaseDn", "Fixed base DN");
    isFixedBaseDn->setChecked(true);
    baseDnLayout->addWidget(isFixedBaseDn, 0, 0);
    baseDn = lineEdit(groupBox_14, "baseDn");
    // Only "e.g. %1" goes through translation; the example DN is filled in through arg, so it
    // stays the same in every language.
    baseDn->setPlaceholderText(tr("e.g. %1").arg(QStringLiteral("dc=example,dc=org")));
    baseDnLayout->addWidget(baseDn, 0, 1);
    browseBaseDn = browseButton(groupBox_14, "browseBaseDn");
    baseDnLayout->addWidget(browseBaseDn, 0, 2);
    testBaseDn = testButton(groupBox_14, "testBaseDn");
    baseDnLayout->addWidget(testBaseDn, 0, 3);
    queryNamingContext = radio(groupBox_14, "queryNamingContext", "Discover base DN by naming context");
    baseDnLayout->addWidget(queryNamingContext, 1, 0);
    namingContextAttribute =
        lineEdit(groupBox_14, "namingContextAttribute", "e.g. namingContexts or defaultNamingContext");
    // The naming-context edit and its test button start disabled because the fixed base DN option
    // starts checked. Selecting the other option re-enables them through the rule for
    // queryNamingContext.
    namingContextAttribute->setEnabled(false);
    baseDnLayout->addWidget(namingContextAttribute, 1, 1);
    testNamingContext = testButton(groupBox_14, "testNamingContext");
    testNamingContext->setEnabled(false);
    baseDnLayout->addWidget(testNamingContext, 1, 3);
    baseDnConfigGroup = buttonGroup(page, "baseDnConfigGroup", {isFixedBaseDn, queryNamingContext});
    basicLayout->addWidget(groupBox_14);
    addVerticalSpacer(basicLayout);

    // --- Environment settings ---
    environmentSettings = tab(tabWidget, "environmentSettings", "Environment settings");
    auto* environmentLayout = new QVBoxLayout(environmentSettings);

    objectTrees = makeGroupBox(environmentSettings, "objectTrees", "Object trees");
    auto* treesLayout = new QGridLayout(objectTrees);
    // The reference members bind directly to the form's pointer fields, so storing a created
    // widget in a Row writes it straight into the form. The const char* fields carry the object
    // names and the untranslated texts.
    struct Row
    {
        QLabel*& caption;
        const char* captionName;
        const char* captionText;
        QLineEdit*& edit;
        const char* editName;
        const char* placeholder;
        QPushButton*& browse;
        const char* browseName;
        QPushButton*& test;
        const char* testName;
    };
    // Each pair holds a grid row number and a Row. The Row is reached through a const reference,
    // yet the assignments still work, because const on the struct does not reach through its
    // reference members to the pointers they refer to. Each row lays out caption, edit, browse
    // button and test button in columns 0 to 3.
    const auto addRows = [](QWidget* box, QGridLayout* layout, std::initializer_list<std::pair<int, Row>> rows) {
        for (const auto& [number, row] : rows) {
            row.caption = label(box, row.captionName, row.captionText);
            row.edit = lineEdit(box, row.editName, row.placeholder);
            row.browse = browseButton(box, row.browseName);
            row.test = testButton(box, row.testName);
            layout->addWidget(row.caption, number, 0);
            layout->addWidget(row.edit, number, 1);
            layout->addWidget(row.browse, number, 2);
            layout->addWidget(row.test, number, 3);
        }
    };
    // The four tree rows take grid rows 0 to 3, which leaves row 4 for the recursive-search check
    // box below.
    addRows(objectTrees, treesLayout,
            {{0, {userTreeLabel, "userTreeLabel", "User tree", userTree, "userTree", "e.g. OU=Users", browseUserTree,
                  "browseUserTree", testUserTree, "testUserTree"}},
             {1, {groupTreeLabel, "groupTreeLabel", "Group tree", groupTree, "groupTree", "e.g. OU=Groups",
                  browseGroupTree, "browseGroupTree", testGroupTree, "testGroupTree"}},
             {2, {computerTreeLabel, "computerTreeLabel", "Computer tree", computerTree, "computerTree",
                  "e.g. OU=Computers", browseComputerTree, "browseComputerTree", testComputerTree,
                  "testComputerTree"}},
             {3, {computerGroupTreeLabel, "computerGroupTreeLabel", "Computer group tree", computerGroupTree,
                  "computerGroupTree", "(only if different from group tree)", browseComputerGroupTree,
                  "browseComputerGroupTree", testComputerGroupTree, "testComputerGroupTree"}}});
    recursiveSearchOperations = checkBox(objectTrees, "recursiveSearchOperations",
                                         "Perform recursive search operations in object trees");
    treesLayout->addWidget(recursiveSearchOperations, 4, 0, 1, 4);
    environmentLayout->addWidget(objectTrees);

    objectAttributes = makeGroupBox(environmentSettings, "objectAttributes", "Object attributes");
    auto* attributesLayout = new QGridLayout(objectAttributes);
    // The attribute rows skip row number 4: the hostname attribute sits at row 3, the FQDN check
    // box is put into row 4 after this call, and the MAC address attribute starts at row 5,
    // followed by rows 6 and 7.
    addRows(objectAttributes, attributesLayout,
            {{0, {userLoginNameAttributeLabel, "userLoginNameAttributeLabel", "User login name attribute",
                  userLoginNameAttribute, "userLoginNameAttribute", "e.g. uid or sAMAccountName",
                  browseUserLoginNameAttribute, "browseUserLoginNameAttribute", testUserLoginNameAttribute,
                  "testUserLoginNameAttribute"}},
             {1, {groupMemberAttributeLabel, "groupMemberAttributeLabel", "Group member attribute",
                  groupMemberAttribute, "groupMemberAttribute", "e.g. member or memberUid", browseGroupMemberAttribute,
                  "browseGroupMemberAttribute", testGroupMemberAttribute, "testGroupMemberAttribute"}},
             {2, {computerDisplayNameAttributeLabel, "computerDisplayNameAttributeLabel",
                  "Computer display name attribute", computerDisplayNameAttribute, "computerDisplayNameAttribute",
                  "e.g. cn or displayName", browseComputerDisplayNameAttribute, "browseComputerDisplayNameAttribute",
                  testComputerDisplayNameAttribute, "testComputerDisplayNameAttribute"}},
             {3, {computerHostNameAttributeLabel, "computerHostNameAttributeLabel", "Computer hostname attribute",
                  computerHostNameAttribute, "computerHostNameAttribute", "e.g. dNSHostName",
                  browseComputerHostNameAttribute, "browseComputerHostNameAttribute", testComputerHostNameAttribute,
                  "testComputerHostNameAttribute"}},
             {5, {computerMacAddressAttributeLabel, "computerMacAddressAttributeLabel",
                  "Computer MAC address attribute", computerMacAddressAttribute, "computerMacAddressAttribute",
                  "e.g. hwAddress", browseComputerMacAddressAttribute, "browseComputerMacAddressAttribute",
                  testComputerMacAddressAttribute, "testComputerMacAddressAttribute"}},
             {6, {computerLocationAttributeLabel, "computerLocationAttributeLabel", "Computer location attribute",
                  computerLocationAttribute, "computerLocationAttribute", "e.g. room or computerLab",
                  browseComputerLocationAttribute, "browseComputerLocationAttribute", testComputerLocationAttribute,
                  "testComputerLocationAttribute"}},
             {7, {locationNameAttributeLabel, "locationNameAttributeLabel", "Location name attribute",
                  locationNameAttribute, "locationNameAttribute", "e.g. name, ou or description",
                  browseLocationNameAttribute, "browseLocationNameAttribute", testLocationNameAttribute,
                  "testLocationNameAttribute"}}});
    computerHostNameAsFQDN = named(new QCheckBox(objectAttributes), "computerHostNameAsFQDN");
    // The text is joined from two translated pieces and an untranslated example hostname; with no
    // translation loaded it reads "Hostnames stored as fully qualified domain names (FQDN, e.g.
    // pc01.example.org)".
    computerHostNameAsFQDN->setText(tr("Hostnames stored as fully qualified domain names") + QLatin1Char(' ') +
                                    QLatin1Char('(') + tr("FQDN, e.g.") + QStringLiteral(" pc01.example.org)"));
    attributesLayout->addWidget(computerHostNameAsFQDN, 4, 0, 1, 4);
    // The location-attribute edit and its two buttons start disabled because location by attribute
    // starts unchecked; its label stays enabled.
    for (auto* widget : std::initializer_list<QWidget*>{computerLocationAttribute, browseComputerLocationAttribute,
                                                         testComputerLocationAttribute}) {
        widget->setEnabled(false);
    }
    environmentLayout->addWidget(objectAttributes);
    addVerticalSpacer(environmentLayout);

    // --- Advanced settings ---
    advancedSettings = tab(tabWidget, "advancedSettings", "Advanced settings");
    auto* advancedLayout = new QVBoxLayout(advancedSettings);

    objectFilters = makeGroupBox(advancedSettings, "objectFilters", "Optional object filters");
    auto* filtersLayout = new QGridLayout(objectFilters);
    // The caller creates the caption label, so the filters that keep their label in a member can
    // store it first, while the others pass a temporary label. The edit and test button are
    // written back through their reference parameters and placed in columns 0 to 2 of the given
    // row.
    const auto addFilter = [&](int row, QLabel* caption, QLineEdit*& edit, const char* editName,
                               const char* placeholder, QPushButton*& test, const char* testName) {
        edit = lineEdit(objectFilters, editName, placeholder);
        test = testButton(objectFilters, testName);
        filtersLayout->addWidget(caption, row, 0);
        filtersLayout->addWidget(edit, row, 1);
        filtersLayout->addWidget(test, row, 2);
    };
    addFilter(0, label(objectFilters, "label_7", "Filter for users"), usersFilter, "usersFilter",
              "e.g. (objectClass=person)", testUsersFilter, "testUsersFilter");
    userGroupsFilterLabel = label(objectFilters, "userGroupsFilterLabel", "Filter for user groups");
    addFilter(1, userGroupsFilterLabel, userGroupsFilter, "userGroupsFilter", "e.g. (objectClass=group)",
              testUserGroupsFilter, "testUserGroupsFilter");
    addFilter(2, label(objectFilters, "label_8", "Filter for computers"), computersFilter, "computersFilter",
              "e.g. (objectClass=computer)", testComputersFilter, "testComputersFilter");
    computerGroupsFilterLabel = label(objectFilters, "computerGroupsFilterLabel", "Filter for computer groups");
    addFilter(3, computerGroupsFilterLabel, computerGroupsFilter, "computerGroupsFilter",
              "e.g. (objectClass=room) or (objectClass=computerLab)", testComputerGroupsFilter,
              "testComputerGroupsFilter");
    addFilter(4, label(objectFilters, "label_9", "Filter for computer containers"), computerContainersFilter,
              "computerContainersFilter", "e.g. (objectClass=container) or (objectClass=organizationalUnit)",
              testComputerContainersFilter, "testComputerContainersFilter");
    // The container filter starts disabled because location by container starts unchecked; it
    // follows the rule for computerLocationsByContainer.
    computerContainersFilter->setEnabled(false);
    testComputerContainersFilter->setEnabled(false);
    advancedLayout->addWidget(objectFilters);

    groupBox_2 = makeGroupBox(advancedSettings, "groupBox_2", "Query options");
    auto* optionsLayout = new QGridLayout(groupBox_2);
    queryNestedUserGroups =
        checkBox(groupBox_2, "queryNestedUserGroups", "Query nested user groups (supported by AD only)");
    optionsLayout->addWidget(queryNestedUserGroups, 0, 0, 1, 4);
    queryUserGroupsFromUserAttribute =
        checkBox(groupBox_2, "queryUserGroupsFromUserAttribute", "Query user groups from user attribute");
    // The check box takes only column 0 of row 1, so the attribute edit and its browse and test
    // buttons can fill columns 1 to 3 beside it.
    optionsLayout->addWidget(queryUserGroupsFromUserAttribute, 1, 0);
    userGroupsAttribute = lineEdit(groupBox_2, "userGroupsAttribute");
    // Starts disabled because the check box above starts unchecked; the rule for
    // queryUserGroupsFromUserAttribute enables it while the box is checked.
    userGroupsAttribute->setEnabled(false);
    optionsLayout->addWidget(userGroupsAttribute, 1, 1);
    browseUserGroupsAttribute = browseButton(groupBox_2, "browseUserGroupsAttribute");
    optionsLayout->addWidget(browseUserGroupsAttribute, 1, 2);
    testUserGroupsAttribute = testButton(groupBox_2, "testUserGroupsAttribute");
    optionsLayout->addWidget(testUserGroupsAttribute, 1, 3);
    mapContainerStructureToLocations =
        checkBox(groupBox_2, "mapContainerStructureToLocations", "Map container/OU structure 1:1 to locations");
    optionsLayout->addWidget(mapContainerStructureToLocations, 2, 0, 1, 4);
    advancedLayout->addWidget(groupBox_2);

    groupMemberIdentification =
        makeGroupBox(advancedSettings, "groupMemberIdentification", "Group member identification");
    auto* memberLayout = new QVBoxLayout(groupMemberIdentification);
    identifyGroupMembersByDN =
        radio(groupMemberIdentification, "identifyGroupMembersByDN", "Distinguished name (Samba/AD/FreeIPA)");
    // Identifying members by distinguished name is the preselected choice.
    identifyGroupMembersByDN->setChecked(true);
    identifyGroupMembersByNameAttribute =
        radio(groupMemberIdentification, "identifyGroupMembersByNameAttribute",
              "Configured attribute for user login name or computer hostname (OpenLDAP)");
    memberLayout->addWidget(identifyGroupMembersByDN);
    memberLayout->addWidget(identifyGroupMembersByNameAttribute);
    groupMemberMatchingGroup = buttonGroup(page, "groupMemberMatchingGroup",
                                           {identifyGroupMembersByDN, identifyGroupMembersByNameAttribute});
    advancedLayout->addWidget(groupMemberIdentification);

    computerLocationsIdentifications =
        makeGroupBox(advancedSettings, "computerLocationsIdentifications", "Computer locations identification");
    auto* locationsLayout = new QVBoxLayout(computerLocationsIdentifications);
    locationsLayout->addWidget(
        label(computerLocationsIdentifications, "label_10", "Identify computer locations (e.g. rooms) via:"));
    computerLocationsByGroups = radio(computerLocationsIdentifications, "computerLocationsByGroups", "Computer groups");
    // Location by computer groups is the preselected choice, which is why the location-attribute
    // row and the container filter were made disabled while the computer group tree was left
    // enabled.
    computerLocationsByGroups->setChecked(true);
    computerLocationsByContainer =
        radio(computerLocationsIdentifications, "computerLocationsByContainer", "Computer containers or OUs");
    computerLocationsByAttribute = radio(computerLocationsIdentifications, "computerLocationsByAttribute",
                                         "Location attribute in computer objects");
    locationsLayout->addWidget(computerLocationsByGroups);
    locationsLayout->addWidget(computerLocationsByContainer);
    locationsLayout->addWidget(computerLocationsByAttribute);
    computerGroupingGroup =
        buttonGroup(page, "computerGroupingGroup",
                    {computerLocationsByGroups, computerLocationsByContainer, computerLocationsByAttribute});
    advancedLayout->addWidget(computerLocationsIdentifications);
    addVerticalSpacer(advancedLayout);

    // --- Integration tests ---
    integrationTests = tab(tabWidget, "integrationTests", "Integration tests");
    auto* integrationLayout = new QVBoxLayout(integrationTests);
    // Adds one group box to the integration tab with two captioned icon buttons stacked
    // vertically, and writes the box and both buttons back through the reference parameters.
    const auto addIntegrationGroup = [&](QGroupBox*& box, const char* boxName, const char* title, QPushButton*& first,
                                         const char* firstName, const char* firstText, const char* firstIcon,
                                         QPushButton*& second, const char* secondName, const char* secondText,
                                         const char* secondIcon) {
        box = makeGroupBox(integrationTests, boxName, title);
        auto* layout = new QVBoxLayout(box);
        // iconButton leaves the button without text, so the translated caption is set right after
        // it.
        first = iconButton(box, firstName, QLatin1String(firstIcon));
        first->setText(tr(firstText));
        second = iconButton(box, secondName, QLatin1String(secondIcon));
        second->setText(tr(secondText));
        layout->addWidget(first);
        layout->addWidget(second);
        integrationLayout->addWidget(box);
    };
    addIntegrationGroup(groupBox_3, "groupBox_3", "User groups", testUserGroups, "testUserGroups",
                        "List all user groups", ":/ldap/user-group-properties.png", testGroupsOfUser,
                        "testGroupsOfUser", "List all groups of a user", ":/ldap/user-group-properties.png");
    addIntegrationGroup(groupBox_4, "groupBox_4", "Locations", testLocations, "testLocations", "List all locations",
                        ":/ldap/distribute-vertical-margin.png", testLocationEntries, "testLocationEntries",
                        "List all computers at a specific location", ":/ldap/configure.png");
    addIntegrationGroup(groupBox_5, "groupBox_5", "Computers", testComputerObjectByIpAddress,
                        "testComputerObjectByIpAddress", "Get computer object by IP address", ":/ldap/computer.png",
                        testGroupsOfComputer, "testGroupsOfComputer", "List all groups of a computer",
                        ":/ldap/computer.png");
    addVerticalSpacer(integrationLayout);

    // The basic settings tab, index 0, is shown first.
    tabWidget->setCurrentIndex(0);

    // --- Enabling rules ---
    enableWhileChecked(useBindCredentials, {bindPassword, bindDn});
    enableWhileChecked(isFixedBaseDn, {testBaseDn, baseDn});
    enableWhileChecked(queryNamingContext, {namingContextAttribute, testNamingContext});
    enableWhileChecked(computerLocationsByAttribute,
                       {computerLocationAttribute, browseComputerLocationAttribute, testComputerLocationAttribute});
    // The same radio button drives two opposite rules. Selecting location by attribute enables the
    // location-attribute row and disables the location-name row; selecting groups or containers
    // unchecks it and reverses both.
    enableWhileChecked(computerLocationsByAttribute,
                       {locationNameAttribute, browseLocationNameAttribute, testLocationNameAttribute}, true);
    // Because the location buttons are exclusive, selecting containers or attribute unchecks
    // groups, and that toggle disables the computer group tree row.
    enableWhileChecked(computerLocationsByGroups,
                       {computerGroupTree, browseComputerGroupTree, testComputerGroupTree});
    enableWhileChecked(computerLocationsByContainer,
                       {computerContainersFilter, testComputerContainersFilter, mapContainerStructureToLocations});
    enableWhileChecked(queryUserGroupsFromUserAttribute, {userGroupsAttribute});
}
