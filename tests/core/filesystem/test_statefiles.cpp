#include <QCoreApplication>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "Filesystem.h"
#include "InputLockJournal.h"
#include "LbxChatHistory.h"
#include "LbxPairing.h"
#include "LbxUpdate.h"
#include "PrivateKey.h"
#include "PublicKey.h"
#include "SmallDisk.h"
#include "TestEnvironment.h"
#include "TestProgram.h"

namespace
{

const auto FillerName = QStringLiteral(".filler");
constexpr qint64 DiskSize = 1024 * 1024;

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QFile::WriteOnly | QFile::Truncate) && file.write(data) == data.size();
}

int fileMode(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// Every file below the folder (hidden ones too) with its bytes, the filler left out.
QMap<QString, QByteArray> filesBelow(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const auto path = it.next();
        if (QFileInfo(path).fileName() != FillerName) {
            files.insert(QDir(folder).relativeFilePath(path), readFile(path));
        }
    }
    return files;
}

QString describe(const QMap<QString, QByteArray>& files)
{
    QStringList entries;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        entries.append(QStringLiteral("%1 (%2 bytes)").arg(it.key()).arg(it.value().size()));
    }
    return entries.join(QStringLiteral(", "));
}

// Text around a PEM block, as some tools write it, makes a key file larger than a page.
QByteArray withHeader(const QByteArray& pem)
{
    QByteArray header;
    while (header.size() < 5000) {
        header += "Comment: key of the computer room, kept here for the administrator\n";
    }
    return header + pem;
}

LbxPairing::Invite inviteFor(const QString& name, const QByteArray& pem)
{
    LbxPairing::Invite invite;
    invite.name = name;
    invite.teacher = QStringLiteral("Ms Teacher");
    invite.thost = QStringLiteral("lab-teacher");
    invite.pem = pem;
    invite.salt = LbxPairing::newSalt();
    invite.proof = LbxPairing::proof(QStringLiteral("0427"), invite.salt, pem);
    return invite;
}

InputLockRecord lockRecord(int devices)
{
    InputLockRecord record;
    for (int i = 0; i < devices; ++i) {
        record.devices.append({QStringLiteral("HID\\VID_046D&PID_C52B\\7&2A1B3C4D&0&%1").arg(i, 4, 10, QLatin1Char('0')),
                               QStringLiteral("USB Input Device %1").arg(i)});
    }
    record.savedPowerScheme = QStringLiteral("381b4222-f694-41f0-9685-ff5bb260df2e");
    return record;
}

LbxChatHistory::Entry chatEntry(const QString& text)
{
    LbxChatHistory::Entry entry;
    entry.time = QDateTime::currentDateTime();
    entry.who = QStringLiteral("Ann");
    entry.text = text;
    return entry;
}

}

