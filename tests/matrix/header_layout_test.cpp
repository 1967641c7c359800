// Main header and subheaders: fields at their byte offsets, and whole
// records through the writers and readers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ecatio.h"
#include "matrix_fixtures.h"
#include "support/test_support.h"

using ecatio_test::TempDir;
using namespace matrix_fixtures;

namespace {

// A file whose block 3 onwards holds the given header bytes.
std::string file_with_header_at_block3(const TempDir &dir, const Bytes &header) {
    // Two zeroed blocks come first, so the header starts at byte 1024. The file ends right after
    // the header with no padding, which lets a test pass a header that stops inside a block.
    Bytes file(2 * 512, 0);
    file.insert(file.end(), header.begin(), header.end());
    std::string path = dir.file("hdr.bin");
    ecatio_test::write_bytes(path, file);
    return path;
}

// Rereads the whole file from disk, so the stream that wrote it must be closed first. Nothing
// checks the range: the file must reach at least n bytes past the start of blk, and for block 5
// that start is byte 2048.
Bytes header_bytes_of(const std::string &path, int blk, std::size_t n) {
    Bytes all = ecatio_test::read_bytes(path);
    return Bytes(all.begin() + static_cast<long>(block_at(blk)), all.begin() + static_cast<long>(block_at(blk) + n));
}

// Read a hand-made subheader from block 3, check it, write it to block 5 and
// expect the very same bytes back.
template <typename Rec, typename Read, typename Write, typename Check>
void check_subheader(const Bytes &hand, Read read, Write write, Check check) {
    // Rec appears in no parameter, so callers must name it explicitly, while the other three types
    // are deduced. The ASSERT macros return from this helper only, and the calling test carries on
    // after it.
    TempDir dir;
    std::string path = file_with_header_at_block3(dir, hand);
    // "r+b" opens the existing file for both reading and writing without truncating it, so block 3
    // is still there to read.
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ecat_main_header mh = volume_main_header();
    std::memcpy(mh.magic_number, "MATRIX72v", 9);
    Rec rec;
    // The record starts as 0xA5 bytes rather than zeros, so a field that the reader skips holds a
    // visible wrong value instead of passing for a zero in the file.
    std::memset(&rec, 0xA5, sizeof rec);
    ASSERT_EQ(read(f, &mh, 3, &rec), 0);
    check(rec);
    // Block 5 leaves room for the largest header used here: 1024 bytes fill blocks 3 and 4, so the
    // copy never overlaps its source.
    ASSERT_EQ(write(f, &mh, 5, &rec), 0);
    // Closing flushes the stdio buffer. The comparison below opens the file afresh and could
    // otherwise miss the bytes just written.
    fclose(f);
    EXPECT_EQ(header_bytes_of(path, 5, hand.size()), hand);
}

// The same seed gives the same bytes on every run, because the standard fixes the output sequence
// of mt19937, so a failure can be repeated. Only the low 8 bits of each 32-bit draw are kept.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &c : b) c = static_cast<unsigned char>(rng());
    return b;
}

}  // namespace

TEST(Headers, ImageSubheaderFieldsSitAtTheirOffsets) {
    // Bytes not set below stay zero, and they are still part of the final byte comparison in
    // check_subheader.
    Bytes b(512, 0);
    put_be16(b, 0, 6);
    put_be16(b, 4, 128);
    put_be16(b, 6, 96);
    put_be16(b, 8, 47);
    put_be_float(b, 26, 0.125f);
    // A negative value checks the sign: -3 is stored as FF FD and must come back as -3, not 65533.
    put_be16(b, 32, -3);
    put_be_float(b, 34, 0.2f);
    put_be32(b, 46, 60000);
    // Four different bytes make any mistake in byte order show up, which a small value or a
    // repeated byte might hide.
    put_be32(b, 84, 0x01020304);
    put_text(b, 122, "annotation text");
    put_be_float(b, 194, 9.5f);
    put_be16(b, 238, 7);
    // Bytes 510 and 511 are the last of the block, so a wrong width in an earlier field would push
    // this one out of place.
    put_be16(b, 510, 0x7EEF);
    check_subheader<ecat_image_subheader>(b, mat_read_image_subheader, mat_write_image_subheader,
                                          [](const ecat_image_subheader &s) {
                                              EXPECT_EQ(s.data_type, 6);
                                              EXPECT_EQ(s.x_dimension, 128);
                                              EXPECT_EQ(s.y_dimension, 96);
                                              EXPECT_EQ(s.z_dimension, 47);
                                              EXPECT_EQ(s.scale_factor, 0.125f);
                                              EXPECT_EQ(s.image_max, -3);
                                              EXPECT_EQ(s.x_pixel_size, 0.2f);
                                              EXPECT_EQ(s.frame_duration, 60000);
                                              EXPECT_EQ(s.processing_code, 0x01020304);
                                              EXPECT_STREQ(s.annotation, "annotation text");
                                              EXPECT_EQ(s.mt_3_3, 9.5f);
                                              EXPECT_EQ(s.recon_views, 7);
                                              EXPECT_EQ(s.fill_user[48], 0x7EEF);
                                              EXPECT_EQ(s.fill_cti[0], 0);
                                          });
}

