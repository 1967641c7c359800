// Reading volumes: one frame (or gate) assembled from one matrix, from one
// matrix per plane, or from overlapping bed positions.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include "common/c_boundary.h"
#include "common/file_pos.h"
#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "image/bed_overlap.h"
#include "image/directory_walk.h"
#include "image/requantise.h"
#include "image/uei_record.h"
#include "image/volume_io.h"

using namespace ecatio;

namespace {

enum class Layout { single_matrix, plane_matrices, beds };

// Everything one read works with; the owners release on every return.
struct VolumeRead {
    uei *u;
    int v;
    int slot = -1;   // position of volume v in the record's per-volume arrays
    int number = 0;  // its frame, or gate when gated
    const char *name;
    MatrixFile mf;
    CPtr<ecat_image_subheader> sh;
    std::size_t n = 0;  // voxels of the result
    Layout layout = Layout::single_matrix;
    int volume_matnum = 0;  // the single matrix
    int last = 0;           // beds 0 .. last
    int overlap = 0;        // planes two consecutive beds share

    VolumeRead(uei *record, int volume) : u(record), v(volume), name(record->fname) {}

    int matnum(int plane, int bed) const {
        return u->gated == 1 ? mat_numcod(1, plane, number, 0, bed) : mat_numcod(number, plane, 1, 0, bed);
    }
};

bool alloc_sh(VolumeRead &r) {
    r.sh = calloc_one<ecat_image_subheader>();
    if (!r.sh) ecatio::put_line("EcatReadVolume_S16 : can't calloc sh");
    return static_cast<bool>(r.sh);
}

void report_missing(const VolumeRead &r, int matnum) {
    ecatio::print_out("EcatReadVolume_S16 : can not find matrix %0d in %s\n", matnum, r.name);
}

void report_unread_subheader(const VolumeRead &r, int matnum) {
    ecatio::print_out("EcatReadVolume_S16 : can not read PetVolume subheader %0d in '%s'\n", matnum, r.name);
}

void report_unread_data(const VolumeRead &r, int matnum) {
    ecatio::print_out("EcatReadVolime_S16 : Error reading %0d matrix from %s\n", matnum, r.name);
}

// Whether the subheader of matrix matnum has a 16-bit data type and a
// finite factor; false after printing why not.
bool usable_subheader(const VolumeRead &r, int matnum, const ecat_image_subheader &sh) {
    if (sh.data_type != 6 && sh.data_type != 2) {
        ecatio::print_out(
            "EcatReadVolume_S16 : unsuported data type in %s: %0d (only %0d and %0d are currently supported)\n", r.name,
            sh.data_type, 6, 2);
        return false;
    }
    if (!std::isfinite(sh.scale_factor)) {
        ecatio::print_out(
            "EcatReadVolume_S16 : damaged header: scale_factor of matrix %0d in %s is not a finite number\n", matnum,
            r.name);
        return false;
    }
    return true;
}

// Subheader of matrix matnum into sh (r.sh unless given), with a 16-bit
// data type, and the matrix's subheader block; false after printing why
// not. The read is positioned: the handle is this read's own, and threads
// may share it.
bool read_subheader(VolumeRead &r, int matnum, int *strtblk, ecat_image_subheader *sh = nullptr) {
    if (sh == nullptr) sh = r.sh.get();
    ecat_dir_entry e{};
    if (matrix_find(r.mf.get(), matnum, &e) != 0) {
        report_missing(r, matnum);
        return false;
    }
    if (mat_pread_image_subheader(r.mf->fptr, r.mf->mhptr, e.strtblk, sh) != 0) {
        report_unread_subheader(r, matnum);
        return false;
    }
    if (!usable_subheader(r, matnum, *sh)) return false;
    *strtblk = e.strtblk;
    return true;
}

// Values [from, to) of the matrix whose data starts at byte pos, handed to
// use(values, first, count) a run of at most room values at a time, read
// through buf; false when the file ends first. Prints nothing, so that a
// helper thread can run it.
template <typename Use>
bool read_span(std::FILE *f, std::int64_t pos, std::size_t from, std::size_t to, short *buf, std::size_t room,
               Use use) {
    for (std::size_t first = from; first < to; first += room) {
        const std::size_t m = std::min(room, to - first);
        if (!pread_at(f, pos + 2 * static_cast<std::int64_t>(first), buf, 2 * m)) return false;
        use(buf, first, m);
    }
    return true;
}

// Large volume reads in progress in this process (see read_halves).
std::atomic<int> large_reads{0};

struct LargeRead {
    explicit LargeRead(bool large = true) : counts(large) {
        if (counts) ++large_reads;
    }
    ~LargeRead() {
        if (counts) --large_reads;
    }
    const bool counts;
    LargeRead(const LargeRead &) = delete;
    LargeRead &operator=(const LargeRead &) = delete;
};

// Whether a large read that has just counted itself may take a helper.
bool may_split() {
    static const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return large_reads.load() <= 1 && cores >= 2;
}

void drop_message(void *, int, const char *) {}

// helper() on a thread of its own while here() runs on this one; false,
// with nothing run, where no thread can be started. The helper blocks every
// signal (the caller's handlers run on threads the caller knows of), drops
// its messages (its thread has no sink of the caller's; a helper that fails
// is run again by the caller's thread, with them), and orders its
// non-temporal stores before it ends.
template <typename Helper, typename Here>
bool beside_helper(Helper &helper, Here here) {
    struct Run {
        static void *go(void *arg) {
            EcatSetMessageSink(drop_message, nullptr);
            (*static_cast<Helper *>(arg))();
            stream_fence();
            return nullptr;
        }
    };
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    const bool started = pthread_create(&thread, nullptr, &Run::go, &helper) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) return false;
    here();
    pthread_join(thread, nullptr);
    return true;
}

