// The one scale factor of a 16-bit sinogram matrix, chosen from the values of
// the data being written.
#pragma once

namespace ecatio {

constexpr int kShort3dSinogram = 11;
constexpr int kAttenCor = 3;
constexpr int kPetImage = 2;
constexpr int kPetVolume = 7;
constexpr int kFloat3dSinogram = 14;

constexpr int kDataTypeIeeeFloat = 5;
constexpr int kDataTypeSunShort = 6;

// Scale for 16-bit values with extremes lo..hi written into a file of
// file_type. A requested scale of exactly 1.0 keeps the values as they are
// (then -32768, which has no positive twin, is refused: false); any other
// request spreads the largest magnitude over the full 16-bit range. Only
// Short3dSinogram files are scaled at all.
inline bool choose_s16_scale(int file_type, float requested, int lo, int hi, float *scale) {
    *scale = 1.0f;
    if (file_type != kShort3dSinogram) return true;
    if (requested == 1.0f) return lo != -32768;
    if (hi > 0 && hi > -lo)
        *scale = static_cast<float>(hi / 32767.0);
    else if (lo < 0 && -lo > hi)
        *scale = static_cast<float>(-lo / 32767.0);
    return true;
}

}  // namespace ecatio
