// ecat copy: what the library reads from the copy is what it read from the
// original.
#include <algorithm>

#include "tool_fixtures.h"

using namespace ecat_tool_test;

namespace {

// Stored values and scale are kept apart, so a copy that rescaled the data would differ even if
// the products agreed.
struct Volume {
    std::vector<short> stored;
    float scale = 0;
    int start = 0, duration = 0;
};

// Reads the volumes in the library's order. A file that does not open gives an empty list, and a
// volume that cannot be read ends the list early; the caller notices both by the list's size. The
// unit is left alone when the open fails.
std::vector<Volume> read_volumes(const std::string &path, std::string *unit = nullptr) {
    std::vector<Volume> vols;
    uei *u = EcatOpen(path.c_str(), "r");
    if (u == nullptr) return vols;
    const std::size_t n = static_cast<std::size_t>(u->size.x) * u->size.y * u->size.z;
    for (int v = 0; v < u->size.t; ++v) {
        short *s = EcatReadVolume_S16(u, v);
        if (s == nullptr) break;
        // The read call takes the volume's position v, but scale and times are indexed through
        // sortlist. Using v for them would pair a volume with another one's scale when frames are
        // stored out of order.
        const int at = u->sortlist[v];
        // The values are copied into the vector before the library's malloc'd buffer is freed.
        vols.push_back({std::vector<short>(s, s + n), u->scale[at], u->time.start[at], u->time.duration[at]});
        std::free(s);
    }
    if (unit) *unit = u->unit;
    EcatClose(u);
    return vols;
}

// Float scales are compared exactly, because a copy has no reason to round them. An ASSERT in this
// helper leaves only the helper, so the calling test goes on after it.
void expect_same_volumes(const std::string &a, const std::string &b) {
    std::string unit_a, unit_b;
    const auto va = read_volumes(a, &unit_a), vb = read_volumes(b, &unit_b);
    // Without this, two files that both fail to open would count as equal.
    ASSERT_FALSE(va.empty());
    ASSERT_EQ(va.size(), vb.size());
    EXPECT_EQ(unit_a, unit_b);
    for (std::size_t v = 0; v < va.size(); ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(va[v].stored, vb[v].stored);
        EXPECT_EQ(va[v].scale, vb[v].scale);
        EXPECT_EQ(va[v].start, vb[v].start);
        EXPECT_EQ(va[v].duration, vb[v].duration);
    }
}

}  // namespace

