/*
 * Tests the broadcast's audio parts inside one process: LbxDemoAudioCapture framing PCM into Opus
 * packets with timestamps, the player's float conversion, decoding and queue limit, and start
 * failing when there are no devices. Audio enters through a PushDevice and leaves into a QBuffer,
 * and the player's queue size comes from a lambda, so every number is deterministic. PULSE_SERVER
 * is first pointed at a missing socket, and noDevices depends on that.
 */
#include <QBuffer>
#include <QSignalSpy>
#include <QtTest>

#include "BroadcastAudioSupport.h"
#include "LbxDemoAudio.h"
#include "TestEnvironment.h"

namespace
{

// A 440 Hz tone, so that the encoder has something to say.
QByteArray tone(int bytes, int offsetSamples = 0)
{
    // Fills bytes/2 whole 16-bit samples with a 440 Hz sine at 48 kHz and amplitude 8000.
    // offsetSamples continues the phase, so tone(840, 1500) picks up where a 3000-byte tone ended.
    QByteArray pcm(bytes, Qt::Uninitialized);
    auto* samples = reinterpret_cast<qint16*>(pcm.data());
    for (int i = 0; i < bytes / 2; ++i) {
        samples[i] = qint16(8000 * std::sin(2 * M_PI * 440 * (i + offsetSamples) / 48000.0));
    }
    return pcm;
}

}

