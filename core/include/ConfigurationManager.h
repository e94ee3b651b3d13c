#pragma once

#include <QObject>
#include <QStringList>

#include "CorlanCoreExport.h"

class CorlanConfiguration;

namespace Configuration
{
class Object;
}

// Makes the core configuration edited in memory permanent (saveConfiguration) and puts it into
// effect on the computer (applyConfiguration). Every false result leaves its reason in
// errorString() for the caller to show.
class CORLAN_CORE_EXPORT ConfigurationManager : public QObject
{
    Q_OBJECT
public:
    explicit ConfigurationManager(QObject* parent = nullptr);

    bool saveConfiguration();
    bool applyConfiguration();
    // Removes every value of the machine-wide store.
    bool clearConfiguration();

    const QString& errorString() const
    {
        return m_errorString;
    }

    // Steps that could not be taken although nothing failed, for the caller to show.
    const QStringList& warnings() const
    {
        return m_warnings;
    }

private:
    bool saveSystemStore(const Configuration::Object& configuration);

    CorlanConfiguration* const m_configuration;
    QString m_errorString;
    QStringList m_warnings;
};
