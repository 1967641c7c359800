// Describing sinogram files in uesi records: the gatherers, opening in both
// modes, freeing and closing.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ecatio.h"
#include "sino/sino_fixture.h"
#include "support/test_support.h"
#include "support/wide_directory_file.h"

using namespace sino_test;
using ecatio_test::capture_stderr;
using ecatio_test::capture_stdout;
using ecatio_test::TempDir;

namespace {

// A zeroed record released through EcatSinoFree when the test leaves its scope. A test that frees
// the record itself must set u to null afterwards, or it would be freed twice.
struct FreshRecord {
    uesi *u = static_cast<uesi *>(std::calloc(1, sizeof(uesi)));
    ~FreshRecord() { EcatSinoFree(u); }
};

// Twelve values (2 x 3 x 2) in one matrix at frame 1, gate 1, bed 0, for tests in which the data
// itself does not matter.
std::vector<Matrix> one_matrix() { return {ramp_matrix(geometry(2, 3, {2}), 1, 1, 0, 0)}; }

// Tail of the refusal message, which follows the function name and the path. It is expected on
// stderr, unlike the other refusals of the gatherer, which go to stdout.
const char kRefusedSeries[] = " contains multiples frames/bed/gates\n              format not currently managed\n";

}  // namespace

TEST(SinoGatherMainHeader, SingleSeriesRule) {
    struct Case {
        short beds, frames, gates;
        bool accepted;
    };
    // num_gates 0 is how the segment writers store an ungated series, so it
    // counts as one gate: a multi-frame or multi-bed file written here opens.
    const Case cases[] = {
        {0, 4, 1, true},  {0, 4, 4, false}, {0, 1, 4, true},  {0, 1, 1, true},  {2, 1, 1, true},
        {2, 4, 1, false}, {2, 1, 4, false}, {2, 1, 0, true},  {0, 1, 0, true},  {0, 3, 0, true},
        {-1, 1, 1, true}, {0, 0, 0, true},  {0, 0, 2, false}, {2, 4, 0, false}, {0, 3, 2, false},
    };
    TempDir dir;
    // The file holds the same single matrix in every case, so only the counts in the main header
    // can change the outcome. A frame count of 0 is not treated as 1: with two gates it is
    // refused, whereas one frame with four gates is accepted.
    for (const Case &c : cases) {
        SCOPED_TRACE("beds " + std::to_string(c.beds) + " frames " + std::to_string(c.frames) + " gates " +
                     std::to_string(c.gates));
        const std::string path = dir.file("series.S");
        write_sinogram_file(path, sinogram_main_header(11, c.frames, c.gates, c.beds), one_matrix());
        FreshRecord rec;
        // Neither 0 nor 1, so a result that was not assigned would fail both branches below.
        int ok = -1;
        std::string out;
        // The captures are nested so that one call yields both streams, and each can be compared
        // in full.
        const std::string err = capture_stderr(
            [&] { out = capture_stdout([&] { ok = EcatGetCommInfoMainHeader(path.c_str(), rec.u); }); });
        EXPECT_EQ(out, "");
        if (c.accepted) {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(err, "");
            EXPECT_EQ(rec.u->num_frames, c.frames);
            // An ungated 0 counts as one gate for the rule but has to arrive in the record as 0.
            EXPECT_EQ(rec.u->num_gates, c.gates);
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(err, "EcatSinoOpen: " + path + kRefusedSeries);
            // An empty file_type shows that the refusal came before the record was given its type.
            EXPECT_EQ(rec.u->file_type[0], '\0');
        }
    }
}

