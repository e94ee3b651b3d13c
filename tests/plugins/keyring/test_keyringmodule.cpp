/*
 * Exercises the keyring module of the built corlan-cli end to end: each slot runs the program with
 * "keyring" and a command, then checks the exit code, the exact stdout and stderr text, and the
 * files left under the private and public key folders. QtTest runs the slots in declaration order,
 * and they share state. initTestCase copies the keyring plugin into a plugin folder, stores a
 * server configuration on free ports and makes the platform report an administrator. create keeps
 * the public key bytes in m_publicKey, which later slots compare against. exportDeleteImport and
 * extract each delete the public key and bring it back. runMeasured spawns the program itself so
 * that its peak memory can be read.
 */
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanConnection.h"
#include "CorlanCore.h"
#include "LbxPairing.h"
#include "PrivateKey.h"
#include "ServerProgramConfiguration.h"
#include "TestEnvironment.h"
#include "TestPlatform.h"
#include "TestProgram.h"
#include "VncConnection.h"
#include "FreePort.h"

namespace
{

// Milliseconds, so 60 s. It bounds the server connection, the disconnect, the server shutdown and
// the wall-clock check in importRefusesHugeInput.
constexpr int Timeout = 60000;

using FreePort::freePort;

// Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and sticky
// bits, so a regular file readable by all compares directly as 0444. A failed stat, such as on a
// missing file, gives -1, which matches no expected mode.
int fileMode(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// An unopenable or missing file yields an empty array, so it compares unequal to the non-empty
// m_publicKey.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QFile::ReadOnly) ? file.readAll() : QByteArray();
}

// Result of runMeasured. The -1 defaults remain when spawning or waiting fails; exitCode is also
// -1 when the child did not exit normally. errors holds the child's stderr.
struct MeasuredRun
{
    int exitCode{-1};
    QString errors;
    qint64 peakMemory{-1};
};

// Runs corlan-cli with the test's environment as a child of its own, so that its peak resident
// memory can be read from its own resource usage.
MeasuredRun runMeasured(const QStringList& arguments, const QString& errorFile)
{
    // The encoded path is used both as the executable and as argv[0].
    const auto program = QFile::encodeName(TestProgram::path(QStringLiteral("corlan-cli")));
    // These byte arrays own the strings whose data() pointers go into argv and envp, so they must
    // stay alive and unmodified until posix_spawn has returned.
    QList<QByteArray> argumentBytes{program};
    for (const auto& argument : arguments) {
        argumentBytes.append(argument.toLocal8Bit());
    }
    // Because envp is passed explicitly, the child gets only these entries and not this process's
    // environment.
    QList<QByteArray> environmentBytes;
    for (const auto& entry : TestProgram::environment().toStringList()) {
        environmentBytes.append(entry.toLocal8Bit());
    }
    std::vector<char*> argv;
    for (auto& argument : argumentBytes) {
        argv.push_back(argument.data());
    }
    // posix_spawn requires both argv and envp to end with a null pointer.
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environmentBytes) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin and stdout go to /dev/null so the child cannot wait on input or fill an unread pipe.
    // stderr goes to errorFile, truncated on each run and created with mode 0600, so a second data
    // row never sees the first row's text.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto errorPath = QFile::encodeName(errorFile);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno; any nonzero value leaves the
    // result at its -1 defaults.
    const auto spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);

    MeasuredRun result;
    if (spawned != 0) {
        return result;
    }
    int status = 0;
    rusage usage{};
    // wait4 blocks until this child ends and reports the resource usage of that child alone,
    // rather than a total over all children.
    if (::wait4(pid, &status, 0, &usage) != pid) {
        return result;
    }
    // A child killed by a signal gets exit code -1, which fails the later comparison with 255.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // On Linux ru_maxrss is in KiB, so a value of 20000 becomes 20,480,000 bytes.
    result.peakMemory = qint64(usage.ru_maxrss) * 1024;
    // The file is read only after the child has exited, so it holds all of its error output.
    result.errors = QString::fromUtf8(readFile(errorFile));
    return result;
}

// Returns true only when the file opened and every byte was written.
bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QFile::WriteOnly | QFile::Truncate) && file.write(content) == content.size();
}

}

