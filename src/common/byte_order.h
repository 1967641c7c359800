// Byte-order conversions of file data: big-endian for ECAT 7, little-endian
// for ECAT 6. Small inline loops that compilers vectorise; hot paths use
// these, never the exported per-value functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ecatio {

inline std::uint16_t bswap16(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 8) | (v << 8)); }
inline std::uint32_t bswap32(std::uint32_t v) { return __builtin_bswap32(v); }

constexpr bool host_is_big_endian() { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }

// Swap n 16-bit values in place.
inline void swap16_inplace(void *data, std::size_t n) {
    auto *p = static_cast<unsigned char *>(data);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char t = p[2 * i];
        p[2 * i] = p[2 * i + 1];
        p[2 * i + 1] = t;
    }
}

// Swap n 32-bit values in place.
inline void swap32_inplace(void *data, std::size_t n) {
    auto *p = static_cast<unsigned char *>(data);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char *q = p + 4 * i;
        unsigned char a = q[0], b = q[1];
        q[0] = q[3];
        q[1] = q[2];
        q[2] = b;
        q[3] = a;
    }
}

// Between big-endian file order and host order (the same operation both ways).
inline void be16_inplace(void *data, std::size_t n) {
    if (!host_is_big_endian()) swap16_inplace(data, n);
}
inline void be32_inplace(void *data, std::size_t n) {
    if (!host_is_big_endian()) swap32_inplace(data, n);
}
inline void le16_inplace(void *data, std::size_t n) {
    if (host_is_big_endian()) swap16_inplace(data, n);
}
inline void le32_inplace(void *data, std::size_t n) {
    if (host_is_big_endian()) swap32_inplace(data, n);
}

inline std::uint16_t load_be16(const unsigned char *p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t load_be32(const unsigned char *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
inline std::uint16_t load_le16(const unsigned char *p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t load_le32(const unsigned char *p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline void store_be16(unsigned char *p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void store_be32(unsigned char *p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Copy n 16-bit values from src to dst, converting to big-endian, in one
// pass of eight values a vector: a copy and then a swap in place cross the
// data twice, and compilers at -O2 leave the byte loop of the swap scalar.
inline void copy_to_be16(const std::int16_t *src, unsigned char *dst, std::size_t n) {
    if (host_is_big_endian()) {
        std::memcpy(dst, src, n * 2);
        return;
    }
    typedef std::uint16_t U16x8 __attribute__((vector_size(16)));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        U16x8 v;
        std::memcpy(&v, src + i, sizeof v);
        v = (v << 8) | (v >> 8);
        std::memcpy(dst + 2 * i, &v, sizeof v);
    }
    for (; i < n; ++i) store_be16(dst + 2 * i, static_cast<std::uint16_t>(src[i]));
}

inline float load_be_float(const unsigned char *p) {
    std::uint32_t u = load_be32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
inline void store_be_float(unsigned char *p, float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    store_be32(p, u);
}

}  // namespace ecatio
