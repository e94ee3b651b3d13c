/*
 * Runs the command-line program as separate processes against the machine-wide settings folder
 * named by an environment variable, and checks what ends up in its settings file. Helpers build
 * paths from that variable, read and write files directly, start the program through TestProgram,
 * and parse its output. Because init() wipes and recreates the folder before every test function
 * and data row, each row starts from nothing but what it writes itself. The tests cover writers
 * started together, replacement that keeps owner, group and mode, killed writers, leftover lock
 * files, damaged content, malformed keys, non-regular files, read-only commands, and a full disk
 * made inside a private mount namespace. m_largeSettings carries one generated settings file
 * across the fullDisk rows.
 */
#include <QtTest>

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestEnvironment.h"
#include "TestProgram.h"

// Everything that writes the machine-wide settings file, as the real command-line program does it:
// several writers at once, a full disk, a hand-edited or damaged file.
class ConfigWritersTest : public QObject
{
    Q_OBJECT
private:
    // Every path the tests touch is derived from this one variable, so the program under test and
    // the test must both see the same value.
    static QString systemDirectory()
    {
        return qEnvironmentVariable("CORLAN_SYSTEM_CONFIG_DIR");
    }

    static QString settingsFile()
    {
        // The lock file path ("Labrix.ini.lock") and the scratch names matched by
        // writersLeftovers() are both derived from this path.
        return systemDirectory() + QStringLiteral("/Labrix/Labrix.ini");
    }

