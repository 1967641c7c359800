// Pieces shared by the volume readers and writers: voxel counts from record
// sizes, 16-bit data between file and host byte order, and label maps.
#pragma once

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/byte_order.h"
#include "common/checked.h"
#include "common/file_pos.h"
#include "common/vector_lanes.h"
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

// Whether stored 16-bit values of data_type (6 or 2) are in the other byte
// order than the host's.
inline bool stored_swapped(int data_type) { return (data_type == 6) != host_is_big_endian(); }

// out[i] = in[i] * s for n stored 16-bit values in file order (swapped when
// swapped): the byte swap, the conversion and the product in one pass, the
// product in single precision as the 16-bit reads' callers compute it.
template <int W>
ECATIO_ALWAYS_INLINE void stored_to_float_lanes(const short *in, float *out, std::size_t n, bool swapped, float s,
                                                bool streaming) {
    typedef typename Lanes<W>::F F;
    typedef typename Lanes<W>::U U;
    auto one = [&](std::size_t i) {
        std::uint16_t u;
        std::memcpy(&u, in + i, sizeof u);
        if (swapped) u = bswap16(u);
        out[i] = static_cast<float>(static_cast<short>(u)) * s;
    };
    std::size_t i = 0;
    if (streaming)
        for (; i < n && !aligned16(out + i); ++i) one(i);
    for (; i + W <= n; i += W) {
        U u;
        std::memcpy(&u, in + i, sizeof u);
        if (swapped) u = (u >> 8) | (u << 8);
        typename Lanes<W>::S v;
        std::memcpy(&v, &u, sizeof v);
        const F f = __builtin_convertvector(__builtin_convertvector(v, typename Lanes<W>::I), F) * s;
        if (streaming)
            stream_lanes(out + i, f);
        else
            store_lanes<W>(out + i, f);
    }
    for (; i < n; ++i) one(i);
}

ECATIO_WIDE_TARGET inline void stored_to_float_wide(const short *in, float *out, std::size_t n, bool swapped, float s,
                                                    bool streaming) {
    stored_to_float_lanes<8>(in, out, n, swapped, s, streaming);
}

inline void stored_to_float(const short *in, float *out, std::size_t n, bool swapped, float s, bool streaming) {
    if (lane_width() >= 8)
        stored_to_float_wide(in, out, n, swapped, s, streaming);
    else
        stored_to_float_lanes<4>(in, out, n, swapped, s, streaming);
}

// n stored 16-bit values in file order (swapped when swapped) into out in
// host order, in one pass; with streaming, past the caches.
template <int W>
ECATIO_ALWAYS_INLINE void stored_to_host_lanes(const short *in, short *out, std::size_t n, bool swapped,
                                               bool streaming) {
    typedef typename Lanes<W>::U U;
    auto one = [&](std::size_t i) {
        std::uint16_t u;
        std::memcpy(&u, in + i, sizeof u);
        if (swapped) u = bswap16(u);
        std::memcpy(out + i, &u, sizeof u);
    };
    std::size_t i = 0;
    if (streaming)
        for (; i < n && !aligned16(out + i); ++i) one(i);
    for (; i + W <= n; i += W) {
        U u;
        std::memcpy(&u, in + i, sizeof u);
        if (swapped) u = (u >> 8) | (u << 8);
        if (streaming)
            stream_lanes(out + i, u);
        else
            std::memcpy(out + i, &u, sizeof u);
    }
    for (; i < n; ++i) one(i);
}

ECATIO_WIDE_TARGET inline void stored_to_host_wide(const short *in, short *out, std::size_t n, bool swapped,
                                                   bool streaming) {
    stored_to_host_lanes<16>(in, out, n, swapped, streaming);
}

inline void stored_to_host(const short *in, short *out, std::size_t n, bool swapped, bool streaming) {
    if (lane_width() >= 8)
        stored_to_host_wide(in, out, n, swapped, streaming);
    else
        stored_to_host_lanes<8>(in, out, n, swapped, streaming);
}

// A scale factor of exactly 1 marks a label map.
inline bool is_label_scale(float scale_factor) { return std::fabs(static_cast<double>(scale_factor) - 1.0) < FLT_MIN; }

}  // namespace ecatio
