// Index of one sinogram element in a caller's segment table: no file, no state.
#include <climits>
#include <cstdint>

#include "ecatio.h"

namespace {

// Finds where one element lies in a sinogram stored segment after segment in table order. The walk
// adds up the sizes of the segments passed over in before, and the first entry whose range holds
// ring_b - ring_a ends it. The ring sum less plane_first gives the plane p within that segment.
// With 4 bins, 3 views and one segment of planes 0 to 2, rings 1 and 1, view 1, bin 1 give p = 2,
// so index 2*12 + 4 + 1 = 29 if plane_major is set, else 4*3 + 2*4 + 1 = 21.
int bin_index(int ring_a, int ring_b, int bin, int view, int num_bins, int num_views, int num_pairs, int plane_major,
              const int *rd_min, const int *rd_max, const int *plane_first, const int *plane_last) {
    if (num_pairs < 0) return -1;
    if (rd_min == nullptr || rd_max == nullptr || plane_first == nullptr || plane_last == nullptr) return -1;
    // Sums and products are formed in 64 bits, each checked: an index that
    // does not fit an int is reported as no index rather than wrapped.
    using i64 = std::int64_t;
    auto mul = [](i64 a, i64 b, i64 *r) { return !__builtin_mul_overflow(a, b, r); };
    auto add = [](i64 a, i64 b, i64 *r) { return !__builtin_add_overflow(a, b, r); };
    const i64 d = static_cast<i64>(ring_b) - ring_a;
    const i64 s = static_cast<i64>(ring_a) + ring_b;
    const i64 plane = static_cast<i64>(num_bins) * num_views;
    // One entry plus two per pair, so all four arrays must hold 2 * num_pairs + 1 values.
    const i64 segments = 2 * static_cast<i64>(num_pairs) + 1;
    i64 before = 0;
    for (i64 i = 0; i < segments; ++i) {
        const i64 planes = static_cast<i64>(plane_last[i]) - plane_first[i] + 1;
        if (rd_min[i] <= d && d <= rd_max[i]) {
            const i64 p = s - plane_first[i];
            i64 a, b, index;
            bool ok;
            if (plane_major != 0)
                ok = mul(p, plane, &a) && add(before, a, &index) &&
                     add(index, static_cast<i64>(view) * num_bins + bin, &index);
            else
                ok = mul(static_cast<i64>(view) * num_bins, planes, &a) && add(before, a, &index) &&
                     mul(p, num_bins, &b) && add(index, b, &index) && add(index, bin, &index);
            // ok has to be tested first, because a failed product leaves index unset.
            return (!ok || index < INT_MIN || index > INT_MAX) ? -1 : static_cast<int>(index);
        }
        i64 size;
        if (!mul(planes, plane, &size) || !add(before, size, &before)) return -1;
    }
    return -1;
}

}  // namespace

extern "C" ECATIO_API int Bin_Scan3D(int ring_a, int ring_b, int bin, int view, int num_bins, int num_views,
                                     int num_pairs, int plane_major, const int *rd_min, const int *rd_max,
                                     const int *plane_first, const int *plane_last) {
    return bin_index(ring_a, ring_b, bin, view, num_bins, num_views, num_pairs, plane_major, rd_min, rd_max,
                     plane_first, plane_last);
}