// read_span over [0, n) with the second half read by a helper thread
// through helper_buf. One core copying out of the page cache and converting
// runs at what one core can move, about half of what memory gives two (a
// 256x256x207 float read: 6.7 ms alone, 4.0 ms in halves); the halves share
// nothing but the file. Only a read that has the process to itself splits,
// so that many reads at once (one per thread) stay one thread each; where no
// thread can be started, this one reads both halves.
template <typename Use>
bool read_halves(std::FILE *f, std::int64_t pos, std::size_t n, short *buf, short *helper_buf, std::size_t room,
                 Use use) {
    if (helper_buf == nullptr) return read_span(f, pos, 0, n, buf, room, use);
    const LargeRead counted;
    if (!may_split()) return read_span(f, pos, 0, n, buf, room, use);
    const std::size_t half = (n / 2) & ~std::size_t(63);
    bool second = false, first = false;
    auto helper = [&] { second = read_span(f, pos, half, n, helper_buf, room, use); };
    if (!beside_helper(helper, [&] { first = read_span(f, pos, 0, half, buf, room, use); }))
        return read_span(f, pos, 0, n, buf, room, use);
    return first && second;
}

// The n stored values of the matrix whose subheader is at strtblk, in file
// order, handed to use(values, first, count, swapped) a run of at most room
// values at a time, read through buf (and helper_buf, by read_halves, when
// given); swapped says whether they are in the other byte order than the
// host's.
template <typename Use>
bool read_runs(VolumeRead &r, const ecat_image_subheader &sh, int matnum, int strtblk, std::size_t n, short *buf,
               std::size_t room, Use use, short *helper_buf = nullptr) {
    const std::int64_t pos = static_cast<std::int64_t>(strtblk) * 512;
    if (pos < 0) {
        ecatio::print_out("EcatReadVolume_S16 : error with fseek position %0lld for %s\n", static_cast<long long>(pos),
                          r.name);
        return false;
    }
    if (sh.data_type != 6 && sh.data_type != 2) {
        ecatio::print_out("EcatReadVolume_S16 : Error with data_to_host fro %s\n", r.name);
        return false;
    }
    const bool swapped = stored_swapped(sh.data_type);
    auto run = [&](short *v, std::size_t first, std::size_t m) { use(v, first, m, swapped); };
    if (!read_halves(r.mf->fptr, pos, n, buf, helper_buf, room, run)) {
        report_unread_data(r, matnum);
        return false;
    }
    return true;
}

