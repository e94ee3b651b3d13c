/*
 * Keeps a registry-like tree of keys and typed values in one INI file through QSettings. Each
 * public function opens a Store for the length of the call, which holds a process-wide mutex and a
 * QSettings on that file. Store::group turns a backslash path into a settings group and valueEntry
 * names a value's entry; both reuse the stored spelling of an existing name that differs only in
 * case. encode and decode convert a Value to and from "type:data" text. Writers create the key
 * chain first and then sync, turning a QSettings error into fail with ErrorAccessDenied.
 */
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include "State.h"
#include "standin/Registry.h"

// Layout of the file: every registry key is a settings group named by its path (each name
// escaped, so a "/" inside a name stays one name); the group holds the marker entry "k", so empty
// keys exist too, and one entry "v:<escaped value name>" per value, whose text is the type name, a
// colon and the data.
namespace standin::registry
{

using detail::fail;

namespace
{

// A key exists only through this entry in its group, so a key with neither values nor subkeys is
// still found.
constexpr auto KeyMarker = "k";
constexpr auto ValuePrefix = "v:";

// Every process and thread goes through one file; QSettings locks it while it syncs.
QMutex s_storeMutex;

// Each root has a long name, which becomes the group name, and short aliases; group accepts
// either, ignoring case, so "hkcu\Software" becomes the group "HKEY_CURRENT_USER/Software".
const QList<std::pair<QString, QStringList>>& rootKeys()
{
    static const QList<std::pair<QString, QStringList>> roots{
        {QStringLiteral("HKEY_LOCAL_MACHINE"), {QStringLiteral("HKLM")}},
        {QStringLiteral("HKEY_CURRENT_USER"), {QStringLiteral("HKCU")}},
        {QStringLiteral("HKEY_USERS"), {QStringLiteral("HKU")}},
        {QStringLiteral("HKEY_CLASSES_ROOT"), {QStringLiteral("HKCR")}},
        {QStringLiteral("HKEY_CURRENT_CONFIG"), {QStringLiteral("HKCC")}}};
    return roots;
}

QString escape(QString name)
{
    // "%" is escaped before "/", so a literal "%2F" in a name becomes "%252F" and is not read back
    // as a slash; for example "a/b%" becomes "a%2Fb%25".
    return name.replace(QLatin1Char('%'), QLatin1String("%25")).replace(QLatin1Char('/'), QLatin1String("%2F"));
}

QString unescape(QString name)
{
    // The opposite order from escape: "%252F" has no "%2F" in it, so the first replace leaves it
    // alone and the second turns it into "%2F".
    return name.replace(QLatin1String("%2F"), QLatin1String("/")).replace(QLatin1String("%25"), QLatin1String("%"));
}

const QList<std::pair<Type, QString>>& typeNames()
{
    static const QList<std::pair<Type, QString>> names{
        {Type::String, QStringLiteral("sz")},       {Type::ExpandString, QStringLiteral("expand_sz")},
        {Type::Binary, QStringLiteral("binary")},   {Type::DWord, QStringLiteral("dword")},
        {Type::MultiString, QStringLiteral("multi_sz")}, {Type::QWord, QStringLiteral("qword")}};
    return names;
}

QString encode(const Value& value)
{
    // The same table decode searches in reverse, so a type name written here is read back as the
    // same Type.
    const auto it = std::find_if(typeNames().begin(), typeNames().end(), [&value](const auto& entry) { return entry.first == value.type; });
    QString data;
    switch (value.type) {
    case Type::String:
    case Type::ExpandString:
        data = value.string;
        break;
    case Type::Binary:
        // Bytes 0x01 0xAB are stored as "binary:01ab".
        data = QString::fromLatin1(value.binary.toHex());
        break;
    case Type::DWord:
    case Type::QWord:
        // DWord and QWord both keep the number field and are written in decimal, so DWord 42
        // becomes "dword:42".
        data = QString::number(value.number);
        break;
    case Type::MultiString:
        // For example the list "a", "b" is stored as multi_sz:["a","b"].
        data = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(value.strings)).toJson(QJsonDocument::Compact));
        break;
    }
    return it->second + QLatin1Char(':') + data;
}

