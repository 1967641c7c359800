// ECAT 6: VAX floats and a byte-crafted image file read through the layer.
#include <gtest/gtest.h>

#include <cmath>

#include <cstring>
#include <ctime>

#include "ecatio.h"
#include "matrix/vax_float.h"
#include "matrix_fixtures.h"
#include "support/test_support.h"

using ecatio_test::TempDir;
using namespace matrix_fixtures;

namespace {

// Encodes v as four VAX bytes starting at offset `at`. The index is not range-checked, so all four
// bytes must lie inside b.
void put_vax(Bytes &b, std::size_t at, float v) { ecatio::float_to_vax(v, &b[at]); }

// Packs an ECAT 6 matrix number: frame from bit 0, bed from 12, plane from 16, gate from 24, data
// from 30. Nothing is masked, so a value too wide for its slot would spill into the next one.
// Frame 1, plane 2, gate 1 gives 0x01020001.
unsigned ecat6_matnum(unsigned frame, unsigned plane, unsigned gate, unsigned data, unsigned bed) {
    return frame | (bed << 12) | (plane << 16) | (gate << 24) | (data << 30);
}

// Two planes of one frame, 4x3 pixels each of little-endian 16-bit data.
Bytes crafted_ecat6(unsigned first_matnum = ecat6_matnum(1, 1, 1, 0, 0)) {
    // Six blocks of 512 bytes: main header, directory, then a subheader block and a data block for
    // each plane. The zero fill matters, because the tests expect fields left unset here to read
    // as zero.
    Bytes b(6 * 512, 0);
    // main header
    put_text(b, 28, "scanner.img");
    put_le16(b, 48, 6);
    put_le16(b, 50, 2);
    put_le16(b, 52, 931);
    put_le16(b, 54, 2);
    const int date[6] = {15, 3, 98, 10, 20, 30};  // 15 March 1998, 10:20:30
    // Six consecutive 16-bit words at offsets 66 to 76, in the order day, month, two-digit year,
    // hour, minute, second.
    for (int i = 0; i < 6; ++i) put_le16(b, 66 + 2 * static_cast<std::size_t>(i), date[i]);
    put_text(b, 78, "F-18");
    put_vax(b, 86, 6586.2f);
    put_text(b, 90, "FDG");
    put_vax(b, 140, 10.8f);
    put_vax(b, 154, 1.5e6f);
    put_le16(b, 158, 1);
    put_text(b, 162, "brain");
    put_text(b, 190, "Doe^Jane");
    b[222] = 'F';
    put_text(b, 223, "42");
    put_text(b, 243, "71.5");
    put_text(b, 356, "Clinic");
    put_le16(b, 376, 2);
    put_le16(b, 378, 1);
    put_le16(b, 380, 1);
    // Slot 14 of the bed positions: 388 + 56 = 444, so it ends exactly where the plane separation
    // at 448 begins.
    put_vax(b, 388 + 4 * 14, -3.25f);
    put_vax(b, 448, 0.3375f);
    put_le16(b, 472, 4);
    // directory, block 2: little-endian words
    const std::size_t d = 512;
    put_le32(b, d, 29);
    put_le32(b, d + 4, 2);
    put_le32(b, d + 12, 2);
    // Entries take four words each: matrix number, start block, end block and a word set to 1.
    // Only this first number varies between tests; the second entry stays at frame 1, plane 2.
    put_le32(b, d + 16, first_matnum);
    put_le32(b, d + 20, 3);
    put_le32(b, d + 24, 4);
    put_le32(b, d + 28, 1);
    put_le32(b, d + 32, ecat6_matnum(1, 2, 1, 0, 0));
    put_le32(b, d + 36, 5);
    put_le32(b, d + 40, 6);
    put_le32(b, d + 44, 1);
    for (int plane = 0; plane < 2; ++plane) {
        // Plane 0 has its subheader in block 3 and plane 1 in block 5, matching the start blocks
        // in the directory. The pixels follow 512 bytes later, in the end block.
        std::size_t s = block_at(3 + 2 * plane);
        put_le16(b, s + 126, 2);
        put_le16(b, s + 128, 2);
        put_le16(b, s + 132, 4);
        put_le16(b, s + 134, 3);
        put_vax(b, s + 160, 1.5f);
        // The scale differs by plane, 0.25 and then 0.5, so reading the wrong subheader shows up
        // in the test.
        put_vax(b, s + 172, 0.25f * static_cast<float>(plane + 1));
        put_le16(b, s + 176, -5);
        put_le16(b, s + 178, 11);
        put_vax(b, s + 184, 0.2f);
        put_vax(b, s + 188, 0.3375f);
        put_le32(b, s + 192, 600000);
        put_le32(b, s + 196, 120000);
        put_le16(b, s + 236, 3);
        put_vax(b, s + 304, 1.0625f);
        put_le16(b, s + 376, 5);
        put_text(b, s + 420, "plane");
        for (int i = 0; i < 12; ++i) put_le16(b, s + 512 + 2 * static_cast<std::size_t>(i), plane * 100 + i - 5);
    }
    // The last value is the twelfth 16-bit one in block 6, so the file ends at 2560 + 24 = 2584
    // bytes.
    b.resize(block_at(6) + 24);  // cut right after the last value
    return b;
}

}  // namespace

