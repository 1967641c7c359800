// Segment writers and readers of 3D sinogram matrices against each other.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <vector>

#include "toolbox_fixture.h"

namespace {

using ecatio_test::capture_stdout;
using ecatio_test::TempDir;
using namespace toolbox_fixture;

// This is the order in which the groups lie in the file: segments_equal_whole joins its segments
// in this order and expects the whole writer to leave the same bytes.
const std::vector<int> kSegments = {0, 1, -1, 2, -2};

// With 2 by 3 values per plane, segment 0 has 4 planes and 24 values. The group of 6 planes splits
// into 3 for segment 1 and 3 for segment -1, 18 values each, and the group of 2 gives segments 2
// and -2 one plane of 6 values. That makes 72 values, which fit one 512-byte block even as floats
// (288 bytes).
ecat_scan3d_subheader small_header() { return scan3d_header(2, 3, {4, 6, 2}); }

// The overloads pick the library call by element type, so the templates below can run the same
// checks on shorts and floats.
int write_segment(ecat_matrix_file *m, ecat_scan3d_subheader *sh, const std::vector<short> &v, int mn, int seg) {
    return Write_Scan3D_Ecat7_S16(m, sh, v.data(), mn, seg);
}
int write_segment(ecat_matrix_file *m, ecat_scan3d_subheader *sh, const std::vector<float> &v, int mn, int seg) {
    return Write_Scan3D_Ecat7_FLOAT(m, sh, v.data(), mn, seg);
}
int read_segment(ecat_matrix_file *m, ecat_scan3d_subheader *sh, std::vector<short> &out, int mn, int seg) {
    return Read_Scan3D_Ecat7(m, sh, out.data(), mn, seg);
}
int read_segment(ecat_matrix_file *m, ecat_scan3d_subheader *sh, std::vector<float> &out, int mn, int seg) {
    return Read_Scan3D_Ecat7_FLOAT(m, sh, out.data(), mn, seg);
}

// Creates a matrix by writing a single segment, then reads back the five segments: the written one
// must return its values and the other four must return zeros, which shows that the writer filled
// the rest of the data area.
template <typename T>
void one_segment_into_new_matrix(short file_type) {
    TempDir dir;
    // A fresh file per target keeps each write the first one, the one that creates the matrix.
    // Adding 2 turns -2..2 into the file names s0.s to s4.s.
    for (int target : kSegments) {
        SCOPED_TRACE(target);
        const std::string path = dir.file("s" + std::to_string(target + 2) + ".s");
        MatrixFile m = create_file(path, file_type);
        ASSERT_TRUE(m);
        ecat_scan3d_subheader sh = small_header();
        const std::int64_t n = target == 0 ? 24 : (std::abs(target) == 1 ? 18 : 6);
        // The ramp runs -5, -2, 1, ... so its first value is the minimum and its last the maximum:
        // for 24 values that is -5 + 3 * 23 = 64, for 18 it is 46 and for 6 it is 10.
        const std::vector<T> values = ramp<T>(n, T(-5), T(3));
        int written = 0;
        // A call that creates the matrix prints one newline; OneScalePerMatrix checks that a write
        // into an existing matrix prints nothing.
        EXPECT_EQ(capture_stdout([&] { written = write_segment(m.get(), &sh, values, matnum(), target); }), "\n");
        EXPECT_EQ(written, n);
        // The stored type follows the element size: 6 for the two-byte shorts, 5 for the four-byte
        // floats.
        EXPECT_EQ(sh.data_type, sizeof(T) == 2 ? 6 : 5);
        EXPECT_EQ(sh.scale_factor, 1.0f);
        EXPECT_EQ(sh.scan_min, -5);
        EXPECT_EQ(sh.scan_max, static_cast<short>(-5 + 3 * (n - 1)));

        ecat_dir_entry e{};
        ASSERT_EQ(matrix_find(m.get(), matnum(), &e), 0);
        // endblk is the last block itself, so a difference of 2 means three blocks: two of
        // subheader and one of data.
        EXPECT_EQ(e.endblk - e.strtblk, 1 + 1);  // D + 1 with D = 1

        for (int seg : kSegments) {
            ecat_scan3d_subheader back{};
            // The buffer holds the largest segment, and the 99s make sure that zeros found later
            // came from the reader and not from the buffer's own initial state.
            std::vector<T> out(24, T(99));
            const int count = read_segment(m.get(), &back, out, matnum(), seg);
            ASSERT_EQ(count, seg == 0 ? 24 : (std::abs(seg) == 1 ? 18 : 6));
            // A smaller segment leaves 99s behind its last value, so the tail is cut off before
            // whole vectors are compared.
            out.resize(count);
            if (seg == target)
                EXPECT_EQ(out, values);
            else
                EXPECT_EQ(out, std::vector<T>(count, T(0)));
            EXPECT_EQ(back.num_z_elements[1], 6);
        }
    }
}

// File type 11 goes with the short writer and 14 with the float writer; segments_equal_whole uses
// the same pairs.
TEST(Scan3DSegment, OneSegmentOfANewShortMatrix) { one_segment_into_new_matrix<short>(11); }
TEST(Scan3DSegment, OneSegmentOfANewFloatMatrix) { one_segment_into_new_matrix<float>(14); }

// Segment by segment, or all at once: the same file, byte for byte.
template <typename T, typename Full>
void segments_equal_whole(short file_type, Full full) {
    // Both files are closed by the end of their blocks before the bytes are compared. Equal bytes
    // also mean equal subheaders, so the extremes merged segment by segment, -40 from segment 0
    // and 8 from segment -1, must match those the whole writer finds in one go.
    TempDir dir;
    const std::string by_segment = dir.file("seg.s"), whole = dir.file("whole.s");
    std::vector<T> all;
    {
        MatrixFile m = create_file(by_segment, file_type);
        ecat_scan3d_subheader sh = small_header();
        // The step is 2 and the base moves by 7 per segment, giving -40, -33, -26, -19 and -12, so
        // no two segments hold the same run and a swapped pair would show.
        T base = T(-40);
        for (int seg : kSegments) {
            const std::int64_t n = seg == 0 ? 24 : (std::abs(seg) == 1 ? 18 : 6);
            const std::vector<T> v = ramp<T>(n, base, T(2));
            all.insert(all.end(), v.begin(), v.end());
            base = static_cast<T>(base + T(7));
            capture_stdout([&] { EXPECT_EQ(write_segment(m.get(), &sh, v, matnum(), seg), n); });
        }
    }
    {
        MatrixFile m = create_file(whole, file_type);
        ecat_scan3d_subheader sh = small_header();
        // The whole writer returns the count of the entire matrix, 24 + 18 + 18 + 6 + 6 = 72, and
        // prints nothing even though it creates the matrix.
        EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(full(m.get(), &sh, all.data(), matnum()), 72); }), "");
    }
    EXPECT_EQ(ecatio_test::read_bytes(by_segment), ecatio_test::read_bytes(whole));
}

