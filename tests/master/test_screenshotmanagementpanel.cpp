/*
 * Checks ScreenshotManagementPanel against a temporary screenshot folder that init fills anew for
 * each test function, and against screenshots taken through a master connected to a real
 * corlan-server. initTestCase starts the server and a MasterCore with one location holding the
 * host PC01. init writes two PNG files, an empty text file and a directory named like a PNG,
 * points the configured screenshot directory at the folder and shows a fresh panel. The tests read
 * the panel's string-list model, form widgets and files on disk, and cleanup drops the panel
 * before its folder.
 */
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QtTest>

#include "ComputerControlListModel.h"
#include "CorlanConfiguration.h"
#include "MasterServerSupport.h"
#include "MessageBoxAnswerer.h"
#include "Screenshot.h"
#include "ScreenshotManagementPanel.h"
#include "TestEnvironment.h"

using namespace MasterServerSupport;
using State = VncConnection::State;

namespace
{

// Writes a 64 by 36 image filled with one colour and returns whether saving succeeded. That size
// comes back later as the preview and window pixmap size.
bool writePng(const QString& path, const QColor& color)
{
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(color);
    return image.save(path, "PNG");
}

}

// The panel over a screenshot folder of the test; screenshots of a computer on a real corlan-server.
class ScreenshotManagementPanelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        m_server = startTeacherServer();
        QVERIFY(m_server);
        m_userFolder.reset(new QTemporaryDir);
        // The host's address is the teacher server's, so the master's only computer connects to
        // that process.
        m_masterCore.reset(new MasterCore(QStringLiteral("ScreenshotTest"),
                                          {m_lab, host(QStringLiteral("PC01"), m_server->hostAddress(), m_lab)},
                                          m_userFolder->path()));
        QVERIFY(m_masterCore->check({QStringLiteral("Lab")}));
    }

    void cleanupTestCase()
    {
        // The master and its connections go before the server process they talk to.
        m_masterCore.reset();
        m_server.reset();
    }

    void init()
    {
        // A new folder each time means the deletions in one test function never affect another.
        m_folder.reset(new QTemporaryDir);
        const QDir folder(m_folder->path());
        // b.png is written before a.png, so the listing's order comes from the names and not from
        // the order the files were made.
        QVERIFY(writePng(folder.filePath(QStringLiteral("b.png")), Qt::blue));
        QVERIFY(writePng(folder.filePath(QStringLiteral("a.png")), Qt::red));
        // The empty text file and the d.png directory must both be left out of the listing.
        QFile text(folder.filePath(QStringLiteral("c.txt")));
        QVERIFY(text.open(QFile::WriteOnly));
        text.close();
        QVERIFY(folder.mkdir(QStringLiteral("d.png")));
        // The directory is set before the panel is created, and listing expects the files to be
        // there at once.
        CorlanCore::instance()->configuration()->setScreenshotDirectory(m_folder->path());
        m_panel.reset(new ScreenshotManagementPanel);
        m_panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_panel.get()));
    }

    void cleanup()
    {
        m_panel.reset();
        m_folder.reset();
    }

    void listing()
    {
        // Only the two real PNG files appear, sorted by name.
        QCOMPARE(m_panel->model().stringList(), (QStringList{QStringLiteral("a.png"), QStringLiteral("b.png")}));
        // The full path is the folder path, a slash and the entry's name.
        QCOMPARE(m_panel->screenshotFilePath(m_panel->model().index(1)), m_folder->path() + QStringLiteral("/b.png"));
        QVERIFY(!m_panel->form().list->currentIndex().isValid());
    }

    // A screenshot taken in the master shows up; the current entry stays current across reloads.
    void takenScreenshotAppears()
    {
        auto* list = m_panel->form().list;
        list->setCurrentIndex(m_panel->model().index(1));
        // Selecting b.png loads its preview at the file's own 64 by 36 size.
        QCOMPARE(m_panel->form().previewLbl->pixmap().size(), QSize(64, 36));

        const auto computer = m_masterCore->master().computerControlListModel()->computerControlInterfaces().value(0);
        QVERIFY(computer);
        // A screenshot needs a connected interface with a valid framebuffer, so both are awaited
        // first.
        QTRY_VERIFY_WITH_TIMEOUT(computer->state() == State::Connected && computer->hasValidFramebuffer(), Timeout);
        // The login name is set so that the new file can be found by "jdoe" in its name.
        computer->setUserInformation(QStringLiteral("LAB\\jdoe"), QString());
        {
            // A failure would show a box; it is answered so the check below reports it.
            MessageBoxAnswerer answerer(QMessageBox::Ok);
            Screenshot().take(computer);
            QVERIFY2(answerer.boxes().isEmpty(), qPrintable(answerer.boxes().join(QLatin1Char('\n'))));
        }

        // The new file must show up as a third row within 2000 ms, without the test calling
        // reloadList.
        QTRY_COMPARE_WITH_TIMEOUT(m_panel->model().rowCount(), 3, 2000);
        // b.png stays current even though a new row has been added to the list.
        QCOMPARE(list->currentIndex().data().toString(), QStringLiteral("b.png"));

        // The new file's preview: user, computer, date and time from the file.
        const auto taken = m_panel->model().stringList().filter(QStringLiteral("jdoe"));
        QCOMPARE(taken.size(), 1);
        // indexOf returns a qsizetype, which is narrowed to the int that index() takes.
        list->setCurrentIndex(m_panel->model().index(int(m_panel->model().stringList().indexOf(taken.first()))));
        // The labels are compared with what Screenshot reads back from the same file; the time
        // label is only checked for being non-empty.
        const Screenshot screenshot(m_panel->screenshotFilePath(list->currentIndex()));
        QCOMPARE(m_panel->form().userLbl->text(), screenshot.user());
        QVERIFY(m_panel->form().userLbl->text().contains(QStringLiteral("jdoe")));
        QCOMPARE(m_panel->form().hostLbl->text(), screenshot.host());
        QCOMPARE(m_panel->form().dateLbl->text(), screenshot.date());
        QVERIFY(!m_panel->form().timeLbl->text().isEmpty());
        QCOMPARE(m_panel->form().previewLbl->pixmap().size(), screenshot.image().size());

        // Its file gone, the entry is no longer current.
        QVERIFY(QFile::remove(m_panel->screenshotFilePath(list->currentIndex())));
        m_panel->reloadList();
        // After a reload the current entry is cleared, because its file no longer exists.
        QVERIFY(!list->currentIndex().isValid());
    }

    // The user's names come from the student's computer: the labels show them as written.
    void studentTextIsShownAsWritten()
    {
        const auto computer = m_masterCore->master().computerControlListModel()->computerControlInterfaces().value(0);
        QVERIFY(computer);
        QTRY_VERIFY_WITH_TIMEOUT(computer->state() == State::Connected && computer->hasValidFramebuffer(), Timeout);
        // The full name holds markup that would enlarge the text to 40 points if it were drawn as
        // rich text.
        const auto fullName = QStringLiteral("<span style='font-size:40pt'>Alice</span> <b>x</b>");
        computer->setUserInformation(QStringLiteral("alice"), fullName);
        {
            MessageBoxAnswerer answerer(QMessageBox::Ok);
            Screenshot().take(computer);
            QVERIFY2(answerer.boxes().isEmpty(), qPrintable(answerer.boxes().join(QLatin1Char('\n'))));
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_panel->model().stringList().filter(QStringLiteral("alice")).size(), 1, 2000);
        const auto taken = m_panel->model().stringList().filter(QStringLiteral("alice")).first();
        auto* list = m_panel->form().list;
        list->setCurrentIndex(m_panel->model().index(int(m_panel->model().stringList().indexOf(taken))));

        auto* label = m_panel->form().userLbl;
        // The label holds the raw markup characters, which shows that nothing parsed or removed
        // them.
        QVERIFY2(label->text().contains(fullName), qPrintable(label->text()));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // Drawn as characters in the label's own font, not as a 40-point span.
        QVERIFY(label->sizeHint().height() < 2 * label->fontMetrics().height());
        // The hint is at least as wide as the raw text, so the whole markup string is drawn as
        // characters.
        QVERIFY(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(label->text()));
        // The host, date and time labels must also use plain text.
        for (auto* value : {m_panel->form().hostLbl, m_panel->form().dateLbl, m_panel->form().timeLbl}) {
            QCOMPARE(value->textFormat(), Qt::PlainText);
        }
        QVERIFY(QFile::remove(m_panel->screenshotFilePath(list->currentIndex())));
    }

    void deleting()
    {
        auto* list = m_panel->form().list;
        const QDir folder(m_folder->path());
        // Selects both PNG rows; the text file and the directory are not in the model.
        list->selectAll();

        // Two selected: asked, "No" keeps both.
        {
            MessageBoxAnswerer answerer(QMessageBox::No);
            m_panel->form().deleteBtn->click();
            // With more than one entry selected, the panel asks exactly once, and "No" leaves both
            // files on disk.
            QCOMPARE(answerer.boxes(),
                     QStringList{QStringLiteral("Screenshot: Do you really want to delete all selected screenshots?")});
        }
        QVERIFY(folder.exists(QStringLiteral("a.png")));
        QVERIFY(folder.exists(QStringLiteral("b.png")));

        {
            MessageBoxAnswerer answerer(QMessageBox::Yes);
            m_panel->form().deleteBtn->click();
            // "Yes" deletes every selected file but touches nothing the listing does not show,
            // such as c.txt.
            QCOMPARE(answerer.boxes().size(), 1);
        }
        QVERIFY(!folder.exists(QStringLiteral("a.png")));
        QVERIFY(!folder.exists(QStringLiteral("b.png")));
        QVERIFY(folder.exists(QStringLiteral("c.txt")));
        QVERIFY(m_panel->model().stringList().isEmpty());

        // One selected: deleted without asking.
        QVERIFY(writePng(folder.filePath(QStringLiteral("e.png")), Qt::green));
        // The list is reloaded by hand instead of waiting for the panel to notice e.png.
        m_panel->reloadList();
        list->selectAll();
        {
            MessageBoxAnswerer answerer(QMessageBox::No);
            m_panel->form().deleteBtn->click();
            // A single selected entry is deleted without a box, so the "No" answer never gets
            // used.
            QVERIFY(answerer.boxes().isEmpty());
        }
        QVERIFY(!folder.exists(QStringLiteral("e.png")));
    }

    void openWindow()
    {
        // With no current entry, asking to open one does nothing.
        m_panel->openCurrentScreenshot();
        QVERIFY(!findWindow(QStringLiteral("a.png")));
        m_panel->form().list->setCurrentIndex(m_panel->model().index(0));
        m_panel->form().showBtn->click();
        auto* window = findWindow(QStringLiteral("a.png"));
        QVERIFY(window);
        // The window frees itself on close, so close() below is enough to dispose of it.
        QVERIFY(window->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(window->pixmap().size(), QSize(64, 36));
        window->close();
    }

    void previewBound()
    {
        // The width is set so that the contents rectangle, inside the margins, is exactly 320
        // pixels wide.
        m_panel->resize(320 + m_panel->contentsMargins().left() + m_panel->contentsMargins().right(), 600);
        // QTRY is used because the new size may take effect only after the event loop runs.
        QTRY_COMPARE(m_panel->contentsRect().width(), 320);
        // The bound is the contents width together with 180, which is 320 times 9/16.
        QCOMPARE(m_panel->form().previewLbl->maximumSize(), QSize(320, 180));
    }

private:
    // Returns the first visible top-level QLabel whose window title equals the given title, or
    // nullptr if none matches; the screenshot window is found by its file name.
    static QLabel* findWindow(const QString& title)
    {
        for (auto* widget : QApplication::topLevelWidgets()) {
            if (auto* label = qobject_cast<QLabel*>(widget); label && label->isVisible() && label->windowTitle() == title) {
                return label;
            }
        }
        return nullptr;
    }

    // The server outlives the master, which is declared after it and reset before it in
    // cleanupTestCase.
    std::unique_ptr<ServerProcess> m_server;
    NetworkObject m_lab{NetworkObject::Type::Location, QStringLiteral("Lab")};
    std::unique_ptr<QTemporaryDir> m_userFolder;
    std::unique_ptr<MasterCore> m_masterCore;
    // Replaced in each init, so each test function sees the same three entries of its own folder.
    std::unique_ptr<QTemporaryDir> m_folder;
    // Declared last, so it is destroyed before the folder it lists.
    std::unique_ptr<ScreenshotManagementPanel> m_panel;
};

CORLAN_TEST_MAIN(ScreenshotManagementPanelTest)

#include "test_screenshotmanagementpanel.moc"
