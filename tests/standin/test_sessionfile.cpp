#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <optional>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include "TestEnvironment.h"
#include "standin/Sessions.h"
#include "standin/Testing.h"
#include "standin/Users.h"

using namespace standin;

namespace
{

// The example of the README, verbatim.
const QByteArray ReadmeExample = R"(    [2]                       # the session id; "2" is session 2, "c1" session 0x10001
    USER=alice                # empty or missing: nobody logged on (a greeter)
    UID=1000
    STATE=active              # active, online (disconnected) or closing
    ACTIVE=1                  # in the foreground of its seat: the active session of seat0 is the console
    CLASS=user                # user or greeter
    TYPE=x11
    SEAT=seat0                # empty for a remote session
    DISPLAY=:0
    LEADER=1234               # optional: the pid whose environment the session's programs get

    [10]
    USER=bob
    STATE=active
    REMOTE=1
    REMOTE_HOST=10.0.0.7
)";

// Flattens each record to "id:user:state:seat:display:remoteHost" so that a whole parse result can
// be compared as one string list; empty fields stay as empty slots. For example, seat "seat0" with
// display ":0" and no remote host gives "2:alice:active:seat0::0:", because the display value
// brings its own colon.
QStringList describe(const QList<sessions::LoginSession>& records)
{
    QStringList result;
    for (const auto& record : records) {
        // The multi-argument `arg` fills all six placeholders in one pass, so a value that itself
        // contains "%1" is not substituted again.
        result.append(QStringLiteral("%1:%2:%3:%4:%5:%6")
                          .arg(record.id, record.user, record.state, record.seat, record.display, record.remoteHost));
    }
    return result;
}

// Builds one raw utmpx entry with the given type, user, line, host and pid. A test file is simply
// such entries laid end to end.
utmpx utmpRecord(short type, const char* user, const char* line, const char* host, pid_t pid)
{
    utmpx record;
    // Zeroing first leaves every field not set below, and the tail of each text field, as zero
    // bytes.
    memset(&record, 0, sizeof(record));
    record.ut_type = type;
    record.ut_pid = pid;
    strncpy(record.ut_user, user, sizeof(record.ut_user));
    strncpy(record.ut_line, line, sizeof(record.ut_line));
    strncpy(record.ut_host, host, sizeof(record.ut_host));
    // A fixed login time, so that every written file is the same byte for byte.
    record.ut_tv.tv_sec = 1765650000;
    return record;
}

}

