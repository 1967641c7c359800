// EcatWriteVolume_S16 / _FLOAT: the matrix, its subheader and its data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "image/image_fixture.h"
#include "support/test_support.h"

using namespace image_fixture;
using ecatio_test::capture_stdout;
using ecatio_test::TempDir;

namespace {

// Returns the writer's result and hands its console output to out when a test wants to compare the
// messages. Without out the text is captured and dropped, so a write made only as set-up adds
// nothing to the test log.
int write_s16(uei *u, const short *d, int v, std::string *out = nullptr) {
    int rc = 0;
    std::string o = capture_stdout([&] { rc = EcatWriteVolume_S16(u, d, v); });
    if (out) *out = o;
    return rc;
}

// Takes a non-const pointer, unlike write_s16, because the float writer may convert the values in
// place. Tests that reuse the array afterwards must expect the converted numbers.
int write_float(uei *u, float *d, int v, std::string *out = nullptr) {
    int rc = 0;
    std::string o = capture_stdout([&] { rc = EcatWriteVolume_FLOAT(u, d, v); });
    if (out) *out = o;
    return rc;
}

// Closing can print, so the output is swallowed. The result still comes back for tests that assert
// a clean close before they reopen the file.
int close_quietly(uei *u) {
    int rc = 0;
    capture_stdout([&] { rc = EcatClose(u); });
    return rc;
}

// Exactly n values on the heap, so that reading past them is caught by the
// sanitizer build.
std::unique_ptr<short[]> exact_values(std::size_t n, int base) {
    // A bare array rather than a vector, which could own spare capacity and hide a read past the
    // end.
    std::unique_ptr<short[]> d(new short[n]);
    // Values climb from base - 1000 and start over after 3000 of them. With base 500, element 3 is
    // 500 + 3 - 1000 = -497, so buffers made with different bases can be told apart by a single
    // element.
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<short>(base + static_cast<int>(i % 3000) - 1000);
    return d;
}

// Follows one volume from the record through the subheader, the raw bytes and back through the
// reader. The size is chosen so that the data does not fill its last block: 2000 bytes in four
// blocks of 512 leave 48 over. A writer that copied whole blocks from the caller would run past
// the 1000 values.
TEST(WriteVolume, S16WritesTheMatrixAndLeavesTheCallerBufferAlone) {
    TempDir dir;
    std::string p = dir.file("out.v");
    const int n = 10 * 10 * 10;  // 2000 bytes: 4 blocks
    uei *u = write_record(p, 10, 10, 10, 1);
    ASSERT_NE(u, nullptr);
    // Scale, processing code and times are set only on the record, so finding them in the
    // subheader below shows that the writer carried them over.
    u->scale[0] = 0.75f;
    u->proc_code = 5;
    u->time.start[0] = 1234;
    u->time.duration[0] = 5678;
    std::unique_ptr<short[]> data = exact_values(n, 0);
    data[0] = 1;
    data[1] = -2;
    // Taken after the two edits above, since it stands for what the caller passed in. It serves
    // twice: once to show the buffer is untouched, and once to compare with what the reader
    // returns.
    std::vector<short> before(data.get(), data.get() + n);
    std::string out;
    ASSERT_EQ(write_s16(u, data.get(), 0, &out), 1);
    EXPECT_EQ(out, "");
    // The file holds the values most significant byte first. A writer that swapped bytes inside
    // the caller's buffer and left them so would fail here on a little-endian machine.
    EXPECT_EQ(std::vector<short>(data.get(), data.get() + n), before);

    ecat_image_subheader sh{};
    ecat_dir_entry e{};
    ASSERT_TRUE(read_matrix(p, mat_numcod(1, 1, 1, 0, 0), &sh, &e));
    EXPECT_EQ(sh.data_type, 6);
    EXPECT_EQ(sh.num_dimensions, 3);
    EXPECT_EQ(sh.x_dimension, 10);
    EXPECT_EQ(sh.z_dimension, 10);
    EXPECT_FLOAT_EQ(sh.x_pixel_size, 0.2f);
    EXPECT_FLOAT_EQ(sh.z_pixel_size, 0.3f);
    EXPECT_EQ(sh.frame_start_time, 1234);
    EXPECT_EQ(sh.frame_duration, 5678);
    EXPECT_EQ(sh.processing_code, 5);
    EXPECT_EQ(sh.scale_factor, 0.75f);
    // The ramp alone would begin at -1000 and -999, but elements 0 and 1 were replaced by 1 and
    // -2. The smallest value left is element 2, 0 + 2 - 1000 = -998, and the largest is the 1, as
    // the ramp ends at -1.
    EXPECT_EQ(sh.image_min, -998);
    EXPECT_EQ(sh.image_max, 1);
    // strtblk is the block of the subheader and endblk the last data block, so the difference is
    // the number of data blocks.
    EXPECT_EQ(e.endblk - e.strtblk, 4);
    // 2000 bytes of data, then zeros to the end of the matrix's last block.
    std::vector<unsigned char> bytes = ecatio_test::read_bytes(p);
    // Nothing may follow the matrix: the file ends exactly with its fourth data block.
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(e.strtblk + 4) * 512);
    // Blocks count from 1, so the subheader block strtblk ends at byte strtblk * 512, and the data
    // begins there.
    const std::size_t data_at = static_cast<std::size_t>(e.strtblk) * 512;
    EXPECT_EQ(bytes[data_at], 0x00);
    EXPECT_EQ(bytes[data_at + 1], 0x01);  // 1, most significant byte first
    EXPECT_EQ(bytes[data_at + 2], 0xFF);
    EXPECT_EQ(bytes[data_at + 3], 0xFE);  // -2
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + data_at + 2 * n, bytes.end()),
              std::vector<unsigned char>(48, 0));

    // A second write of the same buffer stores the same bytes.
    std::vector<unsigned char> first = ecatio_test::read_bytes(p);
    ASSERT_EQ(write_s16(u, data.get(), 0), 1);
    EXPECT_EQ(ecatio_test::read_bytes(p), first);
    // The second write has to reuse the directory entry instead of adding another for the same
    // matrix number.
    EXPECT_EQ(dir_count(p), 1);
    // The record is closed before the file is opened again for reading, so the round trip sees the
    // finished file.
    ASSERT_EQ(close_quietly(u), 1);

    UeiHandle r = open_read(p);
    ASSERT_NE(r, nullptr);
    short *back = nullptr;
    capture_stdout([&] { back = EcatReadVolume_S16(r.get(), 0); });
    // Takes over the buffer the reader returned, so it is released even when the next assertion
    // ends the test.
    Owned<short> owned(back);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<short>(back, back + n), before);
}