// n stored values of the matrix whose subheader is at strtblk, in host order.
bool read_values(VolumeRead &r, int matnum, int strtblk, short *out, std::size_t n) {
    return read_runs(r, *r.sh, matnum, strtblk, n, out, n, [](short *v, std::size_t, std::size_t m, bool swapped) {
        if (swapped) swap16_inplace(v, m);
    });
}

// The single matrix's stored values through runs small enough to stay in
// cache, so that they cross memory once on their way from the page cache
// into the output, each run handed to convert(values, first, count,
// swapped); with streaming (an output past the caches), in halves (see
// read_halves).
template <typename Convert>
bool read_single_in_runs(VolumeRead &r, int strtblk, bool streaming, Convert convert) {
    constexpr std::size_t kRun = 1 << 16;
    const std::size_t room = std::min(kRun, r.n);
    CPtr<short> run = calloc_array<short>(room);
    CPtr<short> helper_run = streaming ? calloc_array<short>(room) : CPtr<short>();
    if (!run || (streaming && !helper_run)) {
        ecatio::put_line("EcatReadVolume_S16 : Can't calloc sdata");
        return false;
    }
    return read_runs(r, *r.sh, r.volume_matnum, strtblk, r.n, run.get(), room, convert, helper_run.get());
}

// Non-temporal stores are ordered before the block is handed on, whichever
// way the read ends.
struct StreamFence {
    bool streamed;
    ~StreamFence() {
        if (streamed) stream_fence();
    }
};

// A plane matrix of another shape than the volume's (only the first one
// was checked when the file was opened) would be read with the wrong rows.
bool plane_fits(const VolumeRead &r, const ecat_image_subheader &sh) {
    if (sh.x_dimension == r.u->size.x && sh.y_dimension == r.u->size.y) return true;
    ecatio::print_out("EcatReadVolume_S16 : image size uncoherent in %s relative to uei structure\n", r.u->fname);
    return false;
}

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

std::size_t plane_size(const VolumeRead &r) {
    return static_cast<std::size_t>(r.u->size.x) * static_cast<std::size_t>(r.u->size.y);
}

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
int plane_split(const VolumeRead &r, const LargeRead &counted) {
    const int z = r.u->size.z;
    return counted.counts && z >= 2 && may_split() ? z / 2 : z;
}

// One plane's share of the scan: its factor, its first stored integer and
// its integer extremes.
struct PlaneEnds {
    float sf;
    short first;
    IntegerRange ends;
};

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

// Planes [from, to) (from 0) read into their slots, with their ends; label
// maps are checked plane by plane. sh takes each subheader. A damaged plane
// fails the read with the message a read of one plane after the other
// gives: its subheader's, or else that of its data.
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

// Waits until flag is set and gives its value: a short spin (the other
// thread is about as far along), then yielding the core.
int await_flag(const std::atomic<int> &flag) {
    for (int i = 0;; ++i) {
        const int v = flag.load(std::memory_order_acquire);
        if (v != 0) return v;
        if (i < 1 << 14)
            cpu_relax();
        else
            sched_yield();
    }
}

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

