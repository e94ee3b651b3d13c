#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigurationFiles.h"
#include "ConfigurationLocalStore.h"
#include "ConfigurationObject.h"
#include "CorlanCore.h"
#include "SafeFile.h"

namespace Configuration
{

namespace
{

bool isEnumeration(const QVariant& value)
{
    return value.metaType().flags().testFlag(QMetaType::IsEnumeration);
}

void saveSettingsTree(const Object::DataMap& tree, QSettings* settings)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        const auto& value = it.value();
        switch (value.metaType().id()) {
        case QMetaType::QVariantMap:
            settings->beginGroup(it.key());
            saveSettingsTree(value.toMap(), settings);
            settings->endGroup();
            break;
        case QMetaType::QJsonArray:
            settings->setValue(it.key(), serializeJsonValue(value.toJsonArray()));
            break;
        case QMetaType::QJsonObject:
            settings->setValue(it.key(), serializeJsonValue(value.toJsonObject()));
            break;
        default:
            settings->setValue(it.key(), isEnumeration(value) ? QVariant(value.toInt()) : value);
            break;
        }
    }
}

// The array or object of an "@JsonValue(...)" text; an empty variant when the text is damaged or
// holds neither.
QVariant deserializeJsonValue(const QString& base64)
{
    // Every character outside the Base64 alphabet (the enclosing parentheses too) is skipped.
    const auto json = QJsonDocument::fromJson(QByteArray::fromBase64(base64.toUtf8())).object();
    const auto array = json.constFind(QLatin1String("a"));
    if (array != json.constEnd()) {
        return array->isArray() ? QVariant(array->toArray()) : QVariant();
    }
    const auto object = json.constFind(QLatin1String("o"));
    if (object != json.constEnd() && object->isObject()) {
        return object->toObject();
    }
    return {};
}

