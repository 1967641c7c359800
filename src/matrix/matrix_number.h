// Matrix numbers: the ECAT 7 packing of frame, plane, gate, data and bed, and
// the older ECAT 6 packing that is re-encoded on reading.
#pragma once

namespace ecatio {

int encode_matnum(int frame, int plane, int gate, int data, int bed);
void decode_matnum(int matnum, int *frame, int *plane, int *gate, int *data, int *bed);
int ecat6_matnum_to_ecat7(int matnum6);

}  // namespace ecatio