// The session file as an administrator writes it: comments, mistakes, and what the stand-in does
// with a file it cannot read; and the console user without any login manager.
class SessionFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        TestEnvironment::isolate();
    }

    // The previous test may have left the session file variable set, since `writeSessionFile`
    // never unsets it. It may also have left scripted state behind, so each test starts from the
    // plain defaults.
    void init()
    {
        testing::reset();
        qunsetenv(sessions::sessionEnvironmentVariable());
        qunsetenv(sessions::sessionFileVariable());
        qunsetenv("CORLAN_STANDIN_UTMP_FILE");
    }

    // Every error row expects an empty session list, even where valid sessions come before the bad
    // line: a file with one mistake is refused whole. Comment rows show that '#' begins a comment
    // only after a space or tab, while "host#1" keeps its '#'.
    void strictParsing_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("sessions");
        QTest::addColumn<QString>("error");

        QTest::newRow("readme example") << ReadmeExample
                                        << QStringList{QStringLiteral("2:alice:active:seat0::0:"),
                                                       QStringLiteral("10:bob:active:::10.0.0.7")}
                                        << QString();
        QTest::newRow("inline comments") << QByteArray("[3]\t# tab before\nUSER=carol # who\nSTATE=online\t#x\n# whole line\n")
                                         << QStringList{QStringLiteral("3:carol:online:::")} << QString();
        QTest::newRow("hash inside a value stays") << QByteArray("[4]\nUSER=dave\nREMOTE_HOST=host#1\n")
                                                   << QStringList{QStringLiteral("4:dave::::host#1")} << QString();
        QTest::newRow("missing ]") << QByteArray("[2]\nUSER=alice\n[10\nUSER=bob\n") << QStringList{}
                                   << QStringLiteral("line 3: not a session header \"[<session id>]\": [10");
        QTest::newRow("text after ]") << QByteArray("[2] the console\nUSER=alice\n") << QStringList{}
                                      << QStringLiteral("line 1: not a session header \"[<session id>]\": [2] the console");
        QTest::newRow("empty id") << QByteArray("[]\nUSER=alice\n") << QStringList{}
                                  << QStringLiteral("line 1: not a session header \"[<session id>]\": []");
        QTest::newRow("garbage") << QByteArray("[2]\nUSER=alice\nhello world\n") << QStringList{}
                                 << QStringLiteral("line 3: neither a session header \"[<session id>]\" nor KEY=VALUE: hello world");
        // The expected text is built with the same UTF-8 conversion of the raw bytes, so the row
        // matches however invalid bytes come out in a QString.
        QTest::newRow("binary garbage") << QByteArray("\x01\x02\xff\xfe", 4) << QStringList{}
                                        << QStringLiteral("line 1: neither a session header \"[<session id>]\" nor KEY=VALUE: ") +
                                               QString::fromUtf8(QByteArray("\x01\x02\xff\xfe", 4));
        QTest::newRow("key before a header") << QByteArray("USER=alice\n[2]\n") << QStringList{}
                                             << QStringLiteral("line 1: KEY=VALUE before the first session header: USER=alice");
        QTest::newRow("session twice") << QByteArray("[2]\nUSER=alice\n[2]\nUSER=bob\n") << QStringList{}
                                       << QStringLiteral("line 3: the session is listed twice: [2]");
        QTest::newRow("uid no number") << QByteArray("[2]\nUID=alice\n") << QStringList{}
                                       << QStringLiteral("line 2: UID is not a number: UID=alice");
        // Empty input is not an error: no sessions, and the error is set to an empty string.
        QTest::newRow("empty") << QByteArray() << QStringList{} << QString();
    }

    void strictParsing()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, sessions);
        QFETCH(QString, error);

        // Because the error starts non-empty, the rows that expect an empty error prove that a
        // successful parse clears it actively rather than leaving it alone.
        QString parseError = QStringLiteral("untouched");
        QCOMPARE(describe(sessions::parseLoginSessions(text, QString(), &parseError)), sessions);
        QCOMPARE(parseError, error);
    }

    // The stand-in as every program uses it: a malformed file is refused with one log line naming
    // the line, and the sessions stay as the last good file listed them. Every program of a
    // computer reads the file: the one that watches the sessions (the service) warns, the others
    // say it at debug level only.
    void malformedFileKeepsTheLastGoodSessions_data()
    {
        QTest::addColumn<bool>("watching");
        QTest::newRow("watching the sessions") << true;
        QTest::newRow("reading only") << false;
    }

    // A session file is read each time the session list is asked for. The test counts log lines
    // that contain "refused": one per distinct mistake, however often the same bad file is read.
    // Their level depends on whether a change monitor exists in the process.
    void malformedFileKeepsTheLastGoodSessions()
    {
        QFETCH(bool, watching);
        writeSessionFile(ReadmeExample);
        std::optional<sessions::ChangeMonitor> monitor;
        if (watching) {
            // An empty callback is enough: only the monitor's existence switches the process into
            // watching mode.
            monitor.emplace([] {});
        }
        QCOMPARE(loginIds(), (QStringList{QStringLiteral("2"), QStringLiteral("10")}));

        QList<QPair<QtMsgType, QString>> messages;
        // Installing null returns the current handler so that it can be restored later. The
        // capturing lambda below must stay captureless to convert to a handler function pointer,
        // which is why the list is reached through the static `s_messages`.
        const auto previousHandler = qInstallMessageHandler(nullptr);
        s_messages = &messages;
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
            if (s_messages && message.contains(QStringLiteral("refused"))) {
                s_messages->append({type, message});
            }
        });
        writeSessionFile("[2]\nUSER=alice\n[10\nUSER=bob\n");
        // Three reads of the same bad file must still keep the last good sessions, and must add
        // only one log line between them.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(loginIds(), (QStringList{QStringLiteral("2"), QStringLiteral("10")}));
        }
        // A good file again, then another mistake: one line each time the mistake changes.
        writeSessionFile("[5]\nUSER=erin\n");
        QCOMPARE(loginIds(), QStringList{QStringLiteral("5")});
        writeSessionFile("[5]\nUSER=erin\ngarbage\n");
        QCOMPARE(loginIds(), QStringList{QStringLiteral("5")});
        QCOMPARE(loginIds(), QStringList{QStringLiteral("5")});
        // The handler is taken down before the checks, and the pointer cleared, because `messages`
        // is local to this function.
        qInstallMessageHandler(previousHandler);
        s_messages = nullptr;

        QCOMPARE(messages.size(), 2);
        for (const auto& message : std::as_const(messages)) {
            QCOMPARE(message.first, watching ? QtWarningMsg : QtDebugMsg);
        }
        QVERIFY2(messages[0].second.contains(m_sessionFile) && messages[0].second.contains(QStringLiteral("line 3")) &&
                     messages[0].second.contains(QStringLiteral("[10")),
                 qPrintable(messages[0].second));
        QVERIFY2(messages[1].second.contains(QStringLiteral("line 3")) && messages[1].second.contains(QStringLiteral("garbage")),
                 qPrintable(messages[1].second));
    }

    // Each record is written as "user line host". A "-" host is written as an empty host, and a
    // "-" user as a dead-process record with no user. The column says whether the console user
    // must come from the file or fall back to the account running the test.
    void consoleUserFromUtmp_data()
    {
        QTest::addColumn<QList<QByteArray>>("records");
        QTest::addColumn<bool>("fromUtmp");

        // user, line, host; "-" as user: a dead process record.
        QTest::newRow("user on an X display") << QList<QByteArray>{"nobody :0 -", "root pts/0 10.0.0.9"} << true;
        QTest::newRow("user on a terminal") << QList<QByteArray>{"nobody tty3 -"} << true;
        QTest::newRow("remote logins only") << QList<QByteArray>{"nobody pts/1 10.0.0.9"} << false;
        QTest::newRow("ended login") << QList<QByteArray>{"- tty3 -"} << false;
        QTest::newRow("no records") << QList<QByteArray>{} << false;
    }

    void consoleUserFromUtmp()
    {
        QFETCH(QList<QByteArray>, records);
        QFETCH(bool, fromUtmp);
        // That directory exists when systemd is the running init. There the console comes from
        // logind, not from utmp.
        if (QFileInfo::exists(QStringLiteral("/run/systemd/system"))) {
            QSKIP("logind manages this machine");
        }
        const auto nobody = users::findUser(QStringLiteral("nobody"));
        const auto self = users::findUserById(getuid());
        // Running as the account "nobody" would make the utmp answer and the fallback answer look
        // the same.
        if (!nobody || !self || self->name == QLatin1String("nobody")) {
            QSKIP("needs the account nobody and to run as another user");
        }

        QByteArray data;
        for (const auto& description : records) {
            // Each description must have exactly three space-separated fields; fields[1] and
            // fields[2] are read without a check.
            const auto fields = description.split(' ');
            const bool dead = fields[0] == "-";
            const auto record = utmpRecord(dead ? DEAD_PROCESS : USER_PROCESS, dead ? "" : fields[0].constData(),
                                           fields[1].constData(), fields[2] == "-" ? "" : fields[2].constData(), 4321);
            data.append(reinterpret_cast<const char*>(&record), sizeof(record));
        }
        const auto path = m_folder.filePath(QStringLiteral("utmp"));
        QFile file(path);
        QVERIFY(file.open(QFile::WriteOnly | QFile::Truncate));
        QCOMPARE(file.write(data), data.size());
        file.close();
        // The file's path is published only around the one lookup, then removed again at once
        // (`init` also clears it).
        qputenv("CORLAN_STANDIN_UTMP_FILE", QFile::encodeName(path));

        const auto console = sessions::find(sessions::activeConsoleSession());
        qunsetenv("CORLAN_STANDIN_UTMP_FILE");
        QVERIFY(console);
        if (fromUtmp) {
            QCOMPARE(console->userName, QStringLiteral("nobody"));
            QCOMPARE(console->uid, nobody->uid);
            // The leader is the pid written into the record, 4321.
            QCOMPARE(console->leader, ProcessId(4321));
        } else {
            QCOMPARE(console->userName, self->name);
            QCOMPARE(console->uid, uint(getuid()));
        }
    }

