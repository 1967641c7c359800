// EcatSinoRead reads a segment straight into the array it hands out; the
// values must be exactly those the toolbox readers give through their own
// temporary block, scaled or not, 16-bit or float.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ecatio.h"
#include "hardening/raw_ecat.h"
#include "hardening/sample_files.h"
#include "support/test_support.h"

namespace {

// Opens one sinogram file twice, as a record handle and as a matrix handle, then reads each listed
// segment through both and compares them value by value, with no tolerance. The two tests supply
// the file and a pair of lambdas, one per reader. The element type is named at the call, while the
// lambda types are deduced.
template <typename T, typename ReadRecord, typename ReadToolbox>
void expect_same_values(const std::string &path, const std::vector<int> &segments, ReadRecord record_read,
                        ReadToolbox toolbox_read) {
    uesi *u = nullptr;
    ecatio_test::capture_stdout([&] { u = EcatSinoOpen(path.c_str(), "r"); });
    ASSERT_NE(u, nullptr);
    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(m, nullptr);
    for (int seg : segments) {
        SCOPED_TRACE(seg);
        T *got = record_read(u, seg);
        ASSERT_NE(got, nullptr);
        // The toolbox reader fills a buffer supplied by the caller, so this one is sized once for
        // any segment the tests use: 65536 values.
        std::vector<T> want(1 << 16);
        ecat_scan3d_subheader sh{};
        const int n = toolbox_read(m, &sh, want.data(), seg);
        // The count bounds the comparison below; at zero the loop would compare nothing and the
        // segment would pass.
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], want[static_cast<std::size_t>(i)]) << "at " << i;
        std::free(got);
    }
    matrix_close(m);
    ecatio_test::capture_stdout([&] { EcatSinoClose(u); });
}

TEST(SinoDirectRead, ScaledShortsMatchTheToolboxReader) {
    ecatio_test::TempDir dir;
    const std::string path = dir.file("scaled.s");
    ecatio_raw::File f = ecatio_raw::sino_file();
    // A factor other than 1 makes the result depend on how each reader scales and converts back to
    // short, so a difference in rounding would show up.
    ecatio_raw::putf(f.bytes, f.header_of(0) + ecatio_raw::sh::scale_factor, 0.37f);
    ecatio_test::write_bytes(path, f.bytes);
    expect_same_values<short>(
        path, {0, 1, -1, 2, -2}, [](uesi *u, int seg) { return EcatSinoRead_S16(u, seg, 0, 1, 1); },
        [](ecat_matrix_file *m, ecat_scan3d_subheader *sh, short *out, int seg) {
            return Read_Scan3D_Ecat7(m, sh, out, mat_numcod(1, 1, 1, 0, 0), seg);
        });
}

TEST(SinoDirectRead, FloatsMatchTheToolboxReader) {
    ecatio_test::TempDir dir;
    const std::string path = dir.file("floats.s");
    ecatio_samples::SinoSpec shape;
    shape.floats = true;
    // Both lambdas ask for frame 1 only.
    shape.frames = 1;
    ecatio_test::capture_stdout([&] { ASSERT_TRUE(ecatio_samples::write_sino_file(path, shape)); });
    expect_same_values<float>(
        path, ecatio_samples::segments_of(shape.planes),
        [](uesi *u, int seg) { return EcatSinoRead_FLOAT(u, seg, 0, 1, 1); },
        [](ecat_matrix_file *m, ecat_scan3d_subheader *sh, float *out, int seg) {
            return Read_Scan3D_Ecat7_FLOAT(m, sh, out, mat_numcod(1, 1, 1, 0, 0), seg);
        });
}

}  // namespace
