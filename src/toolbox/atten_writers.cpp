// Attenuation matrices: segments like a 3D sinogram, floats stored unscaled,
// one subheader block in front of the data.
#include <algorithm>
#include <cstdio>

#include "common/c_boundary.h"
#include "common/messages.h"
#include "toolbox/full_matrix_writer.h"
#include "toolbox/scale_choice.h"

namespace ecatio {
namespace {

// Kept whole on purpose, long as it is: as in the 3D scan segment writer,
// the checks come before anything is written, the new matrix's entry after
// its values, and both branches (a new matrix, one already stored) share
// the layout, the run buffer and the reservation.
int write_atten_segment(ecat_matrix_file *mptr, ecat_attn_subheader *ah, const float *data, int matnum, int segment) {
    // Has to come first: the next lines read through mptr and ah without a check of their own.
    if (!usable(mptr, ah, data)) return -1;
    std::FILE *f = mptr->fptr;
    if (mptr->mhptr->file_type != kAttenCor) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                         " Write_Atten_Ecat7> !!! Error: '%s' is not a AttenCor matrix file (%0d)\n", name_of(mptr),
                         mptr->mhptr->file_type);
        return -1;
    }
    // Both branches place the segment by the dimensions in the caller's ah, not by those in a
    // stored subheader. All segments of one matrix must therefore be written with the same
    // dimensions, or their offsets no longer agree.
    const SegmentLayout layout = SegmentLayout::of(*ah);
    RunBuffer buf;
    // Sized once for the largest run at 4 bytes a value, because the zero fill and the segment's
    // own n values both go through this buffer.
    if (!buf.reserve(layout.largest_run(), 4)) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, " Write_Atten_Ecat7> !!! Error: can not allocate %0lld bytes\n",
                         as_ll(4 * layout.largest_run()));
        return -1;
    }
    // The segment number feeds the count and the offset below, so it is refused here before either
    // is computed.
    if (!layout.accepts(segment)) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT, " Write_Atten_Ecat7> !!! Error: unexpected segment requested (%0d)\n",
                         segment);
        return -1;
    }
    // n counts values while offset counts bytes: 1000 values take up 4000 bytes from offset on.
    // data_blocks covers the whole matrix, since a new one is reserved in full whichever segment
    // arrives first.
    const std::int64_t n = layout.value_count(segment);
    const std::int64_t offset = layout.byte_offset(segment, 4);
    const std::int64_t data_blocks = layout.data_blocks(4);
    float lo, hi;
    min_max(data, n, &lo, &hi);

    ecat_dir_entry entry{};
    int strtblk;
    // Declared outside the branches because the reservation made in the first one is completed by
    // enter() only after the values are written.
    NewMatrix fresh(mptr);
    // A non-zero result means the directory has no such matrix, so this call creates it.
    if (matrix_find(mptr, matnum, &entry) != 0) {
        if (!matrix_fits(layout, "Write_Atten_Ecat7", matnum)) return -1;
        strtblk = fresh.reserve(MatrixKind::Atten, matnum, data_blocks);
        if (strtblk < 0) {
            ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Atten_Ecat7> !!! Error: can not enter matrix %0d in %s\n",
                             matnum, name_of(mptr));
            return -1;
        }
        // These fields are set in the caller's own ah, which still holds them after the return.
        ah->scale_factor = 1.0f;
        ah->attenuation_min = lo;
        ah->attenuation_max = hi;
        ah->data_type = kDataTypeIeeeFloat;
        if (!subheader_written(mat_write_attn_subheader(f, mptr->mhptr, strtblk, ah), mptr, "Write_Atten_Ecat7",
                               matnum))
            return -1;
        // Gives the segments not yet written defined contents: until their own call comes, they
        // hold zeros.
        if (!zero_fill_matrix(mptr, "Write_Atten_Ecat7", MatrixKind::Atten, strtblk, layout, buf, 4, matnum)) return -1;
    } else {
        strtblk = entry.strtblk;
        // Read into a separate record so that the caller's ah is not overwritten; only the data
        // type and the extremes are used from it.
        CPtr<ecat_attn_subheader> stored = calloc_one<ecat_attn_subheader>();
        if (!stored || mat_read_attn_subheader(f, mptr->mhptr, strtblk, stored.get()) != 0) {
            ecatio::fail_out(
                ECAT_ERROR_DAMAGED,
                " Write_Atten_Ecat7> !!! error: can not read already existing Atten subheader %0d in '%s'\n", matnum,
                name_of(mptr));
            return -1;
        }
        if (stored->data_type != kDataTypeIeeeFloat) {
            ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                             " Read_Atten_Ecat7> !!! error: data type of already existing matrix %0d is %0d\n", matnum,
                             stored->data_type);
            return -1;
        }
        // Tests the end of the write, not just its start: offset 4000 with 500 values needs a
        // capacity of at least 6000 bytes, and exactly 6000 passes.
        if (offset + 4 * n > data_capacity(MatrixKind::Atten, entry)) {
            ecatio::fail_out(ECAT_ERROR_DAMAGED,
                             " Write_Atten_Ecat7> !!! Error: segment %0d lies outside the blocks of matrix %0d in %s\n",
                             segment, matnum, name_of(mptr));
            return -1;
        }
        // The range can only widen. Stored extremes 0.1 and 2.0 with a segment spanning 0.3 to 2.5
        // give 0.1 and 2.5. Rewriting a segment with a narrower span keeps the old extremes.
        ah->attenuation_min = std::min(lo, stored->attenuation_min);
        ah->attenuation_max = std::max(hi, stored->attenuation_max);
        // The caller's scale stays as given, but the stored data are floats:
        // a data type taken from a fresh record would make the matrix
        // unreadable, to the readers and to the next segment write alike.
        ah->data_type = kDataTypeIeeeFloat;
        stored.reset();
        if (!subheader_written(mat_write_attn_subheader(f, mptr->mhptr, strtblk, ah), mptr, "Write_Atten_Ecat7",
                               matnum))
            return -1;
    }

    store_floats(data, n, buf.data());
    // offset is relative to the matrix's data, so the start of the data behind the subheader is
    // added to get a file position.
    const std::int64_t pos = data_start(MatrixKind::Atten, strtblk) + offset;
    if (!seek_to(f, pos)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Atten_Ecat7> !!! Error: fseek position %0lld for %s\n", as_ll(pos),
                         name_of(mptr));
        return -1;
    }
    if (!write_run(f, buf.data(), n, 4)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Atten_Ecat7> !!! Error: can not write matrix %0d in %s\n", matnum,
                         name_of(mptr));
        return -1;
    }
    // Reached from both branches, also when the matrix already existed and nothing was reserved.
    if (!fresh.enter()) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Atten_Ecat7> !!! Error: can not enter matrix %0d in %s\n", matnum,
                         name_of(mptr));
        return -1;
    }
    if (mh_update(mptr) != 0) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Atten_Ecat7> !!! Error: can not update main header in %s\n",
                         name_of(mptr));
        return -1;
    }
    // Success is the number of values in this segment, not bytes; failures return -1.
    return static_cast<int>(n);
}

