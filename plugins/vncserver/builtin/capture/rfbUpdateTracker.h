#pragma once

#include "rfbRegion.h"

namespace rfb
{

// An update taken out of a tracker: the rectangles of each kind of change.
struct UpdateInfo
{
    RectVector cached;
    // Destination rectangles, in an order in which copying them one after the other is safe.
    RectVector copied;
    Point copy_delta;
    RectVector changed;
};

// Collects changed areas, cached areas and copied areas (pixels that moved by one displacement).
class UpdateTracker
{
public:
    virtual ~UpdateTracker() = default;
    virtual void add_changed(const Region2D& region) = 0;
    virtual void add_cached(const Region2D& region) = 0;
    virtual void add_copied(const Region2D& dest, const Point& delta) = 0;
};

// Holds the changes; merges every addition at once, keeping one copy displacement at most.
class SimpleUpdateTracker : public UpdateTracker
{
public:
    explicit SimpleUpdateTracker(bool use_copy_tracking = false) : copy_enabled(use_copy_tracking) {}

    void add_changed(const Region2D& region) override;
    void add_cached(const Region2D& region) override;
    void add_copied(const Region2D& dest, const Point& delta) override;

    virtual void set_copy_tracking(bool enable) { copy_enabled = enable; }
    virtual void flush_update(UpdateInfo& info, const Region2D& clip);
    virtual void flush_update(UpdateTracker& to, const Region2D& clip);
    virtual void get_update(UpdateInfo& info) const;
    virtual void get_update(UpdateTracker& to) const;
    virtual const Region2D& changed_region() const { return changed; }
    virtual const Region2D& cached_region() const { return cached; }
    virtual const Region2D& copied_region() const { return copied; }
    virtual bool is_empty() const { return changed.is_empty() && copied.is_empty() && cached.is_empty(); }
    virtual void clear();

    const Point& delta() const { return copy_delta; }

    // Lists a copied region in the order for its displacement.
    static void list_copied(const Region2D& region, const Point& delta, RectVector& out);

protected:
    Region2D changed;
    Region2D cached;
    Region2D copied;
    Point copy_delta;
    bool copy_enabled;
};

// Passes everything on to its child, clipped to a region; a copy whose source lies partly outside
// becomes a smaller copy plus changed pixels.
class ClippedUpdateTracker : public UpdateTracker
{
public:
    ClippedUpdateTracker(UpdateTracker& child, const Rect& clip) : m_child(&child), m_clip(clip) {}

    void add_changed(const Region2D& region) override;
    void add_cached(const Region2D& region) override;
    void add_copied(const Region2D& dest, const Point& delta) override;

    virtual void set_clip_region(const Region2D& clip) { m_clip = clip; }

private:
    UpdateTracker* m_child;
    Region2D m_clip;
};

}
