/*
 * Decides whether a connecting user on a given computer may access the local one. checkAccess
 * picks one of three methods by configuration: membership in authorized user groups, an ordered
 * list of rules, or no check at all. The rules are loaded once in the constructor and scanned in
 * order, and the first rule whose enabled conditions all give the expected value decides.
 * Conditions ask the user-groups back-end, the network object directory and the platform user
 * functions, and each answers empty when its back-end is absent. The class also registers one
 * built-in feature whose message carries the details of a denied access to the controlling side.
 */
#include <QRegularExpression>

#include "AccessControlProvider.h"
#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureMessage.h"
#include "HostAddress.h"
#include "NetworkObjectDirectory.h"
#include "NetworkObjectDirectoryManager.h"
#include "PlatformPluginInterface.h"
#include "PlatformUserFunctions.h"
#include "UserGroupsBackendInterface.h"
#include "UserGroupsBackendManager.h"

namespace
{
using Condition = AccessControlRule::Condition;
using Subject = AccessControlRule::Subject;

// The conditions rule matching looks at, in the order in which it looks at them.
constexpr Condition evaluatedConditions[] = {
    Condition::MemberOfUserGroup,
    Condition::GroupsInCommon,
    Condition::LocatedAt,
    Condition::SameLocation,
    Condition::AccessFromLocalHost,
    Condition::AccessFromLocalUser,
    Condition::AccessFromAlreadyConnectedUser,
    Condition::NoUserLoggedOn,
    Condition::ComputerAlreadyBeingAccessed,
};

// Key of the single argument in the access-denied details message, shared by sendDetails and
// handleFeatureMessage.
enum class DetailsArgument {
    Details
};

CorlanConfiguration& configuration()
{
    return *CorlanCore::instance()->configuration();
}

PlatformUserFunctions& userFunctions()
{
    return CorlanCore::instance()->platformPlugin()->userFunctions();
}
}

// The back-end and directory pointers may be null, and every query through them checks for that.
AccessControlProvider::AccessControlProvider() :
    m_userGroupsBackend(CorlanCore::instance()->userGroupsBackendManager()->configuredBackend()),
    m_networkObjectDirectory(CorlanCore::instance()->networkObjectDirectoryManager()->configuredDirectory()),
    m_queryDomainGroups(configuration().useDomainUserGroups()),
    m_accessControlFeature(QLatin1String(staticMetaObject.className()), Feature::Flag::Meta | Feature::Flag::Builtin,
                           accessControlFeatureUid(), {}, {}, {}, {}, {}),
    m_features({m_accessControlFeature}),
    m_authorizedUserGroups(configuration().authorizedUserGroups())
{
    // Rules are read once here, so configuration changes take effect only in a new provider.
    const auto rules = configuration().accessControlRules();
    m_accessControlRules.reserve(rules.size());
    for (const auto& rule : rules) {
        m_accessControlRules.append(AccessControlRule::Pointer::create(rule));
    }
}

const Feature::Uid& AccessControlProvider::accessControlFeatureUid()
{
    static const Feature::Uid uid(QStringLiteral("1815941e-eaef-43ab-b9cd-5403dca3f749"));
    return uid;
}

AccessControlProvider::CheckResult AccessControlProvider::checkAccess(const QString& accessingUser,
                                                                      const QString& accessingComputer,
                                                                      const QStringList& connectedUsers)
{
    // Restriction to user groups takes precedence, and when it is set the rules are never looked
    // at.
    if (configuration().accessRestrictedToUserGroups()) {
        if (processAuthorizedGroups(accessingUser)) {
            return {Access::Allow, Reason::InAuthorizedGroup, {}};
        }
        vDebug() << "configured access control method did not succeed, denying access.";
        return {Access::Deny, Reason::NotInAuthorizedGroup, {}};
    }

    if (configuration().accessControlRulesProcessingEnabled()) {
        // The local side is this computer, identified by its logged-on login name and its fully
        // qualified host name.
        const auto matchedRule = processAccessControlRules(accessingUser, accessingComputer, localUser(),
                                                           HostAddress::localFQDN(), connectedUsers);
        if (matchedRule.isNull()) {
            vDebug() << "configured access control method did not succeed, denying access.";
            return {Access::Deny, Reason::NoRuleMatched, {}};
        }

        switch (matchedRule->action()) {
        case AccessControlRule::Action::Allow:
            return {Access::Allow, Reason::RuleMatched, {}};
        case AccessControlRule::Action::AskForPermission:
            return {Access::Confirm, Reason::None, {}};
        default:
            // A stored action outside the known ones must never let anybody in.
            vDebug() << "configured access control method did not succeed, denying access.";
            // Allow and AskForPermission are the only actions that do not end here. This is also
            // the only outcome that returns the matched rule.
            return {Access::Deny, Reason::RuleMatched, matchedRule};
        }
    }

    vDebug() << "no access control method configured, allowing access.";
    // Reached only when neither method is enabled in the configuration.
    return {Access::Allow, Reason::None, {}};
}

