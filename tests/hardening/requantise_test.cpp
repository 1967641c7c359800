// The float-to-16-bit scale of the image readers and writers: the scan for
// the extremes runs in lanes, and must still give the scale the one-value-at-
// a-time rule gives (first value starts both ends, later values move an end
// only when strictly beyond it).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/owned.h"
#include "image/requantise.h"

namespace {

ecatio::ValueRange serial_range(const std::vector<float> &v) {
    ecatio::ValueRange r{v[0], v[0]};
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] > r.max) r.max = v[i];
        if (v[i] < r.min) r.min = v[i];
    }
    return r;
}

bool same_float(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(Requantise, LaneScanGivesTheSerialScale) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<std::vector<float>> cases;
    for (std::size_t n : {1u, 2u, 15u, 16u, 17u, 33u, 1000u, 4099u}) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(0.37f * static_cast<float>(i)) * 100.0f;
        cases.push_back(v);
        std::vector<float> w = v;
        w[0] = nan;  // a NaN first: both ends stay NaN
        cases.push_back(w);
        w = v;
        w[n / 2] = nan;                 // a NaN later is passed over
        if (n > 1) w[n - 1] = -250.0f;  // the extreme in the serial tail
        cases.push_back(w);
        w.assign(n, 0.0f);  // all zeros, with both signs
        for (std::size_t i = 1; i < n; i += 3) w[i] = -0.0f;
        cases.push_back(w);
        w = v;
        w[n - 1] = inf;
        cases.push_back(w);
    }
    for (const auto &v : cases) {
        SCOPED_TRACE(v.size());
        const ecatio::ValueRange want = serial_range(v);
        const ecatio::ValueRange got = ecatio::value_range(v.data(), v.size());
        EXPECT_TRUE(same_float(got.max, want.max)) << got.max << " vs " << want.max;
        EXPECT_TRUE(same_float(got.min, want.min)) << got.min << " vs " << want.min;
        const float s_got = ecatio::requant_scale(got), s_want = ecatio::requant_scale(want);
        EXPECT_TRUE(same_float(s_got, s_want)) << s_got << " vs " << s_want;
        EXPECT_EQ(std::signbit(s_got), std::signbit(s_want));
    }
}

}  // namespace

namespace {

// The four-at-a-time conversion against the one-at-a-time rule, over values
// that hit every limit: NaN, infinities, both saturations, quotients just
// either side of an integer, and a tail shorter than one vector; the same
// straight into file order.
TEST(Requantise, VectorConversionGivesTheSerialValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> v = {nan, inf, -inf, 0.0f, -0.0f, 65534.0f, -65536.0f, 65535.0f, -65537.0f, 3.0f, -3.0f};
    for (int i = -40000; i <= 40000; i += 7) {
        const float f = static_cast<float>(i);
        v.push_back(f);
        v.push_back(std::nextafter(f, inf));
        v.push_back(std::nextafter(f, -inf));
        v.push_back(f * 0.37f);
    }
    for (float scale : {1.0f, 2.0f, 100.0f / 32767.0f, 0.5f, 3.0f}) {
        for (std::size_t n : {v.size(), v.size() - 1, v.size() - 2, v.size() - 3, std::size_t(3)}) {
            std::vector<short> got(n, 7);
            ecatio::quantise_all(v.data(), got.data(), n, scale, ecatio::AsStored());
            std::vector<unsigned char> file(2 * n, 7);  // the writers' form: big-endian bytes
            ecatio::quantise_to_be16(v.data(), file.data(), n, scale);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(got[i], ecatio::quantise(v[i], scale)) << "value " << v[i] << " scale " << scale;
                ASSERT_EQ(static_cast<short>(ecatio::load_be16(file.data() + 2 * i)), got[i])
                    << "file order, value " << v[i] << " scale " << scale;
            }
        }
    }
}

TEST(HugePageAdvice, LargeAndOddBlocksStayZeroedAndWritable) {
    for (std::size_t bytes : {std::size_t(1), std::size_t(4096), std::size_t(5) << 20, (std::size_t(9) << 20) + 3}) {
        ecatio::CPtr<unsigned char> p = ecatio::calloc_array<unsigned char>(bytes);
        ASSERT_TRUE(p);
        EXPECT_EQ(p.get()[0], 0);
        EXPECT_EQ(p.get()[bytes - 1], 0);
        EXPECT_EQ(p.get()[bytes / 2], 0);
        p.get()[bytes - 1] = 1;
        ecatio::advise_huge_pages(p.get() + 1, bytes - 1);  // a misaligned start is fine too
    }
}

}  // namespace
