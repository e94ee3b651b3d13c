/*
 * Tests the clipboard of the standin library: the rules for opening, emptying, setting and closing
 * it, the viewer chain that ViewerWindow receives notices through, and, on an X display, the
 * CLIPBOARD selection that xclip reads and takes over. The first two tests run with DISPLAY
 * cleared; the X tests call requireDisplay, which starts one Xvfb for the run and skips when it or
 * xclip cannot be had. putText does the open, empty, set, close sequence that each change here
 * goes through.
 */
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include "TestEnvironment.h"
#include "ViewerWindow.h"
#include "XvfbServer.h"
#include "standin/Clipboard.h"

using namespace standin;

namespace
{

// What a thread does to put text on the clipboard.
bool putText(clipboard::Window window, const QByteArray& text)
{
    // A zero byte is appended because stored text ends at its first zero byte; the && chain stops
    // at the first call that fails and returns false.
    return clipboard::openClipboard(window) && clipboard::emptyClipboard() &&
           clipboard::setClipboardData(clipboard::CfText, text + QByteArray(1, '\0')) && clipboard::closeClipboard();
}

QByteArray xclip(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("xclip"), arguments);
    // Closing the child's input gives it end of input at once, so a read from standard input
    // cannot keep it waiting on an open pipe.
    process.closeWriteChannel();
    // On a hang the process is killed and reaped, and a readable marker is returned so a
    // comparison shows what went wrong instead of an empty result.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return "(xclip hung)";
    }
    return process.readAllStandardOutput();
}

}

