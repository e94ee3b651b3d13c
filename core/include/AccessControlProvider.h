#pragma once

#include <optional>

#include "AccessControlRule.h"
#include "FeatureProviderInterface.h"
#include "NetworkObject.h"
#include "PluginInterface.h"

class QIODevice;
class NetworkObjectDirectory;
class UserGroupsBackendInterface;

// Decides whether a user who has authenticated from some computer may reach this computer: by
// membership in the authorized user groups, by the ordered access-control rules, or not at all.
// As a built-in feature provider it also carries the details of a denial from the server to the
// master.
class CORLAN_CORE_EXPORT AccessControlProvider : public QObject, public FeatureProviderInterface, public PluginInterface
{
    Q_OBJECT
    Q_INTERFACES(FeatureProviderInterface PluginInterface)
public:
    enum class Access {
        Deny,
        Allow,
        Confirm
    };
    Q_ENUM(Access)

    // The server keys its denial texts on these numbers.
    enum class Reason {
        None = 0,
        NoRuleMatched = 1,
        RuleMatched = 2,
        NotInAuthorizedGroup = 5,
        InAuthorizedGroup = 6
    };
    Q_ENUM(Reason)

    struct CheckResult
    {
        Access access{Access::Deny};
        Reason reason{Reason::None};
        // The denying rule; null in every other case.
        AccessControlRule::Pointer matchedRule;
    };

    // Takes the rules, the authorized groups, the domain-groups flag, the configured user-groups
    // back-end and the configured directory as they are now; the two method switches are read on
    // every call.
    AccessControlProvider();

    static const Feature::Uid& accessControlFeatureUid();

    CheckResult checkAccess(const QString& accessingUser, const QString& accessingComputer,
                            const QStringList& connectedUsers);

    bool processAuthorizedGroups(const QString& accessingUser);

    AccessControlRule::Pointer processAccessControlRules(const QString& accessingUser, const QString& accessingComputer,
                                                         const QString& localUser, const QString& localComputer,
                                                         const QStringList& connectedUsers);

    bool isAccessToLocalComputerDenied();

    QStringList userGroups();
    QStringList locations();

    bool matchConditions(const AccessControlRule& rule, const QString& accessingUser, const QString& accessingComputer,
                         const QString& localUser, const QString& localComputer, const QStringList& connectedUsers);

    QString lookupSubject(AccessControlRule::Subject subject, const QString& accessingUser,
                          const QString& accessingComputer, const QString& localUser,
                          const QString& localComputer) const;

    bool isMemberOfUserGroup(const QString& user, const QString& groupName);
    bool haveGroupsInCommon(const QString& userOne, const QString& userTwo);
    QStringList locationsOfComputer(const QString& computer);
    bool isLocatedAt(const QString& computer, const QString& locationName);
    bool haveSameLocations(const QString& computerOne, const QString& computerTwo);
    bool isLocalHost(const QString& accessingComputer) const;
    bool isLocalUser(const QString& accessingUser, const QString& localUser) const;
    bool isNoUserLoggedOn() const;

    // "/expression/" matches whole entries, "pattern*" is a glob over whole entries, anything else
    // must equal an entry; all case-sensitive.
    static bool matchList(const QStringList& list, const QString& pattern);
    static QStringList objectNames(const NetworkObjectList& objects);

    // Writes the details of a denial as the access-control feature's message in RFB form.
    void sendDetails(QIODevice* ioDevice, const QString& details);

    Plugin::Uid uid() const override;
    QVersionNumber version() const override;
    QString name() const override;
    QString description() const override;
    QString vendor() const override;
    QString copyright() const override;

    const FeatureList& featureList() const override
    {
        return m_features;
    }

    bool controlFeature(Feature::Uid featureUid, Operation operation, const QVariantMap& arguments,
                        const ComputerControlInterfaceList& computerControlInterfaces) override;

    // On the master: hands the details of a denial to the computer they came from.
    bool handleFeatureMessage(QSharedPointer<ComputerControlInterface> computerControlInterface,
                              const FeatureMessage& message) override;
    using FeatureProviderInterface::handleFeatureMessage;

private:
    // Empty when the condition's precondition does not hold, so the rule fails whether or not it
    // is inverted.
    std::optional<bool> evaluateCondition(AccessControlRule::Condition condition, const AccessControlRule& rule,
                                          const QString& accessingUser, const QString& accessingComputer,
                                          const QString& localUser, const QString& localComputer,
                                          const QStringList& connectedUsers);

    QStringList groupsOfUser(const QString& user);
    QString localUser() const;

    QList<AccessControlRule::Pointer> m_accessControlRules;
    UserGroupsBackendInterface* m_userGroupsBackend{nullptr};
    NetworkObjectDirectory* m_networkObjectDirectory{nullptr};
    bool m_queryDomainGroups{false};
    const Feature m_accessControlFeature;
    const FeatureList m_features;
    QStringList m_authorizedUserGroups;
};