// Each volume has 4 x 4 x 2 = 32 values, 64 bytes, and so one block. Rewriting the first must land
// on the same block with the new time and values, and leave the second, which was written after
// it, as it was.
TEST(WriteVolume, RewritingAVolumeKeepsItsBlocks) {
    TempDir dir;
    std::string p = dir.file("twice.v");
    uei *u = write_record(p, 4, 4, 2, 2);
    auto a = exact_values(32, 10), b = exact_values(32, 500);
    ASSERT_EQ(write_s16(u, a.get(), 0), 1);
    ASSERT_EQ(write_s16(u, a.get(), 1), 1);
    ecat_image_subheader sh{};
    ecat_dir_entry e1{}, e2{};
    ASSERT_TRUE(read_matrix(p, mat_numcod(1, 1, 1, 0, 0), &sh, &e1));
    // A changed start time tells the rewritten subheader from the first one, even though both sit
    // in the same block.
    u->time.start[0] = 777;
    ASSERT_EQ(write_s16(u, b.get(), 0), 1);
    ASSERT_TRUE(read_matrix(p, mat_numcod(1, 1, 1, 0, 0), &sh, &e2));
    EXPECT_EQ(e2.strtblk, e1.strtblk);
    EXPECT_EQ(sh.frame_start_time, 777);
    EXPECT_EQ(dir_count(p), 2);
    ASSERT_EQ(close_quietly(u), 1);
    UeiHandle r = open_read(p);
    Owned<short> v0, v1;
    capture_stdout([&] {
        v0.reset(EcatReadVolume_S16(r.get(), 0));
        v1.reset(EcatReadVolume_S16(r.get(), 1));
    });
    ASSERT_NE(v0, nullptr);
    ASSERT_NE(v1, nullptr);
    // b[3] is 500 + 3 - 1000 = -497 and a[3] is 10 + 3 - 1000 = -987, so a rewrite that was lost
    // or that hit the wrong volume shows in one element.
    EXPECT_EQ(v0.get()[3], b[3]);
    EXPECT_EQ(v1.get()[3], a[3]);
}