bool AccessControlProvider::processAuthorizedGroups(const QString& accessingUser)
{
    vDebug() << "processing for user" << accessingUser;

    const auto userGroups = groupsOfUser(accessingUser);

    vDebug() << userGroups << m_authorizedUserGroups;

    // Access is granted if any single group of the user is listed, and an empty group list denies
    // it.
    return std::any_of(userGroups.cbegin(), userGroups.cend(), [this](const QString& group) {
        return m_authorizedUserGroups.contains(group);
    });
}

AccessControlRule::Pointer AccessControlProvider::processAccessControlRules(const QString& accessingUser,
                                                                            const QString& accessingComputer,
                                                                            const QString& localUser,
                                                                            const QString& localComputer,
                                                                            const QStringList& connectedUsers)
{
    vDebug() << "processing rules for" << accessingUser << accessingComputer << localUser << localComputer
             << connectedUsers;

    // The stored order is the priority order: the first matching rule is returned and later rules
    // are never evaluated.
    for (const auto& rule : std::as_const(m_accessControlRules)) {
        // Rules with action None are disabled and can never be returned.
        if (rule->action() == AccessControlRule::Action::None) {
            continue;
        }

        // A rule with ignoreConditions set matches every access, so any rules after it are
        // unreachable.
        if (rule->ignoreConditions() ||
            matchConditions(*rule, accessingUser, accessingComputer, localUser, localComputer, connectedUsers)) {
            vDebug() << "rule" << rule->name() << "matched with action" << rule->action();
            return rule;
        }
    }

    vDebug() << "no matching rule, denying access";

    // A null pointer means no rule matched, and checkAccess turns that into a denial.
    return {};
}

bool AccessControlProvider::isAccessToLocalComputerDenied()
{
    if (!configuration().accessControlRulesProcessingEnabled()) {
        return false;
    }

    for (const auto& rule : std::as_const(m_accessControlRules)) {
        // The accessing user, accessing computer and connected users are left empty, so conditions
        // that need them evaluate as undetermined and the rule does not match.
        if (!matchConditions(*rule, {}, {}, localUser(), HostAddress::localFQDN(), {})) {
            continue;
        }

        switch (rule->action()) {
        case AccessControlRule::Action::Deny:
            return true;
        case AccessControlRule::Action::Allow:
        case AccessControlRule::Action::AskForPermission:
            return false;
        // A matching rule with any other action, such as None, does not decide, and the scan moves
        // on.
        default:
            break;
        }
    }

    return false;
}

QStringList AccessControlProvider::userGroups()
{
    if (m_userGroupsBackend == nullptr) {
        return {};
    }

    // Sorted so that callers get a stable order whatever the back-end returns.
    auto groups = m_userGroupsBackend->userGroups(m_queryDomainGroups);
    groups.sort();
    return groups;
}

QStringList AccessControlProvider::locations()
{
    if (m_networkObjectDirectory == nullptr) {
        return {};
    }

    // Every location object in the directory is listed, with no filter.
    auto locationNames = objectNames(
        m_networkObjectDirectory->queryObjects(NetworkObject::Type::Location, NetworkObject::Attribute::None, {}));
    locationNames.sort();
    return locationNames;
}

bool AccessControlProvider::matchConditions(const AccessControlRule& rule, const QString& accessingUser,
                                            const QString& accessingComputer, const QString& localUser,
                                            const QString& localComputer, const QStringList& connectedUsers)
{
    // Plain rules need every enabled condition to be true, and inverted rules need every one to be
    // false. Example: an inverted rule whose only condition, AccessFromLocalHost, evaluates to
    // false matches.
    const bool expected = !rule.invertConditions();

    vDebug() << rule.toJson() << (expected ? "true" : "false");

    bool hasEnabledCondition = false;
    // Only the conditions in evaluatedConditions are looked at, so a condition enabled in the rule
    // but missing from that list has no effect.
    for (const auto condition : evaluatedConditions) {
        if (!rule.conditionEnabled(condition)) {
            continue;
        }
        hasEnabledCondition = true;

        const auto value = evaluateCondition(condition, rule, accessingUser, accessingComputer, localUser,
                                             localComputer, connectedUsers);
        // An undetermined condition (no value) fails the rule whether or not its conditions are
        // inverted.
        if (!value.has_value() || *value != expected) {
            return false;
        }
    }

    // A rule without any condition to look at would otherwise match every access.
    return hasEnabledCondition;
}

