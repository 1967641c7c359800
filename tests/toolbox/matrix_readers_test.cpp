// The readers' refusals and their treatment of the stored scale.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <vector>

#include "toolbox_fixture.h"

namespace {

using ecatio_test::capture_stdout;
using ecatio_test::TempDir;
using namespace toolbox_fixture;

// A one-segment 16-bit sinogram of stored values {-3, 20000, -20000, 7}.
MatrixFile short_sinogram(const std::string &path, float stored_scale, short file_type = 11) {
    // The matrix goes through the normal writer first, and its scale is then replaced in the
    // stored subheader. The data bytes stay as written, so a reader meets the same integers under
    // any scale.
    MatrixFile m = create_file(path, file_type);
    ecat_scan3d_subheader sh = scan3d_header(2, 2, {1});
    const std::vector<short> v = {-3, 20000, -20000, 7};
    // Output and return value are dropped here; a failed write would show in the calling test.
    capture_stdout([&] { Write_Scan3D_Ecat7_S16(m.get(), &sh, v.data(), matnum(), 0); });
    const int blk = strtblk_of(m.get(), matnum());
    // Reading the stored subheader back first keeps every other field as the writer left it, so
    // the rewrite changes the scale alone.
    mat_read_Scan3D_subheader(m->fptr, m->mhptr, blk, &sh);
    sh.scale_factor = stored_scale;
    mat_write_Scan3D_subheader(m->fptr, m->mhptr, blk, &sh);
    return m;
}

TEST(MatrixReaders, StoredScaleAndSaturation) {
    struct Case {
        float scale;
        std::vector<short> as_short;
        // The image reader returns floats, so these results keep the fraction and can go past the
        // 16-bit range: 20000 at scale 2 is 40000 here but 32767 in the short array.
        std::vector<float> as_float_image;
    };
    const std::vector<Case> cases = {
        {0.0f, {-3, 20000, -20000, 7}, {-3, 20000, -20000, 7}},        // 0 means unscaled
        {0.5f, {-1, 10000, -10000, 3}, {-1.5f, 10000, -10000, 3.5f}},  // truncated toward zero
        {2.0f, {-6, 32767, -32768, 14}, {-6, 40000, -40000, 14}},      // beyond 16 bits: saturated
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scale);
        MatrixFile m = short_sinogram(dir.file("s.s"), c.scale);
        ecat_scan3d_subheader sh{};
        std::vector<short> out(4);
        EXPECT_EQ(Read_Scan3D_Ecat7(m.get(), &sh, out.data(), matnum(), 0), 4);
        EXPECT_EQ(out, c.as_short);
        // The header reports the scale as stored, even the 0 that the reader treats as 1 when it
        // computes the values.
        EXPECT_EQ(sh.scale_factor, c.scale);

        // The same stored values as an image matrix, read as floats.
        MatrixFile im = create_file(dir.file("i.v"), 7);
        ecat_image_subheader ih = image_header(2, 2, 1, 1.0f);
        // These are whole numbers within 16 bits, so writing them at scale 1 loses nothing and the
        // file holds the same integers as the sinogram.
        const std::vector<float> v = {-3, 20000, -20000, 7};
        ASSERT_EQ(Write_Image_Ecat7(im.get(), &ih, v.data(), matnum()), 4);
        const int blk = strtblk_of(im.get(), matnum());
        // ih already carries the data type and extremes set by the writer, so putting it back
        // changes just the scale.
        ih.scale_factor = c.scale;
        mat_write_image_subheader(im->fptr, im->mhptr, blk, &ih);
        std::vector<float> fout(4);
        ecat_image_subheader back{};
        EXPECT_EQ(Read_Image_Ecat7(im.get(), &back, fout.data(), matnum()), 4);
        EXPECT_EQ(fout, c.as_float_image);
    }
}

