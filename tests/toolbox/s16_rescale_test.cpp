// Rewriting stored 16-bit values at a new scale: every one of the 65536
// stored bit patterns, through the table a large rescale uses and through
// the per-value formula a small one uses, lands on v * from / to computed in
// double precision and truncated toward zero (saturated at the 16-bit ends).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "toolbox/toolbox_support.h"

namespace {

short expected(int v, float from, float to) {
    const double q = v * static_cast<double>(from) / static_cast<double>(to);
    if (q >= 32767.0) return 32767;
    if (q <= -32768.0) return -32768;
    return static_cast<short>(q);
}

TEST(S16Rescale, EveryStoredValueAsTheFormulaGivesIt) {
    struct Case {
        float from, to;
    };
    // Halving (ties at .5 on both signs), ratios that are not exact in
    // binary, a tiny and a huge ratio, and a growth that saturates.
    const Case cases[] = {{1.0f, 2.0f},       {0.1f, 0.3f},   {3.0f, 7.0f}, {1e-6f, 1.0f},
                          {2.5e-3f, 2.5e-3f}, {1.0f, 1e-30f}, {7.0f, 3.0f}};
    std::vector<unsigned char> all(2 * 65536);
    for (int b = 0; b < 65536; ++b) ecatio::store_be16(all.data() + 2 * b, static_cast<std::uint16_t>(b));
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        for (std::int64_t values : {std::int64_t(65536), std::int64_t(100)}) {  // table, formula
            std::vector<unsigned char> buf = all;
            ecatio::S16Rescale(c.from, c.to, values).apply(buf.data(), 65536);
            for (int b = 0; b < 65536; ++b) {
                const short v = static_cast<short>(static_cast<std::uint16_t>(b));
                const short got = static_cast<short>(ecatio::load_be16(buf.data() + 2 * b));
                ASSERT_EQ(got, expected(v, c.from, c.to)) << "stored " << v << ", " << values << " values";
            }
        }
    }
}

}  // namespace