TEST(Scan3DSegment, SegmentsOneByOneEqualTheWholeWriter) {
    segments_equal_whole<short>(11, Write_Full_Scan3D_Ecat7_S16);
    segments_equal_whole<float>(14, Write_Full_Scan3D_Ecat7_FLOAT);
}

// Stored scale of an existing matrix, set behind the writer's back.
void set_stored_scale(ecat_matrix_file *m, int mn, float scale) {
    // Changes the scale in the file's subheader and leaves the stored values alone, so the next
    // write meets a matrix whose scale differs from the one its caller knows. A failed ASSERT here
    // leaves this helper only; the calling test goes on.
    ecat_scan3d_subheader sh{};
    const int blk = strtblk_of(m, mn);
    ASSERT_EQ(mat_read_Scan3D_subheader(m->fptr, m->mhptr, blk, &sh), 0);
    sh.scale_factor = scale;
    mat_write_Scan3D_subheader(m->fptr, m->mhptr, blk, &sh);
}

// One stored scale and what must be in the file after a second segment, written with a requested
// scale of 1, has joined the first. final_scale and the extremes are checked in the header that
// the second call hands back.
struct RescaleCase {
    float stored_scale;
    std::vector<short> segment0_after;   // stored values of 10, -7, 3
    std::vector<short> segment1_stored;  // stored values of 40, -9, 1
    float final_scale;
    short scan_min, scan_max;
};

