// Damaged and foreign files: opening them fails cleanly (null), and the
// readers and mat_enter refuse them, with nothing read or written out of
// bounds and nothing leaked (run under the sanitizers).
#include <gtest/gtest.h>

#include <functional>

#include "ecatio.h"
#include "matrix_fixtures.h"
#include "support/test_support.h"

using ecatio_test::TempDir;
using namespace matrix_fixtures;

namespace {

// The small volume has its directory at block 2 and matrices at 3-4 and 5-6.
constexpr std::size_t kDir = 512;

// Offsets follow the directory layout: four words (free count, next block, previous block, used
// count), then 16-byte entries that start with matrix number, first block and last block. So kDir
// + 12 is the used count, and kDir + 16 + 8 is the last block of the first entry.
void set_word(Bytes &b, std::size_t at, std::uint32_t v) { put_be32(b, at, v); }

// Appends a directory block at block 7 with the given link words.
void add_dir_block(Bytes &b, int nextblk, int prevblk) {
    // The volume ends with block 6 at byte 3072. Growing it to 3584 adds block 7, filled with
    // zeros.
    b.resize(block_at(8), 0);
    std::size_t at = block_at(7);
    // 31 free entries, with the used count left at zero, make a valid empty directory block, so
    // the links are the only thing wrong with it.
    set_word(b, at, 31);
    set_word(b, at + 4, static_cast<std::uint32_t>(nextblk));
    set_word(b, at + 8, static_cast<std::uint32_t>(prevblk));
    // Block 2 now leads to block 7, otherwise the walk would never reach the new block.
    set_word(b, kDir + 4, 7);
}

// One way to damage the good volume. The function edits the bytes in place and may also change
// their number.
struct Hostile {
    const char *name;
    std::function<void(Bytes &)> damage;
    const char *says;  // what matrix_open prints after the file name
};

// The texts can be worked out from the good volume. 16842753 is 0x01010001, the matrix of frame 1,
// and 16842754 is that of frame 2. When the ring leads into block 3, the image subheader there is
// read as a directory: its first two 16-bit values, 6 and 3, form the word 6 * 65536 + 3 = 393219,
// taken as the free count. 0xFFFFFFF0 reads as -16 because links are signed.
const Hostile kHostile[] = {
    {"empty file", [](Bytes &b) { b.clear(); }, "is empty"},
    {"main header shorter than one block", [](Bytes &b) { b.resize(300); },
     "is damaged: 300 bytes, shorter than a main header"},
    {"file ends inside the directory block", [](Bytes &b) { b.resize(700); }, "holds a main header but no directory"},
    {"header only", [](Bytes &b) { b.resize(512); }, "holds a main header but no directory"},
    {"not an ECAT file", [](Bytes &b) { std::fill(b.begin(), b.begin() + 512, 0); }, "is not an ECAT file"},
    {"ring link past the end of the file", [](Bytes &b) { set_word(b, kDir + 4, 100000); },
     "is damaged: directory block 2 links to block 100000, past the end of the file"},
    {"ring link to block 0", [](Bytes &b) { set_word(b, kDir + 4, 0); },
     "is damaged: directory block 2 links to block 0, inside the main header"},
    {"ring link negative", [](Bytes &b) { set_word(b, kDir + 4, 0xFFFFFFF0u); },
     "is damaged: directory block 2 links to block -16, inside the main header"},
    {"ring link into the main header", [](Bytes &b) { set_word(b, kDir + 4, 1); },
     "is damaged: directory block 2 links to block 1, inside the main header"},
    {"ring loops on its second block", [](Bytes &b) { add_dir_block(b, 7, 2); },
     "is damaged: directory block 7 links back to block 7, the directory loops"},
    {"ring loops back into a matrix", [](Bytes &b) { add_dir_block(b, 3, 2); },
     "is damaged: directory block 3 counts 393219 entries (0 to 31 fit a block)"},
    {"nused above 31", [](Bytes &b) { set_word(b, kDir + 12, 32); },
     "is damaged: directory block 2 counts 32 entries (0 to 31 fit a block)"},
    {"nfree above 31", [](Bytes &b) { set_word(b, kDir, 0x7FFFFFFF); },
     "is damaged: directory block 2 counts 2147483647 entries (0 to 31 fit a block)"},
    {"negative count", [](Bytes &b) { set_word(b, kDir + 12, 0xFFFFFFFFu); },
     "is damaged: directory block 2 counts -1 entries (0 to 31 fit a block)"},
    {"endblk before strtblk", [](Bytes &b) { set_word(b, kDir + 16 + 8, 2); },
     "is damaged: matrix 16842753 in directory block 2 starts before block 1 or ends before it starts"},
    {"two entries for the same blocks",
     [](Bytes &b) {
         // The second entry starts at kDir + 32. Its blocks 5 and 6 are replaced by 3 and 4, which
         // the first entry already holds; each entry is valid by itself, and only comparing the
         // two reveals the clash.
         set_word(b, kDir + 32 + 4, 3);
         set_word(b, kDir + 32 + 8, 4);
     },
     "is damaged: matrices 16842753 and 16842754 both start at block 3"},
    {"strtblk negative", [](Bytes &b) { set_word(b, kDir + 16 + 4, 0x80000000u); },
     "is damaged: matrix 16842753 in directory block 2 starts before block 1 or ends before it starts"},
};

}  // namespace

