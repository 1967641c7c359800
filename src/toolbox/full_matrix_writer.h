// The whole-matrix writers of 3D sinograms and attenuation matrices share one
// pass: enter or reuse the matrix, let the caller's kind set and write its
// subheader, then stream every run of the layout through one buffer.
#pragma once

#include <climits>
#include <cstdio>

#include "common/messages.h"
#include "toolbox/toolbox_support.h"

namespace ecatio {

struct FullWriterNames {
    const char *who;        // name that begins the messages
    const char *alloc_who;  // name in the allocation message
};

// prepare(strtblk, lo, hi, &scale) sets and writes the subheader and gives the
// scale the values are divided by (16-bit data only); it prints its own
// message and returns false to refuse the values.
template <typename T, typename Prepare>
int write_full_matrix(ecat_matrix_file *mptr, const SegmentLayout &layout, MatrixKind kind, const T *data, int matnum,
                      const FullWriterNames &names, Prepare &&prepare) {
    constexpr int E = sizeof(T) == 2 ? 2 : 4;
    std::FILE *f = mptr->fptr;
    RunBuffer buf;
    if (!buf.reserve(layout.largest_run(), E)) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, " %s> !!! Error: can not allocate %0lld bytes\n", names.alloc_who,
                         as_ll(E * layout.largest_run()));
        return -1;
    }
    const std::int64_t total = layout.total_values();
    const std::int64_t data_blocks = layout.data_blocks(E);
    if (!matrix_fits(layout, names.who, matnum)) return -1;

    ecat_dir_entry entry{};
    int strtblk;
    NewMatrix fresh(mptr);
    if (matrix_find(mptr, matnum, &entry) != 0) {
        strtblk = fresh.reserve(kind, matnum, data_blocks);
        if (strtblk < 0) {
            ecatio::fail_out(ECAT_ERROR_WRITE, " %s> !!! Error: can not enter matrix %0d in %s\n", names.who, matnum,
                             name_of(mptr));
            return -1;
        }
    } else {
        // Overwriting in place must not spill into the blocks that follow.
        strtblk = entry.strtblk;
        if (layout.data_bytes(E) > data_capacity(kind, entry)) {
            ecatio::fail_out(ECAT_ERROR_WRITE,
                             " %s> !!! Error: matrix %0d in %s holds %0lld data blocks, %0lld needed\n", names.who,
                             matnum, name_of(mptr), as_ll(data_capacity(kind, entry) / 512), as_ll(data_blocks));
            return -1;
        }
    }

    T lo = 0, hi = 0;
    if (total > 0) min_max(data, total, &lo, &hi);
    float scale = 1.0f;
    if (!prepare(strtblk, lo, hi, &scale)) return -1;

    const std::int64_t start = data_start(kind, strtblk);
    if (!seek_to(f, start)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " %s> !!! Error: can not seek position %0lld for %s\n", names.who,
                         as_ll(start), name_of(mptr));
        return -1;
    }
    std::int64_t written = 0;
    bool ok = layout.for_each_run([&](int seg, std::int64_t n) {
        const T *run = data + written;
        if constexpr (E == 2) {
            if (scale == 1.0f)
                store_s16_unscaled(run, n, buf.data());
            else
                store_scaled_s16(run, n, scale, buf.data());
        } else {
            store_floats(run, n, buf.data());
        }
        written += n;
        if (write_run(f, buf.data(), n, E)) return true;
        ecatio::fail_out(ECAT_ERROR_WRITE, " %s> !!! Error: can not write matrix %0d and segment %0d in %s\n",
                         names.who, matnum, seg, name_of(mptr));
        return false;
    });
    if (!ok) return -1;
    if (written != total) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT,
                         " %s> !!! Error: do not loop on all 4D elements (%0lld) of the sinogram (%0lld)\n", names.who,
                         as_ll(total), as_ll(written));
        return -1;
    }
    if (!fresh.enter()) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " %s> !!! Error: can not enter matrix %0d in %s\n", names.who, matnum,
                         name_of(mptr));
        return -1;
    }
    if (mh_update(mptr) != 0) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " %s> !!! Error: can not update main header in %s\n", names.who,
                         name_of(mptr));
        return -1;
    }
    return static_cast<int>(total);
}

}  // namespace ecatio
