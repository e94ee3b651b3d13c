#pragma once

#include <cstdint>
#include <vector>

namespace rfb
{

// A rectangle of screen pixels; right and bottom are exclusive.
struct Rect
{
    Rect() = default;
    Rect(int32_t l, int32_t t, int32_t r, int32_t b) : left(l), top(t), right(r), bottom(b) {}

    bool is_empty() const { return left >= right || top >= bottom; }
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    uint32_t area() const { return is_empty() ? 0 : uint32_t(width()) * uint32_t(height()); }

    bool operator==(const Rect& other) const
    {
        return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
    }
    bool operator!=(const Rect& other) const { return !(*this == other); }

    int32_t left{0};
    int32_t top{0};
    int32_t right{0};
    int32_t bottom{0};
};

// A displacement: destination = source + (dx, dy).
struct Point
{
    Point() = default;
    Point(int32_t x, int32_t y) : dx(x), dy(y) {}

    Point operator+(const Point& other) const { return Point(dx + other.dx, dy + other.dy); }
    Point operator-() const { return Point(-dx, -dy); }
    bool operator==(const Point& other) const { return dx == other.dx && dy == other.dy; }

    int32_t dx{0};
    int32_t dy{0};
};

using RectVector = std::vector<Rect>;

// A set of screen pixels kept as non-overlapping rectangles in y-x banded order: bands sorted by
// their top edge, never overlapping vertically, each holding sorted, disjoint spans that share the
// band's top and bottom. Vertically touching bands with the same spans are one band.
class Region2D
{
public:
    Region2D() = default;
    explicit Region2D(const Rect& rect);
    Region2D(int32_t left, int32_t top, int32_t right, int32_t bottom) : Region2D(Rect(left, top, right, bottom)) {}

    void clear();
    void reset(const Rect& rect);
    void translate(const Point& delta);
    void assign_union(const Region2D& other);
    void assign_subtract(const Region2D& other);
    void assign_intersect(const Region2D& other);

    Region2D intersect(const Region2D& other) const;
    Region2D unite(const Region2D& other) const;
    Region2D subtract(const Region2D& other) const;

    bool is_empty() const { return m_bands.empty(); }
    Rect bounding_rect() const;
    int rect_count() const;
    bool contains(int x, int y) const;
    // Lists the rectangles band by band; false (out untouched) for an empty region.
    bool get_rects(RectVector& out, bool left_to_right = true, bool top_to_bottom = true) const;

    bool operator==(const Region2D& other) const;
    bool operator!=(const Region2D& other) const { return !(*this == other); }

private:
    struct Span
    {
        int32_t left;
        int32_t right;
        bool operator==(const Span& other) const { return left == other.left && right == other.right; }
    };
    struct Band
    {
        int32_t top;
        int32_t bottom;
        std::vector<Span> spans;
    };
    enum class Operation {
        Union,
        Intersection,
        Difference
    };

    static Region2D combine(const Region2D& a, const Region2D& b, Operation operation);
    static std::vector<Span> combineSpans(const std::vector<Span>& a, const std::vector<Span>& b, Operation operation);
    // The spans of the band that covers y, or null.
    const std::vector<Span>* spansAt(int32_t y) const;

    std::vector<Band> m_bands;
};

}
