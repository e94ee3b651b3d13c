/*
 * Declares the typed view of the LDAP settings from a single X-macro table whose rows give type,
 * getter, setter name, key, default and flag. The table is expanded into accessors here, into one
 * const pointer member per row, and into the constructor's initializer list and properties().
 * Because all three expansions read the same rows, a setting added as one row gets its accessors,
 * member, property and list entry together. The flag column marks a setting Standard, Advanced or
 * Legacy; Legacy rows still get a property and accessors. The settings page binds its widgets
 * through a row table of its own.
 */
#pragma once

#include "ConfigurationAccessors.h"
#include "ConfigurationProperty.h"
#include "ConfigurationProxy.h"

// Every setting of section "LDAP", in construction order:
// OP(type, getter, Setter, key, default, flag) gives getter(), setSetter(value) and getterProperty().
#define LDAP_CONFIGURATION_PROPERTIES(OP) \
    OP(QString, serverHost, ServerHost, ServerHost, QString(), Standard) \
    OP(int, serverPort, ServerPort, ServerPort, 389, Standard) \
    OP(int, connectionSecurity, ConnectionSecurity, ConnectionSecurity, 0, Standard) \
    OP(int, tlsVerifyMode, TLSVerifyMode, TLSVerifyMode, 0, Standard) \
    OP(QString, tlsCACertificateFile, TLSCACertificateFile, TLSCACertificateFile, QString(), Standard) \
    OP(bool, useBindCredentials, UseBindCredentials, UseBindCredentials, false, Standard) \
    OP(QString, bindDN, BindDN, BindDN, QString(), Standard) \
    OP(Configuration::Password, bindPassword, BindPassword, BindPassword, QString(), Standard) \
    OP(bool, queryNamingContext, QueryNamingContext, QueryNamingContext, false, Standard) \
    OP(int, queryTimeout, QueryTimeout, QueryTimeout, 3000, Advanced) \
    OP(QString, baseDN, BaseDN, BaseDN, QString(), Standard) \
    OP(QString, namingContextAttribute, NamingContextAttribute, NamingContextAttribute, QString(), Standard) \
    OP(QString, userTree, UserTree, UserTree, QString(), Standard) \
    OP(QString, groupTree, GroupTree, GroupTree, QString(), Standard) \
    OP(QString, computerTree, ComputerTree, ComputerTree, QString(), Standard) \
    OP(QString, computerGroupTree, ComputerGroupTree, ComputerGroupTree, QString(), Standard) \
    OP(bool, recursiveSearchOperations, RecursiveSearchOperations, RecursiveSearchOperations, false, Standard) \
    OP(QString, userLoginNameAttribute, UserLoginNameAttribute, UserLoginNameAttribute, QString(), Standard) \
    OP(QString, groupMemberAttribute, GroupMemberAttribute, GroupMemberAttribute, QString(), Standard) \
    OP(QString, computerDisplayNameAttribute, ComputerDisplayNameAttribute, ComputerDisplayNameAttribute, QStringLiteral("cn"), Standard) \
    OP(QString, computerHostNameAttribute, ComputerHostNameAttribute, ComputerHostNameAttribute, QString(), Standard) \
    OP(bool, computerHostNameAsFQDN, ComputerHostNameAsFQDN, ComputerHostNameAsFQDN, false, Standard) \
    OP(QString, computerMacAddressAttribute, ComputerMacAddressAttribute, ComputerMacAddressAttribute, QString(), Standard) \
    OP(QString, locationNameAttribute, LocationNameAttribute, LocationNameAttribute, QStringLiteral("cn"), Standard) \
    OP(QString, usersFilter, UsersFilter, UsersFilter, QString(), Standard) \
    OP(QString, userGroupsFilter, UserGroupsFilter, UserGroupsFilter, QString(), Standard) \
    OP(QString, computersFilter, ComputersFilter, ComputersFilter, QString(), Standard) \
    OP(bool, queryNestedUserGroups, QueryNestedUserGroups, QueryNestedUserGroups, false, Standard) \
    OP(bool, queryUserGroupsFromUserAttribute, QueryUserGroupsFromUserAttribute, QueryUserGroupsFromUserAttribute, false, Standard) \
    OP(QString, userGroupsAttribute, UserGroupsAttribute, UserGroupsAttribute, QString(), Standard) \
    OP(bool, mapContainerStructureToLocations, MapContainerStructureToLocations, MapContainerStructureToLocations, false, Standard) \
    OP(bool, identifyGroupMembersByNameAttribute, IdentifyGroupMembersByNameAttribute, IdentifyGroupMembersByNameAttribute, false, Standard) \
    OP(QString, computerGroupsFilter, ComputerGroupsFilter, ComputerGroupsFilter, QString(), Standard) \
    OP(QString, computerContainersFilter, ComputerContainersFilter, ComputerContainersFilter, QString(), Standard) \
    OP(bool, computerLocationsByContainer, ComputerLocationsByContainer, ComputerLocationsByContainer, false, Standard) \
    OP(bool, computerLocationsByAttribute, ComputerLocationsByAttribute, ComputerLocationsByAttribute, false, Standard) \
    OP(QString, computerLocationAttribute, ComputerLocationAttribute, ComputerLocationAttribute, QString(), Standard) \
    OP(QString, userLoginAttribute, UserLoginAttribute, UserLoginAttribute, QString(), Legacy) \
    OP(bool, computerRoomMembersByContainer, ComputerRoomMembersByContainer, ComputerRoomMembersByContainer, false, Legacy) \
    OP(bool, computerRoomMembersByAttribute, ComputerRoomMembersByAttribute, ComputerRoomMembersByAttribute, false, Legacy) \
    OP(QString, computerRoomAttribute, ComputerRoomAttribute, ComputerRoomAttribute, QString(), Legacy) \
    OP(QString, computerRoomNameAttribute, ComputerRoomNameAttribute, ComputerRoomNameAttribute, QString(), Legacy)

// The typed view of section "LDAP" in the core configuration. Nothing is cached: every getter reads
// the configuration object anew, so a changed value shows at the next read.
class LdapConfiguration : public Configuration::Proxy
{
    Q_OBJECT
public:
    // Creates every property in row order during member initialization, then declares the value
    // ranges of the port and the query time-out.
    explicit LdapConfiguration(Configuration::Object* object);

// Only type, getter and Setter reach the core accessor macro; key, default and flag are dropped
// because the accessors go through the property member.
#define LDAP_CONFIGURATION_ACCESSORS(type, getter, Setter, key, defaultValue, flag) CORLAN_CONFIGURATION_PROPERTY_ACCESSORS(type, getter, Setter)
    LDAP_CONFIGURATION_PROPERTIES(LDAP_CONFIGURATION_ACCESSORS)
#undef LDAP_CONFIGURATION_ACCESSORS

    // In construction order.
    QList<Configuration::Property*> properties() const;

private:
// Members are declared in row order, and C++ initializes them in declaration order. Since the
// constructor's initializer list comes from the same table, the two orders always agree. Each
// pointer is const, set once there and never reseated.
#define LDAP_CONFIGURATION_MEMBER(type, getter, Setter, key, defaultValue, flag) \
    Configuration::TypedProperty<type>* const m_##getter;
    // Legacy rows produce members too, so their properties exist and are listed by properties()
    // although the page binds no widget to them.
    LDAP_CONFIGURATION_PROPERTIES(LDAP_CONFIGURATION_MEMBER)
#undef LDAP_CONFIGURATION_MEMBER
};
