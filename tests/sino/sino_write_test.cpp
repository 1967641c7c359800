// Writing single segments from a uesi record: which node describes the
// matrix, what reaches the main header and the subheader, and refusals.

#include <gtest/gtest.h>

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

// What a test checks after a write. The zero initialisers matter: when the file cannot be opened,
// read_back returns this state, with empty headers and found false.
struct Written {
    ecat_main_header mh{};
    ecat_scan3d_subheader sh{};
    // Speaks for the subheader alone. The main header is filled as soon as the file opens, even if
    // the matrix is then not found.
    bool found = false;
};

// The main header and the subheader of one matrix, as the file now holds them.
Written read_back(const std::string &path, int frame, int gate, int bed) {
    // Opens the file anew by its path, so the checks see what the writer left on disk and not what
    // the uesi record holds in memory.
    Written w;
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    if (mf == nullptr) return w;
    // Copied by value before matrix_close, since the header is reached through mf and the result
    // has to outlive it.
    w.mh = *mf->mhptr;
    ecat_dir_entry e{};
    // The directory lookup supplies the start block that the subheader read needs. Both calls
    // signal success with 0, and found needs both.
    if (matrix_find(mf, mat_numcod(frame, 1, gate, 0, bed), &e) == 0)
        w.found = mat_read_Scan3D_subheader(mf->fptr, mf->mhptr, e.strtblk, &w.sh) == 0;
    matrix_close(mf);
    return w;
}

// Consecutive values from base, so a shifted or swapped element shows up in a comparison: ramp(12,
// 1) gives 1 to 12. The cast to short means base + n - 1 should stay within 32767.
std::vector<short> ramp(std::size_t n, int base) {
    std::vector<short> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<short>(base + static_cast<int>(i));
    return v;
}

}  // namespace

// Writes segment 0 of six matrices into one file and checks two mappings for each: from the call's
// bed, gate and frame to the matrix address, and from the same three numbers to the list node that
// fills the subheader.
TEST(SinoWrite, NodeChoiceAndMatrixNumber) {
    struct Case {
        int bed, gate, frame;
        int node;                 // position in the record's list
        int mframe, mgate, mbed;  // address of the matrix written
    };
    // Frame and gate count from 0 in the call and from 1 in the matrix number, while bed is kept:
    // bed 3, gate 1, frame 2 becomes frame 3, gate 2, bed 3. The node is not simply the largest
    // index: gate 5 with frame 1 takes node 1, but bed 1 with gate 2 takes node 2.
    const Case cases[] = {
        {0, 0, 0, 0, 1, 1, 0}, {0, 0, 2, 2, 3, 1, 0}, {1, 0, 0, 1, 1, 1, 1},
        {1, 2, 0, 2, 1, 3, 1}, {0, 5, 1, 1, 2, 6, 0}, {3, 1, 2, 3, 3, 2, 3},
    };
    TempDir dir;
    const std::string path = dir.file("choice.S");
    // Six nodes cover positions 0 to 5, so even choosing by gate 5 would find a node, and a wrong
    // choice appears as a wrong start time instead of a refusal. Segment 0 holds 2 x 3 x 2 = 12
    // values.
    uesi *u = open_for_writing(path, 2, 3, {2}, 6);
    ASSERT_NE(u, nullptr);
    const std::vector<short> data = ramp(12, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE("bed " + std::to_string(c.bed) + " gate " + std::to_string(c.gate) + " frame " +
                     std::to_string(c.frame));
        int ok = 0;
        capture_stdout([&] { ok = EcatWriteSino_S16(u, data.data(), 0, c.bed, c.gate, c.frame); });
        ASSERT_EQ(ok, 1);
        const Written w = read_back(path, c.mframe, c.mgate, c.mbed);
        ASSERT_TRUE(w.found);
        // The start time identifies the node: 1 for node 0, 2001 for node 2. The added 1 keeps
        // node 0 distinct from a zeroed subheader.
        EXPECT_EQ(w.sh.frame_start_time, 1000 * c.node + 1);
    }
    free_quietly(u);
}