// Beds 0 .. last stacked along z into acc (zero-filled), overlapping planes
// cross-faded. With a negative bed step the last bed holds the first planes.
bool add_beds(VolumeRead &r, float *acc) {
    const int P = r.mf->mhptr->num_planes;
    const int O = r.overlap;
    const int last = r.last;
    const bool per_plane = r.u->type == 2;
    const std::size_t plane = plane_size(r);
    const std::size_t bed_values = plane * static_cast<std::size_t>(P);  // P <= size.z: within the checked volume

    CPtr<short> sdata_in;
    if (per_plane) {
        sdata_in = calloc_array<short>(plane);
        if (!sdata_in) ecatio::put_line("EcatReadVolume_S16 : Can't calloc sdata_plane");
    } else {
        sdata_in = calloc_array<short>(bed_values);
        if (!sdata_in) ecatio::put_line("EcatReadVolume_S16 : Can't calloc sdata_bed");
    }
    if (!sdata_in) return false;

    auto add_plane = [&](int step, int j, const short *in, float scale_factor) {
        float ws = bed_plane_weight(step, j, last, P, O) * scale_factor;
        float *out = acc + (static_cast<std::size_t>(step) * (P - O) + j) * plane;
        for (std::size_t k = 0; k < plane; ++k) out[k] += static_cast<float>(in[k]) * ws;
    };

    const bool ascending = r.mf->mhptr->bed_position[0] > 0.0f;
    for (int step = 0; step <= last; ++step) {
        int bed = ascending ? step : last - step;
        if (per_plane) {
            for (int p = 1; p <= P; ++p) {
                int matnum = r.matnum(p, bed);
                int strtblk = 0;
                if (!read_subheader(r, matnum, &strtblk) || !plane_fits(r, *r.sh) ||
                    !read_values(r, matnum, strtblk, sdata_in.get(), plane))
                    return false;
                add_plane(step, p - 1, sdata_in.get(), r.sh->scale_factor);
            }
        } else {
            int matnum = r.matnum(1, bed);
            int strtblk = 0;
            if (!read_subheader(r, matnum, &strtblk)) return false;
            if (r.sh->x_dimension != r.u->size.x || r.sh->y_dimension != r.u->size.y || r.sh->z_dimension != P) {
                ecatio::print_out("EcatReadVolume_S16 : image size uncoherent in %s relative to uei structure\n",
                                  r.u->fname);
                return false;
            }
            if (!read_values(r, matnum, strtblk, sdata_in.get(), bed_values)) return false;
            for (int j = 0; j < P; ++j)
                add_plane(step, j, sdata_in.get() + static_cast<std::size_t>(j) * plane, r.sh->scale_factor);
        }
    }
    return true;
}

// The bed geometry, checked before anything is allocated for the volume.
bool check_beds(VolumeRead &r) {
    const ecat_main_header *mh = r.mf->mhptr;
    const int P = mh->num_planes;
    PlaneOverlap o = plane_overlap(P, mh->bed_position[0], mh->plane_separation);
    if (!o.finite || o.planes < 0) {
        ecatio::print_out("EcatREadVolume_S16  : !!! Error : negative number of plane overlap: %0d\n", o.planes);
        return false;
    }
    if (o.planes > P) {
        ecatio::print_out("EcatReadVolume_S16 : plane overlap (%0d) exceeds the %0d planes of a bed in %s\n", o.planes,
                          P, r.name);
        return false;
    }
    const std::int64_t T = P + static_cast<std::int64_t>(r.last) * (P - o.planes);
    if (T != r.u->size.z) {
        ecatio::print_out("EcatReadVolume_S16 : total number of planes (%0lld) disagrees with uei size.z (%0d)\n",
                          static_cast<long long>(T), r.u->size.z);
        return false;
    }
    if (same_text(r.u->unit, "Labels")) {
        ecatio::put_line("EcatReadVolume_S16 : multi-bed labels not supported");
        return false;
    }
    r.overlap = o.planes;
    return true;
}

