/*
 * Tests collecting files from student computers. On the teacher's side, the plugin's
 * FileCollectController runs against ScriptedStudent objects: every message the plugin sends is
 * recorded in m_targets, pumpOne hands the next recorded message to the matching student, and it
 * feeds that student's replies back through handleFeatureMessage; pump repeats this until no
 * message waits. The student's side is driven directly, through FileCollectWorker and through
 * handleFeatureMessage with a RecordingWorker. init resets the shared recorders, students and
 * temporary folder before each test, and initialize stops any earlier collection before it starts
 * a new one.
 */
#include <QAbstractItemModelTester>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDirIterator>
#include <QGroupBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <memory>

#include "ComputerControlInterface.h"
#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "FeatureTestMaster.h"
#include "FileCollectController.h"
#include "FileCollectDialog.h"
#include "FileCollectTreeModel.h"
#include "FileCollectWorker.h"
#include "FileRelayTestSupport.h"
#include "RecordingWorker.h"
#include "TestEnvironment.h"

using namespace FileRelayTestSupport;

namespace
{

using Controller = FileCollectController;
using Attribute = Controller::CollectedFilesGroupingAttribute;
using Grouping = Controller::CollectedFilesGroupingMode;

// Builds a computer at the loopback address with the login and full name that the grouping
// attributes read; the name is what DeviceName yields.
ComputerControlInterface::Pointer computer(const QString& name, const QString& login, const QString& fullName)
{
    ComputerControlInterface::Pointer result(new ComputerControlInterface(Computer({}, name, QStringLiteral("127.0.0.1"))));
    result->setUserInformation(login, fullName);
    return result;
}

// A student computer that answers the teacher's requests from a script of files: each with the
// name and size it reports and the bytes it sends.
struct ScriptedStudent
{
    // One scripted file: the name it is listed and announced under, the bytes it actually sends,
    // and the size it announces, which may differ from the data or be Skipped.
    struct File
    {
        QString name;
        QByteArray data;
        qint64 reportedSize;
    };

    // A reportedSize marking a file that is answered with SkipFileRelay instead of being started;
    // it differs from the -1 a test uses as a negative announced size.
    static constexpr qint64 Skipped = -2;

    QList<File> files;
    // Index of the next file to start; once a file has started it is one past that file, which is
    // why the later steps read files[next - 1].
    int next{0};
    // Created anew for each started file and echoed in its ContinueFileRelay and FinishFileRelay
    // replies.
    QUuid transferId;
    // Bytes of the current file already sent; reset to zero when a file starts.
    qsizetype offset{0};
    // Set once the teacher has sent FinishFileCollection, so tests can check that each computer
    // was told the collection ended.
    bool finishedByTeacher{false};

    // Turns one request from the teacher into the replies of this student; each reply carries the
    // request's collection id and the FileCollectUid feature.
    QList<FeatureMessage> answer(const FeatureMessage& request)
    {
        // Echoing the id the teacher sent ties every reply to the collection the request named.
        const auto collectionId = request.argument(Argument::CollectionId);
        const auto reply = [&](Command command) {
            return message(command, {{Argument::CollectionId, collectionId}}, FileRelayPlugin::FileCollectUid);
        };
        switch (Command(request.command())) {
        // Lists every scripted name, including skipped ones, so a skipped file still shows up as a
        // listed file.
        case Command::InitFileCollection: {
            QStringList names;
            for (const auto& file : std::as_const(files)) {
                names.append(file.name);
            }
            return {reply(Command::InitFileCollection).setArgument(Argument::Files, names)};
        }
        case Command::StartFileRelay:
            // With no file left to start, the student ends its side of the collection.
            if (next >= files.size()) {
                return {reply(Command::FinishFileCollection)};
            }
            // A file the student chose to skip.
            if (files[next].reportedSize == Skipped) {
                ++next;
                return {reply(Command::SkipFileRelay)};
            }
            // A new transfer id per file keeps chunks of one file from being taken for another.
            transferId = QUuid::createUuid();
            offset = 0;
            ++next;
            // next has already moved past the started file, so the name and announced size come
            // from files[next - 1].
            return {reply(Command::StartFileRelay)
                        .setArgument(Argument::TransferId, transferId)
                        .setArgument(Argument::FileName, files[next - 1].name)
                        .setArgument(Argument::FileSize, files[next - 1].reportedSize)};
        // Relies on a StartFileRelay having been answered first, since it reads files[next - 1].
        case Command::ContinueFileRelay: {
            const auto& data = files[next - 1].data;
            // Once all bytes are out, the next request finishes the file: "homework" (8 bytes)
            // goes as "homewo" and "rk", and the third ContinueFileRelay gets FinishFileRelay.
            if (offset >= data.size()) {
                return {reply(Command::FinishFileRelay).setArgument(Argument::TransferId, transferId)};
            }
            // Chunks of at most 6 bytes, whatever size was announced: the 20 bytes of big.bin,
            // announced as 4, go out as 6, 6, 6 and 2.
            const auto chunk = data.mid(offset, 6);
            offset += chunk.size();
            return {reply(Command::ContinueFileRelay).setArgument(Argument::TransferId, transferId).setArgument(Argument::DataChunk, chunk)};
        }
        case Command::FinishFileCollection:
            // The teacher's end of the collection gets no reply.
            finishedByTeacher = true;
            return {};
        default:
            return {};
        }
    }
};

}

