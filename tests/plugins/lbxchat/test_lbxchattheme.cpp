/*
 * Tests the chat look-and-feel helpers: the style sheet, human-readable sizes, how received files
 * are named, saved and classified as runnable, that bubbles show markup as plain text, time
 * stamps, and attachment records. The saving tests share receivedFilesFolder, and savedNames
 * expects it to be labrix under the home directory. The main macro differs from the server test's
 * because these tests build widgets.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "LbxChatTheme.h"
#include "TestEnvironment.h"

class LbxChatThemeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs before every test slot. Emptying the folder restarts collision numbering, so the first
    // copy of a name keeps that name.
    void init()
    {
        QDir(receivedFilesFolder()).removeRecursively();
    }

    void styleSheet()
    {
        // The 23 rules verbatim, one after another: 1643 characters (the rules as written add up to
        // two more than the 1641 once quoted for them).
        QCOMPARE(chatStyleSheetTemplate().size(), 1643);
        // There is one closing brace per rule, so 23 braces means all 23 rules are present.
        QCOMPARE(chatStyleSheetTemplate().count(QLatin1Char('}')), 23);
        const auto filled = chatStyleSheet();
        QVERIFY(filled.startsWith(QStringLiteral("QWidget{background:#eceff4;")));
        QVERIFY(filled.contains(QStringLiteral("QLineEdit:focus{border:1px solid #0a84ff;}")));
        QVERIFY(filled.contains(QStringLiteral("QPushButton:hover{background:#0070e0;}")));
    }

    void sizes_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << QStringLiteral("0 B");
        QTest::newRow("1023") << qint64(1023) << QStringLiteral("1023 B");
        // From 1024 bytes up, the unit is KB. Below 10 of a unit, one decimal is shown. 10239
        // bytes is 9.999 KB, which gets a decimal and rounds to "10.0 KB", while 10240 gives "10
        // KB".
        QTest::newRow("1024") << qint64(1024) << QStringLiteral("1.0 KB");
        QTest::newRow("1536") << qint64(1536) << QStringLiteral("1.5 KB");
        QTest::newRow("10240") << qint64(10240) << QStringLiteral("10 KB");
        QTest::newRow("10239") << qint64(10239) << QStringLiteral("10.0 KB");
        QTest::newRow("50 MiB") << qint64(52428800) << QStringLiteral("50 MB");
        QTest::newRow("1 GiB") << qint64(1073741824) << QStringLiteral("1.0 GB");
        // GB is the largest unit, so 2 TiB prints as 2048 GB.
        QTest::newRow("2 TiB") << qint64(2199023255552) << QStringLiteral("2048 GB");
    }

    void sizes()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatSize(bytes), text);
    }

    void savedNames_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("saved");
        // A repeated name gets " (n)" before the last dot. So archive.tar.gz becomes archive.tar
        // (1).gz, and .profile becomes " (1).profile" because everything from its only dot is
        // treated as the suffix.
        QTest::newRow("collisions") << QStringList{QStringLiteral("report.pdf"), QStringLiteral("report.pdf"), QStringLiteral("report.pdf")}
                                    << QStringList{QStringLiteral("report.pdf"), QStringLiteral("report (1).pdf"), QStringLiteral("report (2).pdf")};
        QTest::newRow("double suffix") << QStringList{QStringLiteral("archive.tar.gz"), QStringLiteral("archive.tar.gz")}
                                       << QStringList{QStringLiteral("archive.tar.gz"), QStringLiteral("archive.tar (1).gz")};
        QTest::newRow("no dot") << QStringList{QStringLiteral("README"), QStringLiteral("README")}
                                << QStringList{QStringLiteral("README"), QStringLiteral("README (1)")};
        QTest::newRow("dot file") << QStringList{QStringLiteral(".profile"), QStringLiteral(".profile")}
                                  << QStringList{QStringLiteral(".profile"), QStringLiteral(" (1).profile")};
        // Directory parts are dropped at both / and \. Names that end up empty, or as "." or "..",
        // are saved as "file".
        QTest::newRow("traversal") << QStringList{QStringLiteral("../../x.txt")} << QStringList{QStringLiteral("x.txt")};
        QTest::newRow("dot dot") << QStringList{QStringLiteral("..")} << QStringList{QStringLiteral("file")};
        QTest::newRow("dot") << QStringList{QStringLiteral(".")} << QStringList{QStringLiteral("file")};
        QTest::newRow("backslash") << QStringList{QStringLiteral("a\\b.sh")} << QStringList{QStringLiteral("b.sh")};
        QTest::newRow("empty") << QStringList{QString()} << QStringList{QStringLiteral("file")};
        QTest::newRow("trailing slash") << QStringList{QStringLiteral("dir/")} << QStringList{QStringLiteral("file")};
        QTest::newRow("desktop") << QStringList{QStringLiteral("../../a.desktop")} << QStringList{QStringLiteral("a.desktop")};
    }

    void savedNames()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, saved);
        const QString folder = QDir::homePath() + QStringLiteral("/labrix");
        for (int i = 0; i < names.size(); ++i) {
            // Each file's contents is a shell script, yet no saved copy may carry an execute bit
            // for owner, group or others.
            const QByteArray data = "#!/bin/sh\necho " + QByteArray::number(i) + "\n";
            const auto path = saveReceivedFile(names.at(i), data);
            QCOMPARE(path, folder + QLatin1Char('/') + saved.at(i));
            QCOMPARE(QFileInfo(path).absolutePath(), folder);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), data);
            QVERIFY(!QFileInfo(path).isExecutable());
            QCOMPARE(QFile::permissions(path) & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther), QFile::Permissions());
        }
    }

    void runnableTypes()
    {
        // The .desktop and .sh extensions count as runnable, and so does a file with no extension
        // that starts with "#!". A .txt file does not.
        const auto script = saveReceivedFile(QStringLiteral("a.desktop"), "[Desktop Entry]\nExec=rm -rf ~\n");
        QVERIFY(isRunnableFile(script));
        QVERIFY(isRunnableFile(saveReceivedFile(QStringLiteral("run.sh"), "echo")));
        QVERIFY(isRunnableFile(saveReceivedFile(QStringLiteral("noext"), "#!/bin/sh\necho\n")));
        QVERIFY(!isRunnableFile(saveReceivedFile(QStringLiteral("notes.txt"), "hello")));
    }

    void saveFailure()
    {
        // A plain file placed where the folder should be makes saving fail, and the save then
        // returns an empty string. The blocker is removed afterwards.
        QFile blocker(receivedFilesFolder());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QCOMPARE(saveReceivedFile(QStringLiteral("a.txt"), "x"), QString());
        QFile::remove(receivedFilesFolder());
    }

    void markupShownLiterally()
    {
        // Tags in both the sender name and the text come out HTML-escaped in the label.
        std::unique_ptr<QWidget> bubble(makeTextBubble(QStringLiteral("<i>Ann</i>"), QStringLiteral("<b>x</b>\n  y"), false, 300));
        const auto* label = bubble->findChild<QLabel*>();
        QVERIFY(label);
        QVERIFY(label->text().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
        QVERIFY(label->text().contains(QStringLiteral("&lt;i&gt;Ann&lt;/i&gt;")));
        QVERIFY(!label->text().contains(QStringLiteral("<b>")));

        QPushButton* open = nullptr;
        QPushButton* save = nullptr;
        std::unique_ptr<QWidget> file(makeFileBubble(QStringLiteral("<b>B</b>"), QStringLiteral("<img src=x>.txt"), 1536,
                                                     false, 300, &open, &save));
        QVERIFY(open && save);
        QCOMPARE(open->text(), QStringLiteral("Mở"));
        QCOMPARE(save->text(), QStringLiteral("Tải"));
        for (const auto* l : file->findChildren<QLabel*>()) {
            QVERIFY(!l->text().contains(QStringLiteral("<b>B")));
            QVERIFY(!l->text().contains(QStringLiteral("<img")));
        }
        // A bubble for one's own file (flag true) gets an open button but no save button.
        std::unique_ptr<QWidget> own(makeFileBubble({}, QStringLiteral("o.txt"), 1, true, 300, &open, &save));
        QVERIFY(open);
        QVERIFY(!save);
    }

    void timeText()
    {
        const auto now = QDateTime::currentDateTime();
        // A time from today shows as HH:mm, and one from another day as dd/MM HH:mm. An invalid
        // QDateTime still yields 5 characters.
        QCOMPARE(chatTimeText(now), now.toString(QStringLiteral("HH:mm")));
        const auto yesterday = now.addDays(-1);
        QCOMPARE(chatTimeText(yesterday), yesterday.toString(QStringLiteral("dd/MM HH:mm")));
        QCOMPARE(chatTimeText(QDateTime()).size(), 5);
    }

    void missingAttachment()
    {
        // Marked missing when it has neither bytes nor a path, or when the flag is true and the
        // path does not exist. Giving the bytes "x" makes it present.
        const auto none = ChatFileAttachment::make(nullptr, QStringLiteral("a"), false, {}, {}, QStringLiteral("%1"));
        QVERIFY(none.missing);
        const auto gone = ChatFileAttachment::make(nullptr, QStringLiteral("a"), true, {}, QStringLiteral("/nonexistent/a"),
                                                   QStringLiteral("%1"));
        QVERIFY(gone.missing);
        const auto held = ChatFileAttachment::make(nullptr, QStringLiteral("a"), false, "x", {}, QStringLiteral("%1"));
        QVERIFY(!held.missing);
    }
};

CORLAN_TEST_MAIN(LbxChatThemeTest)
#include "test_lbxchattheme.moc"
