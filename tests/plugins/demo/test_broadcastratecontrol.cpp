/*
 * Tests the rate controller's decision for one period. The loss percentile across viewers picks a
 * band that lowers, holds or raises the target, within a 300 kbps floor and the caller's cap, and
 * the decision also sets the group size and the good-period count. decide takes an Inputs
 * snapshot, and tests spanning several periods copy targetKbps and goodPeriods back into the next
 * Inputs. sample turns one viewer into a loss value, from reports for multicast viewers and from
 * stalls and skips for TCP viewers, and percentile chooses among the samples.
 */
#include <QtTest>

#include "LbxDemoRateControl.h"
#include "TestEnvironment.h"

using namespace LbxDemoRateControl;

namespace
{

// A fixed clock, so report and join ages are exact offsets from it.
constexpr qint64 Now = 1000000;

// The viewer joined a minute ago and last reported reportAgeMs before Now; the default 500 ms lies
// well inside the window in which reports count.
Viewer multicastViewer(double loss, qint64 reportAgeMs = 500)
{
    Viewer viewer;
    viewer.lossFraction = loss;
    viewer.lastReportMs = Now - reportAgeMs;
    viewer.joinedMs = Now - 60000;
    return viewer;
}

// Builds one multicast viewer per loss value. bitrate is the reported rate and maxBitrate the cap.
Inputs inputs(const QList<double>& losses, int target, int bitrate = 2000, int maxBitrate = 4000, int goodPeriods = 0)
{
    Inputs in;
    in.nowMs = Now;
    for (const auto loss : losses) {
        in.viewers.append(multicastViewer(loss));
    }
    in.targetKbps = target;
    in.bitrateKbps = bitrate;
    in.maxBitrateKbps = maxBitrate;
    in.goodPeriods = goodPeriods;
    return in;
}

}

class BroadcastRateControlTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void heavyLossStepsDownEachPeriod()
    {
        auto in = inputs({0.3}, 2000);
        auto decision = decide(in);
        QVERIFY(decision.decided);
        // Loss 0.3 is above 0.2, so the target drops by a fifth, from 2000 to 1600 and next period
        // to 1280.
        QCOMPARE(decision.targetKbps, 1600);
        QVERIFY(decision.targetChanged);
        QCOMPARE(decision.groupSize, 5);
        QCOMPARE(decision.goodPeriods, 0);
        // 3 x max(1600, 2000) = 6000.
        QCOMPARE(decision.senderRateKbps, 3 * 2000);

        in.targetKbps = decision.targetKbps;
        decision = decide(in);
        QCOMPARE(decision.targetKbps, 1280);
        // 3 x the larger of target and reported bitrate.
        QCOMPARE(decision.senderRateKbps, 3 * 2000);
    }

    void decisions_data()
    {
        QTest::addColumn<QList<double>>("losses");
        QTest::addColumn<int>("target");
        QTest::addColumn<int>("bitrate");
        QTest::addColumn<int>("maxBitrate");
        QTest::addColumn<int>("goodPeriods");
        QTest::addColumn<int>("expectedTarget");
        QTest::addColumn<int>("expectedGroup");
        QTest::addColumn<int>("expectedGoodPeriods");

        // The percentile is element ceil((n - 1) x 0.8) of the ascending samples.
        QTest::newRow("five, one lossy: p = 0.5") << QList<double>{0, 0, 0, 0, 0.5} << 2000 << 2000 << 4000 << 3
                                                  << 1600 << 5 << 0;
        // Five samples: index ceil(4 x 0.8) = 4 is the largest value, 0.5, whatever the order.
        // Heavy loss also resets goodPeriods, from 3 to 0 in the first row.
        QTest::newRow("five, two lossy: p = 0.5") << QList<double>{0.5, 0, 0, 0.5, 0} << 2000 << 2000 << 4000 << 0
                                                  << 1600 << 5 << 0;
        // Six samples: index ceil(5 x 0.8) = 4 of [0, 0, 0, 0, 0, 0.5] is 0. The one lossy viewer
        // is outvoted, and the second good period raises 2000 to 2100 with group 10.
        QTest::newRow("six, one lossy: p = 0") << QList<double>{0, 0, 0.5, 0, 0, 0} << 2000 << 2000 << 4000 << 1
                                               << 2100 << 10 << 2;
        // Loss above 0.1 and up to 0.2 cuts the target by 8%: 2000 x 0.92 = 1840 and 1000 x 0.92 =
        // 920. Exactly 0.2 counts as moderate, not heavy.
        QTest::newRow("moderate loss") << QList<double>{0.15} << 2000 << 2000 << 4000 << 4 << 1840 << 5 << 0;
        QTest::newRow("exactly 0.2 is moderate") << QList<double>{0.2} << 1000 << 1000 << 4000 << 0 << 920 << 5 << 0;
        // Loss above 0.05 and up to 0.1 holds the target with group 5 and keeps goodPeriods;
        // exactly 0.05 also holds and keeps goodPeriods, but with group 10.
        QTest::newRow("light loss holds") << QList<double>{0.08} << 2000 << 2000 << 4000 << 3 << 2000 << 5 << 3;
        QTest::newRow("exactly 0.05 holds with the large group") << QList<double>{0.05} << 2000 << 2000 << 4000 << 3
                                                                 << 2000 << 10 << 3;
        QTest::newRow("exactly 0.1 holds") << QList<double>{0.1} << 2000 << 2000 << 4000 << 2 << 2000 << 5 << 2;
        // Losses 0.0 and 0.01 count as good. The first good period only counts, and the second
        // raises 2000 to 2100.
        QTest::newRow("first good period holds") << QList<double>{0.0} << 2000 << 2000 << 4000 << 0 << 2000 << 10 << 1;
        QTest::newRow("second good period rises") << QList<double>{0.01} << 2000 << 2000 << 4000 << 1 << 2100 << 10
                                                  << 2;
        // With target 0 the reported 1500 kbps is the base: 1500 x 0.8 = 1200.
        QTest::newRow("no target yet: the reported rate is the base") << QList<double>{0.3} << 0 << 1500 << 4000 << 0
                                                                      << 1200 << 5 << 0;
        // 320 x 0.8 = 256 is lifted to the 300 floor.
        QTest::newRow("floor") << QList<double>{0.5} << 320 << 320 << 4000 << 0 << 300 << 5 << 0;
        // 3900 rises only to the 4000 cap, while goodPeriods still counts up from 5 to 6.
        QTest::newRow("cap") << QList<double>{0.0} << 3900 << 3900 << 4000 << 5 << 4000 << 10 << 6;
        // With a cap of 100 below the floor the result is 300, so the floor wins.
        QTest::newRow("cap never below the floor") << QList<double>{0.0} << 250 << 250 << 100 << 5 << 300 << 10 << 6;
        // A target of 5000 above the 4000 cap comes down to it, although loss of 0.07 would
        // otherwise hold.
        QTest::newRow("a target above the cap comes down to it") << QList<double>{0.07} << 5000 << 5000 << 4000 << 0
                                                                 << 4000 << 5 << 0;
    }

    void decisions()
    {
        QFETCH(QList<double>, losses);
        QFETCH(int, target);
        QFETCH(int, bitrate);
        QFETCH(int, maxBitrate);
        QFETCH(int, goodPeriods);
        QFETCH(int, expectedTarget);
        QFETCH(int, expectedGroup);
        QFETCH(int, expectedGoodPeriods);

        const auto decision = decide(inputs(losses, target, bitrate, maxBitrate, goodPeriods));
        QVERIFY(decision.decided);
        QCOMPARE(decision.targetKbps, expectedTarget);
        QCOMPARE(decision.targetChanged, expectedTarget != target);
        QCOMPARE(decision.groupSize, expectedGroup);
        QCOMPARE(decision.goodPeriods, expectedGoodPeriods);
        // In every row the sender rate is 3 x the larger of the new target and the reported
        // bitrate.
        QCOMPARE(decision.senderRateKbps, 3 * std::max(expectedTarget, bitrate));
    }

    void staysWithinFloorAndCapOverManyPeriods()
    {
        auto in = inputs({0.5}, 2000, 2000, 2500);
        for (int i = 0; i < 30; ++i) {
            const auto decision = decide(in);
            QVERIFY(decision.targetKbps >= 300);
            in.targetKbps = decision.targetKbps;
            in.goodPeriods = decision.goodPeriods;
        }
        // At 0.5 loss the target shrinks by a fifth each period; 2000 x 0.8^9 is about 268, so it
        // sits on the 300 floor well within 30 periods.
        QCOMPARE(in.targetKbps, 300);
        in.viewers = {multicastViewer(0.0)};
        for (int i = 0; i < 60; ++i) {
            const auto decision = decide(in);
            QVERIFY(decision.targetKbps <= 2500);
            in.targetKbps = decision.targetKbps;
            // goodPeriods is fed back because a rise needs two good periods in a row; 60 periods
            // are enough to climb from 300 to the 2500 cap.
            in.goodPeriods = decision.goodPeriods;
        }
        QCOMPARE(in.targetKbps, 2500);
    }

    void noSampleLeavesTheTargetAlone_data()
    {
        QTest::addColumn<qint64>("reportAgeMs");
        QTest::addColumn<int>("bitrate");
        QTest::addColumn<int>("senderRate");
        QTest::newRow("report 4 s old") << qint64(4000) << 2000 << 6000;
        // An age equal to Now puts lastReportMs at 0.
        QTest::newRow("never reported") << Now << 2000 << 6000;
        // With no reported bitrate the undecided sender rate is 3, not a value derived from the
        // 1800 target.
        QTest::newRow("no reported rate either") << qint64(4000) << 0 << 3;
    }

    void noSampleLeavesTheTargetAlone()
    {
        QFETCH(qint64, reportAgeMs);
        QFETCH(int, bitrate);
        QFETCH(int, senderRate);
        Inputs in = inputs({}, 1800, bitrate);
        in.goodPeriods = 4;
        in.viewers = {multicastViewer(0.5, reportAgeMs)};
        const auto decision = decide(in);
        // Without a fresh sample nothing changes: the target, the flag and goodPeriods stay as
        // given.
        QVERIFY(!decision.decided);
        QCOMPARE(decision.targetKbps, 1800);
        QVERIFY(!decision.targetChanged);
        QCOMPARE(decision.goodPeriods, 4);
        QCOMPARE(decision.senderRateKbps, senderRate);
    }

    void aReportJustInTimeCounts()
    {
        Inputs in = inputs({}, 2000);
        // A report 3999 ms old still counts while one 4000 ms old does not, so the window ends
        // just before 4 s.
        in.viewers = {multicastViewer(0.3, 3999)};
        QCOMPARE(decide(in).targetKbps, 1600);
    }

    void noBaseRateDecidesNothing()
    {
        // With neither a target nor a reported rate there is no base to scale, so nothing is
        // decided despite 0.3 loss.
        const auto decision = decide(inputs({0.3}, 0, 0));
        QVERIFY(!decision.decided);
        QCOMPARE(decision.senderRateKbps, 3);
    }

    void tcpViewerSamples_data()
    {
        QTest::addColumn<qint64>("joinedAgoMs");
        QTest::addColumn<int>("stalls");
        QTest::addColumn<int>("droppableSkips");
        QTest::addColumn<double>("loss");
        // For the first 10 s after joining a TCP viewer samples 0 whatever its stalls. After that
        // one stall gives 0.11 and two give 0.21, ten droppable skips give 0.11 and nine give 0.
        // These values sit just above the 0.1 and 0.2 band edges.
        QTest::newRow("in its grace time") << qint64(9999) << 5 << 50 << 0.0;
        QTest::newRow("two stalls") << qint64(10000) << 2 << 0 << 0.21;
        QTest::newRow("one stall") << qint64(10000) << 1 << 0 << 0.11;
        QTest::newRow("ten skips") << qint64(20000) << 0 << 10 << 0.11;
        QTest::newRow("nine skips") << qint64(20000) << 0 << 9 << 0.0;
    }

    void tcpViewerSamples()
    {
        QFETCH(qint64, joinedAgoMs);
        QFETCH(int, stalls);
        QFETCH(int, droppableSkips);
        QFETCH(double, loss);
        Viewer viewer;
        viewer.tcp = true;
        viewer.joinedMs = Now - joinedAgoMs;
        viewer.stalls = stalls;
        viewer.droppableSkips = droppableSkips;
        // TCP viewers always give a sample, whatever their reports.
        double sampled = -1;
        QVERIFY(sample(viewer, Now, sampled));
        QCOMPARE(sampled, loss);
    }

    void percentileIndex()
    {
        // The index is ceil((n - 1) x 0.8) into the sorted samples: n = 2 gives 1, n = 3 gives 2,
        // n = 4 gives ceil(2.4) = 3, and empty input yields 0.
        QCOMPARE(percentile({}), 0.0);
        QCOMPARE(percentile({0.4}), 0.4);
        QCOMPARE(percentile({0.4, 0.1}), 0.4);
        QCOMPARE(percentile({0.3, 0.1, 0.2}), 0.3);
        QCOMPARE(percentile({0.0, 0.1, 0.2, 0.3}), 0.3);
    }
};

CORLAN_TEST_GUILESS_MAIN(BroadcastRateControlTest)
#include "test_broadcastratecontrol.moc"
