// VAX F floats of ECAT 6 files. Swapping the bytes of each 16-bit half gives
// an IEEE bit pattern whose value is four times the VAX value (VAX puts the
// hidden bit after the binary point and biases the exponent by 128).
#pragma once

#include <cstdint>
#include <cstring>

namespace ecatio {

inline float vax_to_float(const unsigned char *p) {
    std::uint32_t bits = (std::uint32_t(p[1]) << 24) | (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[3]) << 8) |
                         std::uint32_t(p[2]);
    const std::uint32_t exponent = bits & 0x7F800000u;
    if (exponent == 0) return 0.0f;
    float f;
    // A quarter is two off the exponent field, exactly; that also keeps the
    // VAX exponents 254 and 255, which read as IEEE infinities and NaNs, the
    // large numbers they are. Only the two smallest exponents leave the normal
    // range, where dividing rounds as it must.
    if (exponent > (2u << 23)) {
        bits -= 2u << 23;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    std::memcpy(&f, &bits, 4);
    return f / 4.0f;
}

// Values too small for VAX (or zero) are stored as 0; the largest IEEE
// exponents have no VAX counterpart and saturate to the largest VAX value.
inline void float_to_vax(float v, unsigned char *p) {
    float scaled = v * 4.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &scaled, 4);
    std::uint32_t exp = bits & 0x7F800000u;
    if (v == 0.0f || exp == 0 || !(v == v)) {
        bits = 0;
    } else if (exp == 0x7F800000u) {
        bits = (bits & 0x80000000u) | 0x7F7FFFFFu;
    }
    p[0] = static_cast<unsigned char>(bits >> 16);
    p[1] = static_cast<unsigned char>(bits >> 24);
    p[2] = static_cast<unsigned char>(bits);
    p[3] = static_cast<unsigned char>(bits >> 8);
}

}  // namespace ecatio
