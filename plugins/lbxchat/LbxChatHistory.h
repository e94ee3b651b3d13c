#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

class QToolButton;
class QWidget;

// The chat history of both chat windows: one JSON line per message, one file per conversation,
// below the user's own data folder.
namespace LbxChatHistory
{

struct Entry
{
    QDateTime time;
    QString who;
    QString text;
    bool mine{false};
    QString file;
    qint64 size{0};
    QString path;
};

struct Target
{
    QString owner;
    QString key;
    QString title;
};

constexpr int KeptEntries = 5000;
constexpr int LoadedEntries = 300;
constexpr int DefaultRetentionDays = 90;

// A conversation file never stays above MaxFileBytes: the append that crosses it cuts the file to
// its last KeptEntries lines within PrunedFileBytes. A load reads no more than the last
// MaxFileBytes of a file, whatever its size.
constexpr qint64 MaxFileBytes = 4 * 1024 * 1024;
constexpr qint64 PrunedFileBytes = 3 * 1024 * 1024;
// A history line is one message or a file's name: a longer line is not ours. A message text of
// the protocol's largest size, escaped, still fits.
constexpr qint64 MaxLineLength = 4 * 1024 * 1024;

QString directory();
QString safeName(const QString& name);
QString filePath(const QString& owner, const QString& key);
// False, with a warning, when the entry could not be stored; the file then stays as it was.
bool append(const QString& owner, const QString& key, const Entry& entry);
QList<Entry> load(const QString& owner, const QString& key);
int retentionDays();
bool setRetentionDays(int days);
bool exportText(const QString& owner, const QString& key, const QString& title, const QString& targetFile);
QString defaultExportName(const QString& title, const QDate& date);

// Clears one conversation's file, or every conversation (the settings stay).
bool clearConversation(const QString& owner, const QString& key);
void clearAll();

QByteArray entryLine(const Entry& entry);
Entry entryFromJson(const class QJsonObject& object);

void installMenu(QToolButton* button, QWidget* parent, const std::function<Target()>& current,
                 const std::function<void()>& oneCleared, const std::function<void()>& allCleared);

}
