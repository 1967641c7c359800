// Whole files through the record API: written segment by segment, reopened,
// read back, and copied from one file into another.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ecatio.h"
#include "sino/sino_fixture.h"
#include "sino/sino_records.h"
#include "support/test_support.h"

using namespace sino_test;
using ecatio_test::capture_stdout;
using ecatio_test::TempDir;

namespace {

// A value that differs per frame, segment and position, inside 16 bits and
// exact as a float.
double value_at(int frame, int segment, std::size_t i) {
    // The result runs from -30000 to 30000: frame 0, segment 0, position 0 gives 64 * 131 - 30000
    // = -21616. Adding 64 keeps the sum from going negative for segments down to -64, where %
    // would give a negative remainder. The position is multiplied as an int, so it must stay below
    // about 126 million.
    return static_cast<double>(((frame * 7919 + (segment + 64) * 131 + static_cast<int>(i) * 17) % 60001) - 30000);
}

// The writing and the checking side both call this with the same arguments, so even rounded floats
// come out bit for bit the same. A spread of 1e-3 turns -21616 into -21.616, giving the float
// files fractions to carry.
template <typename T>
std::vector<T> segment_data(int frame, int segment, std::size_t n, double spread) {
    std::vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<T>(value_at(frame, segment, i) * spread);
    return v;
}

// Fills the record and appends one node for each frame, in frame order. It sets num_frames to the
// node count, so a caller that wants the nodes to mean something else has to change the counts
// afterwards.
void describe(uesi *u, int frames) {
    std::strcpy(u->isotope_name, "F-18");
    // Exactly 32 characters, filling the field without a terminator. memcpy is needed because
    // strcpy would write a 33rd byte.
    std::memcpy(u->radiopharmaceutical, "FLUORODEOXYGLUCOSE-RADIOLABELLED", 32);
    std::strcpy(u->study_type, "EM");
    std::strcpy(u->original_file_name, "/scanner/raw/p123.S");
    u->system_type = 962;
    u->scan_start_time = 1700000000u;
    u->isotope_halflife = 6586.2f;
    u->num_planes = 15;
    u->num_frames = static_cast<short>(frames);
    u->num_gates = 1;
    u->plane_separation = 0.2425f;
    u->bin_size = 0.2245f;
    u->septa_state = 1;
    u->bed_position[3] = 2.5f;
    u->ring_difference = 17;
    u->axial_compression = 7;
    u->x_resolution = 0.2245f;
    for (int f = 0; f < frames; ++f) {
        scan3DSub *n = append_sino_node(u);
        // The node's times and counts depend on f, so frames that are swapped or written twice
        // show up in the comparison. The fractions used are exact in a float.
        n->frame_start_time = 60000 * f;
        n->frame_duration = 60000;
        n->prompts = 1000000 + f;
        n->delayed = 2000 + f;
        n->tot_avg_cor = 1.5f * static_cast<float>(f);
        n->uncor_singles[0] = 12345.5f + static_cast<float>(f);
    }
}

// Every field the record carries from a file, compared field by field.
void expect_same_description(const uesi &a, const uesi &b) {
    // Texts are compared over their full width, since one may fill its field and have no
    // terminator; bytes after a terminator count too.
    EXPECT_EQ(std::memcmp(a.original_file_name, b.original_file_name, 32), 0);
    EXPECT_EQ(std::memcmp(a.isotope_name, b.isotope_name, 8), 0);
    EXPECT_EQ(std::memcmp(a.radiopharmaceutical, b.radiopharmaceutical, 32), 0);
    EXPECT_EQ(std::memcmp(a.study_type, b.study_type, 12), 0);
    EXPECT_EQ(a.system_type, b.system_type);
    EXPECT_EQ(a.scan_start_time, b.scan_start_time);
    // Floats are compared without tolerance: the file must give back the same value that was put
    // in.
    EXPECT_EQ(a.isotope_halflife, b.isotope_halflife);
    EXPECT_EQ(a.num_planes, b.num_planes);
    EXPECT_EQ(a.num_frames, b.num_frames);
    EXPECT_EQ(a.plane_separation, b.plane_separation);
    EXPECT_EQ(a.bin_size, b.bin_size);
    EXPECT_EQ(a.septa_state, b.septa_state);
    EXPECT_EQ(std::memcmp(a.bed_position, b.bed_position, sizeof a.bed_position), 0);
    EXPECT_EQ(a.num_dimensions, b.num_dimensions);
    EXPECT_EQ(a.num_r_elements, b.num_r_elements);
    EXPECT_EQ(a.num_angles, b.num_angles);
    EXPECT_EQ(std::memcmp(a.num_z_elements, b.num_z_elements, sizeof a.num_z_elements), 0);
    EXPECT_EQ(a.ring_difference, b.ring_difference);
    EXPECT_EQ(a.axial_compression, b.axial_compression);
    EXPECT_EQ(a.x_resolution, b.x_resolution);
    const scan3DSub *m = a.scan3DSub_first;
    const scan3DSub *n = b.scan3DSub_first;
    for (; m != nullptr && n != nullptr; m = m->next, n = n->next) {
        EXPECT_EQ(m->frame_start_time, n->frame_start_time);
        EXPECT_EQ(m->frame_duration, n->frame_duration);
        EXPECT_EQ(m->prompts, n->prompts);
        EXPECT_EQ(m->delayed, n->delayed);
        EXPECT_EQ(m->tot_avg_cor, n->tot_avg_cor);
        EXPECT_EQ(std::memcmp(m->uncor_singles, n->uncor_singles, sizeof m->uncor_singles), 0);
    }
    // The loop stops at the end of the shorter list. Both pointers are null just when the lists
    // are equally long, so a missing or extra node fails here.
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(n, nullptr);
}

// Picks the reader by element size. The branch not taken has to be discarded at compile time,
// because the two readers return different pointer types. Frame and gate count from 1 here, and
// the caller releases the buffer with free.
template <typename T>
T *read_segment(uesi *u, int segment, int frame) {
    if constexpr (sizeof(T) == 2)
        return EcatSinoRead_S16(u, segment, 0, 1, frame);
    else
        return EcatSinoRead_FLOAT(u, segment, 0, 1, frame);
}

// The counterpart of read_segment, but with gate and frame counted from 0: what is written as
// frame 0 is read back as frame 1. The callers take a result of 1 as success.
template <typename T>
int write_segment(uesi *u, const T *data, int segment, int frame) {
    if constexpr (sizeof(T) == 2)
        return EcatWriteSino_S16(u, data, segment, 0, 0, frame);
    else
        return EcatWriteSino_FLOAT(u, data, segment, 0, 0, frame);
}

// Writes `frames` frames of every segment, in an order that makes each frame
// start with a segment other than 0, then checks the file as reopened.
template <typename T>
void round_trip(const std::string &path, int frames, short r, short a, std::initializer_list<short> planes,
                double spread, const char *type_text) {
    uesi *w = EcatSinoOpen(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    // The geometry comes first because the list of segments and their sizes are taken from the
    // record afterwards.
    set_sino_geometry(w, r, a, planes);
    describe(w, frames);
    std::vector<int> order = segments_of(*w);
    // Moves the first entry to the end, so a, b, c becomes b, c, a. The writer must therefore
    // place segments by number and not by the order of the calls.
    std::rotate(order.begin(), order.begin() + 1, order.end());
    for (int f = 0; f < frames; ++f) {
        for (int s : order) {
            const std::vector<T> data = segment_data<T>(f, s, segment_values(*w, s), spread);
            int ok = 0;
            // The result comes back through the captured variable because capture_stdout returns
            // the printed text, which is shown if the write fails.
            const std::string out = capture_stdout([&] { ok = write_segment<T>(w, data.data(), s, f); });
            ASSERT_EQ(ok, 1) << "frame " << f << " segment " << s << ": " << out;
        }
    }

    uesi *r_ = nullptr;
    capture_stdout([&] { r_ = EcatSinoOpen(path.c_str(), "r"); });
    ASSERT_NE(r_, nullptr);
    EXPECT_STREQ(r_->file_type, type_text);
    // The writer's record, still in memory, is the reference for what the reopened file has to
    // say.
    expect_same_description(*w, *r_);
    for (int f = 0; f < frames; ++f) {
        for (int s : segments_of(*w)) {
            T *got = read_segment<T>(r_, s, f + 1);
            ASSERT_NE(got, nullptr) << "frame " << f << " segment " << s;
            const std::vector<T> expect = segment_data<T>(f, s, segment_values(*w, s), spread);
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), got)) << "frame " << f << " segment " << s;
            std::free(got);
        }
    }
    free_quietly(w);
    free_quietly(r_);
}

}  // namespace

