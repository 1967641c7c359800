// A whole 3D sinogram matrix in one call. It never merges with what is
// stored: an existing matrix is overwritten in place, subheader and data.
#include <cstdio>

#include "common/c_boundary.h"
#include "common/messages.h"
#include "toolbox/full_matrix_writer.h"
#include "toolbox/scale_choice.h"

namespace ecatio {
namespace {

// Both writers below pass this pair, so short and float data report errors under one name, in the
// allocation message too.
constexpr FullWriterNames kFullScan3D{"Write_Full_Scan3D_Ecat7", "Write_Full_Scan3D_Ecat7"};

// write_full_matrix calls the lambda once the matrix has its blocks and the extremes are known,
// but before any value is written. A failure while the values are streamed therefore comes after
// the new subheader is already in the file.
int write_full_s16(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const short *data, int matnum) {
    if (!usable(mptr, sh, data)) return -1;
    return write_full_matrix(
        mptr, SegmentLayout::of(*sh), MatrixKind::Scan3D, data, matnum, kFullScan3D,
        [&](int strtblk, short lo, short hi, float *scale) {
            if (!choose_s16_scale(mptr->mhptr->file_type, sh->scale_factor, lo, hi, scale)) {
                ecatio::fail_out(ECAT_ERROR_ARGUMENT,
                                 " Write_Full_Scan3D_Ecat7> !!! Error: min is smaller than -32767 (%d)\n", lo);
                return false;
            }
            // The field is read above as the caller's request and now takes the scale really used,
            // so a later call with the same sh takes this result as its request.
            sh->scale_factor = *scale;
            // The extremes are kept as stored values, divided by the scale like the data. The
            // scale is rounded to float, so a quotient can land just past 32767, which saturation
            // catches.
            sh->scan_min = saturate_s16(lo / static_cast<double>(*scale));
            sh->scan_max = saturate_s16(hi / static_cast<double>(*scale));
            sh->data_type = kDataTypeSunShort;
            return subheader_written(mat_write_Scan3D_subheader(mptr->fptr, mptr->mhptr, strtblk, sh), mptr,
                                     "Write_Full_Scan3D_Ecat7", matnum);
        });
}

// Floats are stored as they are, so any scale the caller requested is ignored and replaced by 1.
int write_full_float(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const float *data, int matnum) {
    if (!usable(mptr, sh, data)) return -1;
    return write_full_matrix(mptr, SegmentLayout::of(*sh), MatrixKind::Scan3D, data, matnum, kFullScan3D,
                             [&](int strtblk, float lo, float hi, float *scale) {
                                 *scale = 1.0f;
                                 sh->scale_factor = 1.0f;
                                 // The extremes are cut to 16 bits here while the data keeps its
                                 // full range, so a maximum of 70000.5 is recorded as 32767.
                                 sh->scan_min = saturate_s16(lo);
                                 sh->scan_max = saturate_s16(hi);
                                 sh->data_type = kDataTypeIeeeFloat;
                                 return subheader_written(
                                     mat_write_Scan3D_subheader(mptr->fptr, mptr->mhptr, strtblk, sh), mptr,
                                     "Write_Full_Scan3D_Ecat7", matnum);
                             });
}

}  // namespace
}  // namespace ecatio

extern "C" {

// Returns the number of values written, or -1. data must hold all values of the layout that sh
// describes.
ECATIO_API int Write_Full_Scan3D_Ecat7_S16(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const short *data,
                                           int matnum) {
    return ecatio::guarded(-1, [&] { return ecatio::write_full_s16(mptr, sh, data, matnum); });
}

ECATIO_API int Write_Full_Scan3D_Ecat7_FLOAT(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, const float *data,
                                             int matnum) {
    return ecatio::guarded(-1, [&] { return ecatio::write_full_float(mptr, sh, data, matnum); });
}

}  // extern "C"