TEST(Scan3DSegment, OneScalePerMatrix) {
    // Traced by hand: at 0.5 the values 10, -7, 3 become 5, -3.5, 1.5 and are cut to 5, -3, 1,
    // while the new segment goes in unchanged at scale 1. At 2 the old values stay and 40, -9, 1
    // become 20, -4.5, 0.5, cut to 20, -4, 0. The extremes cover both segments in their stored
    // form, hence -7 and 20.
    const std::vector<RescaleCase> cases = {
        // A finer stored scale: every stored value is rescaled, truncated.
        {0.5f, {5, -3, 1}, {40, -9, 1}, 1.0f, -9, 40},
        // A coarser stored scale is kept; the new segment is stored at it.
        {2.0f, {10, -7, 3}, {20, -4, 0}, 2.0f, -7, 20},
        // A stored 0 means unscaled: nothing is multiplied by 0.
        {0.0f, {10, -7, 3}, {40, -9, 1}, 1.0f, -9, 40},
    };
    TempDir dir;
    for (const RescaleCase &c : cases) {
        SCOPED_TRACE(c.stored_scale);
        const std::string path = dir.file("r.s");
        MatrixFile m = create_file(path, 11);
        // One plane of 3 values for segment 0 and a group of two planes, so segment 1 also has 3
        // values.
        ecat_scan3d_subheader sh = scan3d_header(1, 3, {1, 2});
        const std::vector<short> seg0 = {10, -7, 3};
        capture_stdout([&] { ASSERT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, seg0.data(), matnum(), 0), 3); });
        set_stored_scale(m.get(), matnum(), c.stored_scale);

        // A second header, so that the stored scale can reach the writer from the file alone and
        // not through the caller's header.
        ecat_scan3d_subheader next = scan3d_header(1, 3, {1, 2});
        const std::vector<short> seg1 = {40, -9, 1};
        EXPECT_EQ(
            capture_stdout([&] { EXPECT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &next, seg1.data(), matnum(), 1), 3); }),
            "");
        EXPECT_EQ(next.scale_factor, c.final_scale);
        EXPECT_EQ(next.scan_min, c.scan_min);
        EXPECT_EQ(next.scan_max, c.scan_max);

        const std::vector<unsigned char> bytes = file_bytes(m.get(), path);
        // strtblk counts from 1, so 512 * strtblk is the end of the matrix's first block; the
        // further 512 bytes skip the second subheader block.
        const std::size_t data = 512u * strtblk_of(m.get(), matnum()) + 512;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(be16_at(bytes, data + 2 * i), c.segment0_after[i]) << i;
            // Segment 0 takes 3 values of 2 bytes, so segment 1 starts 6 bytes into the data.
            EXPECT_EQ(be16_at(bytes, data + 6 + 2 * i), c.segment1_stored[i]) << i;
        }
    }
}

// A requested scale, the values handed in, and the scale, first stored value and extremes that
// must come out. The extremes are those of the stored values, not of the input.
struct ScaleCase {
    const char *what;
    short file_type;
    float requested;
    std::vector<short> values;
    float scale;
    short stored_first;  // stored form of values[0]
    short scan_min, scan_max;
};

