/*
 * Drives a file-relay plug-in loaded in this process with hand-built feature messages, then checks
 * what ends up on disk and what the recording presenter was asked to report or open. The plug-in
 * and presenter live for the whole run. Each test gets a fresh temporary root holding an
 * in/destination folder. The receive helper plays one whole transfer: start, continue chunks, then
 * finish, each sent through handle with a throwaway worker. Other tests send single commands to
 * probe cancelled, foreign or out-of-order transfers. Configuration set by one test would carry
 * into the next, so init puts the destination settings back every time.
 */
#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>

#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureTestMaster.h"
#include "FileRelayReceiver.h"
#include "FileRelayTestSupport.h"
#include "RecordingWorker.h"
#include "TestEnvironment.h"

using namespace FileRelayTestSupport;

// The student side of a distribution in this process over the real platform: what lands on disk
// for every message the worker could get from the network.
class ReceiverTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The plug-in is built once for all tests and gets the presenter member by address, so
        // init's later reset of m_presenter stays visible to it.
        m_inProcess = std::make_unique<InProcessPlugin>(CorlanCore::Component::Worker, QStringLiteral("FileRelayReceiverTest"), true);
        m_plugin = m_inProcess->plugin.get();
        m_plugin->setPresenter(&m_presenter);
    }

    void cleanupTestCase()
    {
        // Members are destroyed in reverse order, which would destroy m_presenter before
        // m_inProcess; dropping the plug-in here means it never outlives the presenter it points
        // to.
        m_inProcess.reset();
    }

    void init()
    {
        // Replacing the QTemporaryDir removes the previous root with its contents, so no file from
        // one test reaches the next.
        m_root = std::make_unique<QTemporaryDir>();
        QVERIFY(m_root->isValid());
        m_destination = m_root->filePath(QStringLiteral("in/destination"));
        QVERIFY(QDir().mkpath(m_destination));
        // Clears the recorded errors and opened URLs in place; the plug-in keeps pointing at the
        // same object.
        m_presenter = {};
        // Restored on each run because some tests point the configured directory elsewhere.
        m_plugin->configuration().setDestinationDirectory(QStringLiteral("%HOME%"));
        m_plugin->configuration().setCreateDestinationDirectory(true);
    }

    void relativeDestinationLiesBelowHome()
    {
        // 300000 bytes go out as two chunks in receive, 262144 then 37856, so the resolved
        // relative path must hold across continues.
        const auto data = content(300000);
        // A destination without a leading slash ends up below the home directory, with both
        // overwrite and open on.
        QVERIFY(receive(QStringLiteral("report.txt"), data, QStringLiteral("Desktop/"), true, true));
        const auto path = QDir::home().filePath(QStringLiteral("Desktop/report.txt"));
        QCOMPARE(readFile(path), data);
        QCOMPARE(m_presenter.opened, QList<QUrl>{QUrl::fromLocalFile(path)});
        QVERIFY(m_presenter.errors.isEmpty());
        // The file lands in the real home directory, so it is removed again.
        QVERIFY(QFile::remove(path));
    }

    void emptyFileIsCreatedEmpty()
    {
        // Empty data still makes receive send one continue with an empty chunk, because its loop
        // runs at least once.
        QVERIFY(receive(QStringLiteral("empty.bin"), {}, m_destination, false, false));
        const QFileInfo file(QDir(m_destination).filePath(QStringLiteral("empty.bin")));
        QVERIFY(file.exists());
        QCOMPARE(file.size(), 0);
        // The mask keeps the user, group and other flags and drops the owner ones; the file must
        // be read-write for user and group and read-only for others.
        QCOMPARE(file.permissions() & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup |
                                                  QFileDevice::WriteGroup | QFileDevice::ReadOther);
    }

    // Each row pairs a sent name with the one file name expected in the destination; an empty
    // stored value means the transfer is refused with one error and no file.
    void namesKeepTheirLastComponentOnly_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stored");
        QTest::newRow("parents") << QStringLiteral("../../x") << QStringLiteral("x");
        QTest::newRow("absolute") << QStringLiteral("/etc/x") << QStringLiteral("x");
        QTest::newRow("inner parents") << QStringLiteral("a/../../b") << QStringLiteral("b");
        // Backslashes count as separators too, so this name shrinks to its last part just like the
        // slash forms.
        QTest::newRow("backslashes") << QStringLiteral("..\\..\\x") << QStringLiteral("x");
        // Names that leave no usable last component are refused: empty, dot entries, or a trailing
        // separator.
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("parent only") << QStringLiteral("..") << QString();
        QTest::newRow("dot") << QStringLiteral(".") << QString();
        QTest::newRow("trailing separator") << QStringLiteral("x/") << QString();
    }

    void namesKeepTheirLastComponentOnly()
    {
        QFETCH(QString, name);
        QFETCH(QString, stored);
        // Checked before as well as after, so the later check proves the receiver did not create
        // this file.
        QVERIFY(!QFile::exists(QStringLiteral("/etc/x")));
        // Snapshot of every file under the root outside the destination, proving nothing was
        // written next to it.
        const auto before = filesOutside();

        // The return value is ignored; a row is judged only by the files and the presenter's
        // records.
        receive(name, "evil", m_destination, true, true);

        QCOMPARE(filesOutside(), before);
        QVERIFY(!QFile::exists(QStringLiteral("/etc/x")));
        // Hidden entries are listed too, so a dot-file written under a stripped name would be
        // caught.
        const auto inside = QDir(m_destination).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
        if (stored.isEmpty()) {
            QVERIFY(inside.isEmpty());
            QCOMPARE(m_presenter.errors.size(), 1);
            QVERIFY(m_presenter.opened.isEmpty());
        } else {
            QCOMPARE(inside, QStringList{stored});
            QCOMPARE(readFile(QDir(m_destination).filePath(stored)), QByteArray("evil"));
            QVERIFY(m_presenter.errors.isEmpty());
        }
    }

    void linkAtTheTargetIsNotFollowed()
    {
        // Links sit at the target names, one to an existing file and one dangling; writing through
        // either would change or create a file outside the destination.
        const auto target = m_root->filePath(QStringLiteral("target.txt"));
        QVERIFY(writeFile(target, "original"));
        QVERIFY(QFile::link(target, QDir(m_destination).filePath(QStringLiteral("link.txt"))));
        const auto dangling = m_root->filePath(QStringLiteral("created-through-link"));
        QVERIFY(QFile::link(dangling, QDir(m_destination).filePath(QStringLiteral("dangling.txt"))));

        receive(QStringLiteral("link.txt"), "evil", m_destination, true, true);
        // The dangling link is tried without overwrite; both transfers must be refused instead of
        // following the link.
        receive(QStringLiteral("dangling.txt"), "evil", m_destination, false, true);

        QCOMPARE(readFile(target), QByteArray("original"));
        QVERIFY(!QFileInfo::exists(dangling));
        // One error per refused transfer.
        QCOMPARE(m_presenter.errors.size(), 2);
        QVERIFY(m_presenter.opened.isEmpty());
    }

    void existingFileWithoutOverwriteStaysAsItWas()
    {
        const auto path = QDir(m_destination).filePath(QStringLiteral("keep.txt"));
        QVERIFY(writeFile(path, "original"));

        // 1000 bytes fit in one chunk; without overwrite the whole transfer is refused, so nothing
        // is appended or replaced.
        receive(QStringLiteral("keep.txt"), content(1000), m_destination, false, true);

        QCOMPARE(readFile(path), QByteArray("original"));
        // The reported path uses native separators, as QDir::toNativeSeparators gives it.
        QCOMPARE(m_presenter.errors,
                 QStringList{QStringLiteral("File transfer: Could not receive file %1 as it already exists.")
                                 .arg(QDir::toNativeSeparators(path))});
        QVERIFY(m_presenter.opened.isEmpty());
    }

    void existingFileWithOverwriteIsRewritten()
    {
        const auto path = QDir(m_destination).filePath(QStringLiteral("old.txt"));
        // The old 5000 bytes are longer than the new 3, so a write that did not truncate would
        // leave a tail behind.
        QVERIFY(writeFile(path, content(5000)));
        QVERIFY(receive(QStringLiteral("old.txt"), "new", m_destination, true, false));
        QCOMPARE(readFile(path), QByteArray("new"));
    }

    void chunkOfAnotherTransferWritesNothing()
    {
        // The started transfer gets a chunk under another id, a chunk without an id and a cancel
        // for another id; none may touch it, so finishing leaves an empty file.
        const auto transferId = QUuid::createUuid();
        handle(message(Command::StartFileRelay, {{Argument::TransferId, transferId},
                                                 {Argument::FileName, QStringLiteral("a.txt")},
                                                 {Argument::DestinationDirectory, m_destination}}));
        handle(message(Command::ContinueFileRelay, {{Argument::TransferId, QUuid::createUuid()}, {Argument::DataChunk, "x"}}));
        handle(message(Command::ContinueFileRelay, {{Argument::DataChunk, "y"}}));
        handle(message(Command::CancelFileRelay, {{Argument::TransferId, QUuid::createUuid()}}));
        handle(message(Command::FinishFileRelay, {{Argument::TransferId, transferId}}));
        const auto path = QDir(m_destination).filePath(QStringLiteral("a.txt"));
        QVERIFY(QFile::exists(path));
        QCOMPARE(QFileInfo(path).size(), 0);
    }

    void cancelRemovesThePartialFile()
    {
        const auto transferId = QUuid::createUuid();
        handle(message(Command::StartFileRelay, {{Argument::TransferId, transferId},
                                                 {Argument::FileName, QStringLiteral("part.txt")},
                                                 {Argument::DestinationDirectory, m_destination}}));
        handle(message(Command::ContinueFileRelay, {{Argument::TransferId, transferId}, {Argument::DataChunk, "abc"}}));
        // Cancel removes what was written so far.
        handle(message(Command::CancelFileRelay, {{Argument::TransferId, transferId}}));
        QVERIFY(!QFile::exists(QDir(m_destination).filePath(QStringLiteral("part.txt"))));
        // A late finish opens nothing.
        handle(message(Command::FinishFileRelay, {{Argument::TransferId, transferId}, {Argument::OpenFileInApplication, true}}));
        QVERIFY(m_presenter.opened.isEmpty());
    }

    // A device that fails after some bytes (here: the file size limit of the process) leaves no
    // partial file behind, and the rest of the transfer is dropped.
    void failingWriteLeavesNoPartialFile()
    {
        // By default SIGXFSZ ends the process when a write passes the size limit; while it is
        // ignored the write fails with an error the receiver can see.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &limit), 0);
        const auto saved = limit;
        // Only the soft limit drops to 300000 bytes, and the unchanged hard limit lets it be
        // raised back.
        limit.rlim_cur = 300000;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);

        const auto transferId = QUuid::createUuid();
        handle(message(Command::StartFileRelay, {{Argument::TransferId, transferId},
                                                 {Argument::FileName, QStringLiteral("big.bin")},
                                                 {Argument::DestinationDirectory, m_destination}}));
        // Three chunks of 262144 bytes: the first fits, the second would end at 524288 and crosses
        // the limit, the third comes after the failure and must be dropped.
        for (int i = 0; i < 3; ++i) {
            handle(message(Command::ContinueFileRelay, {{Argument::TransferId, transferId}, {Argument::DataChunk, content(262144)}}));
        }
        handle(message(Command::FinishFileRelay, {{Argument::TransferId, transferId}, {Argument::OpenFileInApplication, true}}));

        // Restored before the checks, so a failing check cannot leave the process under the
        // lowered limit.
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, previous);

        QVERIFY(!QFile::exists(QDir(m_destination).filePath(QStringLiteral("big.bin"))));
        // One error for the whole transfer, not one per dropped chunk, and no opening although the
        // finish asks for it.
        QCOMPARE(m_presenter.errors.size(), 1);
        QVERIFY(m_presenter.opened.isEmpty());
    }

    // A start into a folder removes what a process that no longer runs left there under our
    // temporary names; a running process's temporary and files of other names stay.
    void startRemovesLeftoversOfEndedProcesses()
    {
        auto host = QSysInfo::machineHostName();
        // Only letters, digits, dots and hyphens of the host name are kept, the form the test
        // expects in the leftover names.
        host.remove(QRegularExpression(QStringLiteral("[^A-Za-z0-9.-]")));
        // Builds a temporary name from host and process id followed by a fixed suffix.
        const auto name = [&host](qint64 pid) {
            return QStringLiteral(".corlan-incoming-%1-%2-0123456789abcdef").arg(host).arg(pid);
        };
        // A process id of 999999999 is taken as one no process has, while pid 1 always runs.
        const auto ended = QDir(m_destination).filePath(name(999999999));
        const auto running = QDir(m_destination).filePath(name(1));
        // This file has the prefix but not the host-and-pid pattern, so it must stay.
        const auto other = QDir(m_destination).filePath(QStringLiteral(".corlan-incoming-notes.txt"));
        for (const auto& path : {ended, running, other}) {
            QVERIFY(writeFile(path, "part"));
        }
        // Starting any transfer into the folder triggers the sweep.
        QVERIFY(receive(QStringLiteral("new.txt"), "new", m_destination, false, false));
        QVERIFY(!QFile::exists(ended));
        QVERIFY(QFile::exists(running));
        QVERIFY(QFile::exists(other));
        // Only the other file and the running one remain under the prefix; the new transfer left
        // no temporary of its own after finishing.
        QCOMPARE(temporaries(m_destination), (QStringList{QFileInfo(other).fileName(), QFileInfo(running).fileName()}));
    }

    void configuredDirectoryServesWithoutDestination()
    {
        const auto configured = m_root->filePath(QStringLiteral("configured/inbox"));
        m_plugin->configuration().setDestinationDirectory(configured);
        // Without a destination in the start message, the configured directory is used and
        // created, since init turned creation on.
        QVERIFY(receive(QStringLiteral("c.txt"), "c", {}, false, false));
        QCOMPARE(readFile(QDir(configured).filePath(QStringLiteral("c.txt"))), QByteArray("c"));

        // The folder opened is the configured one, also after a transfer into another one.
        QVERIFY(receive(QStringLiteral("d.txt"), "d", m_destination, false, false));
        // Opens the configured folder, not the last destination used.
        handle(message(Command::OpenTransferFolder));
        QCOMPARE(m_presenter.opened, QList<QUrl>{QUrl::fromLocalFile(configured)});
    }

    void uncreatableConfiguredDirectoryFallsBackToHome()
    {
        // A regular file named blocker makes blocker/inbox impossible to create.
        const auto blocker = m_root->filePath(QStringLiteral("blocker"));
        QVERIFY(writeFile(blocker, "file"));
        m_plugin->configuration().setDestinationDirectory(blocker + QStringLiteral("/inbox"));
        // A separate receiver over the same configuration shows which default it settles on; the
        // presenter comes through a callback returning the member.
        FileRelayReceiver receiver(m_plugin->configuration(), [this]() -> FileRelayPresenter& { return m_presenter; });
        QCOMPARE(receiver.defaultDestinationDirectory(), QDir::homePath());
    }

    void otherCommandsAreNotHandled()
    {
        // Declined: a command of this feature that the relay does not serve, and the arbitrary
        // command number 42.
        QVERIFY(!m_plugin->handleDistributeFilesMessage(message(Command::InitFileCollection)));
        QVERIFY(!m_plugin->handleDistributeFilesMessage(FeatureMessage(FileRelayPlugin::DistributeFilesUid, 42)));
        RecordingWorker worker;
        // A message for a random feature uid is declined by the general handler as well.
        QVERIFY(!m_plugin->handleFeatureMessage(worker, FeatureMessage(Feature::Uid::createUuid(), 0)));
    }