TEST(Ecat6, VaxFloatExamples) {
    // The exponent is the low seven bits of the second byte followed by the top bit of the first:
    // here 129. The value is 0.5 * 2^(129 - 128) = 1.
    const unsigned char one[4] = {0x80, 0x40, 0x00, 0x00};
    const unsigned char point3[4] = {0x99, 0x3F, 0x9A, 0x99};
    // A zero exponent makes the value 0 whatever the fraction bits hold, hence the nonzero filler.
    const unsigned char zero_exp[4] = {0x7F, 0x00, 0x12, 0x34};  // exponent bits 0
    EXPECT_EQ(ecatio::vax_to_float(one), 1.0f);
    EXPECT_FLOAT_EQ(ecatio::vax_to_float(point3), 0.3f);
    EXPECT_EQ(ecatio::vax_to_float(zero_exp), 0.0f);
    // VAX has no infinities or NaNs: the largest exponents are plain numbers,
    // up to just below 2^127, and the smallest ones come out exact too.
    const unsigned char largest_exp[4] = {0x80, 0x7F, 0x00, 0x00};
    const unsigned char largest[4] = {0xFF, 0x7F, 0xFF, 0xFF};
    // Exponent 1 with fraction 0.75 gives 0.75 * 2^-127, which is 1.5 * 2^-128. That is below the
    // normal IEEE range, so the result has to be a subnormal float.
    const unsigned char smallest_exp[4] = {0xC0, 0x00, 0x00, 0x00};
    EXPECT_EQ(ecatio::vax_to_float(largest_exp), std::ldexp(1.0f, 126));
    EXPECT_EQ(ecatio::vax_to_float(largest), std::ldexp(16777215.0f, 127 - 24));
    EXPECT_EQ(ecatio::vax_to_float(smallest_exp), std::ldexp(1.5f, -128));
    unsigned char out[4];
    ecatio::float_to_vax(1.0f, out);
    EXPECT_EQ(std::memcmp(out, one, 4), 0);
    ecatio::float_to_vax(0.3f, out);
    EXPECT_EQ(std::memcmp(out, point3, 4), 0);
    ecatio::float_to_vax(-2.5f, out);
    EXPECT_EQ(ecatio::vax_to_float(out), -2.5f);
}

