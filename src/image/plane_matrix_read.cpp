// Plane-per-matrix volumes: batched lookup and reading of the planes, and
// the scan of their stored integers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/file_pos.h"
#include "common/messages.h"
#include "common/vector_lanes.h"
#include "ecatio.h"
#include "image/plane_matrix_read.h"
#include "image/volume_io.h"

namespace ecatio::image_reading {

namespace {

// n > 0 stored integers to host order in place (swapped: from the other
// order), with their smallest and largest: one pass, W lanes at a time (a
// running min and max per value is a chain of dependent compares).
template <int W>
ECATIO_ALWAYS_INLINE IntegerRange to_host_with_range_lanes(short *in, std::size_t n, bool swapped) {
    typedef typename Lanes<W>::S Shorts;
    typedef typename Lanes<W>::U Ushorts;
    if (swapped) in[0] = static_cast<short>(bswap16(static_cast<std::uint16_t>(in[0])));
    IntegerRange r{in[0], in[0]};
    std::size_t k = 1;
    if (n > W) {
        Shorts lo = Shorts{} + in[0], hi = lo;
        for (; k + W <= n; k += W) {
            Ushorts u;
            std::memcpy(&u, in + k, sizeof u);
            if (swapped) {
                u = (u >> 8) | (u << 8);
                std::memcpy(in + k, &u, sizeof u);
            }
            Shorts a;
            std::memcpy(&a, &u, sizeof a);
            lo = a < lo ? a : lo;
            hi = a > hi ? a : hi;
        }
        for (int j = 0; j < W; ++j) {
            r.lo = std::min(r.lo, static_cast<short>(lo[j]));
            r.hi = std::max(r.hi, static_cast<short>(hi[j]));
        }
    }
    for (; k < n; ++k) {
        if (swapped) in[k] = static_cast<short>(bswap16(static_cast<std::uint16_t>(in[k])));
        r.lo = std::min(r.lo, in[k]);
        r.hi = std::max(r.hi, in[k]);
    }
    return r;
}

ECATIO_WIDE_TARGET IntegerRange to_host_with_range_wide(short *in, std::size_t n, bool swapped) {
    return to_host_with_range_lanes<16>(in, n, swapped);
}

}  // namespace

IntegerRange to_host_with_range(short *in, std::size_t n, bool swapped) {
    return lane_width() >= 8 ? to_host_with_range_wide(in, n, swapped) : to_host_with_range_lanes<8>(in, n, swapped);
}

ValueRange widen_by_plane(ValueRange r, bool first_plane, short first, IntegerRange ends, float sf) {
    if (first_plane) {
        const float f = static_cast<float>(first) * sf;
        r = ValueRange{f, f};
    }
    const float a = static_cast<float>(ends.lo) * sf, b = static_cast<float>(ends.hi) * sf;
    const float top = a > b ? a : b, bottom = a > b ? b : a;
    if (top > r.max) r.max = top;
    if (bottom < r.min) r.min = bottom;
    return r;
}

int plane_split(const VolumeRead &r, const LargeRead &counted) {
    const int z = r.u->size.z;
    return counted.counts && z >= 2 && may_split() ? z / 2 : z;
}

// Planes looked up and read together: as many consecutive plane matrices
// as lie one after the other in the file come in one positioned read (a
// system call per plane was about a tenth of a 128x128x63 read), each
// subheader block into blocks and each plane's data into its slot.
constexpr int kPlaneBatch = 32;

struct PlaneBatch {
    unsigned char blocks[kPlaneBatch][512];
    std::size_t arrived[kPlaneBatch];  // bytes of the plane's subheader block and data that arrived
    int found;                         // planes found in the directory: all, or up to the first one missing
};

// Planes [first, first + count) (count <= kPlaneBatch) into b and their
// slots, as stored; prints nothing, so that a helper thread can run it.
// Consecutive matrices go in one read where at most the rest of a block
// lies between one's data and the next one's subheader.
static void read_plane_batch(VolumeRead &r, const PlaneSlots &slots, int first, int count, PlaneBatch &b) {
    const std::size_t data = 2 * slots.plane, span = 512 + data;
    ecat_dir_entry e[kPlaneBatch];
    b.found = 0;
    while (b.found < count && matrix_find(r.mf.get(), r.matnum(first + b.found + 1, 0), &e[b.found]) == 0) ++b.found;
    std::fill(b.arrived, b.arrived + count, std::size_t(0));
    if (!flush_pending(r.mf->fptr)) return;
    unsigned char gap[512];
    for (int a = 0; a < b.found;) {
        if (e[a].strtblk < 1) {  // no subheader to read
            ++a;
            continue;
        }
        iovec v[3 * kPlaneBatch];
        std::size_t skip[kPlaneBatch];
        int nv = 0, c = a;
        for (;;) {
            v[nv++] = iovec{b.blocks[c], 512};
            v[nv++] = iovec{slots.at(first + c), data};
            const std::int64_t rest = (static_cast<std::int64_t>(e[c].endblk) - e[c].strtblk) * 512 -
                                      static_cast<std::int64_t>(data);
            skip[c] = 0;
            if (++c == b.found || e[c].strtblk != static_cast<std::int64_t>(e[c - 1].endblk) + 1 || rest < 0 ||
                rest >= 512)
                break;
            skip[c - 1] = static_cast<std::size_t>(rest);
            if (rest > 0) v[nv++] = iovec{gap, skip[c - 1]};
        }
        const std::int64_t pos = (static_cast<std::int64_t>(e[a].strtblk) - 1) * 512;
        const std::size_t got = preadv_upto(fileno(r.mf->fptr), pos, v, nv);
        for (std::size_t at = 0; a < c; at += span + skip[a], ++a)
            b.arrived[a] = got > at ? std::min(got - at, span) : 0;
    }
}

bool scan_plane_range(VolumeRead &r, ecat_image_subheader *sh, const PlaneSlots &slots, int from, int to, bool labels,
                      PlaneEnds *ends) {
    const std::size_t plane = plane_size(r);
    PlaneBatch b;
    for (int first = from; first < to; first += kPlaneBatch) {
        const int count = std::min(kPlaneBatch, to - first);
        read_plane_batch(r, slots, first, count, b);
        for (int k = 0; k < count; ++k) {
            const int p = first + k, matnum = r.matnum(p + 1, 0);
            if (k == b.found) {
                report_missing(r, matnum);
                return false;
            }
            if (b.arrived[k] < 512) {
                report_unread_subheader(r, matnum);
                return false;
            }
            mat_decode_image_subheader(r.mf->mhptr, b.blocks[k], sh);
            if (!usable_subheader(r, matnum, *sh) || !plane_fits(r, *sh)) return false;
            if (b.arrived[k] < 512 + 2 * plane) {
                report_unread_data(r, matnum);
                return false;
            }
            short *in = slots.at(p);
            const IntegerRange e = to_host_with_range(in, plane, stored_swapped(sh->data_type));
            if (labels && !is_label_scale(sh->scale_factor)) {
                ecatio::print_out(
                    "EcatReadVolume_S16 : Error for labels map : scale factor != 1 for plane %0d and matrix %0d\n", p,
                    r.v);
                return false;
            }
            ends[p] = PlaneEnds{sh->scale_factor, in[0], e};
        }
    }
    return true;
}

}  // namespace ecatio::image_reading