TEST(Scan3DSegment, ScaleOfANewShortMatrix) {
    // In a type 11 file a request of 1 keeps the values, while 0 or 3 stretches them so that the
    // largest magnitude lands near 32767. For -2000 and 10 the scale is 2000 / 32767, and 10
    // divided by it is 163.8, stored as 163. With 12345 the scale rounded to float leaves the
    // quotient just short of 32767, and truncation makes it 32766.
    const std::vector<ScaleCase> cases = {
        {"keep as is", 11, 1.0f, {32767, -32767, 5}, 1.0f, 32767, -32767, 32767},
        {"full range 0..1000", 11, 0.0f, {1000, 0, 500}, static_cast<float>(1000 / 32767.0), 32767, 0, 32767},
        {"full range, 12345 stops at 32766",
         11,
         3.0f,
         {12345, 0},
         static_cast<float>(12345 / 32767.0),
         32766,
         0,
         32766},
        {"full range from the minimum", 11, 0.0f, {-2000, 10}, static_cast<float>(2000 / 32767.0), -32767, -32767, 163},
        {"symmetric extremes", 11, 0.0f, {100, -100}, 1.0f, 100, -100, 100},
        {"all zero", 11, 0.0f, {0, 0}, 1.0f, 0, 0, 0},
        {"other file types are never scaled", 14, 0.0f, {-32768, 7}, 1.0f, -32768, -32768, 7},
    };
    TempDir dir;
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("f.s");
        MatrixFile m = create_file(path, c.file_type);
        // One plane of one row, as wide as the case has values, so segment 0 is the entire matrix.
        ecat_scan3d_subheader sh = scan3d_header(1, static_cast<int>(c.values.size()), {1}, c.requested);
        capture_stdout([&] {
            EXPECT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, c.values.data(), matnum(), 0),
                      static_cast<int>(c.values.size()));
        });
        EXPECT_EQ(sh.scale_factor, c.scale);
        EXPECT_EQ(sh.scan_min, c.scan_min);
        EXPECT_EQ(sh.scan_max, c.scan_max);
        const std::vector<unsigned char> bytes = file_bytes(m.get(), path);
        EXPECT_EQ(be16_at(bytes, 512u * strtblk_of(m.get(), matnum()) + 512), c.stored_first);
    }
}

// The limit belongs to type 11 files: the last case of ScaleOfANewShortMatrix stores -32768 in a
// type 14 file. Here the call must fail before it touches the file, so neither the bytes nor the
// directory may change.
TEST(Scan3DSegment, MinusThirtyTwoThousandSevenHundredSixtyEightIsRefusedUntouched) {
    TempDir dir;
    const std::string path = dir.file("m.s");
    MatrixFile m = create_file(path, 11);
    const std::vector<unsigned char> before = file_bytes(m.get(), path);
    ecat_scan3d_subheader sh = scan3d_header(1, 2, {1});
    const std::vector<short> v = {5, -32768};
    int r = 0;
    EXPECT_EQ(capture_stdout([&] { r = Write_Scan3D_Ecat7_S16(m.get(), &sh, v.data(), matnum(), 0); }),
              " Write_Scan3D_Ecat7> !!! Error: min is smaller than -32767 (-32768)\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(file_bytes(m.get(), path), before);
    // A nonzero result means that no entry for the matrix was left in the directory.
    EXPECT_NE(matrix_find(m.get(), matnum(), nullptr), 0);
}

// Segment 0 is not always the largest run: a list with entry k / 2 above
// entry 0 must still fit the working buffer (the sanitizer build would see a
// write past it).
TEST(Scan3DSegment, RunsLongerThanSegmentZero) {
    TempDir dir;
    const std::string path = dir.file("l.s");
    MatrixFile m = create_file(path, 11);
    // Segment 0 has 2 * 2 * 2 = 8 values, but segments 1 and -1 have 5 planes and 20 values each.
    ecat_scan3d_subheader sh = scan3d_header(2, 2, {2, 10});
    const std::vector<short> big = ramp<short>(20, 1);
    capture_stdout([&] { EXPECT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, big.data(), matnum(), -1), 20); });
    set_stored_scale(m.get(), matnum(), 0.5f);  // forces the rescale walk over those runs
    const std::vector<short> small = ramp<short>(8, 100);
    EXPECT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, small.data(), matnum(), 0), 8);
    std::vector<short> out(20);
    ASSERT_EQ(Read_Scan3D_Ecat7(m.get(), &sh, out.data(), matnum(), -1), 20);
    // The ramp 1..20 halved and truncated gives 0, 1, 1, 2, ... 10, which is what the integer
    // division yields.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], (i + 1) / 2) << i;
    ASSERT_EQ(Read_Scan3D_Ecat7(m.get(), &sh, out.data(), matnum(), 1), 20);
    EXPECT_EQ(out, std::vector<short>(20, 0));

    const std::string whole = dir.file("w.s");
    MatrixFile w = create_file(whole, 11);
    ecat_scan3d_subheader wh = scan3d_header(2, 2, {2, 10});
    const std::vector<short> all = ramp<short>(48, 1);
    EXPECT_EQ(Write_Full_Scan3D_Ecat7_S16(w.get(), &wh, all.data(), matnum()), 48);
    ASSERT_EQ(Read_Scan3D_Ecat7(w.get(), &wh, out.data(), matnum(), -1), 20);
    // The whole writer's input runs 1..48: 8 values for segment 0, then 20 for segment 1, so
    // segment -1 starts at 29.
    EXPECT_EQ(out, ramp<short>(20, 29));
}

