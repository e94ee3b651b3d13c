#pragma once

#include <memory>

#include "ConfigurationStore.h"

class QJsonValue;
class QSettings;

namespace Configuration
{

// The machine-wide (System) or per-user (User) settings store. On this platform it is an INI file:
// <system configuration folder>/Labrix/Labrix.ini, the folder taken from CORLAN_SYSTEM_CONFIG_DIR
// when set, else /etc/xdg; and <user configuration folder>/Labrix/Labrix.ini.
class CORLAN_CORE_EXPORT LocalStore : public Store
{
public:
    explicit LocalStore(Scope scope);

    std::unique_ptr<QSettings> createSettingsObject() const;
    QString filePath() const;

    void load(Object* object) override;
    bool flush(const Object* object) override;
    // Only regular files are read and replaced. A flush stores the object's changes (and nothing
    // else) into what the file holds when the flush has it locked, and replaces the file as a
    // whole or not at all.
    bool isWritable() const override;
    bool clear() override;

    // Why the last flush or clear failed.
    const QString& errorString() const
    {
        return m_errorString;
    }

private:
    QString m_errorString;
};

// The text form "@JsonValue(<Base64 of {"a": array} or {"o": object}>)" in which JSON arrays and
// objects are kept as setting values.
CORLAN_CORE_EXPORT QString serializeJsonValue(const QJsonValue& value);

// Fills the object from the settings object's current group downwards.
CORLAN_CORE_EXPORT void loadSettingsTree(Object* object, QSettings* settings, const QString& parentKey);

}
