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
#include <QSaveFile>
#include <QStandardPaths>
#include <QToolButton>

#include "CorlanCore.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"

namespace LbxChatHistory
{

namespace
{

constexpr QFile::Permissions OwnerFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
constexpr QFile::Permissions OwnerFile = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;

// A history line is one short message or a file's name: a longer line is not ours.
constexpr qint64 MaxLineLength = 4 * 1024 * 1024;
constexpr qint64 MaxSettingsSize = 64 * 1024;

bool makeFolder(const QString& path)
{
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

}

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
    return directory() + QLatin1Char('/') + safeName(owner) + QLatin1Char('/') + safeName(key) + QStringLiteral(".json");
}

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
        object[QStringLiteral("size")] = double(entry.size);
        object[QStringLiteral("path")] = entry.path;
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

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

void append(const QString& owner, const QString& key, const Entry& entry)
{
    if (!makeFolder(directory()) || !makeFolder(directory() + QLatin1Char('/') + safeName(owner))) {
        return;
    }
    QFile file(filePath(owner, key));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return;
    }
    file.setPermissions(OwnerFile);
    file.write(entryLine(entry) + '\n');
    file.close();
}

QList<Entry> load(const QString& owner, const QString& key)
{
    const auto path = filePath(owner, key);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const int days = retentionDays();
    const auto cutoff = days > 0 ? QDateTime::currentDateTime().addDays(-days) : QDateTime();

    QList<Entry> entries;
    QList<QByteArray> lines;
    bool rewrite = false;
    while (!file.atEnd()) {
        auto line = file.readLine(MaxLineLength);
        if (!line.endsWith('\n') && !file.atEnd()) {
            // An overlong line: drop the rest of it as well.
            while (!file.atEnd() && !file.readLine(MaxLineLength).endsWith('\n')) {
            }
            rewrite = true;
            continue;
        }
        line = line.trimmed();
        const auto document = QJsonDocument::fromJson(line);
        if (!document.isObject() || document.object().isEmpty()) {
            if (!line.isEmpty()) {
                rewrite = true;
            }
            continue;
        }
        const auto entry = entryFromJson(document.object());
        if (cutoff.isValid() && entry.time.isValid() && entry.time < cutoff) {
            rewrite = true;
            continue;
        }
        entries.append(entry);
        lines.append(line);
    }
    file.close();

    if (entries.size() > KeptEntries) {
        entries = entries.mid(entries.size() - KeptEntries);
        lines = lines.mid(lines.size() - KeptEntries);
        rewrite = true;
    }
    if (rewrite) {
        QSaveFile out(path);
        if (out.open(QIODevice::WriteOnly)) {
            for (const auto& line : std::as_const(lines)) {
                out.write(line + '\n');
            }
            if (out.commit()) {
                QFile::setPermissions(path, OwnerFile);
            }
        }
    }
    return entries.size() > LoadedEntries ? entries.mid(entries.size() - LoadedEntries) : entries;
}

int retentionDays()
{
    QFile file(settingsPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return DefaultRetentionDays;
    }
    const auto value = QJsonDocument::fromJson(file.read(MaxSettingsSize)).object().value(QStringLiteral("retentionDays"));
    if (!value.isDouble() || value.toDouble() != double(value.toInt())) {
        return DefaultRetentionDays;
    }
    return value.toInt();
}

void setRetentionDays(int days)
{
    if (!makeFolder(directory())) {
        return;
    }
    QSaveFile file(settingsPath());
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    QJsonObject object;
    object[QStringLiteral("retentionDays")] = days;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        vWarning() << "cannot write the chat settings";
    }
}

bool exportText(const QString& owner, const QString& key, const QString& title, const QString& targetFile)
{
    QSaveFile out(targetFile);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return false;
    }
    out.write(title.toUtf8() + "\n\n");
    QFile file(filePath(owner, key));
    if (file.open(QIODevice::ReadOnly)) {
        while (!file.atEnd()) {
            const auto line = file.readLine(MaxLineLength);
            const auto document = QJsonDocument::fromJson(line.trimmed());
            if (!document.isObject() || document.object().isEmpty()) {
                continue;
            }
            const auto entry = entryFromJson(document.object());
            const auto body = entry.file.isEmpty()
                                  ? entry.text
                                  : QObject::tr("[Tệp] %1").arg(entry.file);
            out.write(QStringLiteral("[%1] %2: %3\n")
                          .arg(entry.time.toString(QStringLiteral("dd/MM/yyyy HH:mm")), entry.who, body)
                          .toUtf8());
        }
    }
    return out.commit();
}

QString defaultExportName(const QString& title, const QDate& date)
{
    auto cleaned = title;
    for (const auto c : QStringLiteral("\\/:*?\"<>|")) {
        cleaned.replace(c, QLatin1Char('_'));
    }
    return QStringLiteral("Chat-%1-%2.txt").arg(cleaned, date.toString(QStringLiteral("yyyyMMdd")));
}

bool clearConversation(const QString& owner, const QString& key)
{
    const auto path = filePath(owner, key);
    return !QFile::exists(path) || QFile::remove(path);
}

void clearAll()
{
    QDir folder(directory());
    const auto entries = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const auto& name : entries) {
        QDir(folder.filePath(name)).removeRecursively();
    }
}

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
    auto* group = new QActionGroup(retention);
    group->setExclusive(true);
    const QList<QPair<QString, int>> choices{{QObject::tr("30 ngày"), 30},
                                             {QObject::tr("90 ngày"), 90},
                                             {QObject::tr("1 năm"), 365},
                                             {QObject::tr("Không tự xóa"), 0}};
    for (const auto& [text, days] : choices) {
        auto* action = retention->addAction(text);
        action->setCheckable(true);
        action->setData(days);
        group->addAction(action);
        const int value = days;
        QObject::connect(action, &QAction::triggered, parent, [value]() { setRetentionDays(value); });
    }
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
