// Pieces shared by the volume readers and writers: voxel counts from record
// sizes, 16-bit data between file and host byte order, and label maps.
#pragma once

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"
#include "common/checked.h"
#include "ecatio.h"

namespace ecatio {

// Largest volume whose 16-bit data still has an int block count.
constexpr std::int64_t kMaxVoxels = (static_cast<std::int64_t>(INT_MAX) * 512 - 511) / 2;

// size.x * size.y * size.z, false when a factor is not positive or the
// product is beyond what a matrix can hold.
inline bool volume_voxels(const uei *u, std::int64_t *n) {
    return checked_product({u->size.x, u->size.y, u->size.z}, n, kMaxVoxels);
}

// The first float field of an image subheader that holds no number (NaN or
// an infinity), by name, or null: such a header is damaged, and a NaN scale
// would pass every "> 0" test and leave the raw integers unscaled.
inline const char *non_finite_image_field(const ecat_image_subheader &sh) {
    if (!std::isfinite(sh.scale_factor)) return "scale_factor";
    if (!std::isfinite(sh.x_pixel_size)) return "x_pixel_size";
    if (!std::isfinite(sh.y_pixel_size)) return "y_pixel_size";
    if (!std::isfinite(sh.z_pixel_size)) return "z_pixel_size";
    return nullptr;
}

// Whole 512-byte blocks of n 16-bit values.
inline int data_blocks(std::int64_t n) { return static_cast<int>(blocks_for(2 * n)); }

// Stored 16-bit values to host order, in place; false for a data type that
// is not a 16-bit integer.
inline bool s16_to_host(short *data, std::size_t n, int data_type) {
    if (data_type == 6) {
        be16_inplace(data, n);
        return true;
    }
    if (data_type == 2) {
        le16_inplace(data, n);
        return true;
    }
    return false;
}

// A scale factor of exactly 1 marks a label map.
inline bool is_label_scale(float scale_factor) { return std::fabs(static_cast<double>(scale_factor) - 1.0) < FLT_MIN; }

}  // namespace ecatio