    // Gives an empty array when the file cannot be opened, so a missing file and an empty file
    // compare as equal.
    static QByteArray fileContent(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Parent folders are made first, so any nested path can be written. The QVERIFY and QCOMPARE
    // here only return from this helper: a failure is recorded, but the calling test carries on.
    static void writeFile(const QString& path, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), content.size());
    }

    // Every file of the machine-wide folder but the stand-in's registry, which each run may
    // register its event-log source in.
    static QStringList systemFiles()
    {
        // Hidden entries and folders are included, so dot-named scratch files and scratch folders
        // at any depth show up. The paths are relative to the folder and sorted, which keeps the
        // joined string stable.
        QStringList files;
        QDirIterator it(systemDirectory(), QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const auto path = it.next();
            // Files named registry.ini are skipped at every depth, not only at the top of the
            // folder.
            if (!path.endsWith(QLatin1String("/registry.ini"))) {
                files.append(QDir(systemDirectory()).relativeFilePath(path));
            }
        }
        files.sort();
        return files;
    }

    // Runs the program to its end. The result is read through exitCode, output, errors and
    // finished.
    static TestProgram::Result cli(const QStringList& arguments)
    {
        return TestProgram::run(QStringLiteral("corlan-cli"), arguments);
    }

    static QString get(const QString& key)
    {
        const auto run = cli({QStringLiteral("config"), QStringLiteral("get"), key});
        // On failure the text "<failed: ...>" carries the program's error output. A QCOMPARE
        // against an expected value then fails with the reason visible, instead of comparing an
        // empty string.
        return run.exitCode == 0 ? run.output.trimmed() : QStringLiteral("<failed: %1>").arg(run.errors.trimmed());
    }

    static QStringList computersIn(const QString& location)
    {
        const auto run = cli({QStringLiteral("networkobjects"), QStringLiteral("list"), location});
        QStringList names;
        for (const auto& line : run.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // Only lines that begin with a tab followed by `Computer "..."` count, and the quoted
            // part is the name. For example, `\tComputer "PC 0-1"` yields PC 0-1. The pattern is
            // compiled once, because it is static.
            static const QRegularExpression computer(QStringLiteral("^\\tComputer \"([^\"]*)\""));
            const auto match = computer.match(line);
            if (match.hasMatch()) {
                names.append(match.captured(1));
            }
        }
        // Sorted so that the comparison with the sorted expected list does not depend on the order
        // of the listing.
        names.sort();
        return names;
    }

    struct Run
    {
        // Held through a shared_ptr because QProcess cannot be copied, while Run is stored by
        // value in a QList.
        std::shared_ptr<QProcess> process;
        QStringList arguments;
    };

    // Starts all at once and waits for every one; true when each ended on its own, without a signal.
    static bool runTogether(QList<Run>& runs)
    {
        // Every process is started before any is waited for, so the writers really overlap.
        for (auto& run : runs) {
            run.process = std::make_shared<QProcess>();
            TestProgram::start(*run.process, QStringLiteral("corlan-cli"), run.arguments);
        }
        bool allEnded = true;
        for (auto& run : runs) {
            // allEnded comes last in the condition, so every process is still waited for after an
            // earlier one failed. Putting it first would short-circuit the wait and leave later
            // processes running. Each process gets up to 120 s.
            allEnded = run.process->waitForFinished(120000) && run.process->exitStatus() == QProcess::NormalExit && allEnded;
        }
        return allEnded;
    }

    // What writers leave beside the settings file while they work: QSettings' scratch folders and
    // the temporary files that replace the settings file.
    static QStringList writersLeftovers()
    {
        // Matches names that begin with ".Labrix.ini" in the settings folder, hidden ones
        // included. The lock file "Labrix.ini.lock" has no leading dot, so it is not counted here.
        return QDir(QFileInfo(settingsFile()).absolutePath())
            .entryList({QStringLiteral(".Labrix.ini*")}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // Empty until the first fullDisk row that gets past its skips. That row fills it, and later
    // rows reuse it, so the room and its computers are generated only once.
    QByteArray m_largeSettings;

private Q_SLOTS:
    void initTestCase()
    {
        // The real plug-ins of the build: the platform and the internal directory among them.
        qunsetenv("CORLAN_PLUGIN_DIR");
        // Set once for the whole run, before any program is started.
        qputenv("CORLAN_STANDIN_ADMINISTRATOR", "1");
    }

    void init()
    {
        // Runs before every test function and every data row, so no state carries over from one
        // row to the next.
        QDir(systemDirectory()).removeRecursively();
        QDir().mkpath(systemDirectory());
    }

    // Two administrators at once: each change is kept, or one is refused with an error, never
    // reported as stored and lost.
    void parallelWriters_data()
    {
        // "kind" selects what the writers do. "writers" is how many start together in each round,
        // and "rounds" is how many times that is repeated.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("writers");
        QTest::addColumn<int>("rounds");

        // Writer 0 sets Network/VncServerPort and writer 1 sets Network/CorlanServerPort, so the
        // two never touch the same key.
        QTest::newRow("config set x config set, two keys") << QStringLiteral("set") << 2 << 4;
        // Eight writers add different computers to the same room. This is the case where writes to
        // one section collide most.
        QTest::newRow("networkobjects add x add, one room") << QStringLiteral("add") << 8 << 2;
        // Writer 0 imports a file holding VncServerPort, while writer 1 sets CorlanServerPort
        // through the else branch below.
        QTest::newRow("config import x config set") << QStringLiteral("import") << 2 << 4;
    }

    void parallelWriters()
    {
        QFETCH(QString, kind);
        QFETCH(int, writers);
        QFETCH(int, rounds);

        QTemporaryDir files;
        // The room has to exist before computers can be added to it.
        QCOMPARE(cli({QStringLiteral("networkobjects"), QStringLiteral("add"), QStringLiteral("location"), QStringLiteral("Room 1")}).exitCode, 0);

        QStringList expectedComputers;
        for (int round = 0; round < rounds; ++round) {
            QList<Run> runs;
            QMap<QString, QString> expectedValues;
            for (int writer = 0; writer < writers; ++writer) {
                // The port is unique per round and writer, as long as there are fewer than 10
                // writers. Round 2, writer 1 gives 20000 + 20 + 1 = 20021. Values also differ
                // between rounds, so a value left over from an earlier round is caught.
                const auto port = QString::number(20000 + round * 10 + writer);
                if (kind == QLatin1String("add")) {
                    // The name and the address 10.0.round.(writer+1) are both unique. Round 1,
                    // writer 3 gives "PC 1-3" at 10.0.1.4.
                    const auto name = QStringLiteral("PC %1-%2").arg(round).arg(writer);
                    expectedComputers.append(name);
                    runs.append({nullptr, {QStringLiteral("networkobjects"), QStringLiteral("add"), QStringLiteral("computer"), name,
                                           QStringLiteral("10.0.%1.%2").arg(round).arg(writer + 1), QString(), QStringLiteral("Room 1")}});
                } else if (kind == QLatin1String("import") && writer == 0) {
                    // One import file per round, so every round imports a different port.
                    const auto file = files.filePath(QStringLiteral("import-%1.json").arg(round));
                    writeFile(file, QStringLiteral(R"({"Network": {"VncServerPort": %1}})").arg(port).toUtf8());
                    expectedValues.insert(QStringLiteral("Network/VncServerPort"), port);
                    runs.append({nullptr, {QStringLiteral("config"), QStringLiteral("import"), file}});
                } else {
                    // Also reached by writer 1 in the "import" kind, because writer 0 was handled
                    // by the branch above.
                    const auto key = writer == 0 ? QStringLiteral("Network/VncServerPort") : QStringLiteral("Network/CorlanServerPort");
                    expectedValues.insert(key, port);
                    runs.append({nullptr, {QStringLiteral("config"), QStringLiteral("set"), key, port}});
                }
            }

            // Fails the row if any writer hung past the timeout or died of a signal.
            QVERIFY(runTogether(runs));

            for (auto& run : runs) {
                const auto output = QString::fromUtf8(run.process->readAllStandardOutput());
                const auto errors = QString::fromUtf8(run.process->readAllStandardError());
                // A writer that exits non-zero is a refusal. It must print "[ERROR]", and its
                // change is removed from what is expected.
                if (run.process->exitCode() != 0) {
                    // A refusal must say so; its change is then not expected.
                    QVERIFY2(errors.contains(QLatin1String("[ERROR]")), qPrintable(errors));
                    if (kind == QLatin1String("add")) {
                        // Argument 3 is the computer's name, as built above.
                        expectedComputers.removeAll(run.arguments.at(3));
                    } else if (run.arguments.at(1) == QLatin1String("set")) {
                        // For "config set", argument 2 is the key.
                        expectedValues.remove(run.arguments.at(2));
                    } else {
                        // The only other writer is the import, and it writes only this key.
                        expectedValues.remove(QStringLiteral("Network/VncServerPort"));
                    }
                    continue;
                }
                // A writer that exits with 0 must also report "[OK]", so that a silent success
                // does not count.
                QVERIFY2(output.contains(QLatin1String("[OK]")), qPrintable(output + errors));
            }

            // Checked after each round, because the next round writes the same keys again. Every
            // value that was reported as stored must be readable now.
            for (auto it = expectedValues.constBegin(); it != expectedValues.constEnd(); ++it) {
                QCOMPARE(get(it.key()), it.value());
            }
        }

        // The computers accumulate over all rounds and are compared only once, at the end.
        if (kind == QLatin1String("add")) {
            expectedComputers.sort();
            QCOMPARE(computersIn(QStringLiteral("Room 1")), expectedComputers);
            // At least most went through: refusals are for rare collisions, not the rule.
            QVERIFY(expectedComputers.size() >= writers * rounds / 2);
        }
        // No name containing ".tmp" may remain anywhere in the folder once all writers have ended.
        QVERIFY(!systemFiles().join(QLatin1Char(' ')).contains(QLatin1String(".tmp")));
    }

    // The settings file shared with a group (the teachers may read the machine's settings and its
    // room plan) stays shared after every write: owner, group and mode as they were, also for the
    // file behind a symbolic link.
    void replacementKeepsOwnerGroupAndMode_data()
    {
        QTest::addColumn<bool>("throughLink");

        QTest::newRow("file") << false;
        QTest::newRow("symbolic link") << true;
    }

    void replacementKeepsOwnerGroupAndMode()
    {
        QFETCH(bool, throughLink);

        // Without root, chown to a group the test is not a member of would fail.
        if (::geteuid() != 0) {
            QSKIP("Giving the file to another group than the test's own needs root.");
        }
        const struct group* shared = nullptr;
        // Picks the first of these groups that exists and differs from the test's effective group.
        for (const auto* name : {"staff", "adm", "users"}) {
            shared = ::getgrnam(name);
            if (shared && shared->gr_gid != ::getegid()) {
                break;
            }
            // Reset so that a group equal to the test's own does not survive the end of the loop
            // and get used by mistake.
            shared = nullptr;
        }
        if (!shared) {
            QSKIP("No group other than the test's own exists here.");
        }
        const auto groupId = shared->gr_gid;

        auto file = settingsFile();
        if (throughLink) {
            // The real file sits in "shared/", and the settings path becomes a symbolic link to
            // it. QFile::link takes the target first and the link name second.
            file = systemDirectory() + QStringLiteral("/shared/Labrix.ini");
            QDir().mkpath(QFileInfo(settingsFile()).absolutePath());
            QVERIFY(QFile::link(file, settingsFile()));
        }
        writeFile(file, "[Network]\nCorlanServerPort=21111\n");
        const auto encoded = QFile::encodeName(file);
        // The owner stays the test's own user, but the group is changed to the shared one, with
        // mode rw-r-----.
        QCOMPARE(::chown(encoded.constData(), ::geteuid(), groupId), 0);
        QCOMPARE(::chmod(encoded.constData(), 0640), 0);

        // Two writes in a row, so that a file which has already been replaced once keeps its
        // attributes too.
        for (const auto* port : {"21201", "21202"}) {
            const auto run = cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Network/VncServerPort"),
                                  QString::fromLatin1(port)});
            QVERIFY2(run.exitCode == 0, qPrintable(run.errors));

            struct stat status{};
            // lstat on the real file, which is the link's target in the link row. S_ISREG then
            // shows that it is still a regular file and not a link or something else.
            QCOMPARE(::lstat(encoded.constData(), &status), 0);
            QVERIFY(S_ISREG(status.st_mode));
            QCOMPARE(status.st_uid, ::geteuid());
            QCOMPARE(status.st_gid, groupId);
            // The mask removes the file-type bits and keeps the permission, setuid, setgid and
            // sticky bits.
            QCOMPARE(status.st_mode & 07777, mode_t(0640));
            // In the link row the link itself must still be in place and not replaced by a plain
            // file.
            QCOMPARE(QFileInfo(settingsFile()).isSymLink(), throughLink);
            QCOMPARE(get(QStringLiteral("Network/VncServerPort")), QString::fromLatin1(port));
        }
        // A key that no write touched must survive both replacements.
        QCOMPARE(get(QStringLiteral("Network/CorlanServerPort")), QStringLiteral("21111"));
    }

    // Removing the only value of a nested group empties the group, which the file then simply no
    // longer holds.
    void unsetEmptiesNestedGroup()
    {
        writeFile(settingsFile(), "[Network]\nCorlanServerPort=21111\n");
        // A three-part key, which the following unset has to remove again.
        auto run = cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("A/B/C"), QStringLiteral("1")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        QVERIFY(fileContent(settingsFile()).contains("C=1"));

        run = cli({QStringLiteral("config"), QStringLiteral("unset"), QStringLiteral("A/B/C")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        QVERIFY2(run.output.contains(QLatin1String("[OK]")), qPrintable(run.output));
        QVERIFY2(!run.errors.contains(QLatin1String("[ERROR]")), qPrintable(run.errors));
        const auto content = fileContent(settingsFile());
        // No section whose name starts with "A" may remain, nor the value itself.
        QVERIFY2(!content.contains("[A") && !content.contains("C=1"), content.constData());
        // The untouched section must stay byte for byte as it was.
        QVERIFY2(content.contains("[Network]\nCorlanServerPort=21111\n"), content.constData());
        // The unset must not leave any scratch entries beside the file.
        QCOMPARE(writersLeftovers(), QStringList());
    }

    // Writers killed at any moment, also while they write: the next writer is not held up by
    // what they left and leaves no copy of the settings of theirs behind.
    void killedWritersLeaveNothingBehind()
    {
        writeFile(settingsFile(), "[Network]\nCorlanServerPort=21111\n");
        QElapsedTimer timer;
        timer.start();
        auto run = cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Network/VncServerPort"), QStringLiteral("21000")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        // The duration of one measured run, and at least 50 ms, so that the random kill moment has
        // a real range to fall in.
        const auto runTime = qMax<qint64>(timer.elapsed(), 50);

        // A fixed seed, so every run kills at the same offsets.
        QRandomGenerator random(1114);
        int killedWhileWriting = 0;
        // Forty writers, each setting a different port from 21001 upward.
        for (int writer = 0; writer < 40; ++writer) {
            QProcess process;
            TestProgram::start(process, QStringLiteral("corlan-cli"),
                               {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Network/VncServerPort"),
                                QString::number(21001 + writer)});
            QVERIFY(process.waitForStarted(30000));
            // Every other one the moment it has begun to write, the others at any moment of a run.
            const bool whileWriting = writer % 2 == 0;
            // A delay in [0, runTime) ms from the start of the wait loop, used by the odd-numbered
            // writers.
            const auto killAt = qint64(random.bounded(int(runTime)));
            // Snapshot taken after the process has started. Any new scratch name that appears
            // later means the writer has begun to write.
            const auto before = writersLeftovers();
            const auto writing = [&before]() {
                const auto now = writersLeftovers();
                return std::any_of(now.cbegin(), now.cend(), [&before](const QString& name) { return !before.contains(name); });
            };
            timer.restart();
            // Polls every 100 µs for up to 30 s, and stops early when the process ends by itself.
            while (!process.waitForFinished(0) && process.state() == QProcess::Running && timer.elapsed() < 30000) {
                if (whileWriting ? writing() : timer.elapsed() >= killAt) {
                    ::kill(pid_t(process.processId()), SIGKILL);
                    // Only counts kills that happened while writing. The count is logged, not
                    // asserted, so it may be zero on a fast machine.
                    killedWhileWriting += whileWriting ? 1 : 0;
                    break;
                }
                QThread::usleep(100);
            }
            // Waits for the killed or finished writer, and forces it down if it is still there
            // after 30 s, so that no process is left behind.
            if (!process.waitForFinished(30000)) {
                process.kill();
                process.waitForFinished();
            }
        }
        qInfo() << "writers killed while writing:" << killedWhileWriting;

        timer.restart();
        // The next writer must succeed and finish within 15 s, despite whatever the killed writers
        // left behind.
        run = cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Network/VncServerPort"), QStringLiteral("21999")});
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QStringLiteral("%1 ms").arg(timer.elapsed())));
        // All scratch entries left by killed writers must be gone after this one run.
        QCOMPARE(writersLeftovers(), QStringList());
        QCOMPARE(get(QStringLiteral("Network/VncServerPort")), QStringLiteral("21999"));
        // The key no writer touched must have survived all the kills.
        QCOMPARE(get(QStringLiteral("Network/CorlanServerPort")), QStringLiteral("21111"));
    }

    // A lock file that names no writer (one killed between making and filling it, or a damaged
    // one) and that nobody holds does not keep the next writer waiting for half a minute.
    void unfilledLockFile_data()
    {
        QTest::addColumn<QByteArray>("content");

        // An empty lock file and one with content that cannot be read as a lock.
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("unreadable") << QByteArray("not a lock\n");
    }

    void unfilledLockFile()
    {
        QFETCH(QByteArray, content);

        writeFile(settingsFile(), "[Network]\nCorlanServerPort=21111\n");
        // The lock file name is the settings path with ".lock" appended.
        writeFile(settingsFile() + QStringLiteral(".lock"), content);

        QElapsedTimer timer;
        timer.start();
        const auto run = cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Network/VncServerPort"), QStringLiteral("21555")});
        const auto elapsed = timer.elapsed();
        QVERIFY2(run.exitCode == 0, qPrintable(run.errors));
        // The program's own start and end take most of that on a busy machine; the lock's stale
        // time is 30 s.
        QVERIFY2(elapsed < 12000, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        QCOMPARE(get(QStringLiteral("Network/VncServerPort")), QStringLiteral("21555"));
        // The writer removes the lock file when it is done, including one it found already there.
        QVERIFY(!QFileInfo::exists(settingsFile() + QStringLiteral(".lock")));
    }

    // A hand-edited or damaged file: no program dies of it, and clear and import repair it.
    void damagedFile_data()
    {
        QTest::addColumn<QByteArray>("content");

        // Every damaged variant starts with this valid section, so the repair tests can tell what
        // survived.
        const QByteArray valid = "[Network]\nVncServerPort=21999\n";
        QTest::newRow("section with a trailing slash") << QByteArray(valid + "[Network/]\nCorlanServerPort=21111\n");
        QTest::newRow("key with a leading slash") << QByteArray(valid + "[Logging]\n/LogLevel=5\n");
        QTest::newRow("key with an empty part") << QByteArray(valid + "[General]\nb//c=1\n");

        // 1 MiB of random bytes from a fixed seed (108), identical on every run.
        QByteArray random(1024 * 1024, Qt::Uninitialized);
        QRandomGenerator generator(108);
        for (auto& byte : random) {
            byte = char(generator.bounded(256));
        }
        QTest::newRow("1 MB of random bytes") << random;
        // One section name of 50000 "a/" parts, about 100 kB long.
        QTest::newRow("deeply nested section") << QByteArray(valid + "[" + QByteArray("a/").repeated(50000) + "b]\nc=1\n");
    }

    void damagedFile()
    {
        QFETCH(QByteArray, content);

        QTemporaryDir files;
        const auto importFile = files.filePath(QStringLiteral("import.json"));
        writeFile(importFile, R"({"Network": {"VncServerPort": 21777}})");

        const QList<QStringList> runs{
            {QStringLiteral("config"), QStringLiteral("list")},
            {QStringLiteral("config"), QStringLiteral("unset"), QStringLiteral("Network/CorlanServerPort")},
        };
        for (const auto& arguments : runs) {
            // Rewritten before each command, because the unset may already have changed the file.
            writeFile(settingsFile(), content);
            const auto run = cli(arguments);
            // finished must be true, so a hang or crash fails here with the end of the error
            // output.
            QVERIFY2(run.finished, qPrintable(arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") + run.errors.right(2000)));
            QVERIFY2(run.exitCode == 0, qPrintable(arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") + run.errors.right(2000)));
        }

        // Another program reads the same file at its start: a worker, which then waits for a server
        // that never comes. Ending by itself it must not have died of a signal.
        writeFile(settingsFile(), content);
        QProcess worker;
        // The worker gets a fresh UUID as its only argument. Its input is then closed, so it
        // cannot wait for input.
        TestProgram::start(worker, QStringLiteral("corlan-worker"), {QUuid::createUuid().toString()});
        worker.closeWriteChannel();
        // Ending within 10 s must be a normal exit. Still running after that is accepted, and the
        // worker is just killed.
        if (worker.waitForFinished(10000)) {
            QVERIFY2(worker.exitStatus() == QProcess::NormalExit, qPrintable(QString::fromUtf8(worker.readAllStandardError().right(2000))));
        } else {
            worker.kill();
            worker.waitForFinished();
        }

        // The import repaired the file: it reads without a warning and holds the imported value.
        writeFile(settingsFile(), content);
        // The import has to succeed on top of the damaged file, and the listing afterwards must
        // not report it as unreadable.
        QCOMPARE(cli({QStringLiteral("config"), QStringLiteral("import"), importFile}).exitCode, 0);
        const auto list = cli({QStringLiteral("config"), QStringLiteral("list")});
        QVERIFY2(!list.errors.contains(QLatin1String("unreadable")), qPrintable(list.errors.left(2000)));
        QCOMPARE(get(QStringLiteral("Network/VncServerPort")), QStringLiteral("21777"));

        // So did the clear.
        writeFile(settingsFile(), content);
        QCOMPARE(cli({QStringLiteral("config"), QStringLiteral("clear")}).exitCode, 0);
        // After the clear, the file is empty, or missing, which fileContent() treats the same way.
        QCOMPARE(fileContent(settingsFile()), QByteArray());
    }

    void malformedKeysAndDefaults_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");

        // An empty key part is refused with exit code 255 and "[FAIL]" on standard output.
        QTest::newRow("set with an empty part")
            << QStringList{QStringLiteral("set"), QStringLiteral("Network//CorlanServerPort"), QStringLiteral("21111")} << 255
            << QStringLiteral("[FAIL]");
        QTest::newRow("set with a leading slash")
            << QStringList{QStringLiteral("set"), QStringLiteral("/CorlanServerPort"), QStringLiteral("21111")} << 255
            << QStringLiteral("[FAIL]");
        // A key that ends in a slash is refused for unset as well.
        QTest::newRow("unset with a trailing slash") << QStringList{QStringLiteral("unset"), QStringLiteral("Network/")} << 255
                                                     << QStringLiteral("[FAIL]");
        // A setting that is not stored answers the value the programs use, as "config list" shows it.
        QTest::newRow("get of a default") << QStringList{QStringLiteral("get"), QStringLiteral("Logging/LogLevel")} << 0
                                          << QStringLiteral("3");
        QTest::newRow("get of another default") << QStringList{QStringLiteral("get"), QStringLiteral("Network/CorlanServerPort")}
                                                << 0 << QStringLiteral("21100");
        QTest::newRow("get of a default without section part") << QStringList{QStringLiteral("get"), QStringLiteral("Update/Mode")}
                                                               << 0 << QStringLiteral("0");
        // A key with no stored value and no known default is refused, not answered as empty.
        QTest::newRow("get of an unknown key") << QStringList{QStringLiteral("get"), QStringLiteral("Nothing/Here")} << 255
                                               << QStringLiteral("[FAIL]");
    }

    void malformedKeysAndDefaults()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);

        writeFile(settingsFile(), "[Network]\nVncServerPort=21999\n");
        const auto before = fileContent(settingsFile());

        // Every row's arguments get "config" put in front of them.
        const auto run = cli(QStringList{QStringLiteral("config")} + arguments);
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.output.trimmed(), output);
        if (exitCode != 0) {
            QVERIFY(run.errors.contains(QLatin1String("[ERROR]")));
        }
        // No row, refused or read-only, may change the file by a single byte.
        QCOMPARE(fileContent(settingsFile()), before);
    }

    // A FIFO (or anything else that is no regular file) in the place of the settings file is not
    // read: no program waits for it, and no write replaces it.
    void noRegularFile()
    {
        QDir().mkpath(QFileInfo(settingsFile()).absolutePath());
        // Opening a FIFO for reading blocks until a writer opens it, so a program that tried to
        // read it would hang here.
        QCOMPARE(::mkfifo(QFile::encodeName(settingsFile()).constData(), 0644), 0);

        const QList<QPair<QStringList, int>> runs{
            {{QStringLiteral("config"), QStringLiteral("list")}, 0},
            {{QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Network/VncServerPort"), QStringLiteral("21999")}, 255},
        };
        // Listing must succeed with 0, while a set is refused with 255.
        for (const auto& [arguments, exitCode] : runs) {
            QProcess process;
            TestProgram::start(process, QStringLiteral("corlan-cli"), arguments);
            // The process is killed before the QVERIFY2, so a hang does not leave it running after
            // the row has failed.
            const bool ended = process.waitForFinished(30000);
            if (!ended) {
                process.kill();
                process.waitForFinished();
            }
            QVERIFY2(ended, qPrintable(arguments.join(QLatin1Char(' '))));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), exitCode);
        }
        // The FIFO must still be there and still not be a regular file, so no write replaced it.
        QVERIFY(QFileInfo(settingsFile()).exists() && !QFileInfo(settingsFile()).isFile());
    }

    // Reading the configuration leaves no file behind.
    void readingCreatesNoFiles_data()
    {
        QTest::addColumn<QStringList>("arguments");

        QTest::newRow("config list") << QStringList{QStringLiteral("config"), QStringLiteral("list")};
        QTest::newRow("config get") << QStringList{QStringLiteral("config"), QStringLiteral("get"), QStringLiteral("Network/VncServerPort")};
        QTest::newRow("plugin list") << QStringList{QStringLiteral("plugin"), QStringLiteral("list")};
        QTest::newRow("networkobjects list") << QStringList{QStringLiteral("networkobjects"), QStringLiteral("list")};
    }

    void readingCreatesNoFiles()
    {
        QFETCH(QStringList, arguments);

        // Wiped again so the row starts from a folder with nothing at all in it.
        QDir(systemDirectory()).removeRecursively();
        QDir().mkpath(systemDirectory());
        const auto run = cli(arguments);
        QVERIFY(run.finished);
        QCOMPARE(run.exitCode, 0);
        // Nothing at all may have been created, hidden entries included.
        QCOMPARE(QDir(systemDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                 QStringList());
    }

    // A full disk: every writer fails with its reason and a non-zero exit, the old file stays as it
    // was, nothing half-written is left. Needs a file system of its own, mounted in a private
    // mount namespace (root only).
    void fullDisk_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("freeBytes");

        QTemporaryDir unused;
        const QList<QPair<QString, QStringList>> writers{
            {QStringLiteral("config set"),
             {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Network/CorlanServerPort"), QStringLiteral("21999")}},
            {QStringLiteral("networkobjects add"),
             {QStringLiteral("networkobjects"), QStringLiteral("add"), QStringLiteral("computer"), QStringLiteral("PC new"),
              QStringLiteral("10.9.9.9"), QString(), QStringLiteral("Room 1")}},
            {QStringLiteral("config import"), {QStringLiteral("config"), QStringLiteral("import"), QStringLiteral("IMPORT")}},
        };
        // Each writer runs with no free bytes and with 4096 free, which makes six rows.
        for (const int freeBytes : {0, 4096}) {
            for (const auto& [name, arguments] : writers) {
                QTest::addRow("%s, %d bytes free", qPrintable(name), freeBytes) << arguments << freeBytes;
            }
        }
    }

    void fullDisk()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, freeBytes);

        // Mounting needs root, so does making a new mount namespace.
        if (::geteuid() != 0) {
            QSKIP("A full disk is made with a small file system in a private mount namespace, which needs root.");
        }
        const auto unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty()) {
            QSKIP("unshare (util-linux) is not installed.");
        }

        // A settings file of about 10 kB: a room with 40 computers and a few settings, made once.
        QTemporaryDir files;
        // Built through the program itself, so the file has exactly the layout the program writes.
        if (m_largeSettings.isEmpty()) {
            QCOMPARE(cli({QStringLiteral("networkobjects"), QStringLiteral("add"), QStringLiteral("location"), QStringLiteral("Room 1")}).exitCode, 0);
            QByteArray csv;
            for (int i = 1; i <= 40; ++i) {
                csv += QStringLiteral("Computer %1;10.0.0.%1;00:11:22:33:44:%2\n").arg(i).arg(i, 2, 10, QLatin1Char('0')).toUtf8();
            }
            writeFile(files.filePath(QStringLiteral("computers.csv")), csv);
            QCOMPARE(cli({QStringLiteral("networkobjects"), QStringLiteral("import"), files.filePath(QStringLiteral("computers.csv")),
                          QStringLiteral("location"), QStringLiteral("Room 1"), QStringLiteral("format"), QStringLiteral("%name%;%host%;%mac%")})
                         .exitCode,
                     0);
            QCOMPARE(cli({QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Master/HideLocalComputer"), QStringLiteral("true")}).exitCode, 0);
            m_largeSettings = fileContent(settingsFile());
        }
        // Written anew in every row, because init() wiped the folder.
        writeFile(settingsFile(), m_largeSettings);
        const auto original = fileContent(settingsFile());
        // The file must be larger than the 4096 free bytes, so a full rewrite of it cannot fit.
        QVERIFY2(original.size() > 8000, QByteArray::number(original.size()).constData());
        writeFile(files.filePath(QStringLiteral("original.ini")), original);
        const auto importFile = files.filePath(QStringLiteral("import.json"));
        writeFile(importFile, R"({"Network": {"VncServerPort": 21777}, "Master": {"HideLocalComputer": false}})");
        // Puts the real import path into the import row's arguments.
        arguments.replaceInStrings(QStringLiteral("IMPORT"), importFile);

        // Inside the namespace: a file system of 256 kB over the machine-wide folder, the settings
        // copied in, every block but the free bytes taken, the writer run, and what it left
        // reported back (the mount is gone for everybody else).
        const QString script = QStringLiteral(R"(
set -u
dir=$CORLAN_SYSTEM_CONFIG_DIR
mount -t tmpfs -o size=256k tmpfs "$dir" || { echo "mount failed"; exit 0; }
mkdir -p "$dir/Labrix" && cp "$ORIGINAL" "$dir/Labrix/Labrix.ini" || exit 0
"$CLI" config list >/dev/null 2>&1
before=$(ls -A "$dir/Labrix")
dd if=/dev/zero of="$dir/fill" bs=4096 >/dev/null 2>&1
if [ "$FREE" -gt 0 ]; then truncate -s -"$FREE" "$dir/fill"; fi
"$CLI" "$@" >"$dir/../out" 2>&1
echo "exit=$?"
rm -f "$dir/fill"
cmp -s "$ORIGINAL" "$dir/Labrix/Labrix.ini" && echo "file=same" || echo "file=changed"
after=$(ls -A "$dir/Labrix")
[ "$before" = "$after" ] && echo "folder=same" || echo "folder=$after"
cat "$dir/../out"
)");
        // In the script, the mount is hidden to everyone outside the namespace. A failed mount
        // echoes a marker and exits with 0, so the test can skip instead of fail. The "config
        // list" run before the snapshot lets whatever reading creates count as "before". dd fills
        // the file system until it is full, and truncate then frees FREE bytes. The writer's
        // output goes to "$dir/../out", outside the small file system. The fill file is removed
        // before the comparisons, so cmp and ls have room to work.
        QProcess process;
        auto environment = TestProgram::environment();
        environment.insert(QStringLiteral("ORIGINAL"), files.filePath(QStringLiteral("original.ini")));
        environment.insert(QStringLiteral("CLI"), TestProgram::path(QStringLiteral("corlan-cli")));
        environment.insert(QStringLiteral("FREE"), QString::number(freeBytes));
        process.setProcessEnvironment(environment);
        // unshare -m gives the shell its own mount namespace. The "sh" after the script becomes
        // $0, and the writer's arguments become "$@".
        process.start(unshare, QStringList{QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh")} + arguments);
        QVERIFY(process.waitForFinished(120000));
        const auto report = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        // Only a failed mount skips the row. Any other outcome is judged from the report.
        if (report.startsWith(QLatin1String("mount failed"))) {
            QSKIP("No file system can be mounted here (no private mount namespace).");
        }

        // The settings file must be byte-identical to the original after the writer failed.
        QVERIFY2(report.contains(QLatin1String("file=same")), qPrintable(report));
        QVERIFY2(report.contains(QLatin1String("folder=same")), qPrintable(report));
        // The writer must have exited non-zero and printed its reason.
        QVERIFY2(!report.contains(QLatin1String("exit=0")), qPrintable(report));
        QVERIFY2(report.contains(QLatin1String("[ERROR]")), qPrintable(report));
        // The machine's own folder never saw the small file system.
        QCOMPARE(fileContent(settingsFile()), original);
    }
};

CORLAN_TEST_GUILESS_MAIN(ConfigWritersTest)
#include "test_configwriters.moc"