TEST(SinoGatherMainHeader, OtherFileTypeIsRefusedAndRecordUntouched) {
    TempDir dir;
    const std::string path = dir.file("atten.a");
    write_sinogram_file(path, sinogram_main_header(3), one_matrix());
    FreshRecord rec;
    // A pattern in a text field makes clearing visible; in an all-zero record a stray memset would
    // go unnoticed.
    std::memset(rec.u->isotope_name, 'x', sizeof rec.u->isotope_name);
    // Snapshot of the raw record, padding included, so the later memcmp covers every field without
    // naming them.
    std::vector<unsigned char> before(reinterpret_cast<unsigned char *>(rec.u),
                                      reinterpret_cast<unsigned char *>(rec.u) + sizeof(uesi));
    int ok = -1;
    EXPECT_EQ(capture_stdout([&] { ok = EcatGetCommInfoMainHeader(path.c_str(), rec.u); }),
              "EcatSinoOpen: file type 3 for " + path + " not supported\n");
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(std::memcmp(before.data(), rec.u, sizeof(uesi)), 0);
}

TEST(SinoGatherMainHeader, EmptyDirectoryIsRefused) {
    TempDir dir;
    const std::string path = dir.file("empty.S");
    // File type 14 is one the gatherer accepts, so the refusal has to come from the directory,
    // which is written with a count of zero.
    write_sinogram_file(path, sinogram_main_header(14), {});
    FreshRecord rec;
    int ok = -1;
    EXPECT_EQ(capture_stdout([&] { ok = EcatGetCommInfoMainHeader(path.c_str(), rec.u); }),
              "EcatSinoOpen: " + path + " contains NO matrix\n");
    EXPECT_EQ(ok, 0);
}

TEST(SinoGatherMainHeader, CopiesFieldsAndFixedWidthText) {
    TempDir dir;
    const std::string path = dir.file("fields.S");
    ecat_main_header mh = sinogram_main_header(14, 3, 1, 0);
    // Fills the 32-byte field with no terminator. The result must therefore be compared with
    // memcmp over the width, as a string compare would run on into the next field.
    std::memcpy(mh.original_file_name, "abcdefghijklmnopqrstuvwxyz012345", 32);  // full width
    std::strcpy(mh.isotope_name, "F-18");
    std::memcpy(mh.study_type, "STUDY_TYPE12", 12);
    std::strcpy(mh.radiopharmaceutical, "FDG");
    // Set so that its absence from the record means something; calibration_units below serves the
    // same purpose. The record is expected to leave both at zero.
    std::strcpy(mh.patient_name, "not copied");
    mh.system_type = 962;
    // Above 2147483647, as is the dose time below, so a trip through a signed 32-bit value would
    // show up as a wrong time.
    mh.scan_start_time = 3000000000u;
    mh.isotope_halflife = 6586.2f;
    mh.num_planes = 207;
    mh.plane_separation = 0.2425f;
    for (int i = 0; i < 15; ++i) mh.bed_position[i] = 1.5f * static_cast<float>(i);
    mh.dose_start_time = 4000000000u;
    mh.septa_state = 2;
    mh.calibration_units = 1;
    write_sinogram_file(path, mh, {ramp_matrix(geometry(2, 3, {2}, 5), 1, 1, 0, 0)});

    FreshRecord rec;
    ASSERT_EQ(EcatGetCommInfoMainHeader(path.c_str(), rec.u), 1);
    const uesi &u = *rec.u;
    // The type name has 15 letters, so 16 characters take in its terminator; the loop after it
    // checks that the rest of the field is zero.
    EXPECT_EQ(std::string(u.file_type, 16), std::string("Float3dSinogram\0", 16));
    for (std::size_t i = 15; i < sizeof u.file_type; ++i) EXPECT_EQ(u.file_type[i], '\0');
    EXPECT_EQ(std::memcmp(u.original_file_name, mh.original_file_name, 32), 0);
    EXPECT_EQ(std::memcmp(u.study_type, "STUDY_TYPE12", 12), 0);
    EXPECT_STREQ(u.isotope_name, "F-18");
    EXPECT_STREQ(u.radiopharmaceutical, "FDG");
    EXPECT_EQ(u.patient_name[0], '\0');
    EXPECT_EQ(u.calibration_units, 0);
    EXPECT_EQ(u.system_type, 962);
    EXPECT_EQ(u.scan_start_time, 3000000000u);
    EXPECT_EQ(u.dose_start_time, 4000000000u);
    EXPECT_FLOAT_EQ(u.isotope_halflife, 6586.2f);
    EXPECT_EQ(u.num_planes, 207);
    EXPECT_EQ(u.num_frames, 3);
    EXPECT_FLOAT_EQ(u.plane_separation, 0.2425f);
    // The last of the fifteen beds: 1.5 * 14 = 21. An array copied one element short would fail
    // here.
    EXPECT_FLOAT_EQ(u.bed_position[14], 21.0f);
    EXPECT_EQ(u.septa_state, 2);
    // The file does carry version 72, but the gatherer is expected not to pass it on.
    EXPECT_EQ(u.sw_version, 0);
    EXPECT_EQ(u.num_r_elements, 0);  // geometry belongs to the next gatherer
}