// Returns no value when a needed input or rule argument is empty. matchConditions then treats the
// condition as failed.
std::optional<bool> AccessControlProvider::evaluateCondition(Condition condition, const AccessControlRule& rule,
                                                             const QString& accessingUser,
                                                             const QString& accessingComputer,
                                                             const QString& localUser, const QString& localComputer,
                                                             const QStringList& connectedUsers)
{
    switch (condition) {
    case Condition::MemberOfUserGroup: {
        // Only user values are passed, so a subject naming a computer resolves to an empty string
        // and leaves the condition undetermined.
        const auto user = lookupSubject(rule.conditionSubject(condition), accessingUser, {}, localUser, {});
        const auto group = rule.conditionArgument(condition);
        if (user.isEmpty() || group.isEmpty()) {
            return {};
        }
        return isMemberOfUserGroup(user, group);
    }
    case Condition::GroupsInCommon:
        if (accessingUser.isEmpty() || localUser.isEmpty()) {
            return {};
        }
        return haveGroupsInCommon(accessingUser, localUser);
    case Condition::LocatedAt: {
        // Only computer values are passed, so a subject naming a user leaves this condition
        // undetermined.
        const auto computer = lookupSubject(rule.conditionSubject(condition), {}, accessingComputer, {}, localComputer);
        const auto location = rule.conditionArgument(condition);
        if (computer.isEmpty() || location.isEmpty()) {
            return {};
        }
        return isLocatedAt(computer, location);
    }
    case Condition::SameLocation:
        if (accessingComputer.isEmpty() || localComputer.isEmpty()) {
            return {};
        }
        return haveSameLocations(accessingComputer, localComputer);
    case Condition::AccessFromLocalHost:
        return isLocalHost(accessingComputer);
    case Condition::AccessFromLocalUser:
        return isLocalUser(accessingUser, localUser);
    case Condition::AccessFromAlreadyConnectedUser:
        // True when the accessing user is already among the users connected to this computer.
        return connectedUsers.contains(accessingUser);
    case Condition::NoUserLoggedOn:
        return isNoUserLoggedOn();
    case Condition::ComputerAlreadyBeingAccessed:
        // True as soon as anybody is connected, whoever that is.
        return !connectedUsers.isEmpty();
    default:
        return {};
    }
}

// Maps a rule's subject to one of the passed names, or to an empty string for an unknown subject.
QString AccessControlProvider::lookupSubject(Subject subject, const QString& accessingUser,
                                             const QString& accessingComputer, const QString& localUser,
                                             const QString& localComputer) const
{
    switch (subject) {
    case Subject::AccessingUser:
        return accessingUser;
    case Subject::AccessingComputer:
        return accessingComputer;
    case Subject::LocalUser:
        return localUser;
    case Subject::LocalComputer:
        return localComputer;
    default:
        return {};
    }
}

bool AccessControlProvider::isMemberOfUserGroup(const QString& user, const QString& groupName)
{
    // The group argument may be a literal, a trailing-wildcard pattern or a /regex/, as matchList
    // handles them.
    return matchList(groupsOfUser(user), groupName);
}

bool AccessControlProvider::haveGroupsInCommon(const QString& userOne, const QString& userTwo)
{
    const auto groupsOne = groupsOfUser(userOne);
    const auto groupsTwo = groupsOfUser(userTwo);
    return std::any_of(groupsOne.cbegin(), groupsOne.cend(), [&groupsTwo](const QString& group) {
        return groupsTwo.contains(group);
    });
}

QStringList AccessControlProvider::locationsOfComputer(const QString& computer)
{
    // Lookup in the directory is by FQDN, so a computer given by IP address or short name must
    // resolve first.
    const auto fqdn = HostAddress(computer).convert(HostAddress::Type::FullyQualifiedDomainName);

    vDebug() << "Searching for locations of computer" << computer << "via FQDN" << fqdn;

    if (fqdn.isEmpty()) {
        vWarning() << "Empty FQDN - returning empty location list";
        return {};
    }

    // Without a directory the host list is empty, and the function returns before queryParents
    // would be reached.
    const auto computers = m_networkObjectDirectory
                               ? m_networkObjectDirectory->queryObjects(NetworkObject::Type::Host,
                                                                        NetworkObject::Attribute::HostAddress, fqdn)
                               : NetworkObjectList{};
    if (computers.isEmpty()) {
        vWarning() << "Could not query any network objects for host" << fqdn;
        return {};
    }

    QStringList locationNames;
    for (const auto& object : computers) {
        // Parents of each matching host object are taken as its locations, and duplicate host
        // entries may add the same name more than once.
        locationNames.append(objectNames(m_networkObjectDirectory->queryParents(object)));
    }

    // Sorted so that haveSameLocations can compare two lists with operator==.
    locationNames.sort();

    vDebug() << "Found locations:" << locationNames;

    return locationNames;
}