// Fills the record with recognisable values, writes segment -1 and sorts the fields into three
// groups: copied from the record or its node, set by the writer itself, and left at zero in the
// file.
TEST(SinoWrite, MainHeaderAndSubheaderComeFromTheRecord) {
    TempDir dir;
    const std::string path = dir.file("fields.S");
    uesi *u = open_for_writing(path, 2, 3, {2, 4}, 1);
    ASSERT_NE(u, nullptr);
    std::memcpy(u->isotope_name, "Ge-68Ga6", 8);  // full width, no terminator
    std::memcpy(u->original_file_name, "0123456789abcdef0123456789ABCDEF", 32);
    std::strcpy(u->study_type, "EMISSION");
    std::strcpy(u->patient_name, "not written back");
    std::strcpy(u->file_type, "Float3dSinogram");  // the writer decides the code, not this text
    u->sw_version = 5;
    u->system_type = 962;
    u->num_planes = 6;
    u->bed_position[14] = -7.5f;
    // Beyond 2147483647, the largest signed 32-bit value, so the field is tested in its unsigned
    // range.
    u->dose_start_time = 4000000000u;
    u->septa_state = 1;
    u->calibration_units = 1;
    u->ring_difference = 22;
    u->axial_compression = 9;
    u->storage_order = 1;
    u->z_resolution = 0.3f;
    // Deliberately at odds with the 16-bit writer, which must store data type 6 regardless.
    u->data_type = 5;
    scan3DSub *n = u->scan3DSub_first;
    n->prompts = 123456;
    n->scan_min = -4;
    n->scan_max = 99;
    n->gate_duration = 77;
    n->r_wave_offset = 5;
    n->num_accepted_beats = 6;
    n->scale_factor = 7.0f;  // the writer works at scale 1.0 whatever the node says
    n->uncor_singles[127] = 3.25f;
    n->loss_correction_fctr = 1.125f;

    // Group 1 has 2 x 3 x 4 = 24 values shared by segments +1 and -1, so this one takes 12: -50 to
    // -39.
    const std::vector<short> data = ramp(segment_values(*u, -1), -50);
    int ok = 0;
    const std::string out = capture_stdout([&] { ok = EcatWriteSino_S16(u, data.data(), -1, 0, 0, 0); });
    ASSERT_EQ(ok, 1) << out;

    const Written w = read_back(path, 1, 1, 0);
    ASSERT_TRUE(w.found);
    EXPECT_EQ(w.mh.file_type, 11);
    EXPECT_EQ(w.mh.sw_version, 72);
    // Compared as bytes because the name fills all 8 characters; building a std::string from it
    // would read past them.
    EXPECT_EQ(std::memcmp(w.mh.isotope_name, "Ge-68Ga6", 8), 0);
    EXPECT_EQ(std::memcmp(w.mh.original_file_name, u->original_file_name, 32), 0);
    EXPECT_EQ(std::string(w.mh.study_type), "EMISSION");
    EXPECT_EQ(w.mh.patient_name[0], '\0');
    EXPECT_EQ(w.mh.calibration_units, 0);
    EXPECT_EQ(w.mh.system_type, 962);
    EXPECT_EQ(w.mh.num_planes, 6);
    EXPECT_EQ(w.mh.bed_position[14], -7.5f);
    EXPECT_EQ(w.mh.dose_start_time, 4000000000u);
    EXPECT_EQ(w.mh.septa_state, 1);

    EXPECT_EQ(w.sh.data_type, 6);
    EXPECT_EQ(w.sh.scale_factor, 1.0f);
    EXPECT_EQ(w.sh.num_r_elements, 2);
    EXPECT_EQ(w.sh.num_z_elements[1], 4);
    EXPECT_EQ(w.sh.ring_difference, 22);
    EXPECT_EQ(w.sh.axial_compression, 9);
    EXPECT_EQ(w.sh.storage_order, 1);
    EXPECT_FLOAT_EQ(w.sh.z_resolution, 0.3f);
    EXPECT_EQ(w.sh.prompts, 123456);
    EXPECT_EQ(w.sh.gate_duration, 77);
    // These two were set to 5 and 6 on the node but stay zero in the file, unlike gate_duration
    // next to them.
    EXPECT_EQ(w.sh.r_wave_offset, 0);
    EXPECT_EQ(w.sh.num_accepted_beats, 0);
    EXPECT_EQ(w.sh.uncor_singles[127], 3.25f);
    EXPECT_EQ(w.sh.loss_correction_fctr, 1.125f);

    // Scale 1.0 stores the values as given.
    RecordNaming rec(path);
    // The reader addresses as 0, 1, 1 the matrix that the writer was given as 0, 0, 0. The array
    // it returns belongs to the caller and is released with free.
    short *got = EcatSinoRead_S16(rec.u, -1, 0, 1, 1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::vector<short>(got, got + data.size()), data);
    std::free(got);

    // Every segment written stamps the main header again: the last record wins.
    u->system_type = 1080;
    std::strcpy(u->study_type, "TRANSMISSION");
    const std::vector<short> seg0 = ramp(segment_values(*u, 0), 0);
    // ASSERT_EQ returns from the lambda alone, so a failure is recorded, the capture still ends
    // and the test goes on.
    capture_stdout([&] { ASSERT_EQ(EcatWriteSino_S16(u, seg0.data(), 0, 0, 0, 0), 1); });
    const Written again = read_back(path, 1, 1, 0);
    EXPECT_EQ(again.mh.system_type, 1080);
    // The word is exactly 12 characters long, and comparing just those avoids relying on a
    // terminator in the header.
    EXPECT_EQ(std::memcmp(again.mh.study_type, "TRANSMISSION", 12), 0);
    free_quietly(u);
}

