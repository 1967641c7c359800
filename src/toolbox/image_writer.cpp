// One image matrix (a whole volume of floats) stored as scaled 16-bit values.
#include <algorithm>
#include <cstdio>

#include "common/c_boundary.h"
#include "common/messages.h"
#include "toolbox/scale_choice.h"
#include "toolbox/toolbox_support.h"

namespace ecatio {
namespace {

// A requested scale of exactly 1.0 keeps the values; any other spreads the
// largest magnitude over the full 16-bit range.
float image_scale(float requested, float lo, float hi) {
    // The test is for exactly 1, so a request of 0 or 0.5 has the scale computed from the data.
    if (requested == 1.0f) return 1.0f;
    const double k = std::max(static_cast<double>(hi), -static_cast<double>(lo));
    // Data from -2 to 1 gives k = 2 and a scale of 2 / 32767, so -2 is stored as about -32767. An
    // all-zero volume gives k = 0 and keeps scale 1, as a scale of 0 could not be divided by.
    return k > 0 ? static_cast<float>(k / 32767.0) : 1.0f;
}

// The dimensions and the requested scale come from ih; its data type, scale and extremes are set
// here. The order is block lookup, subheader, values, directory entry, main header.
int write_image(ecat_matrix_file *mptr, ecat_image_subheader *ih, const float *data, int matnum) {
    if (!usable(mptr, ih, data)) return -1;
    std::FILE *f = mptr->fptr;
    if (mptr->mhptr->file_type != kPetVolume) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                         " Write_Image_Ecat7> !!! error: '%s' is not a PetVolume matrix file (%0d)\n", name_of(mptr),
                         mptr->mhptr->file_type);
        return -1;
    }
    // The first factor is widened so that the whole product is formed in 64 bits.
    const std::int64_t n = static_cast<std::int64_t>(ih->x_dimension) * ih->y_dimension * ih->z_dimension;
    // Two bytes a value, rounded up to whole 512-byte blocks: 300 values are 600 bytes and need 2
    // blocks.
    const std::int64_t data_blocks = (2 * n + 511) / 512;
    RunBuffer buf;
    // Reserved before the file is touched, so running out of memory here leaves the file as it
    // was.
    if (!buf.reserve(n, 2)) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, " Write_Image_Ecat7> !!! Error: can not allocate %0lld bytes\n",
                         as_ll(2 * n));
        return -1;
    }

    ecat_dir_entry entry{};
    int strtblk;
    NewMatrix fresh(mptr);
    if (matrix_find(mptr, matnum, &entry) != 0) {
        strtblk = fresh.reserve(MatrixKind::Image, matnum, data_blocks);
        if (strtblk < 0) {
            ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Image_Ecat7> !!! Error: can not enter matrix %0d in %s\n",
                             matnum, name_of(mptr));
            return -1;
        }
    } else {
        // Overwriting in place must not spill into the blocks that follow.
        strtblk = entry.strtblk;
        // Compared in bytes, so a smaller volume may go into a larger existing matrix; the block
        // counts serve the message alone.
        if (2 * n > data_capacity(MatrixKind::Image, entry)) {
            ecatio::fail_out(ECAT_ERROR_WRITE,
                             " Write_Image_Ecat7> !!! Error: matrix %0d in %s holds %0lld data blocks, %0lld needed\n",
                             matnum, name_of(mptr), as_ll(data_capacity(MatrixKind::Image, entry) / 512),
                             as_ll(data_blocks));
            return -1;
        }
    }

    ih->data_type = kDataTypeSunShort;
    float lo = 0.0f, hi = 0.0f;
    // An empty volume has no extremes to search and keeps 0 for both, which leads to scale 1.
    if (n > 0) min_max(data, n, &lo, &hi);
    const float scale = image_scale(ih->scale_factor, lo, hi);
    // The request is overwritten by the scale used, which a reader multiplies by to get the values
    // back. A caller that reuses ih for another volume has to set its request again.
    ih->scale_factor = scale;
    // From the stored scale, so that the extremes are exactly the largest and
    // smallest stored values.
    ih->image_min = quantise(lo, scale);
    ih->image_max = quantise(hi, scale);
    if (!subheader_written(mat_write_image_subheader(f, mptr->mhptr, strtblk, ih), mptr, "Write_Image_Ecat7", matnum))
        return -1;

    store_scaled_s16(data, n, scale, buf.data());
    const std::int64_t pos = data_start(MatrixKind::Image, strtblk);
    if (!seek_to(f, pos)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Image_Ecat7> !!! Error: can not fseek position %0lld for %s\n",
                         as_ll(pos), name_of(mptr));
        return -1;
    }
    if (!write_run(f, buf.data(), n, 2)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Image_Ecat7> !!! Error: can not write matrix %0d in %s\n", matnum,
                         name_of(mptr));
        return -1;
    }
    // A new matrix is entered only after its values are written, so a failure above does not leave
    // a directory entry pointing at half a volume. A matrix overwritten in place has no such
    // protection, since its entry already exists.
    if (!fresh.enter()) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Image_Ecat7> !!! Error: can not enter matrix %0d in %s\n", matnum,
                         name_of(mptr));
        return -1;
    }
    if (mh_update(mptr) != 0) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " Write_Image_Ecat7> !!! Error: can not update main header in %s\n",
                         name_of(mptr));
        return -1;
    }
    // The count of values, not of bytes or blocks.
    return static_cast<int>(n);
}

}  // namespace
}  // namespace ecatio

extern "C" ECATIO_API int Write_Image_Ecat7(ecat_matrix_file *mptr, ecat_image_subheader *ih, const float *data,
                                            int matnum) {
    return ecatio::guarded(-1, [&] { return ecatio::write_image(mptr, ih, data, matnum); });
}
