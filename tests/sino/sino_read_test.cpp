// Reading one segment of one matrix from a hand-built sinogram file.

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "ecatio.h"
#include "sino/sino_fixture.h"
#include "support/test_support.h"

using namespace sino_test;
using ecatio_test::capture_stdout;
using ecatio_test::TempDir;

namespace {

// The message has no line end, and the test compares the whole output with it, so nothing may
// follow the refusal.
const char kSeriesRefusal[] = "EcatSinoRead : file can not be simultaneously multy bed, multi frame and multi data";

// R 3, A 4, planes [5, 6]: segment 0 holds values 0..59 of the matrix, +1
// the next 36 and -1 the 36 after those.
ecat_scan3d_subheader small_geometry(short data_type) { return geometry(3, 4, {5, 6}, data_type); }

// Widens shorts or floats to double, which is exact for both, so that results can be compared with
// Matrix::values directly.
template <typename T>
std::vector<double> as_doubles(const T *p, std::size_t n) {
    return std::vector<double>(p, p + n);
}

// Expected part of a matrix in storage order. The range from + n must lie within the values of the
// matrix.
std::vector<double> slice(const Matrix &m, std::size_t from, std::size_t n) {
    return std::vector<double>(m.values.begin() + static_cast<long>(from),
                               m.values.begin() + static_cast<long>(from + n));
}

// One file with four matrices, written anew for each test. Their ramps start at 0, 1000, 2000 and
// 3000 and are 132 values long, so they do not overlap and any value tells which matrix it came
// from.
class SinoReadTest : public testing::Test {
  protected:
    void SetUp() override {
        // Their addresses are frame 1, frame 3, frame 1 at bed 2, and gate 2 with frame 0. The
        // last one uses frame 0 because the series check refuses gate 2 together with frame 1.
        mats_ = {ramp_matrix(small_geometry(6), 1, 1, 0, 0), ramp_matrix(small_geometry(6), 3, 1, 0, 1000),
                 ramp_matrix(small_geometry(6), 1, 1, 2, 2000), ramp_matrix(small_geometry(6), 0, 2, 0, 3000)};
        path_ = dir_.file("multi.S");
        write_sinogram_file(path_, sinogram_main_header(11, 3), mats_);
    }
    TempDir dir_;
    std::string path_;
    std::vector<Matrix> mats_;
};

}  // namespace

TEST_F(SinoReadTest, SeriesCheckAndMatrixChoice) {
    struct Case {
        int bed, gate, frame;
        int matrix;  // index into mats_, -1: refused by the series check
    };
    // A request may step along one series. Bed 2 passes with gate 1 and frame 1, but gate 2 passes
    // with frame 0 and not with frame 1. The refused rows include addresses absent from the file,
    // so the check comes before the search.
    const Case cases[] = {
        {0, 1, 1, 0},  {0, 1, 3, 1},  {2, 1, 1, 2},  {0, 2, 0, 3},
        {2, 1, 3, -1}, {0, 2, 1, -1}, {1, 1, 2, -1}, {2, 2, 1, -1},
    };
    RecordNaming rec(path_);
    for (const Case &c : cases) {
        SCOPED_TRACE("bed " + std::to_string(c.bed) + " gate " + std::to_string(c.gate) + " frame " +
                     std::to_string(c.frame));
        short *got = nullptr;
        const std::string out = capture_stdout([&] { got = EcatSinoRead_S16(rec.u, 0, c.bed, c.gate, c.frame); });
        if (c.matrix < 0) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(out, kSeriesRefusal);
            continue;
        }
        ASSERT_NE(got, nullptr) << out;
        // Segment 0 has 5 planes of 3 x 4 values, hence 60.
        EXPECT_EQ(as_doubles(got, 60), slice(mats_[c.matrix], 0, 60));
        // The array belongs to the caller and is released with free.
        std::free(got);
    }
}

TEST_F(SinoReadTest, SegmentsHaveTheirOwnCountsAndPlaces) {
    RecordNaming rec(path_);
    struct Case {
        int segment;
        std::size_t from, count;
    };
    // Segments +1 and -1 share the second plane entry: 6 planes make 3 for each, so 3 * 12 = 36
    // values. Segment -1 therefore starts at 60 + 36 = 96.
    for (const Case &c : {Case{0, 0, 60}, Case{1, 60, 36}, Case{-1, 96, 36}}) {
        short *got = EcatSinoRead_S16(rec.u, c.segment, 0, 1, 3);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(as_doubles(got, c.count), slice(mats_[1], c.from, c.count));
        std::free(got);
    }
}