// A caller's header that places a segment beyond the existing matrix's blocks
// is refused before anything is written, so the next matrix survives.
TEST(Scan3DSegment, SegmentOutsideTheStoredMatrixIsRefused) {
    TempDir dir;
    const std::string path = dir.file("x.s");
    MatrixFile m = create_file(path, 11);
    ecat_scan3d_subheader sh = scan3d_header(2, 2, {2, 2});
    const std::vector<short> v = ramp<short>(8, 1);
    capture_stdout([&] {
        ASSERT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, v.data(), matnum(1), 0), 8);
        ASSERT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, v.data(), matnum(2), 0), 8);
    });
    const std::vector<unsigned char> before = file_bytes(m.get(), path);

    // The stored matrices have 16 values and one data block each. This header describes 1024 + 512
    // + 512 = 2048 shorts, or 8 blocks, and puts segment -1 at byte 3072, far behind the single
    // block that matrix 1 owns.
    ecat_scan3d_subheader larger = scan3d_header(16, 16, {4, 4});
    // Enough for segment -1, which has 512 values, but not for the 2048 of the whole matrix: the
    // second call below counts on being refused before the input is read.
    const std::vector<short> big = ramp<short>(1024, 1);
    int r = 0;
    EXPECT_EQ(capture_stdout([&] { r = Write_Scan3D_Ecat7_S16(m.get(), &larger, big.data(), matnum(1), -1); }),
              " Write_Scan3D_Ecat7> !!! Error: segment -1 lies outside the blocks of matrix " +
                  std::to_string(matnum(1)) + " in " + path + "\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(capture_stdout([&] { r = Write_Full_Scan3D_Ecat7_S16(m.get(), &larger, big.data(), matnum(1)); }),
              " Write_Full_Scan3D_Ecat7> !!! Error: matrix " + std::to_string(matnum(1)) + " in " + path +
                  " holds 1 data blocks, 8 needed\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(file_bytes(m.get(), path), before);
}