TEST(Headers, Scan3dSubheaderFieldsSitAtTheirOffsets) {
    // This header takes two blocks, and the fields set below lie on both sides of the boundary at
    // byte 512.
    Bytes b(1024, 0);
    put_be16(b, 4, 336);
    put_be16(b, 6, 313);
    put_be16(b, 10, 239);
    // The first and last elements pin the whole array: 16-bit values from byte 10 put element 63
    // at 10 + 63 * 2 = 136.
    put_be16(b, 136, 17);
    put_be16(b, 142, 7);
    put_be_float(b, 184, 2.5f);
    put_be32(b, 192, 123456789);
    put_be32(b, 224, 300000);
    put_be_float(b, 228, 1.25f);
    put_be_float(b, 512, 11.0f);
    // The last float of the second block: 512 + 127 * 4 = 1020, so the array of 128 values ends
    // exactly at byte 1024.
    put_be_float(b, 1020, -4.0f);
    check_subheader<ecat_scan3d_subheader>(b, mat_read_Scan3D_subheader, mat_write_Scan3D_subheader,
                                           [](const ecat_scan3d_subheader &s) {
                                               EXPECT_EQ(s.num_r_elements, 336);
                                               EXPECT_EQ(s.num_angles, 313);
                                               EXPECT_EQ(s.num_z_elements[0], 239);
                                               EXPECT_EQ(s.num_z_elements[63], 17);
                                               EXPECT_EQ(s.axial_compression, 7);
                                               EXPECT_EQ(s.scale_factor, 2.5f);
                                               EXPECT_EQ(s.prompts, 123456789);
                                               EXPECT_EQ(s.frame_duration, 300000);
                                               EXPECT_EQ(s.loss_correction_fctr, 1.25f);
                                               EXPECT_EQ(s.uncor_singles[0], 11.0f);
                                               EXPECT_EQ(s.uncor_singles[127], -4.0f);
                                           });
}

TEST(Headers, AttnSubheaderFieldsSitAtTheirOffsets) {
    Bytes b(512, 0);
    put_be16(b, 4, 1);
    put_be16(b, 10, 239);
    put_be_float(b, 30, 0.75f);
    put_be_float(b, 72, 3.0f);
    // Element 7 of the float array that starts at byte 72: 72 + 7 * 4 = 100. The next field then
    // begins at 104.
    put_be_float(b, 100, 4.0f);
    put_be_float(b, 104, 0.5f);
    put_be16(b, 110, 9);
    put_be16(b, 112, 63);
    // Element 63 of the 16-bit array that starts at byte 112: 112 + 63 * 2 = 238.
    put_be16(b, 238, 12);
    check_subheader<ecat_attn_subheader>(b, mat_read_attn_subheader, mat_write_attn_subheader,
                                         [](const ecat_attn_subheader &s) {
                                             EXPECT_EQ(s.attenuation_type, 1);
                                             EXPECT_EQ(s.num_z_elements, 239);
                                             EXPECT_EQ(s.scale_factor, 0.75f);
                                             EXPECT_EQ(s.additional_atten_coeff[0], 3.0f);
                                             EXPECT_EQ(s.additional_atten_coeff[7], 4.0f);
                                             EXPECT_EQ(s.edge_finding_threshold, 0.5f);
                                             EXPECT_EQ(s.span, 9);
                                             EXPECT_EQ(s.z_elements[0], 63);
                                             EXPECT_EQ(s.z_elements[63], 12);
                                         });
}