// Checks the request and the file, and finds how the volume is stored;
// false after a message.
bool prepare(VolumeRead &r) {
    uei *u = r.u;
    if (r.v < 0) {
        ecatio::print_out("EcatReadVolume_S16 : volume requested (%0d) should not be negative\n", r.v);
        return false;
    }
    if (r.v >= u->size.t) {
        ecatio::print_out("EcatReadVolume_S16 : volume requested (%0d) should be smaller than %0d\n", r.v, u->size.t);
        return false;
    }
    r.slot = volume_slot(u, r.v);
    if (r.slot < 0) {
        ecatio::print_out("EcatReadVolume_S16 : uei record holds no volume list for volume %0d\n", r.v);
        return false;
    }
    r.number = u->rawlist[r.slot];

    r.mf.reset(matrix_open(u->fname, 1, 0));
    if (!r.mf) {
        ecatio::print_out(" EcatReadVolume_S16> !!! Error: can not re-open %s\n", u->fname);
        return false;
    }
    if (u->type != 7 && u->type != 2 && u->type != 9) {
        ecatio::print_out("EcatReadVolume_S16 : input file %s is not an image or a projection (file type is %0d\n",
                          u->fname, u->type);
        return false;
    }
    // Sizes come from the file: a volume larger than the file itself is
    // refused before anything is allocated for it.
    std::int64_t n = 0;
    std::int64_t file_bytes = file_size(r.mf->fptr);
    if (!volume_voxels(u, &n) || file_bytes < 0 || 2 * n > file_bytes) {
        ecatio::print_out("EcatReadVolume_S16 : impossible volume size %0d X %0d X %0d for %s\n", u->size.x, u->size.y,
                          u->size.z, r.name);
        return false;
    }
    r.n = static_cast<std::size_t>(n);

    ecat_matrix_address volume{};
    bool found = false;
    const int plane = volume_plane(r.mf.get(), u->type);
    walk_directory(r.mf.get(), [&](const ecat_dir_node &node, const ecat_matrix_address &a) {
        if (is_volume_matrix(a, plane) && (u->gated == 1 ? a.gate : a.frame) == r.number) {
            r.volume_matnum = node.matnum;
            volume = a;
            found = true;
            return false;
        }
        return true;
    });
    if (!found) {
        ecatio::print_out("EcatReadVolume_S16 : frame/gate %d does not exists in image %s\n", r.number, r.name);
        return false;
    }

    if (r.mf->mhptr->num_bed_pos > 0)
        r.last = last_bed(r.mf.get(), r.mf->mhptr->num_bed_pos, volume.frame, volume.plane, volume.gate);
    if (r.last >= 1) {
        r.layout = Layout::beds;
        if (!check_beds(r)) return false;
    } else {
        r.layout = u->type == 2 ? Layout::plane_matrices : Layout::single_matrix;
    }
    return alloc_sh(r);
}

// The 16-bit volume into out (r.n values). Physical value = value * the
// scale left in the record: the matrix's own factor for one matrix, the
// requantisation scale otherwise.
bool fill_s16(VolumeRead &r, short *out) {
    switch (r.layout) {
        case Layout::single_matrix: {
            // Straight into out and swapped there, unless out is past the
            // caches: then through runs, in halves.
            int strtblk = 0;
            const bool streaming = r.n * sizeof(short) >= kStreamFrom;
            const StreamFence fence{streaming};
            if (!read_subheader(r, r.volume_matnum, &strtblk) ||
                !(streaming
                      ? read_single_in_runs(r, strtblk, true,
                                            [out](const short *in, std::size_t first, std::size_t m, bool swapped) {
                                                stored_to_host(in, out + first, m, swapped, true);
                                            })
                      : read_values(r, r.volume_matnum, strtblk, out, r.n)))
                return false;
            // The stored integers go with the matrix's own factor (the rule
            // EcatOpen applies). Taking it afresh keeps a read repeatable: a
            // float read leaves 1.0 in the record, and reusing that would
            // return unscaled integers the second time the volume is read.
            r.u->scale[r.slot] = r.sh->scale_factor > 0.0f ? r.sh->scale_factor : 1.0f;
            return true;
        }
        case Layout::plane_matrices: {
            // Planes are scaled one by one and the volume requantised to a
            // single scale, except for label maps, which stay exact. The
            // stored integers wait in out for the one scale.
            const bool labels = same_text(r.u->unit, "Labels");
            const std::size_t plane = plane_size(r);
            const LargeRead counted(r.n >= kPlaneSplitFrom);
            const int split = plane_split(r, counted);
            const PlaneSlots slots{out, out + static_cast<std::size_t>(split) * plane, plane, split};
            PlaneScan scan;
            if (!scan_and_run(r, slots, labels, &scan, [&](int from, int to) {
                    const float s = requant_scale(scan.range);
                    for (int p = from; p < to; ++p)
                        quantise_all(slots.at(p), slots.at(p), plane, s, TimesFactor{scan.factors[p]});
                }))
                return false;
            r.u->scale[r.slot] = labels ? 1.0f : requant_scale(scan.range);
            return true;
        }
        case Layout::beds: {
            CPtr<float> fdata = calloc_array<float>(r.n);
            if (!fdata) {
                ecatio::put_line("EcatReadVolume_S16 : Can't calloc fdata");
                return false;
            }
            if (!add_beds(r, fdata.get())) return false;
            r.u->scale[r.slot] = requantise(fdata.get(), out, r.n);
            return true;
        }
    }
    return false;
}

