// Vector lanes of a width chosen at compile time, for the conversion loops
// (the requantisation divides every value). The library is built for the
// baseline instruction set, so a loop written once as a template runs four
// lanes wide everywhere and wider inside a function compiled for AVX2 or
// AVX-512, the function chosen at run time (lane_width()).
//
// Helpers take and give vectors by reference: a 32- or 64-byte vector passed
// by value changes the calling convention between the instruction sets.
// Every lane operation is the IEEE operation of its scalar form, so a result
// does not depend on the width that computed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#include <emmintrin.h>
#define ECATIO_X86 1
#else
#define ECATIO_X86 0
#endif

#define ECATIO_ALWAYS_INLINE inline __attribute__((always_inline))

#if ECATIO_X86
#define ECATIO_WIDE_TARGET __attribute__((target("avx2")))
#define ECATIO_WIDEST_TARGET __attribute__((target("avx512f")))
#else
#define ECATIO_WIDE_TARGET
#define ECATIO_WIDEST_TARGET
#endif

namespace ecatio {

template <int W>
struct Lanes {
    typedef float F __attribute__((vector_size(4 * W)));
    typedef int I __attribute__((vector_size(4 * W)));
    typedef short S __attribute__((vector_size(2 * W)));
    typedef unsigned short U __attribute__((vector_size(2 * W)));
};

// The widest lanes this processor runs: 16 (AVX-512), 8 (AVX2) or 4. The
// processor is asked here rather than trusted to have been asked already
// (a caller's own static constructor may read a volume before the
// runtime's has run).
inline int lane_width() {
#if ECATIO_X86
    static const int width = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 4;
    }();
    return width;
#else
    return 4;
#endif
}

template <int W>
ECATIO_ALWAYS_INLINE void load_lanes(const float *p, typename Lanes<W>::F &f) {
    std::memcpy(&f, p, sizeof f);
}

// Sign extension and int to float are vector steps; short lanes straight
// to float lanes are converted one value at a time by some compilers.
template <int W>
ECATIO_ALWAYS_INLINE void load_lanes(const short *p, typename Lanes<W>::F &f) {
    typename Lanes<W>::S s;
    std::memcpy(&s, p, sizeof s);
    f = __builtin_convertvector(__builtin_convertvector(s, typename Lanes<W>::I), typename Lanes<W>::F);
}

template <int W>
ECATIO_ALWAYS_INLINE void store_lanes(float *p, const typename Lanes<W>::F &f) {
    std::memcpy(p, &f, sizeof f);
}

// Lanes written past the caches (non-temporal stores): for outputs larger
// than the caches, a plain store first reads every line it writes. p must be
// 16-byte aligned and the lanes a whole number of 16 bytes. Such stores are
// not ordered with later ones, so a read that streamed calls stream_fence()
// before it returns the block (another thread may take it next).
template <typename V>
ECATIO_ALWAYS_INLINE void stream_lanes(void *p, const V &v) {
    static_assert(sizeof(V) % 16 == 0, "whole 16-byte stores");
#if ECATIO_X86
    for (std::size_t k = 0; k < sizeof v; k += 16) {
        __m128i h;
        std::memcpy(&h, reinterpret_cast<const char *>(&v) + k, sizeof h);
        _mm_stream_si128(reinterpret_cast<__m128i *>(static_cast<char *>(p) + k), h);
    }
#else
    std::memcpy(p, &v, sizeof v);
#endif
}

inline void stream_fence() {
#if ECATIO_X86
    _mm_sfence();
#endif
}

// A pause in a spin-wait loop.
inline void cpu_relax() {
#if ECATIO_X86
    _mm_pause();
#endif
}

inline bool aligned16(const void *p) { return (reinterpret_cast<std::uintptr_t>(p) & 15) == 0; }

// Outputs from this size on are written with non-temporal stores: they do
// not fit the last-level cache of common processors anyway.
constexpr std::size_t kStreamFrom = std::size_t(16) << 20;

}  // namespace ecatio