TEST(SinoGatherSubHeaders, GeometryOfFirstMatrixAndOneNodePerMatrixInDirectoryOrder) {
    TempDir dir;
    const std::string path = dir.file("three.S");
    ecat_scan3d_subheader g = geometry(2, 3, {4, 6, 2});
    g.num_z_elements[63] = 77;  // beyond what the matrix uses: copied as it stands
    g.ring_difference = 17;
    g.axial_compression = 7;
    g.storage_order = 1;
    g.corrections_applied = 5;
    g.x_resolution = 0.5f;
    g.w_resolution = 0.25f;
    std::vector<Matrix> mats;
    // Deliberately not ascending, so directory order and frame order differ. The nodes must come
    // out with start times 3000, 1000, 2000.
    const int frames[] = {3, 1, 2};
    for (int i = 0; i < 3; ++i) {
        Matrix m = ramp_matrix(g, frames[i], 1, 0, i);
        m.sh.frame_start_time = 1000 * frames[i];
        m.sh.prompts = 10 + i;
        // Differs from matrix to matrix, like prompts and the singles, so a node filled from the
        // wrong subheader is noticed.
        m.sh.scan_max = static_cast<short>(100 + i);
        m.sh.loss_correction_fctr = 1.25f;
        // Last of the 128 entries, to show that the array is copied to its end.
        m.sh.uncor_singles[127] = static_cast<float>(i) + 0.5f;
        m.sh.r_wave_offset = 9;  // never carried into a node
        m.sh.scale_factor = 2.0f;
        if (i > 0) m.sh.num_r_elements = 99;  // only the first matrix gives the geometry
        mats.push_back(m);
    }
    write_sinogram_file(path, sinogram_main_header(11, 3), mats);

    FreshRecord rec;
    // Runs on a record that did not go through the main header gatherer, so this step needs
    // nothing from that one.
    ASSERT_EQ(EcatGetCommInfoSubHeader(path.c_str(), rec.u), 1);
    EXPECT_EQ(rec.u->num_r_elements, 2);
    EXPECT_EQ(rec.u->num_angles, 3);
    EXPECT_EQ(rec.u->num_z_elements[1], 6);
    EXPECT_EQ(rec.u->num_z_elements[63], 77);
    EXPECT_EQ(rec.u->ring_difference, 17);
    EXPECT_EQ(rec.u->storage_order, 1);
    EXPECT_EQ(rec.u->axial_compression, 7);
    EXPECT_EQ(rec.u->corrections_applied, 5);
    EXPECT_FLOAT_EQ(rec.u->x_resolution, 0.5f);
    EXPECT_FLOAT_EQ(rec.u->w_resolution, 0.25f);
    // The subheaders say data type 6, but the geometry step is expected to leave the record's own
    // data_type at zero.
    EXPECT_EQ(rec.u->data_type, 0);
    // The geometry step builds no nodes; the list comes from the next call.
    EXPECT_EQ(rec.u->scan3DSub_first, nullptr);

    ASSERT_EQ(EcatGetSpecificInfoSubHeader(path.c_str(), rec.u), 1);
    std::vector<const scan3DSub *> nodes;
    for (const scan3DSub *n = rec.u->scan3DSub_first; n != nullptr; n = n->next) nodes.push_back(n);
    // An ASSERT because the lines below index three nodes and would read past the vector if there
    // were fewer.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(rec.u->scan3DSub_last, nodes[2]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(nodes[i]->frame_start_time, 1000 * frames[i]);
        EXPECT_EQ(nodes[i]->prompts, 10 + i);
        EXPECT_EQ(nodes[i]->scan_max, 100 + i);
        EXPECT_FLOAT_EQ(nodes[i]->loss_correction_fctr, 1.25f);
        EXPECT_FLOAT_EQ(nodes[i]->uncor_singles[127], static_cast<float>(i) + 0.5f);
        EXPECT_EQ(nodes[i]->r_wave_offset, 0);
        // Set to 2 in the subheaders and, like r_wave_offset, expected to stay zero in the nodes.
        EXPECT_EQ(nodes[i]->scale_factor, 0.0f);
    }

    // A second call appends behind what the list holds.
    ASSERT_EQ(EcatGetSpecificInfoSubHeader(path.c_str(), rec.u), 1);
    int count = 0;
    for (const scan3DSub *n = rec.u->scan3DSub_first; n != nullptr; n = n->next) ++count;
    EXPECT_EQ(count, 6);
    // The node pointers collected earlier are still used here: the second call has to link new
    // nodes behind the old ones and not rebuild the list. The fourth node repeats the first matrix
    // (3000) and the sixth repeats the third (2000).
    EXPECT_EQ(nodes[2]->next->frame_start_time, 3000);
    EXPECT_EQ(rec.u->scan3DSub_last->frame_start_time, 2000);
    EXPECT_EQ(rec.u->scan3DSub_last->next, nullptr);
    testing::internal::CaptureStdout();  // the free of six nodes speaks; not under test here
    EcatSinoFree(rec.u);
    testing::internal::GetCapturedStdout();
    // The record was freed just above, so the destructor of FreshRecord must be given null.
    rec.u = nullptr;
}