// The module "keyring" run as the real command-line program, as an administrator of the test
// platform, over key folders below the isolated home folder. The steps build on each other: the
// key pair made first is listed, exported, deleted, imported and extracted, and it logs on to a
// real corlan-server.
class KeyringModuleTest : public QObject
{
    Q_OBJECT
private:
    // Prepends "keyring", so each test passes only the module command and its arguments.
    static TestProgram::Result run(const QStringList& arguments)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), QStringList{QStringLiteral("keyring")} + arguments);
    }

    static QString privateKey()
    {
        // Same path that create reports for the private half of "teacher".
        return CoreTestSupport::privateKeyBaseDir() + QStringLiteral("/teacher/key");
    }

    static QString publicKey()
    {
        return CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/teacher/key");
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> m_plugins;
    // Made the current directory in initTestCase, so exports without a file name, huge.pem and
    // errors.txt all land here.
    QTemporaryDir m_workDir;
    // The first of the three stored ports; keyLogsOnToServer connects to it.
    quint16 m_serverPort{0};
    // PEM text of the public key from create. Later slots require every export, import and extract
    // to reproduce these exact bytes.
    QByteArray m_publicKey;

private Q_SLOTS:
    void initTestCase()
    {
        m_plugins = std::make_unique<CoreTestSupport::PluginFolder>();
        // The plugin comes from CORLAN_BUILD_DIR/plugins, and the test fails at once if the copy
        // fails.
        const QDir builtPlugins(QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins")));
        QVERIFY(QFile::copy(builtPlugins.filePath(QStringLiteral("keyring.so")),
                            QDir(m_plugins->path()).filePath(QStringLiteral("keyring.so"))));
        m_serverPort = freePort();
        CoreTestSupport::storeServerProgramConfiguration(m_serverPort, freePort(), freePort());
        // Every program run in this test case then sees an administrator. cleanupTestCase unsets
        // it, and keyLogsOnToServer removes it from the server's environment.
        qputenv(TestPlatform::AnswersVariable, R"({"isRunningAsAdmin": true})");
        // export reports its default file name relative to this directory, so the expected
        // messages depend on this change.
        QVERIFY(QDir::setCurrent(m_workDir.path()));
    }

    void cleanupTestCase()
    {
        qunsetenv(TestPlatform::AnswersVariable);
    }

    void commandTable()
    {
        const auto result = run({QStringLiteral("help")});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.errors, QString());
        QVERIFY(result.output.startsWith(QStringLiteral("Available commands:\n")));

        // The help text is compared byte for byte, including its blank lines.
        const auto help = run({QStringLiteral("help"), QStringLiteral("export")});
        QCOMPARE(help.exitCode, 0);
        QCOMPARE(help.output,
                 QStringLiteral("\nexport <KEY> [<FILE>]\n\nThis command exports the authentication key <KEY> to <FILE>. If "
                                "<FILE> is not specified a name will be constructed from name and type of <KEY>.\n\n\n"));
        // "help" has no help text of its own, so it takes the error path: exit code 255 and a
        // message on stderr.
        const auto unknown = run({QStringLiteral("help"), QStringLiteral("help")});
        QCOMPARE(unknown.exitCode, 255);
        QCOMPARE(unknown.errors,
                 QStringLiteral("[ERROR] The specified command does not exist or no help is available for it.\n"));
    }

    void create()
    {
        const auto result = run({QStringLiteral("create"), QStringLiteral("teacher")});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, QStringLiteral("Creating new key pair for \"teacher\"\n"
                                               "[INFO] Newly created key pair has been saved to \"%1\" and \"%2\".\n[OK]\n")
                                    .arg(privateKey(), publicKey()));
        // Outside a user context and without a key owner, the owner's group may read the key.
        QCOMPARE(fileMode(privateKey()), 0440);
        // The public half is readable by everyone; the private half at 0440 is not readable by
        // others.
        QCOMPARE(fileMode(publicKey()), 0444);
        m_publicKey = readFile(publicKey());
        // The stored public key must equal the one derived from the private key file, which proves
        // the two files form a pair.
        QCOMPARE(crypto::PublicKey::fromPEM(QString::fromUtf8(m_publicKey)),
                 crypto::PrivateKey::fromPEMFile(privateKey()).toPublicKey());

        // A second create is refused, and the check that follows shows the existing public key was
        // left untouched.
        const auto again = run({QStringLiteral("create"), QStringLiteral("teacher")});
        QCOMPARE(again.exitCode, 255);
        QCOMPARE(again.errors, QStringLiteral("[ERROR] One or more key files already exist! Please delete them using "
                                              "the \"delete\" command.\n"));
        QCOMPARE(readFile(publicKey()), m_publicKey);

        // The space makes the name invalid.
        const auto invalid = run({QStringLiteral("create"), QStringLiteral("my key")});
        QCOMPARE(invalid.exitCode, 255);
        QCOMPARE(invalid.errors, QStringLiteral("[ERROR] Key name contains invalid characters!\n"));
    }

    void list()
    {
        const auto result = run({QStringLiteral("list")});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, QStringLiteral("teacher/private\nteacher/public\n"));
        // "Details" with a capital letter is not taken as the switch, so the output stays the
        // plain list.
        QCOMPARE(run({QStringLiteral("list"), QStringLiteral("Details")}).output, result.output);

        const auto details = run({QStringLiteral("list"), QStringLiteral("details")});
        QCOMPARE(details.exitCode, 0);
        // Empty lines are dropped. At least five lines must remain for the header, the table
        // borders and the two key rows.
        const auto lines = details.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(lines.size() >= 5, qPrintable(details.output));
        // Splits a table line on '|' and drops empty parts, so "| teacher | private |" gives
        // ["teacher", "private"].
        const auto cells = [](const QString& line) {
            QStringList parts;
            for (const auto& part : line.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
                parts.append(part.trimmed());
            }
            return parts;
        };
        // Only the two key rows mention "teacher"; the private row is expected first.
        const QStringList rows = lines.filter(QStringLiteral("teacher"));
        QCOMPARE(rows.size(), 2);
        QVERIFY(lines.filter(QStringLiteral("PAIR ID")).size() == 1);
        QCOMPARE(cells(lines.filter(QStringLiteral("PAIR ID")).first()),
                 (QStringList{QStringLiteral("NAME"), QStringLiteral("TYPE"), QStringLiteral("PAIR ID"),
                              QStringLiteral("ACCESS GROUP")}));
        const auto privateRow = cells(rows[0]);
        const auto publicRow = cells(rows[1]);
        QCOMPARE(privateRow.value(1), QStringLiteral("private"));
        QCOMPARE(publicRow.value(1), QStringLiteral("public"));
        // The pair id must be at least 8 lowercase hex digits and the same in both rows.
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8,}$")).match(privateRow.value(2)).hasMatch());
        QCOMPARE(privateRow.value(2), publicRow.value(2));
        QCOMPARE(publicRow.value(3), QStringLiteral("All computers (public)"));
        const QFileInfo info(privateKey());
        // The private key's access group is expected as "<owner> + group <group>", using the
        // file's owner and group as QFileInfo reports them.
        QCOMPARE(privateRow.value(3), QStringLiteral("%1 + group %2").arg(info.owner(), info.group()));
    }

    // The pair made by the module logs a master on to a real server by key file.
    void keyLogsOnToServer()
    {
        const auto pluginDir = QDir(qEnvironmentVariable("CORLAN_BUILD_DIR")).filePath(QStringLiteral("plugins"));
        QProcess server;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORLAN_PLUGIN_DIR"), pluginDir);
        // The server does not get the administrator answer that is set for the cli runs.
        environment.remove(QString::fromLatin1(TestPlatform::AnswersVariable));
        server.setProcessEnvironment(environment);
        server.setProgram(TestProgram::path(QStringLiteral("corlan-server")));
        server.start();
        QVERIFY(server.waitForStarted());

        {
            // The block ends the lifetimes of core and the connection before the server is
            // stopped.
            CorlanCore core(QCoreApplication::instance(), CorlanCore::Component::Master, QStringLiteral("KeyringTest"));
            QVERIFY(LbxPairing::loadTeacherKey());

            auto* connection = new CorlanConnection;
            auto* vncConnection = connection->vncConnection();
            vncConnection->setHost(QStringLiteral("127.0.0.1"));
            vncConnection->setPort(m_serverPort);
            vncConnection->start();
            QTRY_COMPARE_WITH_TIMEOUT(vncConnection->state(), VncConnection::State::Connected, Timeout);

            // The QPointer becomes null once the deferred deletion has run. QTRY keeps the event
            // loop spinning until then, so the connection is gone before core leaves scope.
            const QPointer<CorlanConnection> guard(connection);
            connection->stopAndDeleteLater();
            QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), Timeout);
        }

        // A graceful stop gets Timeout to finish; after that the server is killed and reaped.
        server.terminate();
        if (!server.waitForFinished(Timeout)) {
            server.kill();
            server.waitForFinished();
        }
    }

    void exportDeleteImport()
    {
        // The default name comes from the key's name and type: "teacher/public" gives
        // teacher_public_key.pem.
        const auto exported = m_workDir.filePath(QStringLiteral("teacher_public_key.pem"));
        auto result = run({QStringLiteral("export"), QStringLiteral("teacher/public")});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output,
                 QStringLiteral("[INFO] Key \"teacher/public\" has been exported to \"teacher_public_key.pem\" "
                                "successfully.\n[OK]\n"));
        QCOMPARE(readFile(exported), m_publicKey);

        // Without the force switch an existing target is refused.
        result = run({QStringLiteral("export"), QStringLiteral("teacher/public")});
        QCOMPARE(result.exitCode, 255);
        QCOMPARE(result.errors, QStringLiteral("[ERROR] File \"teacher_public_key.pem\" already exists.\n"));

        // "-f" as the second argument is the switch, not the file name.
        QVERIFY(QFile::setPermissions(exported, QFile::ReadOwner | QFile::WriteOwner));
        // Writing "old" first lets the comparison after the forced export prove the file was
        // rewritten.
        QVERIFY(writeFile(exported, "old"));
        result = run({QStringLiteral("export"), QStringLiteral("teacher/public"), QStringLiteral("-f")});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(readFile(exported), m_publicKey);
        QVERIFY(!QFileInfo::exists(m_workDir.filePath(QStringLiteral("-f"))));
        // With an explicit file name, the switch may follow the name.
        QVERIFY(writeFile(m_workDir.filePath(QStringLiteral("other.pem")), "old"));
        result = run({QStringLiteral("export"), QStringLiteral("teacher/public"), QStringLiteral("other.pem"),
                      QStringLiteral("-f")});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(readFile(m_workDir.filePath(QStringLiteral("other.pem"))), m_publicKey);

        // delete needs a "name/type" key, and a bare name is rejected.
        result = run({QStringLiteral("delete"), QStringLiteral("teacher")});
        QCOMPARE(result.exitCode, 255);
        QCOMPARE(result.errors,
                 QStringLiteral("[ERROR] Invalid key type specified! Please specify \"private\" or \"public\".\n"));

        // An extra file in the teacher public folder; the existence check below requires the whole
        // folder to be gone after the delete.
        QVERIFY(writeFile(CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/teacher/lbxpair.json"), "{}"));
        result = run({QStringLiteral("delete"), QStringLiteral("teacher/public")});
        QCOMPARE(result.exitCode, 0);
        // The INFO line carries an empty message.
        QCOMPARE(result.output, QStringLiteral("[INFO] \n[OK]\n"));
        QVERIFY(!QFileInfo::exists(CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/teacher")));
        QCOMPARE(run({QStringLiteral("list")}).output, QStringLiteral("teacher/private\n"));

        // A path as the first argument is refused with two error lines.
        result = run({QStringLiteral("import"), exported});
        QCOMPARE(result.exitCode, 255);
        QCOMPARE(result.errors,
                 QStringLiteral("[ERROR] Please specify the key name (e.g. \"teacher/public\") as the first argument.\n"
                                "[ERROR] Invalid arguments given\n"));

        // No file is given here. The stored key must still equal m_publicKey, which is also the
        // content of both exported files.
        result = run({QStringLiteral("import"), QStringLiteral("teacher/public")});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output,
                 QStringLiteral("[INFO] Key \"teacher/public\" has been imported successfully. Please check file "
                                "permissions of \"%1\" in order to prevent unauthorized accesses.\n[OK]\n")
                     .arg(publicKey()));
        QCOMPARE(readFile(publicKey()), m_publicKey);
        // The imported key gets the same mode 0444 as a created one.
        QCOMPARE(fileMode(publicKey()), 0444);
    }

    // A device without end or a file far larger than any key is refused after the first bytes past
    // the key size limit, quickly and without taking memory.
    void importRefusesHugeInput_data()
    {
        QTest::addColumn<QString>("file");
        // /dev/zero never ends; the file row is written on first use.
        QTest::newRow("endless device") << QStringLiteral("/dev/zero");
        QTest::newRow("2 MiB file") << m_workDir.filePath(QStringLiteral("huge.pem"));
    }

    void importRefusesHugeInput()
    {
        QFETCH(QString, file);
        if (!QFileInfo::exists(file)) {
            // PEM text followed by 2,097,152 'A' bytes. /dev/zero always exists, so that row skips
            // the write.
            QVERIFY(writeFile(file, m_publicKey + QByteArray(2 * 1024 * 1024, 'A')));
        }

        QElapsedTimer timer;
        timer.start();
        // runMeasured is used instead of run so that the child's peak memory can be read.
        const auto result = runMeasured({QStringLiteral("keyring"), QStringLiteral("import"),
                                         QStringLiteral("huge/public"), file},
                                        m_workDir.filePath(QStringLiteral("errors.txt")));
        QVERIFY2(timer.elapsed() < Timeout, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(result.exitCode, 255);
        QCOMPARE(result.errors, QStringLiteral("[ERROR] Failed read input file: file too large.\n"));
        // 50 MiB is 52,428,800 bytes. A 2 MiB file read whole would still fit under it, but an
        // endless device could only stay under it through a bounded read.
        QVERIFY2(result.peakMemory > 0 && result.peakMemory < 50 * 1024 * 1024,
                 qPrintable(QString::number(result.peakMemory)));
        // The refused import must not leave a "huge" key folder behind.
        QVERIFY(!QFileInfo::exists(CoreTestSupport::publicKeyBaseDir() + QStringLiteral("/huge")));
    }

    void extract()
    {
        // The public key is removed so that extract has to rebuild it.
        QCOMPARE(run({QStringLiteral("delete"), QStringLiteral("teacher/public")}).exitCode, 0);

        // extract takes a bare name, so the slash in "teacher/private" counts as an invalid
        // character.
        auto result = run({QStringLiteral("extract"), QStringLiteral("teacher/private")});
        QCOMPARE(result.exitCode, 255);
        QCOMPARE(result.errors, QStringLiteral("[ERROR] Key name contains invalid characters!\n"));

        result = run({QStringLiteral("extract"), QStringLiteral("teacher")});
        // The extracted public key must match the original bytes and mode.
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, QStringLiteral("[INFO] \n[OK]\n"));
        QCOMPARE(readFile(publicKey()), m_publicKey);
        QCOMPARE(fileMode(publicKey()), 0444);
    }

    void missingArguments_data()
    {
        // Each row leaves out an argument its command needs.
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("setaccessgroup with a key only") << QStringList{QStringLiteral("setaccessgroup"),
                                                                       QStringLiteral("teacher/private")};
        QTest::newRow("create") << QStringList{QStringLiteral("create")};
        QTest::newRow("export") << QStringList{QStringLiteral("export")};
    }

    void missingArguments()
    {
        QFETCH(QStringList, arguments);
        const auto result = run(arguments);
        QCOMPARE(result.exitCode, 255);
        // A usage error writes only to stderr.
        QCOMPARE(result.output, QString());
        QCOMPARE(result.errors,
                 QStringLiteral("[ERROR] Not enough arguments given - use \"keyring help\" for more information\n"));
    }
};

CORLAN_TEST_GUILESS_MAIN(KeyringModuleTest)

#include "test_keyringmodule.moc"
