// Volumes stored one matrix per plane: the planes are looked up and read in
// batches, their stored integers waiting in the output until the scan of
// every plane fixes the one scale of the volume.
#pragma once

#include "image/volume_read.h"

namespace ecatio::image_reading {

// The 16-bit volume into out (r.n values): planes scaled one by one and the
// volume requantised to a single scale, except for 16-bit label maps, which
// stay exact; the scale goes into the record's slot. Planes of a wide type
// (see is_wide_type) are read as floats and requantised as blended beds are.
bool fill_planes_s16(VolumeRead &r, short *out);

// The float volume into out (r.n values), past the caches with streaming;
// planes of a wide type are their values times their factors.
bool fill_planes_float(VolumeRead &r, float *out, bool streaming);

// Planes [first, first + count) of the volume as fill_planes_float gives
// them, into out (count planes), reading only their own matrices.
bool fill_plane_range_float(VolumeRead &r, int first, int count, float *out);

}  // namespace ecatio::image_reading
