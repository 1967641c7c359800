// The conversion loops at every lane width give, value for value and bit for
// bit, what the one-value-at-a-time rules give: for every stored 16-bit
// integer, factors and scales at the edges of single precision, output
// written in place, past the caches, and from an unaligned start.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/byte_order.h"
#include "image/requantise.h"
#include "image/volume_io.h"

namespace {

using ecatio::TimesFactor;

// Every 16-bit pattern once, shuffled so that each vector mixes magnitudes
// and signs, with a few values left over for the scalar tail.
std::vector<short> every_integer() {
    std::vector<short> v(65536 + 13);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < 65536; ++i) v[i] = static_cast<short>(static_cast<std::uint16_t>(i * 40503u));
    for (std::size_t i = 65536; i < v.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = static_cast<short>(x >> 16);
    }
    return v;
}

template <typename T>
bool same_bits(const std::vector<T> &a, const T *b, std::size_t n) {
    return std::memcmp(a.data(), b, n * sizeof(T)) == 0;
}

typedef void (*QuantiseShort)(const short *, short *, std::size_t, float, TimesFactor, bool);
typedef void (*QuantiseFloat)(const short *, float *, std::size_t, float, TimesFactor, bool);

template <int W>
void lanes_s16(const short *in, short *out, std::size_t n, float s, TimesFactor op, bool streaming) {
    ecatio::quantise_lanes<W>(in, out, n, s, op, streaming);
}
template <int W>
void lanes_float(const short *in, float *out, std::size_t n, float s, TimesFactor op, bool streaming) {
    ecatio::quantise_lanes<W>(in, out, n, s, op, streaming);
}

struct Width {
    const char *name;
    QuantiseShort s16;
    QuantiseFloat f32;
};

// The generic loops at each width, the loops compiled for the wider
// instruction sets where this processor has them, and the dispatch.
std::vector<Width> widths() {
    std::vector<Width> w = {
        {"4 lanes", lanes_s16<4>, lanes_float<4>},
        {"8 lanes", lanes_s16<8>, lanes_float<8>},
        {"16 lanes", lanes_s16<16>, lanes_float<16>},
        {"dispatch", ecatio::quantise_all<short, short, TimesFactor>, ecatio::quantise_all<short, float, TimesFactor>},
    };
    if (ecatio::lane_width() >= 8)
        w.push_back({"AVX2", ecatio::quantise_wide<short, short, TimesFactor>,
                     ecatio::quantise_wide<short, float, TimesFactor>});
    if (ecatio::lane_width() >= 16)
        w.push_back({"AVX-512", ecatio::quantise_widest<short, short, TimesFactor>,
                     ecatio::quantise_widest<short, float, TimesFactor>});
    return w;
}

TEST(Lanes, QuantisationOfEveryStoredIntegerIsTheScalarRule) {
    const std::vector<short> in = every_integer();
    const std::size_t n = in.size();
    const float inf = std::numeric_limits<float>::infinity();
    const float factors[] = {1.7f, -0.9f, 0.0f, -0.0f, 3.3e-5f, 1e-40f, 1e30f, 3e38f};
    for (float sf : factors) {
        // The scale the planes would give, and scales no plane gives but the
        // rule must survive: infinite, subnormal, the smallest normal.
        float top = 0.0f;
        for (short v : in) top = std::max(top, std::fabs(static_cast<float>(v) * sf));
        const float scales[] = {ecatio::requant_scale({-top, top}), 1.0f, inf, 1e-42f, FLT_MIN, 0.37f};
        for (float s : scales) {
            SCOPED_TRACE(std::to_string(sf) + " " + std::to_string(s));
            std::vector<short> want16(n);
            std::vector<float> want32(n);
            for (std::size_t i = 0; i < n; ++i) {
                want16[i] = ecatio::quantise(static_cast<float>(in[i]) * sf, s);
                want32[i] = static_cast<float>(want16[i]) * s;
            }
            for (const Width &w : widths()) {
                SCOPED_TRACE(w.name);
                std::vector<short> out16(n + 1);
                std::vector<float> out32(n + 1);
                for (bool streaming : {false, true}) {
                    w.s16(in.data(), out16.data(), n, s, TimesFactor{sf}, streaming);
                    EXPECT_TRUE(same_bits(want16, out16.data(), n));
                    // One float in: the streamed stores start unaligned.
                    w.f32(in.data(), out32.data() + 1, n, s, TimesFactor{sf}, streaming);
                    ecatio::stream_fence();
                    EXPECT_TRUE(same_bits(want32, out32.data() + 1, n));
                }
                // In place, as the 16-bit plane read requantises.
                std::vector<short> inplace = in;
                w.s16(inplace.data(), inplace.data(), n, s, TimesFactor{sf}, false);
                EXPECT_TRUE(same_bits(want16, inplace.data(), n));
            }
        }
    }
}

// Every stored bit pattern, in either byte order, to floats times a factor.
TEST(Lanes, StoredIntegersToFloatsAreTheScalarProduct) {
    const std::vector<short> host = every_integer();
    const std::size_t n = host.size();
    for (bool swapped : {false, true}) {
        std::vector<short> stored = host;
        if (swapped) ecatio::swap16_inplace(stored.data(), n);
        for (float s : {0.15f, 1.0f, 1e-30f, 3e34f, 1e-44f}) {
            SCOPED_TRACE(std::to_string(swapped) + " " + std::to_string(s));
            std::vector<float> want(n);
            for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<float>(host[i]) * s;
            for (bool streaming : {false, true}) {
                for (std::size_t offset : {0, 1, 3}) {
                    std::vector<float> out(n + 3);
                    ecatio::stored_to_float(stored.data(), out.data() + offset, n, swapped, s, streaming);
                    ecatio::stream_fence();
                    EXPECT_TRUE(same_bits(want, out.data() + offset, n)) << streaming << " " << offset;
                    ecatio::stored_to_float_lanes<4>(stored.data(), out.data() + offset, n, swapped, s, streaming);
                    ecatio::stream_fence();
                    EXPECT_TRUE(same_bits(want, out.data() + offset, n)) << "4 lanes " << streaming << " " << offset;
                }
            }
        }
    }
}

// Every stored bit pattern, in either byte order, to host order.
TEST(Lanes, StoredIntegersToHostOrder) {
    const std::vector<short> host = every_integer();
    const std::size_t n = host.size();
    for (bool swapped : {false, true}) {
        std::vector<short> stored = host;
        if (swapped) ecatio::swap16_inplace(stored.data(), n);
        for (bool streaming : {false, true}) {
            for (std::size_t offset : {0, 1, 7}) {
                SCOPED_TRACE(std::to_string(swapped) + " " + std::to_string(streaming) + " " + std::to_string(offset));
                std::vector<short> out(n + 7);
                ecatio::stored_to_host(stored.data(), out.data() + offset, n, swapped, streaming);
                ecatio::stream_fence();
                EXPECT_TRUE(same_bits(host, out.data() + offset, n));
                ecatio::stored_to_host_lanes<8>(stored.data(), out.data() + offset, n, swapped, streaming);
                ecatio::stream_fence();
                EXPECT_TRUE(same_bits(host, out.data() + offset, n)) << "8 lanes";
            }
        }
    }
}

}  // namespace