// The second matrix matters: it is written behind the first, so a first matrix that grew would run
// into it. The refusal has to come before any byte is written, which is why the whole file is
// compared and not just the neighbour.
TEST(WriteVolume, ARewriteThatNeedsMoreBlocksIsRefused) {
    TempDir dir;
    std::string p = dir.file("grow.v");
    uei *u = write_record(p, 16, 16, 1, 2);  // 1 block each
    auto small = exact_values(256, 0), next = exact_values(256, 700);
    ASSERT_EQ(write_s16(u, small.get(), 0), 1);
    ASSERT_EQ(write_s16(u, next.get(), 1), 1);
    std::vector<unsigned char> before = ecatio_test::read_bytes(p);
    // Two planes of 16 x 16 shorts are 1024 bytes, two blocks, while the matrix on file was given
    // one.
    u->size.z = 2;
    auto big = exact_values(512, 100);
    std::string out;
    EXPECT_EQ(write_s16(u, big.get(), 0, &out), 0);
    EXPECT_EQ(out, " EcatWriteVolume_S16> !!! Error: matrix " + std::to_string(mat_numcod(1, 1, 1, 0, 0)) + " in " + p +
                       " has room for 1 blocks, 2 needed\n");
    EXPECT_EQ(ecatio_test::read_bytes(p), before);
    // Puts back the size the file was written with before the record is closed.
    u->size.z = 1;
    close_quietly(u);
}

// A positive rawlist entry gives the frame number, or the gate number when the record is gated,
// and the other of the two is 1. Zero or a negative entry falls back to frame v + 1 with gate 1,
// gated or not.
TEST(WriteVolume, MatrixNumberFromFrameOrGate) {
    TempDir dir;
    struct Case {
        int raw;
        int gated;
        int v;
        int frame, gate;
    };
    // In field order: raw 4 with gated set at volume 0 gives frame 1, gate 4; the same without
    // gating gives frame 4, gate 1. Raw -3 at volume 1 falls back to frame 2, gate 1.
    const Case cases[] = {
        {0, 0, 2, 3, 1}, {0, 1, 2, 3, 1}, {4, 1, 0, 1, 4}, {4, 0, 0, 4, 1}, {-3, 1, 1, 2, 1},
    };
    for (const Case &c : cases) {
        std::string p = dir.file("num.v");
        uei *u = write_record(p, 2, 2, 1, 3);
        u->gated = c.gated;
        u->rawlist[c.v] = c.raw;
        auto d = exact_values(4, 0);
        ASSERT_EQ(write_s16(u, d.get(), c.v), 1);
        ecat_image_subheader sh{};
        EXPECT_TRUE(read_matrix(p, mat_numcod(c.frame, 1, c.gate, 0, 0), &sh)) << c.raw << " " << c.gated;
        // Only one of the record's three volumes is written, so a second directory entry would
        // mean a matrix was stored under an unexpected number as well.
        EXPECT_EQ(dir_count(p), 1);
        close_quietly(u);
    }
}

// Fields the record does not supply, such as the filter code, annotation and zoom, come from the
// source file's subheader when that file can serve as a template. Otherwise they stay zero or
// empty, and the write still succeeds without one.
TEST(WriteVolume, SourceSubheaderIsTheTemplate) {
    TempDir dir;
    std::string src = dir.file("src.v");
    Matrix m = volume(1, 1, 2, 2, 1);
    m.sh.filter_code = 7;
    std::strcpy(m.sh.annotation, "from the scanner");
    m.sh.recon_zoom = 1.5f;
    ASSERT_TRUE(write_file(src, main_header(), {m}));
    std::string ecat6 = dir.file("old.img");
    std::vector<unsigned char> six(1024, 0);
    // A file that exists but does not qualify as a template, which is a different path from the
    // missing file in the table below.
    six[48] = 6;
    ecatio_test::write_bytes(ecat6, six);

    struct Case {
        std::string source;
        bool templated;
    };
    const Case cases[] = {{src, true}, {ecat6, false}, {dir.file("missing.v"), false}, {"", false}};
    for (const Case &c : cases) {
        std::string p = dir.file("t.v");
        uei *u = write_record(p, 2, 2, 1, 1);
        std::strcpy(u->source_fname, c.source.c_str());
        u->scale[0] = -2.0f;  // no usable scale: the one just below 1 (1 marks labels)
        auto d = exact_values(4, 0);
        ASSERT_EQ(write_s16(u, d.get(), 0), 1);
        ecat_image_subheader sh{};
        ASSERT_TRUE(read_matrix(p, mat_numcod(1, 1, 1, 0, 0), &sh));
        EXPECT_EQ(sh.filter_code, c.templated ? 7 : 0) << c.source;
        EXPECT_STREQ(sh.annotation, c.templated ? "from the scanner" : "");
        EXPECT_EQ(sh.recon_zoom, c.templated ? 1.5f : 0.0f);
        // The fallback scale is expected in all cases, so the template's own scale never replaces
        // the record's.
        EXPECT_EQ(sh.scale_factor, std::nextafter(1.0f, 0.0f));
        EXPECT_EQ(sh.x_dimension, 2);
        close_quietly(u);
    }
}

