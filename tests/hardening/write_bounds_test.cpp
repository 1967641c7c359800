// Where writers may write. A matrix is only ever written inside its own
// blocks: never over the main header, a directory block or the start of
// another matrix, whatever a damaged directory says; and a claim far past the
// end of the file does not push a new matrix out after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ecatio.h"
#include "hardening/raw_ecat.h"
#include "hardening/sample_files.h"
#include "support/test_support.h"

namespace {

using namespace ecatio_samples;
using ecatio_raw::Bytes;
using ecatio_raw::get32;
using ecatio_raw::put32;
using ecatio_test::capture_stdout;
using ecatio_test::read_bytes;
using ecatio_test::TempDir;
using ecatio_test::write_bytes;

// Word w (0 matnum, 1 strtblk, 2 endblk, 3 matstat) of entry i of the first
// directory block.
std::size_t entry_word(int i, int w) { return 512 + 16 * static_cast<std::size_t>(i + 1) + 4 * w; }

bool contains(const std::string &s, const std::string &part) { return s.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Damaged entries that reach into what a matrix write must not touch.

struct Overlap {
    const char *name;
    std::function<void(Bytes &)> damage;
    const char *says;
};

const Overlap kOverlaps[] = {
    {"matrix on the main header", [](Bytes &b) { put32(b, entry_word(0, 1), 1); },
     "overlaps the main header, block 1; not written"},
    {"matrix on the directory block", [](Bytes &b) { put32(b, entry_word(0, 1), 2); },
     "overlaps directory block 2; not written"},
    {"matrix reaching over the next one", [](Bytes &b) { put32(b, entry_word(0, 2), get32(b, entry_word(1, 1)) + 1); },
     "overlaps the start of a later matrix, block "},
};

class OverlappingMatrix : public testing::TestWithParam<Overlap> {};

// Every writer that can rewrite frame 1 of a damaged volume file refuses it,
// says why, and leaves every byte of the file as it was.
TEST_P(OverlappingMatrix, RewriteIsRefusedAndTheFileStaysAsItWas) {
    const Overlap &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("damaged.v");
    ImageSpec shape;
    uei *u = open_written_image(path, shape);
    ASSERT_NE(u, nullptr);
    const std::size_t n = static_cast<std::size_t>(shape.x) * shape.y * shape.z;
    Bytes bytes = read_bytes(path);
    c.damage(bytes);
    write_bytes(path, bytes);
    const int frame1 = mat_numcod(1, 1, 1, 0, 0);

    std::vector<short> d = block_padded_volume(n, 5);
    std::string out = capture_stdout([&] { EXPECT_EQ(EcatWriteVolume_S16(u, d.data(), 0), 0); });
    EXPECT_TRUE(contains(out, " mat_write_image_subheader> !!! Error: matrix " + std::to_string(frame1))) << out;
    EXPECT_TRUE(contains(out, c.says)) << out;
    EXPECT_EQ(read_bytes(path), bytes) << "EcatWriteVolume_S16 changed the file";

    ecat_matrix_file *m = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(m, nullptr);
    ecat_image_subheader ih = image_subheader(shape.x, shape.y, shape.z);
    std::vector<float> f(n, 1.0f);
    out = capture_stdout([&] { EXPECT_EQ(Write_Image_Ecat7(m, &ih, f.data(), frame1), -1); });
    EXPECT_TRUE(contains(out, c.says)) << out;
    EXPECT_TRUE(contains(out, " Write_Image_Ecat7> !!! Error: can not write the subheader of matrix ")) << out;
    matrix_close(m);
    EXPECT_EQ(read_bytes(path), bytes) << "Write_Image_Ecat7 changed the file";
    EcatClose(u);
}

INSTANTIATE_TEST_SUITE_P(Damage, OverlappingMatrix, testing::ValuesIn(kOverlaps),
                         [](const testing::TestParamInfo<Overlap> &i) {
                             std::string s;
                             for (const char *p = i.param.name; *p; ++p) s += *p == ' ' ? '_' : *p;
                             return s;
                         });

// The sinogram and attenuation writers go through the same subheader check.
TEST(OverlappingMatrix, SegmentAndWholeMatrixWritersRefuseTheDirectoryBlock) {
    TempDir dir;
    struct Kind {
        const char *file;
        std::function<bool(const std::string &)> make;
        std::function<int(ecat_matrix_file *, int matnum)> write;
    } kinds[] = {
        {"s.s", [](const std::string &p) { return write_sino_file(p); },
         [](ecat_matrix_file *m, int matnum) {
             SinoSpec s;
             ecat_scan3d_subheader sh = scan3d_subheader(s.r, s.a, s.planes);
             std::vector<short> v(5 * 4 * 9, 7);
             return Write_Full_Scan3D_Ecat7_S16(m, &sh, v.data(), matnum);
         }},
        {"a.a", [](const std::string &p) { return write_atten_file(p); },
         [](ecat_matrix_file *m, int matnum) {
             ecat_attn_subheader ah = attn_subheader(5, 4, {3, 4, 2});
             std::vector<float> v(5 * 4 * 3, 0.5f);
             return Write_Atten_Ecat7(m, &ah, v.data(), matnum, 0);
         }},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.file);
        const std::string path = dir.file(k.file);
        ASSERT_TRUE(k.make(path));
        Bytes bytes = read_bytes(path);
        put32(bytes, entry_word(0, 1), 2);
        write_bytes(path, bytes);
        ecat_matrix_file *m = matrix_open(path.c_str(), 3, 0);
        ASSERT_NE(m, nullptr);
        const int matnum = m->dirlist->first->matnum;
        std::string out = capture_stdout([&] { EXPECT_EQ(k.write(m, matnum), -1); });
        matrix_close(m);
        EXPECT_FALSE(out.empty());
        EXPECT_EQ(read_bytes(path), bytes);
    }
}

// ---------------------------------------------------------------------------
// Placement of a new matrix.

// The size of a file before and after an 8x6x4 image matrix (the default
// sample shape) is added, and the strtblk it gets.
struct Placed {
    std::int64_t bytes_before, bytes_after;
    int strtblk;
};

Placed append_image(const std::string &path, int matnum, int planes = 4) {
    Placed p{static_cast<std::int64_t>(read_bytes(path).size()), 0, -1};
    ecat_matrix_file *m = matrix_open(path.c_str(), 3, 0);
    if (m == nullptr) return p;
    ecat_image_subheader ih = image_subheader(8, 6, planes);
    ih.scale_factor = 0.5f;  // not a label map, like the volumes around it
    std::vector<float> v(static_cast<std::size_t>(48 * planes), 3.0f);
    if (Write_Image_Ecat7(m, &ih, v.data(), matnum) == 48 * planes) {
        ecat_dir_entry e{};
        if (matrix_find(m, matnum, &e) == 0) p.strtblk = e.strtblk;
    }
    matrix_close(m);
    p.bytes_after = static_cast<std::int64_t>(read_bytes(path).size());
    return p;
}

// A claim is believed while it ends within twice the blocks the file holds;
// a larger one does not move the next matrix.
TEST(Placement, ClaimsFarPastTheEndDoNotPushANewMatrixOut) {
    TempDir dir;
    struct Case {
        const char *name;
        std::int64_t claim;  // endblk given to frame 2; 0: as written
        bool believed;
    } cases[] = {
        {"as written", 0, true},
        {"a little past the end", -1, true},
        {"a billion blocks past the end", 1000000000, false},
        {"the largest block number", 0x7FFFFFFF, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("claims.v");
        ASSERT_TRUE(write_image_file(path));
        Bytes bytes = read_bytes(path);
        const int held = static_cast<int>((bytes.size() + 511) / 512);
        int claim = get32(bytes, entry_word(1, 2));
        if (c.claim == -1) claim = held + held / 2;
        if (c.claim > 0) claim = static_cast<int>(c.claim);
        put32(bytes, entry_word(1, 2), claim);
        write_bytes(path, bytes);

        const Placed p = append_image(path, mat_numcod(3, 1, 1, 0, 0));
        ASSERT_GT(p.strtblk, 0);
        EXPECT_EQ(p.strtblk, c.believed ? std::max(claim, held) + 1 : held + 1);
        EXPECT_LE(p.bytes_after, 512ll * (p.strtblk + 1));
        // The volumes that were there read as before.
        uei *in = EcatOpen(path.c_str(), "r");
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->size.t, 3);
        for (int v = 0; v < 2; ++v) {
            short *got = EcatReadVolume_S16(in, v);
            ASSERT_NE(got, nullptr);
            for (std::size_t i = 0; i < 192; ++i) ASSERT_EQ(got[i], sample_value(i, v)) << "volume " << v;
            std::free(got);
        }
        EcatClose(in);
    }
}

// Matrices added one after the other to a file with a claim far past its end
// make the file grow by their own size, not by a multiple of it.
TEST(Placement, AddedMatricesDoNotRatchetTowardsAFarClaim) {
    TempDir dir;
    const std::string path = dir.file("ratchet.v");
    ASSERT_TRUE(write_image_file(path));
    Bytes bytes = read_bytes(path);
    put32(bytes, entry_word(1, 2), 1000000000);
    write_bytes(path, bytes);
    const std::int64_t start = static_cast<std::int64_t>(bytes.size());
    for (int frame = 3; frame <= 12; ++frame) ASSERT_GT(append_image(path, mat_numcod(frame, 1, 1, 0, 0)).strtblk, 0);
    // Ten matrices of one subheader and one data block each.
    EXPECT_LE(static_cast<std::int64_t>(read_bytes(path).size()), (start + 511) / 512 * 512 + 10 * 2 * 512);
}

// An entry that claims past the believed bound claims nothing, but a new
// matrix long enough to reach its first block goes after that block: two
// entries never start at one block, and the damaged one can no longer be
// rewritten over the new matrix.
TEST(Placement, NewMatrixKeepsClearOfAFarStart) {
    TempDir dir;
    const std::string path = dir.file("far.v");
    ASSERT_TRUE(write_image_file(path));  // blocks 1 to 6
    Bytes bytes = read_bytes(path);
    put32(bytes, entry_word(1, 1), 14);  // beyond the bound, block 12
    put32(bytes, entry_word(1, 2), 20);
    write_bytes(path, bytes);

    const Placed p = append_image(path, mat_numcod(3, 1, 1, 0, 0), 40);  // 9 blocks, 7 to 15 would hold 14
    EXPECT_EQ(p.strtblk, 15);
    ecat_matrix_file *m = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(m, nullptr);
    ecat_image_subheader ih = image_subheader(8, 6, 4);
    std::vector<float> v(192, 1.0f);
    const Bytes kept = read_bytes(path);
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(Write_Image_Ecat7(m, &ih, v.data(), mat_numcod(2, 1, 1, 0, 0)), -1); });
    EXPECT_TRUE(contains(out, "overlaps the start of a later matrix, block 15")) << out;
    matrix_close(m);
    EXPECT_EQ(read_bytes(path), kept);
}

