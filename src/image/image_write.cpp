// Writing volumes: one volume of a record becomes one image matrix of a
// PetVolume file, its subheader modelled on the source file's.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/byte_order.h"
#include "common/c_boundary.h"
#include "common/extremes.h"
#include "common/file_pos.h"
#include "common/messages.h"
#include "common/owned.h"
#include "common/reservation.h"
#include "ecatio.h"
#include "image/directory_walk.h"
#include "image/requantise.h"
#include "image/uei_record.h"
#include "image/volume_io.h"

using namespace ecatio;

namespace {

// Values converted to file order per fwrite: the caller's buffer is never
// touched, and the volume still goes out as one sequential stream. 2 MiB a
// write: every write call costs the file system a fixed amount of its own,
// which small writes pay many times over, while a run this size still stays
// in the cache between conversion and copy.
constexpr std::size_t kChunkValues = std::size_t(1) << 20;

// Volume v must name an entry of the record; prints why not.
bool write_slot(const uei *u, int v, int *slot) {
    if (v < 0) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT,
                         " EcatWriteVolume_S16> !!! Error: volume number (%0d) should not be negative\n", v);
        return false;
    }
    if (v >= u->size.t) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT,
                         " EcatWriteVolume_S16> !!! Error: volume number (%0d) should be smaller than %0d\n", v,
                         u->size.t);
        return false;
    }
    *slot = volume_slot(u, v);
    if (*slot < 0) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT,
                         " EcatWriteVolume_S16> !!! Error: uei record holds no volume list for volume %0d\n", v);
        return false;
    }
    return true;
}

// A scale factor of exactly 1 is what marks a label map to every reader; a
// file whose unit is not "Labels" stores the float just below it instead (an
// all-zero volume, or one whose largest magnitude is 32767, gets 1 from the
// quantisation rule). The values it stands for differ by one part in 2^24.
float non_label_scale(const uei *u, float scale) {
    if (scale != 1.0f || same_text(u->unit, "Labels")) return scale;
    return std::nextafter(1.0f, 0.0f);
}

// Frame N (gate 1), or gate N of frame 1; a volume without a number is
// frame v + 1.
int volume_matnum(const uei *u, int v, int slot) {
    int number = u->rawlist[slot];
    if (number < 1) return mat_numcod(v + 1, 1, 1, 0, 0);
    if (u->gated == 1) return mat_numcod(1, 1, number, 0, 0);
    return mat_numcod(number, 1, 1, 0, 0);
}

// The source's subheader of the same matrix (or of the same frame, in a
// source numbered without planes), when the source is an ECAT 7 image file
// that has it; otherwise sh stays zero.
bool take_template(const uei *u, int matnum, ecat_image_subheader *sh) {
    if (EcatVersion(u->source_fname) != 7) return true;
    MatrixFile src(matrix_open(u->source_fname, 1, 0));
    if (!src || (src->mhptr->file_type != 7 && src->mhptr->file_type != 2)) return true;
    ecat_dir_entry e{};
    int found = matrix_find(src.get(), matnum, &e);
    if (found != 0 && volume_plane(src.get(), src->mhptr->file_type) == 0) {
        // A source numbered without planes holds frame N as frame N, plane 0, gate 0.
        ecat_matrix_address a{};
        mat_numdoc(matnum, &a);
        found = matrix_find(src.get(), mat_numcod(a.frame, 0, 0, 0, 0), &e);
    }
    if (found != 0) return true;
    if (mat_read_image_subheader(src->fptr, src->mhptr, e.strtblk, sh) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatWriteVolume_S16 : can not read PetVolume subheader %0d in '%s'\n",
                         matnum, u->source_fname);
        return false;
    }
    return true;
}

// Where the stored values of a volume come from. Each source gives the
// extremes of its stored values (for the subheader, before any value goes
// out) and converts a run of them into file order.
struct S16Source {
    const short *data;
    void extremes(std::size_t n, short *lo, short *hi) const { s16_extremes(data, n, lo, hi); }
    void to_file(std::size_t at, std::size_t k, unsigned char *out) const { copy_to_be16(data + at, out, k); }
};

