/*
 * Stores each conversation's messages as one compact JSON object per line, in a file at
 * directory()/safeName(owner)/safeName(key).json, and builds the menu that exports, clears and
 * sets retention for them. append makes the folders, then opens and flock-locks the file through
 * openLocked. It adds one line with appendWhole and, while still holding the lock, calls prune
 * once the file passes MaxFileBytes. load reads only the last MaxFileBytes through readTail and
 * parses from the newest line back; it drops cut, unreadable, expired or surplus lines and
 * rewrites the file with SafeFile when it dropped any. The retention days live in settings.json in
 * the same directory and are read again by every load and every opening of the menu.
 */
#include "LbxChatHistory.h"

#include <QActionGroup>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QToolButton>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorlanCore.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
#include "SafeFile.h"

namespace LbxChatHistory
{

namespace
{

// Read, write and search for the owner only; makeFolder sets this on every folder it is asked for,
// whether it made the folder or found it.
constexpr QFile::Permissions OwnerFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
// Read and write for the owner only, the same rights openLocked gives a file it creates (0600).
constexpr QFile::Permissions OwnerFile = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;

// At most this many bytes of settings.json are read; a longer file is cut, its JSON fails to
// parse, and retentionDays falls back to DefaultRetentionDays.
constexpr qint64 MaxSettingsSize = 64 * 1024;

bool makeFolder(const QString& path)
{
    // mkpath also makes missing parents and succeeds when the folder already exists, so the
    // permissions below are reset on every call.
    if (!QDir().mkpath(path)) {
        return false;
    }
    QFile::setPermissions(path, OwnerFolder);
    return true;
}

QString settingsPath()
{
    return directory() + QStringLiteral("/settings.json");
}

// The last lines of a file, read from no more than its last `window` bytes: a line cut by the
// window's start is not one. Each line is without its "\n"; a last line without an end counts.
struct Tail
{
    QList<QByteArray> lines;
    qint64 skippedBytes{0}; // before the first whole line of the window
    bool ok{false};
};

// Seeks to max(0, size - window) and reads to the end. If that start is past 0, the bytes up to
// the first newline may belong to a cut line and are dropped. Example: the file "one\ntwo\nsix"
// (11 bytes) with window 5 starts at 6 and reads "o\nsix"; the first newline is at 1, so from is
// 2, skippedBytes is 8 and lines is ["six"]. Lines longer than MaxLineLength are not kept, and
// their bytes (without the newline) are added to skippedBytes. ok stays false when the seek or the
// read falls short.
Tail readTail(QFile& file, qint64 window)
{
    Tail tail;
    const auto size = file.size();
    const auto start = qMax<qint64>(0, size - window);
    if (!file.seek(start)) {
        return tail;
    }
    const auto bytes = file.read(size - start);
    if (bytes.size() != size - start) {
        return tail;
    }
    qint64 from = 0;
    if (start > 0) {
        const auto firstEnd = bytes.indexOf('\n');
        // With no newline in the window, the whole window is one cut line: no lines, and
        // skippedBytes equals the file size.
        from = firstEnd < 0 ? bytes.size() : firstEnd + 1;
    }
    tail.skippedBytes = start + from;
    while (from < bytes.size()) {
        auto end = bytes.indexOf('\n', from);
        if (end < 0) {
            end = bytes.size();
        }
        // Two newlines in a row give an empty line here; every caller skips lines that are blank
        // once trimmed.
        if (end - from <= MaxLineLength) {
            tail.lines.append(bytes.mid(from, end - from));
        } else {
            tail.skippedBytes += end - from;
        }
        // After a last line without an end, from becomes size + 1 and the loop stops.
        from = end + 1;
    }
    tail.ok = true;
    return tail;
}

// Replaces the file with the given lines, whole or not at all.
bool rewrite(const QString& path, const QList<QByteArray>& lines)
{
    // Every line gets its own "\n", so the rewritten file always ends with one; an empty list
    // leaves an empty file rather than removing it.
    QByteArray data;
    for (const auto& line : lines) {
        data += line + '\n';
    }
    QString error;
    if (!SafeFile::write(path, data, OwnerFile, SafeFile::NoOptions, &error)) {
        vWarning() << error;
        return false;
    }
    return true;
}

// Opens the conversation file for appending, made when missing, and locks it (flock) against
// every other appender of this history in any process: between an append's start and its undo
// nobody else writes to it. A file replaced (pruned) or removed while this one waited for the
// lock is no longer the conversation's: the one now there is opened instead. Returns the file
// descriptor, or -1 with errno set; created tells whether this call made the file.
int openLocked(const QByteArray& path, bool* created)
{
    // At most 100 rounds of open, lock and check; each round repeats only when the file was
    // created by someone else in between, or was swapped or removed while this call waited for the
    // lock.
    for (int attempt = 0; attempt < 100; ++attempt) {
        *created = false;
        int fd = ::open(path.constData(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            // O_EXCL means that when two processes create the file at once, only one wins; the
            // other gets EEXIST and goes round again to open the file the winner made.
            fd = ::open(path.constData(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            *created = fd >= 0;
            if (fd < 0 && errno == EEXIST) {
                continue;
            }
        }
        if (fd < 0) {
            return -1;
        }
        int locked = 0;
        do {
            // A signal that interrupts the wait for the lock only restarts the wait.
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        struct stat opened{};
        struct stat named{};
        if (locked != 0 || ::fstat(fd, &opened) != 0) {
            // errno is saved because close can change it, and the caller reports it with strerror.
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        // Compares device and inode of the open descriptor with what the name now points to; a
        // failed stat (the file was removed) or a different inode (the file was replaced by a
        // rewrite) means a retry.
        if (::stat(path.constData(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            return fd;
        }
        ::close(fd);
    }
    // After 100 rounds the caller's strerror gets EAGAIN to report.
    errno = EAGAIN;
    return -1;
}

// Adds the bytes at the end of the locked file, all of them or none: a write that fails part-way
// (a full disk) is cut off again, back to the size the file had when this append took the lock,
// so the file stays byte for byte as it was, and a file made for it goes again. Rewriting the
// whole file instead would cost up to MaxFileBytes for every message.
bool appendWhole(int fd, const QByteArray& path, qint64 oldSize, bool created, const QByteArray& data)
{
    // Existing files are also set to 0600 on every append; a failure here only warns and the
    // append goes on.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        vWarning() << "cannot restrict" << path << std::strerror(errno);
    }
    const char* position = data.constData();
    auto left = size_t(data.size());
    bool written = true;
    while (written && left > 0) {
        // write may take fewer bytes than asked, so the loop moves on by what was written until
        // nothing is left.
        const auto count = ::write(fd, position, left);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A write that takes no bytes at all is treated as a full disk, so the warning below has
        // an error to name.
        if (count == 0) {
            errno = ENOSPC;
        }
        written = count > 0;
        position += written ? count : 0;
        left -= written ? size_t(count) : 0;
    }
    // fsync makes the bytes durable before success is reported; a failed fsync is undone like a
    // failed write.
    written = written && ::fsync(fd) == 0;
    if (written) {
        return true;
    }
    vWarning() << "cannot add to" << path << std::strerror(errno);
    // A file this call created and that was still empty is removed rather than cut back to 0
    // bytes.
    if (created && oldSize == 0) {
        ::unlink(path.constData());
        return false;
    }
    // Cutting a file shorter needs no free space.
    if (::ftruncate(fd, oldSize) != 0 || ::fsync(fd) != 0) {
        vWarning() << "cannot cut" << path << "back to" << oldSize << "bytes";
    }
    return false;
}

// Cuts the file to its last KeptEntries lines within PrunedFileBytes; which of them are valid is
// the next load's business.
void prune(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    // The newest line stays even when it alone is longer than the pruned size.
    const auto tail = readTail(file, qMax(PrunedFileBytes, MaxLineLength) + 1);
    file.close();
    if (!tail.ok) {
        return;
    }
    QList<QByteArray> kept;
    qint64 bytes = 0;
    // Walks from the newest line back, skips blank lines and stops once KeptEntries lines are
    // held.
    for (auto it = tail.lines.crbegin(); it != tail.lines.crend() && kept.size() < KeptEntries; ++it) {
        if (it->trimmed().isEmpty()) {
            continue;
        }
        // Each kept line costs its bytes plus the newline rewrite adds.
        bytes += it->size() + 1;
        // The first line kept always stays. Example: newest lines of 1.5 MiB and then 2 MiB: the
        // first costs about 1.5 MiB and is kept, the second brings the sum to about 3.5 MiB, above
        // PrunedFileBytes, so it and everything older are dropped.
        if (bytes > PrunedFileBytes && !kept.isEmpty()) {
            break;
        }
        // Prepending keeps the oldest-first order of the file.
        kept.prepend(*it);
    }
    if (!rewrite(path, kept)) {
        vWarning() << "cannot prune" << path;
    }
}

}

// Uses the platform plugin's personal data path when the core and its plugin exist, and otherwise
// the generic writable data location plus "/Corlan". The result is converted to '/' separators
// because every path built from it is joined with '/'.
QString directory()
{
    QString base;
    const auto core = CorlanCore::instance();
    if (core && core->platformPlugin()) {
        base = core->platformPlugin()->filesystemFunctions().personalAppDataPath();
    } else {
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Corlan");
    }
    return QDir::fromNativeSeparators(base) + QStringLiteral("/chat");
}

// Replaces each character that is not a word character, '.' or '-' with '_', cuts the result to 60
// characters, and adds '-' and the first 8 hex digits of the SHA-1 of the original name as UTF-8.
// So "a b" and "a:b" both read "a_b" but end in different digits, unless their hashes share those
// 8 digits.
QString safeName(const QString& name)
{
    static const QRegularExpression unsafe(QStringLiteral("[^\\w.-]"));
    auto readable = name;
    readable.replace(unsafe, QStringLiteral("_"));
    const auto digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex();
    return readable.left(60) + QLatin1Char('-') + QString::fromLatin1(digest.left(8));
}

QString filePath(const QString& owner, const QString& key)
{
    // The owner's folder holds one file per key; append makes that folder before it opens the
    // file.
    return directory() + QLatin1Char('/') + safeName(owner) + QLatin1Char('/') + safeName(key) + QStringLiteral(".json");
}

// Compact JSON escapes any newline inside a string, so one entry is always one line. A text entry
// stores "text"; a file entry stores "file", "size" and "path" instead.
QByteArray entryLine(const Entry& entry)
{
    QJsonObject object;
    object[QStringLiteral("t")] = entry.time.toString(Qt::ISODate);
    object[QStringLiteral("who")] = entry.who;
    object[QStringLiteral("mine")] = entry.mine;
    if (entry.file.isEmpty()) {
        object[QStringLiteral("text")] = entry.text;
    } else {
        object[QStringLiteral("file")] = entry.file;
        // JSON numbers are doubles, so sizes stay exact up to 2^53 bytes.
        object[QStringLiteral("size")] = double(entry.size);
        object[QStringLiteral("path")] = entry.path;
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Missing keys give empty strings, false and 0. A missing or unparsable "t" gives an invalid time,
// and load never expires such an entry.
Entry entryFromJson(const QJsonObject& object)
{
    Entry entry;
    entry.time = QDateTime::fromString(object.value(QStringLiteral("t")).toString(), Qt::ISODate);
    entry.who = object.value(QStringLiteral("who")).toString();
    entry.text = object.value(QStringLiteral("text")).toString();
    entry.file = object.value(QStringLiteral("file")).toString();
    entry.path = object.value(QStringLiteral("path")).toString();
    entry.mine = object.value(QStringLiteral("mine")).toBool();
    entry.size = qint64(object.value(QStringLiteral("size")).toDouble());
    return entry;
}

bool append(const QString& owner, const QString& key, const Entry& entry)
{
    // Both folders are made, and their permissions reset, on every append.
    if (!makeFolder(directory()) || !makeFolder(directory() + QLatin1Char('/') + safeName(owner))) {
        return false;
    }
    const auto path = filePath(owner, key);
    const auto encodedPath = QFile::encodeName(path);
    bool created = false;
    const int fd = openLocked(encodedPath, &created);
    if (fd < 0) {
        vWarning() << "cannot open" << path << std::strerror(errno);
        return false;
    }
    // Closing the file gives up the lock, after the pruning.
    const auto unlock = qScopeGuard([fd]() { ::close(fd); });
    struct stat status{};
    if (::fstat(fd, &status) != 0) {
        vWarning() << "cannot examine" << path << std::strerror(errno);
        return false;
    }
    // Taken after the lock, so while the lock is held no other appender moves the size that
    // appendWhole cuts back to on failure.
    const qint64 oldSize = status.st_size;

    // A line left without its end (a write cut short) must not swallow this one.
    QByteArray line;
    char last = '\n';
    // pread reads the last byte without moving the file offset. If a cut write left "...}" without
    // its end, the new line starts with "\n"; the fragment then stays a line of its own, which
    // load counts as unreadable.
    if (oldSize > 0 && ::pread(fd, &last, 1, oldSize - 1) == 1 && last != '\n') {
        line += '\n';
    }
    line += entryLine(entry) + '\n';
    if (!appendWhole(fd, encodedPath, oldSize, created, line)) {
        return false;
    }
    // Example: a file 10 bytes short of MaxFileBytes plus a 20-byte line crosses the cap, so prune
    // runs, still under the lock because the guard closes the file only on return.
    if (oldSize + line.size() > MaxFileBytes) {
        prune(path);
    }
    return true;
}

QList<Entry> load(const QString& owner, const QString& key)
{
    const auto path = filePath(owner, key);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const int days = retentionDays();
    // Zero or negative days give an invalid cutoff, so nothing expires.
    const auto cutoff = days > 0 ? QDateTime::currentDateTime().addDays(-days) : QDateTime();

    // Only the tail is read: a file that grew beyond its cap, or is not ours at all, costs no
    // more time and memory than a full one.
    const auto tail = readTail(file, MaxFileBytes);
    file.close();
    if (!tail.ok) {
        return {};
    }
    // Any skipped bytes (a cut first line or an overlong line) already mean a rewrite, which
    // removes them.
    bool rewriteFile = tail.skippedBytes > 0;
    int unreadable = 0;
    int expired = 0;
    int beyondKept = 0;

    // From the newest back, so that no more than the kept entries are parsed.
    QList<Entry> entries;
    QList<QByteArray> lines;
    for (auto it = tail.lines.crbegin(); it != tail.lines.crend(); ++it) {
        const auto line = it->trimmed();
        if (line.isEmpty()) {
            continue;
        }
        // Once KeptEntries entries are held, older lines are only counted, not parsed.
        if (entries.size() >= KeptEntries) {
            ++beyondKept;
            rewriteFile = true;
            continue;
        }
        const auto document = QJsonDocument::fromJson(line);
        // Lines that do not parse as a non-empty JSON object are counted as unreadable and
        // dropped.
        if (!document.isObject() || document.object().isEmpty()) {
            ++unreadable;
            rewriteFile = true;
            continue;
        }
        const auto entry = entryFromJson(document.object());
        // An entry whose time is missing or invalid is never expired.
        if (cutoff.isValid() && entry.time.isValid() && entry.time < cutoff) {
            ++expired;
            rewriteFile = true;
            continue;
        }
        entries.prepend(entry);
        // lines keeps the trimmed text of each kept entry, oldest first, so a rewrite stores
        // exactly what was returned, up to KeptEntries.
        lines.prepend(line);
    }
    if (tail.skippedBytes > 0 || unreadable > 0) {
        vWarning() << "skipped" << tail.skippedBytes << "bytes and" << unreadable
                   << "unreadable lines of" << path;
    }
    if (rewriteFile) {
        vDebug() << "pruning" << path << "expired:" << expired << "beyond the kept:" << beyondKept;
        if (!rewrite(path, lines)) {
            vWarning() << "cannot rewrite" << path;
        }
    }
    // Only the newest LoadedEntries are returned; with 450 kept, entries 150 to 449.
    return entries.size() > LoadedEntries ? entries.mid(entries.size() - LoadedEntries) : entries;
}

int retentionDays()
{
    QFile file(settingsPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return DefaultRetentionDays;
    }
    const auto value = QJsonDocument::fromJson(file.read(MaxSettingsSize)).object().value(QStringLiteral("retentionDays"));
    // Accepts only a whole number: 30 gives 30, while 30.5, a string or a missing key gives
    // DefaultRetentionDays. A stored 0 means that load expires nothing.
    if (!value.isDouble() || value.toDouble() != double(value.toInt())) {
        return DefaultRetentionDays;
    }
    return value.toInt();
}

bool setRetentionDays(int days)
{
    if (!makeFolder(directory())) {
        return false;
    }
    // The whole settings file is replaced by an object holding only retentionDays.
    QJsonObject object;
    object[QStringLiteral("retentionDays")] = days;
    QString error;
    if (!SafeFile::write(settingsPath(), QJsonDocument(object).toJson(QJsonDocument::Indented), {}, SafeFile::NoOptions,
                         &error)) {
        vWarning() << "cannot write the chat settings:" << error;
        return false;
    }
    return true;
}

bool exportText(const QString& owner, const QString& key, const QString& title, const QString& targetFile)
{
    // The export is the title, a blank line, then one "[date time] who: body" line per readable
    // entry. A missing history file still yields a file holding only the title.
    QByteArray out = title.toUtf8() + "\n\n";
    QFile file(filePath(owner, key));
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            // Unlike load, this reads the whole file from the start, and applies no retention.
            const auto line = file.readLine(MaxLineLength);
            const auto document = QJsonDocument::fromJson(line.trimmed());
            if (!document.isObject() || document.object().isEmpty()) {
                continue;
            }
            const auto entry = entryFromJson(document.object());
            // A file entry shows its name behind the translated file label; its size and path are
            // not exported.
            const auto body = entry.file.isEmpty()
                                  ? entry.text
                                  : QObject::tr("[Tệp] %1").arg(entry.file);
            out += QStringLiteral("[%1] %2: %3\n")
                       .arg(entry.time.toString(QStringLiteral("dd/MM/yyyy HH:mm")), entry.who, body)
                       .toUtf8();
        }
    }
    // A chosen file kept behind a link is written where the link points, as a save dialog means it.
    QString error;
    if (!SafeFile::write(targetFile, out, {}, SafeFile::FollowSymlinks, &error)) {
        vWarning() << "cannot export the chat:" << error;
        return false;
    }
    return true;
}

QString defaultExportName(const QString& title, const QDate& date)
{
    // Characters that Windows forbids in file names become '_', so "A/B" gives "Chat-A_B-"
    // followed by the date digits and ".txt".
    auto cleaned = title;
    for (const auto c : QStringLiteral("\\/:*?\"<>|")) {
        cleaned.replace(c, QLatin1Char('_'));
    }
    return QStringLiteral("Chat-%1-%2.txt").arg(cleaned, date.toString(QStringLiteral("yyyyMMdd")));
}

bool clearConversation(const QString& owner, const QString& key)
{
    const auto path = filePath(owner, key);
    // True when there was no file to remove; a false result from this is not checked by the menu
    // below.
    return !QFile::exists(path) || QFile::remove(path);
}

void clearAll()
{
    QDir folder(directory());
    // Removes every subfolder, one per owner, with everything in it; files directly in the
    // directory, such as settings.json, stay.
    const auto entries = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const auto& name : entries) {
        QDir(folder.filePath(name)).removeRecursively();
    }
}

// current() is called on each trigger, so the actions follow whatever conversation is selected at
// that moment; an empty key means none is selected and only a notice is shown.
void installMenu(QToolButton* button, QWidget* parent, const std::function<Target()>& current,
                 const std::function<void()>& oneCleared, const std::function<void()>& allCleared)
{
    auto* menu = new QMenu(button);
    const auto noSelection = [parent]() {
        QMessageBox::information(parent, QObject::tr("Lịch sử chat"), QObject::tr("Hãy chọn một hội thoại trước."));
    };

    QObject::connect(menu->addAction(QObject::tr("Xuất hội thoại đang mở…")), &QAction::triggered, parent,
                     [=]() {
                         const auto target = current();
                         if (target.key.isEmpty()) {
                             noSelection();
                             return;
                         }
                         const auto documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
                         const QString suggested =
                             documents + QLatin1Char('/') + defaultExportName(target.title, QDate::currentDate());
                         const auto chosen = QFileDialog::getSaveFileName(parent, QObject::tr("Xuất lịch sử chat"),
                                                                          suggested, QObject::tr("Văn bản (*.txt)"));
                         // An empty name means the save dialog was cancelled.
                         if (chosen.isEmpty()) {
                             return;
                         }
                         if (!exportText(target.owner, target.key, target.title, chosen)) {
                             QMessageBox::warning(parent, QObject::tr("Lịch sử chat"),
                                                  QObject::tr("Không ghi được tệp %1.").arg(chosen));
                         }
                     });
    menu->addSeparator();
    QObject::connect(menu->addAction(QObject::tr("Xóa lịch sử hội thoại đang mở…")), &QAction::triggered, parent,
                     [=]() {
                         const auto target = current();
                         if (target.key.isEmpty()) {
                             noSelection();
                             return;
                         }
                         if (QMessageBox::question(
                                 parent, QObject::tr("Xóa lịch sử"),
                                 QObject::tr("Xóa toàn bộ tin nhắn đã lưu của \"%1\" trên máy này? Không thể khôi phục.")
                                     .arg(target.title),
                                 QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
                             return;
                         }
                         // The callback runs whether or not the removal succeeded.
                         clearConversation(target.owner, target.key);
                         if (oneCleared) {
                             oneCleared();
                         }
                     });
    QObject::connect(menu->addAction(QObject::tr("Xóa toàn bộ lịch sử chat…")), &QAction::triggered, parent, [=]() {
        if (QMessageBox::question(parent, QObject::tr("Xóa lịch sử"),
                                  QObject::tr("Xóa TẤT CẢ lịch sử chat đã lưu trên máy này? Không thể khôi phục."),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
            return;
        }
        clearAll();
        if (allCleared) {
            allCleared();
        }
    });
    menu->addSeparator();

    auto* retention = menu->addMenu(QObject::tr("Tự xóa tin nhắn cũ hơn"));
    // The group is a child of the submenu and lives as long as it does.
    auto* group = new QActionGroup(retention);
    group->setExclusive(true);
    const QList<QPair<QString, int>> choices{{QObject::tr("30 ngày"), 30},
                                             {QObject::tr("90 ngày"), 90},
                                             {QObject::tr("1 năm"), 365},
                                             {QObject::tr("Không tự xóa"), 0}};
    for (const auto& [text, days] : choices) {
        auto* action = retention->addAction(text);
        action->setCheckable(true);
        // The day count is stored in the action so that aboutToShow can match it against the saved
        // setting.
        action->setData(days);
        group->addAction(action);
        const int value = days;
        // days is copied into value so the lambda holds its own int after the loop.
        QObject::connect(action, &QAction::triggered, parent, [value]() { setRetentionDays(value); });
    }
    // The settings are read again on each opening; a stored value matching no choice, such as 45,
    // leaves nothing checked.
    QObject::connect(retention, &QMenu::aboutToShow, retention, [group]() {
        const int days = retentionDays();
        // An exclusive group cannot show "none checked"; it is lifted while the check is set.
        group->setExclusive(false);
        for (auto* action : group->actions()) {
            action->setChecked(action->data().toInt() == days);
        }
        group->setExclusive(true);
    });

    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
}

}