// nibabel's scanner file claims blocks 3 to 3011 in a file of five blocks. It
// still reads; a matrix added to it goes right after its last block, and the
// first matrix, whose claim now covers the new one, is no longer rewritten in
// place.
TEST(Placement, ScannerFileWithAClaimPastItsEnd) {
    const std::string tinypet = ecatio_test::tinypet_path();
    TempDir dir;
    const std::string path = dir.file("tinypet.v");
    write_bytes(path, read_bytes(tinypet));

    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(m, nullptr);
    const int first = m->dirlist->first->matnum;
    ecat_image_subheader ih{};
    std::vector<float> before(4096);
    const int n = Read_Image_Ecat7(m, &ih, before.data(), first);
    ASSERT_GT(n, 0);
    matrix_close(m);

    const Placed p = append_image(path, mat_numcod(2, 1, 1, 0, 0));
    EXPECT_EQ(p.strtblk, (p.bytes_before + 511) / 512 + 1);
    EXPECT_LT(p.bytes_after, 16 * 512);

    m = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(m, nullptr);
    std::vector<float> after(4096);
    EXPECT_EQ(Read_Image_Ecat7(m, &ih, after.data(), first), n);
    EXPECT_EQ(after, before);
    const Bytes kept = read_bytes(path);
    std::string out = capture_stdout([&] { EXPECT_EQ(Write_Image_Ecat7(m, &ih, after.data(), first), -1); });
    EXPECT_TRUE(contains(out, "overlaps the start of a later matrix, block " + std::to_string(p.strtblk))) << out;
    matrix_close(m);
    EXPECT_EQ(read_bytes(path), kept);
}

}  // namespace

