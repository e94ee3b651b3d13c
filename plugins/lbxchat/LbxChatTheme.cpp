/*
 * Builds the chat window's look and its message rows: a style sheet filled with the theme colours,
 * text and file bubbles aligned by sender, centred notice lines, and a scrolling conversation
 * page. The page's message layout always ends in a stretch item; placing, trimming and clearing
 * rows all work in front of it, so bubbles stack from the top. Received file bytes are written as
 * a new file in a folder under the home directory, under a cleaned name that does not collide with
 * an existing one. A file judged runnable by suffix, executable bit or MIME type is never opened
 * itself; its folder is shown instead. Attachment buttons capture a ChatFileAttachment by value,
 * so each click works from the bytes or path known when the bubble was made.
 */
#include "LbxChatTheme.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "CorlanCore.h"
#include "LbxChatProtocol.h"
#include "SafeFile.h"

using namespace LbxChatTheme;

namespace
{

// Secondary text colour (time, file size) on the user's own bubbles: translucent white over the
// own-bubble background.
constexpr auto OwnSecondary = "rgba(255,255,255,0.78)";
constexpr auto PeerBorder = "1px solid #e4e6eb";

// Turns the theme's Latin-1 constants into QString so they can be passed to arg().
QString q(const char* text)
{
    return QString::fromLatin1(text);
}

}

// Three placeholders: %1 the window background, %2 the accent (buttons, focused line edit border),
// %3 the accent on hover; chatStyleSheet fills them in that order.
QString chatStyleSheetTemplate()
{
    return QStringLiteral(
        "QWidget{background:%1;font-family:'Segoe UI','Noto Sans',sans-serif;font-size:13px;color:#1c1e21;}"
        "QScrollArea{border:none;background:transparent;}"
        "QScrollArea>QWidget>QWidget{background:transparent;}"
        "QLineEdit{background:#ffffff;border:1px solid #d0d4da;border-radius:16px;padding:7px 12px;}"
        "QLineEdit:focus{border:1px solid %2;}"
        "QLineEdit:disabled{background:#f0f2f5;color:#b0b3b8;}"
        "QPushButton{background:%2;color:#ffffff;border:none;border-radius:16px;padding:7px 16px;font-weight:600;}"
        "QPushButton:hover{background:%3;}"
        "QPushButton:disabled{background:#c7ccd2;color:#eceff4;}"
        "QGroupBox{border:1px solid #d9dde3;border-radius:10px;margin-top:12px;background:#ffffff;font-weight:600;}"
        "QGroupBox::title{subcontrol-origin:margin;left:12px;padding:0 4px;color:#444;}"
        "QListWidget{border:1px solid #e4e6eb;border-radius:8px;background:#ffffff;padding:4px;}"
        "QListWidget::item{padding:6px 4px;border-radius:6px;}"
        "QListWidget::item:selected{background:#e7f1ff;color:#1c1e21;}"
        "QComboBox{background:#ffffff;border:1px solid #d0d4da;border-radius:14px;padding:5px 28px 5px 10px;}"
        "QComboBox::drop-down{subcontrol-origin:padding;subcontrol-position:center right;border:none;width:22px;}"
        "QComboBox::down-arrow{image:url(:/lbxchat/chevron.png);width:14px;height:14px;margin-right:8px;}"
        "QLabel{background:transparent;}"
        "QScrollBar:vertical{background:transparent;width:9px;margin:2px;}"
        "QScrollBar::handle:vertical{background:#c7ccd2;border-radius:4px;min-height:26px;}"
        "QScrollBar::handle:vertical:hover{background:#aab0b8;}"
        "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
        "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}");
}

QString chatStyleSheet()
{
    return chatStyleSheetTemplate().arg(q(windowBackground), q(accent), q(accentHover));
}

// Whole bytes below 1024, otherwise divided down to at most GB: 1536 gives "1.5 KB", 20480 gives
// "20 KB", and five terabytes stay at "5120 GB" because the units stop there.
QString formatSize(qint64 bytes)
{
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    static const char* const units[] = {"KB", "MB", "GB"};
    double value = double(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 2) {
        value /= 1024.0;
        ++unit;
    }
    // One decimal below 10 and none from 10 up, so the shown width stays short.
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', value < 10.0 ? 1 : 0), q(units[unit]));
}