constexpr FullWriterNames kFullAtten{"Write_Full_Atten_Ecat7", "Write_Atten_Ecat7"};

// Takes the whole matrix in one call, so there is no segment number and no merging with stored
// extremes. The shared full-matrix writer does the work, and the callback supplies the part that
// is specific to attenuation.
int write_full_atten(ecat_matrix_file *mptr, ecat_attn_subheader *ah, const float *data, int matnum) {
    if (!usable(mptr, ah, data)) return -1;
    if (mptr->mhptr->file_type != kAttenCor) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                         " Write_Full_Atten_Ecat7> !!! Error: '%s' is not a AttenCor matrix file (%0d)\n",
                         name_of(mptr), mptr->mhptr->file_type);
        return -1;
    }
    // The callback gets the start block and the extremes from the writer, and hands back scale 1
    // to match the scale_factor it stores. It captures by reference, so it is valid only during
    // this call.
    return write_full_matrix(mptr, SegmentLayout::of(*ah), MatrixKind::Atten, data, matnum, kFullAtten,
                             [&](int strtblk, float lo, float hi, float *scale) {
                                 *scale = 1.0f;
                                 ah->scale_factor = 1.0f;
                                 ah->attenuation_min = lo;
                                 ah->attenuation_max = hi;
                                 ah->data_type = kDataTypeIeeeFloat;
                                 return subheader_written(
                                     mat_write_attn_subheader(mptr->fptr, mptr->mhptr, strtblk, ah), mptr,
                                     "Write_Full_Atten_Ecat7", matnum);
                             });
}

}  // namespace
}  // namespace ecatio

extern "C" {

// The fallback value given to guarded is the same -1 that the body returns on failure, so callers
// have one error value to test.
ECATIO_API int Write_Atten_Ecat7(ecat_matrix_file *mptr, ecat_attn_subheader *ah, const float *data, int matnum,
                                 int segment) {
    return ecatio::guarded(-1, [&] { return ecatio::write_atten_segment(mptr, ah, data, matnum, segment); });
}

ECATIO_API int Write_Full_Atten_Ecat7(ecat_matrix_file *mptr, ecat_attn_subheader *ah, const float *data, int matnum) {
    return ecatio::guarded(-1, [&] { return ecatio::write_full_atten(mptr, ah, data, matnum); });
}

}  // extern "C"