namespace {

// A subheader whose matrix is far larger than the segment written: the
// segment writers would reserve and zero-fill all of it for a new matrix.
// Beyond what an int counts (4.5 GB here) it is refused before the file grows.
TEST(Placement, SegmentWritersRefuseANewMatrixTooLargeToCount) {
    TempDir dir;
    const std::string path = dir.file("huge.s");
    ecat_main_header mh = main_header(11);
    ecat_matrix_file *m = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(m, nullptr);
    const std::int64_t before = static_cast<std::int64_t>(read_bytes(path).size());
    std::vector<short> planes(64, 36);  // groups small enough for a modest working buffer
    planes[0] = 2;
    ecat_scan3d_subheader sh = scan3d_subheader(1000, 1000, planes);
    std::vector<short> seg0(2000000, 1);
    const int matnum = mat_numcod(1, 1, 1, 0, 0);
    std::string out = capture_stdout([&] { EXPECT_EQ(Write_Scan3D_Ecat7_S16(m, &sh, seg0.data(), matnum, 0), -1); });
    EXPECT_TRUE(contains(out, " Write_Scan3D_Ecat7> !!! Error: matrix " + std::to_string(matnum) +
                                  " of 2270000000 values is too large\n"))
        << out;
    matrix_close(m);
    EXPECT_EQ(static_cast<std::int64_t>(read_bytes(path).size()), before);
}

}  // namespace
