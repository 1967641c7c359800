// Creating files, entering matrices and reading the directory back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "ecatio.h"
#include "matrix_fixtures.h"
#include "support/test_support.h"

using ecatio_test::TempDir;
using namespace matrix_fixtures;

// mat_enter claims blocks in the directory on disk, insert_mdir adds the node to the open handle's
// list, and mh_update counts from that list, so a caller adding a matrix makes all three calls
// before closing. What the second open finds comes from the file alone.
TEST(MatrixFile, CreateEnterReopenFindsEveryMatrix) {
    TempDir dir;
    std::string path = dir.file("vol.v");
    ecat_main_header mh = volume_main_header();
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(std::string(mf->mhptr->magic_number, 9), "MATRIX72v");

    ecat_image_subheader sh = ecat_files::image_subheader(4, 1, 1, 0.5f);
    sh.data_type = 6;
    std::vector<int> strt;
    for (int frame = 1; frame <= 2; ++frame) {
        int matnum = mat_numcod(frame, 1, 1, 0, 0);
        int s = mat_enter(mf->fptr, mf->mhptr, matnum, 3);
        ASSERT_GT(s, 2);
        strt.push_back(s);
        // An entry's end block is inclusive and the subheader counts too: 3 data blocks asked for
        // at block s make the span s to s + 3, four blocks in all.
        ecat_dir_entry e{matnum, s, s + 3, 1};
        ASSERT_EQ(insert_mdir(e, mf->dirlist), 0);
        sh.frame_start_time = frame * 1000;
        ASSERT_EQ(mat_write_image_subheader(mf->fptr, mf->mhptr, s, &sh), 0);
    }
    // Blocks 1 and 2 are the main header and the first directory block, so the first matrix fills
    // blocks 3 to 6 and the second starts at 7.
    EXPECT_EQ(strt[1], strt[0] + 4);
    ASSERT_EQ(mh_update(mf), 0);
    EXPECT_EQ(mf->mhptr->num_frames, 2);
    EXPECT_EQ(mf->mhptr->num_gates, 0);  // gate 1 only: still ungated
    ASSERT_EQ(matrix_close(mf), 0);

    mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->dirlist->nmats, 2);
    EXPECT_EQ(mf->mhptr->num_frames, 2);
    EXPECT_EQ(mf->mhptr->sw_version, 72);
    ecat_dir_entry e;
    ASSERT_EQ(matrix_find(mf, mat_numcod(2, 1, 1, 0, 0), &e), 0);
    EXPECT_EQ(e.strtblk, strt[1]);
    EXPECT_EQ(e.endblk, strt[1] + 3);
    EXPECT_EQ(e.matstat, 1);
    EXPECT_EQ(matrix_find(mf, mat_numcod(3, 1, 1, 0, 0), &e), -1);
    ecat_image_subheader back;
    ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, strt[1], &back), 0);
    EXPECT_EQ(back.frame_start_time, 2000);
    EXPECT_EQ(back.scale_factor, 0.5f);
    EXPECT_EQ(back.x_dimension, 4);
    matrix_close(mf);
}