// Record counts of 1 and 0 both end up as 0 in the file, while 8 ends up as 1, because the file
// counts the gates written so far and not those planned.
TEST(SinoWrite, UngatedRecordIsStoredWithZeroGates) {
    TempDir dir;
    for (short gates : {1, 0, 8}) {
        SCOPED_TRACE(gates);
        const std::string path = dir.file("gates" + std::to_string(gates) + ".S");
        uesi *u = open_for_writing(path, 2, 2, {1}, 1);
        ASSERT_NE(u, nullptr);
        u->num_gates = gates;
        const std::vector<short> data = ramp(4, 0);
        capture_stdout([&] { EXPECT_EQ(EcatWriteSino_S16(u, data.data(), 0, 0, 0, 0), 1); });
        // One gate written: the file says so, as 0 where the record says it is ungated.
        EXPECT_EQ(read_back(path, 1, 1, 0).mh.num_gates, gates == 8 ? 1 : 0);
        EXPECT_EQ(u->num_gates, gates);  // the record is only read
        free_quietly(u);
    }
}

// The float counterpart of the short writer: file type 14 and data type 5, even though the
// record's text names the short format.
TEST(SinoWrite, FloatWriterStampsFloat3dSinogram) {
    TempDir dir;
    const std::string path = dir.file("float.S");
    uesi *u = open_for_writing(path, 2, 2, {2}, 1);
    ASSERT_NE(u, nullptr);
    std::strcpy(u->file_type, "Short3dSinogram");
    // The spread rules out a detour through scaled 16-bit values: with 3e6 as the maximum, one
    // step would be about 92 and 0.5 would be lost. That is why the values are compared exactly
    // below.
    const std::vector<float> data = {0.5f, -1.25f, 3e6f, 7.0f, 1e-3f, -2e5f, 0.0f, 42.0f};
    capture_stdout([&] { EXPECT_EQ(EcatWriteSino_FLOAT(u, data.data(), 0, 0, 0, 0), 1); });
    const Written w = read_back(path, 1, 1, 0);
    EXPECT_EQ(w.mh.file_type, 14);
    EXPECT_EQ(w.sh.data_type, 5);
    EXPECT_EQ(std::string(w.mh.magic_number), "MATRIX72s");  // created as an image, settled as a sinogram
    RecordNaming rec(path);
    float *got = EcatSinoRead_FLOAT(rec.u, 0, 0, 1, 1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::vector<float>(got, got + data.size()), data);
    std::free(got);
    free_quietly(u);
}

