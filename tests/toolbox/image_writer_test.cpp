// The image matrix writer: one volume of floats as scaled 16-bit values.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "toolbox_fixture.h"

namespace {

using ecatio_test::capture_stdout;
using ecatio_test::TempDir;
using namespace toolbox_fixture;

// Checks how a float volume becomes scaled 16-bit data, and that readers get the same volume back.
// The table of cases pairs a requested scale and input values with the expected scale, stored
// integers and extremes, and the first test compares them with the raw file bytes. Later tests go
// through the library's own reader, overwrite a matrix in place, try a volume too large for its
// blocks, and compare with nibabel in both directions. The writer changes the header it is given,
// so its scale_factor after the call is the one that turns stored integers back into values.
struct ImageCase {
    const char *what;
    // The scale in the header before the call. A request of 1 keeps the values as they are; the
    // cases with 0 and 5 let the writer choose a scale from the data.
    float requested;
    std::vector<float> values;
    float scale;
    std::vector<short> stored;
    short image_min, image_max;
};

TEST(ImageWriter, ScaleChoiceAndStoredValues) {
    // The division is done in double and then narrowed. The scale is compared for exact equality,
    // so the rounding here has to match the writer's.
    const float s3 = static_cast<float>(3 / 32767.0);
    // For a chosen scale the largest magnitude maps to 32767: 65534 gives 65534 / 32767 = 2, so
    // -10 is stored as -5 and 3 as 1, cut toward zero. With all values zero there is nothing to
    // divide by, and the scale becomes 1.
    const std::vector<ImageCase> cases = {
        {"keep as is, truncated", 1.0f, {0.0f, 1000.7f, 12.9f, -0.5f}, 1.0f, {0, 1000, 12, 0}, 0, 1000},
        {"keep as is, beyond 16 bits saturates",
         1.0f,
         {40000.0f, -40000.0f, 1.0f, 2.0f},
         1.0f,
         {32767, -32768, 1, 2},
         -32768,
         32767},
        {"full range from the maximum", 0.0f, {-10.0f, 65534.0f, 3.0f, 0.0f}, 2.0f, {-5, 32767, 1, 0}, -5, 32767},
        {"full range from the minimum", 5.0f, {-65534.0f, 2.0f, 0.0f, 0.0f}, 2.0f, {-32767, 1, 0, 0}, -32767, 1},
        {"symmetric extremes still scale", 0.0f, {3.0f, -3.0f, 0.0f, 0.0f}, s3, {32767, -32767, 0, 0}, -32767, 32767},
        {"all zero", 0.0f, {0.0f, 0.0f, 0.0f, 0.0f}, 1.0f, {0, 0, 0, 0}, 0, 0},
    };
    TempDir dir;
    for (const ImageCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("i.v");
        MatrixFile m = create_file(path, 7);
        ecat_image_subheader ih = image_header(2, 2, 1, c.requested);
        EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Image_Ecat7(m.get(), &ih, c.values.data(), matnum()), 4); }),
                  "");
        EXPECT_EQ(ih.data_type, 6);
        EXPECT_EQ(ih.scale_factor, c.scale);
        EXPECT_EQ(ih.image_min, c.image_min);
        EXPECT_EQ(ih.image_max, c.image_max);
        ecat_dir_entry e{};
        ASSERT_EQ(matrix_find(m.get(), matnum(), &e), 0);
        // Four 16-bit values need 8 bytes, so the matrix takes one subheader block and one data
        // block.
        EXPECT_EQ(e.endblk, e.strtblk + 1);
        const std::vector<unsigned char> bytes = file_bytes(m.get(), path);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(be16_at(bytes, 512u * e.strtblk + 2 * i), c.stored[i]) << i;
    }
}