// The positioned subheader read gives what the stream read gives, output
// the stream still holds included, and leaves the stream where it was: a
// caller reading on from its own position reads the same bytes.
TEST(MatrixFile, PositionedSubheaderReadLeavesTheStreamAlone) {
    TempDir dir;
    std::string path = dir.file("pread.v");
    ecat_main_header mh = volume_main_header();
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(mf, nullptr);
    const int matnum = mat_numcod(1, 1, 1, 0, 0);
    const int s = mat_enter(mf->fptr, mf->mhptr, matnum, 2);
    ASSERT_GT(s, 2);
    ecat_dir_entry e{matnum, s, s + 2, 1};
    ASSERT_EQ(insert_mdir(e, mf->dirlist), 0);
    ecat_image_subheader sh = ecat_files::image_subheader(4, 1, 1, 0.25f);
    sh.data_type = 6;
    sh.frame_start_time = 1234;
    ASSERT_EQ(mat_write_image_subheader(mf->fptr, mf->mhptr, s, &sh), 0);
    const unsigned char tail[3] = {7, 8, 9};
    ASSERT_EQ(fwrite(tail, 1, sizeof tail, mf->fptr), sizeof tail);  // still in the stream's buffer
    const off_t here = ftello(mf->fptr);

    ecat_image_subheader positioned, streamed;
    // The two records start with opposite fill bytes, so the memcmp below also covers padding: a
    // byte that both reads left unset would show as 0x5A against 0xA5 and could not pass for
    // equal.
    std::memset(&positioned, 0x5A, sizeof positioned);
    std::memset(&streamed, 0xA5, sizeof streamed);
    ASSERT_EQ(mat_pread_image_subheader(mf->fptr, mf->mhptr, s, &positioned), 0);
    // Checked before the stream read further down, which goes through the same stream and may move
    // its position.
    EXPECT_EQ(ftello(mf->fptr), here);
    EXPECT_EQ(positioned.frame_start_time, 1234);
    EXPECT_EQ(positioned.scale_factor, 0.25f);
    ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, s, &streamed), 0);
    EXPECT_EQ(std::memcmp(&positioned, &streamed, sizeof positioned), 0);

    // Read on from a position of the caller's after a positioned read.
    ASSERT_EQ(fseeko(mf->fptr, here - 3, SEEK_SET), 0);
    // The stream now stands at the first of the three tail bytes; a positioned read that moved it
    // would make the fread below return other bytes.
    ASSERT_EQ(mat_pread_image_subheader(mf->fptr, mf->mhptr, s, &positioned), 0);
    unsigned char back[3] = {0, 0, 0};
    ASSERT_EQ(fread(back, 1, sizeof back, mf->fptr), sizeof back);
    EXPECT_EQ(std::memcmp(back, tail, sizeof tail), 0);

    // Past the end of the file: a failure, the record as it was.
    ecat_image_subheader untouched = positioned;
    EXPECT_NE(mat_pread_image_subheader(mf->fptr, mf->mhptr, s + 1000, &positioned), 0);
    EXPECT_EQ(std::memcmp(&positioned, &untouched, sizeof positioned), 0);
    // Blocks are numbered from 1, with block b at byte (b - 1) * 512, so block 0 would mean a
    // position of -512.
    EXPECT_NE(mat_pread_image_subheader(mf->fptr, mf->mhptr, 0, &positioned), 0);
    matrix_close(mf);
}

// A directory block holds 31 entries, so 70 matrices fill two blocks and put 8 in a third.
// mat_enter has to place the later directory blocks among the matrices as it goes, which is why
// the test ends by looking for overlaps between both kinds of claim.
TEST(MatrixFile, SeventyMatricesSpanThreeDirectoryBlocks) {
    TempDir dir;
    std::string path = dir.file("many.v");
    ecat_main_header mh = volume_main_header();
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(mf, nullptr);
    std::vector<int> matnums;
    for (int k = 0; k < 70; ++k) {
        int matnum = mat_numcod(k % 7 + 1, k / 7 + 1, 1, 0, 0);
        int nblks = 1 + k % 3;
        int s = mat_enter(mf->fptr, mf->mhptr, matnum, nblks);
        ASSERT_GT(s, 2) << k;
        ecat_dir_entry e{matnum, s, s + nblks, 1};
        ASSERT_EQ(insert_mdir(e, mf->dirlist), 0);
        matnums.push_back(matnum);
        if (k % 5 == 0) {  // some matrices are written, others only reserved
            ecat_image_subheader sh;
            std::memset(&sh, 0, sizeof sh);
            sh.frame_duration = k;
            ASSERT_EQ(mat_write_image_subheader(mf->fptr, mf->mhptr, s, &sh), 0);
        }
    }
    ASSERT_EQ(matrix_close(mf), 0);

    mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->dirlist->nmats, 70);
    std::vector<std::pair<int, int>> spans;
    int k = 0;
    for (ecat_dir_node *n = mf->dirlist->first; n != nullptr; n = n->next, ++k) {
        // Stops the walk before matnums is indexed past its end if the list is longer than it
        // should be; the nmats check above is only an EXPECT and would let the loop run on.
        ASSERT_LT(k, 70);
        EXPECT_EQ(n->matnum, matnums[static_cast<std::size_t>(k)]) << "directory order is file order";
        ecat_dir_entry e;
        ASSERT_EQ(matrix_find(mf, matnums[static_cast<std::size_t>(k)], &e), 0);
        EXPECT_EQ(e.endblk - e.strtblk, 1 + k % 3);
        spans.push_back({e.strtblk, e.endblk});
    }
    matrix_close(mf);

    RawRing ring = parse_ring(ecatio_test::read_bytes(path));
    EXPECT_TRUE(ring.well_formed);
    ASSERT_EQ(ring.blocks.size(), 3u);
    EXPECT_EQ(ring.entries.size(), 70u);
    // Each directory block joins the list as a span of one block. After sorting by start,
    // comparing neighbours is enough: end blocks are inclusive, so each start must be strictly
    // greater than the end before it. Matrices 0 and 1, for example, claim 3 to 4 and 5 to 7; a
    // second start of 4 would fail.
    for (int blk : ring.blocks) spans.push_back({blk, blk});
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        EXPECT_GT(spans[i].first, spans[i - 1].second) << "two claims share block " << spans[i].first;
}