TEST(SinoOpen, ModeIsDecidedByItsFirstLetter) {
    TempDir dir;
    const std::string existing = dir.file("existing.S");
    write_sinogram_file(existing, sinogram_main_header(11), one_matrix());
    struct Case {
        const char *mode;
        const char *file;
        bool opens;
    };
    const Case cases[] = {
        {"r", "existing.S", true}, {"rb+x", "existing.S", true}, {"w", "new1.S", true},      {"wxyz", "new2.S", true},
        {"", "existing.S", false}, {"a", "existing.S", false},   {"R", "existing.S", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode '") + c.mode + "'");
        // The write cases name files that do not exist yet, while the refused modes name an
        // existing one, so a missing file cannot be the reason for the refusal.
        const std::string path = dir.file(c.file);
        uesi *u = nullptr;
        const std::string out = capture_stdout([&] { u = EcatSinoOpen(path.c_str(), c.mode); });
        if (!c.opens) {
            EXPECT_EQ(u, nullptr);
            // An empty mode, a lower case 'a' and an upper case 'R' all give the same message: the
            // first letter has to match exactly.
            EXPECT_EQ(out, "ecatOpen : open mode should be 'w' or 'r'\n");
            continue;
        }
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(out, "");
        EXPECT_STREQ(u->fname, path.c_str());
        // The record keeps three letters of the mode and a terminator: "rb+x" is stored as "rb+"
        // and "wxyz" as "wxy".
        EXPECT_EQ(std::strncmp(u->mode, c.mode, 3), 0);
        EXPECT_EQ(u->mode[3], '\0');
        // Opening for reading gathers the headers and so sets the type; opening for writing leaves
        // it empty.
        EXPECT_EQ(u->file_type[0] != '\0', c.mode[0] == 'r');
        // Freeing a record that holds nodes prints lines for each of them, and the capture keeps
        // those out of the test output.
        capture_stdout([&] { EcatSinoFree(u); });
    }
}

TEST(SinoOpen, WriteModeCreatesAnEmptyFile) {
    TempDir dir;
    const std::string path = dir.file("new.S");
    uesi *u = EcatSinoOpen(path.c_str(), "w");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->scan3DSub_first, nullptr);
    EXPECT_EQ(u->num_r_elements, 0);
    EXPECT_EQ(u->file_type[0], '\0');

    // The new file is opened again through the matrix layer, which shows that it is already a
    // valid file with an empty directory before any segment is written.
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    EXPECT_EQ(mf->mhptr->sw_version, 72);
    EXPECT_EQ(mf->mhptr->file_type, 0);
    EXPECT_EQ(mf->mhptr->num_frames, 0);
    EXPECT_EQ(mf->dirlist->nmats, 0);
    matrix_close(mf);
    const std::vector<unsigned char> bytes = ecatio_test::read_bytes(path);
    // The next checks read bytes 46 and 47, so the file must have at least 48.
    ASSERT_GE(bytes.size(), 48u);
    // Version 72 as a big-endian 16-bit word, the same word that makes EcatSinoVersion answer 7.
    EXPECT_EQ(bytes[46], 0);
    EXPECT_EQ(bytes[47], 72);
    EXPECT_EQ(EcatSinoVersion(path.c_str()), 7);

    // The caller keeps a record opened for writing: closing it frees nothing.
    EXPECT_EQ(EcatSinoClose(u), 1);
    // Reads the record after the close, which is permitted in write mode and would be a use after
    // free for a record opened with "r".
    EXPECT_STREQ(u->fname, path.c_str());
    EcatSinoFree(u);
}