// What the image writer stores, the image reader returns, from PetVolume and
// PetImage files alike; a second write replaces the first in place.
TEST(ImageWriter, ReadBackFromTypesSevenAndTwo) {
    TempDir dir;
    const std::string path = dir.file("r.v");
    MatrixFile m = create_file(path, 7);
    ecat_image_subheader ih = image_header(4, 3, 2, 0.0f);
    const std::vector<float> first = ramp<float>(24, -100.0f, 10.0f);
    ASSERT_EQ(Write_Image_Ecat7(m.get(), &ih, first.data(), matnum()), 24);
    const int blk = strtblk_of(m.get(), matnum());
    const std::vector<float> second = ramp<float>(24, 0.0f, 0.5f);
    // The first write used the scale 130 / 32767 and this one asks for 1. If the old subheader
    // survived, the values read back would come out near zero.
    ecat_image_subheader again = image_header(4, 3, 2, 1.0f);
    ASSERT_EQ(Write_Image_Ecat7(m.get(), &again, second.data(), matnum()), 24);
    EXPECT_EQ(strtblk_of(m.get(), matnum()), blk);

    for (short type : {7, 2}) {
        SCOPED_TRACE(type);
        // This changes the main header in memory alone. The same stored matrix is thus read under
        // both file types without a second file.
        m->mhptr->file_type = type;
        std::vector<float> out(24);
        ecat_image_subheader back{};
        ASSERT_EQ(Read_Image_Ecat7(m.get(), &back, out.data(), matnum()), 24);
        EXPECT_EQ(back.x_dimension, 4);
        // At scale 1 the writer dropped the fractions, so 0.5 comes back as 0 and 11.5 as 11.
        for (int i = 0; i < 24; ++i) EXPECT_EQ(out[i], static_cast<float>(static_cast<int>(second[i]))) << i;
    }
    // The writer accepts a narrower set of types than the reader: type 2, just read without
    // trouble, is refused here.
    m->mhptr->file_type = 2;
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Image_Ecat7(m.get(), &ih, first.data(), matnum()), -1); }),
              " Write_Image_Ecat7> !!! error: '" + path + "' is not a PetVolume matrix file (2)\n");
}

TEST(ImageWriter, LargerVolumeDoesNotOverwriteTheNextMatrix) {
    TempDir dir;
    const std::string path = dir.file("x.v");
    MatrixFile m = create_file(path, 7);
    ecat_image_subheader ih = image_header(4, 4, 1, 1.0f);
    const std::vector<float> v(16, 1.0f);
    ASSERT_EQ(Write_Image_Ecat7(m.get(), &ih, v.data(), matnum(1)), 16);
    // The second matrix gives an overrun something to damage. A 4 x 4 volume needs 32 bytes, one
    // data block, while the 32 x 32 one below needs 2048 bytes, four blocks.
    ASSERT_EQ(Write_Image_Ecat7(m.get(), &ih, v.data(), matnum(2)), 16);
    const std::vector<unsigned char> before = file_bytes(m.get(), path);
    ecat_image_subheader big = image_header(32, 32, 1, 1.0f);
    const std::vector<float> w(1024, 2.0f);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Image_Ecat7(m.get(), &big, w.data(), matnum(1)), -1); }),
              " Write_Image_Ecat7> !!! Error: matrix " + std::to_string(matnum(1)) + " in " + path +
                  " holds 1 data blocks, 4 needed\n");
    EXPECT_EQ(file_bytes(m.get(), path), before);
}