// The clipboard: its open/empty/set/close rules, the viewer chain, and on an X display the
// CLIPBOARD selection that other clients read and take over.
class ClipboardTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // With no DISPLAY the first two tests use the clipboard without X; requireDisplay later
    // exports the display of the Xvfb it starts.
    void initTestCase() { qunsetenv("DISPLAY"); }

    void openAndCloseRules()
    {
        // Before any open, close, empty and set each fail and set ErrorClipboardNotOpen.
        QVERIFY(!clipboard::closeClipboard());
        QCOMPARE(lastError(), clipboard::ErrorClipboardNotOpen);
        QVERIFY(!clipboard::emptyClipboard());
        QCOMPARE(lastError(), clipboard::ErrorClipboardNotOpen);
        QVERIFY(!clipboard::setClipboardData(clipboard::CfText, "x"));
        QCOMPARE(lastError(), clipboard::ErrorClipboardNotOpen);

        QVERIFY(clipboard::openClipboard(7));
        // Open for one thread at a time.
        bool opened = true;
        Error error = NoError;
        // While window 7 holds the clipboard, an open from another thread fails with
        // ErrorAccessDenied; its lastError is read inside that thread, right after the call.
        std::thread([&] {
            opened = clipboard::openClipboard(8);
            error = lastError();
        }).join();
        QVERIFY(!opened);
        QCOMPARE(error, ErrorAccessDenied);
        QVERIFY(clipboard::emptyClipboard());
        // Format 2 is refused with ErrorInvalidParameter, and the clipboard stays open for the
        // CfText call that follows.
        QVERIFY(!clipboard::setClipboardData(2, "bitmap"));
        QCOMPARE(lastError(), ErrorInvalidParameter);
        // The text ends at its first zero byte.
        QVERIFY(clipboard::setClipboardData(clipboard::CfText, QByteArray("first\0second", 12)));
        QVERIFY(clipboard::closeClipboard());
        // clipboardText is std::nullopt when no text is stored, as after emptying.
        QCOMPARE(testing::clipboardText(), std::optional<QByteArray>("first"));

        // Opening and closing changes nothing; emptying leaves no text.
        QVERIFY(clipboard::openClipboard(7));
        QVERIFY(clipboard::closeClipboard());
        QCOMPARE(testing::clipboardText(), std::optional<QByteArray>("first"));
        QVERIFY(clipboard::openClipboard(7));
        QVERIFY(clipboard::emptyClipboard());
        QVERIFY(clipboard::closeClipboard());
        QCOMPARE(testing::clipboardText(), std::nullopt);
    }

    void viewerChain()
    {
        ViewerWindow first;
        ViewerWindow second;
        // The first viewer gets 0 back, as there was no viewer before it, and one WmDrawClipboard.
        QCOMPARE(clipboard::setClipboardViewer(first.id()), clipboard::Window(0));
        QTRY_COMPARE_WITH_TIMEOUT(first.count(clipboard::WmDrawClipboard), 1, TestEnvironment::ConditionTimeout);
        // Its next window is known before it joins: the joining notice may come before the
        // answer of the join is stored.
        second.setNext(first.id());
        QCOMPARE(clipboard::setClipboardViewer(second.id()), first.id());
        // Joining tells the new viewer, which passes it on.
        QTRY_COMPARE_WITH_TIMEOUT(first.count(clipboard::WmDrawClipboard), 2, TestEnvironment::ConditionTimeout);
        // The notice to second is passed on to its next window, so first counts 2 while second
        // counts 1.
        QCOMPARE(second.count(clipboard::WmDrawClipboard), 1);

        // A change reaches the whole chain through its first window.
        QVERIFY(putText(second.id(), "changed"));
        QTRY_COMPARE_WITH_TIMEOUT(first.count(clipboard::WmDrawClipboard), 3, TestEnvironment::ConditionTimeout);
        QCOMPARE(second.count(clipboard::WmDrawClipboard), 2);

        // Leaving: a window behind the first is announced to the first; the first hands over.
        second.clear();
        // Removing first, whose next is 0, tells the head of the chain, second, with the removed
        // window in wParam and that next window in lParam; second stays the viewer until it leaves
        // too.
        QVERIFY(clipboard::changeClipboardChain(first.id(), 0));
        QTRY_COMPARE_WITH_TIMEOUT(second.count(clipboard::WmChangeCbChain), 1, TestEnvironment::ConditionTimeout);
        const auto told = second.received().constLast();
        QCOMPARE(told.wParam, quintptr(first.id()));
        QCOMPARE(told.lParam, qintptr(0));
        QCOMPARE(testing::clipboardViewer(), second.id());
        QVERIFY(clipboard::changeClipboardChain(second.id(), 0));
        QCOMPARE(testing::clipboardViewer(), clipboard::Window(0));
    }

    void selectionOnX_data()
    {
        // Columns: the text stored, then what the UTF8_STRING, STRING and TEXT targets are
        // expected to return for it.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QByteArray>("latin1");
        QTest::addColumn<QByteArray>("textTarget");
        QTest::newRow("plain") << QByteArray("hello") << QByteArray("hello") << QByteArray("hello") << QByteArray("hello");
        QTest::newRow("latin-1 letters") << QByteArray("caf\xE9 \xFC") << QByteArray("caf\xC3\xA9 \xC3\xBC")
                                         << QByteArray("caf\xE9 \xFC") << QByteArray("caf\xE9 \xFC");
        // Characters with no Latin-1 form come back as '?' from STRING, and TEXT then gives the
        // UTF-8 form; CR LF becomes LF in every target.
        QTest::newRow("windows-1252 signs") << QByteArray("\x80 \x93q\x94 \x85") << QByteArray("\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\xA6")
                                            << QByteArray("? ?q? ?") << QByteArray("\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\xA6");
        QTest::newRow("line ends") << QByteArray("one\r\ntwo\nthree") << QByteArray("one\ntwo\nthree")
                                   << QByteArray("one\ntwo\nthree") << QByteArray("one\ntwo\nthree");
    }

    void selectionOnX()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, utf8);
        QFETCH(QByteArray, latin1);
        QFETCH(QByteArray, textTarget);
        requireDisplay();
        QVERIFY(putText(1, text));
        // The stored text is the input unchanged, CR LF included; conversion shows only in what
        // xclip reads.
        QCOMPARE(testing::clipboardText(), std::optional<QByteArray>(text));
        const auto clip = [](const char* target) {
            return xclip({QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                          QStringLiteral("-t"), QLatin1String(target)});
        };
        QCOMPARE(clip("UTF8_STRING"), utf8);
        QCOMPARE(clip("STRING"), latin1);
        QCOMPARE(clip("TEXT"), textTarget);
        // TARGETS is printed one atom name per line.
        const auto targets = clip("TARGETS").split('\n');
        for (const char* target : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING", "TEXT"}) {
            QVERIFY2(targets.contains(target), target);
        }
    }

    void anotherOwnerTakesOver()
    {
        requireDisplay();
        ViewerWindow viewer;
        QCOMPARE(clipboard::setClipboardViewer(viewer.id()), clipboard::Window(0));
        QTRY_COMPARE_WITH_TIMEOUT(viewer.count(clipboard::WmDrawClipboard), 1, TestEnvironment::ConditionTimeout);
        // Our own new text is a new owner as the display sees it.
        QVERIFY(putText(viewer.id(), "ours"));
        QTRY_VERIFY_WITH_TIMEOUT(viewer.count(clipboard::WmDrawClipboard) >= 2, TestEnvironment::ConditionTimeout);
        const int before = viewer.count(clipboard::WmDrawClipboard);

        // xclip with -quiet stays in the foreground, holding the selection; once it owns it, this
        // side no longer has stored text.
        QProcess other;
        other.start(QStringLiteral("xclip"), {QStringLiteral("-quiet"), QStringLiteral("-i"), QStringLiteral("-selection"),
                                              QStringLiteral("clipboard")});
        QVERIFY(other.waitForStarted());
        other.write("theirs");
        other.closeWriteChannel();
        QTRY_COMPARE_WITH_TIMEOUT(testing::clipboardText(), std::nullopt, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(viewer.count(clipboard::WmDrawClipboard) > before, 10000);
        QCOMPARE(xclip({QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")}), QByteArray("theirs"));

        // And we take it back.
        QVERIFY(putText(viewer.id(), "again"));
        QCOMPARE(xclip({QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")}), QByteArray("again"));
        // Taking the selection back ends xclip, which the wait checks.
        QVERIFY(other.waitForFinished(10000));
        QVERIFY(clipboard::changeClipboardChain(viewer.id(), 0));
    }

    // The Xvfb server is stopped once, after every test.
    void cleanupTestCase() { m_xvfb.reset(); }

private:
    void requireDisplay()
    {
        // The server is started on the first X test only, so the tests that need no display never
        // start it.
        if (!m_xvfb) {
            m_xvfb = std::make_unique<XvfbServer>(320, 200, 24);
            m_xvfb->exportToEnvironment();
        }
        CORLAN_REQUIRE_XVFB(*m_xvfb);
        if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) {
            QSKIP("xclip is not installed");
        }
    }

    std::unique_ptr<XvfbServer> m_xvfb;
};

CORLAN_TEST_GUILESS_MAIN(ClipboardTest)
#include "test_clipboard.moc"