// An invalid time is shown as now; a time on today's local date shows only the hour, any other day
// also shows day and month.
QString chatTimeText(const QDateTime& time)
{
    const auto shown = time.isValid() ? time.toLocalTime() : QDateTime::currentDateTime();
    if (shown.date() == QDate::currentDate()) {
        return shown.toString(QStringLiteral("HH:mm"));
    }
    return shown.toString(QStringLiteral("dd/MM HH:mm"));
}

// Keeps the first MaxBubbleTextLength UTF-16 units and appends an ellipsis; shorter or equal text
// is returned unchanged.
QString bubbleText(const QString& text)
{
    if (text.size() <= MaxBubbleTextLength) {
        return text;
    }
    auto length = qsizetype(MaxBubbleTextLength);
    // Never half a character.
    if (text.at(length - 1).isHighSurrogate()) {
        --length;
    }
    return text.left(length) + QChar(0x2026);
}

// The returned row has no parent; the caller places it. Own bubbles get a leading stretch and sit
// on the right, others sit on the left under the sender's name.
QWidget* makeTextBubble(const QString& senderName, const QString& text, bool mine, int maximumWidth,
                        const QDateTime& time)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(2, 1, 2, 1);

    auto* label = new QLabel;
    label->setWordWrap(true);
    label->setMaximumWidth(maximumWidth);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Rich text lays out name, body and time in one label, which is why every user-supplied part
    // is escaped first.
    label->setTextFormat(Qt::RichText);

    const auto background = q(mine ? ownBubbleBackground : peerBubbleBackground);
    const auto color = q(mine ? ownBubbleText : peerBubbleText);
    const auto timeColor = q(mine ? OwnSecondary : mutedText);
    const auto border = mine ? QStringLiteral("none") : q(PeerBorder);

    QString html;
    if (!mine) {
        html += QStringLiteral("<div style='font-size:11px;font-weight:700;color:%1;margin-bottom:4px;'>%2</div>")
                    .arg(q(accent), senderName.toHtmlEscaped());
    }
    // pre-wrap keeps the sender's line breaks and runs of spaces.
    html += QStringLiteral("<div style='white-space:pre-wrap;'>%1</div>").arg(bubbleText(text).toHtmlEscaped());
    html += QStringLiteral("<div style='font-size:10px;color:%1;margin-top:3px;'>%2</div>")
                .arg(timeColor, chatTimeText(time));
    label->setText(html);
    label->setStyleSheet(QStringLiteral("QLabel{background:%1;color:%2;border:%3;border-radius:14px;padding:8px 12px;}")
                             .arg(background, color, border));

    if (mine) {
        layout->addStretch(1);
        layout->addWidget(label);
    } else {
        layout->addWidget(label);
        layout->addStretch(1);
    }
    return row;
}

