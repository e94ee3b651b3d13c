#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

#include "Standin.h"

// The registry, kept in one machine-wide INI file, the same for every user and process:
// "Labrix/registry.ini" in the system configuration folder (CORLAN_SYSTEM_CONFIG_DIR, else
// /etc/xdg); CORLAN_STANDIN_REGISTRY names another file for tests.
// Key paths start with the root key name and use backslashes, for example
// "HKEY_LOCAL_MACHINE\SOFTWARE\Vendor". Names compare ignoring case, as the registry does.
namespace standin::registry
{

enum class Type {
    String = 1,
    ExpandString = 2,
    Binary = 3,
    DWord = 4,
    MultiString = 7,
    QWord = 11
};

struct STANDIN_EXPORT Value
{
    Type type = Type::String;
    QString string;          // String, ExpandString
    QStringList strings;     // MultiString
    quint64 number = 0;      // DWord, QWord
    QByteArray binary;       // Binary

    static Value fromString(const QString& text, Type type = Type::String);
    static Value fromStrings(const QStringList& strings);
    static Value fromDWord(quint32 number);
    static Value fromQWord(quint64 number);
    static Value fromBinary(const QByteArray& data);
    bool operator==(const Value& other) const;
};

// The file in use.
STANDIN_EXPORT QString storePath();

// Creates a key and its parents; false (ErrorBadPathName) for a path without a known root key.
STANDIN_EXPORT bool createKey(const QString& keyPath);
STANDIN_EXPORT bool keyExists(const QString& keyPath);
// Removes a key with its values and sub-keys; ErrorFileNotFound when it does not exist.
STANDIN_EXPORT bool removeKey(const QString& keyPath);
STANDIN_EXPORT QStringList subKeys(const QString& keyPath);

// Writes a value, creating the key; the empty name is the key's default value.
STANDIN_EXPORT bool setValue(const QString& keyPath, const QString& name, const Value& value);
// Nothing (ErrorFileNotFound) when the key or the value does not exist.
STANDIN_EXPORT std::optional<Value> value(const QString& keyPath, const QString& name);
STANDIN_EXPORT bool removeValue(const QString& keyPath, const QString& name);
STANDIN_EXPORT QStringList valueNames(const QString& keyPath);

}