// The float read's 16-bit integers wait in the back half of its own output
// (two bytes of the four each float takes), and are converted there, front
// to back: float i lands on integers 2i - n and 2i - n + 1, both at most i,
// so the floats of a run of values only overwrite integers of that run
// (loaded before it is stored) and earlier ones. Every access goes through
// memcpy (see load1 in requantise.h), so that the compiler keeps the order.
template <typename F>
void convert_in_place(float *out, std::size_t n, std::size_t begin, std::size_t end, F convert) {
    const short *raw = reinterpret_cast<const short *>(out) + n;
    convert(raw + begin, out + begin, end - begin);
}

// The float volume into out (r.n values): the 16-bit result times its
// scale, computed in one pass without a 16-bit block of its own. The scale
// left in the record is 1: the values carry it.
bool fill_float(VolumeRead &r, float *out) {
    // A volume larger than the caches is written past them.
    const bool streaming = r.n * sizeof(float) >= kStreamFrom;
    const StreamFence fence{streaming};
    switch (r.layout) {
        case Layout::single_matrix: {
            int strtblk = 0;
            if (!read_subheader(r, r.volume_matnum, &strtblk)) return false;
            // The matrix's own factor, as the 16-bit read leaves it.
            const float s = r.sh->scale_factor > 0.0f ? r.sh->scale_factor : 1.0f;
            if (!read_single_in_runs(
                    r, strtblk, streaming,
                    [out, s, streaming](const short *in, std::size_t first, std::size_t m, bool swapped) {
                        stored_to_float(in, out + first, m, swapped, s, streaming);
                    }))
                return false;
            break;
        }
        case Layout::plane_matrices: {
            // Each part's integers wait in the back half of its own floats.
            const std::size_t plane = plane_size(r);
            const LargeRead counted(r.n >= kPlaneSplitFrom);
            const int split = plane_split(r, counted);
            const std::size_t front = static_cast<std::size_t>(split) * plane, back = r.n - front;
            short *raw = reinterpret_cast<short *>(out);
            const PlaneSlots slots{raw + front, raw + 2 * front + back, plane, split};
            PlaneScan scan;
            if (!scan_and_run(r, slots, false, &scan, [&](int from, int to) {
                    const float s = requant_scale(scan.range);
                    float *part = out + static_cast<std::size_t>(from) * plane;
                    const std::size_t m = static_cast<std::size_t>(to - from) * plane;
                    for (int p = from; p < to; ++p) {
                        const TimesFactor op{scan.factors[p]};
                        const std::size_t begin = static_cast<std::size_t>(p - from) * plane;
                        convert_in_place(part, m, begin, begin + plane, [&](const short *in, float *o, std::size_t k) {
                            quantise_all(in, o, k, s, op, streaming);
                        });
                    }
                }))
                return false;
            break;
        }
        case Layout::beds: {
            std::memset(out, 0, r.n * sizeof(float));
            if (!add_beds(r, out)) return false;
            const float s = requant_scale(value_range(out, r.n));
            quantise_all(out, out, r.n, s, AsStored());
            break;
        }
    }
    r.u->scale[r.slot] = 1.0f;
    return true;
}

