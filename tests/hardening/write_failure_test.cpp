// No write that failed is reported as a success. Each test writes in a child
// process whose file-size limit lets the first matrix in and stops a later
// one: the call that hits the limit must return its failure value with a
// message, and what was written before it must read back intact.
//
// Two sizes of matrix per writer: one larger than any stdio buffer, where
// fwrite itself comes back short, and one that fits in the buffer, where the
// failure only shows when the stream is flushed, sought or closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ecatio.h"
#include "hardening/child_process.h"
#include "hardening/sample_files.h"
#include "support/test_support.h"

namespace {

using namespace ecatio_samples;
using ecatio_child::Checks;
using ecatio_test::TempDir;

// Spells out how the child ended, for use as an assertion message. The exit status is read only
// when the child exited; otherwise the signal number is shown. The signal branch matters here
// because, on POSIX, a write past the file-size limit raises SIGXFSZ, whose default action kills
// the process. The child's own output follows, and it carries the text of the checks that ran
// inside it.
std::string report(const ecatio_child::Result &r) {
    return "child " +
           std::string(r.exited ? "exited " + std::to_string(r.status)
                                : "killed by signal " + std::to_string(r.signal)) +
           ", output:\n" + r.output;
}

// A substring test rather than equality, because the child's output mixes library messages with
// its own and the library messages go on with details such as the file name.
bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Image volumes through the record.

struct VolumeCase {
    // Becomes the suffix of the generated test name, so it may hold only letters, digits and
    // underscores and must differ between cases.
    const char *name;
    int x, y, z;
    bool floats;
    // Added to the file's size after volume 0 to form an absolute limit. It must stay smaller than
    // what volume 1 needs, or the second write would fit and the test would fail.
    off_t room;  // bytes the limit leaves beyond the file after volume 0
    const char *message;
};

// The fixture holds no state; the parameter supplies the geometry, the voxel type and the position
// of the cut.
class VolumeWriteFailure : public testing::TestWithParam<VolumeCase> {};

// The child writes volume 0 freely, lowers the limit and tries volume 1; the parent then reopens
// the file with no limit of its own. Keeping the limit in the child matters because it applies to
// a whole process and would otherwise bind the tests that run later.
TEST_P(VolumeWriteFailure, LaterVolumeFailsEarlierOneSurvives) {
    const VolumeCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("limited.v");
    ImageSpec shape;
    shape.x = c.x;
    shape.y = c.y;
    shape.z = c.z;
    shape.t = 2;
    // The cast comes first so that the whole product is computed in size_t, not in int.
    const std::size_t n = static_cast<std::size_t>(c.x) * c.y * c.z;

    // The value returned by the lambda is the child's exit status. A failed gtest assertion in the
    // child would not reach the parent, so conditions there go through Checks, and 2 marks an open
    // that failed before any check ran.
    auto r = ecatio_child::run([&] {
        Checks ck;
        uei *u = EcatOpen(path.c_str(), "w");
        if (u == nullptr) return 2;
        describe_image(u, shape);
        std::vector<short> v0 = block_padded_volume(n, 0);
        ck.expect(EcatWriteVolume_S16(u, v0.data(), 0) == 1, "volume 0 written");
        // Set after volume 0 has been written, since the limit is measured from the size the file
        // has on disk at that moment. Set earlier, it could stop volume 0 itself, which has to
        // survive.
        ck.expect(ecatio_child::limit_file_size(ecatio_child::size_of(path) + c.room), "limit set");
        int rc;
        if (c.floats) {
            std::vector<float> f(n);
            for (std::size_t i = 0; i < n; ++i) f[i] = sample_value(i, 1);
            rc = EcatWriteVolume_FLOAT(u, f.data(), 1);
        } else {
            std::vector<short> v1 = block_padded_volume(n, 1);
            rc = EcatWriteVolume_S16(u, v1.data(), 1);
        }
        // The result is checked before EcatClose, so the failure has to come out of the write call
        // itself. Data that would fit in a stdio buffer must therefore be pushed to the file
        // before the call returns.
        ck.expect(rc == 0, "the volume beyond the limit is reported as failed, got " + std::to_string(rc));
        ck.expect(EcatClose(u) == 1, "the main header still fits, so EcatClose succeeds");
        return ck.status();
    });
    ASSERT_TRUE(r.exited && r.status == 0) << report(r);
    EXPECT_TRUE(contains(r.output, c.message)) << report(r);

    // Volume 0 through the toolbox reader (the disk-full sweep reads back
    // through the record).
    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(m, nullptr);
    ecat_image_subheader ih{};
    std::vector<float> got(n);
    ASSERT_EQ(Read_Image_Ecat7(m, &ih, got.data(), mat_numcod(1, 1, 1, 0, 0)), static_cast<int>(n));
    // The toolbox reader returns scaled floats, so the stored sample is multiplied by the scale of
    // volume 0. The comparison is exact, and the loop stops at the first voxel that differs.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], sample_value(i, 0) * sample_scale(shape, 0)) << "at " << i;
    matrix_close(m);
}

// The large volume has 64 * 64 * 16 = 65536 voxels, 131072 bytes as 16-bit values, against 8192
// bytes of room. The small one has 16 * 8 * 4 = 512 voxels, 1024 bytes. With 512 + 100 bytes of
// room the 512-byte subheader fits and the data is cut after 100 bytes; with 100 bytes of room the
// subheader itself is cut.
INSTANTIATE_TEST_SUITE_P(
    Limits, VolumeWriteFailure,
    testing::Values(VolumeCase{"S16_large", 64, 64, 16, false, 8192, " EcatWriteVolume_S16> !!! "},
                    VolumeCase{"S16_small_data_cut", 16, 8, 4, false, 512 + 100, " EcatWriteVolume_S16> !!! "},
                    VolumeCase{"S16_small_subheader_cut", 16, 8, 4, false, 100, " EcatWriteVolume_S16> !!! "},
                    VolumeCase{"FLOAT_large", 64, 64, 16, true, 8192,
                               " EcatWriteVolume_Float > !!! Error: can not write data to "},
                    VolumeCase{"FLOAT_small", 16, 8, 4, true, 512 + 100,
                               " EcatWriteVolume_Float > !!! Error: can not write data to "}),
    [](const testing::TestParamInfo<VolumeCase> &i) { return std::string(i.param.name); });

// EcatClose rewrites the main header, which lies below every sensible limit;
// under a limit of a few hundred bytes even that write falls short.
TEST(CloseWriteFailure, MainHeaderThatDoesNotReachTheFileFailsTheClose) {
    // The record is opened and its volumes are written in the parent, so parent and child start
    // from the same state and the close is the one step that runs under the limit.
    TempDir dir;
    const std::string path = dir.file("closing.v");
    ImageSpec shape;
    uei *u = open_written_image(path, shape);
    ASSERT_NE(u, nullptr);

    // The child owns a copy of the record and closes it under the limit.
    auto r = ecatio_child::run([&] {
        Checks ck;
        // The main header takes 512 bytes, so 200 cuts it partway. The file is already longer than
        // that; lowering the limit does not shorten it, it only refuses writes at or beyond offset
        // 200.
        ck.expect(ecatio_child::limit_file_size(200), "limit set");
        const int rc = EcatClose(u);
        ck.expect(rc == 0, "EcatClose under a 200-byte limit fails, got " + std::to_string(rc));
        return ck.status();
    });
    ASSERT_TRUE(r.exited && r.status == 0) << report(r);
    EXPECT_TRUE(contains(r.output, " EcatClose> !!! Error: ")) << report(r);

    // Without the limit the same close succeeds and the volumes are there.
    ASSERT_EQ(EcatClose(u), 1);
    uei *in = EcatOpen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->size.t, shape.t);
    const std::size_t n = static_cast<std::size_t>(shape.x) * shape.y * shape.z;
    for (int v = 0; v < shape.t; ++v) {
        short *got = EcatReadVolume_S16(in, v);
        ASSERT_NE(got, nullptr);
        // Compared without a scale factor, unlike the toolbox read above: the 16-bit reader hands
        // back the stored integers.
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got[i], sample_value(i, v));
        // The volume comes back in memory that the caller owns, so it is freed on each pass.
        std::free(got);
    }
    EcatClose(in);
}

