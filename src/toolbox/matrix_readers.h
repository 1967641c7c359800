// The scan3D segment readers for a caller inside the library whose output
// array is a new block of its own, discarded when the read fails: the same
// checks, messages and values as Read_Scan3D_Ecat7 and _FLOAT, but a segment
// stored in the output's own type is read straight into the array, which
// saves a segment-sized temporary block and a copy.
#pragma once

#include "ecatio.h"

namespace ecatio {

int read_scan3d_into_own_array(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, short *out, int matnum,
                               int segment);
int read_scan3d_into_own_array(ecat_matrix_file *mptr, ecat_scan3d_subheader *sh, float *out, int matnum,
                               int segment);

}  // namespace ecatio
