// The array length a caller computes with EcatSinoSegmentLength is the length
// of what EcatSinoRead_* hands out, segment by segment.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ecatio.h"
#include "sino/sino_fixture.h"
#include "support/test_support.h"

using namespace sino_test;
using ecatio_test::capture_stdout;
using ecatio_test::TempDir;

namespace {

struct Released {
    void operator()(void *p) const { std::free(p); }
};

TEST(SinoSegmentLength, IsTheLengthOfEachReadArray) {
    TempDir dir;
    const std::string path = dir.file("three.S");
    // Groups of 60, 72 and 36 values: segments 0, +-1 and +-2 hold 60, 36, 18.
    const Matrix m = ramp_matrix(geometry(3, 4, {5, 6, 3}, 6), 1, 1, 0, 0);
    write_sinogram_file(path, sinogram_main_header(11, 1), {m});
    uesi *u = nullptr;
    capture_stdout([&] { u = EcatSinoOpen(path.c_str(), "r"); });
    ASSERT_NE(u, nullptr);

    std::size_t offset = 0;
    for (int segment : {0, 1, -1, 2, -2}) {
        SCOPED_TRACE(segment);
        const int n = EcatSinoSegmentLength(u, segment);
        ASSERT_EQ(n, segment == 0 ? 60 : (std::abs(segment) == 1 ? 36 : 18));
        std::unique_ptr<short, Released> values(EcatSinoRead_S16(u, segment, 0, 1, 1));
        ASSERT_NE(values, nullptr);
        // Under AddressSanitizer a shorter array would fail here.
        EXPECT_EQ(std::vector<double>(values.get(), values.get() + n),
                  std::vector<double>(m.values.begin() + static_cast<long>(offset),
                                      m.values.begin() + static_cast<long>(offset + n)));
        offset += static_cast<std::size_t>(n);
    }

    // A group the plane list leaves empty holds nothing; past the 64-entry
    // list there is no segment at all.
    EXPECT_EQ(EcatSinoSegmentLength(u, 3), 0);
    for (int segment : {64, -64, INT_MIN, INT_MAX}) EXPECT_EQ(EcatSinoSegmentLength(u, segment), -1) << segment;
    EXPECT_EQ(EcatSinoSegmentLength(nullptr, 0), -1);
    capture_stdout([&] { EcatSinoClose(u); });
}

}  // namespace