// The buttons come back through the optional out-parameters so the caller can connect them; a save
// button exists only for others' files, so for own files the save out-parameter receives null.
QWidget* makeFileBubble(const QString& senderName, const QString& fileName, qint64 size, bool mine, int maximumWidth,
                        QPushButton** openButton, QPushButton** saveButton, const QDateTime& time)
{
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(2, 1, 2, 1);

    auto* card = new QWidget;
    card->setMaximumWidth(maximumWidth);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(10, 8, 10, 8);
    cardLayout->setSpacing(4);

    const auto color = q(mine ? ownBubbleText : peerBubbleText);
    const auto background = q(mine ? ownBubbleBackground : peerBubbleBackground);
    const auto secondary = q(mine ? OwnSecondary : mutedText);
    const auto border = mine ? QStringLiteral("none") : q(PeerBorder);

    if (!mine) {
        // The name is escaped and shown as rich text, so markup in a student's name appears
        // literally.
        auto* sender = new QLabel(senderName.toHtmlEscaped());
        sender->setTextFormat(Qt::RichText);
        sender->setStyleSheet(QStringLiteral("QLabel{font-size:11px;font-weight:700;color:%1;}").arg(q(accent)));
        cardLayout->addWidget(sender);
    }

    auto* inner = new QHBoxLayout;
    inner->setSpacing(8);
    auto* icon = new QLabel(QStringLiteral("\U0001F4CE"));
    icon->setStyleSheet(QStringLiteral("QLabel{font-size:18px;color:%1;}").arg(color));
    inner->addWidget(icon);

    auto* info = new QLabel(QStringLiteral("<div style='font-weight:600;color:%1;'>%2</div>"
                                           "<div style='font-size:10px;color:%3;'>%4</div>")
                                .arg(color, fileName.toHtmlEscaped(), secondary, formatSize(size)));
    info->setTextFormat(Qt::RichText);
    inner->addWidget(info, 1);

    QPushButton* save = nullptr;
    if (!mine) {
        save = new QPushButton(QCoreApplication::translate("QObject", "Tải"));
        save->setCursor(Qt::PointingHandCursor);
        save->setStyleSheet(QStringLiteral("QPushButton{background:#ffffff;color:%1;border:1px solid %1;border-radius:10px;"
                                           "padding:4px 12px;font-weight:600;}QPushButton:hover{background:#eef4ff;}")
                                .arg(q(accent)));
        inner->addWidget(save);
    }
    auto* open = new QPushButton(QCoreApplication::translate("QObject", "Mở"));
    open->setCursor(Qt::PointingHandCursor);
    if (mine) {
        open->setStyleSheet(QStringLiteral(
            "QPushButton{background:rgba(255,255,255,0.22);color:#ffffff;border:none;border-radius:10px;padding:4px 12px;"
            "font-weight:600;}QPushButton:hover{background:rgba(255,255,255,0.34);}"));
    } else {
        open->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:#ffffff;border:none;border-radius:10px;"
                                           "padding:4px 12px;font-weight:600;}QPushButton:hover{background:%2;}")
                                .arg(q(accent), q(accentHover)));
    }
    inner->addWidget(open);
    cardLayout->addLayout(inner);

    auto* timeLabel = new QLabel(chatTimeText(time));
    timeLabel->setStyleSheet(QStringLiteral("QLabel{font-size:10px;color:%1;}").arg(secondary));
    timeLabel->setAlignment(Qt::AlignRight);
    cardLayout->addWidget(timeLabel);

    card->setStyleSheet(QStringLiteral("QWidget{background:%1;border:%2;border-radius:14px;}").arg(background, border));

    if (mine) {
        rowLayout->addStretch(1);
        rowLayout->addWidget(card);
    } else {
        rowLayout->addWidget(card);
        rowLayout->addStretch(1);
    }
    // Either out-parameter may be null; it is then skipped.
    if (openButton) {
        *openButton = open;
    }
    if (saveButton) {
        *saveButton = save;
    }
    return row;
}

QString receivedFilesFolder()
{
    return QDir::homePath() + QStringLiteral("/labrix");
}

// Returns the path written, or an empty string when the folder cannot be made, the final path
// leaves the folder, or the write fails.
QString saveReceivedFile(const QString& fileName, const QByteArray& data)
{
    const auto folderPath = receivedFilesFolder();
    if (!QDir().mkpath(folderPath)) {
        return {};
    }
    const QDir folder(folderPath);

    // A name from another computer may carry folders in either convention, and must stay a plain
    // name inside the folder.
    auto name = fileName.section(QLatin1Char('/'), -1).section(QLatin1Char('\\'), -1);
    // Control characters and DEL become underscores.
    for (auto& c : name) {
        if (c.unicode() < 0x20 || c == QChar(0x7f)) {
            c = QLatin1Char('_');
        }
    }
    // An empty name, "." or ".." would name the folder or its parent, so it is replaced.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        name = QStringLiteral("file");
    }

    // The extension starts at the last dot: "report.tar.gz" splits into "report.tar" and ".gz",
    // and ".bashrc" into an empty base and ".bashrc", giving " (1).bashrc" on a collision.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const auto base = dot >= 0 ? name.left(dot) : name;
    const auto extension = dot >= 0 ? name.mid(dot) : QString();

    auto candidate = folder.filePath(name);
    // "notes.txt" taken leads to "notes (1).txt", then "notes (2).txt"; isSymLink also catches a
    // broken link, which exists() reports as absent.
    for (int counter = 1; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++counter) {
        candidate = folder.filePath(QStringLiteral("%1 (%2)%3").arg(base).arg(counter).arg(extension));
    }
    // The chosen file must sit directly in the folder; otherwise nothing is written.
    if (QFileInfo(candidate).absolutePath() != QFileInfo(folderPath).absoluteFilePath()) {
        return {};
    }

    // Whole or not at all, never over a file that appeared meanwhile, and never executable,
    // whatever the sender called it.
    QString error;
    if (!SafeFile::write(candidate, data, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser,
                         SafeFile::NewOnly, &error)) {
        // The reason is only logged; the caller sees an empty path and shows its own message.
        vWarning() << "cannot save the received file:" << error;
        return {};
    }
    return candidate;
}