TEST(SinoEndToEnd, MultiFrameShort3dSinogram) {
    TempDir dir;
    round_trip<short>(dir.file("short.S"), 3, 5, 4, {7, 6, 4}, 1.0, "Short3dSinogram");
}

TEST(SinoEndToEnd, MultiFrameFloat3dSinogram) {
    TempDir dir;
    round_trip<float>(dir.file("float.S"), 3, 5, 4, {7, 6, 4}, 1e-3, "Float3dSinogram");
}

// A scanner-sized 16-bit frame: 288 bins, 144 angles, seven segments in four
// groups; 42 MB of data, so block counts and offsets pass the small cases.
TEST(SinoEndToEnd, ScannerSizedFrame) {
    TempDir dir;
    // The plane counts add up to 63 + 212 + 148 + 84 = 507, and 288 * 144 * 507 values of 2 bytes
    // are 42,052,608 bytes.
    round_trip<short>(dir.file("scanner.S"), 1, 288, 144, {63, 212, 148, 84}, 1.0, "Short3dSinogram");
}

// Read every segment of a file and write it into a new one from the record
// that opened the first: the copy reads back equal.
TEST(SinoEndToEnd, CopySegmentBySegment) {
    TempDir dir;
    const std::string source = dir.file("source.S");
    // Makes the source file and checks it at once, so a difference found later comes from the
    // copying.
    round_trip<short>(source, 2, 4, 3, {5, 4, 2}, 1.0, "Short3dSinogram");

    uesi *in = nullptr;
    capture_stdout([&] { in = EcatSinoOpen(source.c_str(), "r"); });
    ASSERT_NE(in, nullptr);
    const std::string target = dir.file("copy.S");
    uesi *out = EcatSinoOpen(target.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // The new record takes the description and the nodes of the source; it
    // borrows them and gives them back before it is freed.
    char *out_fname = out->fname;
    // The assignment below overwrites the whole record, so the mode it was opened with is saved
    // here along with the file name and put back afterwards. Otherwise out would point to the
    // source's name and carry its read mode.
    char out_mode[4];
    std::memcpy(out_mode, out->mode, 4);
    *out = *in;
    out->fname = out_fname;
    std::memcpy(out->mode, out_mode, 4);

    const int frames = in->num_frames;
    for (int f = 0; f < frames; ++f) {
        for (int s : segments_of(*in)) {
            // Frames are read counting from 1 and written counting from 0, hence f + 1 here and f
            // in the write.
            short *seg = EcatSinoRead_S16(in, s, 0, 1, f + 1);
            ASSERT_NE(seg, nullptr);
            capture_stdout([&] { EXPECT_EQ(EcatWriteSino_S16(out, seg, s, 0, 0, f), 1); });
            std::free(seg);
        }
    }
    uesi *copy = nullptr;
    capture_stdout([&] { copy = EcatSinoOpen(target.c_str(), "r"); });
    ASSERT_NE(copy, nullptr);
    // The copied file has to carry the description as well, not just the segment data.
    expect_same_description(*in, *copy);
    for (int f = 0; f < frames; ++f) {
        for (int s : segments_of(*in)) {
            short *a = EcatSinoRead_S16(in, s, 0, 1, f + 1);
            short *b = EcatSinoRead_S16(copy, s, 0, 1, f + 1);
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(std::memcmp(a, b, segment_values(*in, s) * sizeof(short)), 0);
            std::free(a);
            std::free(b);
        }
    }
    // out and in share one list of nodes after the assignment. Cutting it off here leaves in as
    // its owner; otherwise both calls below would release the same nodes.
    out->scan3DSub_first = out->scan3DSub_last = nullptr;
    free_quietly(out);
    free_quietly(in);
    free_quietly(copy);
}

// Beds are the third way a series varies: one node per bed, bed b read back
// as frame 1, gate 1, bed b.
TEST(SinoEndToEnd, MultiBedShort3dSinogram) {
    TempDir dir;
    const std::string path = dir.file("beds.S");
    uesi *w = EcatSinoOpen(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    set_sino_geometry(w, 3, 2, {4, 2});
    // Called for its three nodes, one for each bed. It also sets num_frames to 3, so the two
    // counts below have to be set after it.
    describe(w, 3);
    w->num_frames = 1;
    w->num_bed_pos = 3;
    for (int bed = 0; bed < 3; ++bed) {
        for (int s : segments_of(*w)) {
            // The bed number takes the place of the frame number, so the beds hold different data
            // and a mix-up between them is found.
            const std::vector<short> data = segment_data<short>(bed, s, segment_values(*w, s), 1.0);
            // A fatal failure inside the lambda leaves the lambda alone; the loop goes on with the
            // next segment.
            capture_stdout([&] { ASSERT_EQ(EcatWriteSino_S16(w, data.data(), s, bed, 0, 0), 1); });
        }
    }
    uesi *r = nullptr;
    capture_stdout([&] { r = EcatSinoOpen(path.c_str(), "r"); });
    ASSERT_NE(r, nullptr);
    // The record being written counts all three beds, while the one read back gives 2.
    // expect_same_description does not compare this count or the gates, so both are checked here.
    EXPECT_EQ(r->num_bed_pos, 2);  // the positions after the first, as the directory holds them
    EXPECT_EQ(r->num_gates, 0);
    expect_same_description(*w, *r);
    for (int bed = 0; bed < 3; ++bed) {
        for (int s : segments_of(*w)) {
            // The bed keeps its number from 0 on both sides, while gate and frame were written as
            // 0 and are read as 1.
            short *got = EcatSinoRead_S16(r, s, bed, 1, 1);
            ASSERT_NE(got, nullptr);
            const std::vector<short> expect = segment_data<short>(bed, s, segment_values(*w, s), 1.0);
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), got)) << "bed " << bed << " segment " << s;
            std::free(got);
        }
    }
    free_quietly(w);
    free_quietly(r);
}