TEST(Ecat6, CraftedImageFileIsPresentedInEcat7Records) {
    TempDir dir;
    std::string path = dir.file("crafted.img");
    ecatio_test::write_bytes(path, crafted_ecat6());
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    const ecat_main_header &mh = *mf->mhptr;
    EXPECT_EQ(mh.magic_number[0], '\0');
    EXPECT_EQ(mh.sw_version, 6);
    EXPECT_EQ(mh.system_type, 931);
    EXPECT_EQ(mh.file_type, 2);
    EXPECT_STREQ(mh.original_file_name, "scanner.img");
    EXPECT_EQ(std::string(mh.isotope_name, 4), "F-18");
    EXPECT_FLOAT_EQ(mh.isotope_halflife, 6586.2f);
    EXPECT_STREQ(mh.radiopharmaceutical, "FDG");
    EXPECT_FLOAT_EQ(mh.distance_scanned, 10.8f);
    EXPECT_FLOAT_EQ(mh.ecat_calibration_factor, 1.5e6f);
    EXPECT_EQ(mh.calibration_units, 1);
    EXPECT_STREQ(mh.study_type, "brain");
    EXPECT_STREQ(mh.patient_name, "Doe^Jane");
    EXPECT_EQ(mh.patient_sex, 'F');
    // The file holds age and weight as text, "42" and "71.5", and the record presents them as
    // numbers. The height text was left blank and reads as 0.
    EXPECT_EQ(mh.patient_age, 42.0f);
    EXPECT_EQ(mh.patient_height, 0.0f);
    EXPECT_FLOAT_EQ(mh.patient_weight, 71.5f);
    EXPECT_STREQ(mh.facility_name, "Clinic");
    EXPECT_EQ(mh.num_planes, 2);
    EXPECT_EQ(mh.num_frames, 1);
    EXPECT_EQ(mh.num_gates, 1);
    EXPECT_EQ(mh.bed_position[14], -3.25f);
    EXPECT_FLOAT_EQ(mh.plane_separation, 0.3375f);
    EXPECT_EQ(mh.acquisition_mode, 4);
    // struct tm counts months from 0 and years from 1900, so March 1998 is 2 and 98. timegm reads
    // the fields as UTC, which keeps the expected value independent of the machine's time zone.
    struct tm t = {};
    t.tm_year = 98;
    t.tm_mon = 2;
    t.tm_mday = 15;
    t.tm_hour = 10;
    t.tm_min = 20;
    t.tm_sec = 30;
    EXPECT_EQ(mh.scan_start_time, static_cast<unsigned>(timegm(&t)));
    EXPECT_EQ(mh.bin_size, 0.0f);

    ASSERT_EQ(mf->dirlist->nmats, 2);
    ecat_dir_entry e;
    // The lookup uses the number from mat_numcod, not the ECAT 6 number stored in the file, so it
    // succeeds only if the directory was re-encoded on opening.
    ASSERT_EQ(matrix_find(mf, mat_numcod(1, 2, 1, 0, 0), &e), 0);
    EXPECT_EQ(e.strtblk, 5);
    ecat_image_subheader sh;
    // Junk fill first, so the zeros expected below in z_offset and fill_user must come from the
    // reader.
    std::memset(&sh, 0x5A, sizeof sh);
    ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, e.strtblk, &sh), 0);
    EXPECT_EQ(sh.data_type, 2);
    EXPECT_EQ(sh.num_dimensions, 2);
    EXPECT_EQ(sh.x_dimension, 4);
    EXPECT_EQ(sh.y_dimension, 3);
    EXPECT_EQ(sh.z_dimension, 1);
    EXPECT_EQ(sh.x_offset, 1.5f);
    EXPECT_EQ(sh.scale_factor, 0.5f);
    EXPECT_EQ(sh.image_min, -5);
    EXPECT_EQ(sh.image_max, 11);
    EXPECT_FLOAT_EQ(sh.x_pixel_size, 0.2f);
    // The crafted subheader stores one in-plane pixel size, at offset 184, and it has to appear as
    // both x and y.
    EXPECT_FLOAT_EQ(sh.y_pixel_size, 0.2f);
    EXPECT_FLOAT_EQ(sh.z_pixel_size, 0.3375f);
    EXPECT_EQ(sh.frame_duration, 600000);
    EXPECT_EQ(sh.frame_start_time, 120000);
    EXPECT_EQ(sh.filter_code, 3);
    EXPECT_EQ(sh.decay_corr_fctr, 1.0625f);
    EXPECT_EQ(sh.processing_code, 5);
    EXPECT_STREQ(sh.annotation, "plane");
    EXPECT_EQ(sh.z_offset, 0.0f);
    EXPECT_EQ(sh.fill_user[0], 0);

    // Data of type 2 through the same conversion callers use; the file ends
    // mid-block, so only the values present are read.
    unsigned char data[512] = {0};
    // Blocks count from 1, so start block 5 begins at 4 * 512. Multiplying by the block number
    // itself skips the subheader and lands on the pixels in block 6.
    ASSERT_EQ(fseeko(mf->fptr, static_cast<off_t>(e.strtblk) * 512, SEEK_SET), 0);
    ASSERT_EQ(fread(data, 1, sizeof data, mf->fptr), 24u);
    ASSERT_EQ(file_data_to_host(data, 1, sh.data_type), 0);
    short v[12];
    std::memcpy(v, data, sizeof v);
    // The second plane's values are 100 + i - 5, so they run from 95 to 106.
    EXPECT_EQ(v[0], 95);
    EXPECT_EQ(v[11], 106);

    // ECAT 6 files are never written here.
    EXPECT_NE(mat_write_image_subheader(mf->fptr, mf->mhptr, 3, &sh), 0);
    EXPECT_LT(mat_enter(mf->fptr, mf->mhptr, mat_numcod(2, 1, 1, 0, 0), 1), 0);
    ecat_scan3d_subheader s3;
    EXPECT_NE(mat_read_Scan3D_subheader(mf->fptr, mf->mhptr, 3, &s3), 0);
    matrix_close(mf);

    std::string out = ecatio_test::capture_stdout(
        [&] { EXPECT_EQ(matrix_open(path.c_str(), 3, 0), nullptr) << "an ECAT 6 file opened for update is refused"; });
    EXPECT_EQ(out, "matrix_open : " + path + " is an ECAT 6 file, which opens for reading only\n");
}

TEST(Ecat6, DirectoryNumbersAreReencoded) {
    TempDir dir;
    std::string path = dir.file("beds.img");
    // Every field differs from the others and all are nonzero, giving 0x43C85007, so a swapped or
    // dropped field cannot go unnoticed.
    ecatio_test::write_bytes(path, crafted_ecat6(ecat6_matnum(7, 200, 3, 1, 5)));
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    ecat_matrix_address a;
    mat_numdoc(mf->dirlist->first->matnum, &a);
    EXPECT_EQ(a.frame, 7);
    EXPECT_EQ(a.plane, 200);
    EXPECT_EQ(a.gate, 3);
    EXPECT_EQ(a.data, 1);
    EXPECT_EQ(a.bed, 5);
    matrix_close(mf);

    // Frame 513 has no ECAT 7 number of its own (it would read as frame 1).
    ecatio_test::write_bytes(path, crafted_ecat6(ecat6_matnum(513, 1, 1, 0, 0)));
    std::string out = ecatio_test::capture_stdout([&] { EXPECT_EQ(matrix_open(path.c_str(), 1, 0), nullptr); });
    EXPECT_EQ(out, "matrix_open : " + path + " holds ECAT 6 frame 513, above the 511 frames that can be told apart\n");
}