// The float read turns a label map into ordinary data, for good.
void unlabel(uei *u) {
    if (same_text(u->unit, "Labels")) {
        ecatio::put_line(" EcatReadVolume_FLOAT> !!! WARNING: labels converted to floating point");
        copy_text(u->unit, sizeof u->unit, "Unknown", 127);
    }
}

void report_float_failure(const uei *u, int v) {
    ecatio::print_out(" EcatReadVolume_FLOAT> !!! Error: can not read volume %0d from %s\n", v, u->fname);
}

short *read_volume_s16(uei *u, int v) {
    VolumeRead r(u, v);
    if (!prepare(r)) return nullptr;
    CPtr<short> sdata = calloc_array<short>(r.n);
    if (!sdata) {
        ecatio::put_line("EcatReadVolume_S16 : Can't calloc sdata");
        return nullptr;
    }
    return fill_s16(r, sdata.get()) ? sdata.release() : nullptr;
}

float *read_volume_float(uei *u, int v) {
    unlabel(u);
    VolumeRead r(u, v);
    if (!prepare(r)) {
        report_float_failure(u, v);
        return nullptr;
    }
    CPtr<float> fdata = calloc_array<float>(r.n);
    if (!fdata) {
        ecatio::put_line("EcatReadVolume_FLOAT : Can't calloc fdata");
        return nullptr;
    }
    if (!fill_float(r, fdata.get())) {
        report_float_failure(u, v);
        return nullptr;
    }
    return fdata.release();
}

// A caller's buffer of count elements must hold the whole volume; refused
// before anything is read.
bool fits(const uei *u, std::size_t count, const void *dst, const char *who) {
    std::int64_t n = 0;
    if (!volume_voxels(u, &n)) return true;  // the read itself refuses the size
    if (dst == nullptr || static_cast<std::uint64_t>(n) > count) {
        ecatio::print_out("%s : buffer of %0llu values is too small for volume of %0lld values\n", who,
                          static_cast<unsigned long long>(dst == nullptr ? 0 : count), static_cast<long long>(n));
        return false;
    }
    return true;
}

int read_volume_into_s16(uei *u, int v, short *dst, std::size_t count) {
    if (!fits(u, count, dst, "EcatReadVolumeInto_S16")) return 0;
    VolumeRead r(u, v);
    return prepare(r) && fill_s16(r, dst) ? 1 : 0;
}

int read_volume_into_float(uei *u, int v, float *dst, std::size_t count) {
    if (!fits(u, count, dst, "EcatReadVolumeInto_FLOAT")) return 0;
    unlabel(u);
    VolumeRead r(u, v);
    if (!prepare(r) || !fill_float(r, dst)) {
        report_float_failure(u, v);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

ECATIO_API short *EcatReadVolume_S16(uei *u, int v) {
    if (u == nullptr) return nullptr;
    return guarded<short *>(nullptr, [&] { return read_volume_s16(u, v); });
}

ECATIO_API float *EcatReadVolume_FLOAT(uei *u, int v) {
    if (u == nullptr) return nullptr;
    return guarded<float *>(nullptr, [&] { return read_volume_float(u, v); });
}

ECATIO_API int EcatReadVolumeInto_S16(uei *u, int v, short *dst, size_t count) {
    if (u == nullptr) return 0;
    return guarded(0, [&] { return read_volume_into_s16(u, v, dst, count); });
}

ECATIO_API int EcatReadVolumeInto_FLOAT(uei *u, int v, float *dst, size_t count) {
    if (u == nullptr) return 0;
    return guarded(0, [&] { return read_volume_into_float(u, v, dst, count); });
}

}  // extern "C"
