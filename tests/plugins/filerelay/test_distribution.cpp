/*
 * Drives the file distribution and file collection features end to end against two running server
 * processes, each started with a temporary home folder of its own so that its workers write there.
 * initTestCase starts the servers, builds a master core, looks up the plug-in and opens one
 * connection to each server. The test functions then share those connections, the core's
 * configuration and the home folders, so later functions see settings and files that earlier ones
 * left. Some functions go through the plug-in's controlFeature or startFeature, while others build
 * FeatureMessages from the Command and Argument numbers to act as a master that sends arbitrary
 * input. Results are checked on disk through content hashes and directory listings, and through
 * the descriptors that worker processes hold open.
 */
#include <QAbstractItemModelTester>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/resource.h>

#include "ComputerControlInterface.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FeatureMessage.h"
#include "FeatureServerProcess.h"
#include "FeatureTestMaster.h"
#include "FileTestHelpers.h"
#include "MasterServerSupport.h"
#include "TestEnvironment.h"

using namespace FileTestHelpers;

namespace
{

// Milliseconds, so 90 s. It limits every QTRY wait and is also the point at which the long-list
// driver gives up and cancels.
constexpr int Timeout = 90000;
// Feature Uids that the messages are addressed to; anyWorkerProcesses also takes them to find the
// workers of each feature.
const Feature::Uid DistributeFilesUid(QStringLiteral("4a70bd5a-fab2-4a4b-a92a-a1e81d2b75ed"));
const Feature::Uid FileCollectUid(QStringLiteral("5a14c971-e93c-457f-97a0-0b8f1058a58e"));

// The protocol's numbers as a master on the wire uses them.
enum class Command {
    // Values are implicit and count from 0 in declaration order, so StartFileRelay is 0 and
    // FinishFileCollection is 7. Inserting or reordering an entry changes the number of every
    // later one on the wire.
    StartFileRelay,
    ContinueFileRelay,
    CancelFileRelay,
    FinishFileRelay,
    OpenTransferFolder,
    StopWorker,
    InitFileCollection,
    FinishFileCollection
};
enum class Argument {
    // Argument keys likewise count from 0, with TransferId as 0 and DestinationDirectory as 11, so
    // this order must stay as it is.
    TransferId,
    FileName,
    DataChunk,
    OpenFileInApplication,
    OverwriteExistingFile,
    Files,
    CollectionId,
    FileSize,
    SourceDirectory,
    FilePattern,
    CollectRecursively,
    DestinationDirectory
};

// A disk of 2 MiB for the transfer that fills it, seen by this process, its servers and their
// workers.
const SmallDisk smallDisk(2 * 1024 * 1024);

// Files below the folder that collection workers hold open, whichever server started them.
QStringList filesHeldByCollectionWorkers(const QString& folder)
{
    // Each entry in /proc/<pid>/fd is a symlink to what the process opened, so reading its target
    // names the held file; this relies on the Linux proc filesystem.
    QStringList held;
    for (const auto pid : FeatureServerProcess::anyWorkerProcesses(FileCollectUid)) {
        const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const auto& fd : descriptors.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            const auto target = QFile::symLinkTarget(descriptors.filePath(fd));
            // The trailing slash keeps a sibling folder whose name merely starts with the same
            // text from matching. Targets that are not paths below the folder, such as pipes or
            // sockets, are skipped.
            if (target.startsWith(folder + QLatin1Char('/'))) {
                held.append(target);
            }
        }
    }
    // Sorted so that callers can compare the result with a sorted expected list, whatever the
    // order of pids or descriptors.
    held.sort();
    return held;
}

}