bool AccessControlProvider::isLocatedAt(const QString& computer, const QString& locationName)
{
    return matchList(locationsOfComputer(computer), locationName);
}

bool AccessControlProvider::haveSameLocations(const QString& computerOne, const QString& computerTwo)
{
    const auto locationsOne = locationsOfComputer(computerOne);
    // The location lists must be equal as whole sorted lists. For example, {A,B} and {B,A} match,
    // but {A} and {A,B} do not. Two computers with no known location never match.
    return !locationsOne.isEmpty() && locationsOne == locationsOfComputer(computerTwo);
}

bool AccessControlProvider::isLocalHost(const QString& accessingComputer) const
{
    return HostAddress(accessingComputer).isLocalHost();
}

bool AccessControlProvider::isLocalUser(const QString& accessingUser, const QString& localUser) const
{
    // An empty accessing user never counts as local, even if no local user is logged on.
    return !accessingUser.isEmpty() && accessingUser == localUser;
}

bool AccessControlProvider::isNoUserLoggedOn() const
{
    return !userFunctions().isAnyUserLoggedOn();
}

bool AccessControlProvider::matchList(const QStringList& list, const QString& pattern)
{
    if (pattern.size() > 2 && pattern.startsWith(QLatin1Char('/')) && pattern.endsWith(QLatin1Char('/'))) {
        const QRegularExpression expression(pattern.mid(1, pattern.size() - 2));
        // QStringList::indexOf with a regular expression needs it to match a whole entry, not a
        // substring.
        return expression.isValid() && list.indexOf(expression) >= 0;
    }

    if (pattern.endsWith(QLatin1Char('*'))) {
        // Example: "staff*" matches "staff-admins". An invalid wildcard pattern falls through to
        // the literal comparison below.
        const QRegularExpression expression(QRegularExpression::wildcardToRegularExpression(pattern));
        if (expression.isValid()) {
            return list.indexOf(expression) >= 0;
        }
    }

    return list.contains(pattern);
}

QStringList AccessControlProvider::objectNames(const NetworkObjectList& objects)
{
    QStringList names;
    names.reserve(objects.size());
    for (const auto& object : objects) {
        names.append(object.name());
    }
    return names;
}

void AccessControlProvider::sendDetails(QIODevice* ioDevice, const QString& details)
{
    // The details text travels as the single argument of a message with command 0 for this
    // provider's feature. handleFeatureMessage on the receiving side reads it back.
    FeatureMessage(accessControlFeatureUid(), 0).setArgument(DetailsArgument::Details, details).sendAsRfbMessage(ioDevice);
}

Plugin::Uid AccessControlProvider::uid() const
{
    return Plugin::Uid(QStringLiteral("ef3f61f4-b7fa-41a1-ae09-74e022048617"));
}

QVersionNumber AccessControlProvider::version() const
{
    return QVersionNumber(1, 0);
}

QString AccessControlProvider::name() const
{
    return QStringLiteral("AccessControlProvider");
}

QString AccessControlProvider::description() const
{
    return tr("Provider for access control features");
}

QString AccessControlProvider::vendor() const
{
    return Plugin::ownVendor();
}

QString AccessControlProvider::copyright() const
{
    return Plugin::ownCopyright();
}

bool AccessControlProvider::controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                                           const ComputerControlInterfaceList& computerControlInterfaces)
{
    // The access control feature has no operations to control, so no request is accepted.
    return false;
}

bool AccessControlProvider::handleFeatureMessage(QSharedPointer<ComputerControlInterface> computerControlInterface,
                                                 const FeatureMessage& message)
{
    // Messages for other features are left to their own handlers, which the false result signals.
    if (message.featureUid() != accessControlFeatureUid()) {
        return false;
    }

    // Puts the interface into its AccessControlFailed state, which also stops its connection.
    computerControlInterface->setAccessControlFailed(message.argument(DetailsArgument::Details).toString());
    return true;
}

QStringList AccessControlProvider::groupsOfUser(const QString& user)
{
    // Without a back-end nobody is in any group, so group conditions and authorized groups fail.
    return m_userGroupsBackend ? m_userGroupsBackend->groupsOfUser(user, m_queryDomainGroups) : QStringList{};
}

QString AccessControlProvider::localUser() const
{
    // The local user is the currently logged-on login name, and it is empty when nobody is logged
    // on.
    return userFunctions().currentUser(PlatformUserFunctions::UserProperty::LoginName);
}
