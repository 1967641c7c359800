// Files whose matrices are numbered 1 .. N, as PET2BIDS's writer numbers
// them: frame N with plane 0 and gate 0. Each such matrix is a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image_fixture.h"
#include "support/test_support.h"

using namespace image_fixture;
using ecatio_test::capture_stdout;
using ecatio_test::TempDir;

namespace {

// Checks every voxel against a ramp that runs on from one frame to the next: with n = 4096, voxel
// i of volume t must be 2 * (4096 * t + i). Volume 1 thus starts at 8192, and the last voxel of
// volume 3 is 2 * 16383 = 32766, which still fits a short. A swapped frame, a shifted offset or a
// wrong byte order would break the ramp.
TEST(RealFiles, Pet2bidsFramesOpenAsVolumesWithTheGeneratorsRamp) {
    const std::string path = ecatio_test::data_file("pet2bids_synthetic_16x16x16x4.v");
    UeiHandle u = open_read(path);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->size.t, 4);
    EXPECT_EQ(u->size.x, 16);
    EXPECT_EQ(u->size.y, 16);
    EXPECT_EQ(u->size.z, 16);
    EXPECT_EQ(u->gated, 0);
    const int n = 16 * 16 * 16;
    for (int t = 0; t < 4; ++t) {
        // The volume index goes through sortlist to reach its slot in rawlist, which holds the
        // frame number counted from 1.
        EXPECT_EQ(u->rawlist[u->sortlist[t]], t + 1);
        Owned<short> d;
        capture_stdout([&] { d.reset(EcatReadVolume_S16(u.get(), t)); });
        ASSERT_NE(d, nullptr) << "frame " << t + 1;
        for (int i = 0; i < n; ++i) ASSERT_EQ(d.get()[i], 2 * (n * t + i)) << "frame " << t + 1 << " voxel " << i;
    }
}

// A copy made volume by volume takes each frame's subheader as its template,
// so what the writer does not set (annotation, decay correction, ...) is
// kept although the copy numbers its matrices with plane 1.
TEST(RealFiles, Pet2bidsCopyKeepsEachFramesSubheader) {
    const std::string path = ecatio_test::data_file("pet2bids_synthetic_16x16x16x4.v");
    TempDir dir;
    const std::string copy = dir.file("copy.v");
    UeiHandle src = open_read(path);
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(src->size.t, 4);
    uei *dst = nullptr;
    capture_stdout([&] {
        dst = EcatOpen(copy.c_str(), "w");
        ASSERT_NE(dst, nullptr);
        ASSERT_EQ(EcatUeiCopy(src.get(), dst), 1);
        for (int v = 0; v < 4; ++v) {
            Owned<short> d(EcatReadVolume_S16(src.get(), v));
            ASSERT_NE(d, nullptr);
            ASSERT_EQ(EcatWriteVolume_S16(dst, d.get(), v), 1);
        }
        // The copy has to be closed before read_matrix opens it by path below. dst is a raw
        // pointer, so nothing else closes it.
        ASSERT_EQ(EcatClose(dst), 1);
    });
    for (int frame = 1; frame <= 4; ++frame) {
        ecat_image_subheader a{}, b{};
        ASSERT_TRUE(read_matrix(path, mat_numcod(frame, 0, 0, 0, 0), &a));
        // The copy's matrices carry gate 1 as well as plane 1, while the source is looked up with
        // 0 for both.
        ASSERT_TRUE(read_matrix(copy, mat_numcod(frame, 1, 1, 0, 0), &b)) << "frame " << frame;
        EXPECT_STREQ(b.annotation, a.annotation);
        // Two empty annotations would also compare equal, so this makes sure there was text to
        // keep.
        EXPECT_NE(a.annotation[0], '\0');
        EXPECT_EQ(b.decay_corr_fctr, a.decay_corr_fctr);
        EXPECT_EQ(b.frame_start_time, a.frame_start_time);
    }
}

TEST(ImageOpen, MatricesWithoutPlaneNumbersAreFramesOnlyWhenEveryMatrixIsSo) {
    struct Case {
        const char *what;
        std::vector<int> planes;  // per matrix of frames 1, 2, 3 (gate 0 with plane 0, else gate 1)
        int volumes;
    };
    const Case cases[] = {
        {"every matrix plane 0", {0, 0, 0}, 3},
        {"plane-1 matrices beside one plane 0", {1, 0, 1}, 2},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Matrix> mats;
        for (std::size_t i = 0; i < c.planes.size(); ++i) {
            const int frame = static_cast<int>(i) + 1;
            // The gate follows the plane, 0 with 0 and otherwise 1. Each matrix holds 24 values
            // counting up from 100 * frame, so no two frames share a value.
            Matrix m = volume(frame, c.planes[i] == 0 ? 0 : 1, 4, 3, 2, 100 * frame);
            m.plane = c.planes[i];
            mats.push_back(m);
        }
        const std::string p = dir.file("frames.v");
        ASSERT_TRUE(write_file(p, main_header(), mats));
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->size.t, c.volumes);
        EXPECT_EQ(u->gated, 0);
        int v = 0;
        for (const Matrix &m : mats) {
            // Keeps the matrices that should have become volumes. For planes {1, 0, 1} frame 2 is
            // skipped without advancing v, so volume 1 must hold frame 3, starting at 300.
            if (m.plane != (c.volumes == 3 ? 0 : 1)) continue;
            Owned<short> d;
            capture_stdout([&] { d.reset(EcatReadVolume_S16(u.get(), v)); });
            ASSERT_NE(d, nullptr) << "volume " << v;
            EXPECT_EQ(std::vector<short>(d.get(), d.get() + m.values.size()), m.values) << "volume " << v;
            ++v;
        }
    }
}

}  // namespace