// No settings file of ours comes near this; anything larger is not read.
constexpr qint64 MaximumFileSize = 16 * 1024 * 1024;
// Deeper groups are no settings of ours, and would only exhaust the stack.
constexpr int MaximumDepth = 32;
// Warnings about unreadable entries of one file, beyond which they are only counted.
constexpr int MaximumWarnings = 20;
// A writer holds the lock only while it reads, merges and writes a small file.
constexpr int LockTimeout = 30000;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// Reads the settings file: only a regular file (a FIFO or device would block or never end), not
// larger than the limit. A missing file reads as empty.
bool readSettingsFile(const QString& path, QByteArray* data, QString* error)
{
    data->clear();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        *error = QStringLiteral("%1 cannot be read: %2").arg(path, systemError(errno));
        return false;
    }
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("%1 is no regular file").arg(path);
        return false;
    }
    if (status.st_size > MaximumFileSize) {
        ::close(fd);
        *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(MaximumFileSize);
        return false;
    }
    char buffer[65536];
    while (true) {
        const auto count = ::read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            *error = QStringLiteral("%1 cannot be read: %2").arg(path, systemError(errno));
            ::close(fd);
            return false;
        }
        if (count == 0) {
            break;
        }
        data->append(buffer, count);
        if (data->size() > MaximumFileSize) {
            ::close(fd);
            *error = QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(MaximumFileSize);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// Keys that no group walk reaches (a part of the key is empty, as in "[Network/]", "/LogLevel=5"
// or "b//c=1"), or that lie too deep: one warning per key, so a hand-edited file shows what was
// left out.
void warnAboutUnreadableKeys(const QSettings& settings)
{
    int warnings = 0;
    const auto keys = settings.allKeys();
    for (const auto& key : keys) {
        const auto parts = key.split(QLatin1Char('/'));
        if (!parts.contains(QString()) && parts.size() <= MaximumDepth + 1) {
            continue;
        }
        if (++warnings <= MaximumWarnings) {
            vWarning() << "skipping unreadable setting" << key;
        }
    }
    if (warnings > MaximumWarnings) {
        vWarning() << "skipped" << warnings - MaximumWarnings << "further unreadable settings";
    }
}

// Parses INI text through QSettings, from a file in memory. QSettings keeps every file it has
// read in a process-wide cache and takes a file for unchanged while its size and modification
// time (in milliseconds) are: a settings file rewritten by another program within the same
// millisecond would be read as it was. Every memory file gets a modification time never used
// before in this process.
void parseSettings(const QByteArray& text, Object* object)
{
    if (text.isEmpty()) {
        return;
    }

    static std::atomic<qint64> stamp{0};
    const auto loadFrom = [object](const QString& path) {
        QSettings settings(path, QSettings::IniFormat);
        settings.setFallbacksEnabled(false);
        warnAboutUnreadableKeys(settings);
        loadSettingsTree(object, &settings, {});
    };

    const int fd = ::memfd_create("corlan-settings", MFD_CLOEXEC);
    if (fd >= 0) {
        const auto seconds = static_cast<time_t>(1000000000 + stamp.fetch_add(1));
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        const char* position = text.constData();
        auto left = size_t(text.size());
        bool written = true;
        while (written && left > 0) {
            const auto count = ::write(fd, position, left);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            written = count > 0;
            position += written ? count : 0;
            left -= written ? size_t(count) : 0;
        }
        if (written && ::futimens(fd, times) == 0) {
            loadFrom(QStringLiteral("/proc/self/fd/%1").arg(fd));
            ::close(fd);
            return;
        }
        ::close(fd);
    }

    // Without memory files: a file under a name never used before.
    QTemporaryFile file;
    if (file.open() && file.write(text) == text.size() && file.flush()) {
        loadFrom(file.fileName());
    } else {
        vCritical() << "could not parse the settings text:" << file.errorString();
    }
}

// A comparable text of a value as written and as read back: INI files keep most values as text.
QString comparableValue(const QVariant& value)
{
    switch (value.metaType().id()) {
    case QMetaType::QJsonArray:
        return serializeJsonValue(value.toJsonArray());
    case QMetaType::QJsonObject:
        return serializeJsonValue(value.toJsonObject());
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
        return value.toStringList().join(QLatin1Char('\x1f'));
    default:
        return isEnumeration(value) ? QString::number(value.toInt()) : value.toString();
    }
}

// Whether a sub-tree holds any value at all, in however deep a group.
bool holdsValues(const Object::DataMap& tree)
{
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (it->metaType().id() != QMetaType::QVariantMap || holdsValues(it->toMap())) {
            return true;
        }
    }
    return false;
}

// Whether the text read back holds every value written: a write cut short by a full disk loses
// keys or the end of a value.
bool sameSettings(const Object::DataMap& written, const Object::DataMap& read)
{
    int writtenKeys = 0;
    for (auto it = written.constBegin(); it != written.constEnd(); ++it) {
        const auto readValue = read.constFind(it.key());
        if (it->metaType().id() == QMetaType::QVariantMap) {
            const auto subTree = it->toMap();
            if (!holdsValues(subTree)) {
                // A group without values, even one that holds only empty groups (what removing
                // the last value below it leaves), leaves no trace.
                continue;
            }
            if (readValue == read.constEnd() || readValue->metaType().id() != QMetaType::QVariantMap ||
                !sameSettings(subTree, readValue->toMap())) {
                return false;
            }
        } else if (readValue == read.constEnd() || comparableValue(*it) != comparableValue(*readValue)) {
            return false;
        }
        ++writtenKeys;
    }
    return writtenKeys == read.size();
}

// QSettings writes into a folder of this name pattern beside the settings file (only the writer
// may enter it); "XXXXXX" becomes six random characters.
const auto ScratchPattern = QStringLiteral(".Labrix.ini-XXXXXX");

