#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

class QPushButton;
class QWidget;

// The one light look of both chat windows, their message bubbles, and what happens to a file
// received in a chat.
namespace LbxChatTheme
{

inline constexpr auto windowBackground = "#eceff4";
inline constexpr auto accent = "#0a84ff";
inline constexpr auto accentHover = "#0070e0";
inline constexpr auto mutedText = "#8a8d91";
inline constexpr auto ownBubbleBackground = "#0a84ff";
inline constexpr auto ownBubbleText = "#ffffff";
inline constexpr auto peerBubbleBackground = "#ffffff";
inline constexpr auto peerBubbleText = "#1c1e21";

}

// The template with its three placeholders, and the same filled with the palette.
QString chatStyleSheetTemplate();
QString chatStyleSheet();

QString formatSize(qint64 bytes);
QString chatTimeText(const QDateTime& time);

// A text bubble lays out at most this many characters of a message, then "…"; the history keeps
// the whole text.
constexpr int MaxBubbleTextLength = 4000;

// The part of a message a bubble shows.
QString bubbleText(const QString& text);

QWidget* makeTextBubble(const QString& senderName, const QString& text, bool mine, int maximumWidth,
                        const QDateTime& time = {});
QWidget* makeFileBubble(const QString& senderName, const QString& fileName, qint64 size, bool mine, int maximumWidth,
                        QPushButton** openButton, QPushButton** saveButton, const QDateTime& time = {});

// The folder received files go to (~/labrix).
QString receivedFilesFolder();

// Writes a received file into the received-files folder under a safe, unused name, never
// executable; returns the path, empty on failure.
QString saveReceivedFile(const QString& fileName, const QByteArray& data);

// Whether the desktop would run the file rather than show it (launchers, scripts, programs).
bool isRunnableFile(const QString& path);

// Opens a file with the desktop's default application; a file the desktop would run is shown in
// the file manager instead.
void openReceivedPath(const QString& path);

struct ChatFileAttachment
{
    QWidget* parent{nullptr};
    QString fileName;
    bool mine{false};
    QByteArray data;
    QString path;
    bool missing{false};
    QString missingText; // the missing-file text, translated in the window's own context

    static ChatFileAttachment make(QWidget* parent, const QString& fileName, bool mine, const QByteArray& data,
                                   const QString& path, const QString& missingText);
};

void openFileAttachment(const ChatFileAttachment& attachment);
void saveFileAttachment(const ChatFileAttachment& attachment);

class QScrollArea;
class QVBoxLayout;

// One conversation's page: a scroll area whose messages layout stacks bubbles from the top, a
// stretch last.
struct ChatConversationPage
{
    QWidget* page{nullptr};
    QScrollArea* scrollArea{nullptr};
    QVBoxLayout* messages{nullptr};
};

ChatConversationPage makeConversationPage();

// The rows a conversation keeps in memory; older ones leave the view (they stay in the history).
constexpr int MaxBubblesPerConversation = 300;

// Inserts a bubble before the final stretch and shows it once the layout has been updated; the
// oldest rows go beyond MaxBubblesPerConversation.
void placeBubble(const ChatConversationPage& conversation, QWidget* bubble);

// Takes the oldest rows out of the view (deleted on the next turn of the event loop).
void removeOldestRows(const ChatConversationPage& conversation, int count);

// A centred line of the window's own, between the bubbles (not a message).
QWidget* makeNoticeLine(const QString& text);

// Takes every bubble out of the view; the history stays.
void clearConversationBubbles(const ChatConversationPage& conversation);

// Binds a file bubble's buttons to the attachment's actions.
void connectAttachmentButtons(QObject* context, QPushButton* openButton, QPushButton* saveButton,
                              const ChatFileAttachment& attachment);

enum class AttachmentRead
{
    Ok,
    TooLarge,
    Unreadable,
};

// Reads a file to send, never more than the protocol's limit (the file may grow after it was
// measured).
AttachmentRead readAttachment(const QString& path, QByteArray* data);
