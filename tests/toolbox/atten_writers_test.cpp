// Attenuation matrices: float segments, one subheader block, no scaling.
#include <gtest/gtest.h>

#include <vector>

#include "toolbox_fixture.h"

namespace {

using ecatio_test::capture_stdout;
using ecatio_test::TempDir;
using namespace toolbox_fixture;

// Checks the attenuation writers by storing small matrices in temporary files, then comparing raw
// bytes, directory entries, subheader fields and what the reader returns. The header built here
// gives 2 x 3 = 6 values per plane and plane groups of 4, 6 and 2; each group after the first is
// shared by a positive and a negative segment. Segments 0, 1, -1, 2, -2 therefore hold 24, 18, 18,
// 6 and 6 floats, 72 in all, stored in that order. The writers fill in the caller's header, so
// tests inspect it after the call. Refusals print to stdout and return -1, and the file bytes must
// then stay the same.
ecat_attn_subheader small_attn() { return attn_header(2, 3, {4, 6, 2}); }

TEST(Atten, OnlyAttenCorFiles) {
    TempDir dir;
    const std::string path = dir.file("v.v");
    MatrixFile m = create_file(path, 7);
    const std::vector<unsigned char> before = file_bytes(m.get(), path);
    ecat_attn_subheader ah = small_attn();
    // 72 floats are the full matrix of small_attn, enough input for the segment writer and the
    // whole writer alike, so the file type is the one thing wrong in both calls.
    const std::vector<float> v(72, 0.1f);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Atten_Ecat7(m.get(), &ah, v.data(), matnum(), 0), -1); }),
              " Write_Atten_Ecat7> !!! Error: '" + path + "' is not a AttenCor matrix file (7)\n");
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Full_Atten_Ecat7(m.get(), &ah, v.data(), matnum()), -1); }),
              " Write_Full_Atten_Ecat7> !!! Error: '" + path + "' is not a AttenCor matrix file (7)\n");
    EXPECT_EQ(file_bytes(m.get(), path), before);
}

TEST(Atten, SegmentOfANewMatrix) {
    TempDir dir;
    const std::string path = dir.file("a.a");
    MatrixFile m = create_file(path, 3);
    ecat_attn_subheader ah = small_attn();
    // Segment 1 has 3 planes of 6 values. The ramp rises, so its first and last values are the
    // extremes the writer must report.
    const std::vector<float> v = ramp<float>(18, 0.01f, 0.01f);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Atten_Ecat7(m.get(), &ah, v.data(), matnum(), 1), 18); }), "");
    EXPECT_EQ(ah.data_type, 5);
    EXPECT_EQ(ah.scale_factor, 1.0f);
    EXPECT_EQ(ah.attenuation_min, v.front());
    EXPECT_EQ(ah.attenuation_max, v.back());
    ecat_dir_entry e{};
    ASSERT_EQ(matrix_find(m.get(), matnum(), &e), 0);
    EXPECT_EQ(e.endblk, e.strtblk + 1);  // D = 1

    const std::vector<unsigned char> bytes = file_bytes(m.get(), path);
    // Block numbers start at 1, so block strtblk begins at byte 512 * (strtblk - 1). The subheader
    // fills that block and the data starts one block later, at 512 * strtblk.
    const std::size_t data = 512u * e.strtblk;
    // Every block entered for the matrix is in the file, the rest of its
    // data block zero.
    ASSERT_GE(bytes.size(), 512u * e.endblk);
    ASSERT_EQ(bytes.size() % 512, 0u);
    // One data block holds 128 floats. Segment 1 follows the 24 values of segment 0, so it
    // occupies indices 24 to 41.
    for (int i = 0; i < 128; ++i) {
        const float expect = (i >= 24 && i < 42) ? v[i - 24] : 0.0f;
        EXPECT_EQ(be_float_at(bytes, data + 4 * i), expect) << i;
    }
    // The attenuation reader finds it one block before a sinogram's data.
    std::vector<float> out(18);
    ecat_attn_subheader back{};
    ASSERT_EQ(Read_Atten_Ecat7(m.get(), &back, out.data(), matnum(), 1), 18);
    EXPECT_EQ(out, v);
    // Segment -1 was not written, but its place, values 42 to 59, lies inside the zero-filled
    // block, so the read succeeds and gives zeros.
    ASSERT_EQ(Read_Atten_Ecat7(m.get(), &back, out.data(), matnum(), -1), 18);
    EXPECT_EQ(out, std::vector<float>(18, 0.0f));
}