// ---------------------------------------------------------------------------
// Sinogram segments through the record.

struct SinoCase {
    const char *name;
    int r, a;
    // Plane counts by segment group, with segment 0 first. The list fixes the size of a matrix: 6
    // * 4 * (4 + 4 + 2) = 240 values in the small cases.
    std::vector<short> planes;
    bool floats;
    off_t room;
};

class SinoWriteFailure : public testing::TestWithParam<SinoCase> {};

// Frame 0 is written whole, with all its segments, before the limit is set. The child then tries
// the first segment of frame 1, which has no matrix yet, so subheader and data both have to go
// beyond the old end of the file.
TEST_P(SinoWriteFailure, NewMatrixBeyondTheLimitFailsEarlierFrameSurvives) {
    const SinoCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("limited.s");
    SinoSpec shape;
    shape.r = c.r;
    shape.a = c.a;
    shape.planes = c.planes;
    shape.frames = 2;
    shape.floats = c.floats;

    auto r = ecatio_child::run([&] {
        Checks ck;
        uesi *u = open_sino_for_writing(path, shape);
        if (u == nullptr) return 2;
        ck.expect(write_sino_frame(u, shape, 0), "frame 0 written");
        ck.expect(ecatio_child::limit_file_size(ecatio_child::size_of(path) + c.room), "limit set");
        std::vector<short> seg = sino_segment_data(shape, 0, 1);
        int rc;
        if (c.floats) {
            // Both variants send the same numbers, since the floats are converted from the 16-bit
            // samples. This lets the read-back use a single set of wanted values.
            std::vector<float> f(seg.begin(), seg.end());
            rc = EcatWriteSino_FLOAT(u, f.data(), 0, 0, 0, 1);
        } else {
            rc = EcatWriteSino_S16(u, seg.data(), 0, 0, 0, 1);
        }
        ck.expect(rc == 0, "the matrix beyond the limit is reported as failed, got " + std::to_string(rc));
        // Releases the record only after the result has been checked; the verdict does not depend
        // on anything that happens here.
        EcatSinoFree(u);
        return ck.status();
    });
    ASSERT_TRUE(r.exited && r.status == 0) << report(r);
    // The float cases expect this same text, so a failure of EcatWriteSino_FLOAT is reported under
    // the name of the 16-bit writer.
    EXPECT_TRUE(contains(r.output, " EcatWriteSino_S16> !!! error writting matrix ")) << report(r);

    // Frame 0 is read through the toolbox (the disk-full sweep reads back
    // through the record).
    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(m, nullptr);
    // Segments are read one at a time from the single matrix of frame 0, so damage to any of them
    // shows up with its segment number.
    for (int seg : segments_of(shape.planes)) {
        std::vector<short> want = sino_segment_data(shape, seg, 0);
        ecat_scan3d_subheader sh{};
        int n;
        if (c.floats) {
            std::vector<float> got(want.size());
            n = Read_Scan3D_Ecat7_FLOAT(m, &sh, got.data(), mat_numcod(1, 1, 1, 0, 0), seg);
            ASSERT_EQ(n, static_cast<int>(want.size())) << "segment " << seg;
            // Exact equality is sound here because a float represents every 16-bit integer without
            // rounding.
            for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]);
        } else {
            std::vector<short> got(want.size());
            n = Read_Scan3D_Ecat7(m, &sh, got.data(), mat_numcod(1, 1, 1, 0, 0), seg);
            ASSERT_EQ(n, static_cast<int>(want.size())) << "segment " << seg;
            EXPECT_EQ(got, want) << "segment " << seg;
        }
    }
    matrix_close(m);
}

