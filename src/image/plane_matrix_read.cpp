// Plane-per-matrix volumes: batched lookup and reading of the planes, and
// the scan of their stored integers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/file_pos.h"
#include "common/messages.h"
#include "common/owned.h"
#include "common/vector_lanes.h"
#include "ecatio.h"
#include "image/plane_matrix_read.h"
#include "image/requantise.h"
#include "image/split_read.h"
#include "image/uei_record.h"
#include "image/volume_io.h"

namespace ecatio::image_reading {

namespace {

// What reading the planes leaves beside their stored integers: each plane's
// factor and the range of the scaled volume, which fixes the one scale the
// planes are requantised to.
struct PlaneScan {
    std::vector<float> factors;
    ValueRange range{0.0f, 0.0f};
};

struct IntegerRange {
    short lo, hi;
};

// Where a plane's stored integers wait, and the planes a helper thread
// reads: planes [split, z) when split < z. at(p) is the first integer of
// plane p.
struct PlaneSlots {
    short *front, *back;
    std::size_t plane;
    int split;
    short *at(int p) const {
        return p < split ? front + static_cast<std::size_t>(p) * plane
                         : back + static_cast<std::size_t>(p - split) * plane;
    }
};

// Plane-per-matrix volumes from this many voxels on (16 MiB of floats)
// are read in two parts, the second by a helper thread, when the read has
// the process to itself (see read_halves): the copy out of the page cache
// and the conversion per voxel are each about half of such a read's time.
// Starting a helper is not free, more so when its core has to be woken:
// below this size a split read was faster at best and slower on average.
constexpr std::size_t kPlaneSplitFrom = kStreamFrom / sizeof(float);

// One plane's share of the scan: its factor, its first stored integer and
// its integer extremes.
struct PlaneEnds {
    float sf;
    short first;
    IntegerRange ends;
};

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

IntegerRange to_host_with_range(short *in, std::size_t n, bool swapped) {
    return lane_width() >= 8 ? to_host_with_range_wide(in, n, swapped) : to_host_with_range_lanes<8>(in, n, swapped);
}

// range widened by in[k] * sf for one plane whose first stored integer is
// first and whose extremes are ends. The factor is finite (the subheader
// check refuses others), so the product is monotonic in the stored integer
// and the plane's two extreme integers give its extremes: the range a scan
// of every scaled value would give.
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

// The first plane of the helper's part, or z (no helper); counted is the
// read's own count among the large reads.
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
void read_plane_batch(VolumeRead &r, const PlaneSlots &slots, int first, int count, PlaneBatch &b) {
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

// use(p, values, subheader): plane p's stored values, in file order in its
// slot, once its subheader and data have passed every check; false after a
// message stops the read.
using PlaneUse = FunctionRef<bool(int, short *, const ecat_image_subheader &)>;

// Planes [from, to) (from 0) read into their slots and handed to use. sh
// takes each subheader. A damaged plane fails the read with the message a
// read of one plane after the other gives: its subheader's, or else that of
// its data. A plane of a wide type (see is_wide_type) stops the scan
// without a message, with *wide set: the volume is then read by
// read_planes_as_float.
bool scan_plane_range(VolumeRead &r, ecat_image_subheader *sh, const PlaneSlots &slots, int from, int to, PlaneUse use,
                      bool *wide) {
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
            if (is_wide_type(sh->data_type)) {
                *wide = true;
                return false;
            }
            if (!usable_subheader(r, matnum, *sh) || !plane_fits(r, *sh)) return false;
            if (b.arrived[k] < 512 + 2 * plane) {
                report_unread_data(r, matnum);
                return false;
            }
            if (!use(p, slots.at(p), *sh)) return false;
        }
    }
    return true;
}

// Planes [0, slots.split) read here and [split, z) by a helper (see
// plane_split), then, once the scan is complete, run(from, to) over each
// part on the same thread that read it (see scan_then_run). Label maps are
// checked plane by plane and need no range and no run.
bool scan_and_run(VolumeRead &r, const PlaneSlots &slots, bool labels, PlaneScan *scan, bool *wide,
                  FunctionRef<void(int, int)> run) {
    const int z = r.u->size.z;
    const std::size_t plane = plane_size(r);
    std::vector<PlaneEnds> ends(static_cast<std::size_t>(z));
    scan->factors.resize(static_cast<std::size_t>(z));
    auto ends_of = [&](int p, short *in, const ecat_image_subheader &sh) {
        const IntegerRange e = to_host_with_range(in, plane, stored_swapped(sh.data_type));
        if (labels && !is_label_scale(sh.scale_factor)) {
            ecatio::fail_out(
                ECAT_ERROR_UNSUPPORTED,
                "EcatReadVolume_S16 : Error for labels map : scale factor != 1 for plane %0d and matrix %0d\n", p, r.v);
            return false;
        }
        ends[p] = PlaneEnds{sh.scale_factor, in[0], e};
        return true;
    };
    ecat_image_subheader helper_sh{};
    bool helper_wide = false;  // the part is scanned again here, which says so
    auto part = [&](bool on_helper, int from, int to) {
        return scan_plane_range(r, on_helper ? &helper_sh : r.sh.get(), slots, from, to, ends_of,
                                on_helper ? &helper_wide : wide);
    };
    auto merge = [&] {
        for (int p = 0; p < z; ++p) {
            scan->factors[p] = ends[p].sf;
            scan->range = widen_by_plane(scan->range, p == 0, ends[p].first, ends[p].ends, ends[p].sf);
        }
    };
    return scan_then_run(slots.split, z, !labels, part, merge, run);
}

// A volume with planes of a wide type (see is_wide_type), which may be
// mixed with 16-bit ones: plane after plane, each plane's values times its
// factor into out. Rare enough that one read per plane does. Planes
// [from, to) only, out holding the first of them, for a read of a few planes.
bool read_planes_as_float(VolumeRead &r, float *out, int from, int to) {
    const std::size_t plane = plane_size(r);
    CPtr<short> narrow;  // a 16-bit plane among them
    for (int p = from; p < to; ++p) {
        const int matnum = r.matnum(p + 1, 0);
        int strtblk = 0;
        if (!read_subheader(r, matnum, &strtblk, nullptr, true) || !plane_fits(r, *r.sh)) return false;
        float *at = out + static_cast<std::size_t>(p - from) * plane;
        if (is_wide_type(r.sh->data_type)) {
            if (!read_wide_values(r, matnum, strtblk, plane, at, r.sh->scale_factor, false)) return false;
            continue;
        }
        if (!narrow) narrow = calloc_array<short>(plane);
        if (!narrow) {
            ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc sdata");
            return false;
        }
        if (!read_values(r, matnum, strtblk, narrow.get(), plane)) return false;
        stored_to_float(narrow.get(), at, plane, false, r.sh->scale_factor, false);
    }
    return true;
}

}  // namespace

