// Float volumes to 16-bit values with one scale: the rule every reader and
// writer of this library shares, so a volume written and read back lands on
// the same integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/byte_order.h"
#include "common/checked.h"
#include "common/vector_lanes.h"

namespace ecatio {

struct ValueRange {
    float min;
    float max;
};

// Four floats in one register; GCC and clang compile the operators below to
// vector instructions on every target.
typedef float Float4 __attribute__((vector_size(16)));

// The values as they are; the writers pass a calibration instead (a functor
// with the same call operators, and apply() for lanes of any width).
struct AsStored {
    float operator()(float f) const { return f; }
    Float4 operator()(Float4 f) const { return f; }
    template <typename V>
    void apply(V &) const {}
};

// r widened by op(v[0 .. n)): a value moves an end only when strictly
// beyond it, so NaNs are ignored (and an end that is NaN stays NaN).
//
// The scan runs in independent vector lanes, each under that same rule,
// merged in lane order at the end: one running maximum is a chain of
// dependent compares (four cycles a value, far slower than memory), while
// `f > hi ? f : hi` on lanes is one vector max. The ends are the serial
// ones, except that a zero end may come out as the other zero; no scale
// depends on that sign.
template <typename Op>
ValueRange extend_range(ValueRange r, const float *v, std::size_t n, Op op) {
    std::size_t i = 0;
    constexpr std::size_t kBlock = 8;
    if (n >= kBlock) {
        const Float4 top = {r.max, r.max, r.max, r.max};
        const Float4 bottom = {r.min, r.min, r.min, r.min};
        Float4 hi0 = top, lo0 = bottom, hi1 = top, lo1 = bottom;
        for (; i + kBlock <= n; i += kBlock) {
            Float4 a, b;
            std::memcpy(&a, v + i, sizeof a);
            std::memcpy(&b, v + i + 4, sizeof b);
            a = op(a);
            b = op(b);
            hi0 = a > hi0 ? a : hi0;
            lo0 = a < lo0 ? a : lo0;
            hi1 = b > hi1 ? b : hi1;
            lo1 = b < lo1 ? b : lo1;
        }
        for (int k = 0; k < 4; ++k) {
            if (hi0[k] > r.max) r.max = hi0[k];
            if (lo0[k] < r.min) r.min = lo0[k];
        }
        for (int k = 0; k < 4; ++k) {
            if (hi1[k] > r.max) r.max = hi1[k];
            if (lo1[k] < r.min) r.min = lo1[k];
        }
    }
    for (; i < n; ++i) {
        const float f = op(v[i]);
        if (f > r.max) r.max = f;
        if (f < r.min) r.min = f;
    }
    return r;
}

// The first value starts both ends. n must be > 0.
template <typename Op>
ValueRange value_range(const float *v, std::size_t n, Op op) {
    const float first = op(v[0]);
    return extend_range(ValueRange{first, first}, v + 1, n - 1, op);
}

inline ValueRange value_range(const float *v, std::size_t n) { return value_range(v, n, AsStored()); }

// The largest magnitude maps to 32767; an all-zero (or NaN) range gets 1.
inline float requant_scale(ValueRange r) {
    float m = r.max > -r.min ? r.max : -r.min;
    return m > 0.0f ? m / 32767.0f : 1.0f;
}

// Truncation toward zero, as every writer of these files does; saturation
// only guards against NaN and infinities, which have no 16-bit value.
// The quotient is taken in single precision, like the scale itself, and
// compared in single precision too: both limits are exact floats, so the
// result is the one of saturate_s16 without a trip through double.
inline short quantise(float value, float scale) {
    const float q = value / scale;
    if (!(q == q)) return 0;
    if (q >= 32767.0f) return 32767;
    if (q <= -32768.0f) return -32768;
    return static_cast<short>(q);
}

typedef int Int4 __attribute__((vector_size(16)));

inline Float4 load4(const float *p) {
    Float4 f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

// A plane's stored integers in the unit of the file: value times factor.
struct TimesFactor {
    float sf;
    float operator()(float f) const { return f * sf; }
    Float4 operator()(Float4 f) const { return f * sf; }
    template <typename V>
    void apply(V &v) const {
        v = v * sf;
    }
};

// Where a quantised value (already within the 16-bit range) goes: the
// integer itself, or (float output) the value it stands for, the integer
// times the scale.
template <int W>
ECATIO_ALWAYS_INLINE void store_quantised(short *p, const typename Lanes<W>::I &q, float, bool) {
    const typename Lanes<W>::S v = __builtin_convertvector(q, typename Lanes<W>::S);
    std::memcpy(p, &v, sizeof v);
}
template <int W>
ECATIO_ALWAYS_INLINE void store_quantised(float *p, const typename Lanes<W>::I &q, float s, bool streaming) {
    const typename Lanes<W>::F f = __builtin_convertvector(q, typename Lanes<W>::F) * s;
    if (streaming)
        stream_lanes(p, f);
    else
        store_lanes<W>(p, f);
}
// One value at a time, through memcpy like the lanes: a caller may convert
// in place, floats landing on the 16-bit integers they come from, so no
// access may count on types to keep the two apart.
template <typename T>
inline float load1(const T *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v);
}
inline void store1(short *p, short q, float) { std::memcpy(p, &q, sizeof q); }
inline void store1(float *p, short q, float s) {
    const float f = static_cast<float>(q) * s;
    std::memcpy(p, &f, sizeof f);
}

// quantise(op(in[i]), s) for n values, W at a time: the same division, and
// the same limits taken as clamps before the conversion, so every value
// comes out as the one-at-a-time rule gives it. in and out may be the same
// array, or overlap so that no output lands on an input not yet loaded.
// With streaming, float output goes past the caches.
template <int W, typename In, typename Out, typename Op>
ECATIO_ALWAYS_INLINE void quantise_lanes(const In *in, Out *out, std::size_t n, float s, Op op, bool streaming) {
    typedef typename Lanes<W>::F F;
    const F scale = F{} + s;
    const F zero = F{};
    const F lo = F{} - 32768.0f;
    const F hi = F{} + 32767.0f;
    std::size_t i = 0;
    if (streaming)
        for (; i < n && !aligned16(out + i); ++i) store1(out + i, quantise(op(load1(in + i)), s), s);
    for (; i + W <= n; i += W) {
        F q;
        load_lanes<W>(in + i, q);
        op.apply(q);
        q = q / scale;
        q = q == q ? q : zero;  // NaN has no 16-bit value
        q = q < lo ? lo : q;
        q = q > hi ? hi : q;
        store_quantised<W>(out + i, __builtin_convertvector(q, typename Lanes<W>::I), s, streaming);
    }
    for (; i < n; ++i) store1(out + i, quantise(op(load1(in + i)), s), s);
}

template <typename In, typename Out, typename Op>
ECATIO_WIDE_TARGET void quantise_wide(const In *in, Out *out, std::size_t n, float s, Op op, bool streaming) {
    quantise_lanes<8>(in, out, n, s, op, streaming);
}
template <typename In, typename Out, typename Op>
ECATIO_WIDEST_TARGET void quantise_widest(const In *in, Out *out, std::size_t n, float s, Op op, bool streaming) {
    quantise_lanes<16>(in, out, n, s, op, streaming);
}

// The division per value is what this costs, so it runs as wide as the
// processor can.
template <typename In, typename Out, typename Op>
void quantise_all(const In *in, Out *out, std::size_t n, float s, Op op, bool streaming = false) {
    switch (lane_width()) {
        case 16: quantise_widest(in, out, n, s, op, streaming); break;
        case 8: quantise_wide(in, out, n, s, op, streaming); break;
        default: quantise_lanes<4>(in, out, n, s, op, streaming);
    }
}

// quantise(in[i], s) for n values, into big-endian 16-bit file order: the
// writers' hot loop, straight into the bytes that go out. On x86 it is
// written in SSE2 because compilers turn the clamps of quantise_all into
// three-instruction blends rather than min and max, at half the speed;
// max/min/cvtt/packs there are the very steps of quantise (NaN zeroed
// first, then both limits, truncation, and a pack that saturates nothing
// left out of range).
inline void quantise_to_be16(const float *in, unsigned char *out, std::size_t n, float s) {
#if defined(__SSE2__)
    const __m128 scale = _mm_set1_ps(s), lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    auto four = [&](const float *p) {
        __m128 q = _mm_div_ps(_mm_loadu_ps(p), scale);
        q = _mm_and_ps(q, _mm_cmpord_ps(q, q));
        return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(q, lo), hi));
    };
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i v = _mm_packs_epi32(four(in + i), four(in + i + 4));
        v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), v);
    }
    for (; i < n; ++i) store_be16(out + 2 * i, static_cast<std::uint16_t>(quantise(in[i], s)));
#else
    quantise_all(in, reinterpret_cast<short *>(out), n, s, AsStored());
    be16_inplace(out, n);
#endif
}

// Requantise n floats into out and return the scale used.
template <typename Op>
float requantise(const float *in, short *out, std::size_t n, Op op) {
    float s = requant_scale(value_range(in, n, op));
    quantise_all(in, out, n, s, op);
    return s;
}

inline float requantise(const float *in, short *out, std::size_t n) { return requantise(in, out, n, AsStored()); }

}  // namespace ecatio
