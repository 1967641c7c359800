// File and data type codes the sinogram family works with.
#pragma once

namespace ecatio::sino {

constexpr short kShort3dSinogram = 11;
constexpr short kFloat3dSinogram = 14;

constexpr short kDataTypeFloatBE = 5;
constexpr short kDataTypeShortBE = 6;

constexpr bool is_3d_sinogram(short file_type) {
    return file_type == kShort3dSinogram || file_type == kFloat3dSinogram;
}

}  // namespace ecatio::sino