std::optional<Value> decode(const QString& text)
{
    // The type name stops at the first colon and the data is all that follows, so colons in the
    // data survive: "sz:a:b" gives "sz" and "a:b".
    const auto typeName = text.section(QLatin1Char(':'), 0, 0);
    const auto data = text.mid(typeName.size() + 1);
    const auto it = std::find_if(typeNames().begin(), typeNames().end(), [&typeName](const auto& entry) { return entry.second == typeName; });
    // An unknown type name makes value() fail with ErrorInvalidParameter.
    if (it == typeNames().end()) {
        return std::nullopt;
    }
    switch (it->first) {
    case Type::String:
    case Type::ExpandString:
        return Value::fromString(data, it->first);
    case Type::Binary:
        return Value::fromBinary(QByteArray::fromHex(data.toLatin1()));
    case Type::DWord:
        // toUInt and toULongLong return 0 on text they cannot parse, so malformed numbers decode
        // as zero rather than failing.
        return Value::fromDWord(data.toUInt());
    case Type::QWord:
        return Value::fromQWord(data.toULongLong());
    case Type::MultiString: {
        QStringList strings;
        // Text that is not a JSON array yields an empty list, and non-string items become empty
        // strings.
        for (const auto& item : QJsonDocument::fromJson(data.toUtf8()).array()) {
            strings.append(item.toString());
        }
        return Value::fromStrings(strings);
    }
    }
    return std::nullopt;
}

// The file, opened for one operation.
class Store
{
public:
    // m_locker is declared before m_settings, so the lock is taken before the file is opened and
    // released only after the QSettings destructor has written any pending changes.
    Store() : m_locker(&s_storeMutex), m_settings(storePath(), QSettings::IniFormat) {}

    // The settings group of a key path, matching the names of existing keys ignoring case;
    // nothing for a path without a known root key.
    std::optional<QString> group(const QString& keyPath)
    {
        // Empty segments are dropped, so "HKCU\\Software\" reaches the same group as
        // "HKCU\Software".
        auto names = keyPath.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        if (names.isEmpty()) {
            return std::nullopt;
        }
        const auto root = std::find_if(rootKeys().begin(), rootKeys().end(), [&names](const auto& entry) {
            return entry.first.compare(names.first(), Qt::CaseInsensitive) == 0 ||
                   entry.second.contains(names.first(), Qt::CaseInsensitive);
        });
        if (root == rootKeys().end()) {
            return std::nullopt;
        }
        QString path = root->first;
        // Each later name is escaped and compared with the existing child groups of the path so
        // far. An existing "Software" is reached from "software" under its stored spelling, and a
        // name not found is used as given.
        for (int i = 1; i < names.size(); ++i) {
            m_settings.beginGroup(path);
            const auto existing = m_settings.childGroups();
            m_settings.endGroup();
            const auto name = escape(names[i]);
            const auto match = std::find_if(existing.begin(), existing.end(), [&name](const QString& child) {
                return child.compare(name, Qt::CaseInsensitive) == 0;
            });
            path += QLatin1Char('/') + (match != existing.end() ? *match : name);
        }
        return path;
    }

    bool exists(const QString& group)
    {
        // Groups that hold only values or subgroups but lack the marker do not count as keys.
        return m_settings.contains(group + QLatin1Char('/') + QLatin1String(KeyMarker));
    }

    // The entry of a value in a key group, matching an existing name ignoring case.
    QString valueEntry(const QString& group, const QString& name)
    {
        const QString wanted = QLatin1String(ValuePrefix) + escape(name);
        m_settings.beginGroup(group);
        const auto entries = m_settings.childKeys();
        m_settings.endGroup();
        const auto match = std::find_if(entries.begin(), entries.end(), [&wanted](const QString& entry) {
            return entry.compare(wanted, Qt::CaseInsensitive) == 0;
        });
        return group + QLatin1Char('/') + (match != entries.end() ? *match : wanted);
    }

    void create(const QString& group)
    {
        // Every key on the way exists as well.
        const auto names = group.split(QLatin1Char('/'));
        // For "HKEY_CURRENT_USER/A/B" the loop marks "HKEY_CURRENT_USER", then ".../A", then
        // ".../A/B", so the root group is marked as well.
        for (int i = 1; i <= names.size(); ++i) {
            m_settings.setValue(QStringList(names.mid(0, i)).join(QLatin1Char('/')) + QLatin1Char('/') + QLatin1String(KeyMarker), true);
        }
    }

    QSettings& settings() { return m_settings; }

    bool sync()
    {
        m_settings.sync();
        // The status is read after the sync, so a file that could not be written shows up here and
        // not later.
        return m_settings.status() == QSettings::NoError ? true : fail(ErrorAccessDenied, false);
    }

private:
    QMutexLocker<QMutex> m_locker;
    QSettings m_settings;
};

}

Value Value::fromString(const QString& text, Type type)
{
    Value value;
    value.type = type;
    value.string = text;
    return value;
}

Value Value::fromStrings(const QStringList& strings)
{
    Value value;
    value.type = Type::MultiString;
    value.strings = strings;
    return value;
}

Value Value::fromDWord(quint32 number)
{
    Value value;
    value.type = Type::DWord;
    value.number = number;
    return value;
}

