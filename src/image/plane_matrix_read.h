// Volumes stored one matrix per plane: the planes are looked up and read in
// batches, their stored integers waiting in the output until the scan of
// every plane fixes the one scale of the volume.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "ecatio.h"
#include "image/requantise.h"
#include "image/split_read.h"
#include "image/volume_read.h"

namespace ecatio::image_reading {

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

// range widened by in[k] * sf for one plane whose first stored integer is
// first and whose extremes are ends. The factor is finite (the subheader
// check refuses others), so the product is monotonic in the stored integer
// and the plane's two extreme integers give its extremes: the range a scan
// of every scaled value would give.
ValueRange widen_by_plane(ValueRange r, bool first_plane, short first, IntegerRange ends, float sf);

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
// and the division per voxel are each about half of such a read's time
// (256x256x207: 21.6 -> 11.6 ms). A helper's start costs tens of
// microseconds, more when its core has to be woken: below this size a
// split read was faster at best and slower on average.
constexpr std::size_t kPlaneSplitFrom = kStreamFrom / sizeof(float);

// The first plane of the helper's part, or z (no helper); counted is the
// read's own count among the large reads.
int plane_split(const VolumeRead &r, const LargeRead &counted);

// One plane's share of the scan: its factor, its first stored integer and
// its integer extremes.
struct PlaneEnds {
    float sf;
    short first;
    IntegerRange ends;
};

// Planes [from, to) (from 0) read into their slots, with their ends; label
// maps are checked plane by plane. sh takes each subheader. A damaged plane
// fails the read with the message a read of one plane after the other
// gives: its subheader's, or else that of its data.
bool scan_plane_range(VolumeRead &r, ecat_image_subheader *sh, const PlaneSlots &slots, int from, int to, bool labels,
                      PlaneEnds *ends);

// Planes [0, slots.split) read here and [split, z) by a helper (see
// plane_split), then, once the scan is complete, run(from, to) over each
// part on the same thread that read it (one thread start: a start costs 20
// to 50 microseconds). A part the helper could not read is read again
// here, with its messages, after the first, so that a failure says what a
// read plane by plane says. Label maps are checked plane by plane and need
// no range and no run. Nothing here throws while the helper runs.
template <typename Run>
bool scan_and_run(VolumeRead &r, const PlaneSlots &slots, bool labels, PlaneScan *scan, Run run) {
    const int z = r.u->size.z;
    std::vector<PlaneEnds> ends(static_cast<std::size_t>(z));
    scan->factors.resize(static_cast<std::size_t>(z));
    auto part = [&](ecat_image_subheader *sh, int from, int to) {
        return scan_plane_range(r, sh, slots, from, to, labels, ends.data());
    };
    auto merge = [&] {
        for (int p = 0; p < z; ++p) {
            scan->factors[p] = ends[p].sf;
            scan->range = widen_by_plane(scan->range, p == 0, ends[p].first, ends[p].ends, ends[p].sf);
        }
    };
    const int split = slots.split;
    if (split < z) {
        ecat_image_subheader helper_sh{};
        std::atomic<int> scanned{0}, go{0};  // go: 1 run, 2 stop
        bool helped = false, here = false;
        auto helper = [&] {
            helped = part(&helper_sh, split, z);
            scanned.store(1, std::memory_order_release);
            if (await_flag(go) == 1) run(split, z);
        };
        const bool started = beside_helper(helper, [&] {
            here = part(r.sh.get(), 0, split);
            await_flag(scanned);
            if (here && helped && !labels) merge();
            go.store(here && helped && !labels ? 1 : 2, std::memory_order_release);
            if (here && helped && !labels) run(0, split);
        });
        if (started && here && helped) return true;
        if (started && !here) return false;
        if (!started && !part(r.sh.get(), 0, split)) return false;
        if (!part(r.sh.get(), split, z)) return false;
    } else if (!part(r.sh.get(), 0, z)) {
        return false;
    }
    if (labels) return true;
    merge();
    run(0, split);
    if (split < z) run(split, z);
    return true;
}

}  // namespace ecatio::image_reading