TEST(MatrixReaders, RefusalsPrintTheirMessage) {
    TempDir dir;
    const std::string s11 = dir.file("a.s"), s14 = dir.file("b.s"), img = dir.file("c.v");
    MatrixFile shorts = short_sinogram(s11, 1.0f);
    MatrixFile floats = create_file(s14, 14);
    {
        ecat_scan3d_subheader sh = scan3d_header(2, 2, {1});
        const std::vector<float> v = {1, 2, 3, 4};
        capture_stdout([&] { Write_Scan3D_Ecat7_FLOAT(floats.get(), &sh, v.data(), matnum(), 0); });
    }
    // A Float3dSinogram file whose matrix holds 16-bit data.
    const std::string mixed_path = dir.file("d.s");
    MatrixFile mixed = short_sinogram(mixed_path, 1.0f, 14);
    MatrixFile image = create_file(img, 7);
    const std::string mn = std::to_string(matnum());
    // No file here has a matrix numbered matnum(9), so looking it up must fail.
    const std::string absent = std::to_string(matnum(9));

    // 111 is not among the stored values and marks untouched elements. With 64 elements against 4
    // stored values, a reader that went ahead by mistake would still stay inside the array and be
    // caught by the comparison at the end.
    std::vector<short> sout(64, 111);
    std::vector<float> fout(64, 111.0f);
    ecat_scan3d_subheader sh{};
    ecat_attn_subheader ah{};
    ecat_image_subheader ih{};
    struct Case {
        const char *what;
        // The readers differ in header and array types, so each call is wrapped in a function
        // without arguments. The lambdas capture by reference, and the files, headers and arrays
        // above must outlive the table.
        std::function<int()> call;
        std::string message;
    };
    // The sinogram has one plane group, so segment 0 is its sole segment and 1 is the first past
    // the list. INT_MIN has no positive counterpart in int, so a bounds check that negated it
    // would overflow. In the mixed file the 16-bit data would suit the 16-bit reader; the refusal
    // comes from data type 6 clashing with file type 14. The two array-type messages end without a
    // newline, and the comparison is exact.
    const std::vector<Case> cases = {
        {"sinogram reader on an image file",
         [&] { return Read_Scan3D_Ecat7(image.get(), &sh, sout.data(), matnum(), 0); },
         " Read_Scan3D_Ecat7> !!! Error: '" + img + "' is not a 3dSinogram matrix file (7)\n"},
        {"absent matrix", [&] { return Read_Scan3D_Ecat7_FLOAT(floats.get(), &sh, fout.data(), matnum(9), 0); },
         " Read_Scan3D_Ecat7> !!! Error: can not find matrix " + absent + " in " + s14 + "\n"},
        {"segment past the list", [&] { return Read_Scan3D_Ecat7(shorts.get(), &sh, sout.data(), matnum(), 1); },
         " Read_Scan3D_Ecat7> !!! Error: unexpected segment requested (1)\n"},
        {"segment 64", [&] { return Read_Scan3D_Ecat7(shorts.get(), &sh, sout.data(), matnum(), 64); },
         " Read_Scan3D_Ecat7> !!! Error: unexpected segment requested (64)\n"},
        {"segment INT_MIN", [&] { return Read_Scan3D_Ecat7(shorts.get(), &sh, sout.data(), matnum(), INT_MIN); },
         " Read_Scan3D_Ecat7> !!! Error: unexpected segment requested (" + std::to_string(INT_MIN) + ")\n"},
        {"16-bit reader on floats", [&] { return Read_Scan3D_Ecat7(floats.get(), &sh, sout.data(), matnum(), 0); },
         " Read_Scan3D_Ecat7> !!! Error: can not read Float3dSinograme"},
        {"float reader on 16-bit data",
         [&] { return Read_Scan3D_Ecat7_FLOAT(shorts.get(), &sh, fout.data(), matnum(), 0); },
         " Read_Scan3D_Ecat7> !!! Error: can not read Short3dSinogram"},
        {"data type against the file type",
         [&] { return Read_Scan3D_Ecat7(mixed.get(), &sh, sout.data(), matnum(), 0); },
         " Read_Scan3D_Ecat7> !!! Error: data type of matrix " + mn + " is 6\n"},
        {"attenuation reader on a sinogram",
         [&] { return Read_Atten_Ecat7(shorts.get(), &ah, fout.data(), matnum(), 0); },
         " Read_Attn_Ecat7> !!! Error: '" + s11 + "' is not a AttenCor matrix file (11)\n"},
        {"image reader on a sinogram", [&] { return Read_Image_Ecat7(shorts.get(), &ih, fout.data(), matnum()); },
         " Read_Image_Ecat7> !!! Error: '" + s11 + "' is not a PetVolume nor a PetImage matrix file (11)\n"},
        {"image reader, absent matrix", [&] { return Read_Image_Ecat7(image.get(), &ih, fout.data(), matnum(9)); },
         " Read_Image_Ecat7> !!! Error: can not find matrix " + absent + " in " + img + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from 0 makes sure that the -1 checked below comes from the call.
        int r = 0;
        EXPECT_EQ(capture_stdout([&] { r = c.call(); }), c.message);
        EXPECT_EQ(r, -1);
    }
    // Nothing reached the callers' arrays.
    EXPECT_EQ(sout, std::vector<short>(64, 111));
    EXPECT_EQ(fout, std::vector<float>(64, 111.0f));
}

// A matrix whose data the file does not hold in full is a short read.
TEST(MatrixReaders, ShortFileIsAReadFailure) {
    TempDir dir;
    const std::string path = dir.file("cut.s");
    MatrixFile m = create_file(path, 11);
    // Segment 0 has 2 planes of 16 values, 64 bytes, and segments 1 and -1 have one plane of 32
    // bytes each. Segment 1 thus occupies data bytes 64 to 95.
    ecat_scan3d_subheader sh = scan3d_header(4, 4, {2, 2});
    const std::vector<short> v(32, 1);
    capture_stdout([&] { ASSERT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, v.data(), matnum(), 0), 32); });
    // Data still in the stdio buffer could be written after the cut and make the file longer
    // again, so it is flushed first.
    std::fflush(m->fptr);
    // A 3D sinogram has two subheader blocks, so its data starts at 512 * strtblk + 512. The cut
    // keeps 40 data bytes: the directory and subheader stay readable, and segment 1 is missing
    // altogether.
    const std::int64_t cut = 512LL * strtblk_of(m.get(), matnum()) + 512 + 40;
    ASSERT_EQ(ftruncate(fileno(m->fptr), cut), 0);
    std::vector<short> out(16);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Read_Scan3D_Ecat7(m.get(), &sh, out.data(), matnum(), 1), -1); }),
              " Read_Scan3D_Ecat7> !!! Error: can not read matrix " + std::to_string(matnum()) + " in " + path + "\n");
}

}  // namespace
