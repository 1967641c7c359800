// The scan3D segment readers for a caller inside the library that wants the
// segment as a new array: the same checks, messages and values as
// Read_Scan3D_Ecat7 and _FLOAT, but *out receives an array of exactly the
// values that the requested matrix's own subheader gives the segment, made
// only once the file is known to hold them. A segment stored in the output's
// own type is read straight into it, which saves a segment-sized temporary
// block and a copy. On failure *out may hold a partial array to discard.
// With a dst of room values, a segment that fits goes into dst instead and
// *out stays empty (dst then holds partial values after a failure).
#pragma once

#include <cstddef>

#include "common/owned.h"
#include "ecatio.h"

namespace ecatio {

int read_scan3d_into_new_array(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, CPtr<short> *out, int matnum,
                               int segment, short *dst = nullptr, std::size_t room = 0);
int read_scan3d_into_new_array(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, CPtr<float> *out, int matnum,
                               int segment, float *dst = nullptr, std::size_t room = 0);

}  // namespace ecatio