TEST_F(SinoReadTest, AbsentMatrixFailsWithTheCountMessage) {
    RecordNaming rec(path_);
    short *got = reinterpret_cast<short *>(1);
    // Frame 5 passes the series check but is not in the directory. With four matrices in the file,
    // the rule for a file with a single matrix does not apply.
    const std::string out = capture_stdout([&] { got = EcatSinoRead_S16(rec.u, 1, 0, 1, 5); });
    EXPECT_EQ(got, nullptr);
    EXPECT_NE(out.find(" Read_Scan3D_Ecat7> !!! Error: can not find matrix"), std::string::npos) << out;
    // The reader reports -1, and the count check sets it against the 36 values of segment +1. Both
    // messages are looked for within the output, as the text between them is not under test.
    EXPECT_NE(out.find(" EcatSinoRead>!!! Error: Read -1 bytes instead of 36 from " + path_ + ")\n"), std::string::npos)
        << out;
}

TEST(SinoRead, SingleMatrixAnswersEveryRequest) {
    TempDir dir;
    const std::string path = dir.file("single.S");
    const Matrix m = ramp_matrix(geometry(3, 4, {5, 6}, 5), 2, 1, 0, 11);
    write_sinogram_file(path, sinogram_main_header(14), {m});
    RecordNaming rec(path);
    // The one matrix is at frame 2, gate 1, bed 0, and no request names that address. Even so each
    // must return its data, because a file with a single matrix leaves no choice.
    const int requests[][3] = {{0, 1, 7}, {3, 1, 1}, {0, 5, 0}, {0, 1, 1}};
    for (const auto &r : requests) {
        float *got = EcatSinoRead_FLOAT(rec.u, -1, r[0], r[1], r[2]);
        ASSERT_NE(got, nullptr);
        // Segment -1 starts behind the 60 values of segment 0 and the 36 of segment +1.
        EXPECT_EQ(as_doubles(got, 36), slice(m, 96, 36));
        std::free(got);
    }
}

