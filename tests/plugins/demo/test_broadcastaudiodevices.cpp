#include <QBuffer>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "BroadcastAudioSupport.h"
#include "LbxDemoAudio.h"
#include "TestEnvironment.h"

// Capture and playback through the real Qt Multimedia devices of a private PulseAudio server whose
// only sink discards what it plays and whose default source is that sink's monitor, remapped into a
// source of its own (Qt lists no monitors): what the player plays comes back to the capture.
class BroadcastAudioDevicesTest : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_folder;
    QProcess m_server;

private Q_SLOTS:
    void initTestCase()
    {
        const auto program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (program.isEmpty()) {
            QSKIP("pulseaudio is not installed");
        }
        QVERIFY(m_folder.isValid());
        const auto socket = m_folder.filePath(QStringLiteral("native"));
        QFile script(m_folder.filePath(QStringLiteral("test.pa")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("load-module module-native-protocol-unix socket=%1 auth-anonymous=1\n"
                                    "load-module module-null-sink sink_name=corlan_test_sink\n"
                                    "load-module module-remap-source master=corlan_test_sink.monitor "
                                    "source_name=corlan_test_microphone\n"
                                    "set-default-sink corlan_test_sink\n"
                                    "set-default-source corlan_test_microphone\n")
                         .arg(socket)
                         .toUtf8());
        script.close();

        // The server keeps its state in the test's folder and knows nothing of the machine's sound.
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        environment.insert(QStringLiteral("HOME"), m_folder.path());
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_folder.path());
        m_server.setProcessEnvironment(environment);
        m_server.setWorkingDirectory(m_folder.path());
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.start(program, {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                                 QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--use-pid-file=no"),
                                 QStringLiteral("--system=no"), QStringLiteral("--disable-shm=yes"),
                                 QStringLiteral("--log-target=stderr"), QStringLiteral("-F"), script.fileName()});
        QVERIFY(m_server.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket) || m_server.state() == QProcess::NotRunning, 20000);
        QVERIFY2(QFile::exists(socket), m_server.readAll().constData());

        // Qt Multimedia connects on first use, to this server only.
        qputenv("PULSE_SERVER", QByteArray("unix:") + QFile::encodeName(socket));
    }

    void cleanupTestCase()
    {
        if (m_server.state() != QProcess::NotRunning) {
            m_server.terminate();
            if (!m_server.waitForFinished(10000)) {
                m_server.kill();
                m_server.waitForFinished(10000);
            }
        }
    }

    void playedSoundIsCaptured()
    {
        // Opus packets of a loud tone, made through the device seam.
        LbxDemoAudioCapture encoder;
        PushDevice input;
        QVERIFY(encoder.start(&input));
        QList<QByteArray> tonePackets;
        connect(&encoder, &LbxDemoAudioCapture::packetReady, this,
                [&tonePackets](const QByteArray& opus, quint32) { tonePackets.append(opus); });
        QByteArray pcm(1920 * 50, Qt::Uninitialized);
        auto* samples = reinterpret_cast<qint16*>(pcm.data());
        for (int i = 0; i < pcm.size() / 2; ++i) {
            samples[i] = qint16(12000 * std::sin(2 * M_PI * 500 * i / 48000.0));
        }
        input.push(pcm);
        QCOMPARE(tonePackets.size(), 50);

        LbxDemoAudioCapture capture;
        QVERIFY(capture.start());
        QVERIFY(capture.isRunning());
        QList<QByteArray> captured;
        QList<quint32> timestamps;
        connect(&capture, &LbxDemoAudioCapture::packetReady, this,
                [&captured, &timestamps](const QByteArray& opus, quint32 timestamp) {
                    captured.append(opus);
                    timestamps.append(timestamp);
                });

        LbxDemoAudioPlayer player;
        QVERIFY(player.start());
        QVERIFY(player.isRunning());

        // One packet every 20 ms, as the receiver would hand them over.
        int next = 0;
        QTimer feeder;
        connect(&feeder, &QTimer::timeout, this, [&]() { player.play(tonePackets.at(next++ % tonePackets.size())); });
        feeder.start(20);

        // What comes back is the tone: decode the captured packets and look for its loudness.
        QBuffer decoded;
        decoded.open(QIODevice::WriteOnly);
        LbxDemoAudioPlayer decoder;
        QVERIFY(decoder.start(&decoded, []() { return qint64(0); }));
        int loudest = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&]() {
                while (!captured.isEmpty()) {
                    decoded.buffer().clear();
                    decoded.seek(0);
                    decoder.play(captured.takeFirst());
                    const auto* values = reinterpret_cast<const qint16*>(decoded.data().constData());
                    for (int i = 0; i < decoded.data().size() / 2; ++i) {
                        loudest = std::max(loudest, std::abs(int(values[i])));
                    }
                }
                return loudest > 3000 && timestamps.size() >= 5;
            }(),
            30000);
        feeder.stop();

        for (int i = 1; i < timestamps.size(); ++i) {
            QCOMPARE(timestamps.at(i) - timestamps.at(i - 1), 960u);
        }
        player.stop();
        capture.stop();
        QVERIFY(!capture.isRunning());
    }
};

CORLAN_TEST_GUILESS_MAIN(BroadcastAudioDevicesTest)
#include "test_broadcastaudiodevices.moc"
