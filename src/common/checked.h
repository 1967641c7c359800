// Size arithmetic on values that come from file headers: a product that
// overflows or has a non-positive factor is refused instead of wrapping.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace ecatio {

// Product of strictly positive factors, false when a factor is <= 0 or the
// product exceeds limit.
inline bool checked_product(std::initializer_list<std::int64_t> factors, std::int64_t *out,
                            std::int64_t limit = std::numeric_limits<std::int64_t>::max()) {
    std::int64_t p = 1;
    for (std::int64_t f : factors) {
        if (f <= 0) return false;
        if (p > limit / f) return false;
        p *= f;
    }
    *out = p;
    return true;
}

// Whole 512-byte blocks that hold nbytes.
inline std::int64_t blocks_for(std::int64_t nbytes) { return (nbytes + 511) / 512; }

// Byte position of block n (counted from 1) of a file.
inline std::int64_t block_offset(int block) { return (static_cast<std::int64_t>(block) - 1) * 512; }

inline short saturate_s16(double v) {
    if (!(v == v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<short>(v);
}

}  // namespace ecatio
