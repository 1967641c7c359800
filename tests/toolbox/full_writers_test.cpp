// Whole-matrix sinogram writers: one pass, no merge with what is stored.
#include <gtest/gtest.h>

#include <vector>

#include "toolbox_fixture.h"

namespace {

using ecatio_test::capture_stdout;
using ecatio_test::TempDir;
using namespace toolbox_fixture;

// Drives the writers that take a complete sinogram matrix in one array, as 16-bit integers or as
// floats, through a failed count, a range refusal, an overwrite and an empty matrix. Each test
// builds a header and a file of its own. The writer returns the number of values stored or -1, and
// updates the caller's header with scale, data type and extremes, which are then compared with the
// directory and with values read back.
TEST(FullScan3D, OddGroupWritesEveryRunThenFails) {
    TempDir dir;
    MatrixFile m = create_file(dir.file("o.s"), 11);
    // Groups of 2 and 3 planes with 3 values each make 15 values. The odd group's 9 values halve
    // to 4 per sign, so the runs cover 6 + 4 + 4 = 14, the second number in the message.
    ecat_scan3d_subheader sh = scan3d_header(1, 3, {2, 3});
    const std::vector<short> v = ramp<short>(15, 1);
    int r = 0;
    EXPECT_EQ(capture_stdout([&] { r = Write_Full_Scan3D_Ecat7_S16(m.get(), &sh, v.data(), matnum()); }),
              " Write_Full_Scan3D_Ecat7> !!! Error: do not loop on all 4D elements (15) of the sinogram (14)\n");
    EXPECT_EQ(r, -1);
}

// The range is checked once the blocks are reserved; a refusal then leaves
// the directory as it was, with no entry for a matrix never written.
TEST(FullScan3D, RangeRefusalLeavesNoEntry) {
    TempDir dir;
    MatrixFile m = create_file(dir.file("r.s"), 11);
    ecat_scan3d_subheader sh = scan3d_header(1, 2, {1});
    // The lowest value accepted is -32767, so -32768 misses the range by one.
    const std::vector<short> v = {-32768, 4};
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Full_Scan3D_Ecat7_S16(m.get(), &sh, v.data(), matnum()), -1); }),
              " Write_Full_Scan3D_Ecat7> !!! Error: min is smaller than -32767 (-32768)\n");
    EXPECT_EQ(matrix_find(m.get(), matnum(), nullptr), -1);
    // A second handle reads the directory from the file itself, which shows that the entry is gone
    // on disk and not just from the first handle's list. It is a raw pointer, so the test must
    // close it.
    ecat_matrix_file *again = matrix_open(m->fname, 1, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->dirlist->nmats, 0);
    matrix_close(again);
}

TEST(FullScan3D, SecondWriteOverwritesInPlace) {
    TempDir dir;
    MatrixFile m = create_file(dir.file("t.s"), 11);
    ecat_scan3d_subheader sh = scan3d_header(2, 2, {2, 2});
    const std::vector<short> first = ramp<short>(16, 1);
    ASSERT_EQ(Write_Full_Scan3D_Ecat7_S16(m.get(), &sh, first.data(), matnum()), 16);
    const int blk = strtblk_of(m.get(), matnum());

    ecat_scan3d_subheader again = scan3d_header(2, 2, {2, 2}, 0.0f);  // full range this time
    // The ramp runs from -3000 to 1500, so the largest magnitude is the negative end. It maps to
    // -32767, giving the scale 3000 / 32767.
    const std::vector<short> second = ramp<short>(16, -3000, 300);
    ASSERT_EQ(Write_Full_Scan3D_Ecat7_S16(m.get(), &again, second.data(), matnum()), 16);
    EXPECT_EQ(strtblk_of(m.get(), matnum()), blk);
    EXPECT_EQ(m->dirlist->nmats, 1);
    EXPECT_EQ(again.scale_factor, static_cast<float>(3000 / 32767.0));
    EXPECT_EQ(again.scan_min, -32767);

    ecat_scan3d_subheader back{};
    std::vector<short> out(8);
    ASSERT_EQ(Read_Scan3D_Ecat7(m.get(), &back, out.data(), matnum(), 0), 8);
    EXPECT_EQ(back.scale_factor, again.scale_factor);
    // The reader returns integers cut toward zero after scaling, so a value can come back one
    // lower in magnitude.
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(out[i], second[i], 1) << i;
}

TEST(FullScan3D, EmptyPlaneListAndFloatScale) {
    TempDir dir;
    MatrixFile m = create_file(dir.file("e.s"), 14);
    ecat_scan3d_subheader empty = scan3d_header(2, 2, {0});
    // A group of 0 planes has no values, but the call still gets a valid pointer. The matrix is
    // entered in the directory even so, with both extremes 0.
    const float nothing = 0.0f;
    EXPECT_EQ(Write_Full_Scan3D_Ecat7_FLOAT(m.get(), &empty, &nothing, matnum(1)), 0);
    EXPECT_EQ(matrix_find(m.get(), matnum(1), nullptr), 0);
    EXPECT_EQ(empty.scan_min, 0);
    EXPECT_EQ(empty.scan_max, 0);

    // Floats are stored unscaled, so the requested 42 must be replaced by 1.
    ecat_scan3d_subheader sh = scan3d_header(1, 2, {1, 2}, 42.0f);
    const std::vector<float> v = {0.5f, -1.5f, 2.5f, 3.5f, 4.5f, 5.5f};
    ASSERT_EQ(Write_Full_Scan3D_Ecat7_FLOAT(m.get(), &sh, v.data(), matnum(2)), 6);
    EXPECT_EQ(sh.scale_factor, 1.0f);
    EXPECT_EQ(sh.data_type, 5);
    // The extremes are integer fields: -1.5 and 5.5 are cut toward zero to -1 and 5.
    EXPECT_EQ(sh.scan_min, -1);
    EXPECT_EQ(sh.scan_max, 5);
    std::vector<float> out(2);
    // Segments 0, 1 and -1 hold 2 values each, so segment -1 is the last pair of the array.
    ASSERT_EQ(Read_Scan3D_Ecat7_FLOAT(m.get(), &sh, out.data(), matnum(2), -1), 2);
    EXPECT_EQ(out, (std::vector<float>{4.5f, 5.5f}));
}

}  // namespace