// Every file that holds what a user made or the machine must remember is written whole or not at
// all, also when the disk is full: the writer reports the failure, the old file stays byte for
// byte, nothing empty or cut short is left, and once there is room again the same write works.
// The disks are small tmpfs file systems in a mount namespace of the test's own; the key files
// are written by the real command-line program.
class StateFilesTest : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_plugins;
    QString m_keys;
    QScopedPointer<CorlanCore> m_core;
    crypto::PrivateKey m_key;

    static TestProgram::Result keyring(const QStringList& arguments)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("keyring")} + arguments);
    }

    QString privateKey(const QString& name) const
    {
        return m_keys + QStringLiteral("/private/") + name + QStringLiteral("/key");
    }

    QString publicKey(const QString& name) const
    {
        return m_keys + QStringLiteral("/public/") + name + QStringLiteral("/key");
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QDir builtPlugins(QCoreApplication::applicationDirPath() + QStringLiteral("/../plugins"));
        for (const auto& plugin : {QStringLiteral("win32-platform.so"), QStringLiteral("keyring.so")}) {
            QVERIFY(QFile::copy(builtPlugins.filePath(plugin), m_plugins.filePath(plugin)));
        }
        qputenv("CORLAN_PLUGIN_DIR", m_plugins.path().toLocal8Bit());
        qputenv("ProgramData", (QDir::homePath() + QStringLiteral("/programdata")).toLocal8Bit());

        m_core.reset(new CorlanCore(QCoreApplication::instance(), CorlanCore::Component::CLI,
                                    QStringLiteral("StateFilesTest")));
        QVERIFY(m_core->platformPlugin() != nullptr);
        m_keys = QDir::homePath() + QStringLiteral("/keys");
        auto* configuration = m_core->configuration();
        configuration->setPrivateKeyBaseDir(m_keys + QStringLiteral("/private"));
        configuration->setPublicKeyBaseDir(m_keys + QStringLiteral("/public"));
        configuration->store()->flush(configuration);

        m_key = crypto::PrivateKey::generate(2048);
        QVERIFY(!m_key.isNull());
    }

    void cleanupTestCase()
    {
        m_core.reset();
    }

    void fullDisk_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<qint64>("free");
        // Each write of the 4096-byte rows needs more than that one page (the key pair: two files).
        for (const qint64 free : {qint64(0), qint64(4096)}) {
            for (const auto* writer : {"keyring create", "keyring import", "update state", "input lock record",
                                       "chat history"}) {
                QTest::addRow("%s, %lld bytes free", writer, free) << QString::fromLatin1(writer) << free;
            }
        }
        // A trusted key is one small file: it fits into any page there is.
        QTest::addRow("pairing trusted key, 0 bytes free") << QStringLiteral("pairing trusted key") << qint64(0);
    }

    void fullDisk()
    {
        CORLAN_REQUIRE_SMALL_DISK();
        QFETCH(QString, writer);
        QFETCH(qint64, free);

        InputLockJournal journal;
        const auto bigText = QString(12000, QLatin1Char('x'));
        const QString inputFile = QDir::homePath() + QStringLiteral("/input.pem");
        QByteArray importedKey;

        QString folder;
        if (writer.startsWith(QLatin1String("keyring")) || writer.startsWith(QLatin1String("pairing"))) {
            folder = m_keys;
        } else if (writer == QLatin1String("update state")) {
            folder = LbxUpdate::stateDir();
        } else if (writer == QLatin1String("input lock record")) {
            folder = InputLockJournal::directory();
        } else {
            folder = LbxChatHistory::directory();
        }

        QString error = SmallDisk::mount(folder, DiskSize);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const auto unmount = qScopeGuard([&]() {
            journal.clear();
            QFile::remove(QDir(folder).filePath(FillerName));
            SmallDisk::unmount(folder);
        });

        // One write that fails now and must work once there is room again; false with the reason.
        std::function<bool(QString*)> attempt;
        // What the write that worked must have left.
        std::function<void()> verify;

        if (writer == QLatin1String("keyring create")) {
            attempt = [](QString* reason) {
                const auto result = keyring({QStringLiteral("create"), QStringLiteral("teacher")});
                *reason = result.output + result.errors;
                return result.exitCode == 0;
            };
            verify = [this]() {
                const auto key = crypto::PrivateKey::fromPEMFile(privateKey(QStringLiteral("teacher")));
                QVERIFY(!key.isNull());
                QCOMPARE(crypto::PublicKey::fromPEMFile(publicKey(QStringLiteral("teacher"))), key.toPublicKey());
                QCOMPARE(fileMode(privateKey(QStringLiteral("teacher"))), 0440);
                QCOMPARE(fileMode(publicKey(QStringLiteral("teacher"))), 0444);
            };
        } else if (writer == QLatin1String("keyring import")) {
            importedKey = withHeader(m_key.toPEM().toByteArray());
            QVERIFY(writeFile(inputFile, importedKey));
            attempt = [&inputFile](QString* reason) {
                const auto result = keyring({QStringLiteral("import"), QStringLiteral("room/private"), inputFile});
                *reason = result.output + result.errors;
                return result.exitCode == 0;
            };
            verify = [this, &importedKey]() {
                QCOMPARE(readFile(privateKey(QStringLiteral("room"))), importedKey);
                QCOMPARE(crypto::PrivateKey::fromPEMFile(privateKey(QStringLiteral("room"))).toPEM(), m_key.toPEM());
            };
        } else if (writer == QLatin1String("update state")) {
            LbxUpdate::resetSecuredStateDir();
            QVERIFY(LbxUpdate::saveState(QJsonObject{{QStringLiteral("status"), QStringLiteral("uptodate")}}));
            const QJsonObject state{{QStringLiteral("status"), QStringLiteral("failed")},
                                    {QStringLiteral("message"), bigText}};
            attempt = [state](QString* reason) {
                *reason = QStringLiteral("saveState");
                return LbxUpdate::saveState(state);
            };
            verify = [state]() { QCOMPARE(LbxUpdate::loadState(), state); };
        } else if (writer == QLatin1String("input lock record")) {
            QVERIFY(journal.write(lockRecord(1)));
            attempt = [&journal](QString* reason) {
                *reason = QStringLiteral("InputLockJournal::write");
                return journal.write(lockRecord(100));
            };
            verify = [folder]() {
                const auto files = QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files);
                QCOMPARE(files.size(), 1);
                const auto record = QJsonDocument::fromJson(readFile(QDir(folder).filePath(files.first()))).object();
                QCOMPARE(record.value(QStringLiteral("devices")).toArray().size(), 100);
            };
        } else if (writer == QLatin1String("chat history")) {
            QVERIFY(LbxChatHistory::append(QStringLiteral("teacher"), QStringLiteral("pc01"), chatEntry(QStringLiteral("hello"))));
            attempt = [&bigText](QString* reason) {
                *reason = QStringLiteral("LbxChatHistory::append");
                return LbxChatHistory::append(QStringLiteral("teacher"), QStringLiteral("pc01"), chatEntry(bigText));
            };
            verify = [&bigText]() {
                const auto entries = LbxChatHistory::load(QStringLiteral("teacher"), QStringLiteral("pc01"));
                QCOMPARE(entries.size(), 2);
                QCOMPARE(entries.first().text, QStringLiteral("hello"));
                QCOMPARE(entries.last().text, bigText);
            };
        } else {
            const auto pem = m_key.toPublicKey().toPEM().toUtf8();
            attempt = [pem](QString* reason) {
                const auto result = LbxPairing::storeTrustedKey(inviteFor(QStringLiteral("lb-teacher"), pem), QString());
                *reason = QStringLiteral("storeTrustedKey: %1").arg(int(result));
                return result == LbxPairing::Connected;
            };
            verify = [this, pem]() {
                QCOMPARE(crypto::PublicKey::fromPEMFile(publicKey(QStringLiteral("lb-teacher"))),
                         crypto::PublicKey::fromPEM(QString::fromUtf8(pem)));
            };
        }

        const auto before = filesBelow(folder);
        error = SmallDisk::fill(folder, FillerName, free);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        QString reason;
        QVERIFY2(!attempt(&reason), qPrintable(QStringLiteral("reported success: ") + reason));
        if (writer.startsWith(QLatin1String("keyring"))) {
            QVERIFY2(reason.contains(QLatin1String("No space left on device")), qPrintable(reason));
        }
        const auto after = filesBelow(folder);
        QVERIFY2(after == before, qPrintable(QStringLiteral("before: %1\nafter: %2").arg(describe(before), describe(after))));

        // Room again: the same write works and leaves the whole file.
        QVERIFY(QFile::remove(QDir(folder).filePath(FillerName)));
        QVERIFY2(attempt(&reason), qPrintable(reason));
        verify();
        if (QTest::currentTestFailed()) {
            return;
        }
        for (const auto& [name, content] : filesBelow(folder).asKeyValueRange()) {
            QVERIFY2(!content.isEmpty() || before.contains(name), qPrintable(name));
        }
    }

    // Two programs append to one conversation while the disk is nearly full: the one whose long
    // lines do not fit fails each time and undoes what it wrote, and only that. Every line the
    // other reported as added is there once, whole, in its order, and no byte of a failed line
    // stays. Both are processes of their own (this test program in its appender role).
    void chatHistoryTwoAppenders()
    {
        CORLAN_REQUIRE_SMALL_DISK();

        // Where the history of a program without a core is kept: the appenders have none.
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Corlan");
        QString error = SmallDisk::mount(base, DiskSize);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const auto unmount = qScopeGuard([&]() { SmallDisk::unmount(base); });
        QVERIFY(QDir().mkpath(base + QStringLiteral("/chat")));
        // Only the small disk is ever filled.
        QVERIFY(SmallDisk::freeBytes(base) <= DiskSize);
        error = SmallDisk::fill(base, FillerName, 64 * 1024);
        QVERIFY2(error.isEmpty(), qPrintable(error));

        const auto start = [](QProcess& process, const QString& name, int count, int length) {
            process.start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--append-chat"), name, QString::number(count), QString::number(length)});
        };
        QProcess shortLines;
        QProcess longLines;
        start(longLines, QStringLiteral("long"), 150, 96 * 1024);
        start(shortLines, QStringLiteral("short"), 300, 40);
        QVERIFY(shortLines.waitForFinished(120000));
        QVERIFY(longLines.waitForFinished(120000));
        QCOMPARE(shortLines.exitCode(), 0);
        QCOMPARE(longLines.exitCode(), 0);

        const auto added = [](QProcess& process) {
            QStringList texts;
            const auto lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            for (const auto& line : lines) {
                if (line.startsWith(QLatin1String("added "))) {
                    texts.append(line.mid(6));
                }
            }
            return texts;
        };
        const auto addedShort = added(shortLines);
        QVERIFY2(added(longLines).isEmpty(), "a line larger than the free space was reported as added");
        // Most short lines fit beside what a failing long one briefly takes.
        QVERIFY2(addedShort.size() >= 50, qPrintable(QString::number(addedShort.size())));

        const auto conversation = QDir(LbxChatHistory::directory())
                                      .relativeFilePath(LbxChatHistory::filePath(QStringLiteral("teacher"), QStringLiteral("pc01")));
        const auto content = readFile(base + QStringLiteral("/chat/") + conversation);
        QVERIFY2(!content.contains('\0'), "the file holds NUL bytes");
        QStringList texts;
        for (const auto& line : content.split('\n')) {
            if (line.isEmpty()) {
                continue;
            }
            const auto document = QJsonDocument::fromJson(line);
            QVERIFY2(document.isObject(), line.left(200).constData());
            texts.append(document.object().value(QStringLiteral("text")).toString());
        }
        QCOMPARE(texts, addedShort);
    }

    // A private key shared with a group is read by its owner and that group, nothing more.
    void accessGroupMode()
    {
        auto result = keyring({QStringLiteral("create"), QStringLiteral("lab")});
        QVERIFY2(result.exitCode == 0, qPrintable(result.errors));

        const auto* group = ::getgrgid(::getegid());
        QVERIFY(group != nullptr);
        const auto key = QStringLiteral("lab/private");
        result = keyring({QStringLiteral("setaccessgroup"), key, QString::fromLocal8Bit(group->gr_name)});
        QVERIFY2(result.exitCode == 0, qPrintable(result.errors));
        QCOMPARE(result.output, QStringLiteral("[INFO] Key \"%1\" is now accessible by user group \"%2\".\n[OK]\n")
                                    .arg(key, QString::fromLocal8Bit(group->gr_name)));
        QCOMPARE(QString::number(fileMode(privateKey(QStringLiteral("lab"))), 8), QStringLiteral("440"));
    }
};