private:
    // Keeps only sessions that carry a login id from the file, so other listed sessions do not
    // disturb the comparisons.
    QStringList loginIds()
    {
        QStringList ids;
        for (const auto& session : sessions::list()) {
            if (!session.loginId.isEmpty()) {
                ids.append(session.loginId);
            }
        }
        return ids;
    }

    void writeSessionFile(const QByteArray& text)
    {
        m_sessionFile = m_folder.filePath(QStringLiteral("sessions"));
        // QSaveFile writes to a temporary file and renames it on commit, so a reader never sees
        // half a file. The path is the same on every call; only the contents change.
        QSaveFile file(m_sessionFile);
        QVERIFY(file.open(QFile::WriteOnly));
        file.write(text);
        QVERIFY(file.commit());
        qputenv(sessions::sessionFileVariable(), QFile::encodeName(m_sessionFile));
    }

    // Set only while the refusal test collects messages. While it is null, the handler drops
    // everything.
    static inline QList<QPair<QtMsgType, QString>>* s_messages = nullptr;
    // Holds both the session file and the utmp file; both are removed with the folder when the
    // test object is destroyed.
    QTemporaryDir m_folder;
    QString m_sessionFile;
};

QTEST_GUILESS_MAIN(SessionFileTest)
#include "test_sessionfile.moc"
