/*
 * Turns a subheader's plane list into segment sizes and positions. The constructor fixes the group
 * count and total once, and the queries reduce a signed segment to its group number and compute
 * from those stored values.
 */
#include "toolbox/segment_layout.h"

#include <algorithm>

namespace ecatio {

namespace {

int magnitude_or_past_end(int segment) {
    // |INT_MIN| does not exist; anything past 63 is out of every list anyway.
    if (segment <= -kMaxSegmentGroups || segment >= kMaxSegmentGroups) return kMaxSegmentGroups;
    return segment < 0 ? -segment : segment;
}

}  // namespace

SegmentLayout::SegmentLayout(int num_r, int num_angles, const short *planes) {
    // Two negative dimensions would otherwise multiply to a positive size.
    plane_values_ = (num_r < 0 || num_angles < 0) ? 0 : static_cast<std::int64_t>(num_r) * num_angles;
    groups_ = 0;
    total_ = 0;
    for (int k = 0; k < kMaxSegmentGroups; ++k) planes_[k] = planes[k];
    // The first entry below 1 ends the list, even if later ones are positive.
    while (groups_ < kMaxSegmentGroups && planes_[groups_] >= 1) {
        total_ += group_values(groups_);
        ++groups_;
    }
}

std::int64_t SegmentLayout::value_count(int segment) const {
    int k = magnitude_or_past_end(segment);
    // An out-of-range segment arrives as 64, which groups_ cannot exceed.
    if (k >= groups_) return 0;
    return k == 0 ? group_values(0) : group_values(k) / 2;
}

std::int64_t SegmentLayout::byte_offset(int segment, int value_size) const {
    int k = magnitude_or_past_end(segment);
    if (k >= groups_) return 0;
    std::int64_t before = 0;
    for (int i = 0; i < k; ++i) before += group_values(i);
    std::int64_t offset = value_size * before;
    // With 10-value planes and list 4, 6, segment -1 of shorts starts at 80 + 60 = 140.
    if (segment < 0) offset += value_size * group_values(k) / 2;
    return offset;
}

bool SegmentLayout::accepts(int segment) const {
    int k = magnitude_or_past_end(segment);
    if (k >= groups_ || value_count(segment) == 0) return false;
    return k == 0 || group_values(k) % 2 == 0;
}

std::int64_t SegmentLayout::data_blocks(int value_size) const { return (data_bytes(value_size) + 511) / 512; }

std::int64_t SegmentLayout::largest_run() const {
    std::int64_t longest = 0;
    // An odd group of 7 runs as 3 and 4, so 4 counts.
    for_each_stored_run([&](int, std::int64_t n) {
        longest = std::max(longest, n);
        return true;
    });
    return longest;
}

}  // namespace ecatio