// Drives one record through the refusals in turn and undoes each bad field before the next, so
// that every message has a single cause. The texts are compared whole, because they are what a
// caller sees.
TEST(WriteVolume, FailuresACallerMeets) {
    TempDir dir;
    std::string p = dir.file("w.v");
    uei *u = write_record(p, 2, 2, 2, 2);
    auto d = exact_values(8, 0);
    std::vector<float> f(8, 1.0f);
    std::string out;

    // The record has two volumes, so 0 and 1 are valid, and 2 is the first number past the end.
    EXPECT_EQ(write_s16(u, d.get(), 2, &out), 0);
    EXPECT_EQ(out, " EcatWriteVolume_S16> !!! Error: volume number (2) should be smaller than 2\n");
    EXPECT_EQ(write_s16(u, d.get(), -1, &out), 0);
    EXPECT_EQ(out, " EcatWriteVolume_S16> !!! Error: volume number (-1) should not be negative\n");
    // The float writer stores through the 16-bit one. A failure there prints two lines: the inner
    // reason first, then the float writer's own.
    EXPECT_EQ(write_float(u, f.data(), 2, &out), 0);
    EXPECT_EQ(out,
              " EcatWriteVolume_S16> !!! Error: volume number (2) should be smaller than 2\n"
              " EcatWriteVolume_Float > !!! Error: can not write data to " +
                  p + "\n");

    u->size.x = 0;
    EXPECT_EQ(write_s16(u, d.get(), 0, &out), 0);
    EXPECT_EQ(out, " EcatWriteVolume_S16 > !!! Error: image size should be provided in struct uei (uei->size)\n");
    EXPECT_EQ(write_float(u, f.data(), 0, &out), 0);
    // One line only here: the float writer checks the image size itself and returns before it
    // reaches the 16-bit writer.
    EXPECT_EQ(out, " EcatWriteVolume_FLOAT > !!! Error: image size should be provided in struct uei (uei->size)\n");
    u->size.x = 2;
    u->voxelsize.z = 0.0f;
    EXPECT_EQ(write_s16(u, d.get(), 0, &out), 0);
    EXPECT_EQ(out, " EcatWriteVolume_S16 > !!! Error: voxel size should be provided in struct uei (uei->voxelsize)\n");
    // Restored, so that the calls below get past the voxel size check and fail for their own
    // reason.
    u->voxelsize.z = 3.0f;

    // The header is changed on disk while the record stays open, so the refusal shows that the
    // writer looks at the file again and does not rely on what it knew at opening.
    ASSERT_TRUE(edit_main_header(p, [](ecat_main_header *m) { m->file_type = 2; }));
    EXPECT_EQ(write_s16(u, d.get(), 0, &out), 0);
    EXPECT_EQ(out, " EcatWriteVolume_S16> !!! Error: '" + p + "' is not a PetVolume matrix file (2)\n");
    EXPECT_EQ(write_float(u, f.data(), 0, &out), 0);
    EXPECT_EQ(out, " EcatWriteVolume_S16> !!! Error: '" + p + "' is not a PetVolume matrix file (2)\n" +
                       " EcatWriteVolume_Float > !!! Error: can not write data to " + p + "\n");

    // With the name gone the write must fail, since the writer opens the file by its path for
    // every volume.
    std::remove(p.c_str());
    EXPECT_EQ(write_s16(u, d.get(), 0, &out), 0);
    EXPECT_EQ(out, " EcatWriteVolume_S16> !!! Error: can not re-open " + p + "\n");
    close_quietly(u);

    // A record whose volume lists were never filled.
    uei *empty = nullptr;
    capture_stdout([&] { empty = EcatOpen(p.c_str(), "w"); });
    // The size is filled in, so that the missing volume list and not the size check is what stops
    // the write.
    empty->size = {2, 2, 2, 1};
    EXPECT_EQ(write_s16(empty, d.get(), 0, &out), 0);
    EXPECT_EQ(out, " EcatWriteVolume_S16> !!! Error: uei record holds no volume list for volume 0\n");
    close_quietly(empty);
}

