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

QString directory();
QString safeName(const QString& name);
QString filePath(const QString& owner, const QString& key);
void append(const QString& owner, const QString& key, const Entry& entry);
QList<Entry> load(const QString& owner, const QString& key);
int retentionDays();
void setRetentionDays(int days);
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