TEST(SinoOpen, WriteModeOnAnUncreatablePath) {
    TempDir dir;
    const std::string path = dir.file("no/such/dir.S");
    // A non-null start value, so the null checked below must come from the call. It is not
    // dereferenced.
    uesi *u = reinterpret_cast<uesi *>(1);
    EXPECT_EQ(capture_stdout([&] { u = EcatSinoOpen(path.c_str(), "w"); }),
              "EcatSinoOpen : Can't open new file " + path + "\n");
    EXPECT_EQ(u, nullptr);
}

TEST(SinoOpen, ReadModeFailuresNameTheirStep) {
    TempDir dir;
    const std::string image = dir.file("image.v");
    write_sinogram_file(image, sinogram_main_header(7), one_matrix());
    const std::string series = dir.file("series.S");
    // Two frames and two gates in the header break the single series rule, whatever the directory
    // holds.
    write_sinogram_file(series, sinogram_main_header(11, 2, 2), one_matrix());
    const std::string missing = dir.file("missing.S");
    const std::string neither = dir.file("neither.S");
    // A full block of zeros: long enough for the version probe, but with neither header word set.
    ecatio_test::write_bytes(neither, std::vector<unsigned char>(512, 0));

    struct Case {
        std::string path, out, err;
    };
    // A failing step prints its own line, then the open adds a line naming the step it gave up at.
    // The series refusal is split: its own line goes to stderr and the line of the open to stdout.
    const Case cases[] = {
        {missing, "EcatSinoVersion : Can't open file !\nEcatSinoOpen : Can't read version of " + missing + "\n", ""},
        {neither, "EcatSinoOpen : Can't read version of " + neither + "\n", ""},
        {image,
         "EcatSinoOpen: file type 7 for " + image + " not supported\nEcatSinoOpen : Can't access main header of " +
             image + "\n",
         ""},
        {series, "EcatSinoOpen : Can't access main header of " + series + "\n",
         "EcatSinoOpen: " + series + kRefusedSeries},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        uesi *u = reinterpret_cast<uesi *>(1);
        std::string out;
        const std::string err = capture_stderr(
            [&] { out = capture_stdout([&] { u = EcatSinoOpen(c.path.c_str(), "r"); }); });
        EXPECT_EQ(u, nullptr);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

TEST(SinoOpen, UnreadableThirdSubheaderReleasesTheThreeNodes) {
    TempDir dir;
    const std::string path = dir.file("cut.S");
    std::vector<Matrix> mats;
    for (int f = 1; f <= 3; ++f) {
        Matrix m = ramp_matrix(geometry(2, 2, {2}), f, 1, 0, f);
        // Start times 100, 200 and 300 tell the nodes apart in the printout; the last one must not
        // appear, because its subheader is cut.
        m.sh.frame_start_time = 100 * f;
        mats.push_back(m);
    }
    // Three matrices of 1 data block each from block 3: the third subheader
    // starts at block 9; cut the file 100 bytes into it.
    write_sinogram_file(path, sinogram_main_header(11, 3), mats, 8 * 512 + 100);
    uesi *u = reinterpret_cast<uesi *>(1);
    const std::string out = capture_stdout([&] { u = EcatSinoOpen(path.c_str(), "r"); });
    EXPECT_EQ(u, nullptr);
    // Each node prints its own address and its successor's; the addresses
    // change from run to run, so what is checked is that they chain. (Parsed
    // by hand: std::regex makes gcc 12 at -O1 with sanitizers warn falsely
    // inside <functional>.)
    const std::string head = "EcatSinoOpen : Can't access all sub headers\n";
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    // The remainder holds two lines per node: one with its index and addresses, one with its start
    // time.
    std::istringstream lines(out.substr(head.size()));
    std::string line;
    std::string expected_self;
    // The third node is already in the list when its subheader proves unreadable, so it is freed
    // with the others and prints a start time of 0 instead of 300.
    const int starts[] = {100, 200, 0};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        char self[32] = "";
        char next[32] = "";
        int index = -1;
        ASSERT_TRUE(std::getline(lines, line)) << out;
        // A width of 31 leaves room for the terminator in the 32-byte buffers. A result of 3 means
        // that the index and both addresses were found.
        ASSERT_EQ(std::sscanf(line.c_str(), "Deleting scan3DSub %d : %31s before %31s", &index, self, next), 3) << out;
        EXPECT_EQ(index, i);
        EXPECT_EQ(std::strncmp(self, "0x", 2), 0) << out;
        if (i > 0) {
            // The node freed now has to be the one that the previous line named as its successor.
            EXPECT_EQ(self, expected_self) << out;
        }
        expected_self = next;
        ASSERT_TRUE(std::getline(lines, line)) << out;
        EXPECT_EQ(line, "frame_start_time " + std::to_string(starts[i]) + " ");
    }
    // The last node has no successor. The text "(nil)" is how glibc prints a null pointer with %p.
    EXPECT_EQ(expected_self, "(nil)");
    // No line may be left over, so exactly three nodes were released.
    EXPECT_FALSE(std::getline(lines, line)) << out;
}

TEST(SinoOpen, ReadModeFillsTheWholeRecord) {
    TempDir dir;
    const std::string path = dir.file("two.S");
    ecat_main_header mh = sinogram_main_header(11, 2);
    std::strcpy(mh.isotope_name, "C-11");
    std::vector<Matrix> mats = {ramp_matrix(geometry(3, 4, {5, 6}), 1, 1, 0, 0),
                                ramp_matrix(geometry(3, 4, {5, 6}), 2, 1, 0, 7)};
    // Set in the second matrix alone, so the last node can have it only from its own subheader.
    mats[1].sh.frame_duration = 60000;
    write_sinogram_file(path, mh, mats);
    uesi *u = EcatSinoOpen(path.c_str(), "r");
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->file_type, "Short3dSinogram");
    EXPECT_STREQ(u->isotope_name, "C-11");
    EXPECT_STREQ(u->mode, "r");
    EXPECT_EQ(u->num_angles, 4);
    ASSERT_NE(u->scan3DSub_first, nullptr);
    // First and last are neighbours, hence the list has exactly two nodes.
    EXPECT_EQ(u->scan3DSub_first->next, u->scan3DSub_last);
    EXPECT_EQ(u->scan3DSub_last->frame_duration, 60000);
    // Closing a record opened for reading also frees it, as the printed deletions show, so u must
    // not be used after this.
    const std::string out = capture_stdout([&] { EXPECT_EQ(EcatSinoClose(u), 1); });
    EXPECT_NE(out.find("Deleting scan3DSub 1 : "), std::string::npos);
}

