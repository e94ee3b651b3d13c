/*
 * Tests the teacher side of file distribution, driving one in-process plugin whose outgoing
 * messages all land in a recording target list rather than on real computers. Each test sets up
 * files in a fresh temporary folder, initializes the distribution controller through the plugin's
 * controlFeature, starts it and then checks the command sequence every target received, the
 * progress and error signals, the dialog, the list model, the delegate and the settings page. The
 * plugin and its controller live for the whole run, so tests that change the destination, the
 * flags or the configuration set them back before returning.
 */
#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "ComputerControlInterface.h"
#include "ConfigurationObject.h"
#include "CoreTestSupport.h"
#include "CorlanConfiguration.h"
#include "CorlanCore.h"
#include "FileRelayConfigurationPage.h"
#include "FileRelayController.h"
#include "FileRelayDialog.h"
#include "FileRelayListModel.h"
#include "FeatureTestMaster.h"
#include "FileRelayTestSupport.h"
#include "ProgressItemDelegate.h"
#include "TestEnvironment.h"

using namespace FileRelayTestSupport;

namespace
{

// Upper bound in milliseconds for every wait on the controller finishing or on a message arriving.
constexpr int Timeout = 30000;

// A master whose operator has settings of their own.
class MasterWithSettings : public FeatureTestMaster
{
public:
    // Hands the plugin this object as the operator's own settings, so tests can read back what the
    // plugin stores per user.
    Configuration::Object* userConfigurationObject() override
    {
        return &settings;
    }

    // The cast gives nullptr a type so the constructor taking a store pointer is chosen; tests
    // query this object directly through hasValue and value.
    CorlanConfiguration settings{static_cast<Configuration::Store*>(nullptr)};
};

// Answers the next file dialog: chooses the files, or cancels when there are none.
void answerFileDialog(QObject* context, const QStringList& files, QString* startDirectory)
{
    // The timer is parented to the context so it is freed even if no file dialog ever shows up; it
    // is started before the modal dialog opens, so its ticks run inside that dialog's event loop.
    auto* timer = new QTimer(context);
    QObject::connect(timer, &QTimer::timeout, context, [timer, files, startDirectory]() {
        // Ticks that find no file dialog on top do nothing, so the answer waits until the dialog
        // is really open.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            return;
        }
        *startDirectory = dialog->directory().absolutePath();
        // Only one dialog is answered: once one has been found, the timer is disposed of.
        timer->deleteLater();
        if (files.isEmpty()) {
            dialog->reject();
            return;
        }
        // Typed into the name field, as a user would.
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(files.constFirst());
        static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
    });
    timer->start(50);
}

ComputerControlInterface::Pointer computer(const QString& name)
{
    // Each call makes a separate interface, so the recorder tells targets apart by pointer even
    // though both use the loopback address.
    return ComputerControlInterface::Pointer(new ComputerControlInterface(Computer({}, name, QStringLiteral("127.0.0.1"))));
}

// Turns the raw command numbers of recorded messages into Command values, so a whole sequence can
// be compared with a QList<Command> in one QCOMPARE.
QList<Command> commands(const QList<FeatureMessage>& messages)
{
    QList<Command> result;
    for (const auto& message : messages) {
        result.append(Command(message.command()));
    }
    return result;
}

}