// The INI text of the tree, in the form QSettings writes (the file format stays as it always
// was). QSettings writes only to files and does not always notice a write that failed, so it
// writes into a folder of its own beside the settings file, and the text it wrote is read back
// and checked before it is used. Only a writer that holds the file's lock calls this.
bool serializeSettings(const QString& folder, const Object::DataMap& tree, QByteArray* text, QString* error)
{
    QTemporaryDir scratch(QDir(folder).filePath(ScratchPattern));
    if (!scratch.isValid()) {
        *error = QStringLiteral("no temporary folder can be made in %1: %2").arg(folder, scratch.errorString());
        return false;
    }
    const auto path = scratch.filePath(QStringLiteral("Labrix.ini"));
    {
        QSettings settings(path, QSettings::IniFormat);
        settings.setFallbacksEnabled(false);
        saveSettingsTree(tree, &settings);
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            *error = QStringLiteral("the settings could not be written in %1 (is the disk full?)").arg(folder);
            return false;
        }
    }

    QString readError;
    if (!readSettingsFile(path, text, &readError)) {
        *error = readError;
        return false;
    }

    Object readBack(Store::Backend::None, Store::Scope::System);
    parseSettings(*text, &readBack);
    if (!sameSettings(tree, readBack.data())) {
        *error = QStringLiteral("the settings could not be written completely in %1 (is the disk full?)").arg(folder);
        return false;
    }
    return true;
}

// A writer killed while it wrote leaves its scratch folder or its temporary file behind, each a
// whole copy of the settings (encrypted passwords included). While this writer holds the lock no
// other one works, so whatever of that kind lies there belongs to a writer that has ended.
void removeLeftovers(const QString& path)
{
    const QFileInfo file(path);
    const QDir folder(file.absolutePath());
    const auto prefix = ScratchPattern.left(ScratchPattern.indexOf(QLatin1Char('X')));
    const auto names = folder.entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks |
                                                                          QDir::NoDotAndDotDot);
    for (const auto& name : names) {
        if (name.size() != ScratchPattern.size()) {
            continue;
        }
        struct stat status{};
        const auto scratch = folder.filePath(name);
        if (::lstat(QFile::encodeName(scratch).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
            !QDir(scratch).removeRecursively()) {
            vWarning() << "cannot remove the left-over folder" << scratch;
        }
    }
    SafeFile::removeStaleTemporaries(path, SafeFile::FollowSymlinks);
}

}

LocalStore::LocalStore(Scope scope) :
    Store(Backend::Local, scope)
{
}

QString LocalStore::filePath() const
{
    const auto directory = scope() == Scope::System
                               ? Files::systemConfigurationDirectory()
                               : QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(directory).filePath(QStringLiteral("Labrix/Labrix.ini"));
}

std::unique_ptr<QSettings> LocalStore::createSettingsObject() const
{
    return std::make_unique<QSettings>(filePath(), QSettings::IniFormat);
}

void LocalStore::load(Object* object)
{
    QByteArray text;
    QString error;
    if (!readSettingsFile(filePath(), &text, &error)) {
        vWarning() << "ignoring the configuration file:" << error;
        return;
    }
    parseSettings(text, object);
}