// A node list shorter than the chosen position gives the matrix nothing to
// describe it: the call is refused before the file is opened.
TEST(SinoWrite, MissingNodeIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    struct Case {
        int nodes, bed, gate, frame, position;
    };
    // An empty list, a position one past the end of two nodes, a gate far beyond three nodes, and
    // a negative position, which must be refused too and not taken as the first node.
    for (const Case &c : {Case{0, 0, 0, 0, 0}, Case{2, 0, 0, 2, 2}, Case{3, 0, 9, 0, 9}, Case{1, -1, -1, -1, -1}}) {
        SCOPED_TRACE(c.position);
        const std::string path = dir.file("short-list.S");
        uesi *u = open_for_writing(path, 2, 2, {1}, c.nodes);
        ASSERT_NE(u, nullptr);
        // Taken after the record has created its file, so the comparison at the end shows that the
        // refused call changed no byte.
        const std::vector<unsigned char> before = ecatio_test::read_bytes(path);
        const std::vector<short> data = ramp(4, 0);
        int ok = -1;
        const std::string out = capture_stdout(
            [&] { ok = EcatWriteSino_S16(u, data.data(), 0, c.bed, c.gate, c.frame); });
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(out, " EcatWriteSino_S16> !!! Error: record holds no scan3DSub node " + std::to_string(c.position) +
                           " for " + path + "\n");
        EXPECT_EQ(ecatio_test::read_bytes(path), before);
        free_quietly(u);
    }
}

// Three refusals in turn on one record: a value out of range, a segment the geometry lacks, and a
// file that is gone. The last removes the file, so it has to stay last.
TEST(SinoWrite, RefusedValuesAndMissingFiles) {
    TempDir dir;
    const std::string path = dir.file("refused.S");
    uesi *u = open_for_writing(path, 2, 2, {1}, 1);
    ASSERT_NE(u, nullptr);
    // -32768 fits a short but is refused; the message is expected to name the limit, -32767.
    const std::vector<short> data = {5, -32768, 0, 1};
    int ok = -1;
    std::string out = capture_stdout([&] { ok = EcatWriteSino_S16(u, data.data(), 0, 0, 0, 0); });
    EXPECT_EQ(ok, 0);
    // Only the end of the output is fixed, as other lines may come before it. Frame 0 and gate 0
    // of the call appear as 1 and 1 in the matrix number.
    const std::string tail = " EcatWriteSino_S16> !!! error writting matrix " +
                             std::to_string(mat_numcod(1, 1, 1, 0, 0)) + " in " + path + "\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_NE(out.find("-32767"), std::string::npos) << out;

    // The FLOAT variant speaks with the same texts.
    const std::vector<float> fdata = {1, 2, 3, 4};
    // The plane list {1} fills group 0 alone, so segment 5 has no planes to write.
    out = capture_stdout([&] { ok = EcatWriteSino_FLOAT(u, fdata.data(), 5, 0, 0, 0); });
    EXPECT_EQ(ok, 0);
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

    // The record stays open in memory while its file disappears, so the writer's attempt to open
    // the path again fails.
    std::remove(path.c_str());
    out = capture_stdout([&] { ok = EcatWriteSino_FLOAT(u, fdata.data(), 0, 0, 0, 0); });
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(out, " EcatWriteVolume_S16> !!! Error: can not re-open " + path + "\n");
    free_quietly(u);
}