// The appender role: adds count entries "<name> <number>" of the given text length to the
// conversation of "teacher" with "pc01", as a chat program without a core does, and prints
// "added <text>" for each one that it reported as added.
int appendChat(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const auto arguments = QCoreApplication::arguments();
    const auto name = arguments.value(2);
    const int count = arguments.value(3).toInt();
    const int length = arguments.value(4).toInt();
    QTextStream out(stdout);
    for (int i = 0; i < count; ++i) {
        auto text = QStringLiteral("%1 %2 ").arg(name).arg(i);
        text += QString(qMax(0, length - int(text.size())), QLatin1Char('x'));
        if (LbxChatHistory::append(QStringLiteral("teacher"), QStringLiteral("pc01"), chatEntry(text))) {
            out << "added " << text << '\n';
            out.flush();
        }
    }
    return 0;
}

int main(int argc, char** argv)
{
    // Started by the test itself as one of several appenders, in the test's folders and namespace.
    if (argc > 1 && qstrcmp(argv[1], "--append-chat") == 0) {
        return appendChat(argc, argv);
    }
    // Before any thread exists: a process with threads cannot get a mount namespace of its own.
    SmallDisk::enterMountNamespace();
    TestEnvironment::isolate();
    QCoreApplication app(argc, argv);
    StateFilesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_statefiles.moc"