bool fill_planes_s16(VolumeRead &r, short *out) {
    // The stored integers wait in out for the one scale.
    const bool labels = same_text(r.u->unit, "Labels");
    const std::size_t plane = plane_size(r);
    const LargeRead counted(r.n >= kPlaneSplitFrom);
    const int split = plane_split(r, counted);
    const PlaneSlots slots{out, out + static_cast<std::size_t>(split) * plane, plane, split};
    PlaneScan scan;
    bool wide = false;
    if (!scan_and_run(r, slots, labels, &scan, &wide, [&](int from, int to) {
            const float s = requant_scale(scan.range);
            for (int p = from; p < to; ++p)
                quantise_all(slots.at(p), slots.at(p), plane, s, TimesFactor{scan.factors[p]});
        })) {
        if (!wide) return false;
        // Their values times their factors, requantised as blended beds are.
        CPtr<float> values = calloc_array<float>(r.n);
        if (!values) {
            ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc fdata");
            return false;
        }
        if (!read_planes_as_float(r, values.get(), 0, r.u->size.z)) return false;
        r.u->scale[r.slot] = requantise(values.get(), out, r.n);
        return true;
    }
    r.u->scale[r.slot] = labels ? 1.0f : requant_scale(scan.range);
    return true;
}

// The float read's 16-bit integers wait in the back half of its own output
// (two bytes of the four each float takes), and each plane is converted
// there as soon as it has passed its checks: float i lands on integers
// 2i - n and 2i - n + 1, both at most i, so a plane's floats only overwrite
// integers of that plane (each loaded before the floats over it are stored)
// and of planes before it. Every load goes through memcpy, which may alias
// the floats stored before it, so the compiler keeps the order. Planes of
// each part are converted on the thread that read them, while their data
// are still in cache.
bool fill_planes_float(VolumeRead &r, float *out, bool streaming) {
    const std::size_t plane = plane_size(r);
    const LargeRead counted(r.n >= kPlaneSplitFrom);
    const int split = plane_split(r, counted);
    const std::size_t front = static_cast<std::size_t>(split) * plane, back = r.n - front;
    short *raw = reinterpret_cast<short *>(out);
    const PlaneSlots slots{raw + front, raw + 2 * front + back, plane, split};
    auto to_float = [&](int p, short *in, const ecat_image_subheader &sh) {
        stored_to_float(in, out + static_cast<std::size_t>(p) * plane, plane, stored_swapped(sh.data_type),
                        sh.scale_factor, streaming);
        return true;
    };
    ecat_image_subheader helper_sh{};
    bool wide = false, helper_wide = false;
    auto part = [&](bool on_helper, int from, int to) {
        return scan_plane_range(r, on_helper ? &helper_sh : r.sh.get(), slots, from, to, to_float,
                                on_helper ? &helper_wide : &wide);
    };
    if (scan_then_run(
            split, r.u->size.z, false, part, [] {}, [](int, int) {}))
        return true;
    return wide && read_planes_as_float(r, out, 0, r.u->size.z);
}

bool fill_plane_range_float(VolumeRead &r, int first, int count, float *out) {
    return read_planes_as_float(r, out, first, first + count);
}

}  // namespace ecatio::image_reading
