/*
 * Implements the set operations on Region2D's banded pixel sets. Union, intersection and
 * difference all go through combine. combine cuts both regions at every band edge of either one
 * and uses spansAt to find each operand's spans in each resulting strip. It merges those spans
 * with combineSpans, then joins a strip to the one above when they touch and have equal spans, so
 * every result keeps the banded form the header describes. The queries read the bands directly and
 * rely on them being sorted and disjoint.
 */
#include <algorithm>

#include "rfbRegion.h"

namespace rfb
{

Region2D::Region2D(const Rect& rect)
{
    reset(rect);
}

void Region2D::clear()
{
    m_bands.clear();
}

void Region2D::reset(const Rect& rect)
{
    m_bands.clear();
    if (!rect.is_empty()) {
        // A non-empty rectangle becomes one band with one span; an empty one leaves no bands, so
        // is_empty stays the same as having no bands.
        m_bands.push_back({rect.top, rect.bottom, {{rect.left, rect.right}}});
    }
}

void Region2D::translate(const Point& delta)
{
    // Moving every edge by the same amount keeps bands and spans sorted and disjoint, so nothing
    // is rebuilt.
    for (auto& band : m_bands) {
        band.top += delta.dy;
        band.bottom += delta.dy;
        for (auto& span : band.spans) {
            span.left += delta.dx;
            span.right += delta.dx;
        }
    }
}

void Region2D::assign_union(const Region2D& other)
{
    *this = combine(*this, other, Operation::Union);
}

void Region2D::assign_subtract(const Region2D& other)
{
    *this = combine(*this, other, Operation::Difference);
}

void Region2D::assign_intersect(const Region2D& other)
{
    *this = combine(*this, other, Operation::Intersection);
}

Region2D Region2D::intersect(const Region2D& other) const
{
    return combine(*this, other, Operation::Intersection);
}

Region2D Region2D::unite(const Region2D& other) const
{
    return combine(*this, other, Operation::Union);
}

Region2D Region2D::subtract(const Region2D& other) const
{
    return combine(*this, other, Operation::Difference);
}

Rect Region2D::bounding_rect() const
{
    if (m_bands.empty()) {
        return {};
    }
    // Top and bottom come from the first and last bands because bands are sorted by y; left and
    // right need the loop because each band has its own extremes.
    Rect bounds(m_bands.front().spans.front().left, m_bands.front().top, m_bands.front().spans.back().right,
                m_bands.back().bottom);
    for (const auto& band : m_bands) {
        // Spans are sorted within a band, so the front span holds the band's leftmost edge and the
        // back span its rightmost.
        bounds.left = std::min(bounds.left, band.spans.front().left);
        bounds.right = std::max(bounds.right, band.spans.back().right);
    }
    return bounds;
}

int Region2D::rect_count() const
{
    int count = 0;
    for (const auto& band : m_bands) {
        // Each span of each band is one rectangle, the same count get_rects emits.
        count += int(band.spans.size());
    }
    return count;
}

const std::vector<Region2D::Span>* Region2D::spansAt(int32_t y) const
{
    // Bands are sorted and disjoint: the first whose bottom lies below y is the only candidate.
    const auto band = std::upper_bound(m_bands.begin(), m_bands.end(), y,
                                       [](int32_t value, const Band& b) { return value < b.bottom; });
    // upper_bound gives the first band whose exclusive bottom is above y, but y may still lie in a
    // gap above that band's top; with bands [0,10) and [20,30), y=15 finds the second band and
    // 15<20 returns null.
    if (band == m_bands.end() || y < band->top) {
        return nullptr;
    }
    return &band->spans;
}

bool Region2D::contains(int x, int y) const
{
    const auto* spans = spansAt(y);
    if (spans == nullptr) {
        return false;
    }
    for (const auto& span : *spans) {
        // Spans are sorted, so once x is left of a span it lies outside every remaining one.
        if (x < span.left) {
            return false;
        }
        if (x < span.right) {
            return true;
        }
    }
    return false;
}

bool Region2D::get_rects(RectVector& out, bool left_to_right, bool top_to_bottom) const
{
    // Returning before the clear leaves out untouched for an empty region, so a reused vector
    // keeps its old contents.
    if (m_bands.empty()) {
        return false;
    }
    out.clear();
    // Span order within a band and band order are reversed independently, so callers can choose
    // either direction on each axis.
    const auto emit = [&out, left_to_right](const Band& band) {
        if (left_to_right) {
            for (const auto& span : band.spans) {
                out.emplace_back(span.left, band.top, span.right, band.bottom);
            }
        } else {
            for (auto span = band.spans.rbegin(); span != band.spans.rend(); ++span) {
                out.emplace_back(span->left, band.top, span->right, band.bottom);
            }
        }
    };
    if (top_to_bottom) {
        for (const auto& band : m_bands) {
            emit(band);
        }
    } else {
        for (auto band = m_bands.rbegin(); band != m_bands.rend(); ++band) {
            emit(*band);
        }
    }
    return !out.empty();
}

bool Region2D::operator==(const Region2D& other) const
{
    // Comparing band by band relies on the merging in combine and combineSpans giving equal pixel
    // sets equal bands.
    if (m_bands.size() != other.m_bands.size()) {
        return false;
    }
    for (size_t i = 0; i < m_bands.size(); ++i) {
        if (m_bands[i].top != other.m_bands[i].top || m_bands[i].bottom != other.m_bands[i].bottom ||
            m_bands[i].spans != other.m_bands[i].spans) {
            return false;
        }
    }
    return true;
}

std::vector<Region2D::Span> Region2D::combineSpans(const std::vector<Span>& a, const std::vector<Span>& b,
                                                   Operation operation)
{
    // Walk the edges of both span lists in x order and keep the stretches where the operation holds.
    std::vector<int32_t> edges;
    edges.reserve((a.size() + b.size()) * 2);
    for (const auto& span : a) {
        edges.push_back(span.left);
        edges.push_back(span.right);
    }
    for (const auto& span : b) {
        edges.push_back(span.left);
        edges.push_back(span.right);
    }
    std::sort(edges.begin(), edges.end());
    // Duplicate edges are dropped so each stretch between neighbouring edges has positive width.
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());