// Works from record to bytes: matrix_create writes the header, the raw file is checked at fixed
// offsets, and then matrix_open must give back the same record. The subheader tests start from
// hand-made bytes instead.
TEST(Headers, MainHeaderFieldsSitAtTheirOffsets) {
    TempDir dir;
    std::string path = dir.file("main.v");
    ecat_main_header mh = volume_main_header();
    std::memcpy(mh.magic_number, "MATRIX72v", 9);
    // The top bit is set, so a time that passes through a signed or narrower type on the way would
    // show up in the bytes or in the record read back.
    mh.scan_start_time = 0xF0000001u;
    mh.num_planes = 47;
    mh.num_frames = 3;
    mh.num_bed_pos = 2;
    mh.plane_separation = 0.3375f;
    mh.bed_position[14] = -12.5f;
    mh.dose_start_time = 0xE0000002u;
    std::memcpy(mh.data_units, "Bq/cc", 5);
    mh.septa_state = 1;
    mh.patient_sex = 'F';
    mh.fill[5] = 0x1234;
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(mf, nullptr);
    // Close before reading the raw bytes, so that what the library wrote has reached the file.
    matrix_close(mf);

    Bytes b = ecatio_test::read_bytes(path);
    // Blocks 1 and 2 must both exist, and this also guards the fixed indexes below, which go up to
    // 511.
    ASSERT_GE(b.size(), 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[0]), 9), "MATRIX72v");
    EXPECT_EQ(b[46], 0);
    // 16-bit fields are big-endian, so a small value sits in the second byte of its pair: 72 is
    // stored as 0 at byte 46 and 72 at byte 47.
    EXPECT_EQ(b[47], 72);
    EXPECT_EQ(b[51], 7);
    EXPECT_EQ(get_be32(b, 62), 0xF0000001u);
    EXPECT_EQ(b[214], 'F');
    EXPECT_EQ(b[353], 47);
    EXPECT_EQ(b[355], 3);
    EXPECT_EQ(b[359], 2);
    float f;
    // get_be32 yields the bit pattern of the float, and memcpy moves it into f without a numeric
    // conversion.
    std::uint32_t u = get_be32(b, 424);
    std::memcpy(&f, &u, 4);
    EXPECT_EQ(f, 0.3375f);
    // Element 14 lies at 364 + 56 = 420, directly before the plane separation at 424.
    u = get_be32(b, 364 + 14 * 4);
    std::memcpy(&f, &u, 4);
    EXPECT_EQ(f, -12.5f);
    EXPECT_EQ(get_be32(b, 454), 0xE0000002u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[466]), 5), "Bq/cc");
    EXPECT_EQ(b[499], 1);
    EXPECT_EQ(b[510], 0x12);
    EXPECT_EQ(b[511], 0x34);

    mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    // memcmp covers the whole record, including fields this test never set, so a field lost by
    // either the writer or the reader fails here.
    EXPECT_EQ(std::memcmp(mf->mhptr, &mh, sizeof mh), 0) << "main header changed on its way through the file";
    matrix_close(mf);
}