TEST(SinoRead, FileTypeDecidesWhichReaderMayRead) {
    TempDir dir;
    const std::string shorts = dir.file("short.S");
    const std::string floats = dir.file("float.S");
    const std::string image = dir.file("image.v");
    write_sinogram_file(shorts, sinogram_main_header(11), {ramp_matrix(small_geometry(6), 1, 1, 0, 0)});
    write_sinogram_file(floats, sinogram_main_header(14), {ramp_matrix(small_geometry(5), 1, 1, 0, 0)});
    write_sinogram_file(image, sinogram_main_header(7), {ramp_matrix(small_geometry(6), 1, 1, 0, 0)});
    const std::string missing = dir.file("missing.S");
    struct Case {
        std::string path;
        bool as_float;
        std::string out;
    };
    // Type 11 belongs to the short reader and type 14 to the float reader; a mismatch names the
    // type that was found. An image of type 7 fails earlier, with the same message as a missing
    // file.
    const Case cases[] = {
        {floats, false, " EcatSinoRead>!!! Error: '" + floats + "' is not a Short3dSinogram matrix file (14)\n"},
        {shorts, true, " EcatSinoRead>!!! Error: '" + shorts + "' is not a Float3dSinogram matrix file (11)\n"},
        {image, false, " EcatSinoRead>!!! Error: can not re-open " + image + "\n"},
        {image, true, " EcatSinoRead>!!! Error: can not re-open " + image + "\n"},
        {missing, true, " EcatSinoRead>!!! Error: can not re-open " + missing + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        RecordNaming rec(c.path);
        void *got = reinterpret_cast<void *>(1);
        const std::string out = capture_stdout([&] {
            // The casts give both readers one pointer type, so a single null check serves the two.
            got = c.as_float ? static_cast<void *>(EcatSinoRead_FLOAT(rec.u, 0, 0, 1, 1))
                             : static_cast<void *>(EcatSinoRead_S16(rec.u, 0, 0, 1, 1));
        });
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(out, c.out);
    }
}

// Segment numbers and geometries that the 64-entry plane list and the int
// count cannot hold are refused before anything is indexed or allocated; a
// segment the geometry gives no values goes to the matrix reader, which
// refuses it, and the count check reports the read.
TEST(SinoRead, HostileSegmentsAndGeometries) {
    TempDir dir;
    const std::string path = dir.file("hostile.S");
    // Both messages for a segment without values: the reader refuses it with -1, and the count
    // expected from the geometry is 0.
    const auto refused_by_reader = [&](int segment) {
        return " Read_Scan3D_Ecat7> !!! Error: unexpected segment requested (" + std::to_string(segment) +
               ")\n EcatSinoRead>!!! Error: Read -1 bytes instead of 0 from " + path + ")\n";
    };
    ecat_scan3d_subheader full = geometry(1, 2, {2});
    // With 64 entries in use the segments run from -63 to 63, so 64 and -64 are the first numbers
    // outside. INT_MIN is tried as well because its absolute value does not fit an int.
    for (short &p : full.num_z_elements) p = 2;  // all 64 groups in use
    // A negative R makes the product -3 * 4 * 5 = -60. The expected message shows it treated as a
    // segment of 0 values.
    ecat_scan3d_subheader negative = geometry(-3, 4, {5});
    // 32767 cubed is about 3.5e13, far above the int range, so the size must be refused and not
    // wrapped into a small allocation.
    ecat_scan3d_subheader huge = geometry(32767, 32767, {32767});
    struct Case {
        ecat_scan3d_subheader sh;
        int segment;
        std::string out;
    };
    const std::string unexpected = " EcatSinoRead>!!! Error: unexpected segment requested (";
    const Case cases[] = {
        {full, 64, unexpected + "64)\n"},
        {full, -64, unexpected + "-64)\n"},
        {full, INT_MIN, unexpected + std::to_string(INT_MIN) + ")\n"},
        {full, INT_MAX, unexpected + std::to_string(INT_MAX) + ")\n"},
        {geometry(3, 4, {5, 6}), 2, refused_by_reader(2)},
        {negative, 0, refused_by_reader(0)},
        {huge, 0, " EcatSinoRead>!!! error: cannot allocate outdata buffer\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.segment);
        Matrix m;
        m.sh = c.sh;  // subheader only: none of these may reach the data
        write_sinogram_file(path, sinogram_main_header(11), {m});
        RecordNaming rec(path);
        short *got = reinterpret_cast<short *>(1);
        EXPECT_EQ(capture_stdout([&] { got = EcatSinoRead_S16(rec.u, c.segment, 0, 1, 1); }), c.out);
        EXPECT_EQ(got, nullptr);
    }
}

// The array is sized from the first matrix; a later matrix whose own header
// gives the segment more values must fail the count check without the
// reader writing past the array (the sanitizer build watches) and without
// reserving memory for values the file cannot hold.
TEST(SinoRead, MatrixDisagreeingWithTheFirstFailsTheCountCheck) {
    TempDir dir;
    const std::string path = dir.file("disagree.S");
    Matrix beyond_32_bits, beyond_the_file;  // headers only, followed by other matrices' bytes
    beyond_32_bits.frame = 4;
    // Three planes of 32767 x 32767 are 3221028867 values, too many for an int, and 6442057734
    // bytes, too many for 32 bits.
    beyond_32_bits.sh = geometry(32767, 32767, {3});
    beyond_the_file.frame = 5;
    // Two planes are 2147352578 values, just below the largest int, 2147483647. The number itself
    // fits, so this one has to be refused because the file cannot hold the data.
    beyond_the_file.sh = geometry(32767, 32767, {2});
    // The first matrix sets the expected 60 and 36 values. At frame 2 segment +1 has 20 planes,
    // 240 values; at frame 3 it has one plane, 12 values. So the test covers both a larger and a
    // smaller segment.
    std::vector<Matrix> mats = {ramp_matrix(geometry(3, 4, {5, 6}), 1, 1, 0, 0), beyond_32_bits, beyond_the_file,
                                ramp_matrix(geometry(3, 4, {5, 40}), 2, 1, 0, 0),
                                ramp_matrix(geometry(3, 4, {5, 2}), 3, 1, 0, 0)};
    write_sinogram_file(path, sinogram_main_header(11, 5), mats);
    RecordNaming rec(path);
    const auto cannot_read = [&](int frame) {
        return " Read_Scan3D_Ecat7> !!! Error: can not read matrix " + std::to_string(ecat7_matnum(frame, 1, 1, 0, 0)) +
               " in " + path + "\n";
    };
    struct Case {
        int frame, segment, got, count;
        std::string reader_says;
    };
    // Frames 2 and 3 are read and fail the count check alone. Frames 4 and 5 are refused by the
    // reader first, which gives a message of its own and a count of -1.
    for (const Case &c : {Case{2, 1, 240, 36, ""}, Case{3, 1, 12, 36, ""}, Case{4, 0, -1, 60, cannot_read(4)},
                          Case{5, 0, -1, 60, cannot_read(5)}}) {
        SCOPED_TRACE(c.frame);
        short *got = reinterpret_cast<short *>(1);
        const std::string out = capture_stdout([&] { got = EcatSinoRead_S16(rec.u, c.segment, 0, 1, c.frame); });
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(out, c.reader_says + " EcatSinoRead>!!! Error: Read " + std::to_string(c.got) + " bytes instead of " +
                           std::to_string(c.count) + " from " + path + ")\n");
    }
}

// The reads into a caller's array answer every request as the allocating
// reads do, values and messages alike, and never write past the array: a
// matrix claiming more values than the first one gives fails as it does
// there. Values beyond the segment stay as the caller left them.
template <typename T, typename Alloc, typename Into>
void expect_into_matches(const std::string &path, const std::vector<std::array<int, 4>> &requests, Alloc alloc,
                         Into into) {
    RecordNaming rec(path);
    for (const auto &q : requests) {
        SCOPED_TRACE("segment " + std::to_string(q[0]) + " frame " + std::to_string(q[3]));
        T *want = nullptr;
        // A request is segment, bed, gate, frame, in the order of the parameters. The allocating
        // read runs first and its result and output become the expectation.
        const std::string want_out = capture_stdout([&] { want = alloc(rec.u, q[0], q[1], q[2], q[3]); });
        const std::size_t n = 36;  // every request below asks for 36 values or fails
        // One element more than the call is told about. It serves as a guard: if it no longer
        // holds -7, the read went past the array.
        std::vector<T> got(n + 1, T(-7));
        int ok = -1;
        const std::string got_out = capture_stdout([&] { ok = into(rec.u, q[0], q[1], q[2], q[3], got.data(), n); });
        EXPECT_EQ(got_out, want_out);
        EXPECT_EQ(ok, want != nullptr ? 1 : 0);
        if (want != nullptr) {
            // Contents are compared only after a success; for a failed read the test makes no
            // claim about the first n elements.
            EXPECT_EQ(std::vector<T>(got.begin(), got.begin() + n), std::vector<T>(want, want + n));
        }
        EXPECT_EQ(got[n], T(-7));
        // Null after a refused request, which free accepts.
        std::free(want);
    }
}

TEST(SinoRead, IntoCallerArrayAnswersAsTheAllocatingRead) {
    TempDir dir;
    const std::string shorts = dir.file("short.S");
    Matrix scaled = ramp_matrix(geometry(3, 4, {5, 6}), 1, 1, 0, 0);
    // A scale factor other than 1 would reveal a difference in how the two kinds of read treat it;
    // the test asks only that they agree.
    scaled.sh.scale_factor = 2.5f;
    write_sinogram_file(
        shorts, sinogram_main_header(11, 3),
        {scaled, ramp_matrix(geometry(3, 4, {5, 40}), 2, 1, 0, 0), ramp_matrix(geometry(3, 4, {5, 6}), 3, 1, 0, 500)});
    // In order: two good reads, a matrix with 240 values where 36 fit, an absent frame, a segment
    // without values, and a request that the series check refuses.
    const std::vector<std::array<int, 4>> requests = {{1, 0, 1, 1},  {-1, 0, 1, 3}, {1, 0, 1, 2},
                                                      {-1, 0, 1, 9}, {2, 0, 1, 1},  {1, 2, 2, 1}};
    expect_into_matches<short>(shorts, requests, EcatSinoRead_S16, EcatSinoReadInto_S16);
    // The float readers on a file of shorts exercise the refusals, whose messages must also agree.
    // Float values are compared with the second file below.
    expect_into_matches<float>(shorts, requests, EcatSinoRead_FLOAT, EcatSinoReadInto_FLOAT);

    const std::string floats = dir.file("float.S");
    write_sinogram_file(floats, sinogram_main_header(14), {ramp_matrix(geometry(3, 4, {5, 6}, 5), 1, 1, 0, 7)});
    expect_into_matches<float>(floats, {{-1, 0, 1, 1}, {1, 0, 1, 1}}, EcatSinoRead_FLOAT, EcatSinoReadInto_FLOAT);
}

TEST(SinoRead, IntoCallerArrayRefusesTooSmallAnArray) {
    TempDir dir;
    const std::string path = dir.file("short.S");
    write_sinogram_file(path, sinogram_main_header(11), {ramp_matrix(geometry(3, 4, {5, 6}), 1, 1, 0, 0)});
    RecordNaming rec(path);
    std::vector<short> got(60, -7);
    int ok = -1;
    // One value short of the 60 that segment 0 needs, which tests the exact limit.
    EXPECT_EQ(capture_stdout([&] { ok = EcatSinoReadInto_S16(rec.u, 0, 0, 1, 1, got.data(), 59); }),
              "EcatSinoReadInto_S16 : buffer of 59 values is too small for segment of 60 values\n");
    EXPECT_EQ(ok, 0);
    // The refusal has to come before any value is stored, so a caller's array is not left half
    // filled.
    EXPECT_EQ(got, std::vector<short>(60, -7));
    // A null array counts as 0 values whatever length is passed with it, which is why the message
    // says 0 and not 60.
    EXPECT_EQ(capture_stdout([&] { ok = EcatSinoReadInto_S16(rec.u, 0, 0, 1, 1, nullptr, 60); }),
              "EcatSinoReadInto_S16 : buffer of 0 values is too small for segment of 60 values\n");
    EXPECT_EQ(ok, 0);
}
