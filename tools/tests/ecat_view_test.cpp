// ecat view: the PNG decodes, with the size the layout promises.
#include <png.h>

#include <algorithm>

#include "tool_fixtures.h"

using namespace ecat_tool_test;

namespace {

struct Decoded {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<unsigned char> grey;
    unsigned char at(int x, int y) const { return grey[static_cast<std::size_t>(y) * width + x]; }
};

Decoded decode_png(const std::string &path) {
    Decoded d;
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return d;
    img.format = PNG_FORMAT_GRAY;
    d.grey.resize(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, d.grey.data(), 0, nullptr)) return d;
    d.ok = true;
    d.width = static_cast<int>(img.width);
    d.height = static_cast<int>(img.height);
    return d;
}

// The layout: transverse, coronal, sagittal with 4-pixel gaps, 6 pixels
// before a 12-pixel bar; planes stretched by vz / vx; small pictures zoomed.
int zoom(int h) { return std::clamp((256 + h - 1) / h, 1, 8); }

}  // namespace

TEST(EcatView, VolumeSlicesHaveTheLaidOutSize) {
#if !ECAT_TOOL_HAVE_PNG
    GTEST_SKIP() << "built without libpng";
#endif
    ecatio_test::TempDir tmp;
    const std::string image = tmp.file("frames.v");
    // 3 mm planes at 2 mm pixels: 5 planes become 8 rows (7.5 rounded).
    write_image_fixture(image, 20, 12, 5, {1, 2});
    const ToolRun r = run_ecat({"view", image, "--frame", "2", "-o", tmp.file("v.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Decoded d = decode_png(tmp.file("v.png"));
    ASSERT_TRUE(d.ok);
    const int h = std::max(12, 8), z = zoom(h);
    EXPECT_EQ(d.width, (20 + 4 + 20 + 4 + 12 + 6 + 12) * z);
    EXPECT_EQ(d.height, h * z);
    // The bar runs from white at the top to black at the bottom.
    EXPECT_EQ(d.at(d.width - 1, 0), 255);
    EXPECT_EQ(d.at(d.width - 1, d.height - 1), 0);
    EXPECT_NE(r.out.find("volume 2 of 2"), std::string::npos) << r.out;
    // The grey window is the volume's range as the library reads it.
    uei *u = EcatOpen(image.c_str(), "r");
    ASSERT_NE(u, nullptr);
    float *vol = EcatReadVolume_FLOAT(u, 1);
    ASSERT_NE(vol, nullptr);
    const auto mm = std::minmax_element(vol, vol + 20 * 12 * 5);
    float lo = 0, hi = 0;
    const std::size_t at = r.out.find("black ");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "black %f to white %f", &lo, &hi), 2) << r.out;
    EXPECT_EQ(lo, *mm.first);
    EXPECT_EQ(hi, *mm.second);
    EXPECT_NEAR(hi, 2070.0f, 0.1f);
    std::free(vol);
    EcatClose(u);
}

TEST(EcatView, ScannerFile) {
#if !ECAT_TOOL_HAVE_PNG
    GTEST_SKIP() << "built without libpng";
#endif
    ECAT_TOOL_TINYPET(tinypet);
    ecatio_test::TempDir tmp;
    const ToolRun r = run_ecat({"view", tinypet, "-o", tmp.file("t.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Decoded d = decode_png(tmp.file("t.png"));
    ASSERT_TRUE(d.ok);
    // 10 x 10 x 3 voxels of 2.2 x 2.2 x 3.125 mm: 3 planes become 4 rows.
    EXPECT_EQ(d.width, (10 + 4 + 10 + 4 + 10 + 6 + 12) * zoom(10));
    EXPECT_EQ(d.height, 10 * zoom(10));
}

TEST(EcatView, SinogramSegmentMosaic) {
#if !ECAT_TOOL_HAVE_PNG
    GTEST_SKIP() << "built without libpng";
#endif
    ecatio_test::TempDir tmp;
    const std::string sino = tmp.file("sino.s");
    write_sinogram_fixture(sino, 2);
    struct Case {
        int segment, planes;
    };
    for (const Case c : {Case{0, 5}, Case{-1, 3}, Case{2, 1}}) {
        SCOPED_TRACE(c.segment);
        const ToolRun r = run_ecat({"view", sino, "--segment", std::to_string(c.segment), "--frame", "2", "-o",
                                tmp.file("s.png")});
        ASSERT_EQ(r.status, 0) << r.err;
        const Decoded d = decode_png(tmp.file("s.png"));
        ASSERT_TRUE(d.ok);
        const int cols = c.planes == 5 ? 3 : c.planes == 3 ? 2 : 1;
        const int rows = (c.planes + cols - 1) / cols;
        const int h = rows * sino_angles + (rows - 1) * 4;
        EXPECT_EQ(d.width, (cols * sino_bins + (cols - 1) * 4 + 6 + 12) * zoom(h));
        EXPECT_EQ(d.height, h * zoom(h));
        const short lo = sino_value(1, c.segment, 0);
        const short hi = sino_value(1, c.segment, std::min(sino_segment_values(c.segment) - 1, 52));
        EXPECT_NE(r.out.find("black " + std::to_string(lo) + " to white " + std::to_string(hi)),
                  std::string::npos)
            << r.out;
    }
}
