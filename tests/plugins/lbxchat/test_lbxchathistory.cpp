#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "LbxChatHistory.h"
#include "TestEnvironment.h"

namespace
{

QByteArray textLine(const QDateTime& time, const QString& text)
{
    LbxChatHistory::Entry entry;
    entry.time = time;
    entry.who = QStringLiteral("Ann");
    entry.text = text;
    return LbxChatHistory::entryLine(entry);
}

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}

class LbxChatHistoryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        QDir(LbxChatHistory::directory()).removeRecursively();
    }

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
        const auto digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha1).toHex().left(8);
        QCOMPARE(LbxChatHistory::safeName(name), readable + QLatin1Char('-') + QString::fromLatin1(digest));
    }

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
        QCOMPARE(QFile::permissions(first) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), QFile::Permissions());
        QCOMPARE(QFile::permissions(LbxChatHistory::directory()) & (QFile::ReadOther | QFile::ExeOther), QFile::Permissions());
    }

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
        if (retention >= 0) {
            // Written by another tool, not through the setter.
            writeFile(LbxChatHistory::directory() + QStringLiteral("/settings.json"),
                      QByteArray("{\"retentionDays\": ") + QByteArray::number(retention) + "}");
        }
        QCOMPARE(LbxChatHistory::retentionDays(), retention >= 0 ? retention : 90);
        const auto now = QDateTime::currentDateTime();
        const auto path = LbxChatHistory::filePath(QStringLiteral("o"), QStringLiteral("r"));
        writeFile(path, textLine(now.addDays(-400), QStringLiteral("old")) + "\n" + textLine(now, QStringLiteral("recent")) +
                            "\n{}\nnot json\n  \n" + R"({"who":"x","text":"untimed","t":"yesterday-ish"})" + "\n" +
                            textLine(now.addDays(-30), QStringLiteral("mid")) + "\n");
        const auto entries = LbxChatHistory::load(QStringLiteral("o"), QStringLiteral("r"));
        QStringList texts;
        for (const auto& entry : entries) {
            texts.append(entry.text);
        }
        QCOMPARE(texts, kept);
        QCOMPARE(readFile(path).count('\n'), kept.size());
        QVERIFY(!readFile(path).contains("not json"));
    }

    void emptyLineAloneNoRewrite()
    {
        const auto path = LbxChatHistory::filePath(QStringLiteral("o"), QStringLiteral("e"));
        const QByteArray content = textLine(QDateTime::currentDateTime(), QStringLiteral("a")) + "\n\n";
        writeFile(path, content);
        QCOMPARE(LbxChatHistory::load(QStringLiteral("o"), QStringLiteral("e")).size(), 1);
        QCOMPARE(readFile(path), content);
    }

    void settingsFile()
    {
        LbxChatHistory::setRetentionDays(365);
        QCOMPARE(LbxChatHistory::retentionDays(), 365);
        writeFile(LbxChatHistory::directory() + QStringLiteral("/settings.json"), "{\"retentionDays\": \"7\"}");
        QCOMPARE(LbxChatHistory::retentionDays(), 90);
        writeFile(LbxChatHistory::directory() + QStringLiteral("/settings.json"), "garbage");
        QCOMPARE(LbxChatHistory::retentionDays(), 90);
    }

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
        QVERIFY(!LbxChatHistory::exportText(QStringLiteral("teacher"), QStringLiteral("d-Bình"), QStringLiteral("x"),
                                            QStringLiteral("/nonexistent/folder/x.txt")));
        QCOMPARE(LbxChatHistory::defaultExportName(QStringLiteral("a/b:c"), QDate(2026, 5, 6)),
                 QStringLiteral("Chat-a_b_c-20260506.txt"));

        LbxChatHistory::setRetentionDays(30);
        LbxChatHistory::clearAll();
        QVERIFY(!QFile::exists(LbxChatHistory::filePath(QStringLiteral("teacher"), QStringLiteral("d-Bình"))));
        QCOMPARE(LbxChatHistory::retentionDays(), 30);
    }
};

CORLAN_TEST_GUILESS_MAIN(LbxChatHistoryTest)
#include "test_lbxchathistory.moc"