// Any one test suffices: a listed suffix in any letter case, the executable bit, or a MIME type
// that is or inherits a listed one.
bool isRunnableFile(const QString& path)
{
    static const QStringList runnableSuffixes{
        QStringLiteral("desktop"), QStringLiteral("sh"),   QStringLiteral("bash"),  QStringLiteral("zsh"),
        QStringLiteral("csh"),     QStringLiteral("ksh"),  QStringLiteral("py"),    QStringLiteral("pl"),
        QStringLiteral("rb"),      QStringLiteral("php"),  QStringLiteral("jar"),   QStringLiteral("exe"),
        QStringLiteral("msi"),     QStringLiteral("bat"),  QStringLiteral("cmd"),   QStringLiteral("com"),
        QStringLiteral("scr"),     QStringLiteral("ps1"),  QStringLiteral("vbs"),   QStringLiteral("run"),
        QStringLiteral("bin"),     QStringLiteral("appimage"), QStringLiteral("AppImage"), QStringLiteral("deb"),
        QStringLiteral("rpm"),     QStringLiteral("so"),   QStringLiteral("elf"),   QStringLiteral("out")};
    const QFileInfo info(path);
    if (runnableSuffixes.contains(info.suffix(), Qt::CaseInsensitive) || info.isExecutable()) {
        return true;
    }
    static const QStringList runnableTypes{
        QStringLiteral("application/x-desktop"), QStringLiteral("application/x-executable"),
        QStringLiteral("application/x-sharedlib"), QStringLiteral("application/x-shellscript"),
        QStringLiteral("application/x-ms-dos-executable"), QStringLiteral("application/x-pie-executable"),
        QStringLiteral("application/x-msi"), QStringLiteral("application/x-java-archive"),
        QStringLiteral("application/x-perl"), QStringLiteral("text/x-python"), QStringLiteral("application/x-ruby")};
    // The MIME type is matched by both name and content, so a script without a suffix can still be
    // caught.
    const auto type = QMimeDatabase().mimeTypeForFile(info);
    for (const auto& runnable : runnableTypes) {
        if (type.inherits(runnable)) {
            return true;
        }
    }
    return false;
}