// The largest magnitude, 65534, maps to 32767 and gives a scale of exactly 2. Then -10 becomes -5,
// and -3 and 3 become -1.5 and 1.5, which truncate to -1 and 1 where rounding could give -2 and 2.
TEST(WriteVolume, FloatChoosesTheScaleAndTruncates) {
    TempDir dir;
    std::string p = dir.file("f.v");
    uei *u = write_record(p, 4, 1, 1, 1);
    const std::vector<float> values = {65534.0f, -10.0f, -3.0f, 3.0f};
    std::vector<float> caller = values;
    ASSERT_EQ(write_float(u, caller.data(), 0), 1);
    EXPECT_EQ(caller, values);
    EXPECT_EQ(u->scale[0], 2.0f);
    ecat_image_subheader sh{};
    ASSERT_TRUE(read_matrix(p, mat_numcod(1, 1, 1, 0, 0), &sh));
    EXPECT_EQ(sh.scale_factor, 2.0f);
    EXPECT_EQ(sh.image_max, 32767);
    EXPECT_EQ(sh.image_min, -5);
    ASSERT_EQ(close_quietly(u), 1);
    UeiHandle r = open_read(p);
    Owned<short> back;
    capture_stdout([&] { back.reset(EcatReadVolume_S16(r.get(), 0)); });
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<short>(back.get(), back.get() + 4), (std::vector<short>{32767, -5, -1, 1}));

    std::string z = dir.file("zero.v");
    uei *zu = write_record(z, 4, 1, 1, 1);
    std::vector<float> zeros(4, 0.0f);
    ASSERT_EQ(write_float(zu, zeros.data(), 0), 1);
    // An empty frame is an ordinary one: its scale is not the label maps' 1.
    EXPECT_EQ(zu->scale[0], std::nextafter(1.0f, 0.0f));
    close_quietly(zu);
    UeiHandle zr = open_read(z);
    ASSERT_NE(zr, nullptr);
    EXPECT_STRNE(zr->unit, "Labels");
}

// The factor is applied only when the calibrated flag and the unit disagree with what is to be
// stored: calibrated Bq/cc is divided by it, uncalibrated counts are multiplied by it. The other
// pairs, and a factor of 0, leave the values alone.
TEST(WriteVolume, FloatCalibrationDirection) {
    TempDir dir;
    struct Case {
        char calibrated;
        const char *unit;
        float factor;
        float stored;  // what 10.0 becomes before scaling
    };
    const Case cases[] = {
        {1, "Bq/cc", 2.0f, 5.0f},
        {0, "Bq/cc", 2.0f, 10.0f},
        {0, "ECAT counts/sec", 2.0f, 20.0f},
        {1, "ECAT counts/sec", 2.0f, 10.0f},
        {1, "Bq/cc", 0.0f, 10.0f},
        {0, "Unknown", 0.0f, 10.0f},
    };
    for (const Case &c : cases) {
        std::string p = dir.file("cal.v");
        uei *u = write_record(p, 2, 1, 1, 1);
        u->calibrated = c.calibrated;
        std::strcpy(u->unit, c.unit);
        u->calibration_factor = c.factor;
        std::vector<float> data = {10.0f, 1.0f};
        ASSERT_EQ(write_float(u, data.data(), 0), 1);
        EXPECT_EQ(data[0], c.stored);  // the conversion stays in the caller's array
        // The first value is the larger one in every case, so it alone sets the scale: 10 divided
        // by 2 gives 5, and the scale is 5 / 32767.
        EXPECT_FLOAT_EQ(u->scale[0], c.stored / 32767) << c.unit << " " << int(c.calibrated);
        close_quietly(u);
    }
}

