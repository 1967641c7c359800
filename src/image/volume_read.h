// One volume read: the record of what it works with, and the reading of one
// matrix's subheader and stored values that every layout shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "image/split_read.h"
#include "image/volume_io.h"

namespace ecatio::image_reading {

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

bool alloc_sh(VolumeRead &r);
void report_missing(const VolumeRead &r, int matnum);
void report_unread_subheader(const VolumeRead &r, int matnum);
void report_unread_data(const VolumeRead &r, int matnum);
// Big-endian IEEE floats (5) and 32-bit integers (7), as reconstruction
// software for high-resolution scanners stores images: read as floats, and
// requantised for a 16-bit read, whether a volume is one matrix, one per
// bed or one per plane.
inline bool is_wide_type(int data_type) { return data_type == 5 || data_type == 7; }

// Whether the subheader of matrix matnum has a 16-bit data type (or, with
// wide, a type is_wide_type takes) and a finite factor; false after
// printing why not.
bool usable_subheader(const VolumeRead &r, int matnum, const ecat_image_subheader &sh, bool wide = false);

// Subheader of matrix matnum into sh (r.sh unless given), with a data type
// usable_subheader takes, and the matrix's subheader block; false after
// printing why not. The read is positioned: the handle is this read's own,
// and threads may share it.
bool read_subheader(VolumeRead &r, int matnum, int *strtblk, ecat_image_subheader *sh = nullptr, bool wide = false);

// Byte position of the data of the matrix whose subheader is at strtblk;
// false after a message where it cannot be one.
bool data_position(const VolumeRead &r, int strtblk, std::int64_t *pos);

// The n stored values of the matrix whose subheader is at strtblk, in file
// order, handed to use(values, first, count, swapped) a run of at most room
// values at a time, read through buf (and helper_buf, by read_halves, when
// given); swapped says whether they are in the other byte order than the
// host's.
template <typename Use>
bool read_runs(VolumeRead &r, const ecat_image_subheader &sh, int matnum, int strtblk, std::size_t n, short *buf,
               std::size_t room, Use use, short *helper_buf = nullptr) {
    std::int64_t pos = 0;
    if (!data_position(r, strtblk, &pos)) return false;
    if (sh.data_type != 6 && sh.data_type != 2) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatReadVolume_S16 : Error with data_to_host fro %s\n", r.name);
        return false;
    }
    const bool swapped = stored_swapped(sh.data_type);
    auto run = [&](void *v, std::size_t first, std::size_t m) { use(static_cast<short *>(v), first, m, swapped); };
    if (!read_halves(r.mf->fptr, pos, n, 2, buf, helper_buf, room, run)) {
        report_unread_data(r, matnum);
        return false;
    }
    return true;
}

// The n values of a wide type (see is_wide_type) of matrix matnum, whose
// subheader (in r.sh) is at strtblk, times s into out: floats in single
// precision, as the 16-bit values are; 32-bit integers through double, so
// that the one rounding is that of the product. Read through runs small
// enough to stay in cache; with streaming, in halves (see read_halves).
// first skips that many values of the matrix, so that part of it is read.
bool read_wide_values(VolumeRead &r, int matnum, int strtblk, std::size_t n, float *out, float s, bool streaming,
                      std::size_t first = 0);

// n stored values of the matrix whose subheader is at strtblk, in host order.
bool read_values(VolumeRead &r, int matnum, int strtblk, short *out, std::size_t n);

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
bool plane_fits(const VolumeRead &r, const ecat_image_subheader &sh);

std::size_t plane_size(const VolumeRead &r);

}  // namespace ecatio::image_reading