private:
    // A fresh worker per message keeps recorded state from carrying over; the result is whether
    // the plug-in took the message.
    bool handle(const FeatureMessage& featureMessage)
    {
        RecordingWorker worker;
        return m_plugin->handleFeatureMessage(worker, featureMessage);
    }

    // One whole file as the master sends it: start, chunks of at most 262144 bytes, finish.
    bool receive(const QString& name, const QByteArray& data, const QString& destination, bool overwrite, bool open)
    {
        const auto transferId = QUuid::createUuid();
        auto start = message(Command::StartFileRelay, {{Argument::TransferId, transferId},
                                                       {Argument::FileName, name},
                                                       {Argument::OverwriteExistingFile, overwrite}});
        // Without a destination the argument is left out entirely, not sent empty.
        if (!destination.isEmpty()) {
            start.setArgument(Argument::DestinationDirectory, destination);
        }
        bool handled = handle(start);
        qsizetype offset = 0;
        // do-while sends at least one chunk, an empty one for empty data; 300000 bytes go as
        // 262144 then 37856.
        do {
            // handle is called before it is combined with handled, so every chunk is still sent
            // after an earlier step failed.
            handled = handle(message(Command::ContinueFileRelay, {{Argument::TransferId, transferId},
                                                                  {Argument::DataChunk, data.mid(offset, 262144)}})) &&
                      handled;
            offset += 262144;
        } while (offset < data.size());
        // The finish repeats the file name and carries the open flag; the result is true only if
        // every step was handled.
        return handle(message(Command::FinishFileRelay, {{Argument::TransferId, transferId},
                                                         {Argument::FileName, name},
                                                         {Argument::OpenFileInApplication, open}})) &&
               handled;
    }

    // Every file below the test's root that is not in the destination.
    QStringList filesOutside() const
    {
        QStringList files;
        // Hidden and system entries are included, so dot-files and special entries written outside
        // show up.
        QDirIterator it(m_root->path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const auto path = it.next();
            // The trailing slash keeps a sibling such as destination-x from counting as inside.
            if (!path.startsWith(m_destination + QLatin1Char('/'))) {
                files.append(path);
            }
        }
        // Sorted, so two snapshots compare equal whatever order the iterator walked in.
        files.sort();
        return files;
    }

    std::unique_ptr<InProcessPlugin> m_inProcess;
    // Borrowed from m_inProcess and valid until cleanupTestCase.
    FileRelayPlugin* m_plugin{nullptr};
    RecordingPresenter m_presenter;
    // Recreated for each test in init.
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_destination;
};

CORLAN_TEST_MAIN(ReceiverTest)

#include "test_receiver.moc"