    // The cursor skips spans that end at or before x; because x only grows, each list is walked
    // once in total.
    const auto inside = [](const std::vector<Span>& spans, size_t& index, int32_t x) {
        while (index < spans.size() && spans[index].right <= x) {
            ++index;
        }
        return index < spans.size() && spans[index].left <= x;
    };

    std::vector<Span> result;
    size_t indexA = 0;
    size_t indexB = 0;
    // No span edge lies strictly inside [edges[i], edges[i+1]), so testing its left end decides
    // the whole stretch.
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        const int32_t x = edges[i];
        const bool inA = inside(a, indexA, x);
        const bool inB = inside(b, indexB, x);
        bool keep = false;
        switch (operation) {
        case Operation::Union:
            keep = inA || inB;
            break;
        case Operation::Intersection:
            keep = inA && inB;
            break;
        case Operation::Difference:
            keep = inA && !inB;
            break;
        }
        if (!keep) {
            continue;
        }
        // Stretches that meet are merged into one span; for a={[0,5)}, b={[5,9)} and Union, the
        // edges are 0,5,9 and [0,5) is then extended to [0,9).
        if (!result.empty() && result.back().right == x) {
            result.back().right = edges[i + 1];
        } else {
            result.push_back({x, edges[i + 1]});
        }
    }
    return result;
}

Region2D Region2D::combine(const Region2D& a, const Region2D& b, Operation operation)
{
    std::vector<int32_t> rows;
    rows.reserve((a.m_bands.size() + b.m_bands.size()) * 2);
    for (const auto* region : {&a, &b}) {
        for (const auto& band : region->m_bands) {
            rows.push_back(band.top);
            rows.push_back(band.bottom);
        }
    }
    std::sort(rows.begin(), rows.end());
    // Between neighbouring rows neither operand changes its spans, so each strip is combined once.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    // Used as the empty span list when an operand has no band over a strip.
    static const std::vector<Span> none;
    Region2D result;
    for (size_t i = 0; i + 1 < rows.size(); ++i) {
        const int32_t top = rows[i];
        const int32_t bottom = rows[i + 1];
        // No band edge lies inside the strip, so the band covering its top row covers the whole
        // strip.
        const auto* spansA = a.spansAt(top);
        const auto* spansB = b.spansAt(top);
        auto spans = combineSpans(spansA ? *spansA : none, spansB ? *spansB : none, operation);
        if (spans.empty()) {
            continue;
        }
        auto& bands = result.m_bands;
        // Joining touching strips with equal spans keeps the rule that such bands are one band.
        if (!bands.empty() && bands.back().bottom == top && bands.back().spans == spans) {
            bands.back().bottom = bottom;
        } else {
            bands.push_back({top, bottom, std::move(spans)});
        }
    }
    return result;
}

}
