// How many values one segment of a sinogram matrix holds, from header fields
// that may be hostile: the plane list has 64 entries, and the product of three
// 16-bit fields does not fit an int.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "common/checked.h"
#include "ecatio.h"

namespace ecatio::sino {

enum class SegmentCount {
    ok,
    no_such_segment,  // beyond the 64-entry plane list
    too_large,        // more values than an int can count
};

// Segment 0 holds R x A x planes[0] values; segments +k and -k share group k
// and hold half of R x A x planes[k] each (truncated). A group the geometry
// gives no values (an unused plane entry, a non-positive dimension) counts 0:
// the matrix reader then says why the segment cannot be read.
inline SegmentCount segment_value_count(std::int64_t r_elements, std::int64_t angles, const short (&planes)[64],
                                        int segment, std::int64_t *count) {
    if (segment <= -64 || segment >= 64) return SegmentCount::no_such_segment;
    const int group = std::abs(segment);
    std::int64_t n = 0;
    if (!checked_product({r_elements, angles, planes[group]}, &n)) n = 0;
    if (segment != 0) n /= 2;
    if (n > INT_MAX) return SegmentCount::too_large;
    *count = n;
    return SegmentCount::ok;
}

inline SegmentCount segment_value_count(const ecat_scan3d_subheader &sh, int segment, std::int64_t *count) {
    return segment_value_count(sh.num_r_elements, sh.num_angles, sh.num_z_elements, segment, count);
}

}  // namespace ecatio::sino
