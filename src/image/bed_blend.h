// Volumes of several bed positions: the beds stacked along z, the planes two
// consecutive beds share cross-faded.
#pragma once

#include "image/volume_read.h"

namespace ecatio::image_reading {

// Beds 0 .. last stacked along z into acc (zero-filled), overlapping planes
// cross-faded. With a negative bed step the last bed holds the first planes.
bool add_beds(VolumeRead &r, float *acc);

// The bed geometry, checked before anything is allocated for the volume.
bool check_beds(VolumeRead &r);

}  // namespace ecatio::image_reading
