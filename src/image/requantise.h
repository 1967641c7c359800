// Float volumes to 16-bit values with one scale: the rule every reader and
// writer of this library shares, so a volume written and read back lands on
// the same integers.
#pragma once

#include <cstddef>

#include "common/checked.h"

namespace ecatio {

struct ValueRange {
    float min;
    float max;
};

// The first value starts both ends; later values move an end only when
// strictly beyond it (so NaNs after the first are ignored). n must be > 0.
template <typename ValueOf>
ValueRange value_range(std::size_t n, ValueOf value_of) {
    ValueRange r{value_of(0), value_of(0)};
    for (std::size_t i = 1; i < n; ++i) {
        float f = value_of(i);
        if (f > r.max) r.max = f;
        if (f < r.min) r.min = f;
    }
    return r;
}

inline ValueRange value_range(const float *v, std::size_t n) {
    return value_range(n, [v](std::size_t i) { return v[i]; });
}

// The largest magnitude maps to 32767; an all-zero (or NaN) range gets 1.
inline float requant_scale(ValueRange r) {
    float m = r.max > -r.min ? r.max : -r.min;
    return m > 0.0f ? m / 32767.0f : 1.0f;
}

// Truncation toward zero, as every writer of these files does; saturation
// only guards against NaN and infinities, which have no 16-bit value.
// The quotient is taken in single precision, like the scale itself.
inline short quantise(float value, float scale) { return saturate_s16(value / scale); }

// Requantise n floats into out and return the scale used.
inline float requantise(const float *in, short *out, std::size_t n) {
    float s = requant_scale(value_range(in, n));
    for (std::size_t i = 0; i < n; ++i) out[i] = quantise(in[i], s);
    return s;
}

}  // namespace ecatio