// In the small cases segment 0 has 6 * 4 * 4 = 96 values, 192 bytes as 16-bit data. Room for 1024
// + 100 bytes takes the 1024-byte subheader and stops inside that data, while 300 bytes stops
// inside the subheader. The large segment 0 has 32 * 24 * 8 = 6144 values, 12288 bytes as 16-bit
// data, against 4096 bytes of room.
INSTANTIATE_TEST_SUITE_P(Limits, SinoWriteFailure,
                         testing::Values(SinoCase{"S16_large", 32, 24, {8, 6, 4}, false, 4096},
                                         SinoCase{"S16_small", 6, 4, {4, 4, 2}, false, 1024 + 100},
                                         SinoCase{"S16_subheader_cut", 6, 4, {4, 4, 2}, false, 300},
                                         SinoCase{"FLOAT_large", 32, 24, {8, 6, 4}, true, 4096},
                                         SinoCase{"FLOAT_small", 6, 4, {4, 4, 2}, true, 1024 + 100}),
                         [](const testing::TestParamInfo<SinoCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Toolbox writers on a handle the caller holds.

struct ToolboxCase {
    // One writer at one size. The two callbacks hide the differences in subheader type, value type
    // and segment handling, so a single test body serves all the writers.
    const char *name;
    // Goes into the main header when the file is created, and has to suit the writer: the table
    // pairs 11 with 16-bit sinograms, 14 with float ones, 3 with attenuation and 7 with images.
    short file_type;
    bool large;
    const char *message;
    // Writes matrix `which` (1 or 2) through the writer under test; returns
    // its result and the value count it should report.
    std::function<int(ecat_matrix_file *, int which, bool large, int *expected)> write;
    // Checks that matrix 1 reads back as written.
    std::function<bool(ecat_matrix_file *, bool large)> read_back;
};

struct Geometry {
    int r, a;
    std::vector<short> planes;
    // Number of values in a whole matrix, which is what the full writers take and should report.
    std::size_t total() const {
        std::size_t t = 0;
        for (short p : planes) t += static_cast<std::size_t>(r) * a * p;
        return t;
    }
    // Number of values in segment 0, which the single-segment writers take and the read-backs
    // compare. It needs at least one entry in planes.
    std::size_t seg0() const { return static_cast<std::size_t>(r) * a * planes[0]; }
};

// Large gives 48 * 32 * 8 = 12288 values in segment 0 and 27648 in all; small gives 96 and 240.
// Writers and read-backs both call this, so their sizes cannot drift apart.
Geometry geometry(bool large) { return large ? Geometry{48, 32, {8, 6, 4}} : Geometry{6, 4, {4, 4, 2}}; }

ecat_scan3d_subheader scan3d(const Geometry &g) { return scan3d_subheader(g.r, g.a, g.planes); }

// Value i depends on i and which, not on n, so a shorter vector is a prefix of a longer one. The
// read-backs of the full writers rely on this.
std::vector<short> shorts(std::size_t n, int which) {
    std::vector<short> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = sample_value(i, which);
    return v;
}

template <typename T>
std::vector<T> as(const std::vector<short> &v) {
    return std::vector<T>(v.begin(), v.end());
}

int image_side(bool large) { return large ? 96 : 12; }

// Builds the table: seven writers, each at both sizes, so 14 cases. Writers put matrix `which` in
// frame `which`, and the read-backs look at frame 1, the one that must survive.
std::vector<ToolboxCase> toolbox_cases() {
    std::vector<ToolboxCase> out;
    // Makes the read-back for the sinogram writers. The flags are captured by value because the
    // returned function outlives this call. It reads segment 0 and requires both the right count
    // and the right values.
    auto scan_read = [](bool floats, bool whole) {
        return [=](ecat_matrix_file *m, bool large) {
            Geometry g = geometry(large);
            ecat_scan3d_subheader sh{};
            std::vector<short> want = shorts(whole ? g.total() : g.seg0(), 1);
            // After a full write the samples run through all segments, with segment 0 in front, so
            // the list is cut to that part: from 240 values to 96 in the small case. After a
            // single-segment write the size already matches.
            want.resize(g.seg0());
            if (floats) {
                std::vector<float> got(g.seg0());
                return Read_Scan3D_Ecat7_FLOAT(m, &sh, got.data(), mat_numcod(1, 1, 1, 0, 0), 0) ==
                           static_cast<int>(g.seg0()) &&
                       got == as<float>(want);
            }
            std::vector<short> got(g.seg0());
            return Read_Scan3D_Ecat7(m, &sh, got.data(), mat_numcod(1, 1, 1, 0, 0), 0) == static_cast<int>(g.seg0()) &&
                   got == want;
        };
    };
    // The counterpart for attenuation. It needs no flag for the value type, since the data is read
    // as floats in either case.
    auto atten_read = [](bool whole) {
        return [=](ecat_matrix_file *m, bool large) {
            Geometry g = geometry(large);
            ecat_attn_subheader ah{};
            std::vector<float> want = as<float>(shorts(whole ? g.total() : g.seg0(), 1));
            want.resize(g.seg0());
            std::vector<float> got(g.seg0());
            return Read_Atten_Ecat7(m, &ah, got.data(), mat_numcod(1, 1, 1, 0, 0), 0) == static_cast<int>(g.seg0()) &&
                   got == want;
        };
    };
    for (bool large : {true, false}) {
        out.push_back({"Write_Scan3D_Ecat7_S16", 11, large, " Write_Scan3D_Ecat7> !!! ",
                       [](ecat_matrix_file *m, int which, bool lg, int *expected) {
                           Geometry g = geometry(lg);
                           ecat_scan3d_subheader sh = scan3d(g);
                           std::vector<short> v = shorts(g.seg0(), which);
                           *expected = static_cast<int>(v.size());
                           return Write_Scan3D_Ecat7_S16(m, &sh, v.data(), mat_numcod(which, 1, 1, 0, 0), 0);
                       },
                       scan_read(false, false)});
        out.push_back({"Write_Scan3D_Ecat7_FLOAT", 14, large, " Write_Scan3D_Ecat7> !!! ",
                       [](ecat_matrix_file *m, int which, bool lg, int *expected) {
                           Geometry g = geometry(lg);
                           ecat_scan3d_subheader sh = scan3d(g);
                           std::vector<float> v = as<float>(shorts(g.seg0(), which));
                           *expected = static_cast<int>(v.size());
                           return Write_Scan3D_Ecat7_FLOAT(m, &sh, v.data(), mat_numcod(which, 1, 1, 0, 0), 0);
                       },
                       scan_read(true, false)});
        // Takes all segments in one buffer and no segment argument, so the expected count is
        // total() rather than seg0().
        out.push_back({"Write_Full_Scan3D_Ecat7_S16", 11, large, " Write_Full_Scan3D_Ecat7> !!! ",
                       [](ecat_matrix_file *m, int which, bool lg, int *expected) {
                           Geometry g = geometry(lg);
                           ecat_scan3d_subheader sh = scan3d(g);
                           std::vector<short> v = shorts(g.total(), which);
                           *expected = static_cast<int>(v.size());
                           return Write_Full_Scan3D_Ecat7_S16(m, &sh, v.data(), mat_numcod(which, 1, 1, 0, 0));
                       },
                       scan_read(false, true)});
        out.push_back({"Write_Full_Scan3D_Ecat7_FLOAT", 14, large, " Write_Full_Scan3D_Ecat7> !!! ",
                       [](ecat_matrix_file *m, int which, bool lg, int *expected) {
                           Geometry g = geometry(lg);
                           ecat_scan3d_subheader sh = scan3d(g);
                           std::vector<float> v = as<float>(shorts(g.total(), which));
                           *expected = static_cast<int>(v.size());
                           return Write_Full_Scan3D_Ecat7_FLOAT(m, &sh, v.data(), mat_numcod(which, 1, 1, 0, 0));
                       },
                       scan_read(true, true)});
        out.push_back({"Write_Atten_Ecat7", 3, large, " Write_Atten_Ecat7> !!! ",
                       [](ecat_matrix_file *m, int which, bool lg, int *expected) {
                           Geometry g = geometry(lg);
                           ecat_attn_subheader ah = attn_subheader(g.r, g.a, g.planes);
                           std::vector<float> v = as<float>(shorts(g.seg0(), which));
                           *expected = static_cast<int>(v.size());
                           return Write_Atten_Ecat7(m, &ah, v.data(), mat_numcod(which, 1, 1, 0, 0), 0);
                       },
                       atten_read(false)});
        out.push_back({"Write_Full_Atten_Ecat7", 3, large, " Write_Full_Atten_Ecat7> !!! ",
                       [](ecat_matrix_file *m, int which, bool lg, int *expected) {
                           Geometry g = geometry(lg);
                           ecat_attn_subheader ah = attn_subheader(g.r, g.a, g.planes);
                           std::vector<float> v = as<float>(shorts(g.total(), which));
                           *expected = static_cast<int>(v.size());
                           return Write_Full_Atten_Ecat7(m, &ah, v.data(), mat_numcod(which, 1, 1, 0, 0));
                       },
                       atten_read(true)});
        // Images have no segments: the volume is side * side * 4, which is 36864 voxels large and
        // 576 small, and the read-back covers all of it.
        out.push_back({"Write_Image_Ecat7", 7, large, " Write_Image_Ecat7> !!! ",
                       [](ecat_matrix_file *m, int which, bool lg, int *expected) {
                           const int side = image_side(lg);
                           ecat_image_subheader ih = image_subheader(side, side, 4);
                           std::vector<float> v = as<float>(shorts(static_cast<std::size_t>(side) * side * 4, which));
                           *expected = static_cast<int>(v.size());
                           return Write_Image_Ecat7(m, &ih, v.data(), mat_numcod(which, 1, 1, 0, 0));
                       },
                       [](ecat_matrix_file *m, bool lg) {
                           const int side = image_side(lg);
                           const std::size_t n = static_cast<std::size_t>(side) * side * 4;
                           ecat_image_subheader ih{};
                           std::vector<float> got(n);
                           return Read_Image_Ecat7(m, &ih, got.data(), mat_numcod(1, 1, 1, 0, 0)) ==
                                      static_cast<int>(n) &&
                                  got == as<float>(shorts(n, 1));
                       }});
    }
    return out;
}

class ToolboxWriteFailure : public testing::TestWithParam<ToolboxCase> {};

TEST_P(ToolboxWriteFailure, SecondMatrixFailsFirstSurvives) {
    const ToolboxCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("limited.v");
    ecat_main_header mh = main_header(c.file_type);
    // The parent creates the file with just its main header and closes it, so the child can open
    // it for update and add both matrices itself.
    ecat_matrix_file *created = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(created, nullptr);
    matrix_close(created);

    auto r = ecatio_child::run([&] {
        Checks ck;
        ecat_matrix_file *m = matrix_open(path.c_str(), 3, 0);
        if (m == nullptr) return 2;
        int expected = 0;
        const int first = c.write(m, 1, c.large, &expected);
        ck.expect(first == expected, "matrix 1 written, got " + std::to_string(first));
        // Closing first puts all of matrix 1 into the file, so the size measured for the limit
        // includes it and nothing buffered is left to be written under the limit. The file is then
        // opened again for matrix 2.
        ck.expect(matrix_close(m) == 0, "matrix 1 closed");
        // Room for the subheader of matrix 2 and a little of its data.
        ck.expect(ecatio_child::limit_file_size(ecatio_child::size_of(path) + 1024 + 200), "limit set");
        m = matrix_open(path.c_str(), 3, 0);
        if (m == nullptr) return 3;
        const int second = c.write(m, 2, c.large, &expected);
        // These writers signal failure with -1, whereas the record functions above return 0. The
        // value put into `expected` by this second call is not used. The check comes before
        // matrix_close, so a failure that appeared only at the close would not satisfy it.
        ck.expect(second == -1, "matrix 2 beyond the limit is reported as failed, got " + std::to_string(second));
        matrix_close(m);
        return ck.status();
    });
    ASSERT_TRUE(r.exited && r.status == 0) << report(r);
    EXPECT_TRUE(contains(r.output, c.message)) << report(r);

    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(c.read_back(m, c.large)) << "matrix 1 no longer reads back";
    matrix_close(m);
}

// The size is appended because each writer name occurs twice in the table and gtest requires
// unique test names.
INSTANTIATE_TEST_SUITE_P(Writers, ToolboxWriteFailure, testing::ValuesIn(toolbox_cases()),
                         [](const testing::TestParamInfo<ToolboxCase> &i) {
                             return std::string(i.param.name) + (i.param.large ? "_large" : "_small");
                         });

}  // namespace