// The teacher's side of a distribution with recording computers: the messages every target sees,
// the pacing by the targets' queues, and the dialog and settings around it.
class ControllerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Loads the plugin as a master component; all later tests share this instance and its
        // distribution controller.
        m_inProcess = std::make_unique<InProcessPlugin>(CorlanCore::Component::Master, QStringLiteral("FileRelayControllerTest"), false);
        m_plugin = m_inProcess->plugin.get();
        // From here on every message the plugin sends goes to m_targets, which records it per
        // target and can hold targets back as busy.
        m_plugin->setTargets(&m_targets);
        // Created once and reused by every test, so their pointers stay stable keys into the
        // recorder.
        m_first = computer(QStringLiteral("first"));
        m_second = computer(QStringLiteral("second"));
    }

    void cleanupTestCase()
    {
        // Releasing the plugin here destroys it before the application object goes away.
        m_inProcess.reset();
    }

    void init()
    {
        // A fresh recorder per test clears the messages, the busy set and the send hook left by
        // the previous test.
        m_targets = {};
        // Replacing the temporary folder removes the previous test's files along with the old
        // folder.
        m_folder = std::make_unique<QTemporaryDir>();
    }

    void everyTargetSeesEveryChunk_data()
    {
        // size is the file's byte count, and chunks is how many ContinueFileRelay messages each
        // target must receive.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("chunks");
        // An empty file still gets exactly one ContinueFileRelay, carrying an empty chunk.
        QTest::newRow("empty") << qint64(0) << 1;
        QTest::newRow("small") << qint64(10) << 1;
        QTest::newRow("one chunk") << qint64(262144) << 1;
        // One byte past the limit of 262144 bytes per chunk needs a second chunk holding that
        // single byte.
        QTest::newRow("one byte more") << qint64(262145) << 2;
        // 3 × 262144 + 5 bytes split into three full chunks and a fourth of 5 bytes.
        QTest::newRow("several") << qint64(3 * 262144 + 5) << 4;
    }

    void everyTargetSeesEveryChunk()
    {
        QFETCH(qint64, size);
        QFETCH(int, chunks);
        const auto path = m_folder->filePath(QStringLiteral("file.bin"));
        const auto data = content(size);
        QVERIFY(writeFile(path, data));

        QVERIFY(distribute({path}, {m_first, m_second}));

        for (const auto& target : {m_first, m_second}) {
            const auto messages = m_targets.messagesTo(target);
            // Expected order per target: one start, the chunks, one finish, then StopWorker.
            QList<Command> expected{Command::StartFileRelay};
            for (int i = 0; i < chunks; ++i) {
                expected.append(Command::ContinueFileRelay);
            }
            expected += {Command::FinishFileRelay, Command::StopWorker};
            QCOMPARE(commands(messages), expected);

            // The start message's transfer id ties every later message for that file together, so
            // it must be a real, non-null uuid.
            const auto transferId = messages.constFirst().argument(Argument::TransferId).toUuid();
            QVERIFY(!transferId.isNull());
            // Only the file name is sent, never the sender's full path.
            QCOMPARE(messages.constFirst().argument(Argument::FileName).toString(), QStringLiteral("file.bin"));
            // With no destination set, the argument is left out of the message entirely rather
            // than sent empty.
            QVERIFY(!messages.constFirst().arguments().contains(QString::number(int(Argument::DestinationDirectory))));
            QByteArray received;
            // Messages 1 to chunks are the data chunks; joined in order they must rebuild the
            // source bytes exactly.
            for (int i = 1; i <= chunks; ++i) {
                QCOMPARE(messages[i].argument(Argument::TransferId).toUuid(), transferId);
                const auto chunk = messages[i].argument(Argument::DataChunk).toByteArray();
                QVERIFY(chunk.size() <= 262144);
                received += chunk;
            }
            QCOMPARE(received, data);
            QCOMPARE(messages[chunks + 1].argument(Argument::TransferId).toUuid(), transferId);
            // The default flags do not ask targets to open the file.
            QCOMPARE(messages[chunks + 1].argument(Argument::OpenFileInApplication).toBool(), false);
        }
    }

    // One busy computer holds the chunks back from every target, not only from itself.
    void busyQueueHoldsEveryTarget()
    {
        const auto path = m_folder->filePath(QStringLiteral("held.bin"));
        // 600000 bytes make three chunks: 262144, 262144 and 75712.
        QVERIFY(writeFile(path, content(600000)));
        // Only the second computer is reported busy; the first is free and must still wait.
        m_targets.busy = {m_second.data()};

        auto* controller = initialize({path}, {m_first, m_second});
        QSignalSpy finished(controller, &FileRelayController::finished);
        controller->start();
        // Twenty process intervals give the controller many chances to send before the check that
        // nothing beyond the start went out.
        QTest::qWait(20 * FileRelayController::ProcessInterval);

        for (const auto& target : {m_first, m_second}) {
            QCOMPARE(commands(m_targets.messagesTo(target)), QList<Command>{Command::StartFileRelay});
        }

        m_targets.busy.clear();
        QVERIFY(finished.wait(Timeout));
        // Start, three chunks, finish and StopWorker: six messages to each target once the queue
        // frees.
        QCOMPARE(m_targets.messagesTo(m_first).size(), 1 + 3 + 2);
        QCOMPARE(m_targets.messagesTo(m_second).size(), 1 + 3 + 2);
    }

    // A file that goes away between the probe and the read, or shrinks while it is sent, is
    // cancelled with an error, and the next file still travels.
    void unreadableFileGivesErrorAndNextFile_data()
    {
        QTest::addColumn<bool>("afterFirstChunk");
        QTest::newRow("gone before opening") << false;
        QTest::newRow("shrunk after a chunk") << true;
    }

    void unreadableFileGivesErrorAndNextFile()
    {
        QFETCH(bool, afterFirstChunk);
        const auto broken = m_folder->filePath(QStringLiteral("broken.bin"));
        const auto good = m_folder->filePath(QStringLiteral("good.bin"));
        QVERIFY(writeFile(broken, content(600000)));
        QVERIFY(writeFile(good, content(1000, 7)));
        // The hook runs as each message is sent. It damages the broken file only for the first
        // target and leaves the good file's start message alone.
        m_targets.onSend = [&](const ComputerControlInterface::Pointer& target, const FeatureMessage& sent) {
            if (target != m_first || sent.argument(Argument::FileName).toString() == QLatin1String("good.bin")) {
                return;
            }
            if (!afterFirstChunk && sent.command() == int(Command::StartFileRelay)) {
                // The broken file vanishes right after its start message, so the first read fails.
                QFile::remove(broken);
            } else if (afterFirstChunk && sent.command() == int(Command::ContinueFileRelay)) {
                // The broken file shrinks to zero after its first chunk has gone out, so the next
                // read comes up short.
                QFile::resize(broken, 0);
            }
        };

        auto* controller = initialize({broken, good}, {m_first});
        QSignalSpy errors(controller, &FileRelayController::errorOccurred);
        QVERIFY(distribute(controller));
        // Cleared at once because the hook captures this test's locals by reference.
        m_targets.onSend = {};

        QCOMPARE(errors.size(), 1);
        // The error text names the failing file's full path.
        QVERIFY(errors.constFirst().constFirst().toString().contains(broken));
        const auto messages = m_targets.messagesTo(m_first);
        const auto brokenId = messages.constFirst().argument(Argument::TransferId).toUuid();
        auto expected = QList<Command>{Command::StartFileRelay};
        if (afterFirstChunk) {
            expected.append(Command::ContinueFileRelay);
        }
        // After the cancel the good file still goes through in full, followed by the closing
        // StopWorker.
        expected += {Command::CancelFileRelay, Command::StartFileRelay, Command::ContinueFileRelay,
                     Command::FinishFileRelay, Command::StopWorker};
        QCOMPARE(commands(messages), expected);
        // The cancel carries the broken file's transfer id, so targets drop the right partial
        // file.
        QCOMPARE(messages[expected.indexOf(Command::CancelFileRelay)].argument(Argument::TransferId).toUuid(), brokenId);
        // The good file's 1000 bytes fit in one chunk, the third message from the end, before
        // finish and StopWorker.
        QCOMPARE(messages[messages.size() - 3].argument(Argument::DataChunk).toByteArray(), content(1000, 7));
    }

    void unopenableFileIsSkipped()
    {
        const auto missing = m_folder->filePath(QStringLiteral("missing.bin"));
        auto* controller = initialize({missing}, {m_first});
        // Asks for the transfer folder to be opened, which must still happen when the only file is
        // skipped.
        controller->setFlags(FileRelayController::Flag::OpenTransferFolder);
        QSignalSpy errors(controller, &FileRelayController::errorOccurred);
        QSignalSpy progress(controller, &FileRelayController::progressChanged);
        QVERIFY(distribute(controller));
        // Puts back the plain transfer flag on the shared controller for later tests.
        controller->setFlags(FileRelayController::Flag::Transfer);

        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.constFirst().constFirst().toString(),
                 QStringLiteral("Could not open file %1 for reading. Please check your permissions. The file will be "
                                "skipped, remaining files will still be transferred.")
                     .arg(missing));
        // No start message at all for a file that could not be opened; only the folder request and
        // StopWorker reach the target.
        QCOMPARE(commands(m_targets.messagesTo(m_first)), (QList<Command>{Command::OpenTransferFolder, Command::StopWorker}));
        // Progress still ends at 100 even though nothing was sent.
        QCOMPARE(progress.constLast().constFirst().toInt(), 100);
    }

    void progressRunsAcrossFiles()
    {
        const auto a = m_folder->filePath(QStringLiteral("a.bin"));
        const auto b = m_folder->filePath(QStringLiteral("b.bin"));
        QVERIFY(writeFile(a, content(600000)));
        QVERIFY(writeFile(b, content(600000)));
        auto* controller = initialize({a, b}, {m_first});
        QList<int> values;
        int valuesAtFinish = -1;
        // Every progress value is recorded in order, and finished records how many had arrived by
        // then.
        connect(controller, &FileRelayController::progressChanged, this, [&](int value) { values.append(value); });
        connect(controller, &FileRelayController::finished, this, [&]() { valuesAtFinish = int(values.size()); });
        QVERIFY(distribute(controller));
        // Disconnects the lambdas before their captured locals go out of scope.
        controller->disconnect(this);

        // The last tick emits finished first, then 100.
        QCOMPARE(valuesAtFinish, values.size() - 1);
        QCOMPARE(values.constLast(), 100);
        // Progress over both 600000-byte files never goes down.
        QVERIFY(std::is_sorted(values.begin(), values.end()));
        // At least one value falls between half way and done, so progress moves during the run
        // rather than jumping from start to end.
        QVERIFY(values.contains(50) || std::any_of(values.begin(), values.end(), [](int v) { return v >= 50 && v < 100; }));
    }

    void stopCancelsTheCurrentFile()
    {
        const auto path = m_folder->filePath(QStringLiteral("long.bin"));
        QVERIFY(writeFile(path, content(600000)));
        // Holding the only target busy keeps the transfer parked after its start message.
        m_targets.busy = {m_first.data()};
        auto* controller = initialize({path}, {m_first});
        QSignalSpy finished(controller, &FileRelayController::finished);
        controller->start();
        // A second start while running must not start the file again; the check below expects
        // exactly one message.
        controller->start();
        QTRY_COMPARE_WITH_TIMEOUT(m_targets.messagesTo(m_first).size(), 1, Timeout);
        // Stopping mid-file sends one cancel for the current transfer id and emits finished once.
        controller->stop();
        m_targets.busy.clear();

        QVERIFY(!controller->isRunning());
        QCOMPARE(finished.size(), 1);
        const auto messages = m_targets.messagesTo(m_first);
        QCOMPARE(commands(messages), (QList<Command>{Command::StartFileRelay, Command::CancelFileRelay}));
        QCOMPARE(messages[1].argument(Argument::TransferId), messages[0].argument(Argument::TransferId));

        // Stopping when already stopped emits finished again but sends nothing more: the recorder
        // still holds two messages.
        controller->stop();
        QCOMPARE(finished.size(), 2);
        QCOMPARE(m_targets.sent.size(), 2);
    }

    void initializeNeedsFiles()
    {
        const auto key = FileRelayPlugin::argumentKey(Argument::Files);
        // The argument keys are the strings callers use in controlFeature's argument map.
        QCOMPARE(key, QStringLiteral("files"));
        QCOMPARE(FileRelayPlugin::argumentKey(Argument::DestinationDirectory), QStringLiteral("destinationDirectory"));
        // Initialize refuses a call with no files argument, an empty file list, or a feature uid
        // the plugin does not provide.
        QVERIFY(!m_plugin->controlFeature(FileRelayPlugin::DistributeFilesUid, FeatureProviderInterface::Operation::Initialize,
                                          {}, {m_first}));
        QVERIFY(!m_plugin->controlFeature(FileRelayPlugin::DistributeFilesUid, FeatureProviderInterface::Operation::Initialize,
                                          {{key, QStringList{}}}, {m_first}));
        QVERIFY(!m_plugin->controlFeature(Feature::Uid::createUuid(), FeatureProviderInterface::Operation::Initialize,
                                          {{key, QStringList{QStringLiteral("x")}}}, {m_first}));

        // One file in the current directory and one in the temporary folder, to check how paths
        // are stored.
        const auto local = QDir::current().filePath(QStringLiteral("here.txt"));
        const auto elsewhere = m_folder->filePath(QStringLiteral("there.txt"));
        QVERIFY(m_plugin->controlFeature(FileRelayPlugin::DistributeFilesUid, FeatureProviderInterface::Operation::Initialize,
                                         {{key, QStringList{local, elsewhere}},
                                          {FileRelayPlugin::argumentKey(Argument::DestinationDirectory), QStringLiteral("D/")}},
                                         {m_first}));
        auto* controller = m_plugin->distributionController();
        // A file in the current directory is kept as a name relative to it, while one elsewhere
        // keeps its absolute path.
        QCOMPARE(controller->files(), (QStringList{QStringLiteral("here.txt"), elsewhere}));
        QCOMPARE(controller->destinationDirectory(), QStringLiteral("D/"));

        // The destination stays for the next distribution unless it is given again.
        QVERIFY(m_plugin->controlFeature(FileRelayPlugin::DistributeFilesUid, FeatureProviderInterface::Operation::Initialize,
                                         {{key, QStringList{elsewhere}}}, {m_first}));
        QCOMPARE(controller->destinationDirectory(), QStringLiteral("D/"));
        // Cleared so the shared controller sends no destination in later tests.
        controller->setDestinationDirectory({});
    }

    void destinationTravelsWithEveryFile()
    {
        const auto path = m_folder->filePath(QStringLiteral("d.bin"));
        QVERIFY(writeFile(path, "d"));
        auto* controller = initialize({path}, {m_first});
        controller->setDestinationDirectory(QStringLiteral("Desktop/"));
        // Overwrite and open-in-application are set together to check which message carries each.
        controller->setFlags(FileRelayController::Flag::OverwriteExistingFiles | FileRelayController::Flag::OpenFilesInApplication);
        QVERIFY(distribute(controller));
        controller->setDestinationDirectory({});
        controller->setFlags(FileRelayController::Flag::Transfer);
        const auto messages = m_targets.messagesTo(m_first);
        // The start message carries the destination and the overwrite choice.
        QCOMPARE(messages[0].argument(Argument::DestinationDirectory).toString(), QStringLiteral("Desktop/"));
        QCOMPARE(messages[0].argument(Argument::OverwriteExistingFile).toBool(), true);
        // The one-byte file needs one chunk, so index 2 is the finish message, which carries the
        // open-in-application choice.
        QCOMPARE(messages[2].argument(Argument::OpenFileInApplication).toBool(), true);
    }

    void dialogStartsWithTheChosenOptions()
    {
        const auto path = m_folder->filePath(QStringLiteral("dialog.bin"));
        QVERIFY(writeFile(path, content(1000)));
        auto* controller = initialize({path}, {m_first});
        controller->setDestinationDirectory(QStringLiteral("Earlier/"));
        QWidget parent;
        FileRelayDialog dialog(controller, &parent);
        auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QCOMPARE(buttons->button(QDialogButtonBox::Ok)->text(), QStringLiteral("Start"));
        QVERIFY(dialog.findChild<QRadioButton*>(QStringLiteral("transferOnly"))->isChecked());
        auto* list = dialog.findChild<QListView*>(QStringLiteral("fileListView"));
        // The tester checks the list model's consistency for as long as it lives.
        QAbstractItemModelTester tester(list->model());
        QCOMPARE(list->model()->rowCount(), 1);
        QCOMPARE(list->model()->index(0, 0).data().toString(), path);

        dialog.findChild<QCheckBox*>(QStringLiteral("overwriteExistingFiles"))->setChecked(true);
        dialog.findChild<QRadioButton*>(QStringLiteral("transferAndOpenFolder"))->setChecked(true);
        // A destination of only spaces counts as no entry, so the earlier destination stays.
        dialog.findChild<QLineEdit*>(QStringLiteral("destinationDirectoryEdit"))->setText(QStringLiteral("   "));
        QSignalSpy finished(controller, &FileRelayController::finished);
        // Clicking Start copies the dialog's options into the controller and starts the
        // distribution.
        buttons->button(QDialogButtonBox::Ok)->click();

        QVERIFY(controller->isRunning());
        // While running, the options are locked and only Cancel is offered.
        QVERIFY(!dialog.findChild<QGroupBox*>(QStringLiteral("optionsGroupBox"))->isEnabled());
        QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Cancel);
        QCOMPARE(controller->flags(),
                 FileRelayController::Flag::OverwriteExistingFiles | FileRelayController::Flag::OpenTransferFolder);
        QCOMPARE(controller->destinationDirectory(), QStringLiteral("Earlier/"));

        QVERIFY(finished.wait(Timeout));
        // After finishing, the only button is Close.
        QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Close);
        // The file's row shows an icon once it is done.
        QCOMPARE(list->model()->index(0, 0).data(Qt::DecorationRole).value<QIcon>().cacheKey() != 0, true);
        // The 1000-byte file takes start, one chunk and finish; the folder request comes after
        // them, followed by StopWorker.
        QCOMPARE(commands(m_targets.messagesTo(m_first)).mid(3),
                 (QList<Command>{Command::OpenTransferFolder, Command::StopWorker}));
        controller->setFlags(FileRelayController::Flag::Transfer);
        controller->setDestinationDirectory({});
    }

    void dialogCancelStopsTheDistribution()
    {
        const auto path = m_folder->filePath(QStringLiteral("cancel.bin"));
        QVERIFY(writeFile(path, content(600000)));
        m_targets.busy = {m_first.data()};
        auto* controller = initialize({path}, {m_first});
        FileRelayDialog dialog(controller, nullptr);
        dialog.show();
        // Accepting the dialog starts the distribution, which parks after the start message
        // because the target is busy.
        dialog.accept();
        QTRY_COMPARE_WITH_TIMEOUT(m_targets.messagesTo(m_first).size(), 1, Timeout);
        // Rejecting while running stops the distribution, sends a cancel and closes the dialog.
        dialog.reject();
        m_targets.busy.clear();
        QVERIFY(!controller->isRunning());
        QVERIFY(!dialog.isVisible());
        QCOMPARE(commands(m_targets.messagesTo(m_first)), (QList<Command>{Command::StartFileRelay, Command::CancelFileRelay}));
    }

    void listShowsTheStateOfEveryFile()
    {
        const auto a = m_folder->filePath(QStringLiteral("a"));
        const auto b = m_folder->filePath(QStringLiteral("b"));
        // The files a and b are never written, which the list shows as scheduled anyway.
        auto* controller = initialize({a, b}, {m_first});
        FileRelayListModel model(controller);
        QAbstractItemModelTester tester(&model);
        // Icons are compared as 32-pixel images because two QIcon objects for the same resource
        // are not compared by content.
        const auto icon = [&](int row) { return model.index(row).data(Qt::DecorationRole).value<QIcon>().pixmap(32).toImage(); };
        const auto scheduled = QIcon(QStringLiteral(":/filerelay/file-scheduled.png")).pixmap(32).toImage();
        const auto finished = QIcon(QStringLiteral(":/filerelay/file-finished.png")).pixmap(32).toImage();
        QCOMPARE(icon(0), scheduled);
        QCOMPARE(icon(1), scheduled);
        // Replacing the controller's file list must update the model's rows.
        controller->setFiles({a, b, QStringLiteral("c")});
        QCOMPARE(model.rowCount(), 3);
        QVERIFY(distribute(controller));
        // After distribution even files that could not be opened show the finished icon.
        QCOMPARE(icon(0), finished);
        QCOMPARE(icon(2), finished);
    }

    void delegateBoundsTheProgress()
    {
        // progress clamps values to 0 through 100 and reads a missing value as 0.
        QCOMPARE(ProgressItemDelegate::progress(150), 100);
        QCOMPARE(ProgressItemDelegate::progress(-3), 0);
        QCOMPARE(ProgressItemDelegate::progress(QVariant()), 0);
        QCOMPARE(ProgressItemDelegate::progress(42), 42);
        ProgressItemDelegate delegate;
        QStandardItemModel model(1, 1);
        model.setData(model.index(0, 0), 150);
        QStyleOptionViewItem option;
        option.rect = QRect(0, 0, 100, 10);
        // Rows get at least 24 pixels of height, whatever height the option rectangle has.
        QVERIFY(delegate.sizeHint(option, model.index(0, 0)).height() >= 24);
        QImage image(100, 30, QImage::Format_ARGB32);
        QPainter painter(&image);
        // Painting an out-of-range value runs here without any check on the painted image.
        delegate.paint(&painter, option, model.index(0, 0));
    }

    void configurationDefaultsAndKeys()
    {
        CorlanConfiguration fresh;
        FileRelayConfiguration configuration(&fresh);
        QCOMPARE(configuration.rememberLastSourceDirectory(), true);
        QCOMPARE(configuration.createDestinationDirectory(), true);
        // Placeholder directories are stored and returned as literal text, not expanded.
        QCOMPARE(configuration.defaultSourceDirectory(), QStringLiteral("%HOME%"));
        QCOMPARE(configuration.destinationDirectory(), QStringLiteral("%HOME%"));
        QCOMPARE(configuration.filesToCollectSourceDirectory(), QStringLiteral("%DOCUMENTS%"));
        QCOMPARE(configuration.collectingMode(), FileCollectController::CollectingMode::CollectFilesFromSourceDirectory);
        QCOMPARE(configuration.filesToExcludeFromCollecting(), QStringLiteral("*.lnk;*.desktop"));
        QCOMPARE(configuration.collectFilesRecursively(), false);
        QCOMPARE(configuration.collectedFilesDestinationDirectory(), QStringLiteral("%HOME%"));
        QCOMPARE(configuration.collectionDirectory(), FileCollectController::CollectionDirectory::DestinationDirectory);
        QCOMPARE(configuration.collectedFilesGroupingMode(), FileCollectController::CollectedFilesGroupingMode::CreateSubdirectories);
        // Attribute slot 0 defaults to the user login name and the next slot to None.
        QCOMPARE(configuration.collectedFilesGroupingAttribute(0), FileCollectController::CollectedFilesGroupingAttribute::UserLoginName);
        QCOMPARE(configuration.collectedFilesGroupingAttribute(1), FileCollectController::CollectedFilesGroupingAttribute::None);

        configuration.setCollectedFilesGroupingAttribute(2, FileCollectController::CollectedFilesGroupingAttribute::DeviceName);
        // Slot index 2 is stored under the key ending in 3, so the keys count from 1 in the
        // FileRelay group.
        QCOMPARE(fresh.value(QStringLiteral("CollectedFilesGroupingAttibute3"), QStringLiteral("FileRelay")).toInt(), 5);
        fresh.setValue(QStringLiteral("CollectedFilesGroupingMode"), 1, QStringLiteral("FileRelay"));
        // A value written straight into the store is seen by the next read, so the configuration
        // keeps no copy of its own.
        QCOMPARE(configuration.collectedFilesGroupingMode(), FileCollectController::CollectedFilesGroupingMode::PrefixFilenames);

        FileRelayUserConfiguration user(&fresh);
        // With nothing stored, the last source directory falls back to the home folder.
        QCOMPARE(user.lastSourceDirectory(), QDir::homePath());
    }

    void configurationPageBindsEveryWidget()
    {
        CorlanConfiguration fresh;
        FileRelayConfiguration configuration(&fresh);
        // Written before the page is built so initWidgets reads it.
        fresh.setValue(QStringLiteral("CollectingMode"), 2, QStringLiteral("FileRelay"));
        FileRelayConfigurationPage page(configuration);
        page.initWidgets();
        page.connectWidgets();
        page.show();

        auto* mode = page.findChild<QComboBox*>(QStringLiteral("collectedFilesGroupingMode"));
        const auto attribute = [&](int i) {
            return page.findChild<QComboBox*>(QStringLiteral("collectedFilesGroupingAttribute%1").arg(i));
        };
        // The default grouping mode shows as the third entry.
        QCOMPARE(mode->currentIndex(), 2);
        mode->setCurrentIndex(0);
        // Grouping mode None disables attribute boxes 1 and 2 while box 3 stays enabled.
        QVERIFY(!attribute(1)->isEnabled());
        QVERIFY(!attribute(2)->isEnabled());
        QVERIFY(attribute(3)->isEnabled());
        QCOMPARE(configuration.collectedFilesGroupingMode(), FileCollectController::CollectedFilesGroupingMode::None);
        mode->setCurrentIndex(1);
        QVERIFY(attribute(1)->isEnabled());
        attribute(3)->setCurrentIndex(4);
        // The third attribute box writes its selected index to the key ending in 3.
        QCOMPARE(fresh.value(QStringLiteral("CollectedFilesGroupingAttibute3"), QStringLiteral("FileRelay")).toInt(), 4);

        // With collecting mode set to 2 (PromptUserForFiles), the collecting-mode box and its
        // label are hidden.
        QVERIFY(!page.findChild<QComboBox*>(QStringLiteral("collectingMode"))->isVisible());
        QVERIFY(!page.findChild<QLabel*>(QStringLiteral("collectingModeLabel"))->isVisible());
        QCOMPARE(configuration.collectingMode(), FileCollectController::CollectingMode::PromptUserForFiles);

        auto* exclude = page.findChild<QLineEdit*>(QStringLiteral("filesToExcludeFromCollecting"));
        QCOMPARE(exclude->text(), QStringLiteral("*.lnk;*.desktop"));
        exclude->setText(QStringLiteral("*.tmp"));
        // The exclusion text is written through as soon as it changes, with no apply step.
        QCOMPARE(configuration.filesToExcludeFromCollecting(), QStringLiteral("*.tmp"));
        auto* remember = page.findChild<QCheckBox*>(QStringLiteral("rememberLastFileRelaySourceDirectory"));
        remember->setChecked(false);
        QCOMPARE(configuration.rememberLastSourceDirectory(), false);

        // The caller owns the page the plugin creates.
        std::unique_ptr<ConfigurationPage> created(m_plugin->createConfigurationPage());
        QVERIFY(dynamic_cast<FileRelayConfigurationPage*>(created.get()));
    }

    void startFeatureWithCancelledFileDialogDoesNothing()
    {
        MasterWithSettings master;
        QString startDirectory;
        // The empty file list makes the dialog get cancelled.
        answerFileDialog(this, {}, &startDirectory);
        // startFeature reports success even when the user cancels the file dialog.
        QVERIFY(m_plugin->startFeature(master, m_plugin->featureList().constFirst(), {m_first}));
        // With nothing remembered yet and the default source set to %HOME%, the dialog opens in
        // the home folder.
        QCOMPARE(startDirectory, QDir::homePath());
        QVERIFY(master.mainWindow()->findChildren<FileRelayDialog*>().isEmpty());
        // A cancelled choice leaves no last source directory behind.
        QVERIFY(!master.settings.hasValue(QStringLiteral("LastSourceDirectory"), QStringLiteral("FileRelay")));
    }

    void startFeatureRemembersTheSourceDirectory()
    {
        const auto path = m_folder->filePath(QStringLiteral("chosen.bin"));
        QVERIFY(writeFile(path, "chosen"));
        const auto defaultSource = m_folder->filePath(QStringLiteral("default"));
        QVERIFY(QDir().mkpath(defaultSource));
        // With remembering off, the dialog must open in the configured default folder.
        m_plugin->configuration().setRememberLastSourceDirectory(false);
        m_plugin->configuration().setDefaultSourceDirectory(defaultSource);

        MasterWithSettings master;
        QString startDirectory;
        answerFileDialog(this, {path}, &startDirectory);
        QVERIFY(m_plugin->startFeature(master, m_plugin->featureList().constFirst(), {m_first}));
        // The shared plugin configuration is put back at once so later tests see the defaults.
        m_plugin->configuration().setRememberLastSourceDirectory(true);
        m_plugin->configuration().setDefaultSourceDirectory(QStringLiteral("%HOME%"));

        QCOMPARE(startDirectory, defaultSource);
        QCOMPARE(master.settings.value(QStringLiteral("LastSourceDirectory"), QStringLiteral("FileRelay")).toString(),
                 m_folder->path());
        // The distribution dialog is created as a child of the master's main window and shown.
        const auto dialogs = master.mainWindow()->findChildren<FileRelayDialog*>();
        QCOMPARE(dialogs.size(), 1);
        QVERIFY(dialogs.constFirst()->isVisible());
        QCOMPARE(m_plugin->distributionController()->files(), QStringList{path});
        dialogs.constFirst()->reject();
        // Rejecting the dialog before starting leaves the controller idle.
        QVERIFY(!m_plugin->distributionController()->isRunning());

        // Remembered from now on, as long as the option is on.
        answerFileDialog(this, {}, &startDirectory);
        QVERIFY(m_plugin->startFeature(master, m_plugin->featureList().constFirst(), {m_first}));
        // With remembering back on, the next file dialog opens in the folder stored above.
        QCOMPARE(startDirectory, m_folder->path());
    }

    void featuresAndPluginAnswers()
    {
        const auto& features = m_plugin->featureList();
        QCOMPARE(features.size(), 2);
        QCOMPARE(features[0].name(), QStringLiteral("DistributeFiles"));
        QCOMPARE(features[0].uid(), FileRelayPlugin::DistributeFilesUid);
        QCOMPARE(int(features[0].flags()), 1794);
        QCOMPARE(features[1].name(), QStringLiteral("FileCollect"));
        QCOMPARE(int(features[1].flags()), 1794);
        QCOMPARE(m_plugin->uid(), Plugin::Uid(QStringLiteral("d4bb9c42-9eef-4ecb-8dd5-dfd84b355481")));
        QCOMPARE(m_plugin->name(), QStringLiteral("FileRelay"));
        QCOMPARE(m_plugin->version(), QVersionNumber(1, 0));
        // Stopping with no arguments and no targets succeeds.
        QVERIFY(m_plugin->controlFeature(FileRelayPlugin::DistributeFilesUid, FeatureProviderInterface::Operation::Stop, {}, {}));
    }