bool LocalStore::flush(const Object* object)
{
    m_errorString.clear();
    // Nothing changed: nothing to write, and nothing another writer stored is touched.
    if (!object->hasChanges()) {
        return true;
    }

    const auto path = filePath();
    const auto failed = [this, &path](const QString& reason) {
        m_errorString = reason;
        vCritical() << "could not write to configuration file" << path << reason;
        return false;
    };

    const auto folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        return failed(QStringLiteral("the folder %1 cannot be created").arg(folder));
    }

    // Every writer stores its own changes into what is on disk when it holds the lock, so two
    // writers at once both keep their changes.
    QLockFile lock(path + QStringLiteral(".lock"));
    if (!Files::takeLock(lock, LockTimeout)) {
        return failed(lock.error() == QLockFile::LockFailedError
                          ? QStringLiteral("another program keeps the file locked")
                          : QStringLiteral("its lock file cannot be created (is the disk full or the folder "
                                           "read-only?)"));
    }
    removeLeftovers(path);

    QByteArray text;
    QString error;
    if (!readSettingsFile(path, &text, &error)) {
        return failed(error);
    }
    Object current(Backend::None, Scope::System);
    parseSettings(text, &current);

    auto tree = current.data();
    if (!object->applyChanges(tree, &error)) {
        return failed(error);
    }

    if (!serializeSettings(folder, tree, &text, &error) ||
        !SafeFile::write(path, text, {}, SafeFile::FollowSymlinks, &error)) {
        return failed(error);
    }

    object->changesWritten(tree);
    return true;
}

bool LocalStore::isWritable() const
{
    // Only looked at, never opened: a FIFO in the file's place would block.
    const QFileInfo file(filePath());
    if (file.exists()) {
        return file.isFile() && file.isWritable();
    }
    auto folder = QFileInfo(file.absolutePath());
    while (!folder.exists() && !folder.isRoot()) {
        folder = QFileInfo(folder.absolutePath());
    }
    return folder.isDir() && folder.isWritable();
}

bool LocalStore::clear()
{
    m_errorString.clear();
    const auto path = filePath();
    const QFileInfo file(path);
    if (!file.exists() && !file.isSymLink()) {
        return true;
    }

    QLockFile lock(path + QStringLiteral(".lock"));
    QString error;
    if (!Files::takeLock(lock, LockTimeout)) {
        error = QStringLiteral("its lock file cannot be taken");
    } else {
        removeLeftovers(path);
        if (SafeFile::write(path, {}, {}, SafeFile::FollowSymlinks, &error)) {
            return true;
        }
    }
    m_errorString = error;
    vCritical() << "could not write to configuration file" << path << error;
    return false;
}

QString serializeJsonValue(const QJsonValue& value)
{
    QJsonObject json;
    if (value.isArray()) {
        json[QLatin1String("a")] = value;
    } else if (value.isObject()) {
        json[QLatin1String("o")] = value;
    }
    return QStringLiteral("@JsonValue(%1)")
        .arg(QString::fromLatin1(QJsonDocument(json).toJson(QJsonDocument::Compact).toBase64()));
}

void loadSettingsTree(Object* object, QSettings* settings, const QString& parentKey)
{
    static const QRegularExpression jsonValuePattern(
        QRegularExpression::anchoredPattern(QStringLiteral("@JsonValue(\\(.*\\))")));

    // An empty group name is the same group again (a hand-edited "[Network/]" or "b//c=1"): the
    // walk would never end. Such keys were reported when the file was read; here they are left out.
    const int depth = parentKey.isEmpty() ? 0 : int(parentKey.count(QLatin1Char('/'))) + 1;
    const auto groups = depth < MaximumDepth ? settings->childGroups() : QStringList();
    for (const auto& group : groups) {
        if (group.isEmpty()) {
            continue;
        }
        const QString subParentKey = parentKey.isEmpty() ? group : parentKey + QLatin1Char('/') + group;
        settings->beginGroup(group);
        loadSettingsTree(object, settings, subParentKey);
        settings->endGroup();
    }

    const auto keys = settings->childKeys();
    for (const auto& key : keys) {
        if (key.isEmpty()) {
            continue;
        }
        const auto value = settings->value(key);
        const auto match = jsonValuePattern.match(value.toString());
        if (!match.hasMatch()) {
            object->setValue(key, value, parentKey);
            continue;
        }
        const auto jsonValue = deserializeJsonValue(match.captured(1));
        if (jsonValue.isValid()) {
            object->setValue(key, jsonValue, parentKey);
        } else {
            vCritical() << "trying to load unknown JSON value type!";
        }
    }
}

}
