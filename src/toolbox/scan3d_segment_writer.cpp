// One segment of a 3D sinogram matrix, written through a matrix file handle
// the caller holds open. A new matrix is created with every segment zero; an
// existing one takes the segment in place. The 16-bit writer keeps one scale
// factor per matrix: a segment that needs a coarser scale than the matrix has
// makes the whole matrix be rescaled, streamed run by run.
#include <algorithm>
#include <cstdio>

#include "common/c_boundary.h"
#include "common/messages.h"
#include "toolbox/scale_choice.h"
#include "toolbox/toolbox_support.h"

namespace ecatio {
namespace {

template <typename T>
struct Scan3DValues;

template <>
struct Scan3DValues<short> {
    static constexpr int size = 2;
    static constexpr short data_type = kDataTypeSunShort;
};

template <>
struct Scan3DValues<float> {
    static constexpr int size = 4;
    static constexpr short data_type = kDataTypeIeeeFloat;
};

// Short3dSinogram matrices hold 16-bit data, Float3dSinogram matrices floats;
// a writer also never merges its values into a matrix of the other data type.
bool stored_type_fits(int file_type, short stored, short written) {
    if (file_type == kShort3dSinogram && stored != kDataTypeSunShort) return false;
    if (file_type == kFloat3dSinogram && stored != kDataTypeIeeeFloat) return false;
    return stored == written;
}

// Rewrite every stored value of the matrix from scale `from` to scale `to`,
// run by run through the working buffer, in place. The subheader already
// says `to`: a failure part way leaves the runs not yet done at the old
// scale; nothing tries to undo that (the error has been reported, the file
// needs rewriting).
bool rescale_matrix(ecat_matrix_file *mptr, int matnum, std::int64_t start, const SegmentLayout &stored, RunBuffer &buf,
                    float from, float to) {
    std::FILE *f = mptr->fptr;
    if (!seek_to(f, start)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Scan3D_Ecat7> !!! Error: fseek position %0lld for %s\n",
                         as_ll(start), name_of(mptr));
        return false;
    }
    const S16Rescale rescale(from, to, stored.total_values());
    return stored.for_each_stored_run([&](int seg, std::int64_t n) {
        if (!read_run(f, buf.data(), n, 2)) {
            ecatio::fail_out(ECAT_ERROR_DAMAGED,
                             " Write_Scan3D_Ecat7> !!! Error: can not read matrix %0d and segment %0d in %s\n", matnum,
                             seg, name_of(mptr));
            return false;
        }
        rescale.apply(buf.data(), n);
        if (fseeko(f, -static_cast<off_t>(2 * n), SEEK_CUR) != 0) {
            ecatio::fail_out(
                ECAT_ERROR_WRITE,
                " Write_Scan3D_Ecat7> !!! Error: can not set file position to segment %0d for matrix %0d in %s\n", seg,
                matnum, name_of(mptr));
            return false;
        }
        if (!write_run(f, buf.data(), n, 2)) {
            ecatio::fail_out(ECAT_ERROR_WRITE,
                             " Write_Scan3D_Ecat7> !!! Error: can not write matrix %0d and segment %0d in %s\n", matnum,
                             seg, name_of(mptr));
            return false;
        }
        // The next run is read right after this write: stdio wants a
        // positioning call in between.
        if (fseeko(f, 0, SEEK_CUR) != 0) {
            ecatio::fail_out(
                ECAT_ERROR_WRITE,
                " Write_Scan3D_Ecat7> !!! Error: can not set file position to segment %0d for matrix %0d in %s\n", seg,
                matnum, name_of(mptr));
            return false;
        }
        return true;
    });
}

// Kept whole on purpose, long as it is: its steps run in the order the
// file needs them (the scale and, for a matrix already stored, its data
// type, its room and the rescale buffer are settled before anything is
// written; then the subheader, whose writer refuses an overlap; then the
// values), and its two branches (a new matrix, one already stored) share
// the layout, the scale and the run buffer. Split apart, that order would
// be spread over functions that each look safe alone.
template <typename T>
int write_scan3d_segment(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const T *data, int matnum, int segment) {
    constexpr int E = Scan3DValues<T>::size;
    constexpr bool is_short = E == 2;
    if (!usable(mptr, sh, data)) return -1;
    std::FILE *f = mptr->fptr;
    const int file_type = mptr->mhptr->file_type;

    const SegmentLayout layout = SegmentLayout::of(*sh);
    RunBuffer buf;
    if (!buf.reserve(layout.largest_run(), E)) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, " Write_Scan3D_Ecat7> !!! Error: can not allocate %0lld bytes\n",
                         as_ll(E * layout.largest_run()));
        return -1;
    }
    // As the readers do, only the segments of a group that does not halve
    // evenly are refused; the other groups of the list keep their places.
    if (!layout.accepts(segment)) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT, " Write_Scan3D_Ecat7> !!! Error: unexpected segment requested (%0d)\n",
                         segment);
        return -1;
    }
    const std::int64_t n = layout.value_count(segment);
    const std::int64_t offset = layout.byte_offset(segment, E);
    const std::int64_t data_blocks = layout.data_blocks(E);

    T lo, hi;
    min_max(data, n, &lo, &hi);
    float scale = 1.0f;
    if (is_short &&
        !choose_s16_scale(file_type, sh->scale_factor, static_cast<int>(lo), static_cast<int>(hi), &scale)) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT, " Write_Scan3D_Ecat7> !!! Error: min is smaller than -32767 (%d)\n",
                         static_cast<int>(lo));
        return -1;
    }

    ecat_dir_entry entry{};
    int strtblk;
    NewMatrix fresh(mptr);
    if (matrix_find(mptr, matnum, &entry) != 0) {
        ecatio::print_out("\n");
        if (!matrix_fits(layout, "Write_Scan3D_Ecat7", matnum)) return -1;
        strtblk = fresh.reserve(MatrixKind::Scan3D, matnum, data_blocks);
        if (strtblk < 0) {
            ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Scan3D_Ecat7> !!! Error: can not enter matrix %0d in %s\n",
                             matnum, name_of(mptr));
            return -1;
        }
        sh->scale_factor = scale;
        sh->scan_min = saturate_s16(static_cast<double>(lo) / scale);
        sh->scan_max = saturate_s16(static_cast<double>(hi) / scale);
        sh->data_type = Scan3DValues<T>::data_type;
        if (!subheader_written(mat_write_Scan3D_subheader(f, mptr->mhptr, strtblk, sh), mptr, "Write_Scan3D_Ecat7",
                               matnum))
            return -1;
        if (!zero_fill_matrix(mptr, "Write_Scan3D_Ecat7", MatrixKind::Scan3D, strtblk, layout, buf, E, matnum))
            return -1;
    } else {
        strtblk = entry.strtblk;
        CPtr<ecat_scan3d_subheader> stored = calloc_one<ecat_scan3d_subheader>();
        if (!stored || mat_read_Scan3D_subheader(f, mptr->mhptr, strtblk, stored.get()) != 0) {
            ecatio::fail_out(
                ECAT_ERROR_DAMAGED,
                " Write_Scan3D_Ecat7> !!! Error: can not read already existing scan3D subheader %0d in '%s'\n", matnum,
                name_of(mptr));
            return -1;
        }
        if (!stored_type_fits(file_type, stored->data_type, Scan3DValues<T>::data_type)) {
            ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                             " Write_Scan3D_Ecat7> !!! Error: data type of already existing matrix %0d is %0d\n",
                             matnum, stored->data_type);
            return -1;
        }
        // The segment goes where the caller's header places it; it must stay
        // inside this matrix's blocks, or it would overwrite the next matrix.
        const std::int64_t room = data_capacity(MatrixKind::Scan3D, entry);
        if (offset + E * n > room) {
            ecatio::fail_out(
                ECAT_ERROR_DAMAGED,
                " Write_Scan3D_Ecat7> !!! Error: segment %0d lies outside the blocks of matrix %0d in %s\n", segment,
                matnum, name_of(mptr));
            return -1;
        }
        const SegmentLayout stored_layout = SegmentLayout::of(*stored);
        // A stored scale of 0 means unscaled, as the readers take it.
        const float old_scale = stored->scale_factor == 0.0f ? 1.0f : stored->scale_factor;
        const bool rescale = is_short && scale > old_scale;
        if (rescale) {
            if (stored_layout.data_bytes(2) > room) {
                ecatio::fail_out(ECAT_ERROR_WRITE,
                                 " Write_Scan3D_Ecat7> !!! Error: matrix %0d is larger than its blocks in %s\n", matnum,
                                 name_of(mptr));
                return -1;
            }
            if (!buf.reserve(stored_layout.largest_run(), 2)) {
                ecatio::fail_out(ECAT_ERROR_MEMORY, " Write_Scan3D_Ecat7> !!! Error: can not allocate %0lld bytes\n",
                                 as_ll(2 * stored_layout.largest_run()));
                return -1;
            }
        }
        if (is_short) {
            const float final_scale = rescale ? scale : old_scale;
            const double old_lo = stored->scan_min * static_cast<double>(old_scale);
            const double old_hi = stored->scan_max * static_cast<double>(old_scale);
            sh->scale_factor = final_scale;
            sh->scan_min = saturate_s16(std::min(static_cast<double>(lo), old_lo) / final_scale);
            sh->scan_max = saturate_s16(std::max(static_cast<double>(hi), old_hi) / final_scale);
        } else {
            sh->scale_factor = 1.0f;
            sh->scan_min = stored->scan_min <= lo ? stored->scan_min : saturate_s16(lo);
            sh->scan_max = stored->scan_max >= hi ? stored->scan_max : saturate_s16(hi);
        }
        sh->data_type = Scan3DValues<T>::data_type;
        stored.reset();
        // The subheader goes first: its writer is the one that refuses a
        // matrix overlapping the header, the directory or another matrix,
        // before any stored value is touched.
        if (!subheader_written(mat_write_Scan3D_subheader(f, mptr->mhptr, strtblk, sh), mptr, "Write_Scan3D_Ecat7",
                               matnum))
            return -1;
        if (rescale && !rescale_matrix(mptr, matnum, data_start(MatrixKind::Scan3D, strtblk), stored_layout, buf,
                                       old_scale, scale))
            return -1;
    }

    if constexpr (is_short) {
        if (sh->scale_factor == 1.0f)
            store_s16_unscaled(data, n, buf.data());
        else
            store_scaled_s16(data, n, sh->scale_factor, buf.data());
    } else {
        store_floats(data, n, buf.data());
    }
    const std::int64_t pos = data_start(MatrixKind::Scan3D, strtblk) + offset;
    if (!seek_to(f, pos)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Scan3D_Ecat7> !!! Error fseek position %0lld for %s\n", as_ll(pos),
                         name_of(mptr));
        return -1;
    }
    if (!write_run(f, buf.data(), n, E)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Scan3D_Ecat7> !!! Error: can not write matrix %0d in %s\n", matnum,
                         name_of(mptr));
        return -1;
    }
    if (!fresh.enter()) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Scan3D_Ecat7> !!! Error: can not enter matrix %0d in %s\n", matnum,
                         name_of(mptr));
        return -1;
    }
    if (mh_update(mptr) != 0) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Scan3D_Ecat7> !!! Error: can not update main header in %s\n",
                         name_of(mptr));
        return -1;
    }
    return static_cast<int>(n);
}

}  // namespace
}  // namespace ecatio

extern "C" {

ECATIO_API int Write_Scan3D_Ecat7_S16(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const short *data, int matnum,
                                      int segment) {
    return ecatio::guarded(-1, [&] { return ecatio::write_scan3d_segment(mptr, sh, data, matnum, segment); });
}

ECATIO_API int Write_Scan3D_Ecat7_FLOAT(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const float *data,
                                        int matnum, int segment) {
    return ecatio::guarded(-1, [&] { return ecatio::write_scan3d_segment(mptr, sh, data, matnum, segment); });
}

}  // extern "C"