// Floats quantised with one scale on their way out: no 16-bit copy of the
// volume is ever made. The extremes were found by the pass that chose the
// scale.
struct FloatSource {
    const float *data;
    float scale;
    short lo, hi;
    void extremes(std::size_t, short *l, short *h) const {
        *l = lo;
        *h = hi;
    }
    void to_file(std::size_t at, std::size_t k, unsigned char *out) const {
        quantise_to_be16(data + at, out, k, scale);
    }
};

// The buffer the values of n go out through. Scratch, so plain malloc: a
// calloc of a block this size that comes back from the heap is cleared
// first, for nothing.
using Chunk = CPtr<unsigned char>;

Chunk chunk_for(std::size_t n) {
    return Chunk(static_cast<unsigned char *>(std::malloc(2 * std::min(n, kChunkValues))));
}

// Data after the subheader block, converted chunk by chunk into the buffer.
// The last block is filled up with zeros: some readers (medcon) read whole
// blocks and cannot cope with a file that ends inside one.
template <typename Source>
bool write_data(std::FILE *f, const Source &src, std::size_t n, unsigned char *chunk) {
    for (std::size_t done = 0; done < n;) {
        std::size_t k = std::min(n - done, kChunkValues);
        src.to_file(done, k, chunk);
        if (std::fwrite(chunk, 2, k, f) != k) return false;
        done += k;
    }
    static const unsigned char zeros[512] = {};
    std::size_t tail = (512 - (2 * n) % 512) % 512;
    if (tail > 0 && std::fwrite(zeros, 1, tail, f) != tail) return false;
    return std::fflush(f) == 0;
}

