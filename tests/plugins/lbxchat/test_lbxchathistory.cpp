/*
 * Tests the chat history store: how an owner and conversation key become a file name, how one
 * entry is written as a line of JSON, and what loading does to a file's content. Loading returns
 * only the newest entries and rewrites the file without old, malformed or surplus lines, and it
 * has to stay fast and small on damaged or huge files. Appending keeps the file under a size cap,
 * and the retention setting, export and clear-all are checked as well. Each slot starts from an
 * empty history folder, because init() removes it. The fixtures write lines with entryLine, so
 * they match what the store itself writes.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "LbxChatHistory.h"
#include "LbxChatTestSupport.h"
#include "TestEnvironment.h"

namespace
{

// Builds one entry line with the sender "Ann" and no trailing newline; callers add the '\n'
// themselves.
QByteArray textLine(const QDateTime& time, const QString& text)
{
    LbxChatHistory::Entry entry;
    entry.time = time;
    entry.who = QStringLiteral("Ann");
    entry.text = text;
    return LbxChatHistory::entryLine(entry);
}

// Creates the parent folders first, because the history folder was removed in init(). A failing
// QVERIFY here returns only from this helper, not from the calling test.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A missing or unreadable file reads as empty, so a test can compare its content without checking
// that it exists.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The texts are the numbers from "from" to from+count-1, all stamped now so that retention keeps
// them; validLines(0, 10) gives "0" to "9", which is why the rows expect the last text to be "9".
QByteArray validLines(int from, int count)
{
    QByteArray content;
    const auto now = QDateTime::currentDateTime();
    for (int i = from; i < from + count; ++i) {
        content += textLine(now, QString::number(i)) + '\n';
    }
    return content;
}

// Uses a fixed seed and a multiply-add step, so every run writes the same bytes. The bytes can
// include '\n' and anything else, so the garbage splits into short lines that are not JSON.
QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 0x9e3779b9;
    for (auto& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = char(state >> 24);
    }
    return bytes;
}

// Resident memory taken by the process since the call that set it; the kernel's peak is reset so
// that what happened before does not count.
class PeakMemory
{
public:
    // Writing "5" to clear_refs resets the kernel's peak resident size (VmHWM) to the current
    // size. If the file cannot be opened or written, m_reset stays false and grownKiB() gives -1.
    PeakMemory()
    {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        m_reset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
        m_start = ownStatusKiB("VmRSS");
    }

    // KiB above the start at the peak; -1 when the peak could not be reset.
    qint64 grownKiB() const { return m_reset ? ownStatusKiB("VmHWM") - m_start : -1; }

private:
    bool m_reset{false};
    qint64 m_start{0};
};

}

class LbxChatHistoryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        QDir(LbxChatHistory::directory()).removeRecursively();
    }

    // Characters outside the kept set become '_': in "Lớp 10A" the 'ớ' and the space each become
    // '_', and '.' stays. An 80-character name keeps only 60 characters before the hash.
    void safeNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("readable");
        QTest::newRow("plain") << QStringLiteral("teacher") << QStringLiteral("teacher");
        QTest::newRow("address") << QStringLiteral("teacher-10.0.0.5") << QStringLiteral("teacher-10.0.0.5");
        QTest::newRow("vietnamese") << QStringLiteral("g-Lớp 10A") << QStringLiteral("g-L_p_10A");
        QTest::newRow("traversal") << QStringLiteral("../../etc") << QStringLiteral(".._.._etc");
        QTest::newRow("long") << QString(80, QLatin1Char('x')) << QString(60, QLatin1Char('x'));
    }

    void safeNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, readable);
        // The expected suffix is '-' followed by the first 8 hex digits of the SHA-1 of the UTF-8
        // name, so two names that reduce to the same readable part still differ.
        const auto digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
        QCOMPARE(LbxChatHistory::safeName(name), readable + QLatin1Char('-') + QString::fromLatin1(digest));
    }

    // "Bình" and "Bính" both reduce to the readable "d-B_nh", so only the hash suffix keeps these
    // two files apart.
    void twoVietnameseKeysTwoFiles()
    {
        const auto first = LbxChatHistory::filePath(QStringLiteral("teacher"), QStringLiteral("d-Bình"));
        const auto second = LbxChatHistory::filePath(QStringLiteral("teacher"), QStringLiteral("d-Bính"));
        QVERIFY(first != second);
        LbxChatHistory::Entry entry;
        entry.time = QDateTime::currentDateTime();
        entry.text = QStringLiteral("x");
        LbxChatHistory::append(QStringLiteral("teacher"), QStringLiteral("d-Bình"), entry);
        LbxChatHistory::append(QStringLiteral("teacher"), QStringLiteral("d-Bính"), entry);
        QVERIFY(QFile::exists(first));
        QVERIFY(QFile::exists(second));
        // The file must be unreadable by group and others and not writable by others. The folder
        // must be neither listable nor enterable by others.
        QCOMPARE(QFile::permissions(first) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
        QCOMPARE(QFile::permissions(LbxChatHistory::directory()) & (QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
    }

    // The keys come out sorted and compact. A text entry has no file fields, and a file entry
    // carries "file", "size" and an empty "path" but no "text". The time has no zone.
    void lineFormat()
    {
        LbxChatHistory::Entry text;
        text.time = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5));
        text.who = QStringLiteral("Me");
        text.text = QStringLiteral("hi");
        text.mine = true;
        QCOMPARE(LbxChatHistory::entryLine(text), QByteArray(R"({"mine":true,"t":"2026-01-02T03:04:05","text":"hi","who":"Me"})"));
        LbxChatHistory::Entry file = text;
        file.file = QStringLiteral("a.pdf");
        file.size = 1234;
        QCOMPARE(LbxChatHistory::entryLine(file),
                 QByteArray(R"({"file":"a.pdf","mine":true,"path":"","size":1234,"t":"2026-01-02T03:04:05","who":"Me"})"));
    }

    // 5001 lines, texts "0" to "5000": the load returns the last 300 ("4701" to "5000") and
    // rewrites the file to the last 5000, so "0" is gone and the first line is now "1".
    void keepsFiveThousandReturnsThreeHundred()
    {
        const auto path = LbxChatHistory::filePath(QStringLiteral("o"), QStringLiteral("k"));
        QByteArray content;
        const auto now = QDateTime::currentDateTime();
        for (int i = 0; i < 5001; ++i) {
            content += textLine(now, QString::number(i)) + '\n';
        }
        writeFile(path, content);
        const auto entries = LbxChatHistory::load(QStringLiteral("o"), QStringLiteral("k"));
        QCOMPARE(entries.size(), 300);
        QCOMPARE(entries.first().text, QStringLiteral("4701"));
        QCOMPARE(entries.last().text, QStringLiteral("5000"));
        const auto lines = readFile(path).split('\n');
        QCOMPARE(lines.size(), 5001); // 5000 lines and the empty rest after the last "\n"
        QCOMPARE(LbxChatHistory::entryFromJson(QJsonDocument::fromJson(lines.first()).object()).text, QStringLiteral("1"));
    }

    // Without a settings file (-1) the default of 90 days applies. "old" (400 days) is dropped at
    // both 90 and 7 days, and "mid" (30 days) survives 90 but not 7. "untimed", whose time does
    // not parse, is kept in every row, and 0 keeps everything.
    void retentionAndMalformedLines_data()
    {
        QTest::addColumn<int>("retention");
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("default 90") << -1 << QStringList{QStringLiteral("recent"), QStringLiteral("untimed"), QStringLiteral("mid")};
        QTest::newRow("none") << 0
                              << QStringList{QStringLiteral("old"), QStringLiteral("recent"), QStringLiteral("untimed"), QStringLiteral("mid")};
        QTest::newRow("seven") << 7 << QStringList{QStringLiteral("recent"), QStringLiteral("untimed")};
    }

    void retentionAndMalformedLines()
    {
        QFETCH(int, retention);
        QFETCH(QStringList, kept);
        // A negative row leaves no settings file at all, which is how the default is tested.
        if (retention >= 0) {
            // Written by another tool, not through the setter.
            writeFile(LbxChatHistory::directory() + QStringLiteral("/settings.json"),
                      QByteArray("{\"retentionDays\": ") + QByteArray::number(retention) + "}");
        }
        QCOMPARE(LbxChatHistory::retentionDays(), retention >= 0 ? retention : 90);
        const auto now = QDateTime::currentDateTime();
        const auto path = LbxChatHistory::filePath(QStringLiteral("o"), QStringLiteral("r"));
        // Besides the dated lines, the file has "{}", a line that is not JSON and a line of
        // spaces. None of these is expected among the loaded texts.
        writeFile(path, textLine(now.addDays(-400), QStringLiteral("old")) + "\n" + textLine(now, QStringLiteral("recent")) +
                            "\n{}\nnot json\n  \n" + R"({"who":"x","text":"untimed","t":"yesterday-ish"})" + "\n" +
                            textLine(now.addDays(-30), QStringLiteral("mid")) + "\n");
        const auto entries = LbxChatHistory::load(QStringLiteral("o"), QStringLiteral("r"));
        QStringList texts;
        for (const auto& entry : entries) {
            texts.append(entry.text);
        }
        QCOMPARE(texts, kept);
        // After the load the file holds exactly one line for each kept entry; the dropped and
        // malformed lines are no longer written back.
        QCOMPARE(readFile(path).count('\n'), kept.size());
        QVERIFY(!readFile(path).contains("not json"));
    }

    // A file with one valid entry and a single blank line still loads one entry but stays
    // byte-for-byte the same, so a lone empty line does not make the load rewrite the file.
    void emptyLineAloneNoRewrite()
    {
        const auto path = LbxChatHistory::filePath(QStringLiteral("o"), QStringLiteral("e"));
        const QByteArray content = textLine(QDateTime::currentDateTime(), QStringLiteral("a")) + "\n\n";
        writeFile(path, content);
        QCOMPARE(LbxChatHistory::load(QStringLiteral("o"), QStringLiteral("e")).size(), 1);
        QCOMPARE(readFile(path), content);
    }

    // Files that are not what the history writes, or far beyond its size: the valid tail loads
    // within a bounded time and memory, the rest is dropped, the file is whole again after.
    void damagedOrHugeFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("loaded");       // entries the load returns
        QTest::addColumn<QString>("lastText"); // of the last one, when any
        QTest::addColumn<int>("linesAfter");   // lines the file holds after the load
        QTest::newRow("binary garbage, valid tail") << "garbage-then-valid" << 10 << "9" << 10;
        QTest::newRow("binary garbage only") << "garbage" << 0 << "" << 0;
        QTest::newRow("2 GB sparse, valid tail") << "sparse" << 10 << "9" << 10;
        QTest::newRow("last line without an end") << "unterminated" << 10 << "9" << 10;
        QTest::newRow("50 MB line without an end") << "endless" << 0 << "" << 0;
        // With 100 000 lines the load returns LoadedEntries entries ending in "99999", and the
        // file is cut down to KeptEntries lines.
        QTest::newRow("100 000 lines") << "many" << LbxChatHistory::LoadedEntries << "99999" << LbxChatHistory::KeptEntries;
    }

    void damagedOrHugeFiles()
    {
        QFETCH(QString, kind);
        QFETCH(int, loaded);
        QFETCH(QString, lastText);
        QFETCH(int, linesAfter);
        const auto path = LbxChatHistory::filePath(QStringLiteral("o"), kind);
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            if (kind == QLatin1String("garbage-then-valid")) {
                // The '\n' after the 6 MiB of noise makes the valid tail start on a line of its
                // own.
                file.write(randomBytes(6 * 1024 * 1024));
                file.write("\n" + validLines(0, 10));
            } else if (kind == QLatin1String("garbage")) {
                file.write(randomBytes(20 * 1024 * 1024));
            } else if (kind == QLatin1String("sparse")) {
                // Resizing to 2 GiB fills the file with zero bytes and no newline. The valid lines
                // follow at its very end.
                QVERIFY(file.resize(qint64(2) * 1024 * 1024 * 1024));
                QVERIFY(file.seek(file.size()));
                file.write("\n" + validLines(0, 10));
            } else if (kind == QLatin1String("unterminated")) {
                // The last line breaks off in the middle of its JSON with no newline. It is
                // dropped, and the ten lines before it load.
                file.write(validLines(0, 10) + "{\"mine\":false,\"t\":\"2026-01-0");
            } else if (kind == QLatin1String("endless")) {
                // 50 MiB of 'a' with no newline after the ten valid lines. The row expects nothing
                // to load and an empty file afterwards, so the earlier valid lines are lost as
                // well.
                file.write(validLines(0, 10));
                const QByteArray block(1024 * 1024, 'a');
                for (int i = 0; i < 50; ++i) {
                    file.write(block);
                }
            } else if (kind == QLatin1String("many")) {
                file.write(validLines(0, 100000));
            }
        }

        // Measuring starts only here, so writing the fixture does not count towards the growth.
        const PeakMemory memory;
        QElapsedTimer timer;
        timer.start();
        const auto entries = LbxChatHistory::load(QStringLiteral("o"), kind);
        const auto elapsed = timer.elapsed();
        const auto grown = memory.grownKiB();
        qInfo() << kind << "loaded in" << elapsed << "ms, peak memory grew by" << grown << "KiB";

        QCOMPARE(entries.size(), loaded);
        if (loaded > 0) {
            QCOMPARE(entries.last().text, lastText);
        }
        const auto after = readFile(path);
        QCOMPARE(int(after.count('\n')), linesAfter);
        // An empty file, or one ending in '\n', means the append below starts on a fresh line and
        // is not glued onto a broken one.
        QVERIFY(after.isEmpty() || after.endsWith('\n'));
        // Generous bounds for a loaded machine; reading such files whole takes seconds and
        // gigabytes.
        QVERIFY2(elapsed < 10000, qPrintable(QString::number(elapsed)));
        // A negative value means the peak could not be reset, and the memory bound is then
        // skipped.
        if (grown >= 0) {
            QVERIFY2(grown < 64 * 1024, qPrintable(QString::number(grown)));
        }

        // The next message is a line of its own.
        LbxChatHistory::Entry entry;
        entry.time = QDateTime::currentDateTime();
        entry.text = QStringLiteral("next");
        LbxChatHistory::append(QStringLiteral("o"), kind, entry);
        const auto reloaded = LbxChatHistory::load(QStringLiteral("o"), kind);
        // For example, the garbage-then-valid row gives 10 + 1 = 11 entries. The "many" row stays
        // at LoadedEntries because of the cap.
        QCOMPARE(reloaded.size(), qMin(loaded + 1, int(LbxChatHistory::LoadedEntries)));
        QCOMPARE(reloaded.last().text, QStringLiteral("next"));
    }

    // 20 000 appends of about 205 characters each; the size is read after every append, so the
    // largest size ever reached must stay within the cap.
    void appendingKeepsTheFileUnderItsCap()
    {
        const auto path = LbxChatHistory::filePath(QStringLiteral("o"), QStringLiteral("flood"));
        LbxChatHistory::Entry entry;
        entry.time = QDateTime::currentDateTime();
        entry.who = QStringLiteral("PC07");
        qint64 largest = 0;
        for (int i = 0; i < 20000; ++i) {
            entry.text = QString::number(i) + QString(200, QLatin1Char('x'));
            LbxChatHistory::append(QStringLiteral("o"), QStringLiteral("flood"), entry);
            largest = qMax(largest, QFileInfo(path).size());
        }
        qInfo() << "largest file while appending:" << largest << "bytes";
        QVERIFY(largest <= LbxChatHistory::MaxFileBytes);
        // A whole message of the largest size stays, alone if need be.
        entry.text = QString(512 * 1024, QLatin1Char('L'));
        LbxChatHistory::append(QStringLiteral("o"), QStringLiteral("flood"), entry);
        entry.text = QStringLiteral("last");
        LbxChatHistory::append(QStringLiteral("o"), QStringLiteral("flood"), entry);
        QVERIFY(QFileInfo(path).size() <= LbxChatHistory::MaxFileBytes);
        const auto entries = LbxChatHistory::load(QStringLiteral("o"), QStringLiteral("flood"));
        QCOMPARE(entries.size(), int(LbxChatHistory::LoadedEntries));
        QCOMPARE(entries.last().text, QStringLiteral("last"));
        QCOMPARE(entries.at(entries.size() - 2).text.size(), 512 * 1024);
        QVERIFY(readFile(path).count('\n') <= LbxChatHistory::KeptEntries);
    }

    // The setter's value is read back. A retentionDays given as the string "7" instead of a
    // number, or a file that is not JSON, both fall back to 90.
    void settingsFile()
    {
        LbxChatHistory::setRetentionDays(365);
        QCOMPARE(LbxChatHistory::retentionDays(), 365);
        writeFile(LbxChatHistory::directory() + QStringLiteral("/settings.json"), "{\"retentionDays\": \"7\"}");
        QCOMPARE(LbxChatHistory::retentionDays(), 90);
        writeFile(LbxChatHistory::directory() + QStringLiteral("/settings.json"), "garbage");
        QCOMPARE(LbxChatHistory::retentionDays(), 90);
    }

    // The export is a header name and a blank line, then one "[dd/MM/yyyy HH:mm] who: text" line
    // per entry. A file entry is written as "[Tệp] name".
    void exportAndClear()
    {
        LbxChatHistory::Entry entry;
        entry.time = QDateTime(QDate(2026, 3, 4), QTime(5, 6));
        entry.who = QStringLiteral("Bình");
        entry.text = QStringLiteral("xin chào");
        LbxChatHistory::append(QStringLiteral("teacher"), QStringLiteral("d-Bình"), entry);
        entry.text.clear();
        entry.file = QStringLiteral("a.pdf");
        entry.size = 5;
        LbxChatHistory::append(QStringLiteral("teacher"), QStringLiteral("d-Bình"), entry);
        const QString target = QDir::tempPath() + QStringLiteral("/export.txt");
        QVERIFY(LbxChatHistory::exportText(QStringLiteral("teacher"), QStringLiteral("d-Bình"), QStringLiteral("Bình"), target));
        QCOMPARE(QString::fromUtf8(readFile(target)),
                 QStringLiteral("Bình\n\n[04/03/2026 05:06] Bình: xin chào\n[04/03/2026 05:06] Bình: [Tệp] a.pdf\n"));
        // The target folder does not exist, so the export reports failure.
        QVERIFY(!LbxChatHistory::exportText(QStringLiteral("teacher"), QStringLiteral("d-Bình"), QStringLiteral("x"),
                                            QStringLiteral("/nonexistent/folder/x.txt")));
        // '/' and ':' become '_', and the date is written as yyyyMMdd.
        QCOMPARE(LbxChatHistory::defaultExportName(QStringLiteral("a/b:c"), QDate(2026, 5, 6)),
                 QStringLiteral("Chat-a_b_c-20260506.txt"));

        // clearAll removes the conversation files but keeps the retention setting, which still
        // reads 30 afterwards.
        LbxChatHistory::setRetentionDays(30);
        LbxChatHistory::clearAll();
        QVERIFY(!QFile::exists(LbxChatHistory::filePath(QStringLiteral("teacher"), QStringLiteral("d-Bình"))));
        QCOMPARE(LbxChatHistory::retentionDays(), 30);
    }
};

CORLAN_TEST_GUILESS_MAIN(LbxChatHistoryTest)
#include "test_lbxchathistory.moc"