TEST(EcatCopy, ImageVolumesKeepStoredValuesAndScales) {
    ecatio_test::TempDir tmp;
    const std::string image = tmp.file("frames.v");
    // Frames are written as 3, 1, 2, so the copy has to keep each scale and time with its own
    // volume when file order and frame order differ.
    write_image_fixture(image, 8, 6, 5, {3, 1, 2});
    const ToolRun r = run_ecat({"copy", image, tmp.file("copy.v")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Quiet on success when stderr is no terminal, and no library chatter.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    expect_same_volumes(image, tmp.file("copy.v"));
}

TEST(EcatCopy, ScannerFile) {
    ECAT_TOOL_TINYPET(tinypet);
    ecatio_test::TempDir tmp;
    const ToolRun r = run_ecat({"copy", tinypet, tmp.file("tiny.v")});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_volumes(tinypet, tmp.file("tiny.v"));
    // The main header comes from the original.
    ecat_matrix_file *mf = matrix_open(tmp.file("tiny.v").c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    EXPECT_STREQ(mf->mhptr->radiopharmaceutical, "FDG");
    EXPECT_EQ(mf->mhptr->system_type, 961);
    EXPECT_EQ(mf->mhptr->scan_start_time, 1290124615u);
    matrix_close(mf);
}

TEST(EcatCopy, SinogramSegmentBySegment) {
    ecatio_test::TempDir tmp;
    // Both storage orders are tried, and the copy must keep the order of its source. Reading the
    // segments alone might not reveal a change of order, so storage_order is checked as well.
    for (int order : {0, 1}) {
        SCOPED_TRACE(order);
        const std::string sino = tmp.file("sino.s"), copy = tmp.file("copy.s");
        write_sinogram_fixture(sino, 3, order);
        // The second round replaces the first round's copy.
        const ToolRun r = run_ecat({"copy", sino, copy, "--force"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");

        uesi *a = EcatSinoOpen(sino.c_str(), "r");
        uesi *b = EcatSinoOpen(copy.c_str(), "r");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->storage_order, order);
        EXPECT_EQ(std::string(b->radiopharmaceutical), "FDG");
        EXPECT_EQ(b->num_frames, 3);
        // Frames are numbered from 1 in the read calls, and every segment of every frame is
        // compared separately.
        for (int f = 1; f <= 3; ++f)
            for (int seg : sino_segments()) {
                SCOPED_TRACE(std::to_string(f) + "/" + std::to_string(seg));
                short *x = EcatSinoRead_S16(a, seg, 0, 1, f);
                short *y = EcatSinoRead_S16(b, seg, 0, 1, f);
                ASSERT_NE(y, nullptr);
                // The reader returns a bare pointer without a length, so the number of values has
                // to come from the fixture's geometry.
                const int n = sino_segment_values(seg);
                EXPECT_EQ(std::vector<short>(x, x + n), std::vector<short>(y, y + n));
                std::free(x);
                std::free(y);
            }
        // The loop ends with the shorter of the two subheader lists. Counting the pairs keeps an
        // empty or cut-off list from passing unnoticed.
        int frames = 0;
        for (const scan3DSub *m = b->scan3DSub_first, *o = a->scan3DSub_first; m && o; m = m->next, o = o->next) {
            EXPECT_EQ(m->frame_start_time, o->frame_start_time);
            EXPECT_EQ(m->prompts, o->prompts);
            ++frames;
        }
        EXPECT_EQ(frames, 3);
        EcatSinoClose(a);
        EcatSinoClose(b);
    }
}

TEST(EcatCopy, FloatSinogramStaysFloat) {
    ecatio_test::TempDir tmp;
    const std::string sino = tmp.file("float.s"), copy = tmp.file("copy.s");
    // The last argument asks for float data instead of 16-bit values.
    write_sinogram_fixture(sino, 2, 0, true);
    const ToolRun r = run_ecat({"copy", sino, copy});
    ASSERT_EQ(r.status, 0) << r.err;
    uesi *a = EcatSinoOpen(sino.c_str(), "r");
    uesi *b = EcatSinoOpen(copy.c_str(), "r");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->file_type, "Float3dSinogram");
    for (int f = 1; f <= 2; ++f)
        for (int seg : sino_segments()) {
            float *x = EcatSinoRead_FLOAT(a, seg, 0, 1, f);
            float *y = EcatSinoRead_FLOAT(b, seg, 0, 1, f);
            ASSERT_NE(y, nullptr);
            const int n = sino_segment_values(seg);
            EXPECT_EQ(std::vector<float>(x, x + n), std::vector<float>(y, y + n));
            // The quarter added to the value would be lost if the copy went through integers, and
            // checking it directly also proves that the source held fractions. The fixture counts
            // frames from 0, the reader from 1, hence f - 1.
            EXPECT_EQ(y[0], sino_value(f - 1, seg, 0) + 0.25f);
            std::free(x);
            std::free(y);
        }
    EcatSinoClose(a);
    EcatSinoClose(b);
}

// The copy's main header is the source's, byte for byte, but for what the
// copy itself decides: the version that wrote it, the file type, and the
// plane, frame, gate and bed counts, which describe the copy's directory.
TEST(EcatCopy, MainHeaderIsTheSourcesButForWhatTheCopyDecides) {
    ecatio_test::TempDir tmp;
    const std::string sino = tmp.file("sino.S");
    write_sinogram_fixture(sino, 2);
    // As scanners write it: no kind letter, and 1 gate for an ungated file.
    auto bytes = ecatio_test::read_bytes(sino);
    // All 14 bytes are cleared first, so the six after the eight letters stay zero and nothing of
    // the earlier text remains.
    std::memset(bytes.data(), 0, 14);
    std::memcpy(bytes.data(), "MATRIX72", 8);
    // The gate count is a big-endian 16-bit field: 0 * 256 + 1 gives 1.
    bytes[356] = 0;
    bytes[357] = 1;
    ecatio_test::write_bytes(sino, bytes);
    std::vector<std::string> sources = {sino};
    const std::string tinypet = ecatio_test::tinypet_path();
    // The scanner file joins in only when it is available; the patched sinogram is checked in any
    // case.
    if (!tinypet.empty()) sources.push_back(tinypet);

    for (const std::string &source : sources) {
        SCOPED_TRACE(source);
        const std::string copy = tmp.file(source == sino ? "copy.S" : "copy.v");
        const ToolRun r = run_ecat({"copy", source, copy});
        ASSERT_EQ(r.status, 0) << r.err;
        auto a = ecatio_test::read_bytes(source), b = ecatio_test::read_bytes(copy);
        ASSERT_GE(a.size(), 512u);
        ASSERT_GE(b.size(), 512u);
        // These are the 16-bit fields the copy decides for itself, zeroed on both sides. The other
        // 500 of the 512 header bytes must then match, including bytes 48 and 49 between the first
        // two fields.
        for (std::size_t at : {46, 47, 50, 51, 352, 353, 354, 355, 356, 357, 358, 359}) a[at] = b[at] = 0;
        EXPECT_TRUE(std::equal(a.begin(), a.begin() + 512, b.begin())) << "main header bytes differ";
        ecat_matrix_file *mf = matrix_open(copy.c_str(), 1, 0);
        ASSERT_NE(mf, nullptr);
        // The count is the number of frames present, not the highest frame number.
        EXPECT_EQ(mf->mhptr->num_frames, source == sino ? 2 : 1);  // tinypet's one matrix is frame 6
        EXPECT_EQ(mf->mhptr->num_gates, 1);
        matrix_close(mf);
    }
}