// The one writer behind both entry points; its messages are those of
// EcatWriteVolume_S16, which the float writer has always passed on. Kept
// whole on purpose, long as it is: its order is what keeps a failed write
// from changing the file as readers know it (every check first, then the
// blocks reserved, the subheader and the data, and the directory entry
// last), and the reservation's owner must live across all of it.
template <typename Source>
int write_volume(uei *u, const Source &src, int v) {
    int slot = 0;
    if (!write_slot(u, v, &slot)) return 0;
    const char *name = u->fname;
    MatrixFile mf(matrix_open(name, 3, 0));
    if (!mf) {
        ecatio::fail_out(ECAT_ERROR_OPEN, " EcatWriteVolume_S16> !!! Error: can not re-open %s\n", name);
        return 0;
    }
    if (mf->mhptr->file_type != 7) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                         " EcatWriteVolume_S16> !!! Error: '%s' is not a PetVolume matrix file (%0d)\n", name,
                         mf->mhptr->file_type);
        return 0;
    }
    const int matnum = volume_matnum(u, v, slot);
    std::int64_t n = 0;
    if (!volume_voxels(u, &n) || u->size.x > 32767 || u->size.y > 32767 || u->size.z > 32767) {
        ecatio::fail_line(ECAT_ERROR_ARGUMENT,
                          " EcatWriteVolume_S16 > !!! Error: image size should be provided in struct uei (uei->size)");
        return 0;
    }
    if (!(static_cast<double>(u->voxelsize.x) * u->voxelsize.y * u->voxelsize.z > 0.0)) {
        ecatio::fail_line(
            ECAT_ERROR_ARGUMENT,
            " EcatWriteVolume_S16 > !!! Error: voxel size should be provided in struct uei (uei->voxelsize)");
        return 0;
    }
    const int nblocks = data_blocks(n);

    CPtr<ecat_image_subheader> sh = calloc_one<ecat_image_subheader>();
    if (!sh) {
        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatWriteVolume_S16: can't calloc sh");
        return 0;
    }
    if (!take_template(u, matnum, sh.get())) return 0;
    sh->data_type = 6;
    sh->num_dimensions = 3;
    sh->x_dimension = static_cast<short>(u->size.x);
    sh->y_dimension = static_cast<short>(u->size.y);
    sh->z_dimension = static_cast<short>(u->size.z);
    sh->x_pixel_size = u->voxelsize.x / 10.0f;
    sh->y_pixel_size = u->voxelsize.y / 10.0f;
    sh->z_pixel_size = u->voxelsize.z / 10.0f;
    sh->frame_duration = u->time.duration[slot];
    sh->frame_start_time = u->time.start[slot];
    sh->processing_code = u->proc_code;
    const std::size_t count = static_cast<std::size_t>(n);
    src.extremes(count, &sh->image_min, &sh->image_max);
    sh->scale_factor = non_label_scale(u, u->scale[slot] > 0.0f ? u->scale[slot] : 1.0f);

    const Chunk chunk = chunk_for(count);
    if (!chunk) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteVolume_S16> !!! error writting matrix %0d in %s\n", matnum, name);
        return 0;
    }

    // Everything that can fail without touching the file is done: only now
    // does a new matrix get its blocks. Its directory entry goes in last,
    // once subheader and data are on disk: a failure on the way leaves the
    // file as readers knew it.
    ecat_dir_entry e{};
    int strtblk;
    const bool fresh = matrix_find(mf.get(), matnum, &e) != 0;
    Reservation reserved(mf->fptr);
    if (fresh) {
        reserved.measure();
        strtblk = mat_reserve(mf->fptr, mf->mhptr, matnum, nblocks);
        if (strtblk < 1) {
            ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteVolume_S16> !!! Error: can not enter matrix %0d in %s\n",
                             matnum, name);
            return 0;
        }
        reserved.hold(static_cast<std::int64_t>(strtblk) + nblocks);
    } else {
        // Rewritten in place: growing into the next blocks would overwrite
        // whatever matrix or directory block follows.
        if (nblocks > e.endblk - e.strtblk) {
            ecatio::fail_out(ECAT_ERROR_WRITE,
                             " EcatWriteVolume_S16> !!! Error: matrix %0d in %s has room for %0d blocks, %0d needed\n",
                             matnum, name, e.endblk - e.strtblk, nblocks);
            return 0;
        }
        strtblk = e.strtblk;
    }

    // A subheader that did not reach the file leaves a matrix nobody can
    // read; that is a failed write, not a success.
    if (mat_write_image_subheader(mf->fptr, mf->mhptr, strtblk, sh.get()) != 0) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteVolume_S16> !!! error writting matrix %0d in %s\n", matnum, name);
        return 0;
    }
    const std::int64_t pos = static_cast<std::int64_t>(strtblk) * 512;
    if (!seek_to(mf->fptr, pos)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteVolume_S16> !!! error with fseek position %0lld for %s\n",
                         static_cast<long long>(pos), name);
        return 0;
    }
    if (!write_data(mf->fptr, src, count, chunk.get())) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteVolume_S16> !!! error writting matrix %0d in %s\n", matnum, name);
        return 0;
    }
    if (fresh) {
        if (mat_enter_reserved(mf->fptr, mf->mhptr, matnum, strtblk, nblocks) != strtblk) {
            ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteVolume_S16> !!! Error: can not enter matrix %0d in %s\n",
                             matnum, name);
            return 0;
        }
        reserved.entered();
        ecat_dir_entry entry{matnum, strtblk, strtblk + nblocks, 1};
        insert_mdir(entry, mf->dirlist);
    }
    // The counts of the main header, and every byte still in the stream,
    // reach the file before the volume is reported written.
    if (mh_update(mf.get()) != 0 || matrix_close(mf.release()) != 0) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteVolume_S16> !!! error writting matrix %0d in %s\n", matnum, name);
        return 0;
    }
    return 1;
}

// Calibrated values stored as Bq/cc go back to the file's unit (the other
// direction is TimesFactor), one value or four at a time.
struct OverCalibration {
    float cf;
    float operator()(float f) const { return f / cf; }
    Float4 operator()(Float4 f) const { return f / cf; }
};

// One pass over a float volume before any value is written: op(v[i]) is
// stored back into v (the calibration, when op is not AsStored), and the
// extremes of the values that are numbers are kept, with whether any value
// is NaN. lo > hi when none is a number.
struct FloatScan {
    float lo, hi;
    bool nan;
};

