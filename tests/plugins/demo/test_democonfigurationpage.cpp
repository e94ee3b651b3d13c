/*
 * Tests the demo settings and their configuration page against a configuration object that has no
 * storage backend. defaults() reads every property from the empty object to check default values
 * and the Advanced or Standard flag of each property. It then writes raw values into the "Demo"
 * section to see how the getters convert them. page() builds the page, initializes and connects
 * its widgets, and checks that each widget shows the defaults, texts, ranges and flag that match
 * its property. It also checks that each change reaches the same object at once, and that a second
 * page built afterwards shows what was stored.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QSpinBox>
#include <QtTest>

#include "ConfigurationObject.h"
#include "ConfigurationUiMapping.h"
#include "DemoConfiguration.h"
#include "DemoConfigurationPage.h"
#include "TestEnvironment.h"

// The "Demo" section and its page, offscreen, over a configuration object of the test's own.
class DemoConfigurationPageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaults()
    {
        // With no backend the values live only in this object, so each test starts empty and
        // nothing outside the test is read or written.
        Configuration::Object object(Configuration::Store::Backend::None, Configuration::Store::Scope::System);
        // The object is declared first, so it is destroyed after the wrapper that reads and writes
        // through its address.
        DemoConfiguration configuration(&object);
        // Nothing is stored yet, so each getter returns its default; page() expects its widgets to
        // show these same ten values.
        QCOMPARE(configuration.slowDownThumbnailUpdates(), true);
        QCOMPARE(configuration.bandwidthLimit(), 100);
        QCOMPARE(configuration.framebufferUpdateInterval(), 50);
        QCOMPARE(configuration.keyFrameInterval(), 10);
        QCOMPARE(configuration.memoryLimit(), 128);
        QCOMPARE(configuration.transportMode(), 0);
        QCOMPARE(configuration.maxBitrateKbps(), 0);
        QCOMPARE(configuration.videoCodec(), 0);
        QCOMPARE(configuration.audioEnabled(), false);
        QCOMPARE(configuration.remoteViewStream(), true);

        // A single flag is wrapped in Flags so it compares equal to what flags() returns.
        // Transport mode and codec are Advanced, audio and remote stream are Standard, and the
        // page's widgets mirror this split.
        const auto advanced = Configuration::Property::Flags(Configuration::Property::Flag::Advanced);
        const auto standard = Configuration::Property::Flags(Configuration::Property::Flag::Standard);
        QCOMPARE(configuration.transportModeProperty()->flags(), advanced);
        QCOMPARE(configuration.videoCodecProperty()->flags(), advanced);
        QCOMPARE(configuration.audioEnabledProperty()->flags(), standard);
        QCOMPARE(configuration.remoteViewStreamProperty()->flags(), standard);

        // A stored value that does not convert reads as the type's zero value.
        object.setValue(QStringLiteral("TransportMode"), QStringLiteral("fast"), QStringLiteral("Demo"));
        QCOMPARE(configuration.transportMode(), 0);
        // A plain integer under the same key and section reads back unchanged, which shows the
        // getter reads key "VideoCodec" in section "Demo".
        object.setValue(QStringLiteral("VideoCodec"), 2, QStringLiteral("Demo"));
        QCOMPARE(configuration.videoCodec(), 2);
    }

    void page()
    {
        Configuration::Object object(Configuration::Store::Backend::None, Configuration::Store::Scope::System);
        DemoConfiguration configuration(&object);
        DemoConfigurationPage page(configuration);
        // initWidgets() loads the stored values into the form. connectWidgets() is what lets the
        // later setValue and setChecked calls reach the configuration. The second page at the end
        // only calls initWidgets(), because it is only read.
        page.initWidgets();
        page.connectWidgets();

        QCOMPARE(page.windowTitle(), QStringLiteral("Demo server"));
        QVERIFY(!page.windowIcon().isNull());
        // The page as a whole counts as Advanced, even though two of its widgets are Standard.
        QCOMPARE(Configuration::UiMapping::flags(&page),
                 Configuration::Property::Flags(Configuration::Property::Flag::Advanced));
        QCOMPARE(page.findChild<QGroupBox*>(QStringLiteral("groupBox"))->title(), QStringLiteral("Tunables"));
        QCOMPARE(page.findChild<QGroupBox*>(QStringLiteral("transportGroupBox"))->title(), QStringLiteral("Transport"));

        // findChild looks widgets up by object name, so these names tie the form to the
        // properties. A renamed widget yields null and fails the QVERIFY below before any
        // dereference.
        auto* slowDown = page.findChild<QCheckBox*>(QStringLiteral("slowDownThumbnailUpdates"));
        auto* interval = page.findChild<QSpinBox*>(QStringLiteral("framebufferUpdateInterval"));
        auto* keyFrames = page.findChild<QSpinBox*>(QStringLiteral("keyFrameInterval"));
        auto* memory = page.findChild<QSpinBox*>(QStringLiteral("memoryLimit"));
        auto* bandwidth = page.findChild<QSpinBox*>(QStringLiteral("bandwidthLimit"));
        auto* transport = page.findChild<QComboBox*>(QStringLiteral("transportMode"));
        auto* codec = page.findChild<QComboBox*>(QStringLiteral("videoCodec"));
        auto* bitrate = page.findChild<QSpinBox*>(QStringLiteral("maxBitrateKbps"));
        auto* audio = page.findChild<QCheckBox*>(QStringLiteral("audioEnabled"));
        auto* stream = page.findChild<QCheckBox*>(QStringLiteral("remoteViewStream"));
        QVERIFY(slowDown && interval && keyFrames && memory && bandwidth && transport && codec && bitrate && audio &&
                stream);

        // The defaults, as an empty configuration shows them.
        QVERIFY(slowDown->isChecked());
        QCOMPARE(interval->value(), 50);
        QCOMPARE(keyFrames->value(), 10);
        QCOMPARE(memory->value(), 128);
        QCOMPARE(bandwidth->value(), 100);
        QCOMPARE(transport->currentIndex(), 0);
        QCOMPARE(codec->currentIndex(), 0);
        QCOMPARE(bitrate->value(), 0);
        // A bitrate of 0 is displayed as the text "Automatic" instead of "0 kbit/s". This is
        // checked again after going to 4000 and back to 0.
        QCOMPARE(bitrate->text(), QStringLiteral("Automatic"));
        QVERIFY(!audio->isChecked());
        QVERIFY(stream->isChecked());

        // The form's texts and ranges.
        QCOMPARE(slowDown->text(), QStringLiteral("Slow down thumbnail updates while demo is running"));
        QCOMPARE(transport->itemText(0), QStringLiteral("Multicast with TCP fallback (recommended)"));
        QCOMPARE(transport->itemText(1), QStringLiteral("TCP only"));
        QCOMPARE(codec->itemText(0), QStringLiteral("Automatic (hardware H.264 if available, otherwise VP8)"));
        QCOMPARE(codec->itemText(1), QStringLiteral("VP8 (software)"));
        QCOMPARE(codec->itemText(2), QStringLiteral("H.264 (hardware)"));
        QCOMPARE(audio->text(), QStringLiteral("Broadcast teacher microphone audio during demo"));
        QCOMPARE(stream->text(), QStringLiteral("Remote view/control via hardware H.264 stream (VNC as fallback)"));
        // One step up from the default 50 gives 70, because the step is 20 and the default is not
        // a multiple of it.
        QCOMPARE(interval->minimum(), 20);
        QCOMPARE(interval->maximum(), 500);
        QCOMPARE(interval->singleStep(), 20);
        QCOMPARE(interval->suffix(), QStringLiteral(" ms"));
        QCOMPARE(keyFrames->minimum(), 1);
        QCOMPARE(keyFrames->maximum(), 30);
        QCOMPARE(keyFrames->suffix(), QStringLiteral(" s"));
        QCOMPARE(memory->minimum(), 64);
        QCOMPARE(memory->maximum(), 512);
        QCOMPARE(memory->singleStep(), 16);
        QCOMPARE(memory->suffix(), QStringLiteral(" MB"));
        QCOMPARE(bandwidth->minimum(), 1);
        QCOMPARE(bandwidth->maximum(), 1000);
        QCOMPARE(bandwidth->suffix(), QStringLiteral(" MB/s"));
        QCOMPARE(bitrate->maximum(), 50000);
        QCOMPARE(bitrate->singleStep(), 500);
        QCOMPARE(bitrate->suffix(), QStringLiteral(" kbit/s"));

        const auto advanced = Configuration::Property::Flags(Configuration::Property::Flag::Advanced);
        const auto standard = Configuration::Property::Flags(Configuration::Property::Flag::Standard);
        // Every widget except the audio and stream check boxes carries Advanced, matching the
        // property flags checked in defaults().
        for (QObject* widget : std::initializer_list<QObject*>{slowDown, interval, keyFrames, memory, bandwidth,
                                                               transport, codec, bitrate}) {
            QCOMPARE(Configuration::UiMapping::flags(widget), advanced);
        }
        QCOMPARE(Configuration::UiMapping::flags(audio), standard);
        QCOMPARE(Configuration::UiMapping::flags(stream), standard);

        // Each change goes into the configuration at once.
        transport->setCurrentIndex(1);
        // No apply or save happens between the change and the read, so the connection writes
        // straight into the object. The stored value is the combo index, 1 here.
        QCOMPARE(object.value(QStringLiteral("TransportMode"), QStringLiteral("Demo")).toInt(), 1);
        QCOMPARE(configuration.transportMode(), 1);
        codec->setCurrentIndex(2);
        QCOMPARE(object.value(QStringLiteral("VideoCodec"), QStringLiteral("Demo")).toInt(), 2);
        // 4000 lies within the maximum of 50000, so it is stored as given.
        bitrate->setValue(4000);
        QCOMPARE(configuration.maxBitrateKbps(), 4000);
        bitrate->setValue(0);
        QCOMPARE(configuration.maxBitrateKbps(), 0);
        QCOMPARE(bitrate->text(), QStringLiteral("Automatic"));
        audio->setChecked(true);
        QCOMPARE(configuration.audioEnabled(), true);
        stream->setChecked(false);
        QCOMPARE(configuration.remoteViewStream(), false);
        slowDown->setChecked(false);
        QCOMPARE(configuration.slowDownThumbnailUpdates(), false);
        interval->setValue(100);
        keyFrames->setValue(5);
        memory->setValue(256);
        bandwidth->setValue(10);
        QCOMPARE(configuration.framebufferUpdateInterval(), 100);
        QCOMPARE(configuration.keyFrameInterval(), 5);
        QCOMPARE(configuration.memoryLimit(), 256);
        QCOMPARE(configuration.bandwidthLimit(), 10);

        // A fresh page shows what is stored.
        DemoConfigurationPage again(configuration);
        again.initWidgets();
        QCOMPARE(again.findChild<QComboBox*>(QStringLiteral("transportMode"))->currentIndex(), 1);
        QCOMPARE(again.findChild<QComboBox*>(QStringLiteral("videoCodec"))->currentIndex(), 2);
        QVERIFY(again.findChild<QCheckBox*>(QStringLiteral("audioEnabled"))->isChecked());
    }
};

// The macro supplies main(). The moc include is needed because the Q_OBJECT class is declared in
// this .cpp file.
CORLAN_TEST_MAIN(DemoConfigurationPageTest)
#include "test_democonfigurationpage.moc"