TEST(Scan3DSegment, ExistingMatrixOfAnotherDataTypeIsRefusedUntouched) {
    TempDir dir;
    const std::string path = dir.file("t.s");
    MatrixFile m = create_file(path, 11);
    ecat_scan3d_subheader sh = scan3d_header(1, 2, {1});
    const std::vector<short> v = {1, 2};
    capture_stdout([&] { ASSERT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, v.data(), matnum(), 0), 2); });
    // Both writers report under the same name, so one prefix serves both checks; the number that
    // follows is the type found in the file, not the type being written.
    const std::string refusal = " Write_Scan3D_Ecat7> !!! Error: data type of already existing matrix " +
                                std::to_string(matnum());
    // Floats never go into a 16-bit matrix.
    const std::vector<float> f = {1.5f, 2.5f};
    const std::vector<unsigned char> before = file_bytes(m.get(), path);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Scan3D_Ecat7_FLOAT(m.get(), &sh, f.data(), matnum(), 0), -1); }),
              refusal + " is 6\n");
    // A Short3dSinogram matrix whose stored type is not 6.
    ecat_scan3d_subheader stored{};
    const int blk = strtblk_of(m.get(), matnum());
    ASSERT_EQ(mat_read_Scan3D_subheader(m->fptr, m->mhptr, blk, &stored), 0);
    stored.data_type = 5;
    mat_write_Scan3D_subheader(m->fptr, m->mhptr, blk, &stored);
    const std::vector<unsigned char> patched = file_bytes(m.get(), path);
    // Proves that the patch reached the file, without which the last comparison would say nothing
    // about a type 5 matrix.
    EXPECT_NE(patched, before);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, v.data(), matnum(), 0), -1); }),
              refusal + " is 5\n");
    EXPECT_EQ(file_bytes(m.get(), path), patched);
}

TEST(Scan3DSegment, FloatWriterExtremesMergeAndSaturate) {
    TempDir dir;
    const std::string path = dir.file("f.s");
    MatrixFile m = create_file(path, 14);
    // The requested scale of 7 must be dropped: floats are stored as they are and the header comes
    // back with 1.
    ecat_scan3d_subheader sh = scan3d_header(1, 2, {1, 2}, 7.0f);
    const std::vector<float> first = {-5.5f, 3.25f};
    capture_stdout([&] { ASSERT_EQ(Write_Scan3D_Ecat7_FLOAT(m.get(), &sh, first.data(), matnum(), 0), 2); });
    EXPECT_EQ(sh.scale_factor, 1.0f);
    // The extremes are shorts, so -5.5 and 3.25 are cut toward zero to -5 and 3. The second
    // segment lowers the minimum to -7 (from -7.9), and its 2.0 leaves the maximum at 3.
    EXPECT_EQ(sh.scan_min, -5);
    EXPECT_EQ(sh.scan_max, 3);
    const std::vector<float> second = {-7.9f, 2.0f};
    ASSERT_EQ(Write_Scan3D_Ecat7_FLOAT(m.get(), &sh, second.data(), matnum(), 1), 2);
    EXPECT_EQ(sh.scan_min, -7);
    EXPECT_EQ(sh.scan_max, 3);
    const std::vector<float> huge = {-1e9f, 1e9f};
    ASSERT_EQ(Write_Scan3D_Ecat7_FLOAT(m.get(), &sh, huge.data(), matnum(), -1), 2);
    EXPECT_EQ(sh.scan_min, -32768);
    EXPECT_EQ(sh.scan_max, 32767);
    std::vector<float> out(2);
    ASSERT_EQ(Read_Scan3D_Ecat7_FLOAT(m.get(), &sh, out.data(), matnum(), -1), 2);
    // Saturation concerns the header's extremes alone; the stored values keep their full size.
    EXPECT_EQ(out, huge);

    // The same limits on the first write of a new matrix, where there are no earlier extremes to
    // merge with.
    MatrixFile n = create_file(dir.file("n.s"), 14);
    ecat_scan3d_subheader nh = scan3d_header(1, 2, {1});
    capture_stdout([&] { ASSERT_EQ(Write_Scan3D_Ecat7_FLOAT(n.get(), &nh, huge.data(), matnum(), 0), 2); });
    EXPECT_EQ(nh.scan_min, -32768);
    EXPECT_EQ(nh.scan_max, 32767);
}