// Every byte of every header belongs to some field: a header of random bytes
// must come back byte for byte after a read and a write.
TEST(Headers, RandomHeadersSurviveReadAndWrite) {
    // The three record types differ, so each case hides its own behind a lambda. The lambdas
    // capture nothing and so convert to this plain function pointer.
    struct Case {
        const char *name;
        std::size_t bytes;
        int (*roundtrip)(FILE *, ecat_main_header *);
    };
    const Case cases[] = {
        {"image", 512,
         [](FILE *f, ecat_main_header *mh) {
             ecat_image_subheader s;
             return mat_read_image_subheader(f, mh, 3, &s) | mat_write_image_subheader(f, mh, 5, &s);
         }},
        {"scan3d", 1024,
         [](FILE *f, ecat_main_header *mh) {
             ecat_scan3d_subheader s;
             return mat_read_Scan3D_subheader(f, mh, 3, &s) | mat_write_Scan3D_subheader(f, mh, 5, &s);
         }},
        {"attn", 512,
         [](FILE *f, ecat_main_header *mh) {
             ecat_attn_subheader s;
             return mat_read_attn_subheader(f, mh, 3, &s) | mat_write_attn_subheader(f, mh, 5, &s);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The seed depends on the size alone: 7 + 512 = 519 for both image and attn, which
        // therefore get the same bytes, and 7 + 1024 = 1031 for scan3d.
        Bytes hand = random_bytes(c.bytes, 7u + static_cast<unsigned>(c.bytes));
        std::string path = file_with_header_at_block3(dir, hand);
        FILE *f = fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ecat_main_header mh = volume_main_header();
        EXPECT_EQ(c.roundtrip(f, &mh), 0);
        fclose(f);
        // The check is on bytes because random float fields may hold NaN patterns, which never
        // compare equal as values.
        EXPECT_EQ(header_bytes_of(path, 5, c.bytes), hand);
    }

    // The main header: random block 1 (with an ECAT 7 magic) through open and
    // mat_write_main_header.
    TempDir dir;
    std::string path = dir.file("main.v");
    // The valid volume supplies a sound directory and matrices, so matrix_open can succeed once
    // only block 1 has been replaced.
    ASSERT_TRUE(write_small_volume(path));
    Bytes file = ecatio_test::read_bytes(path);
    Bytes block1 = random_bytes(512, 99);
    std::memcpy(&block1[0], "MATRIX72v", 9);
    std::copy(block1.begin(), block1.end(), file.begin());
    ecatio_test::write_bytes(path, file);
    ecat_matrix_file *mf = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(mf, nullptr);
    // Writes the header that matrix_open parsed back over block 1, so the comparison after closing
    // covers the reader and the writer together.
    ASSERT_EQ(mat_write_main_header(mf->fptr, mf->mhptr), 0);
    matrix_close(mf);
    EXPECT_EQ(header_bytes_of(path, 1, 512), block1);
}

TEST(Headers, ReadersFailOnAShortSubheader) {
    TempDir dir;
    // The file ends at byte 1024 + 700 = 1724: block 3 is complete, but block 4 holds only 188
    // bytes.
    Bytes hand(700, 1);  // the scan3D subheader needs 1024 bytes
    std::string path = file_with_header_at_block3(dir, hand);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ecat_main_header mh = volume_main_header();
    ecat_scan3d_subheader s3;
    ecat_image_subheader si;
    // Zero is distinguishable from the file's content: two bytes of 1 would read as 257, so a
    // partly filled record shows up in the check below.
    std::memset(&s3, 0, sizeof s3);
    EXPECT_NE(mat_read_Scan3D_subheader(f, &mh, 3, &s3), 0);
    EXPECT_EQ(s3.num_r_elements, 0) << "a failed read must leave the record alone";
    // The same block 3 is enough for a 512-byte image subheader, so the failure above comes from
    // the length and not from the stream or the block number.
    EXPECT_EQ(mat_read_image_subheader(f, &mh, 3, &si), 0);
    EXPECT_NE(mat_read_image_subheader(f, &mh, 4, &si), 0);
    // Block 40 starts at byte 39 * 512 = 19968, wholly past the end of the file, whereas block 4
    // above is cut off partway.
    EXPECT_NE(mat_read_image_subheader(f, &mh, 40, &si), 0);
    fclose(f);
}

TEST(Headers, CreateWritesADefaultMagicForEachKind) {
    const struct {
        short file_type;
        const char *magic;
    } cases[] = {{7, "MATRIX72v"},  {2, "MATRIX72v"}, {9, "MATRIX72v"}, {11, "MATRIX72s"},
                 {14, "MATRIX72s"}, {3, "MATRIX72a"}, {13, "MATRIX72n"}};
    TempDir dir;
    for (const auto &c : cases) {
        ecat_main_header mh = volume_main_header();
        mh.file_type = c.file_type;
        std::string path = dir.file("k" + std::to_string(c.file_type));
        ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
        ASSERT_NE(mf, nullptr);
        matrix_close(mf);
        Bytes b = ecatio_test::read_bytes(path);
        // The string is built up to the first zero byte, so this also checks that the magic is
        // terminated at the right length in the file.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[0])), c.magic) << c.file_type;
    }
    // A caller's own magic number is kept as it stands.
    ecat_main_header mh = volume_main_header();
    std::memcpy(mh.magic_number, "MATRIX7011", 10);
    std::string path = dir.file("own.v");
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(mf, nullptr);
    matrix_close(mf);
    // The temporary vector lives until the end of the full expression, so the pointer stays valid
    // while the string copies from it.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&ecatio_test::read_bytes(path)[0])), "MATRIX7011");
}

// A main header written from a zero-filled record (no template file) still
// makes a file that reopens as ECAT 7; the caller's record is left as it was.
TEST(Headers, WritingAnEmptyMagicKeepsTheFileRecognisable) {
    TempDir dir;
    std::string path = dir.file("plain.v");
    ASSERT_TRUE(write_small_volume(path));
    ecat_matrix_file *mf = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(mf, nullptr);
    ecat_main_header blank;
    std::memset(&blank, 0, sizeof blank);
    // Only these two fields are set. Type 7 goes with the magic "MATRIX72v" expected after
    // reopening.
    blank.sw_version = 72;
    blank.file_type = 7;
    ASSERT_EQ(mat_write_main_header(mf->fptr, &blank), 0);
    // The default magic must go into the bytes written and not into the caller's record.
    EXPECT_EQ(blank.magic_number[0], '\0');
    matrix_close(mf);
    mf = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(mf, nullptr);
    EXPECT_STREQ(mf->mhptr->magic_number, "MATRIX72v");
    // Only block 1 was rewritten, so both matrices from write_small_volume must still be listed.
    EXPECT_EQ(mf->dirlist->nmats, 2);
    matrix_close(mf);
}
