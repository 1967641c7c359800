// Matrices placed beyond 4 GiB: every byte position is 64-bit. The file is
// sparse, so the test needs no disk space to speak of.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "toolbox_fixture.h"

namespace {

using ecatio_test::capture_stdout;
using ecatio_test::TempDir;
using namespace toolbox_fixture;

// Puts a matrix behind a reserved 4 GiB gap, writes it, closes the file and reads it back through
// a second open. The gap exists as a directory entry alone, so the order matters: reserve first,
// then write the matrix under test. The sinogram test also forces a rescale in place and checks
// raw bytes on disk, while the second test takes the same path for images and attenuation.
constexpr long long kFourGiB = 4LL << 30;

// Reserve a matrix of 4 GiB that is never written, so the next one lies
// beyond it.
void reserve_four_gib(ecat_matrix_file *m) {
    // The division is done in 64 bits and the quotient then fits an int: 8388608 blocks plus 64
    // spare ones.
    const int blocks = static_cast<int>(kFourGiB / 512) + 64;
    const int mn = mat_numcod(50, 1, 1, 0, 0);
    const int strtblk = mat_enter(m->fptr, m->mhptr, mn, blocks);
    ASSERT_GT(strtblk, 0);
    // mat_enter gets the file and the main header but not the list in memory, so the entry is
    // added to that list here.
    insert_mdir(ecat_dir_entry{mn, strtblk, strtblk + blocks, 1}, m->dirlist);
}

TEST(LargeFile, SinogramBeyondFourGiB) {
    TempDir dir;
    const std::string path = dir.file("big.s");
    // Segment 0 holds 4 * 4 * 2 = 32 values and segments +1 and -1 hold 16 each.
    ecat_scan3d_subheader sh = scan3d_header(4, 4, {2, 2});
    const std::vector<short> seg1 = ramp<short>(16, -8, 3);
    {
        MatrixFile m = create_file(path, 11);
        reserve_four_gib(m.get());
        capture_stdout([&] { ASSERT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, seg1.data(), matnum(), 1), 16); });
        const int blk = strtblk_of(m.get(), matnum());
        // The LL factor keeps the product in 64 bits; an int would overflow for a block number
        // this large.
        ASSERT_GT(512LL * blk, kFourGiB);

        // Make the stored scale finer, so the next segment rescales the
        // whole matrix in place out there.
        ecat_scan3d_subheader stored{};
        ASSERT_EQ(mat_read_Scan3D_subheader(m->fptr, m->mhptr, blk, &stored), 0);
        stored.scale_factor = 0.5f;
        mat_write_Scan3D_subheader(m->fptr, m->mhptr, blk, &stored);
        const std::vector<short> seg0 = ramp<short>(32, 100);
        ASSERT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, seg0.data(), matnum(), 0), 32);

        // The first value of segment +1, rescaled, straight from the file.
        std::fflush(m->fptr);
        unsigned char raw[2] = {0, 0};
        // Data begin at 512 * blk + 512, and segment 0 fills the first 32 * 2 = 64 bytes. pread
        // bypasses the stdio buffer, hence the flush before it.
        ASSERT_EQ(pread(fileno(m->fptr), raw, 2, 512LL * blk + 512 + 64), 2);
        // Values are stored big-endian: -8 * 0.5 / 1 = -4 is the byte pair FF FC.
        EXPECT_EQ(static_cast<short>((raw[0] << 8) | raw[1]), static_cast<short>(-8 / 2));
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_GT(static_cast<long long>(st.st_size), kFourGiB);
    }
    MatrixFile m(matrix_open(path.c_str(), 1, 0));
    ASSERT_TRUE(m);
    std::vector<short> out(32);
    ecat_scan3d_subheader back{};
    ASSERT_EQ(Read_Scan3D_Ecat7(m.get(), &back, out.data(), matnum(), 0), 32);
    EXPECT_EQ(out, ramp<short>(32, 100));
    ASSERT_EQ(Read_Scan3D_Ecat7(m.get(), &back, out.data(), matnum(), 1), 16);
    // Integer division truncates toward zero just as the rescale does: -5 becomes -2.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], seg1[i] / 2) << i;
    // Segment -1 was not written by the test, so its zeros come from the fill of the new matrix.
    ASSERT_EQ(Read_Scan3D_Ecat7(m.get(), &back, out.data(), matnum(), -1), 16);
    EXPECT_EQ(std::vector<short>(out.begin(), out.begin() + 16), std::vector<short>(16, 0));
}

TEST(LargeFile, ImageAndAttenuationBeyondFourGiB) {
    TempDir dir;
    const std::string vpath = dir.file("big.v"), apath = dir.file("big.a");
    const std::vector<float> vol = ramp<float>(60, -30.0f);
    // Steps of 0.125 are exact in binary, so the floats can be compared for equality.
    const std::vector<float> att = ramp<float>(12, 0.125f, 0.125f);
    {
        MatrixFile v = create_file(vpath, 7);
        reserve_four_gib(v.get());
        ecat_image_subheader ih = image_header(5, 4, 3, 1.0f);
        ASSERT_EQ(Write_Image_Ecat7(v.get(), &ih, vol.data(), matnum()), 60);
        ASSERT_GT(512LL * strtblk_of(v.get(), matnum()), kFourGiB);

        MatrixFile a = create_file(apath, 3);
        reserve_four_gib(a.get());
        ecat_attn_subheader ah = attn_header(2, 3, {2, 4});
        ASSERT_EQ(Write_Atten_Ecat7(a.get(), &ah, att.data(), matnum(), -1), 12);
        ASSERT_GT(512LL * strtblk_of(a.get(), matnum()), kFourGiB);
    }
    MatrixFile v(matrix_open(vpath.c_str(), 1, 0));
    ASSERT_TRUE(v);
    std::vector<float> out(60);
    ecat_image_subheader ih{};
    ASSERT_EQ(Read_Image_Ecat7(v.get(), &ih, out.data(), matnum()), 60);
    EXPECT_EQ(out, vol);

    MatrixFile a(matrix_open(apath.c_str(), 1, 0));
    ASSERT_TRUE(a);
    ecat_attn_subheader ah{};
    ASSERT_EQ(Read_Atten_Ecat7(a.get(), &ah, out.data(), matnum(), -1), 12);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 12), att);
    // out still starts with the values of segment -1, so these zeros must come from the reader.
    ASSERT_EQ(Read_Atten_Ecat7(a.get(), &ah, out.data(), matnum(), 1), 12);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 12), std::vector<float>(12, 0.0f));
}

}  // namespace