template <typename Op>
FloatScan scan_floats(float *v, std::size_t n, Op op) {
    constexpr bool store = !std::is_same<Op, AsStored>::value;
    const float inf = std::numeric_limits<float>::infinity();
    // Comparisons with NaN are false: a NaN never moves an end, it only
    // shows in the self-comparison. Two sets of lanes keep two compare
    // chains in flight.
    const Float4 up = {inf, inf, inf, inf}, down = -up;
    Float4 lo0 = up, lo1 = up, hi0 = down, hi1 = down;
    Int4 nan0 = {0, 0, 0, 0}, nan1 = nan0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Float4 a = op(load4(v + i)), b = op(load4(v + i + 4));
        if (store) {
            std::memcpy(v + i, &a, sizeof a);
            std::memcpy(v + i + 4, &b, sizeof b);
        }
        lo0 = a < lo0 ? a : lo0;
        hi0 = a > hi0 ? a : hi0;
        nan0 |= a != a;
        lo1 = b < lo1 ? b : lo1;
        hi1 = b > hi1 ? b : hi1;
        nan1 |= b != b;
    }
    FloatScan s{inf, -inf, false};
    for (int k = 0; k < 4; ++k) {
        s.lo = std::min({s.lo, lo0[k], lo1[k]});
        s.hi = std::max({s.hi, hi0[k], hi1[k]});
        s.nan = s.nan || nan0[k] != 0 || nan1[k] != 0;
    }
    for (; i < n; ++i) {
        const float f = op(v[i]);
        if (store) v[i] = f;
        if (f < s.lo) s.lo = f;
        if (f > s.hi) s.hi = f;
        if (f != f) s.nan = true;
    }
    return s;
}

int write_volume_float(uei *u, float *data, int v) {
    std::int64_t n = 0;
    if (!volume_voxels(u, &n)) {
        ecatio::fail_line(
            ECAT_ERROR_ARGUMENT,
            " EcatWriteVolume_FLOAT > !!! Error: image size should be provided in struct uei (uei->size)");
        return 0;
    }
    int slot = 0;
    if (!write_slot(u, v, &slot)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteVolume_Float > !!! Error: can not write data to %s\n", u->fname);
        return 0;
    }
    const std::size_t count = static_cast<std::size_t>(n);

    // The calibration is converted in the caller's array, which then holds
    // the values in the unit the file stores: callers rely on reading them
    // back from there. A factor of 1 changes no value.
    const float cf = u->calibration_factor;
    const bool bqcc = same_text(u->unit, "Bq/cc");
    FloatScan scan;
    if (cf > 0.0f && cf != 1.0f && u->calibrated != 0 && bqcc)
        scan = scan_floats(data, count, OverCalibration{cf});
    else if (cf > 0.0f && cf != 1.0f && u->calibrated == 0 && !bqcc)
        scan = scan_floats(data, count, TimesFactor{cf});
    else
        scan = scan_floats(data, count, AsStored());

    // The scale comes from the range the first value starts (a NaN there
    // holds both ends at NaN, and the scale at 1). The stored extremes follow
    // from the extremes of the numbers: quantise never decreases as its
    // value grows, and a NaN stores 0.
    const float first = data[0];
    const bool numbers = scan.lo <= scan.hi;
    const float s = non_label_scale(u,
                                    first != first ? requant_scale({first, first}) : requant_scale({scan.lo, scan.hi}));
    short lo = numbers ? quantise(scan.lo, s) : 0, hi = numbers ? quantise(scan.hi, s) : 0;
    if (scan.nan) {
        lo = std::min<short>(lo, 0);
        hi = std::max<short>(hi, 0);
    }
    u->scale[slot] = s;

    if (guarded<int>(0, [&] { return write_volume(u, FloatSource{data, s, lo, hi}, v); }) == 1) return 1;
    ecatio::fail_out(ECAT_ERROR_WRITE, " EcatWriteVolume_Float > !!! Error: can not write data to %s\n", u->fname);
    return 0;
}

}  // namespace

extern "C" {

ECATIO_API int EcatWriteVolume_S16(uei *u, const short *data, int v) {
    return guarded<int>(0, [&] {
        if (u == nullptr || data == nullptr) return refused(0, "EcatWriteVolume_S16");
        return write_volume(u, S16Source{data}, v);
    });
}

ECATIO_API int EcatWriteVolume_FLOAT(uei *u, float *data, int v) {
    return guarded<int>(0, [&] {
        if (u == nullptr || data == nullptr) return refused(0, "EcatWriteVolume_FLOAT");
        return write_volume_float(u, data, v);
    });
}

}  // extern "C"