// Framing, encoding, decoding and the output queue of the broadcast's sound, through devices of
// the test's own: no sound server is needed.
class BroadcastAudioTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // Whatever sound server the machine may have stays out of this test.
        qputenv("PULSE_SERVER", "unix:/nonexistent/corlan-test-no-sound-server");
    }

    void captureFraming()
    {
        LbxDemoAudioCapture capture;
        PushDevice input;
        QVERIFY(capture.start(&input));
        QSignalSpy packets(&capture, &LbxDemoAudioCapture::packetReady);

        // Frames are 1920 bytes and their timestamps advance by 960 each. So 3000 bytes give one
        // packet stamped 0 and leave 1080 bytes pending.
        input.push(tone(3000));
        QCOMPARE(packets.size(), 1);
        QCOMPARE(packets.at(0).at(1).toUInt(), 0u);
        QVERIFY(!packets.at(0).at(0).toByteArray().isEmpty());
        QCOMPARE(capture.pendingBytes(), 1080);

        // 1080 + 840 = 1920 completes the second frame, stamped 960, and leaves nothing pending.
        input.push(tone(840, 1500));
        QCOMPARE(packets.size(), 2);
        QCOMPARE(packets.at(1).at(1).toUInt(), 960u);
        QCOMPARE(capture.pendingBytes(), 0);

        // 1919 bytes stay one byte short of a frame. The next 1921 bytes make 3840, which is two
        // frames at once; the last is stamped 2880, and the next timestamp is then 3840.
        input.push(tone(1919));
        QCOMPARE(packets.size(), 2);
        input.push(tone(1921));
        QCOMPARE(packets.size(), 4);
        QCOMPARE(packets.at(3).at(1).toUInt(), 2880u);
        QCOMPARE(capture.timestamp(), 3840u);

        // After stop, pushed input no longer produces packets.
        capture.stop();
        QVERIFY(!capture.isRunning());
        input.push(tone(4000));
        QCOMPARE(packets.size(), 4);
    }

    void floatSamples()
    {
        const float samples[] = {1.5f, -2.0f, 0.5f, 0.0f, -0.5f, 1.0f, -1.0f};
        // Samples are clamped to [-1, 1], scaled by 32767 and truncated. So 0.5 gives 16383.5,
        // stored as 16383, and -2.0 gives -32767, not -32768. Seven samples make 14 bytes.
        const auto pcm = LbxDemoAudioPlayer::floatToS16(samples, 7);
        QCOMPARE(pcm.size(), 14);
        const auto* values = reinterpret_cast<const qint16*>(pcm.constData());
        QCOMPARE(values[0], qint16(32767));
        QCOMPARE(values[1], qint16(-32767));
        QCOMPARE(values[2], qint16(16383));
        QCOMPARE(values[3], qint16(0));
        QCOMPARE(values[4], qint16(-16383));
        QCOMPARE(values[5], qint16(32767));
        QCOMPARE(values[6], qint16(-32767));
    }

    // Opus packets from the capture, decoded by the player, and the 80 ms queue rule.
    void playerQueue_data()
    {
        // queued is what the player's queue callback reports. 7680 bytes is four 1920-byte frames
        // (80 ms), the most that still lets a frame be written; 7682 is one sample over.
        QTest::addColumn<qint64>("queued");
        QTest::addColumn<bool>("written");
        QTest::newRow("empty") << qint64(0) << true;
        QTest::newRow("7680 queued") << qint64(7680) << true;
        QTest::newRow("7682 queued") << qint64(7682) << false;
    }

    void playerQueue()
    {
        QFETCH(qint64, queued);
        QFETCH(bool, written);

        LbxDemoAudioCapture capture;
        PushDevice input;
        QVERIFY(capture.start(&input));
        QList<QByteArray> packets;
        connect(&capture, &LbxDemoAudioCapture::packetReady, this,
                [&packets](const QByteArray& opus, quint32) { packets.append(opus); });
        // Five 1920-byte frames of tone give five Opus packets.
        input.push(tone(1920 * 5));
        QCOMPARE(packets.size(), 5);

        QBuffer output;
        output.open(QIODevice::WriteOnly);
        LbxDemoAudioPlayer player;
        // The callback captures queued by reference, so assigning 0 later changes what this same
        // player sees.
        QVERIFY(player.start(&output, [&queued]() { return queued; }));
        player.play(packets.at(0));
        // One decoded packet is one 1920-byte frame, and playSilence adds one frame of zero bytes.
        // When too much is queued, both write nothing.
        QCOMPARE(output.data().size(), written ? 1920 : 0);
        player.playSilence();
        QCOMPARE(output.data().size(), written ? 2 * 1920 : 0);
        if (written) {
            QCOMPARE(output.data().mid(1920), QByteArray(1920, 0));
        }

        // Over the stream the decoded tone comes back.
        queued = 0;
        // Clearing the buffer also needs the seek back to 0; otherwise the next write lands at the
        // old position.
        output.buffer().clear();
        output.seek(0);
        for (int i = 1; i < packets.size(); ++i) {
            player.play(packets.at(i));
        }
        QCOMPARE(output.data().size(), 4 * 1920);
        const auto* samples = reinterpret_cast<const qint16*>(output.data().constData());
        int loudest = 0;
        // The output is 4 frames of 960 samples. The source tone peaks at 8000, and after the
        // lossy round trip it must still exceed 4000.
        for (int i = 0; i < 4 * 960; ++i) {
            loudest = std::max(loudest, std::abs(int(samples[i])));
        }
        QVERIFY2(loudest > 4000, qPrintable(QString::number(loudest)));

        // Garbage is dropped without a sound.
        output.buffer().clear();
        output.seek(0);
        // An empty packet and a 70000-byte junk packet both decode to nothing, and a stopped
        // player writes no silence.
        player.play(QByteArray());
        player.play(QByteArray(70000, 'x'));
        QCOMPARE(output.data().size(), 0);
        player.stop();
        player.playSilence();
        QCOMPARE(output.data().size(), 0);
    }

    // Without a sound server the devices are missing: start says so and fails, and nothing is left.
    void noDevices()
    {
        LbxDemoAudioCapture capture;
        // The expected warning must appear, matched at the end of the message. start() without a
        // device turns to the system's devices, which PULSE_SERVER has made unreachable.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("LBXDEMO audio: no audio input device$")));
        QVERIFY(!capture.start());
        QVERIFY(!capture.isRunning());

        LbxDemoAudioPlayer player;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("LBXDEMO audio: no audio output device$")));
        QVERIFY(!player.start());
        QVERIFY(!player.isRunning());
        // playSilence is called on a player that never started and has no output to write to.
        player.playSilence();
    }
};

CORLAN_TEST_GUILESS_MAIN(BroadcastAudioTest)
#include "test_broadcastaudio.moc"
