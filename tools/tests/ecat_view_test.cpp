// ecat view: the PNG decodes, and the summary line tells which data it shows
// with the grey window the library's values give.
#include <cairo.h>

#include <algorithm>

#include "tool_fixtures.h"

using namespace ecat_tool_test;

namespace {

// Width and height of a PNG, or 0 x 0 when it does not decode.
std::pair<int, int> png_size(const std::string &path) {
    // On failure cairo hands back a surface in an error state rather than null, so the status
    // decides whether the size can be read, and the surface is destroyed on both paths.
    cairo_surface_t *s = cairo_image_surface_create_from_png(path.c_str());
    std::pair<int, int> size{0, 0};
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS)
        size = {cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
    cairo_surface_destroy(s);
    return size;
}

// Parses the first "black <lo> to white <hi>" in the output. A mismatch is recorded as a non-fatal
// failure and the caller still gets a pair, 0 for whatever was not parsed.
std::pair<float, float> window_said(const std::string &out) {
    float lo = 0, hi = 0;
    const std::size_t at = out.find("black ");
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "black %f to white %f", &lo, &hi) != 2)
        ADD_FAILURE() << "no grey window in: " << out;
    return {lo, hi};
}

}  // namespace

TEST(EcatView, VolumeByPositionOrByFrameNumber) {
#if !ECAT_TOOL_HAVE_CAIRO
    GTEST_SKIP() << "built without cairo";
#endif
    ecatio_test::TempDir tmp;
    const std::string image = tmp.file("frames.v");
    // Frames written out of order: the second volume in time is frame 2.
    write_image_fixture(image, 20, 12, 5, {3, 1, 2});
    uei *u = EcatOpen(image.c_str(), "r");
    ASSERT_NE(u, nullptr);
    // The library counts volumes from 0 in time order, so index 1 is what the tool calls volume 2.
    // Frames 3, 1, 2 in the file give the sortlist {1, 2, 0}, and position 2 holds frame 2.
    float *vol = EcatReadVolume_FLOAT(u, 1);
    ASSERT_NE(vol, nullptr);
    const auto mm = std::minmax_element(vol, vol + 20 * 12 * 5);
    // Copies the two values, since the iterators point into vol, which is freed next. The fixture
    // gave frame 2 values from 1970 to 2070: (i * 7) % 101 reaches both 0 and 100 within the 1200
    // voxels.
    const std::pair<float, float> expected{*mm.first, *mm.second};
    std::free(vol);
    EcatClose(u);

    for (const std::vector<std::string> &choice :
         {std::vector<std::string>{"--frame", "2"}, std::vector<std::string>{"--frame-number", "2"}}) {
        SCOPED_TRACE(choice[0]);
        // Both passes write the same v.png, hence --force.
        std::vector<std::string> args = {"view", image, "-o", tmp.file("v.png"), "--force"};
        args.insert(args.end(), choice.begin(), choice.end());
        const ToolRun r = run_ecat(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("volume 2 of 3 (frame 2)"), std::string::npos) << r.out;
        EXPECT_EQ(window_said(r.out), expected);
        const auto size = png_size(tmp.file("v.png"));
        EXPECT_NE(r.out.find(std::to_string(size.first) + " x " + std::to_string(size.second) + " pixels"),
                  std::string::npos)
            << r.out;
    }
    const ToolRun missing = run_ecat({"view", image, "--frame-number", "7", "-o", tmp.file("w.png")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("frame number 7 is not in"), std::string::npos) << missing.err;
}

TEST(EcatView, ScannerFile) {
#if !ECAT_TOOL_HAVE_CAIRO
    GTEST_SKIP() << "built without cairo";
#endif
    // Declares tinypet, or leaves the test when the file is not available.
    ECAT_TOOL_TINYPET(tinypet);
    ecatio_test::TempDir tmp;
    const ToolRun r = run_ecat({"view", tinypet, "-o", tmp.file("t.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(png_size(tmp.file("t.png")).first, 0);
    // Its orientation code is 8 (unknown): the axes keep their stored sense.
    EXPECT_NE(r.out.find("volume 1 of 1 (frame 6), unit Labels"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("voxel axes towards RAS"), std::string::npos) << r.out;
}

TEST(EcatView, SinogramSegmentMosaic) {
#if !ECAT_TOOL_HAVE_CAIRO
    GTEST_SKIP() << "built without cairo";
#endif
    ecatio_test::TempDir tmp;
    const std::string sino = tmp.file("sino.s");
    write_sinogram_fixture(sino, 2);
    for (int segment : {0, -1, 2}) {
        SCOPED_TRACE(segment);
        const ToolRun r = run_ecat(
            {"view", sino, "--segment", std::to_string(segment), "--frame", "2", "-o", tmp.file("s.png"), "--force"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(png_size(tmp.file("s.png")).first, 0);
        // sino_value counts frames from 0, so --frame 2 is index 1 here.
        const short lo = sino_value(1, segment, 0);
        // i % 53 peaks at i = 52, unless the segment is shorter. Segment 0 has 120 values and
        // spans 620 to 672; segment 2 has only 24, so it ends at i = 23 and spans 740 to 763.
        const short hi = sino_value(1, segment, std::min(sino_segment_values(segment) - 1, 52));
        EXPECT_EQ(window_said(r.out), std::make_pair(float(lo), float(hi)));
    }
}