TEST(SinoFree, NullAndEmptyRecordsAreQuiet) {
    EXPECT_EQ(capture_stdout([] { EcatSinoFree(nullptr); }), "");
    // Closing null counts as success, so a caller may close the result of a failed open.
    EXPECT_EQ(EcatSinoClose(nullptr), 1);
    uesi *u = static_cast<uesi *>(std::calloc(1, sizeof(uesi)));
    // With mode 'r' the close frees the record, so the test does not. There are no nodes and no
    // file name to release, and nothing may be printed.
    u->mode[0] = 'r';
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(EcatSinoClose(u), 1); }), "");
}

TEST(SinoVersion, ProbesBothHeaderWords) {
    TempDir dir;
    struct Case {
        std::vector<unsigned char> bytes;
        int version;
    };
    // Each buffer isolates one outcome. The 49-byte file ends in the middle of the second two-byte
    // word, at offset 48, and gives -3, which keeps a short file apart from one of unknown version
    // (0) and one that cannot be opened (-1).
    std::vector<unsigned char> ecat7(512, 0), ecat6(512, 0), neither(512, 0), shortfile(49, 0);
    ecat7[46] = 0;
    ecat7[47] = 72;
    ecat6[48] = 65;
    // A nonzero word that is neither version, so the probe has to compare the value and not just
    // test that something is there.
    neither[47] = 80;
    const Case cases[] = {{ecat7, 7}, {ecat6, 6}, {neither, 0}, {shortfile, -3}};
    for (const Case &c : cases) {
        const std::string path = dir.file("probe");
        ecatio_test::write_bytes(path, c.bytes);
        // These outcomes are told by the return value alone; a file that cannot be opened also
        // prints a message.
        EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(EcatSinoVersion(path.c_str()), c.version); }), "");
    }
    int v = 0;
    EXPECT_EQ(capture_stdout([&] { v = EcatSinoVersion(dir.file("absent").c_str()); }),
              "EcatSinoVersion : Can't open file !\n");
    EXPECT_EQ(v, -1);
}