TEST(Atten, ExistingMatrixMergesExtremes) {
    TempDir dir;
    MatrixFile m = create_file(dir.file("m.a"), 3);
    ecat_attn_subheader ah = small_attn();
    const std::vector<float> seg0 = ramp<float>(24, 0.0f, 0.2f / 23);
    ASSERT_EQ(Write_Atten_Ecat7(m.get(), &ah, seg0.data(), matnum(), 0), 24);
    // This segment runs from 0.05 to 0.3 and the stored one from 0 to 0.2. The merged range must
    // take its minimum from the stored subheader and its maximum from the new data.
    const std::vector<float> seg1 = ramp<float>(18, 0.05f, 0.25f / 17);
    ecat_attn_subheader next = small_attn();
    next.scale_factor = 3.0f;  // the caller's own, kept for an existing matrix
    ASSERT_EQ(Write_Atten_Ecat7(m.get(), &next, seg1.data(), matnum(), 1), 18);
    EXPECT_EQ(next.attenuation_min, 0.0f);
    EXPECT_EQ(next.attenuation_max, seg1.back());
    EXPECT_EQ(next.scale_factor, 3.0f);
    EXPECT_EQ(next.data_type, 5);  // a fresh record's 0 would leave the matrix unreadable

    std::vector<float> out(24);
    ecat_attn_subheader back{};
    ASSERT_EQ(Read_Atten_Ecat7(m.get(), &back, out.data(), matnum(), 0), 24);
    // Segment 0 was stored at scale 1, and the second write put 3 in the subheader they share. A
    // stored 0.2 now reads as 0.6, although its bytes did not change.
    for (int i = 0; i < 24; ++i) EXPECT_FLOAT_EQ(out[i], 3.0f * seg0[i]) << i;  // the reader applies the scale
    EXPECT_EQ(back.attenuation_max, seg1.back());
}

TEST(Atten, ExistingMatrixOfAnotherDataType) {
    TempDir dir;
    const std::string path = dir.file("d.a");
    MatrixFile m = create_file(path, 3);
    ecat_attn_subheader ah = small_attn();
    const std::vector<float> v(24, 0.1f);
    ASSERT_EQ(Write_Atten_Ecat7(m.get(), &ah, v.data(), matnum(), 0), 24);
    ecat_attn_subheader stored{};
    // The subheader is read, changed in one field and put back at the same block, so the data type
    // 6 is the sole difference that the next write meets.
    const int blk = strtblk_of(m.get(), matnum());
    ASSERT_EQ(mat_read_attn_subheader(m->fptr, m->mhptr, blk, &stored), 0);
    stored.data_type = 6;
    mat_write_attn_subheader(m->fptr, m->mhptr, blk, &stored);
    const std::vector<unsigned char> before = file_bytes(m.get(), path);
    EXPECT_EQ(
        capture_stdout([&] { EXPECT_EQ(Write_Atten_Ecat7(m.get(), &ah, v.data(), matnum(), 0), -1); }),
        " Read_Atten_Ecat7> !!! error: data type of already existing matrix " + std::to_string(matnum()) + " is 6\n");
    EXPECT_EQ(file_bytes(m.get(), path), before);
}

TEST(Atten, SegmentsOneByOneEqualTheWholeWriter) {
    TempDir dir;
    const std::string by_segment = dir.file("s.a"), whole = dir.file("w.a");
    std::vector<float> all;
    {
        // The inner scope ends the handle's life before read_bytes looks at the file by its path
        // alone.
        MatrixFile m = create_file(by_segment, 3);
        ecat_attn_subheader ah = small_attn();
        float base = 0.0f;
        // This is the order of the segments on disk. Appending to all in the same order gives the
        // whole writer its input; another order would make the two files differ.
        for (int seg : {0, 1, -1, 2, -2}) {
            const int n = seg == 0 ? 24 : (seg == 1 || seg == -1 ? 18 : 6);
            const std::vector<float> v = ramp<float>(n, base, 0.001f);
            all.insert(all.end(), v.begin(), v.end());
            // Each segment starts 0.1 higher while its ramp spans at most 0.023, so no two
            // segments share a value range and a misplaced one shows up in the byte comparison.
            base += 0.1f;
            ASSERT_EQ(Write_Atten_Ecat7(m.get(), &ah, v.data(), matnum(), seg), n);
        }
    }
    {
        MatrixFile m = create_file(whole, 3);
        ecat_attn_subheader ah = small_attn();
        ASSERT_EQ(Write_Full_Atten_Ecat7(m.get(), &ah, all.data(), matnum()), 72);
        EXPECT_EQ(ah.scale_factor, 1.0f);
        EXPECT_EQ(ah.data_type, 5);
    }
    EXPECT_EQ(ecatio_test::read_bytes(by_segment), ecatio_test::read_bytes(whole));

    // The whole writer refuses to overwrite a matrix too small for its data.
    MatrixFile m(matrix_open(whole.c_str(), 3, 0));
    ASSERT_TRUE(m);
    // This header asks for 600 values per plane and 12 planes, 7200 floats or 28800 bytes, which
    // is 57 blocks against the one data block reserved. Segment -2 alone would start 11 planes in,
    // at byte 26400.
    ecat_attn_subheader larger = attn_header(20, 30, {4, 6, 2});
    const std::vector<float> big(7200, 1.0f);
    const std::vector<unsigned char> before = file_bytes(m.get(), whole);
    const std::string out = capture_stdout(
        [&] { EXPECT_EQ(Write_Full_Atten_Ecat7(m.get(), &larger, big.data(), matnum()), -1); });
    // A zero result from rfind with position 0 means that the output starts with this text; the
    // rest of the message is left open.
    EXPECT_EQ(out.rfind(" Write_Full_Atten_Ecat7> !!! Error: matrix ", 0), 0u) << out;
    // So does the segment writer for a segment that the caller's header
    // places past the matrix's blocks.
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Atten_Ecat7(m.get(), &larger, big.data(), matnum(), -2), -1); }),
              " Write_Atten_Ecat7> !!! Error: segment -2 lies outside the blocks of matrix " +
                  std::to_string(matnum()) + " in " + whole + "\n");
    EXPECT_EQ(file_bytes(m.get(), whole), before);
}

}  // namespace
