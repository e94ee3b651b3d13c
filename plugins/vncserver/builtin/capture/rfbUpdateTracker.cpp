/*
 * Implements the trackers that collect screen changes before they are sent. SimpleUpdateTracker
 * holds changed, cached and copied regions plus one copy displacement. Its add_copied either folds
 * a new copy into the held one or turns copies into changed pixels when both cannot be kept.
 * flush_update removes the part inside a clip, giving it out as rectangles or passing it to
 * another tracker, while get_update reads everything without removing it. ClippedUpdateTracker
 * trims each addition to its clip before passing it to its child.
 */
#include "rfbUpdateTracker.h"

namespace rfb
{

void SimpleUpdateTracker::add_changed(const Region2D& region)
{
    changed.assign_union(region);
}

void SimpleUpdateTracker::add_cached(const Region2D& region)
{
    cached.assign_union(region);
}

void SimpleUpdateTracker::add_copied(const Region2D& dest, const Point& delta)
{
    // With copy tracking off every copy destination is sent as pixels.
    if (!copy_enabled) {
        add_changed(dest);
        return;
    }
    if (dest.is_empty()) {
        return;
    }

    // src is the source area of this copy: the destination moved back by delta.
    Region2D src = dest;
    src.translate(-delta);
    const Region2D overlap = src.intersect(copied);

    if (!overlap.is_empty()) {
        // The new copy moves pixels an earlier copy placed: one copy from the older source.
        Region2D moved = overlap.subtract(changed);
        // moved is the part of the earlier copy that this copy moves again, less pixels changed
        // since; moved forward it becomes the one remaining copy.
        moved.translate(delta);
        // Everything of the old copy and the new destination outside the merged copy becomes
        // changed; displacements add, so (3,0) then (2,1) gives (5,1).
        changed.assign_union(copied);
        changed.assign_union(dest);
        changed.assign_subtract(moved);
        copied = moved;
        copy_delta = copy_delta + delta;
        return;
    }

    const Rect newBounds = dest.bounding_rect();
    const Rect oldBounds = copied.bounding_rect();
    // The new copy replaces the held one when nothing is held or its bounding area is at least as
    // large; otherwise the new destination is sent as pixels.
    if (oldBounds.is_empty() || (!newBounds.is_empty() && newBounds.area() >= oldBounds.area()) || copied.is_empty()) {
        // Destinations whose source changed and is not sent yet are sent as pixels.
        Region2D stale = src.intersect(changed);
        stale.translate(delta);
        changed.assign_union(stale);
        changed.assign_union(copied);
        // The old copy, if any, has become changed pixels, since only one displacement is kept.
        copied = dest.subtract(stale);
        copy_delta = delta;
        return;
    }

    changed.assign_union(dest);
}

void SimpleUpdateTracker::list_copied(const Region2D& region, const Point& delta, RectVector& out)
{
    // With dx<=0 rectangles are listed left to right and with dy<=0 top to bottom, so a rectangle
    // copied earlier does not overwrite the source of one copied later.
    region.get_rects(out, delta.dx <= 0, delta.dy <= 0);
}

void SimpleUpdateTracker::flush_update(UpdateInfo& info, const Region2D& clip)
{
    // Copied pixels that changed since are dropped from the copy and sent only as changed.
    copied.assign_subtract(changed);

    info.changed.clear();
    info.cached.clear();
    info.copied.clear();

    // Only the part inside clip is taken out; the rest stays for a later flush.
    const Region2D c = changed.intersect(clip);
    changed.assign_subtract(c);
    const Region2D p = copied.intersect(clip);
    copied.assign_subtract(p);
    const Region2D k = cached.intersect(clip);
    cached.assign_subtract(k);

    c.get_rects(info.changed);
    k.get_rects(info.cached);
    list_copied(p, copy_delta, info.copied);
    info.copy_delta = copy_delta;
}

void SimpleUpdateTracker::flush_update(UpdateTracker& to, const Region2D& clip)
{
    // Each region is split at the clip; the inside parts are removed here and handed to the
    // receiving tracker, the copy with its displacement.
    const Region2D p = copied.intersect(clip);
    const Region2D c = changed.intersect(clip);
    const Region2D k = cached.intersect(clip);
    copied.assign_subtract(p);
    changed.assign_subtract(c);
    cached.assign_subtract(k);

    if (!p.is_empty()) {
        to.add_copied(p, copy_delta);
    }
    if (!c.is_empty()) {
        to.add_changed(c);
    }
    if (!k.is_empty()) {
        to.add_cached(k);
    }
}

void SimpleUpdateTracker::get_update(UpdateInfo& info) const
{
    info.changed.clear();
    info.cached.clear();
    info.copied.clear();
    info.copy_delta = copy_delta;
    // Copied pixels that also changed are listed only as changed; the stored regions stay
    // unmodified.
    list_copied(copied.subtract(changed), copy_delta, info.copied);
    changed.get_rects(info.changed);
    cached.get_rects(info.cached);
}

void SimpleUpdateTracker::get_update(UpdateTracker& to) const
{
    if (!copied.is_empty()) {
        to.add_copied(copied, copy_delta);
    }
    if (!changed.is_empty()) {
        to.add_changed(changed);
    }
    if (!cached.is_empty()) {
        to.add_cached(cached);
    }
}

void SimpleUpdateTracker::clear()
{
    // copy_delta is left as it is; the next copy made while nothing is copied sets it again.
    changed.clear();
    copied.clear();
    cached.clear();
}

void ClippedUpdateTracker::add_changed(const Region2D& region)
{
    m_child->add_changed(region.intersect(m_clip));
}

void ClippedUpdateTracker::add_cached(const Region2D& region)
{
    m_child->add_cached(region.intersect(m_clip));
}

void ClippedUpdateTracker::add_copied(const Region2D& dest, const Point& delta)
{
    // Only destinations inside the clip are kept.
    const Region2D d = dest.intersect(m_clip);
    if (d.is_empty()) {
        return;
    }
    Region2D s = d;
    // A destination stays a copy only when its source is inside the clip too, so the source is
    // clipped and moved back to destination coordinates.
    s.translate(-delta);
    s.assign_intersect(m_clip);
    if (!s.is_empty()) {
        s.translate(delta);
        m_child->add_copied(s, delta);
    }
    // The rest is sent as pixels; with clip x in [0,100), dx=10 and dest x in [0,20), the source
    // [-10,10) clips to [0,10), giving copy [10,20) and changed [0,10).
    const Region2D rest = d.subtract(s);
    if (!rest.is_empty()) {
        m_child->add_changed(rest);
    }
}

}