// The rule a float volume is stored by, one value at a time: one scale from
// the range the first value starts (later values move an end only when
// strictly beyond it; the largest magnitude maps to 32767), then each value
// divided by it in single precision and truncated toward zero, NaN as 0 and
// anything beyond 16 bits saturated.
float serial_scale(const std::vector<float> &v) {
    // A NaN in first place stays in both ends, because no comparison with it is true. The test m >
    // 0 then fails as well, and the scale falls back to the value just below 1.
    float lo = v[0], hi = v[0];
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] > hi) hi = v[i];
        if (v[i] < lo) lo = v[i];
    }
    const float m = hi > -lo ? hi : -lo;
    const float s = m > 0.0f ? m / 32767.0f : 1.0f;
    return s == 1.0f ? std::nextafter(1.0f, 0.0f) : s;  // 1 marks a label map
}

short serial_store(float v, float s) {
    const float q = v / s;
    // Only NaN differs from itself. It also arises from infinity over infinity and from 0 / 0, and
    // must be caught before the cast, which is undefined for values a short cannot hold.
    if (q != q) return 0;
    if (q >= 32767.0f) return 32767;
    if (q <= -32768.0f) return -32768;
    return static_cast<short>(q);
}

// Compares the representation, because == would call a NaN unequal to itself and -0.0 equal to
// 0.0.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The stored 16-bit values of frame 1, straight from the file's bytes.
std::vector<short> stored_values(const std::string &p, std::size_t n, ecat_image_subheader *sh) {
    ecat_dir_entry e{};
    if (!read_matrix(p, mat_numcod(1, 1, 1, 0, 0), sh, &e)) return {};
    const std::vector<unsigned char> bytes = ecatio_test::read_bytes(p);
    const std::size_t at = static_cast<std::size_t>(e.strtblk) * 512;
    // A file too short gives an empty vector, as does a missing matrix, and the caller's size
    // check then fails instead of the loop reading past the end.
    if (bytes.size() < at + 2 * n) return {};
    std::vector<short> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<short>((bytes[at + 2 * i] << 8) | bytes[at + 2 * i + 1]);
    return v;
}

