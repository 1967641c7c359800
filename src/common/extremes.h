// The smallest and largest of n 16-bit values (n >= 1), eight lanes at a
// time: compilers vectorise the plain loop only from -O3, and the library's
// default build is -O2, where one dependent compare a value is several times
// slower than memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace ecatio {

inline void s16_extremes(const short *v, std::size_t n, short *lo, short *hi) {
    typedef short Short8 __attribute__((vector_size(16)));
    Short8 a, b;
    a = b = Short8{} + v[0];
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Short8 x;
        std::memcpy(&x, v + i, sizeof x);
        a = x < a ? x : a;
        b = x > b ? x : b;
    }
    short l = v[0], h = v[0];
    for (int k = 0; k < 8; ++k) {
        l = std::min(l, a[k]);
        h = std::max(h, b[k]);
    }
    for (; i < n; ++i) {
        l = std::min(l, v[i]);
        h = std::max(h, v[i]);
    }
    *lo = l;
    *hi = h;
}

}  // namespace ecatio