TEST(MatrixFile, UpdateModeAddsToAnExistingFile) {
    TempDir dir;
    std::string path = dir.file("upd.v");
    ASSERT_TRUE(write_small_volume(path));
    ecat_matrix_file *mf = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(mf, nullptr);
    ASSERT_EQ(mf->dirlist->nmats, 2);
    // Read first (as callers do), then write through the same stream.
    ecat_image_subheader sh;
    ecat_dir_entry e;
    ASSERT_EQ(matrix_find(mf, mat_numcod(2, 1, 1, 0, 0), &e), 0);
    ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, e.strtblk, &sh), 0);
    // The arguments are frame 3, plane 1, gate 2, data 0 and bed 1, so this one matrix bears on
    // all three header counts checked after the reopen.
    int matnum = mat_numcod(3, 1, 2, 0, 1);
    int s = mat_enter(mf->fptr, mf->mhptr, matnum, 1);
    EXPECT_EQ(s, e.endblk + 1);
    ecat_dir_entry ne{matnum, s, s + 1, 1};
    ASSERT_EQ(insert_mdir(ne, mf->dirlist), 0);
    // The record still holds frame 2's subheader from the read above; only the start time changes
    // before it is written for the new matrix.
    sh.frame_start_time = 4242;
    ASSERT_EQ(mat_write_image_subheader(mf->fptr, mf->mhptr, s, &sh), 0);
    ASSERT_EQ(mh_update(mf), 0);
    ASSERT_EQ(matrix_close(mf), 0);

    mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->dirlist->nmats, 3);
    EXPECT_EQ(mf->mhptr->num_frames, 3);
    EXPECT_EQ(mf->mhptr->num_gates, 2);
    EXPECT_EQ(mf->mhptr->num_bed_pos, 1);
    ASSERT_EQ(matrix_find(mf, matnum, &e), 0);
    ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, e.strtblk, &sh), 0);
    EXPECT_EQ(sh.frame_start_time, 4242);
    // A read-only handle cannot write.
    EXPECT_NE(mh_update(mf), 0);
    matrix_close(mf);
}

