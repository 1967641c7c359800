// EcatClose: the final main header of a written file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "image/image_fixture.h"
#include "support/test_support.h"

using namespace image_fixture;
using ecatio_test::capture_stdout;
using ecatio_test::TempDir;

namespace {

// Closes the record and returns EcatClose's result, with everything it printed handed over through
// `out` when the caller wants it. Tests can then compare the exact text, including that a
// successful close prints nothing.
int close_record(uei *u, std::string *out = nullptr) {
    int rc = 0;
    std::string o = capture_stdout([&] { rc = EcatClose(u); });
    if (out) *out = o;
    return rc;
}

// Opens for writing with the output swallowed. A failed open comes back as null, without a
// message.
uei *open_write(const std::string &p) {
    uei *u = nullptr;
    capture_stdout([&] { u = EcatOpen(p.c_str(), "w"); });
    return u;
}

// A null record is refused with 0 and a message that has no newline. A record opened for reading
// closes with 1, and the file must stay the same byte for byte, so no main header is written in
// that mode.
TEST(EcatClose, NullAndReadRecords) {
    std::string out;
    EXPECT_EQ(close_record(nullptr, &out), 0);
    EXPECT_EQ(out, "null uei");

    TempDir dir;
    std::string p = dir.file("r.v");
    ASSERT_TRUE(write_file(p, main_header(), {volume(1, 1, 2, 2, 1)}));
    std::vector<unsigned char> before = ecatio_test::read_bytes(p);
    uei *u = nullptr;
    capture_stdout([&] { u = EcatOpen(p.c_str(), "r"); });
    ASSERT_NE(u, nullptr);
    ASSERT_NE(u->rawlist, nullptr);  // released with the record (the sanitizer build checks)
    EXPECT_EQ(close_record(u, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ecatio_test::read_bytes(p), before);
}

// Only a lower-case .v or .p at the very end of the name is accepted. The refused names cover the
// wrong case, a longer ending, no ending, and a dot that belongs to the directory.
TEST(EcatClose, FileTypeFromTheNameEnding) {
    TempDir dir;
    // The directory has to exist first, or opening d.v/file would fail before the close could be
    // tested.
    ASSERT_EQ(mkdir(dir.file("d.v").c_str(), 0755), 0);
    struct Case {
        std::string name;
        int file_type;  // 0: refused
    };
    const Case cases[] = {{"a.v", 7}, {"a.p", 9}, {"a.V", 0}, {"a.vv", 0}, {"noext", 0}, {"d.v/file", 0}};
    for (const Case &c : cases) {
        std::string p = dir.file(c.name);
        uei *u = open_write(p);
        ASSERT_NE(u, nullptr) << c.name;
        // Taken after the open, which may itself change the file, so the later comparison covers
        // what a refused close does and nothing else.
        std::vector<unsigned char> before = ecatio_test::read_bytes(p);
        std::string out;
        int rc = close_record(u, &out);
        if (c.file_type == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(out, " EcatClose> !!! Error: file name '" + p +
                               "' should end by '.v' (volume) or by '.p' (projection)\n");
            EXPECT_EQ(ecatio_test::read_bytes(p), before) << c.name;
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(out, "");
            ecat_main_header mh = read_main_header(p);
            EXPECT_EQ(mh.file_type, c.file_type);
            EXPECT_EQ(mh.sw_version, 72);
        }
    }
}

// The record's factor of 3.25 reaches the header only for Bq/cc; the other units store 1. Units
// outside the known ones are stored as -1. No volume is written, so the 47 planes can come only
// from the record's size.
TEST(EcatClose, CalibrationFromTheUnit) {
    TempDir dir;
    struct Case {
        const char *unit;
        short units;
        float factor;
    };
    const Case cases[] = {{"Bq/cc", 1, 3.25f},
                          {"ECAT counts/sec", 0, 1.0f},
                          {"Labels", 1001, 1.0f},
                          {"Unknown", -1, 1.0f},
                          {"", -1, 1.0f}};
    for (const Case &c : cases) {
        std::string p = dir.file("cal.v");
        uei *u = open_write(p);
        std::strcpy(u->unit, c.unit);
        u->calibration_factor = 3.25f;
        u->size.z = 47;
        ASSERT_EQ(close_record(u), 1);
        ecat_main_header mh = read_main_header(p);
        EXPECT_EQ(mh.calibration_units, c.units) << c.unit;
        EXPECT_EQ(mh.ecat_calibration_factor, c.factor) << c.unit;
        EXPECT_EQ(mh.num_planes, 47);
    }
}

// Closes one record with a readable ECAT 7 source and one with a source that cannot serve as a
// template. The close must succeed both times; just the patient name depends on the source, while
// the other checked fields come from the record or the file itself.
TEST(EcatClose, SourceMainHeaderIsTheTemplate) {
    TempDir dir;
    std::string src = dir.file("src.v");
    ecat_main_header smh = main_header();
    std::strcpy(smh.patient_name, "Doe^John");
    // These values differ on purpose from what the output should hold, so a field copied straight
    // from the template would be noticed: 9 frames against 2, 2 bed positions against 0, and a
    // half-life of 1 against 109.8.
    smh.num_bed_pos = 2;
    smh.num_frames = 9;
    smh.isotope_halflife = 1.0f;
    ASSERT_TRUE(write_file(src, smh, {volume(1, 1, 2, 2, 1)}));
    std::string ecat6 = dir.file("old.img");
    std::vector<unsigned char> six(1024, 0);
    six[48] = 6;
    ecatio_test::write_bytes(ecat6, six);

    for (const std::string &source : {src, ecat6}) {
        const bool templated = source == src;
        std::string p = dir.file("out.v");
        uei *u = write_record(p, 2, 2, 1, 2);
        std::strcpy(u->source_fname, source.c_str());
        std::memset(u->radiopharmaceutical, 'r', 40);  // cut to 31
        u->isotope_halflife = 109.8f;
        std::vector<short> d(4, 3);
        capture_stdout([&] {
            ASSERT_EQ(EcatWriteVolume_S16(u, d.data(), 0), 1);
            ASSERT_EQ(EcatWriteVolume_S16(u, d.data(), 1), 1);
        });
        ASSERT_EQ(close_record(u), 1);
        ecat_main_header mh = read_main_header(p);
        EXPECT_STREQ(mh.patient_name, templated ? "Doe^John" : "");
        EXPECT_EQ(mh.num_frames, 2);  // what the directory holds, whatever the template said
        EXPECT_EQ(mh.num_bed_pos, 0);
        EXPECT_EQ(mh.num_planes, 1);
        EXPECT_EQ(mh.isotope_halflife, 109.8f);
        // Compares all 32 bytes of the header field: 31 characters of the 40 and then the
        // terminating zero, which a plain string comparison would not pin down.
        EXPECT_EQ(std::string(mh.radiopharmaceutical, 32), std::string(31, 'r') + '\0');
        EXPECT_EQ(mh.calibration_units, 0);
    }
}

// The file is removed while the record is open. EcatClose goes back to it by name, so it must
// report the failure and return 0 rather than finish without a header.
TEST(EcatClose, MissingFileIsReported) {
    TempDir dir;
    std::string p = dir.file("gone.v");
    uei *u = open_write(p);
    std::remove(p.c_str());
    std::string out;
    EXPECT_EQ(close_record(u, &out), 0);
    EXPECT_EQ(out, " EcatClose> !!! Error: can not re-open " + p + "\n");
}

}  // namespace
