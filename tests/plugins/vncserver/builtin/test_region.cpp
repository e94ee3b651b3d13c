/*
 * Checks the region type and the update trackers against small, exact cases. Region2D operations
 * are compared, pixel by pixel, with bitsets over a 24 by 24 grid, using random regions from a
 * fixed seed. The listing order of rectangles is checked too. SimpleUpdateTracker and
 * ClippedUpdateTracker are driven through add_copied, add_changed, add_cached, clear and the flush
 * and get calls, and the resulting copied, changed and cached regions and copy delta are compared
 * with hand-worked values.
 */
#include <QRandomGenerator>
#include <QtTest>

#include <bitset>

#include "RfbTestPrinting.h"
#include "TestEnvironment.h"
#include "capture/rfbUpdateTracker.h"

using namespace rfb;

// Lets RectVector be a data column for the data-driven tests and be read back with QFETCH.
Q_DECLARE_METATYPE(rfb::RectVector)


namespace
{

// Every random region lies within this grid, so comparing bitmaps of it compares the regions
// exactly.
constexpr int Size = 24;
using Bitmap = std::bitset<Size * Size>;

// Samples every grid pixel in row-major order; bit y * Size + x holds pixel (x, y). Pixels outside
// the grid are not seen.
Bitmap toBitmap(const Region2D& region)
{
    Bitmap bits;
    for (int y = 0; y < Size; ++y) {
        for (int x = 0; x < Size; ++x) {
            bits[size_t(y * Size + x)] = region.contains(x, y);
        }
    }
    return bits;
}

// Unites zero to four random rectangles, so empty regions are tested as well.
Region2D randomRegion(QRandomGenerator& random)
{
    Region2D region;
    const int count = int(random.bounded(5));
    for (int i = 0; i < count; ++i) {
        // Left and top stay at most Size - 2, so each rectangle starts inside the grid.
        const int left = int(random.bounded(Size - 1));
        const int top = int(random.bounded(Size - 1));
        // The far edges are left + 1 + bounded(Size - left), which lies from left + 1 to Size.
        // Each rectangle is at least one pixel wide and tall and never leaves the grid. For
        // example, left 20 gives right 21 to 24.
        region.assign_union(Region2D(left, top, left + 1 + int(random.bounded(Size - left)),
                                     top + 1 + int(random.bounded(Size - top))));
    }
    return region;
}

// The listed rectangles must be disjoint, banded (sorted by top, then left; one band shares top and
// bottom; bands do not overlap) and cover exactly the region.
bool isBanded(const Region2D& region)
{
    RectVector rects;
    // A region that lists no rectangles passes only if it reports itself empty.
    if (!region.get_rects(rects)) {
        return region.is_empty();
    }
    for (size_t i = 1; i < rects.size(); ++i) {
        const auto& a = rects[i - 1];
        const auto& b = rects[i];
        // Within a band, a rectangle must share its neighbour's top and bottom and begin at or
        // after the neighbour's right edge. This also forces left-to-right order.
        if (a.top == b.top) {
            if (a.bottom != b.bottom || a.right > b.left) {
                return false;
            }
        } else if (b.top < a.bottom) {
            return false;
        }
    }
    Bitmap covered;
    for (const auto& rect : rects) {
        for (int y = rect.top; y < rect.bottom; ++y) {
            for (int x = rect.left; x < rect.right; ++x) {
                // Pixels outside the grid are skipped. Random regions never reach them, and the
                // coverage comparison below is limited to the grid.
                if (x >= 0 && y >= 0 && x < Size && y < Size) {
                    covered[size_t(y * Size + x)] = true;
                }
            }
        }
    }
    // Equal coverage alone would allow duplicate or extra rectangles, so the listed count must
    // also match rect_count.
    return covered == toBitmap(region) && int(rects.size()) == region.rect_count();
}

// Pixels of a rectangle list, for comparing coverage.
Region2D regionOf(const RectVector& rects)
{
    // Rebuilds a region by union, so overlapping or duplicated rectangles count once. This lets
    // two lists be compared by the pixels they cover.
    Region2D region;
    for (const auto& rect : rects) {
        region.assign_union(Region2D(rect));
    }
    return region;
}

}

class RegionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void emptyRegion()
    {
        Region2D region;
        QVERIFY(region.is_empty());
        QCOMPARE(region.bounding_rect(), Rect());
        QCOMPARE(region.rect_count(), 0);
        RectVector out{Rect(1, 2, 3, 4)};
        // When the region is empty, get_rects returns false and leaves the vector as it was; the
        // rectangle already in it survives.
        QVERIFY(!region.get_rects(out));
        QCOMPARE(out.size(), size_t(1));
        // A rectangle with zero width covers no pixel, so the region made from it is empty.
        QVERIFY(Region2D(Rect(5, 5, 5, 9)).is_empty());
    }

    void operationsMatchAPixelModel()
    {
        // The fixed seed makes every run draw the same 400 pairs, so a failure can be reproduced.
        QRandomGenerator random(20261213);
        for (int round = 0; round < 400; ++round) {
            const auto a = randomRegion(random);
            const auto b = randomRegion(random);
            const auto bitsA = toBitmap(a);
            const auto bitsB = toBitmap(b);

            const auto unite = a.unite(b);
            const auto intersect = a.intersect(b);
            const auto subtract = a.subtract(b);
            QCOMPARE(toBitmap(unite), bitsA | bitsB);
            QCOMPARE(toBitmap(intersect), bitsA & bitsB);
            // Subtraction keeps the pixels of a that are not in b.
            QCOMPARE(toBitmap(subtract), bitsA & ~bitsB);
            QVERIFY(isBanded(unite));
            QVERIFY(isBanded(intersect));
            QVERIFY(isBanded(subtract));

            auto assigned = a;
            assigned.assign_union(b);
            // The in-place forms must produce regions equal to the results of the copying forms.
            QVERIFY(assigned == unite);
            assigned = a;
            assigned.assign_subtract(b);
            QVERIFY(assigned == subtract);

            // The bounding rectangle holds every pixel and touches the region on each side.
            const auto bounds = unite.bounding_rect();
            // Nothing may remain once the bounding rectangle is taken away.
            QCOMPARE(toBitmap(unite.subtract(Region2D(bounds))), Bitmap());
            // Each one-pixel strip along an edge of the bounds must meet the region, which proves
            // the bounds are tight. An empty region has no edges to test.
            if (!unite.is_empty()) {
                QVERIFY(!unite.intersect(Region2D(bounds.left, bounds.top, bounds.left + 1, bounds.bottom)).is_empty());
                QVERIFY(!unite.intersect(Region2D(bounds.right - 1, bounds.top, bounds.right, bounds.bottom)).is_empty());
                QVERIFY(!unite.intersect(Region2D(bounds.left, bounds.top, bounds.right, bounds.top + 1)).is_empty());
                QVERIFY(!unite.intersect(Region2D(bounds.left, bounds.bottom - 1, bounds.right, bounds.bottom)).is_empty());
            }

            // Translating there and back changes nothing.
            auto moved = a;
            moved.translate(Point(3, -2));
            if (!a.is_empty()) {
                // The bounds move by the same offset: left and right by +3, top and bottom by -2.
                QCOMPARE(moved.bounding_rect(), Rect(a.bounding_rect().left + 3, a.bounding_rect().top - 2,
                                                     a.bounding_rect().right + 3, a.bounding_rect().bottom - 2));
            }
            moved.translate(Point(-3, 2));
            QVERIFY(moved == a);
        }
    }

    // A region of two bands is listed in each combination of horizontal and vertical direction.
    void listingOrder_data()
    {
        QTest::addColumn<bool>("leftToRight");
        QTest::addColumn<bool>("topToBottom");
        QTest::addColumn<RectVector>("expected");

        // Two bands: (0,0)-(4,2) and (6,0)-(8,2) on top, (0,2)-(8,4) below.
        QTest::newRow("left to right, top to bottom")
            << true << true << RectVector{Rect(0, 0, 4, 2), Rect(6, 0, 8, 2), Rect(0, 2, 8, 4)};
        QTest::newRow("right to left") << false << true << RectVector{Rect(6, 0, 8, 2), Rect(0, 0, 4, 2), Rect(0, 2, 8, 4)};
        // With topToBottom false, the lower band comes first, while its rectangles keep their
        // left-to-right order.
        QTest::newRow("bottom to top") << true << false << RectVector{Rect(0, 2, 8, 4), Rect(0, 0, 4, 2), Rect(6, 0, 8, 2)};
    }

    void listingOrder()
    {
        QFETCH(bool, leftToRight);
        QFETCH(bool, topToBottom);
        QFETCH(RectVector, expected);

        Region2D region(0, 0, 4, 2);
        region.assign_union(Region2D(6, 0, 8, 2));
        region.assign_union(Region2D(0, 2, 8, 4));
        RectVector out;
        QVERIFY(region.get_rects(out, leftToRight, topToBottom));
        QCOMPARE(out, expected);
    }

    // The order copies must be listed in depends on the sign of the copy delta.
    void copiesAreListedInSafeOrder_data()
    {
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("dy");
        QTest::addColumn<RectVector>("expected");

        // With a delta of +5 in x, the destination (6,0)-(8,2) reads from (1,0)-(3,2). That area
        // lies inside the destination (0,0)-(4,2). Copying the left rectangle first would
        // overwrite pixels the right one still has to read, so the listing runs right to left.
        QTest::newRow("(+5, 0): right to left") << 5 << 0 << RectVector{Rect(6, 0, 8, 2), Rect(0, 0, 4, 2), Rect(0, 2, 8, 4)};
        // A downward delta reads each band from higher rows, so the lower band is written first.
        QTest::newRow("(0, +5): lower band first") << 0 << 5 << RectVector{Rect(0, 2, 8, 4), Rect(0, 0, 4, 2), Rect(6, 0, 8, 2)};
        QTest::newRow("(-3, -3): reading order") << -3 << -3 << RectVector{Rect(0, 0, 4, 2), Rect(6, 0, 8, 2), Rect(0, 2, 8, 4)};
    }

    void copiesAreListedInSafeOrder()
    {
        QFETCH(int, dx);
        QFETCH(int, dy);
        QFETCH(RectVector, expected);

        Region2D dest(0, 0, 4, 2);
        dest.assign_union(Region2D(6, 0, 8, 2));
        dest.assign_union(Region2D(0, 2, 8, 4));
        SimpleUpdateTracker tracker(true);
        tracker.add_copied(dest, Point(dx, dy));
        UpdateInfo info;
        // The flush clip holds all of the destination, so every copied rectangle comes out, and
        // the tracker is emptied afterwards.
        tracker.flush_update(info, Region2D(0, 0, 100, 100));
        QCOMPARE(info.copied, expected);
        QCOMPARE(info.copy_delta, Point(dx, dy));
        QVERIFY(info.changed.empty());
        QVERIFY(tracker.is_empty());
    }

    // A tracker made without the true argument does not track copies. Each copy reaches
    // add_changed once, and its whole destination becomes changed.
    void copyTrackingOffGoesThroughAddChanged()
    {
        struct CountingTracker : SimpleUpdateTracker
        {
            void add_changed(const Region2D& region) override
            {
                ++calls;
                SimpleUpdateTracker::add_changed(region);
            }
            int calls = 0;
        } tracker;
        tracker.add_copied(Region2D(0, 0, 10, 10), Point(5, 0));
        QCOMPARE(tracker.calls, 1);
        QVERIFY(tracker.copied_region().is_empty());
        QVERIFY(tracker.changed_region() == Region2D(0, 0, 10, 10));
    }

    void chainedCopiesSumTheirDeltas()
    {
        SimpleUpdateTracker tracker(true);
        // The source of this copy is (0,0)-(10,10) and its destination is (10,0)-(20,10).
        tracker.add_copied(Region2D(10, 0, 20, 10), Point(10, 0));
        // The second copy's source is the first copy's destination.
        tracker.add_copied(Region2D(10, 5, 20, 15), Point(0, 5));
        // The second copy reads (10,0)-(20,10), which is exactly what the first wrote. The chain
        // is therefore one copy from the original pixels, and its deltas sum: (10,0) + (0,5) =
        // (10,5).
        QCOMPARE(tracker.delta(), Point(10, 5));
        QVERIFY(tracker.copied_region() == Region2D(10, 5, 20, 15));
        // What the first copy placed and the chain does not cover becomes changed.
        QVERIFY(tracker.changed_region() == Region2D(10, 0, 20, 5));
    }

    // Only one copy delta is kept. When two copies differ, the one with the larger area stays a
    // copy and the other becomes changed pixels.
    void largerCopyWins_data()
    {
        QTest::addColumn<Rect>("first");
        QTest::addColumn<Rect>("second");
        QTest::addColumn<bool>("secondWins");

        // The areas are 100 and 400, so the second copy wins.
        QTest::newRow("larger new copy") << Rect(0, 0, 10, 10) << Rect(50, 50, 70, 70) << true;
        // The areas are 100 and 25, so the first copy is kept.
        QTest::newRow("smaller new copy") << Rect(0, 0, 10, 10) << Rect(50, 50, 55, 55) << false;
        // With equal areas of 100, the newer copy wins the tie.
        QTest::newRow("equal areas favour the newer") << Rect(0, 0, 10, 10) << Rect(50, 50, 60, 60) << true;
    }

    void largerCopyWins()
    {
        QFETCH(Rect, first);
        QFETCH(Rect, second);
        QFETCH(bool, secondWins);

        SimpleUpdateTracker tracker(true);
        tracker.add_copied(Region2D(first), Point(0, 100));
        tracker.add_copied(Region2D(second), Point(100, 0));
        QVERIFY(tracker.copied_region() == Region2D(secondWins ? second : first));
        QCOMPARE(tracker.delta(), secondWins ? Point(100, 0) : Point(0, 100));
        // The losing copy's destination is reported as changed.
        QVERIFY(tracker.changed_region() == Region2D(secondWins ? first : second));
    }

    void pendingChangesInTheSourceAreSentAsPixels()
    {
        SimpleUpdateTracker tracker(true);
        tracker.add_changed(Region2D(0, 0, 5, 10));
        tracker.add_copied(Region2D(20, 0, 30, 10), Point(20, 0));
        // Source (0,0)-(10,10): its left half changed, so (20,0)-(25,10) is changed, not copied.
        QVERIFY(tracker.copied_region() == Region2D(25, 0, 30, 10));
        // The source's own pending change at (0,0)-(5,10) stays changed as well.
        QVERIFY(tracker.changed_region() == Region2D(0, 0, 5, 10).unite(Region2D(20, 0, 25, 10)));

        UpdateInfo info;
        // This change lies inside the copied region. After the flush, the copied and changed lists
        // must not cover any pixel in common.
        tracker.add_changed(Region2D(26, 2, 27, 3));
        tracker.flush_update(info, Region2D(0, 0, 100, 100));
        QVERIFY(regionOf(info.copied).intersect(regionOf(info.changed)).is_empty());
    }

    void clearKeepsTheDelta()
    {
        SimpleUpdateTracker tracker(true);
        tracker.add_copied(Region2D(0, 0, 10, 10), Point(3, 4));
        tracker.add_cached(Region2D(40, 40, 50, 50));
        // clear empties the copied and cached regions but leaves the delta.
        tracker.clear();
        QVERIFY(tracker.is_empty());
        QCOMPARE(tracker.delta(), Point(3, 4));
        // The tracker is empty again, so this copy starts fresh rather than chaining: its delta
        // replaces (3,4) instead of adding to it.
        tracker.add_copied(Region2D(0, 0, 10, 10), Point(-1, 0));
        QCOMPARE(tracker.delta(), Point(-1, 0));
    }

    void flushIntoAnotherTrackerAndGetUpdate()
    {
        SimpleUpdateTracker source(true);
        source.add_copied(Region2D(0, 0, 10, 10), Point(5, 0));
        source.add_changed(Region2D(50, 50, 60, 60));
        source.add_cached(Region2D(70, 0, 80, 10));

        SimpleUpdateTracker copy(true);
        // get_update into another tracker copies the state and leaves the source as it was.
        source.get_update(copy);
        QVERIFY(!source.is_empty());
        QVERIFY(copy.copied_region() == source.copied_region());
        QVERIFY(copy.changed_region() == source.changed_region());
        QVERIFY(copy.cached_region() == source.cached_region());

        SimpleUpdateTracker target(true);
        // flush_update moves only what lies inside the clip: changed pixels are cut at x = 55, and
        // the rest stays in the source.
        source.flush_update(target, Region2D(0, 0, 55, 100));
        QVERIFY(target.copied_region() == Region2D(0, 0, 10, 10));
        QCOMPARE(target.delta(), Point(5, 0));
        QVERIFY(target.changed_region() == Region2D(50, 50, 55, 60));
        // The cached rectangle lies wholly right of the clip, so it stays in the source and the
        // target gets none.
        QVERIFY(target.cached_region().is_empty());
        QVERIFY(source.changed_region() == Region2D(55, 50, 60, 60));
        QVERIFY(source.cached_region() == Region2D(70, 0, 80, 10));

        UpdateInfo info;
        // Listing into an UpdateInfo turns each region into its rectangles and does not empty the
        // tracker.
        copy.get_update(info);
        QCOMPARE(info.copied, RectVector{Rect(0, 0, 10, 10)});
        QCOMPARE(info.changed, RectVector{Rect(50, 50, 60, 60)});
        QCOMPARE(info.cached, RectVector{Rect(70, 0, 80, 10)});
        QVERIFY(!copy.is_empty());
    }

    void clippedTracker()
    {
        SimpleUpdateTracker child(true);
        ClippedUpdateTracker clipped(child, Rect(0, 0, 100, 100));

        // Wholly outside: nothing at all.
        clipped.add_copied(Region2D(200, 200, 210, 210), Point(5, 5));
        QVERIFY(child.is_empty());

        // Source partly off the screen: a smaller copy plus changed pixels, all inside.
        clipped.add_copied(Region2D(0, 0, 20, 20), Point(10, 0));
        QVERIFY(child.copied_region() == Region2D(10, 0, 20, 20));
        QVERIFY(child.changed_region() == Region2D(0, 0, 10, 20));
        QCOMPARE(child.delta(), Point(10, 0));

        // Changes are cut to the clip rectangle, whose right and bottom edges at 100 are
        // exclusive.
        clipped.add_changed(Region2D(90, 90, 120, 120));
        QVERIFY(child.changed_region().contains(99, 99));
        QVERIFY(!child.changed_region().contains(100, 100));
        clipped.add_cached(Region2D(-10, -10, 5, 5));
        QVERIFY(child.cached_region() == Region2D(0, 0, 5, 5));

        // set_clip_region replaces the clip, so a change outside the new clip is dropped.
        clipped.set_clip_region(Region2D(0, 0, 50, 50));
        clipped.add_changed(Region2D(60, 60, 70, 70));
        QVERIFY(!child.changed_region().contains(65, 65));
    }
};

CORLAN_TEST_GUILESS_MAIN(RegionTest)
#include "test_region.moc"