// Frames and gates are counted as distinct numbers, so a lone frame 6 gives 1. Beds are numbered
// from 0 and follow the highest number, so bed 2 without bed 1 gives 2. Gate 1 alone leaves a gate
// count of 0 at 0 and a count of 1 at 1. An empty list leaves the header as it was.
TEST(MatrixFile, MainHeaderUpdateCountsWhatTheDirectoryHolds) {
    struct Case {
        short frames, gates, beds;                  // header before
        std::vector<ecat_matrix_address> matrices;  // the directory
        short want_frames, want_gates, want_beds;   // header after
    };
    const Case cases[] = {
        {1, 0, 0, {{6, 1, 1, 0, 0}}, 1, 0, 0},                                    // one frame, numbered 6
        {0, 0, 0, {{1, 1, 1, 0, 0}, {2, 1, 1, 0, 0}, {4, 1, 1, 0, 0}}, 3, 0, 0},  // ungated stays 0 gates
        {0, 1, 0, {{1, 1, 1, 0, 0}, {2, 1, 1, 0, 0}}, 2, 1, 0},
        {0, 0, 0, {{1, 1, 1, 0, 0}, {1, 1, 2, 0, 0}, {1, 1, 3, 0, 0}}, 1, 3, 0},
        {0, 0, 0, {{1, 1, 1, 0, 0}, {1, 1, 1, 0, 2}}, 1, 0, 2},  // beds in between need not exist
        {9, 5, 4, {{2, 1, 2, 0, 1}}, 1, 1, 1},                   // counts the directory does not hold go
        {4, 1, 0, {{1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}}, 2, 1, 0},  // matrices numbered 1 .. N
        {7, 3, 2, {}, 7, 3, 2},                                  // nothing to describe yet
    };
    TempDir dir;
    for (const Case &c : cases) {
        std::string path = dir.file("mh.v");
        ecat_main_header mh = volume_main_header();
        mh.num_frames = c.frames;
        mh.num_gates = c.gates;
        mh.num_bed_pos = c.beds;
        mh.num_planes = 31;
        ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
        ASSERT_NE(mf, nullptr);
        // insert_mdir works on the list only, so these block numbers reserve nothing in the file.
        // They merely give each entry two blocks of its own: 3 to 4, then 5 to 6.
        int block = 3;
        for (const ecat_matrix_address &a : c.matrices) {
            ecat_dir_entry e{mat_numcod(a.frame, a.plane, a.gate, a.data, a.bed), block, block + 1, 1};
            ASSERT_EQ(insert_mdir(e, mf->dirlist), 0);
            block += 2;
        }
        ASSERT_EQ(mh_update(mf), 0);
        matrix_close(mf);
        // A new handle is needed here so that the counts come from the header mh_update wrote and
        // not from the record in memory.
        mf = matrix_open(path.c_str(), 1, 0);
        ASSERT_NE(mf, nullptr);
        EXPECT_EQ(mf->mhptr->num_frames, c.want_frames);
        EXPECT_EQ(mf->mhptr->num_gates, c.want_gates);
        EXPECT_EQ(mf->mhptr->num_bed_pos, c.want_beds);
        // The plane count is not derived from the directory: it stays 31 though no case names more
        // than one plane.
        EXPECT_EQ(mf->mhptr->num_planes, 31);
        matrix_close(mf);
    }
}

// Byte positions pass 2 GiB and 4 GiB: a matrix placed after a 5 GiB
// reservation is written and read back there (the file is sparse).
TEST(MatrixFile, MatricesBeyondFourGigabytes) {
    TempDir dir;
    std::string path = dir.file("big.v");
    ecat_main_header mh = volume_main_header();
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(mf, nullptr);
    // 10485760 blocks of 512 bytes are 5368709120 bytes. The block number fits an int but the byte
    // position does not, so it has to be widened before the multiplication.
    const int huge = 10 * 1024 * 1024;  // blocks: 5 GiB
    int s1 = mat_enter(mf->fptr, mf->mhptr, mat_numcod(1, 1, 1, 0, 0), huge);
    ASSERT_EQ(s1, 3);
    int s2 = mat_enter(mf->fptr, mf->mhptr, mat_numcod(2, 1, 1, 0, 0), 1);
    // The subheader block adds one: s2 is 3 + 10485760 + 1 = 10485764, at byte 5368710656. Cut to
    // 32 bits that would be 1073743360, inside the first matrix's span.
    ASSERT_EQ(s2, 3 + huge + 1);
    ecat_dir_entry e1{mat_numcod(1, 1, 1, 0, 0), s1, s1 + huge, 1};
    ecat_dir_entry e2{mat_numcod(2, 1, 1, 0, 0), s2, s2 + 1, 1};
    insert_mdir(e1, mf->dirlist);
    insert_mdir(e2, mf->dirlist);
    ecat_image_subheader sh;
    std::memset(&sh, 0, sizeof sh);
    sh.frame_duration = 777;
    ASSERT_EQ(mat_write_image_subheader(mf->fptr, mf->mhptr, s2, &sh), 0);
    ASSERT_EQ(matrix_close(mf), 0);

    mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    ecat_dir_entry e;
    ASSERT_EQ(matrix_find(mf, mat_numcod(2, 1, 1, 0, 0), &e), 0);
    // Cleared because sh still holds the value just written; after this, 777 can only come from
    // the file.
    std::memset(&sh, 0, sizeof sh);
    ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, e.strtblk, &sh), 0);
    EXPECT_EQ(sh.frame_duration, 777);
    matrix_close(mf);
}
