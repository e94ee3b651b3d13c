/*
 * Converts one access control rule between its stored JSON form and its fields. The constructor
 * reads a JSON object and accepts only whole numbers that fit an int for the enumerations, and
 * toJson writes the fields back out. Each condition maps to one parameter entry holding an enabled
 * flag, a subject and an argument.
 */
#include <cmath>
#include <limits>

#include <QJsonArray>
#include <QJsonValue>

#include "AccessControlRule.h"

namespace
{
const auto nameKey = QStringLiteral("Name");
const auto descriptionKey = QStringLiteral("Description");
const auto actionKey = QStringLiteral("Action");
const auto invertConditionsKey = QStringLiteral("InvertConditions");
const auto ignoreConditionsKey = QStringLiteral("IgnoreConditions");
const auto parametersKey = QStringLiteral("Parameters");
const auto conditionKey = QStringLiteral("Condition");
const auto enabledKey = QStringLiteral("Enabled");
const auto subjectKey = QStringLiteral("Subject");
const auto argumentKey = QStringLiteral("Argument");

// Stored rules may have been edited by hand: only a whole number that fits counts.
int readInteger(const QJsonValue& value)
{
    // JSON numbers are doubles. Anything that is not a number, such as the string "2", gives 0.
    if (!value.isDouble()) {
        return 0;
    }
    const auto number = value.toDouble();
    // Fractions and values outside int range give 0 as well. Example: 2.5 and 1e12 both give 0,
    // while 3.0 gives 3.
    if (std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max()) {
        return 0;
    }
    return static_cast<int>(number);
}
}

AccessControlRule::AccessControlRule(const QJsonValue& jsonValue)
{
    // For anything but an object the fields are left unset, so they keep their declared defaults.
    if (!jsonValue.isObject()) {
        return;
    }

    const auto json = jsonValue.toObject();

    m_name = json.value(nameKey).toString();
    m_description = json.value(descriptionKey).toString();
    // The cast does not check the range, so an unknown but whole number is kept as is, and users
    // of the action must handle values outside the enumeration.
    m_action = static_cast<Action>(readInteger(json.value(actionKey)));
    m_invertConditions = json.value(invertConditionsKey).toBool();
    m_ignoreConditions = json.value(ignoreConditionsKey).toBool();

    const auto parameters = json.value(parametersKey).toArray();
    for (const auto& parameterValue : parameters) {
        const auto parameter = parameterValue.toObject();
        // A later entry for the same condition replaces an earlier one.
        m_parameters[static_cast<Condition>(readInteger(parameter.value(conditionKey)))] =
            {parameter.value(enabledKey).toBool(), static_cast<Subject>(readInteger(parameter.value(subjectKey))),
             parameter.value(argumentKey).toString()};
    }
}

QJsonObject AccessControlRule::toJson() const
{
    QJsonArray parameters;
    for (auto it = m_parameters.constBegin(), end = m_parameters.constEnd(); it != end; ++it) {
        // Disabled parameters are not written, so a read and write cycle drops them.
        if (it->enabled) {
            parameters.append(QJsonObject{{conditionKey, static_cast<int>(it.key())},
                                          {enabledKey, true},
                                          {subjectKey, static_cast<int>(it->subject)},
                                          {argumentKey, it->argument}});
        }
    }

    return QJsonObject{{nameKey, m_name},
                       {descriptionKey, m_description},
                       {actionKey, static_cast<int>(m_action)},
                       {invertConditionsKey, m_invertConditions},
                       {ignoreConditionsKey, m_ignoreConditions},
                       {parametersKey, parameters}};
}