// Collecting files: the teacher's controller against scripted student computers, the student's
// side in this process over the real platform, and the dialog with its tree.
class CollectionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // One in-process plugin serves all tests; the plugin sends through m_targets and asks
    // questions through m_presenter, which keep what it sends and asks.
    void initTestCase()
    {
        m_inProcess = std::make_unique<InProcessPlugin>(CorlanCore::Component::Master, QStringLiteral("FileRelayCollectionTest"), true);
        m_plugin = m_inProcess->plugin.get();
        m_plugin->setTargets(&m_targets);
        m_plugin->setPresenter(&m_presenter);
    }

    // Releases the plugin while m_targets and m_presenter, which it points to, still exist;
    // declared first, m_inProcess would otherwise be destroyed after them.
    void cleanupTestCase()
    {
        m_inProcess.reset();
    }

    // Clears what earlier tests recorded; m_handled goes back to zero together with the emptied
    // list of sent messages, or pumpOne would skip new messages.
    void init()
    {
        m_targets = {};
        m_presenter = {};
        m_students.clear();
        m_handled = 0;
        // A fresh temporary folder per test, so the file trees compared in one test hold nothing
        // from another; the output folder inside it is not created here.
        m_root = std::make_unique<QTemporaryDir>();
        m_output = m_root->filePath(QStringLiteral("teacher/collected"));
        auto& configuration = m_plugin->configuration();
        configuration.setCollectedFilesDestinationDirectory(m_output);
        configuration.setCollectionDirectory(Controller::CollectionDirectory::DestinationDirectory);
        configuration.setCollectedFilesGroupingMode(Grouping::None);
        // All three attribute slots go back to None, so a data row that fills fewer slots does not
        // inherit attributes from the row before.
        for (int i = 0; i < 3; ++i) {
            configuration.setCollectedFilesGroupingAttribute(i, Attribute::None);
        }
        // The exclusion patterns the listing test relies on: app.desktop and x.lnk drop out, while
        // backlnk.txt matches neither pattern and stays.
        configuration.setFilesToExcludeFromCollecting(QStringLiteral("*.lnk;*.desktop"));
    }

    // Each row gives a grouping mode, attributes for slots 0 onwards, the user's login and full
    // name, and the expected path relative to the output folder.
    void groupingNamesTheFiles_data()
    {
        QTest::addColumn<int>("grouping");
        QTest::addColumn<QList<int>>("attributes");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("fullName");
        QTest::addColumn<QString>("expected");
        const auto prefix = int(Grouping::PrefixFilenames);
        // From "First Middle Last" the last part is "Last", which prefixes the file name with an
        // underscore.
        QTest::newRow("last part") << prefix << QList<int>{int(Attribute::LastPartOfUserName)} << QStringLiteral("fml")
                                   << QStringLiteral("First Middle Last") << QStringLiteral("Last_report.docx");
        QTest::newRow("subdirectory") << int(Grouping::CreateSubdirectories) << QList<int>{int(Attribute::LastPartOfUserName)}
                                      << QStringLiteral("fml") << QStringLiteral("First Middle Last")
                                      << QStringLiteral("Last/report.docx");
        // The first part keeps every word but the last, "First Middle", and the device name PC07
        // follows it as a second prefix.
        QTest::newRow("first part and device")
            << prefix << QList<int>{int(Attribute::FirstPartOfUserName), int(Attribute::DeviceName)} << QStringLiteral("fml")
            << QStringLiteral("First Middle Last") << QStringLiteral("First Middle_PC07_report.docx");
        // With a one-word full name the first part is empty, yet its empty segment still adds a
        // leading underscore: "_Single_report.docx".
        QTest::newRow("one word") << prefix
                                  << QList<int>{int(Attribute::FirstPartOfUserName), int(Attribute::LastPartOfUserName)}
                                  << QStringLiteral("s") << QStringLiteral("Single") << QStringLiteral("_Single_report.docx");
        // Only the part of a login after the domain and backslash is used.
        QTest::newRow("domain") << prefix << QList<int>{int(Attribute::UserLoginName)} << QStringLiteral("DOMAIN\\user")
                                << QString() << QStringLiteral("user_report.docx");
        // A login of ".." as subfolder name yields no subfolder, so the file lands directly in the
        // output folder.
        QTest::newRow("parent as login") << int(Grouping::CreateSubdirectories) << QList<int>{int(Attribute::UserLoginName)}
                                         << QStringLiteral("..") << QString() << QStringLiteral("report.docx");
        // A full name made only of characters forbidden in file names leaves no prefix at all.
        QTest::newRow("forbidden only") << prefix << QList<int>{int(Attribute::FullNameOfUser)} << QStringLiteral("x")
                                        << QStringLiteral("<>|") << QStringLiteral("report.docx");
        // With grouping set to None the attributes are ignored.
        QTest::newRow("none") << int(Grouping::None) << QList<int>{int(Attribute::UserLoginName)} << QStringLiteral("x")
                              << QString() << QStringLiteral("report.docx");
    }

    // Only the slots the row lists are set; the others stay None from init. The expected path is
    // compared in native separators.
    void groupingNamesTheFiles()
    {
        QFETCH(int, grouping);
        QFETCH(QList<int>, attributes);
        QFETCH(QString, login);
        QFETCH(QString, fullName);
        QFETCH(QString, expected);
        m_plugin->configuration().setCollectedFilesGroupingMode(Grouping(grouping));
        for (int i = 0; i < attributes.size(); ++i) {
            m_plugin->configuration().setCollectedFilesGroupingAttribute(i, Attribute(attributes[i]));
        }
        Controller controller(m_plugin);
        const auto student = computer(QStringLiteral("PC07"), login, fullName);
        QCOMPARE(controller.outputFilePath(student, QStringLiteral("report.docx")),
                 QDir::toNativeSeparators(QDir(m_output).filePath(expected)));
    }

    // An empty expected path means the reported name is refused; otherwise backslashes count as
    // separators, and "." segments and doubled separators are dropped.
    void reportedNamesStayInside_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("relative");
        QTest::newRow("backslash parents") << QStringLiteral("..\\..\\evil") << QString();
        QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << QString();
        QTest::newRow("inner parents") << QStringLiteral("a/../../b") << QString();
        QTest::newRow("drive") << QStringLiteral("C:\\evil") << QString();
        QTest::newRow("drive relative") << QStringLiteral("c:evil") << QString();
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("subfolder") << QStringLiteral("sub\\file.txt") << QStringLiteral("sub/file.txt");
        QTest::newRow("dots") << QStringLiteral("./a//b") << QStringLiteral("a/b");
    }

    void reportedNamesStayInside()
    {
        QFETCH(QString, name);
        QFETCH(QString, relative);
        QCOMPARE(Controller::safeRelativePath(name), relative);
    }

    // A student that reports names leaving the output directory, a user named "..", and more
    // bytes than it announced: nothing lands outside, and the collection still completes.
    void scriptedStudentCannotEscape()
    {
        // Subfolders named after the login, so the ".." login below would point at the parent of
        // the output folder unless it is refused.
        m_plugin->configuration().setCollectedFilesGroupingMode(Grouping::CreateSubdirectories);
        m_plugin->configuration().setCollectedFilesGroupingAttribute(0, Attribute::UserLoginName);
        const auto evil = computer(QStringLiteral("evil"), QStringLiteral(".."), QString());
        const auto good = computer(QStringLiteral("good"), QStringLiteral("anna"), QStringLiteral("Anna Berg"));
        // Three names that leave the output folder, 20 bytes announced as 4, a negative announced
        // size, and one plain file; the final comparison shows that only ok.txt lands, directly in
        // the output folder because of the ".." login.
        m_students[evil.data()].files = {{QStringLiteral("..\\..\\evil"), "evil", 4},
                                         {QStringLiteral("/etc/passwd"), "evil", 4},
                                         {QStringLiteral("a/../../b"), "evil", 4},
                                         {QStringLiteral("big.bin"), QByteArray(20, 'x'), 4},
                                         {QStringLiteral("negative.bin"), "x", -1},
                                         {QStringLiteral("ok.txt"), "fine", 4}};
        // The backslash counts as a separator, so this file lands as anna/sub/homework.txt.
        m_students[good.data()].files = {{QStringLiteral("sub\\homework.txt"), "homework", 8}};
        // The tree before the collection, so the check below can require that no existing file
        // changed and then look only at new ones.
        const auto before = tree(m_root->path());

        auto* controller = initialize({evil, good});
        QSignalSpy finished(controller, &Controller::finished);
        // Starting sends the first requests; pump then plays every exchange to the end.
        QVERIFY(m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Start, {},
                                         {evil, good}));
        pump();

        QCOMPARE(finished.size(), 1);
        QVERIFY(!controller->isRunning());
        auto after = tree(m_root->path());
        // take removes each existing file from after and checks that its hash is unchanged,
        // leaving only files the collection created.
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            QCOMPARE(after.take(it.key()), it.value());
        }
        QCOMPARE(after, (QMap<QString, QByteArray>{{QDir(m_output).filePath(QStringLiteral("ok.txt")), sha256Of("fine")},
                                                   {QDir(m_output).filePath(QStringLiteral("anna/sub/homework.txt")),
                                                    sha256Of("homework")}}));
        // A path outside the temporary folder, checked in case an absolute name was followed.
        QVERIFY(!QFile::exists(QStringLiteral("/etc/passwd.collected")));
        // Both students were told the collection ended, the one whose files were refused included.
        QVERIFY(m_students[evil.data()].finishedByTeacher);
        QVERIFY(m_students[good.data()].finishedByTeacher);
        // Refused files do not keep overall progress below 100.
        QCOMPARE(controller->overallProgress(), 100);
        m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Stop, {}, {});
    }

    // Two computers that send a file to the same place: the second gets a name of its own.
    void equalPathsDoNotOverwriteEachOther()
    {
        // Grouping is None from init, so both students' report.docx aim at the same output path.
        const auto first = computer(QStringLiteral("one"), QStringLiteral("a"), QString());
        const auto second = computer(QStringLiteral("two"), QStringLiteral("b"), QString());
        m_students[first.data()].files = {{QStringLiteral("report.docx"), "first", 5}};
        m_students[second.data()].files = {{QStringLiteral("report.docx"), "second", 6}};
        initialize({first, second});
        QVERIFY(m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Start, {},
                                         {first, second}));
        pump();
        // The second file to arrive gets " (2)" before its extension; which student comes first is
        // not fixed, hence the sort.
        QStringList contents{readFile(QDir(m_output).filePath(QStringLiteral("report.docx"))),
                             readFile(QDir(m_output).filePath(QStringLiteral("report (2).docx")))};
        contents.sort();
        QCOMPARE(contents, (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
        m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Stop, {}, {});
    }

    // A reply naming the collection of another computer changes nothing.
    void foreignCollectionIdIsRefused()
    {
        const auto first = computer(QStringLiteral("one"), QStringLiteral("a"), QString());
        const auto second = computer(QStringLiteral("two"), QStringLiteral("b"), QString());
        auto* controller = initialize({first, second});
        // Sends InitFileCollection to both computers, each with a collection id of its own.
        controller->startCollection();
        const auto secondId = controller->collections().value(second).id;
        // Cleared so that any reply the controller makes to the foreign message would show up.
        m_targets.sent.clear();
        // The first computer answers with the second computer's collection id: neither collection
        // may take the file list.
        m_plugin->handleFeatureMessage(first, message(Command::InitFileCollection,
                                                      {{Argument::CollectionId, secondId},
                                                       {Argument::Files, QStringList{QStringLiteral("x")}}},
                                                      FileRelayPlugin::FileCollectUid));
        QVERIFY(m_targets.sent.isEmpty());
        QVERIFY(controller->collections().value(second).files.isEmpty());
        QVERIFY(controller->collections().value(first).files.isEmpty());
        m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Stop, {}, {});
    }

    // Stopping in the middle of a file closes it with what it received; every computer is told.
    void stopClosesTheOpenFile()
    {
        const auto first = computer(QStringLiteral("one"), QStringLiteral("a"), QString());
        // 100 bytes in 6-byte chunks keep the file open over many exchanges.
        m_students[first.data()].files = {{QStringLiteral("long.txt"), QByteArray(100, 'l'), 100}};
        auto* controller = initialize({first});
        controller->startCollection();
        // Four single exchanges are enough for the file to have started, with part of its data
        // received, as the next check confirms.
        for (int step = 0; step < 4; ++step) {
            pumpOne();
        }
        QVERIFY(controller->collections().value(first).outputFile);
        // A second Start is refused while a collection runs.
        QVERIFY(!m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Start, {},
                                          {first}));
        // Stopping closes the output file, tells the computer, and keeps the bytes already
        // written.
        controller->stopCollection();
        QVERIFY(!controller->collections().value(first).outputFile);
        QCOMPARE(m_targets.sent.constLast().message.command(), int(Command::FinishFileCollection));
        QVERIFY(readFile(QDir(m_output).filePath(QStringLiteral("long.txt"))).size() > 0);
        m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Stop, {}, {});
    }

    void studentWithoutFilesFinishes()
    {
        // Of these three computers, one is offline and one has no logged-in user; the check on
        // collections() below shows that only the first gets a collection.
        const auto first = computer(QStringLiteral("one"), QStringLiteral("a"), QString());
        const auto offline = computer(QStringLiteral("off"), QStringLiteral("b"), QString());
        const auto nobody = computer(QStringLiteral("nobody"), QString(), QString());
        m_targets.offline = {offline.data()};
        auto* controller = initialize({first, offline, nobody});
        QCOMPARE(controller->collections().size(), 1);
        QSignalSpy finished(controller, &Controller::finished);
        // The first computer has no script, so pumpOne gives it an empty one: it lists no files
        // and its collection ends at once.
        controller->startCollection();
        pump();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(controller->collections().value(first).state, FileCollection::State::Finished);
        QCOMPARE(controller->collections().value(first).progress(), 100);
        m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Stop, {}, {});
    }

    void dialogNamesTheCollectionByTheClock()
    {
        // The collection gets a subfolder named by the dialog's clock, fixed below so that the
        // name is known; the seconds of the clock do not appear in the name.
        m_plugin->configuration().setCollectionDirectory(Controller::CollectionDirectory::DateTimeSubdirectory);
        const auto first = computer(QStringLiteral("one"), QStringLiteral("a"), QString());
        // The first file is skipped by the student, the second is sent.
        m_students[first.data()].files = {{QStringLiteral("locked.docx"), {}, ScriptedStudent::Skipped},
                                          {QStringLiteral("report.docx"), "report", 6}};
        auto* controller = initialize({first});
        FileCollectDialog dialog(controller, nullptr);
        dialog.setClock([]() { return QDateTime(QDate(2026, 12, 12), QTime(14, 5, 31)); });
        // Checks the dialog's model for consistency while the collection changes it.
        QAbstractItemModelTester tester(dialog.model());
        // The spaces around the pattern are trimmed in the message sent, as the check further down
        // shows.
        dialog.findChild<QLineEdit*>(QStringLiteral("filePatternEdit"))->setText(QStringLiteral(" *.docx "));
        // Index 2 of the subfolder choice is the one that sends CollectRecursively as true.
        dialog.findChild<QComboBox*>(QStringLiteral("subfolderHandlingComboBox"))->setCurrentIndex(2);
        auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QCOMPARE(buttons->button(QDialogButtonBox::Ok)->text(), QStringLiteral("Start"));
        buttons->button(QDialogButtonBox::Ok)->click();

        QCOMPARE(controller->collectionName(), QStringLiteral("20261212_1405"));
        QVERIFY(!dialog.findChild<QGroupBox*>(QStringLiteral("settingsGroupBox"))->isEnabled());
        const auto init = m_targets.sent.constFirst().message;
        QCOMPARE(init.argument(Argument::FilePattern).toString(), QStringLiteral("*.docx"));
        QCOMPARE(init.argument(Argument::CollectRecursively).toBool(), true);
        // Argument keys are the numbers of the arguments as strings; without a source directory
        // set, none is sent.
        QVERIFY(!init.arguments().contains(QString::number(int(Argument::SourceDirectory))));
        pump();
        QCOMPARE(readFile(QDir(m_output).filePath(QStringLiteral("20261212_1405/report.docx"))), QByteArray("report"));
        QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), QStringLiteral("Open output directory"));
        QVERIFY(buttons->button(QDialogButtonBox::Close));
        // One row per computer, with one child row per listed file; the skipped file is listed
        // too, and both rows reach 100 with the finished icon.
        QCOMPARE(dialog.model()->rowCount(), 1);
        const auto collectionIndex = dialog.model()->index(0, 0);
        QCOMPARE(dialog.model()->rowCount(collectionIndex), 2);
        const auto finishedIcon = QIcon(QStringLiteral(":/filerelay/file-finished.png")).pixmap(16).toImage();
        for (int row = 0; row < 2; ++row) {
            QCOMPARE(dialog.model()->index(row, 2, collectionIndex).data().toInt(), 100);
            QCOMPARE(dialog.model()->index(row, 0, collectionIndex).data(Qt::DecorationRole).value<QIcon>().pixmap(16).toImage(),
                     finishedIcon);
        }
        QCOMPARE(dialog.model()->index(0, 1).data().toLongLong(), 2);
        // The skipped file leaves no file behind.
        QVERIFY(!QFile::exists(QDir(m_output).filePath(QStringLiteral("20261212_1405/locked.docx"))));
        // Name, pattern and subfolder handling are set back to empty and default so later tests
        // begin from them.
        controller->setCollectionName({});
        controller->setFilePattern({});
        controller->setSubfolderHandling(Controller::SubfolderHandling::Default);
        m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Stop, {}, {});
    }

    void cancelledNamePromptSendsNothing()
    {
        // Starting first asks for a collection name in a modal QInputDialog.
        m_plugin->configuration().setCollectionDirectory(Controller::CollectionDirectory::PromptUserForName);
        const auto first = computer(QStringLiteral("one"), QStringLiteral("a"), QString());
        auto* controller = initialize({first});
        FileCollectDialog dialog(controller, nullptr);
        // The prompt blocks inside accept(), so a timer firing from its event loop rejects it.
        QTimer::singleShot(200, this, []() {
            if (auto* prompt = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
                prompt->reject();
            }
        });
        dialog.accept();
        QVERIFY(m_targets.sent.isEmpty());
        QVERIFY(!controller->isRunning());
        // The Ok button is still there, so the user can start again.
        QVERIFY(dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok));
        m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Stop, {}, {});
    }

    void cancelWhileRunningTellsEveryComputer()
    {
        const auto first = computer(QStringLiteral("one"), QStringLiteral("a"), QString());
        const auto second = computer(QStringLiteral("two"), QStringLiteral("b"), QString());
        auto* controller = initialize({first, second});
        FileCollectDialog dialog(controller, nullptr);
        dialog.show();
        // Starts the collection; no message is pumped, so it keeps running.
        dialog.accept();
        QVERIFY(controller->isRunning());
        m_targets.sent.clear();
        // The first reject cancels the running collection but leaves the dialog open with only a
        // Close button.
        dialog.reject();
        QVERIFY(dialog.isVisible());
        QVERIFY(!controller->isRunning());
        QCOMPARE(dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->standardButtons(), QDialogButtonBox::Close);
        // One FinishFileCollection per computer, each carrying that computer's own collection id.
        QCOMPARE(m_targets.sent.size(), 2);
        for (const auto& sent : std::as_const(m_targets.sent)) {
            QCOMPARE(sent.message.command(), int(Command::FinishFileCollection));
            QCOMPARE(sent.message.argument(Argument::CollectionId).toUuid(), controller->collections().value(sent.computer).id);
        }
        // Once nothing runs, reject closes the dialog.
        dialog.reject();
        QVERIFY(!dialog.isVisible());
        m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Stop, {}, {});
    }

    void uncreatableOutputDirectoryShowsTheBox()
    {
        // A file where the output path needs a folder, so the folder cannot be created.
        const auto blocker = m_root->filePath(QStringLiteral("blocker"));
        QVERIFY(writeFile(blocker, "file"));
        const auto first = computer(QStringLiteral("one"), QStringLiteral("a"), QString());
        auto* controller = initialize({first});
        controller->setDestinationDirectory(blocker + QStringLiteral("/out"));
        FileCollectDialog dialog(controller, nullptr);
        // Answers the error box with Ok and records its titles and texts.
        MessageBoxAnswerer answerer(QMessageBox::Ok);
        dialog.accept();
        QCOMPARE(answerer.titles, QStringList{QStringLiteral("Output directory creation failed")});
        QVERIFY(answerer.texts.constFirst().contains(blocker + QStringLiteral("/out")));
        // Nothing reaches any computer when the output folder is missing.
        QVERIFY(m_targets.sent.isEmpty());
        m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Stop, {}, {});
    }

    // The student's side: which files are listed, in which order.
    void listingFollowsPatternsAndOrder()
    {
        const auto source = m_root->filePath(QStringLiteral("student/Documents/Homework"));
        QVERIFY(QDir().mkpath(source + QStringLiteral("/sub")));
        // Each file holds its own name as content; the list mixes names the exclusion patterns
        // remove with backlnk.txt, which they keep.
        for (const auto* name : {"report.docx", "notes.pdf", "app.desktop", "x.lnk", "backlnk.txt", "plain.txt",
                                 "sub/inner.docx"}) {
            QVERIFY(writeFile(QDir(source).filePath(QLatin1String(name)), name));
        }
        // A link from the subfolder back to the source, so a recursive listing that followed it
        // would loop; the result shows it is left out.
        QVERIFY(QFile::link(source, QDir(source).filePath(QStringLiteral("sub/loop"))));

        const auto list = [&](const QString& pattern, bool recursive) {
            FileCollectWorker worker(m_plugin->configuration(), source, pattern, recursive);
            auto files = worker.files();
            return files;
        };
        const auto sorted = [](QStringList files) {
            files.sort();
            return files;
        };
        // No pattern and no recursion: every top-level file except the excluded ones, and nothing
        // from sub.
        QCOMPARE(sorted(list({}, false)),
                 (QStringList{QStringLiteral("notes.pdf"), QStringLiteral("plain.txt"), QStringLiteral("report.docx")}));
        // Patterns may be split by semicolons, commas, commas with spaces or spaces; the malformed
        // "[" is dropped while the others still apply.
        for (const auto& pattern : {QStringLiteral("*.docx;*.pdf"), QStringLiteral("*.docx,*.pdf"),
                                    QStringLiteral("*.docx, *.pdf"), QStringLiteral("*.docx *.pdf"),
                                    QStringLiteral("*.docx;[;*.pdf")}) {
            QCOMPARE(sorted(list(pattern, false)), (QStringList{QStringLiteral("notes.pdf"), QStringLiteral("report.docx")}));
        }
        // Not sorted: the order itself is checked, top-level files before those of the subfolder,
        // with forward slashes in the relative paths.
        const auto recursive = list(QStringLiteral("*.docx"), true);
        QCOMPARE(recursive, (QStringList{QStringLiteral("report.docx"), QStringLiteral("sub/inner.docx")}));

        // A relative source folder is taken from the home folder and ends with a slash.
        FileCollectWorker relative(m_plugin->configuration(), QStringLiteral("Documents/Homework"), {}, false);
        QCOMPARE(relative.sourceDirectory(), QDir::homePath() + QStringLiteral("/Documents/Homework/"));
    }

    // A list longer than one message can carry is cut to what it can: the first names reach the
    // teacher instead of none.
    void overlongListsAreCut()
    {
        const auto source = m_root->filePath(QStringLiteral("student/Many"));
        QVERIFY(QDir().mkpath(source));
        // Three files more than a listing may hold; the names are zero-padded to six digits, such
        // as "f000000".
        const int count = int(FileCollectWorker::MaxListedFiles) + 3;
        for (int i = 0; i < count; ++i) {
            QFile file(QDir(source).filePath(QStringLiteral("f%1").arg(i, 6, 10, QLatin1Char('0'))));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        FileCollectWorker worker(m_plugin->configuration(), source, {}, false);
        QCOMPARE(worker.files().size(), qsizetype(FileCollectWorker::MaxListedFiles));
        QVERIFY(QDir(source).removeRecursively());
    }

    // The student's worker answers the teacher; a file gone since the listing goes through the
    // prompt, and a finished collection is forgotten.
    void workerAnswersAndPrompts()
    {
        const auto source = m_root->filePath(QStringLiteral("student/files"));
        QVERIFY(QDir().mkpath(source));
        QVERIFY(writeFile(QDir(source).filePath(QStringLiteral("a.txt")), "aaa"));
        QVERIFY(writeFile(QDir(source).filePath(QStringLiteral("gone.txt")), "ggg"));
        const auto id = QUuid::createUuid();
        RecordingWorker worker;
        // Sends one request under the fixed collection id, clears the earlier replies first and
        // returns whether the plugin took the message.
        const auto request = [&](Command command, std::initializer_list<std::pair<Argument, QVariant>> arguments = {}) {
            auto featureMessage = message(command, arguments, FileRelayPlugin::FileCollectUid);
            featureMessage.setArgument(Argument::CollectionId, id);
            worker.replies.clear();
            return m_plugin->handleFeatureMessage(worker, featureMessage);
        };

        QVERIFY(request(Command::InitFileCollection, {{Argument::SourceDirectory, source}}));
        auto files = worker.replies.constFirst().argument(Argument::Files).toStringList();
        // A second Init without a source folder returns the same list, so the collection is kept
        // under its id.
        QVERIFY(request(Command::InitFileCollection));
        QCOMPARE(worker.replies.constFirst().argument(Argument::Files).toStringList(), files);
        files.sort();
        QCOMPARE(files, (QStringList{QStringLiteral("a.txt"), QStringLiteral("gone.txt")}));

        // Removed after the listing, so the file is listed but cannot be sent.
        QVERIFY(QFile::remove(QDir(source).filePath(QStringLiteral("gone.txt"))));
        QByteArray received;
        // The order of the two files is not fixed, so either round may meet the missing file; each
        // round first answers Retry.
        for (int round = 0; round < 2; ++round) {
            m_presenter.answers = {QMessageBox::Retry};
            QVERIFY(request(Command::StartFileRelay));
            auto reply = worker.replies.constFirst();
            if (reply.command() == int(Command::RetryFileRelay)) {
                // Retried while still gone: asked again, now skipped.
                m_presenter.answers = {QMessageBox::Ignore, QMessageBox::Yes};
                // Ignore, then Yes to confirm skipping; with the first Retry that makes three
                // questions in all.
                QVERIFY(request(Command::StartFileRelay));
                QCOMPARE(worker.replies.constFirst().command(), int(Command::SkipFileRelay));
                QCOMPARE(m_presenter.questions.size(), 3);
                QVERIFY(m_presenter.questions[1].contains(QStringLiteral("is still open in")));
                QVERIFY(m_presenter.questions[2].contains(QStringLiteral("Are you sure you want to skip")));
                continue;
            }
            QCOMPARE(reply.command(), int(Command::StartFileRelay));
            QCOMPARE(reply.argument(Argument::FileName).toString(), QStringLiteral("a.txt"));
            QCOMPARE(reply.argument(Argument::FileSize).toLongLong(), 3);
            const auto transferId = reply.argument(Argument::TransferId);
            // A chunk request with an unknown transfer id is refused and gets no reply.
            QVERIFY(!request(Command::ContinueFileRelay, {{Argument::TransferId, QUuid::createUuid()}}));
            QVERIFY(worker.replies.isEmpty());
            // The 3 bytes of a.txt come in one chunk, and the next request finishes the file.
            QVERIFY(request(Command::ContinueFileRelay, {{Argument::TransferId, transferId}}));
            received += worker.replies.constFirst().argument(Argument::DataChunk).toByteArray();
            QVERIFY(request(Command::ContinueFileRelay, {{Argument::TransferId, transferId}}));
            QCOMPARE(worker.replies.constFirst().command(), int(Command::FinishFileRelay));
        }
        QCOMPARE(received, QByteArray("aaa"));
        // After both files the student ends the collection, with the collection id as the only
        // argument.
        QVERIFY(request(Command::StartFileRelay));
        QCOMPARE(worker.replies.constFirst().command(), int(Command::FinishFileCollection));
        QCOMPARE(worker.replies.constFirst().arguments().keys(), QStringList{QString::number(int(Argument::CollectionId))});

        // The teacher's end is taken without a reply, and after it the collection id is unknown,
        // so a further Start is refused.
        QVERIFY(request(Command::FinishFileCollection));
        QVERIFY(worker.replies.isEmpty());
        QVERIFY(!request(Command::StartFileRelay));
        QVERIFY(worker.replies.isEmpty());
    }

private:
    // Stops any earlier collection, initializes one for the given computers and returns the
    // plugin's controller, or null when initialization is refused.
    Controller* initialize(const ComputerControlInterfaceList& computers)
    {
        m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Stop, {}, {});
        if (!m_plugin->controlFeature(FileRelayPlugin::FileCollectUid, FeatureProviderInterface::Operation::Initialize, {},
                                      computers)) {
            return nullptr;
        }
        return m_plugin->collectionController();
    }

    // Lets the scripted students answer one message the teacher sent; false when none waits.
    bool pumpOne()
    {
        // m_handled counts the recorded messages already handed to students, so messages are
        // answered in the order sent, including those sent in response to replies.
        if (m_handled >= m_targets.sent.size()) {
            return false;
        }
        // Copied, because handling the replies can append to m_targets.sent while the loop runs.
        const auto sent = m_targets.sent[m_handled++];
        // operator[] creates an empty student for a computer without a script, which answers with
        // no files.
        for (const auto& reply : m_students[sent.computer.data()].answer(sent.message)) {
            m_plugin->handleFeatureMessage(sent.computer, reply);
        }
        return true;
    }

    // Ends only once the replies stop causing new messages.
    void pump()
    {
        while (pumpOne()) {
        }
    }

    std::unique_ptr<InProcessPlugin> m_inProcess;
    FileRelayPlugin* m_plugin{nullptr};
    RecordingTargets m_targets;
    RecordingPresenter m_presenter;
    // Scripted students keyed by the interface they answer for.
    QHash<const ComputerControlInterface*, ScriptedStudent> m_students;
    qsizetype m_handled{0};
    std::unique_ptr<QTemporaryDir> m_root;
    // The teacher's output folder inside m_root, set by init and given to the configuration.
    QString m_output;
};

CORLAN_TEST_MAIN(CollectionTest)

#include "test_collection.moc"