// A real scanner image is no sinogram: refused by file type, nothing leaks.
TEST(SinoOpen, NibabelTinypetIsRefusedAsAnImage) {
    ECATIO_REQUIRE_NIBABEL();
    const std::string path = ecatio_test::tinypet_path();
    ASSERT_FALSE(path.empty());
    uesi *u = reinterpret_cast<uesi *>(1);
    const std::string out = capture_stdout([&] { u = EcatSinoOpen(path.c_str(), "r"); });
    EXPECT_EQ(u, nullptr);
    // The same two lines as for the hand-built file of type 7 above, so the refusal does not
    // depend on how the fixtures are laid out.
    EXPECT_EQ(out, "EcatSinoOpen: file type 7 for " + path +
                       " not supported\nEcatSinoOpen : Can't access main header of " + path + "\n");
}

// A directory of 100 000 matrices opens whole: a node for every matrix, in
// directory order, each from its own subheader. (How the open time grows with
// the directory is measured by scripts/bench.)
TEST(SinoOpen, HundredThousandMatrixDirectory) {
    TempDir dir;
    const std::string path = dir.file("wide.S");
    constexpr int kEntries = 100000;
    // The directory needs far more than the 31 entries that write_sinogram_file can lay out in its
    // one block, so a separate writer makes this file.
    ASSERT_TRUE(wide_directory::write_file(path, kEntries));
    uesi *u = nullptr;
    const std::string out = capture_stdout([&] { u = EcatSinoOpen(path.c_str(), "r"); });
    ASSERT_NE(u, nullptr) << out;
    int n = 0;
    bool in_order = true;
    // The result is gathered in one flag, so a broken order gives one failure and not up to 100
    // 000. The start time in each subheader is expected to equal its place in the directory,
    // counted from 0.
    for (const scan3DSub *node = u->scan3DSub_first; node != nullptr; node = node->next, ++n)
        in_order = in_order && node->frame_start_time == n;
    EXPECT_EQ(n, kEntries);
    EXPECT_TRUE(in_order);
    // Swallows the lines printed for each of the 100 000 nodes.
    capture_stdout([&] { EcatSinoFree(u); });
}