TEST(HostileFiles, OpenFailsCleanly) {
    TempDir dir;
    std::string good = dir.file("good.v");
    ASSERT_TRUE(write_small_volume(good));
    const Bytes original = ecatio_test::read_bytes(good);
    for (const Hostile &h : kHostile) {
        SCOPED_TRACE(h.name);
        // Each case damages a fresh copy, so no damage carries over to the next one.
        Bytes b = original;
        h.damage(b);
        std::string path = dir.file("bad.v");
        ecatio_test::write_bytes(path, b);
        // matrix_open reports on standard output, so both opens run under the capture, once with
        // mode 1 and once with mode 3.
        std::string out = ecatio_test::capture_stdout([&] {
            EXPECT_EQ(matrix_open(path.c_str(), 1, 0), nullptr);
            EXPECT_EQ(matrix_open(path.c_str(), 3, 0), nullptr);
        });
        // One line for each of the two opens, saying what is wrong.
        const std::string line = "matrix_open : " + path + " " + h.says + "\n";
        // Comparing the entire output also fails on a missing, repeated or extra message.
        EXPECT_EQ(out, line + line);
        EXPECT_EQ(ecatio_test::read_bytes(path), b) << "a failed open must not change the file";

        // mat_enter walks the same ring and must refuse it as well (it never
        // looks at block 1).
        if (b.size() >= 512 && std::string(h.name) != "not an ECAT file") {
            // The "header only" case still gets here with exactly 512 bytes, where block 2 lies
            // past the end of the file. The file with a zeroed block 1 is left out because its
            // directory is intact.
            FILE *f = fopen(path.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            ecat_main_header mh = volume_main_header();
            // Frame 9 has no entry in the small volume, so this asks for a new matrix and would
            // have to change the directory.
            EXPECT_LT(mat_enter(f, &mh, mat_numcod(9, 1, 1, 0, 0), 1), 0);
            fclose(f);
            // Checked after fclose, so a write still held in the stream's buffer would be seen
            // too.
            EXPECT_EQ(ecatio_test::read_bytes(path), b);
        }
    }
}

TEST(HostileFiles, ArgumentsAndModes) {
    TempDir dir;
    std::string good = dir.file("good.v");
    ASSERT_TRUE(write_small_volume(good));
    EXPECT_EQ(matrix_open(dir.file("missing.v").c_str(), 1, 0), nullptr);
    EXPECT_EQ(matrix_open(nullptr, 1, 0), nullptr);
    // Mode 2 belongs to matrix_create. In these tests matrix_open succeeds with modes 1 and 3, and
    // it must refuse 2 and 0 even for a good file.
    EXPECT_EQ(matrix_open(good.c_str(), 2, 0), nullptr);
    EXPECT_EQ(matrix_open(good.c_str(), 0, 0), nullptr);
    ecat_main_header mh = volume_main_header();
    EXPECT_EQ(matrix_create(dir.file("x.v").c_str(), 1, &mh), nullptr);
    EXPECT_EQ(matrix_create(dir.file("x.v").c_str(), 2, nullptr), nullptr);
    // The parent directories do not exist, and creating a file does not make them.
    EXPECT_EQ(matrix_create(dir.file("no/such/dir.v").c_str(), 2, &mh), nullptr);
    EXPECT_EQ(matrix_close(nullptr), -1);
    EXPECT_EQ(matrix_find(nullptr, 1, nullptr), -1);
    ecat_dir_entry e{1, 3, 4, 1};
    EXPECT_EQ(insert_mdir(e, nullptr), -1);
    EXPECT_EQ(mh_update(nullptr), -1);
    EXPECT_EQ(mat_numdoc(1, nullptr), -1);

    ecat_matrix_file *mf = matrix_open(good.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    // A null entry pointer is allowed here: the caller learns only whether the matrix exists, and
    // 0 means found.
    EXPECT_EQ(matrix_find(mf, mat_numcod(1, 1, 1, 0, 0), nullptr), 0);
    ecat_image_subheader sh;
    EXPECT_NE(mat_read_image_subheader(mf->fptr, mf->mhptr, 0, &sh), 0);
    EXPECT_NE(mat_read_image_subheader(mf->fptr, mf->mhptr, -5, &sh), 0);
    // The byte offset would be 2147483646 * 512, about 1.1e12, which overflows 32-bit arithmetic.
    // The reader has to fail rather than wrap round to some block inside the file.
    EXPECT_NE(mat_read_image_subheader(mf->fptr, mf->mhptr, 0x7FFFFFFF, &sh), 0);
    EXPECT_NE(mat_read_image_subheader(nullptr, mf->mhptr, 3, &sh), 0);
    EXPECT_LT(mat_enter(mf->fptr, mf->mhptr, 1, -1), 0);
    matrix_close(mf);
}