// Distributions end to end: the master's plug-in in this process, two real corlan-server
// processes whose session workers write into home folders of their own.
class DistributionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_secondServer = std::make_unique<MasterServerSupport::ServerProcess>();
        m_firstServer = std::make_unique<FeatureServerProcess>();
        // Only the first server is checked for being prepared; the second is checked only through
        // its start result below.
        QVERIFY(m_firstServer->isPrepared());
        QVERIFY(m_homes.isValid());
        m_home[0] = m_homes.filePath(QStringLiteral("first"));
        m_home[1] = m_homes.filePath(QStringLiteral("second"));
        QVERIFY(QDir().mkpath(m_home[0]) && QDir().mkpath(m_home[1]));

        // A worker runs with the environment of its server, and so with the server's home.
        const auto home = qgetenv("HOME");
        // Each server is started while HOME names its own folder. HOME is restored before any
        // QVERIFY runs, because a failing QVERIFY returns at once and would otherwise leave this
        // process with a changed HOME.
        qputenv("HOME", QFile::encodeName(m_home[0]));
        const bool firstStarted = m_firstServer->start(FeatureServerProcess::ownUserName());
        qputenv("HOME", QFile::encodeName(m_home[1]));
        const bool secondStarted = m_secondServer->start();
        qputenv("HOME", home);
        QVERIFY(firstStarted);
        QVERIFY(secondStarted);

        m_core = std::make_unique<CorlanCore>(QCoreApplication::instance(), CorlanCore::Component::Master,
                                              QStringLiteral("FileRelayDistributionTest"));
        QVERIFY(m_core->initAuthentication());
        // Provider of DistributeFilesUid; the collection tests later start FileCollectUid through
        // this same provider.
        m_plugin = FeatureTestSupport::provider(*m_core, DistributeFilesUid);
        QVERIFY(m_plugin);

        // Index 0 is the first server, whose home is m_home[0], and index 1 is the second.
        // finishDropsTheWorkersCollections relies on this pairing of indexes.
        m_computers = {connectTo(QStringLiteral("first"), m_firstServer->serverPort()),
                       connectTo(QStringLiteral("second"), m_secondServer->port())};
        for (const auto& computer : std::as_const(m_computers)) {
            QTRY_COMPARE_WITH_TIMEOUT(computer->state(), ComputerControlInterface::State::Connected, Timeout);
        }
    }

    void cleanupTestCase()
    {
        // Connections are dropped first, then the core they were made under, then the server
        // processes they talk to.
        m_computers.clear();
        m_core.reset();
        m_firstServer.reset();
        m_secondServer.reset();
    }

    void filesLandWithTheirContent()
    {
        QTemporaryDir source;
        // An empty file, one of exactly 262144 bytes (the chunk size that this file's raw messages
        // use), one a byte past it, and one just over 10 MiB.
        const QList<qint64> sizes{0, 262144, 262145, 10 * 1024 * 1024 + 1};
        QStringList files;
        QMap<QString, QByteArray> hashes;
        for (int i = 0; i < sizes.size(); ++i) {
            const auto path = source.filePath(QStringLiteral("file-%1.bin").arg(sizes[i]));
            // Each file gets a different fill argument, so a mix-up between names shows up as a
            // hash mismatch.
            QVERIFY(writeFile(path, content(sizes[i], char(i))));
            files.append(path);
            hashes.insert(QFileInfo(path).fileName(), sha256(path));
        }

        // The destination is relative to each student's home. Start is then called with no
        // arguments and no computers, after Initialize has been given both.
        QVERIFY(m_plugin->controlFeature(DistributeFilesUid, FeatureProviderInterface::Operation::Initialize,
                                         {{QStringLiteral("files"), files},
                                          {QStringLiteral("destinationDirectory"), QStringLiteral("Desktop/")}},
                                         m_computers));
        QVERIFY(m_plugin->controlFeature(DistributeFilesUid, FeatureProviderInterface::Operation::Start, {}, {}));

        // Every file is checked in both homes, so each server's worker must have written all four.
        // QTRY keeps polling because files arrive asynchronously.
        for (const auto& home : m_home) {
            for (auto it = hashes.cbegin(); it != hashes.cend(); ++it) {
                const auto received = QDir(home).filePath(QStringLiteral("Desktop/") + it.key());
                QTRY_COMPARE_WITH_TIMEOUT(sha256(received), it.value(), Timeout);
            }
        }
        // The distribution's last message ends the workers.
        QTRY_COMPARE_WITH_TIMEOUT(int(FeatureServerProcess::anyWorkerProcesses(DistributeFilesUid).size()), 0, Timeout);
    }

    // A master that sends whatever it likes: names that try to leave the destination, a link
    // planted at the target, an existing file, a chunk of an unknown transfer.
    void rawMasterWritesNothingOutside()
    {
        // The destination sits two levels down in the sandbox, so ../../x would reach the sandbox
        // itself if it were not contained.
        const auto sandbox = QDir(m_home[0]).filePath(QStringLiteral("sandbox"));
        const auto destination = QDir(sandbox).filePath(QStringLiteral("a/b/destination"));
        QVERIFY(QDir().mkpath(destination));
        const auto outsideTarget = QDir(sandbox).filePath(QStringLiteral("target.txt"));
        QVERIFY(writeFile(outsideTarget, "original target"));
        // The link inside the destination points at target.txt outside it, so following the link
        // on write would change target.txt.
        QVERIFY(QFile::link(outsideTarget, QDir(destination).filePath(QStringLiteral("link.txt"))));
        const auto kept = QDir(destination).filePath(QStringLiteral("keep.txt"));
        QVERIFY(writeFile(kept, "original keep"));
        QVERIFY(!QFile::exists(QStringLiteral("/etc/x")));
        // A map from path to content hash, as its use with sha256Of below shows; any write outside
        // the expected new files changes it.
        const auto before = tree(sandbox);

        const auto& computer = m_computers.constFirst();
        const QStringList names{QStringLiteral("../../x"), QStringLiteral("/etc/x"),  QStringLiteral("a/../../b"),
                                QStringLiteral("..\\..\\y"), QString(),             QStringLiteral(".."),
                                QStringLiteral("link.txt"),  QStringLiteral("keep.txt")};
        for (const auto& name : names) {
            // Only link.txt is sent with overwrite set, so the link is tried with replacement
            // allowed and keep.txt with replacement refused.
            send(computer, name, destination, "evil", name == QLatin1String("link.txt"));
        }
        // A chunk of a transfer nobody announced.
        FeatureMessage stray(DistributeFilesUid, int(Command::ContinueFileRelay));
        stray.setArgument(Argument::TransferId, QUuid::createUuid());
        stray.setArgument(Argument::DataChunk, QByteArray("stray"));
        // This has no start before it, so there is no transfer for the worker to append to and
        // nothing may appear on disk.
        computer->sendFeatureMessage(stray);
        // Messages reach the worker in order: once this file is there, all before it were handled.
        send(computer, QStringLiteral("marker"), destination, "done", false);
        // StopWorker ends the worker after the queued messages; the wait for zero workers below
        // confirms this before the sandbox is read.
        computer->sendFeatureMessage(FeatureMessage(DistributeFilesUid, int(Command::StopWorker)));

        const auto marker = QDir(destination).filePath(QStringLiteral("marker"));
        // 4 is the length of "done", so the marker has both arrived and been written in full.
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(marker).size(), 4, Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(int(FeatureServerProcess::anyWorkerProcesses(DistributeFilesUid).size()), 0, Timeout);

        QVERIFY(!QFile::exists(QStringLiteral("/etc/x")));
        auto after = tree(sandbox);
        // Only these four new files are tolerated: x, b and y, which the traversal and backslash
        // names may leave inside the destination, and the marker. Every other name, the link and
        // keep.txt must leave the rest of the sandbox exactly as it was.
        for (const auto& name : {"x", "b", "y", "marker"}) {
            const auto path = QDir(destination).filePath(QLatin1String(name));
            QVERIFY2(after.contains(path), name);
            after.remove(path);
        }
        QCOMPARE(after, before);
        // Both names that end in x carry the same bytes, so x holds "evil" whichever of them wrote
        // it.
        QCOMPARE(sha256(QDir(destination).filePath(QStringLiteral("x"))), sha256Of("evil"));
    }

    // A distribution that ends without its Finish: the student's earlier file of that name stays
    // byte for byte, nothing appears under the name, and no temporary outlives the next start.
    void interruptionsKeepTheStudentsFile_data()
    {
        QTest::addColumn<QString>("interruption");
        // How many 262144-byte chunks the raw master sends before the interruption.
        QTest::addColumn<int>("chunks");
        QTest::newRow("cancel after overwrite") << QStringLiteral("cancel") << 2;
        QTest::newRow("connection closed after 2 chunks") << QStringLiteral("close") << 2;
        QTest::newRow("worker killed") << QStringLiteral("kill") << 2;
        // Under a 300000-byte file size limit, the first chunk writes 262144 bytes and the second
        // would bring the file to 524288. That write fails, and a third chunk follows in case a
        // write is still attempted.
        QTest::newRow("file size limit") << QStringLiteral("limit") << 3;
        // Ten chunks are 2621440 bytes, more than the 2097152-byte disk even without the
        // 100000-byte essay, so a write runs out of space.
        QTest::newRow("disk full") << QStringLiteral("full") << 10;
    }

    void interruptionsKeepTheStudentsFile()
    {
        QFETCH(QString, interruption);
        QFETCH(int, chunks);

        QString folder = QDir(m_home[0]).filePath(QStringLiteral("Interrupted/") + interruption);
        // Only the full case moves to the small disk. When that disk is not mounted, the row is
        // skipped instead of failing.
        if (interruption == QLatin1String("full")) {
            if (!smallDisk.isMounted()) {
                QSKIP("a small disk of its own needs root and a mount namespace");
            }
            folder = smallDisk.path();
        }
        QVERIFY(QDir().mkpath(folder));
        const auto essay = QDir(folder).filePath(QStringLiteral("essay.txt"));
        QVERIFY(writeFile(essay, content(100000, 'p')));
        // A known mode, so the final check can tell whether the file was replaced or its mode was
        // changed.
        QVERIFY(QFile::setPermissions(essay, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const auto before = sha256(essay);

        // A separate connection per row acts as the master, so clearing it in the close case
        // leaves m_computers untouched.
        auto master = connectTo(QStringLiteral("raw"), m_firstServer->serverPort());
        QTRY_COMPARE_WITH_TIMEOUT(master->state(), ComputerControlInterface::State::Connected, Timeout);
        const auto transferId = QUuid::createUuid();
        FeatureMessage start(DistributeFilesUid, int(Command::StartFileRelay));
        start.setArgument(Argument::TransferId, transferId);
        start.setArgument(Argument::FileName, QStringLiteral("essay.txt"));
        start.setArgument(Argument::OverwriteExistingFile, true);
        start.setArgument(Argument::DestinationDirectory, folder);
        master->sendFeatureMessage(start);
        // A single temporary shows that the start was handled before any chunk goes out; the limit
        // case needs that worker to exist to find its pid.
        QTRY_COMPARE_WITH_TIMEOUT(temporaries(folder).size(), 1, Timeout);

        if (interruption == QLatin1String("limit")) {
            const auto workers = FeatureServerProcess::anyWorkerProcesses(DistributeFilesUid);
            QCOMPARE(workers.size(), 1);
            // Soft RLIMIT_FSIZE is set to 300000 bytes on the worker while the hard limit stays
            // unlimited, so only a file write past that size fails.
            const rlimit limit{300000, RLIM_INFINITY};
            QCOMPARE(::prlimit(pid_t(workers.constFirst()), RLIMIT_FSIZE, &limit, nullptr), 0);
        }
        for (int i = 0; i < chunks; ++i) {
            FeatureMessage chunk(DistributeFilesUid, int(Command::ContinueFileRelay));
            chunk.setArgument(Argument::TransferId, transferId);
            chunk.setArgument(Argument::DataChunk, content(262144, char(i)));
            master->sendFeatureMessage(chunk);
        }
        // Returns the size of the one temporary, or -1 when there are none or several. Comparing
        // the result with a size therefore also proves that exactly one temporary exists.
        const auto temporarySize = [&folder]() {
            const auto names = temporaries(folder);
            return names.size() == 1 ? QFileInfo(QDir(folder).filePath(names.constFirst())).size() : -1;
        };

        if (interruption == QLatin1String("cancel")) {
            // Waiting for 524288 bytes puts both chunks on disk before the cancel, so the cancel
            // has real data to throw away.
            QTRY_COMPARE_WITH_TIMEOUT(temporarySize(), 2 * 262144, Timeout);
            FeatureMessage cancel(DistributeFilesUid, int(Command::CancelFileRelay));
            cancel.setArgument(Argument::TransferId, transferId);
            master->sendFeatureMessage(cancel);
            QTRY_VERIFY_WITH_TIMEOUT(temporaries(folder).isEmpty(), Timeout);
        } else if (interruption == QLatin1String("close")) {
            QTRY_COMPARE_WITH_TIMEOUT(temporarySize(), 2 * 262144, Timeout);
            // Dropping the pointer closes the master's connection while its transfer is still
            // open.
            master.clear();
            // The server tells the worker that the transfer's connection is gone.
            QTRY_VERIFY_WITH_TIMEOUT(temporaries(folder).isEmpty(), Timeout);
        } else if (interruption == QLatin1String("kill")) {
            QTRY_COMPARE_WITH_TIMEOUT(temporarySize(), 2 * 262144, Timeout);
            // SIGKILL gives the worker no chance to clean up, so its temporary stays; the later
            // start in this folder must remove it.
            for (const auto pid : FeatureServerProcess::anyWorkerProcesses(DistributeFilesUid)) {
                ::kill(pid_t(pid), SIGKILL);
            }
            QTRY_VERIFY_WITH_TIMEOUT(FeatureServerProcess::anyWorkerProcesses(DistributeFilesUid).isEmpty(), Timeout);
            QCOMPARE(temporaries(folder).size(), 1);
        } else {
            // The write that fails drops the transfer: its finish puts nothing in place.
            QTRY_VERIFY_WITH_TIMEOUT(temporaries(folder).isEmpty(), Timeout);
            // The finish is sent even after the temporary is gone, to show that it does not put a
            // partial file in place of essay.txt.
            FeatureMessage finish(DistributeFilesUid, int(Command::FinishFileRelay));
            finish.setArgument(Argument::TransferId, transferId);
            finish.setArgument(Argument::FileName, QStringLiteral("essay.txt"));
            master->sendFeatureMessage(finish);
        }
        // Checked right after each interruption, and again after the next start has run in the
        // same folder.
        QCOMPARE(sha256(essay), before);

        // The next start, from another master, into the same folder.
        auto next = connectTo(QStringLiteral("next"), m_firstServer->serverPort());
        QTRY_COMPARE_WITH_TIMEOUT(next->state(), ComputerControlInterface::State::Connected, Timeout);
        master.clear();
        // The marker goes through a new worker started by the next master. Once the marker reads
        // "next", that worker has handled its start in this folder.
        send(next, QStringLiteral("marker.txt"), folder, "next", false);
        next->sendFeatureMessage(FeatureMessage(DistributeFilesUid, int(Command::StopWorker)));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(QDir(folder).filePath(QStringLiteral("marker.txt"))), QByteArray("next"), Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(FeatureServerProcess::anyWorkerProcesses(DistributeFilesUid).isEmpty(), Timeout);

        QCOMPARE(temporaries(folder), QStringList());
        QCOMPARE(sha256(essay), before);
        QCOMPARE(permissions(essay), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // Hidden and system entries are included in the listing, so a leftover temporary with a
        // dot name would also fail this comparison.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 (QStringList{QStringLiteral("essay.txt"), QStringLiteral("marker.txt")}));
        // Both files are removed so that the folder, including the shared small disk in the full
        // case, holds nothing from this row.
        QVERIFY(QFile::remove(QDir(folder).filePath(QStringLiteral("marker.txt"))));
        QVERIFY(QFile::remove(essay));
    }

    // Two masters send a file each to one student at the same time, chunk for chunk; the second
    // also tries to cancel the first one's transfer. Both files land whole, with the mode the
    // replaced one had. Two files for the same new name: the first finish wins, the other is
    // refused whole.
    void twoMastersInterleave()
    {
        const auto folder = QDir(m_home[0]).filePath(QStringLiteral("Interleaved"));
        QVERIFY(QDir().mkpath(folder));
        const auto replaced = QDir(folder).filePath(QStringLiteral("a.bin"));
        QVERIFY(writeFile(replaced, "old"));
        // A distinctive mode that the replacing a.bin must carry over.
        QVERIFY(QFile::setPermissions(replaced, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));

        ComputerControlInterface::Pointer masters[2] = {connectTo(QStringLiteral("a"), m_firstServer->serverPort()),
                                                        connectTo(QStringLiteral("b"), m_firstServer->serverPort())};
        for (const auto& master : masters) {
            QTRY_COMPARE_WITH_TIMEOUT(master->state(), ComputerControlInterface::State::Connected, Timeout);
        }
        // Row 0 sends different names: a.bin replaces the existing file and b.bin is new. Row 1
        // sends same.bin from both masters.
        const QString names[2][2] = {{QStringLiteral("a.bin"), QStringLiteral("b.bin")},
                                     {QStringLiteral("same.bin"), QStringLiteral("same.bin")}};
        for (const auto& pair : names) {
            QUuid ids[2] = {QUuid::createUuid(), QUuid::createUuid()};
            QByteArray data[2] = {content(786432, 'a'), content(786432, 'b')};
            for (int m = 0; m < 2; ++m) {
                FeatureMessage start(DistributeFilesUid, int(Command::StartFileRelay));
                start.setArgument(Argument::TransferId, ids[m]);
                start.setArgument(Argument::FileName, pair[m]);
                // Overwrite is allowed only for a.bin, so in row 1 the finish that comes second
                // finds same.bin already taken and is refused.
                start.setArgument(Argument::OverwriteExistingFile, pair[m] == QLatin1String("a.bin"));
                start.setArgument(Argument::DestinationDirectory, folder);
                masters[m]->sendFeatureMessage(start);
            }
            // masters[1] tries to cancel the transfer of masters[0]; the full hash of pair[0]
            // checked later shows that this cancel had no effect.
            FeatureMessage foreignCancel(DistributeFilesUid, int(Command::CancelFileRelay));
            foreignCancel.setArgument(Argument::TransferId, ids[0]);
            masters[1]->sendFeatureMessage(foreignCancel);
            // Three rounds, each sending one 262144-byte slice per master, a before b, cover all
            // 786432 bytes of each file.
            for (int i = 0; i < 3; ++i) {
                for (int m = 0; m < 2; ++m) {
                    FeatureMessage chunk(DistributeFilesUid, int(Command::ContinueFileRelay));
                    chunk.setArgument(Argument::TransferId, ids[m]);
                    chunk.setArgument(Argument::DataChunk, data[m].mid(i * 262144, 262144));
                    masters[m]->sendFeatureMessage(chunk);
                }
            }
            for (int m = 0; m < 2; ++m) {
                FeatureMessage finish(DistributeFilesUid, int(Command::FinishFileRelay));
                finish.setArgument(Argument::TransferId, ids[m]);
                finish.setArgument(Argument::FileName, pair[m]);
                masters[m]->sendFeatureMessage(finish);
            }
            if (pair[0] != pair[1]) {
                // Both files must land whole with their own data despite the interleaving and the
                // foreign cancel.
                QTRY_COMPARE_WITH_TIMEOUT(sha256(QDir(folder).filePath(pair[0])), sha256Of(data[0]), Timeout);
                QTRY_COMPARE_WITH_TIMEOUT(sha256(QDir(folder).filePath(pair[1])), sha256Of(data[1]), Timeout);
                QCOMPARE(permissions(replaced),
                         QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
            } else {
                const auto same = QDir(folder).filePath(pair[0]);
                // Either master may win same.bin. The wait requires the full size and no
                // temporaries left; the hash check then shows the content is one sender's whole
                // file, not a mix of both.
                QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(same).size() == 786432 && temporaries(folder).isEmpty(), Timeout);
                const auto hash = sha256(same);
                QVERIFY(hash == sha256Of(data[0]) || hash == sha256Of(data[1]));
            }
        }
        for (const auto& master : masters) {
            // StopWorker goes over both connections, ending the workers that each master started.
            master->sendFeatureMessage(FeatureMessage(DistributeFilesUid, int(Command::StopWorker)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(FeatureServerProcess::anyWorkerProcesses(DistributeFilesUid).isEmpty(), Timeout);
        QCOMPARE(temporaries(folder), QStringList());
        // Exactly three names remain, so the refused same.bin left no file under any other name.
        QCOMPARE(QDir(folder).entryList(QDir::Files), (QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin"),
                                                                    QStringLiteral("same.bin")}));
    }

    // Files of both students' fixture folders, collected through the dialog into one output
    // directory, prefixed with the user's last name.
    void collectionThroughTheDialog()
    {
        QMap<QString, QByteArray> fixtures;
        for (int i = 0; i < 2; ++i) {
            const QDir fixture(QDir(m_home[i]).filePath(QStringLiteral("Fixture")));
            QVERIFY(QDir().mkpath(fixture.filePath(QStringLiteral("subfolder"))));
            for (const auto* name : {"report.docx", "notes.pdf", "app.desktop", "backlnk.txt", "subfolder/inner.docx"}) {
                // Each file's content is its name plus the student's digit, so all four collected
                // files hash differently.
                QVERIFY(writeFile(fixture.filePath(QLatin1String(name)), QByteArray(name) + char('0' + i)));
            }
            // Only the files the pattern matches at the top level are expected, keyed so that the
            // two students' copies stay apart.
            fixtures.insert(QStringLiteral("report.docx") + QString::number(i), QByteArray("report.docx") + char('0' + i));
            fixtures.insert(QStringLiteral("notes.pdf") + QString::number(i), QByteArray("notes.pdf") + char('0' + i));
        }
        QTemporaryDir output;
        auto* configuration = m_core->configuration();
        const auto section = QStringLiteral("FileRelay");
        configuration->setValue(QStringLiteral("CollectedFilesDestinationDirectory"), output.path(), section);
        // These settings go into the shared core's configuration and stay there for the later test
        // functions.
        configuration->setValue(QStringLiteral("CollectedFilesGroupingMode"), 1, section);
        configuration->setValue(QStringLiteral("CollectedFilesGroupingAttibute1"), 4, section);

        for (const auto& computer : std::as_const(m_computers)) {
            QTRY_VERIFY_WITH_TIMEOUT(!computer->userLoginName().isEmpty(), Timeout);
        }
        const auto parts = CorlanCore::stripDomain(m_computers.constFirst()->userFullName()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The last space-separated word of the first computer's full name, plus an underscore, is
        // the prefix expected on all four files; an empty name gives no prefix.
        const auto prefix = parts.isEmpty() ? QString() : parts.constLast() + QLatin1Char('_');

        std::unique_ptr<QAbstractItemModelTester> tester;
        bool started = false;
        bool closed = false;
        // The slot runs every 50 ms while startFeature shows the modal dialog, so it drives the
        // dialog from inside the dialog's event loop.
        QTimer driver;
        connect(&driver, &QTimer::timeout, this, [&]() {
            auto* dialog = QApplication::activeModalWidget();
            // Polls that fire before the dialog is up, or while another modal widget is active, do
            // nothing.
            if (!dialog || dialog->objectName() != QLatin1String("FileCollectDialog")) {
                return;
            }
            auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            if (!started) {
                started = true;
                // The tester checks the tree's model for consistency while rows arrive, until it
                // is reset after the dialog has closed.
                tester = std::make_unique<QAbstractItemModelTester>(
                    dialog->findChild<QTreeView*>(QStringLiteral("collectionsTreeView"))->model());
                dialog->findChild<QLineEdit*>(QStringLiteral("sourceDirectoryEdit"))->setText(QStringLiteral("Fixture"));
                dialog->findChild<QLineEdit*>(QStringLiteral("filePatternEdit"))->setText(QStringLiteral("*.docx;*.pdf"));
                // Ok starts the collection; the Open button appearing later is taken to mean the
                // collection has finished.
                buttons->button(QDialogButtonBox::Ok)->click();
            } else if (buttons->button(QDialogButtonBox::Open) && !closed) {
                closed = true;
                buttons->button(QDialogButtonBox::Close)->click();
            }
        });
        driver.start(50);
        FeatureTestMaster master;
        QVERIFY(m_plugin->startFeature(master, Feature(QStringLiteral("FileCollect"), Feature::Flag::Action, FileCollectUid,
                                                       {}, {}, {}, {}, {}),
                                       m_computers));
        driver.stop();
        QVERIFY(closed);
        tester.reset();

        auto collected = tree(output.path());
        // report.docx and notes.pdf of each student. app.desktop and backlnk.txt do not match the
        // pattern, and subfolder/inner.docx is not collected.
        QCOMPARE(collected.size(), 4);
        QStringList names;
        QList<QByteArray> hashes;
        for (auto it = collected.cbegin(); it != collected.cend(); ++it) {
            names.append(QFileInfo(it.key()).fileName());
            hashes.append(it.value());
        }
        // tree yields paths in sorted order, and a space sorts before a dot, so "notes (2).pdf"
        // comes before "notes.pdf". The second file of a name gets the " (2)" suffix.
        QCOMPARE(names, (QStringList{prefix + QStringLiteral("notes (2).pdf"), prefix + QStringLiteral("notes.pdf"),
                                     prefix + QStringLiteral("report (2).docx"), prefix + QStringLiteral("report.docx")}));
        QList<QByteArray> expected;
        for (const auto& data : std::as_const(fixtures)) {
            expected.append(sha256Of(data));
        }
        // Hashes are compared as sorted lists because the test does not fix which student's file
        // receives the suffix.
        std::sort(hashes.begin(), hashes.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(hashes, expected);
    }

    // A master that opens a collection on each student and then finishes it: both real workers
    // hold the file they were asked for until FinishFileCollection drops their collection.
    void finishDropsTheWorkersCollections()
    {
        // One collection id is used on both workers; each worker holds only the file in its own
        // home.
        const auto collectionId = QUuid::createUuid();
        QStringList expected;
        for (int i = 0; i < 2; ++i) {
            const auto source = QDir(m_home[i]).filePath(QStringLiteral("Held"));
            QVERIFY(QDir().mkpath(source));
            QVERIFY(writeFile(QDir(source).filePath(QStringLiteral("essay.docx")), content(100000, char(i))));
            expected.append(QDir(source).filePath(QStringLiteral("essay.docx")));
        }
        // Sorted to match the order that filesHeldByCollectionWorkers returns.
        expected.sort();
        for (int i = 0; i < 2; ++i) {
            FeatureMessage init(FileCollectUid, int(Command::InitFileCollection));
            init.setArgument(Argument::CollectionId, collectionId);
            init.setArgument(Argument::SourceDirectory, QDir(m_home[i]).filePath(QStringLiteral("Held")));
            init.setArgument(Argument::FilePattern, QStringLiteral("*.docx"));
            init.setArgument(Argument::CollectRecursively, false);
            m_computers[i]->sendFeatureMessage(init);
            FeatureMessage start(FileCollectUid, int(Command::StartFileRelay));
            start.setArgument(Argument::CollectionId, collectionId);
            m_computers[i]->sendFeatureMessage(start);
        }
        // Both sorted paths appearing shows that each worker has opened its file and is holding
        // it.
        QTRY_COMPARE_WITH_TIMEOUT(filesHeldByCollectionWorkers(m_homes.path()), expected, Timeout);

        for (const auto& computer : std::as_const(m_computers)) {
            FeatureMessage finish(FileCollectUid, int(Command::FinishFileCollection));
            finish.setArgument(Argument::CollectionId, collectionId);
            computer->sendFeatureMessage(finish);
        }
        // The finish must make both workers close the file they were holding.
        QTRY_COMPARE_WITH_TIMEOUT(filesHeldByCollectionWorkers(m_homes.path()), QStringList(), Timeout);
    }

    // 5000 files on each student: the whole list reaches the teacher's tree, and cancelling ends
    // the collection on both.
    void longFileListsReachTheTeacher()
    {
        constexpr int FileCount = 5000;
        for (const auto& home : m_home) {
            const QDir many(QDir(home).filePath(QStringLiteral("Many")));
            QVERIFY(QDir().mkpath(many.path()));
            for (int i = 0; i < FileCount; ++i) {
                // Zero-padded names, from exercise-0000.txt to exercise-4999.txt.
                QVERIFY(writeFile(many.filePath(QStringLiteral("exercise-%1.txt").arg(i, 4, 10, QLatin1Char('0'))),
                                  QByteArray::number(i)));
            }
        }
        QTemporaryDir output;
        // Only the destination is set here; the grouping values from collectionThroughTheDialog
        // are still in the configuration.
        m_core->configuration()->setValue(QStringLiteral("CollectedFilesDestinationDirectory"), output.path(),
                                          QStringLiteral("FileRelay"));

        QList<int> listed;
        bool started = false;
        bool cancelled = false;
        bool closed = false;
        QElapsedTimer waiting;
        waiting.start();
        QTimer driver;
        connect(&driver, &QTimer::timeout, this, [&]() {
            auto* dialog = QApplication::activeModalWidget();
            if (!dialog || dialog->objectName() != QLatin1String("FileCollectDialog")) {
                return;
            }
            auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
            auto* model = dialog->findChild<QTreeView*>(QStringLiteral("collectionsTreeView"))->model();
            // Lists that never arrive fail the comparison below rather than hang the dialog.
            if (started && !cancelled && waiting.elapsed() > Timeout) {
                cancelled = true;
                buttons->button(QDialogButtonBox::Cancel)->click();
                return;
            }
            if (!started) {
                started = true;
                dialog->findChild<QLineEdit*>(QStringLiteral("sourceDirectoryEdit"))->setText(QStringLiteral("Many"));
                dialog->findChild<QLineEdit*>(QStringLiteral("filePatternEdit"))->setText(QStringLiteral("*.txt"));
                buttons->button(QDialogButtonBox::Ok)->click();
                return;
            }
            // Counts are taken at the first poll where both students' rows have any children, so
            // the expected 5000 each holds only if each list reaches the tree all at once.
            if (!cancelled && model->rowCount() == 2 && model->rowCount(model->index(0, 0)) > 0 &&
                model->rowCount(model->index(1, 0)) > 0) {
                cancelled = true;
                listed = {model->rowCount(model->index(0, 0)), model->rowCount(model->index(1, 0))};
                buttons->button(QDialogButtonBox::Cancel)->click();
                return;
            }
            // Close is clicked only once it is present after the cancel.
            if (cancelled && !closed && buttons->button(QDialogButtonBox::Close)) {
                closed = true;
                buttons->button(QDialogButtonBox::Close)->click();
            }
        });
        driver.start(50);
        FeatureTestMaster master;
        QVERIFY(m_plugin->startFeature(master, Feature(QStringLiteral("FileCollect"), Feature::Flag::Action, FileCollectUid,
                                                       {}, {}, {}, {}, {}),
                                       m_computers));
        driver.stop();
        QVERIFY(cancelled);
        QVERIFY(closed);
        // Both lists must be complete, and the cancel must have come from the list check, not from
        // the timeout branch.
        QCOMPARE(listed, (QList<int>{FileCount, FileCount}));
        // Both workers dropped the collection with whatever file they had open.
        QTRY_COMPARE_WITH_TIMEOUT(filesHeldByCollectionWorkers(m_homes.path()), QStringList(), Timeout);
    }

private:
    // Sends one whole transfer in a single chunk: a start with the name, overwrite flag and
    // destination, then the data, then a finish that repeats the name and asks for the file to be
    // opened. The three messages go out in this order on one connection; nothing here waits, so
    // callers check the result on disk.
    static void send(const ComputerControlInterface::Pointer& computer, const QString& name, const QString& destination,
                     const QByteArray& data, bool overwrite)
    {
        const auto transferId = QUuid::createUuid();
        FeatureMessage start(DistributeFilesUid, int(Command::StartFileRelay));
        start.setArgument(Argument::TransferId, transferId);
        start.setArgument(Argument::FileName, name);
        start.setArgument(Argument::OverwriteExistingFile, overwrite);
        start.setArgument(Argument::DestinationDirectory, destination);
        FeatureMessage chunk(DistributeFilesUid, int(Command::ContinueFileRelay));
        chunk.setArgument(Argument::TransferId, transferId);
        chunk.setArgument(Argument::DataChunk, data);
        FeatureMessage finish(DistributeFilesUid, int(Command::FinishFileRelay));
        finish.setArgument(Argument::TransferId, transferId);
        finish.setArgument(Argument::FileName, name);
        finish.setArgument(Argument::OpenFileInApplication, true);
        for (const auto& message : {start, chunk, finish}) {
            computer->sendFeatureMessage(message);
        }
    }

    ComputerControlInterface::Pointer connectTo(const QString& name, quint16 port)
    {
        ComputerControlInterface::Pointer computer(
            new ComputerControlInterface(Computer({}, name, QStringLiteral("127.0.0.1")), port));
        // start returns before the connection is up, so every caller waits for Connected itself.
        computer->start({}, ComputerControlInterface::UpdateMode::MessagesOnly);
        return computer;
    }

    // Parent of both home folders; its path is what filesHeldByCollectionWorkers searches, which
    // covers the workers of both servers.
    QTemporaryDir m_homes;
    QString m_home[2];
    std::unique_ptr<MasterServerSupport::ServerProcess> m_secondServer;
    std::unique_ptr<FeatureServerProcess> m_firstServer;
    std::unique_ptr<CorlanCore> m_core;
    FeatureProviderInterface* m_plugin{nullptr};
    // Filled in initTestCase and shared by every test function.
    ComputerControlInterfaceList m_computers;
};

CORLAN_TEST_MAIN(DistributionTest)

#include "test_distribution.moc"