TEST(Scan3DSegment, RefusedSegmentsWriteNothing) {
    TempDir dir;
    const std::string path = dir.file("q.s");
    MatrixFile m = create_file(path, 11);
    const std::vector<unsigned char> before = file_bytes(m.get(), path);
    const std::vector<short> v(64, 1);
    struct Case {
        ecat_scan3d_subheader sh;
        int segment;
    };
    // The segments asked for lie past the last group, have no planes (group 0 of the fifth case),
    // or belong to an odd group. INT_MIN is there because its magnitude does not fit an int, so
    // taking the absolute value before checking the range would overflow.
    const std::vector<Case> cases = {
        {small_header(), 3},
        {small_header(), -3},
        {small_header(), 64},
        {small_header(), INT_MIN},
        {scan3d_header(2, 3, {0, 6}), 0},
        {scan3d_header(1, 3, {2, 3}), 1},  // an odd group does not split into two segments
        {scan3d_header(1, 3, {2, 3}), -1},
    };
    // A copy, since the writer takes a pointer to a header it may change and the cases are const.
    for (Case c : cases) {
        SCOPED_TRACE(c.segment);
        EXPECT_EQ(capture_stdout(
                      [&] { EXPECT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &c.sh, v.data(), matnum(), c.segment), -1); }),
                  " Write_Scan3D_Ecat7> !!! Error: unexpected segment requested (" + std::to_string(c.segment) + ")\n");
    }
    EXPECT_EQ(file_bytes(m.get(), path), before);
}

// A plane list with an odd group refuses that group's two segments only, as
// the readers do. The other segments keep their places; the zero fill of a
// new matrix and the rescale of an existing one reach the value the odd group
// holds beyond its halves, and so every value after it.
TEST(Scan3DSegment, OddGroupRefusesOnlyItsOwnSegments) {
    TempDir dir;
    const std::string path = dir.file("odd.s");
    MatrixFile m = create_file(path, 11);
    // Groups of 6, 9 and 12 values: segment -2 holds the matrix's last 6.
    ecat_scan3d_subheader sh = scan3d_header(1, 3, {2, 3, 4});
    const std::vector<short> seg0 = ramp<short>(6, 1);
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, seg0.data(), matnum(), 0), 6); }),
              "\n");
    std::vector<short> out(6, 99);
    ASSERT_EQ(Read_Scan3D_Ecat7(m.get(), &sh, out.data(), matnum(), -2), 6);
    EXPECT_EQ(out, std::vector<short>(6, 0));

    // Even values, so that halving them is exact and a value left out of the rescale stands out.
    // They occupy the last 6 of the 27 stored values.
    const std::vector<short> last = {2, 4, 6, 8, 10, 12};
    ASSERT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, last.data(), matnum(), -2), 6);
    set_stored_scale(m.get(), matnum(), 0.5f);  // forces the rescale of every stored value
    ASSERT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, seg0.data(), matnum(), 2), 6);
    ASSERT_EQ(Read_Scan3D_Ecat7(m.get(), &sh, out.data(), matnum(), -2), 6);
    EXPECT_EQ(out, (std::vector<short>{1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(Read_Scan3D_Ecat7(m.get(), &sh, out.data(), matnum(), 0), 6);
    // Segment 0 held 1..6, and halving with truncation gives 0.5 to 0, 1.5 to 1 and 2.5 to 2.
    EXPECT_EQ(out, (std::vector<short>{0, 1, 1, 2, 2, 3}));

    for (int refused : {1, -1}) {
        EXPECT_EQ(capture_stdout(
                      [&] { EXPECT_EQ(Write_Scan3D_Ecat7_S16(m.get(), &sh, seg0.data(), matnum(), refused), -1); }),
                  " Write_Scan3D_Ecat7> !!! Error: unexpected segment requested (" + std::to_string(refused) + ")\n");
    }
}

}  // namespace