// For a runnable file the containing folder is opened instead of the file.
void openReceivedPath(const QString& path)
{
    if (isRunnableFile(path)) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

// Missing means there are no bytes and no existing file at the path; an attachment with bytes is
// never missing.
ChatFileAttachment ChatFileAttachment::make(QWidget* parent, const QString& fileName, bool mine, const QByteArray& data,
                                            const QString& path, const QString& missingText)
{
    ChatFileAttachment attachment{parent, fileName, mine, data, path, false, missingText};
    attachment.missing = data.isEmpty() && (path.isEmpty() || !QFileInfo::exists(path));
    return attachment;
}

namespace
{

void showMissing(const ChatFileAttachment& attachment)
{
    // missingText is expected to hold a %1 for the file name.
    QMessageBox::information(attachment.parent, QStringLiteral("Labrix"), attachment.missingText.arg(attachment.fileName));
}

void showSaveFailure(const ChatFileAttachment& attachment)
{
    QMessageBox::warning(attachment.parent, QStringLiteral("Labrix"),
                         QCoreApplication::translate("QObject", "Khong the luu file \"%1\". Khong co thu muc nao ghi duoc.")
                             .arg(attachment.fileName));
}

}

// Order matters: missing first, then an own file with a path opens that path, else the bytes are
// saved as a fresh copy and that copy opened, so each click writes another numbered file.
void openFileAttachment(const ChatFileAttachment& attachment)
{
    if (attachment.missing) {
        showMissing(attachment);
        return;
    }
    if (attachment.mine && !attachment.path.isEmpty()) {
        openReceivedPath(attachment.path);
        return;
    }
    const auto path = saveReceivedFile(attachment.fileName, attachment.data);
    if (path.isEmpty()) {
        showSaveFailure(attachment);
        return;
    }
    openReceivedPath(path);
}

// Always writes the bytes as a new copy, even for own files with a path, and reports the saved
// path.
void saveFileAttachment(const ChatFileAttachment& attachment)
{
    if (attachment.missing) {
        showMissing(attachment);
        return;
    }
    const auto path = saveReceivedFile(attachment.fileName, attachment.data);
    if (path.isEmpty()) {
        showSaveFailure(attachment);
        return;
    }
    QMessageBox::information(attachment.parent, QStringLiteral("Labrix"),
                             QCoreApplication::translate("QObject", "Đã lưu: %1").arg(path));
}

// The content layout ends in a stretch item that the other conversation functions keep in last
// place.
ChatConversationPage makeConversationPage()
{
    ChatConversationPage conversation;
    conversation.page = new QWidget;
    auto* pageLayout = new QVBoxLayout(conversation.page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    conversation.scrollArea = new QScrollArea;
    conversation.scrollArea->setWidgetResizable(true);
    conversation.scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    conversation.messages = new QVBoxLayout(content);
    conversation.messages->setContentsMargins(6, 6, 6, 6);
    conversation.messages->setSpacing(4);
    conversation.messages->addStretch(1);
    conversation.scrollArea->setWidget(content);
    pageLayout->addWidget(conversation.scrollArea);
    return conversation;
}

void placeBubble(const ChatConversationPage& conversation, QWidget* bubble)
{
    // Inserted just before the trailing stretch.
    conversation.messages->insertWidget(conversation.messages->count() - 1, bubble);
    // Rows are the layout count less the stretch; with a limit of 200 and 201 rows, one row is
    // taken from the top, and a count of zero or less removes nothing.
    removeOldestRows(conversation, conversation.messages->count() - 1 - MaxBubblesPerConversation);
    // The scroll is deferred until the layout has grown the range; the guard and the context skip
    // it if the area is destroyed meanwhile.
    QPointer<QScrollArea> area = conversation.scrollArea;
    QTimer::singleShot(0, area, [area]() {
        if (area) {
            area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        }
    });
}

void removeOldestRows(const ChatConversationPage& conversation, int count)
{
    // Stops while one item is left, so the stretch survives even for a count too large.
    for (int i = 0; i < count && conversation.messages->count() > 1; ++i) {
        auto* item = conversation.messages->takeAt(0);
        // Later: a button of the row may be the one whose click is being handled.
        if (auto* widget = item->widget()) {
            // Hidden now so it leaves the view at once, although deletion waits.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QWidget* makeNoticeLine(const QString& text)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(2, 1, 2, 1);
    auto* label = new QLabel(text);
    // Plain text, so the notice is never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("QLabel{font-size:11px;color:%1;}").arg(q(mutedText)));
    layout->addWidget(label, 1);
    return row;
}

// Removes every row but keeps the trailing stretch, with deletion deferred to the event loop.
void clearConversationBubbles(const ChatConversationPage& conversation)
{
    while (conversation.messages->count() > 1) {
        auto* item = conversation.messages->takeAt(0);
        if (item->widget()) {
            item->widget()->deleteLater();
        }
        delete item;
    }
}

// The context ends the connections when it is destroyed; each lambda holds its own copy of the
// attachment, bytes included.
void connectAttachmentButtons(QObject* context, QPushButton* openButton, QPushButton* saveButton,
                              const ChatFileAttachment& attachment)
{
    if (openButton) {
        QObject::connect(openButton, &QPushButton::clicked, context, [attachment]() { openFileAttachment(attachment); });
    }
    if (saveButton) {
        QObject::connect(saveButton, &QPushButton::clicked, context, [attachment]() { saveFileAttachment(attachment); });
    }
}

// On TooLarge from the size check or Unreadable, data is left untouched.
AttachmentRead readAttachment(const QString& path, QByteArray* data)
{
    // The size is checked before opening, so an oversized file is never read.
    if (QFileInfo(path).size() > LbxChatProtocol::MaxFileSize) {
        return AttachmentRead::TooLarge;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return AttachmentRead::Unreadable;
    }
    *data = file.read(LbxChatProtocol::MaxFileSize + 1);
    return data->size() > LbxChatProtocol::MaxFileSize ? AttachmentRead::TooLarge : AttachmentRead::Ok;
}
