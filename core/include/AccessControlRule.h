/*
 * A value type for one access rule: a name, a description, an action, a map of per-condition
 * entries, and flags that invert or ignore the conditions. A rule is built from a QJsonValue and
 * written back with toJson(). Rules are shared through QSharedPointer.
 */
#pragma once

#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSharedPointer>

#include "CorlanCoreExport.h"

// One entry of the ordered list that decides whether an access to this computer is allowed,
// denied or to be confirmed by the local user. Its JSON form is also the stored form of the list.
class CORLAN_CORE_EXPORT AccessControlRule
{
    // Q_GADGET gives the class a static meta-object without deriving from QObject, so the Q_ENUM
    // types can be turned to and from their names through QMetaEnum.
    Q_GADGET
public:
    using Pointer = QSharedPointer<AccessControlRule>;

    enum class Action {
        // None is the action of a default-constructed rule.
        None,
        Allow,
        Deny,
        AskForPermission
    };
    Q_ENUM(Action)

    enum class Condition {
        None,
        MemberOfUserGroup,
        GroupsInCommon,
        LocatedAt,
        SameLocation,
        AccessFromLocalHost,
        AccessFromLocalUser,
        AccessFromAlreadyConnectedUser,
        NoUserLoggedOn,
        NoUserLoggedInRemotely,
        AccessedUserLoggedInLocally,
        UserSession,
        AuthenticationMethod,
        ComputerAlreadyBeingAccessed
    };
    Q_ENUM(Condition)

    enum class Subject {
        None,
        AccessingUser,
        AccessingComputer,
        LocalUser,
        LocalComputer
    };
    Q_ENUM(Subject)

    struct ConditionEntry
    {
        // These defaults are what a lookup returns for a condition that was never set: disabled,
        // Subject::None and an empty argument.
        bool enabled{false};
        Subject subject{Subject::None};
        QString argument;
    };

    using ConditionParameters = QMap<Condition, ConditionEntry>;

    // Gives an action of None, no condition entries, and both flags false.
    AccessControlRule() = default;
    // Explicit, so a QJsonValue is never converted to a rule by accident.
    explicit AccessControlRule(const QJsonValue& jsonValue);

    QJsonObject toJson() const;

    const QString& name() const
    {
        return m_name;
    }

    void setName(const QString& name)
    {
        m_name = name;
    }

    const QString& description() const
    {
        return m_description;
    }

    void setDescription(const QString& description)
    {
        m_description = description;
    }

    Action action() const
    {
        return m_action;
    }

    void setAction(Action action)
    {
        m_action = action;
    }

    const ConditionParameters& parameters() const
    {
        return m_parameters;
    }

    void setParameters(const ConditionParameters& parameters)
    {
        m_parameters = parameters;
    }

    bool invertConditions() const
    {
        return m_invertConditions;
    }

    void setInvertConditions(bool invertConditions)
    {
        m_invertConditions = invertConditions;
    }

    bool ignoreConditions() const
    {
        return m_ignoreConditions;
    }

    void setIgnoreConditions(bool ignoreConditions)
    {
        m_ignoreConditions = ignoreConditions;
    }

    // QMap::value returns a default entry for a missing key and leaves the map unchanged. For
    // example, asking about LocatedAt on a rule without that entry yields false.
    bool conditionEnabled(Condition condition) const
    {
        return m_parameters.value(condition).enabled;
    }

    Subject conditionSubject(Condition condition) const
    {
        return m_parameters.value(condition).subject;
    }

    QString conditionArgument(Condition condition) const
    {
        return m_parameters.value(condition).argument;
    }

    // operator[] first inserts a default entry when the condition is missing. So setting only the
    // subject of a new condition leaves that condition disabled with an empty argument.
    void setConditionEnabled(Condition condition, bool enabled)
    {
        m_parameters[condition].enabled = enabled;
    }

    void setConditionSubject(Condition condition, Subject subject)
    {
        m_parameters[condition].subject = subject;
    }

    void setConditionArgument(Condition condition, const QString& argument)
    {
        m_parameters[condition].argument = argument;
    }

private:
    QString m_name;
    QString m_description;
    Action m_action{Action::None};
    ConditionParameters m_parameters;
    bool m_invertConditions{false};
    bool m_ignoreConditions{false};
};