// Every stored value, the subheader's extremes and scale, the record's scale
// and the caller's calibrated array, against the serial rule. The contents
// are the ones where a scan in vector lanes could part from it (NaN first or
// later, infinities, a scale that underflows to 0, zeros of both signs), in
// both calibration directions, and a volume longer than the writer's run of
// values, so that runs join.
TEST(WriteVolume, FloatStoresEveryValueByTheSerialRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *name;
        int x, y;
        std::function<void(std::vector<float> &)> fill;
        char calibrated = 0;
        const char *unit = "ECAT counts/sec";
        float factor = 1.0f;
    };
    auto ramp = [](std::vector<float> &v) {
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i)) * 1000.0f;
    };
    // Sizes of 7 x 15 give 105 values, which no power-of-two lane width above 1 divides, so a tail
    // remains. With an infinity the scale is infinite: finite values become 0, and the infinity
    // itself turns to NaN and is stored as 0 too.
    const std::vector<Case> cases = {
        {"ramp", 7, 15, ramp},
        {"NaN first", 7, 15,
         [&](std::vector<float> &v) {
             ramp(v);
             v[0] = nan;
             v[9] = 70000.0f;
         }},
        {"NaN later, extreme in the tail", 7, 15,
         [&](std::vector<float> &v) {
             ramp(v);
             v[5] = nan;
             v[v.size() - 1] = -2500.0f;
         }},
        {"one number among NaNs", 7, 15,
         [&](std::vector<float> &v) {
             std::fill(v.begin(), v.end(), nan);
             v[50] = 5.5f;
         }},
        {"all NaN", 3, 3, [&](std::vector<float> &v) { std::fill(v.begin(), v.end(), nan); }},
        {"infinity", 7, 15,
         [&](std::vector<float> &v) {
             ramp(v);
             v[7] = inf;
         }},
        {"minus infinity and NaN", 7, 15,
         [&](std::vector<float> &v) {
             ramp(v);
             v[7] = -inf;
             v[8] = nan;
         }},
        {"scale underflows to 0", 7, 15,
         [](std::vector<float> &v) {
             // The largest magnitude is a few of the smallest float steps, and dividing it by
             // 32767 gives 0. Dividing by that scale sends positive values to 32767, negative ones
             // to -32768, and 0 / 0 to 0.
             std::fill(v.begin(), v.end(), 1e-45f);
             v[3] = -3e-45f;
             v[4] = 0.0f;
         }},
        {"zeros of both signs", 7, 15,
         [](std::vector<float> &v) {
             for (std::size_t i = 0; i < v.size(); i += 2) v[i] = -0.0f;
         }},
        {"positive only", 7, 15,
         [&](std::vector<float> &v) {
             ramp(v);
             for (float &f : v) f = std::fabs(f) + 10.0f;
         }},
        {"times the factor", 7, 15, ramp, 0, "ECAT counts/sec", 3.7f},
        {"over the factor", 7, 15, ramp, 1, "Bq/cc", 3.7f},
        {"longer than a run", 1100, 1000,
         [&](std::vector<float> &v) {
             ramp(v);
             // The largest magnitude, 1500 against the ramp's 1000, sits near the end of 1,100,000
             // values. The scale must therefore come from the whole volume before the first value
             // is divided.
             v[1048580] = -1500.0f;
         }},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir.file("serial.v");
        uei *u = write_record(p, c.x, c.y, 1, 1);
        ASSERT_NE(u, nullptr);
        u->calibrated = c.calibrated;
        std::strcpy(u->unit, c.unit);
        u->calibration_factor = c.factor;
        const std::size_t n = static_cast<std::size_t>(c.x) * c.y;
        // Starts at zero because a fill may set only some elements: the signed zeros case writes
        // just the even ones.
        std::vector<float> values(n, 0.0f);
        c.fill(values);
        std::vector<float> calibrated = values;
        // The flag alone picks the direction here, since the table pairs calibrated with Bq/cc and
        // uncalibrated with counts. A factor of 1 leaves the numbers unchanged.
        for (float &f : calibrated) f = c.calibrated ? f / c.factor : f * c.factor;
        const float s = serial_scale(calibrated);

        ASSERT_EQ(write_float(u, values.data(), 0), 1);
        EXPECT_TRUE(same_bits(u->scale[0], s)) << u->scale[0] << " vs " << s;
        std::size_t changed = 0;
        for (std::size_t i = 0; i < n; ++i) changed += same_bits(values[i], calibrated[i]) ? 0 : 1;
        EXPECT_EQ(changed, 0u) << "caller's values not as calibrated";
        close_quietly(u);

        ecat_image_subheader sh{};
        const std::vector<short> got = stored_values(p, n, &sh);
        ASSERT_EQ(got.size(), n);
        short lo = 32767, hi = -32768;
        for (std::size_t i = 0; i < n; ++i) {
            const short want = serial_store(calibrated[i], s);
            ASSERT_EQ(got[i], want) << "value " << i << " (" << calibrated[i] << ", scale " << s << ")";
            lo = std::min(lo, want);
            hi = std::max(hi, want);
        }
        EXPECT_EQ(sh.image_min, lo);
        EXPECT_EQ(sh.image_max, hi);
        // The record keeps a scale that underflowed to 0, but the subheader gets the value just
        // below 1 in its place, so the two are checked against different numbers.
        EXPECT_TRUE(same_bits(sh.scale_factor, s > 0.0f ? s : std::nextafter(1.0f, 0.0f))) << sh.scale_factor;
    }
}

// 16-bit volumes go out as they are, a run at a time, with the extremes of
// all of them, whether they sit in a vector's lanes or the short tail.
TEST(WriteVolume, S16StoresEveryValueAcrossRuns) {
    TempDir dir;
    for (int x : {7, 1100}) {
        const std::string p = dir.file("runs.v");
        uei *u = write_record(p, x, 1000, 1, 1);
        ASSERT_NE(u, nullptr);
        const std::size_t n = static_cast<std::size_t>(x) * 1000;
        std::vector<short> data(n);
        // The product scrambles the index, and the remainder less 10000 stays between -29999 and
        // 9999. The two values planted below are thus the only extremes, and missing either one
        // changes the subheader.
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<short>((i * 2654435761u) >> 20) % 20000 - 10000;
        data[n - 1] = -32768;
        data[n / 2 + 3] = 32767;
        ASSERT_EQ(write_s16(u, data.data(), 0), 1) << x;
        close_quietly(u);
        ecat_image_subheader sh{};
        EXPECT_EQ(stored_values(p, n, &sh), data) << x;
        EXPECT_EQ(sh.image_min, -32768);
        EXPECT_EQ(sh.image_max, 32767);
    }
}

}  // namespace