// nibabel, which knows nothing of this library, reads the volume we wrote.
TEST(ImageWriter, NibabelReadsTheVolume) {
    if (!ecatio_test::have_nibabel()) {
        // peers_required() decides whether a missing nibabel fails the test or skips it.
        if (peers_required()) FAIL() << "python3-nibabel is not installed";
        GTEST_SKIP() << "python3-nibabel is not installed";
    }
    TempDir dir;
    const std::string path = dir.file("nib.v");
    // The three sizes differ, so swapped axes show in the printed shape.
    const int x = 5, y = 4, z = 3;
    std::vector<float> v(x * y * z);
    // 37 and 101 share no factor and there are 60 voxels, fewer than 101, so every voxel has its
    // own value between -20 and 80 and a wrong voxel order cannot go unnoticed.
    for (int i = 0; i < x * y * z; ++i) v[i] = static_cast<float>((i * 37) % 101) - 20.0f;
    ecat_image_subheader ih = image_header(x, y, z, 0.0f);
    {
        MatrixFile m = create_file(path, 7);
        ASSERT_EQ(Write_Image_Ecat7(m.get(), &ih, v.data(), matnum()), x * y * z);
    }
    // The script drops a fourth axis if there is one and prints the shape, then the voxels with x
    // running fastest, the order of v. repr keeps the full precision of each double.
    const std::string script =
        "import nibabel, numpy as np\n"
        "img = nibabel.ecat.load('" +
        path +
        "')\n"
        "d = np.asarray(img.get_fdata())\n"
        "d = d[..., 0] if d.ndim == 4 else d\n"
        "print(' '.join(str(s) for s in d.shape))\n"
        "print(' '.join(repr(float(a)) for a in d.reshape(-1, order='F')[: " +
        std::to_string(x * y * z) + "]))\n";
    int status = -1;
    const std::string out = ecatio_test::run_python(script, &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream in(out);
    int sx = 0, sy = 0, sz = 0;
    in >> sx >> sy >> sz;
    EXPECT_EQ(sx, x);
    EXPECT_EQ(sy, y);
    EXPECT_EQ(sz, z);
    for (int i = 0; i < x * y * z; ++i) {
        double got = 0;
        ASSERT_TRUE(in >> got) << i;
        // This repeats the writer's step, dividing by the chosen scale and cutting toward zero.
        const double stored = static_cast<int>(v[i] / ih.scale_factor);
        // Two bounds apply: nibabel must match the stored integer times the scale up to rounding,
        // and cutting may cost at most one scale step against the input. The 1e-12 term covers
        // voxels stored as 0.
        EXPECT_NEAR(got, stored * ih.scale_factor, 1e-9 * std::abs(stored * ih.scale_factor) + 1e-12) << i;
        EXPECT_NEAR(got, v[i], ih.scale_factor) << i;
    }
}

}  // namespace

namespace {

// A scanner file nobody here wrote: the image reader gives what nibabel
// finds in it (its raw values times the subheader's scale).
TEST(ImageReader, ScannerFileAgreesWithNibabel) {
    if (!ecatio_test::have_nibabel()) {
        if (peers_required()) FAIL() << "python3-nibabel is not installed";
        GTEST_SKIP() << "python3-nibabel is not installed";
    }
    const std::string path = ecatio_test::tinypet_path();
    ASSERT_FALSE(path.empty());
    // The script prints the matrix number, the scale and the voxel count on one line, then the raw
    // integers. Leaving the raw values unscaled lets the test do the multiplication itself.
    const std::string script =
        "import nibabel, numpy as np\n"
        "img = nibabel.ecat.load('" +
        path +
        "')\n"
        "sub = img.get_subheaders()\n"
        "raw = sub.raw_data_from_fileobj(0)\n"
        "print(int(img.get_mlist()[0][0]), float(sub.subheaders[0]['scale_factor']), raw.size)\n"
        "print(' '.join(str(int(a)) for a in raw.reshape(-1, order='F')))\n";
    int status = -1;
    const std::string out = ecatio_test::run_python(script, &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream in(out);
    long long mn = 0;
    double scale = 0;
    int n = 0;
    in >> mn >> scale >> n;
    // A failed parse leaves n at 0 or sets it to 0, which would give an empty buffer and a loop
    // that checks nothing.
    ASSERT_GT(n, 0);

    MatrixFile m(matrix_open(path.c_str(), 1, 0));
    ASSERT_TRUE(m);
    // The buffer is sized by nibabel's count, so the reader's volume must have that many voxels;
    // its return value is compared with n.
    std::vector<float> values(static_cast<std::size_t>(n), -1.0f);
    ecat_image_subheader ih{};
    ASSERT_EQ(Read_Image_Ecat7(m.get(), &ih, values.data(), static_cast<int>(mn)), n);
    EXPECT_EQ(ih.scale_factor, static_cast<float>(scale));
    for (int i = 0; i < n; ++i) {
        int raw = 0;
        ASSERT_TRUE(in >> raw) << i;
        // Equality is exact, so the reader has to form the product in float, from the integer and
        // the scale already narrowed to float.
        EXPECT_EQ(values[i], static_cast<float>(raw) * ih.scale_factor) << i;
    }
}

}  // namespace