private:
    FileRelayController* initialize(const QStringList& files, const ComputerControlInterfaceList& targets)
    {
        // Sets up the shared controller with the given files and targets; returns null when the
        // plugin refuses, which distribute below treats as failure.
        if (!m_plugin->controlFeature(FileRelayPlugin::DistributeFilesUid, FeatureProviderInterface::Operation::Initialize,
                                      {{FileRelayPlugin::argumentKey(Argument::Files), files}}, targets)) {
            return nullptr;
        }
        return m_plugin->distributionController();
    }

    bool distribute(FileRelayController* controller)
    {
        QSignalSpy finished(controller, &FileRelayController::finished);
        if (!m_plugin->controlFeature(FileRelayPlugin::DistributeFilesUid, FeatureProviderInterface::Operation::Start, {}, {})) {
            return false;
        }
        // The run can finish during Start itself, so a finished signal already caught counts
        // before waiting.
        return finished.size() > 0 || finished.wait(Timeout);
    }

    bool distribute(const QStringList& files, const ComputerControlInterfaceList& targets)
    {
        auto* controller = initialize(files, targets);
        // Stops early when initialization fails, so distribute is never called with a null
        // controller.
        return controller && distribute(controller);
    }

    std::unique_ptr<InProcessPlugin> m_inProcess;
    // Points into the plugin owned by m_inProcess, so it is valid only until cleanupTestCase.
    FileRelayPlugin* m_plugin{nullptr};
    // Collects each sent message per target, and holds back targets listed in busy.
    RecordingTargets m_targets;
    ComputerControlInterface::Pointer m_first;
    ComputerControlInterface::Pointer m_second;
    // Recreated for each test in init.
    std::unique_ptr<QTemporaryDir> m_folder;
};

CORLAN_TEST_MAIN(ControllerTest)

#include "test_controller.moc"