Value Value::fromQWord(quint64 number)
{
    Value value;
    value.type = Type::QWord;
    value.number = number;
    return value;
}

Value Value::fromBinary(const QByteArray& data)
{
    Value value;
    value.type = Type::Binary;
    value.binary = data;
    return value;
}

bool Value::operator==(const Value& other) const
{
    // Every field is compared, not only the one the type uses.
    return type == other.type && string == other.string && strings == other.strings && number == other.number &&
           binary == other.binary;
}

QString storePath()
{
    // When this variable is set, its value is the file path as it stands.
    const auto configured = qEnvironmentVariable("CORLAN_STANDIN_REGISTRY");
    if (!configured.isEmpty()) {
        return configured;
    }
    // One machine-wide file, whoever asks: the registry is not a per-user store.
    const auto systemConfig = qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
    const auto folder = systemConfig.isEmpty() ? QStringLiteral("/etc/xdg") : systemConfig;
    return folder + QStringLiteral("/Labrix/registry.ini");
}

bool createKey(const QString& keyPath)
{
    // The file's folder is made before the Store opens the file, so that a first write can create
    // it; only the two functions that can start a fresh file do this.
    QDir().mkpath(QFileInfo(storePath()).absolutePath());
    Store store;
    const auto group = store.group(keyPath);
    if (!group) {
        // group fails only for a path with no names or with an unknown root.
        return fail(ErrorBadPathName, false);
    }
    store.create(*group);
    return store.sync();
}

bool keyExists(const QString& keyPath)
{
    Store store;
    const auto group = store.group(keyPath);
    return group && store.exists(*group);
}

bool removeKey(const QString& keyPath)
{
    Store store;
    const auto group = store.group(keyPath);
    if (!group || !store.exists(*group)) {
        return fail(ErrorFileNotFound, false);
    }
    // Removing the group also removes every subgroup and value entry under it, so the whole
    // subtree goes.
    store.settings().remove(*group);
    return store.sync();
}

QStringList subKeys(const QString& keyPath)
{
    Store store;
    const auto group = store.group(keyPath);
    if (!group || !store.exists(*group)) {
        return fail(ErrorFileNotFound, QStringList());
    }
    store.settings().beginGroup(*group);
    QStringList names;
    // Names are unescaped, so a key named with "/" is listed as it was given.
    for (const auto& child : store.settings().childGroups()) {
        names.append(unescape(child));
    }
    store.settings().endGroup();
    return names;
}

bool setValue(const QString& keyPath, const QString& name, const Value& value)
{
    QDir().mkpath(QFileInfo(storePath()).absolutePath());
    Store store;
    const auto group = store.group(keyPath);
    if (!group) {
        return fail(ErrorBadPathName, false);
    }
    // The key and all its parents are created on demand, so no createKey call is needed first.
    store.create(*group);
    // An existing entry whose name differs only in case is overwritten under its stored spelling.
    store.settings().setValue(store.valueEntry(*group, name), encode(value));
    return store.sync();
}

std::optional<Value> value(const QString& keyPath, const QString& name)
{
    Store store;
    const auto group = store.group(keyPath);
    if (!group || !store.exists(*group)) {
        return fail(ErrorFileNotFound, std::nullopt);
    }
    const auto entry = store.valueEntry(*group, name);
    // A key that exists without this value also fails with ErrorFileNotFound.
    if (!store.settings().contains(entry)) {
        return fail(ErrorFileNotFound, std::nullopt);
    }
    const auto decoded = decode(store.settings().value(entry).toString());
    if (!decoded) {
        return fail(ErrorInvalidParameter, std::nullopt);
    }
    return decoded;
}

bool removeValue(const QString& keyPath, const QString& name)
{
    Store store;
    const auto group = store.group(keyPath);
    // Only the entry is checked here, not the key's marker; a missing root or path fails the same
    // way as a missing value.
    const auto entry = group ? store.valueEntry(*group, name) : QString();
    if (!group || !store.settings().contains(entry)) {
        return fail(ErrorFileNotFound, false);
    }
    store.settings().remove(entry);
    return store.sync();
}

QStringList valueNames(const QString& keyPath)
{
    Store store;
    const auto group = store.group(keyPath);
    if (!group || !store.exists(*group)) {
        return fail(ErrorFileNotFound, QStringList());
    }
    store.settings().beginGroup(*group);
    QStringList names;
    for (const auto& entry : store.settings().childKeys()) {
        // The "k" marker and any other entries without the value prefix are skipped, and mid
        // strips the prefix before unescaping.
        if (entry.startsWith(QLatin1String(ValuePrefix))) {
            names.append(unescape(entry.mid(int(qstrlen(ValuePrefix)))));
        }
    }
    store.settings().endGroup();
    return names;
}

}
