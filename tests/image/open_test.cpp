// EcatOpen and EcatVersion: how a file's matrices become the uei record.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "image/image_fixture.h"
#include "support/test_support.h"

using namespace image_fixture;
using ecatio_test::capture_stdout;
using ecatio_test::TempDir;

namespace {

// Returns what EcatOpen printed and hands the record out through `out`, so one call lets a test
// check both. The caller owns the record; `*out` is null when the open was refused.
std::string open_output(const std::string &path, uei **out) {
    return capture_stdout([&] { *out = EcatOpen(path.c_str(), "r"); });
}

// The version words have opposite byte orders. At offset 46 the bytes 0, 72 read high byte first
// as 72, which means ECAT 7; at offset 48 the bytes 65, 0 read low byte first as 65, which means
// ECAT 6. The same 65 written as 0, 65 at offset 48 gives 0, the answer for no known version. A
// file too short for a header gives -3 and one that does not exist gives -1.
TEST(EcatVersion, TellsTheVersionFromTheHeaderWords) {
    TempDir dir;
    struct Case {
        const char *name;
        std::vector<unsigned char> bytes;
        int expected;
    };
    // 512 zero bytes with two bytes set. They are passed separately, not as one number, because
    // their order is part of what the cases test.
    auto header = [](int at, int b0, int b1) {
        std::vector<unsigned char> b(512, 0);
        b[at] = static_cast<unsigned char>(b0);
        b[at + 1] = static_cast<unsigned char>(b1);
        return b;
    };
    const Case cases[] = {
        {"short", std::vector<unsigned char>(40, 0), -3},
        {"ecat7_72", header(46, 0, 72), 7},
        {"ecat7_7", header(46, 0, 7), 7},
        {"ecat7_79", header(46, 0, 79), 7},
        {"not_80", header(46, 0, 80), 0},
        {"ecat6_65", header(48, 65, 0), 6},
        {"ecat6_6", header(48, 6, 0), 6},
        {"ecat6_be_is_not", header(48, 0, 65), 0},
        {"zeros", std::vector<unsigned char>(512, 0), 0},
    };
    for (const Case &c : cases) {
        std::string p = dir.file(c.name);
        ecatio_test::write_bytes(p, c.bytes);
        EXPECT_EQ(EcatVersion(p.c_str()), c.expected) << c.name;
    }
    EXPECT_EQ(EcatVersion(dir.file("missing").c_str()), -1);
}

struct GatingCase {
    std::vector<std::pair<int, int>> volumes;  // (frame, gate) in directory order
    int gated;                                 // -1: the open fails
};

// The cases fit one rule: volumes are frames when every gate is 1, and gates when every frame is
// 1. Frames 1, 2, 3 at gate 1 are therefore frames, while frame 2 with gates 1 and 2 is neither
// and is refused, as are frames 1 and 2 at gate 0. A single volume is judged in the same way, so
// (1, 2) alone is gated and (2, 1) alone is not.
TEST(EcatOpen, FramesOrGatesFromTheRunningFlags) {
    TempDir dir;
    const GatingCase cases[] = {
        {{{1, 1}, {2, 1}, {3, 1}}, 0},
        {{{1, 1}, {1, 2}, {1, 3}}, 1},
        {{{2, 1}, {2, 2}}, -1},
        {{{1, 0}, {2, 0}}, -1},
        {{{1, 2}}, 1},
        {{{2, 1}}, 0},
    };
    for (const GatingCase &c : cases) {
        std::vector<Matrix> mats;
        for (auto fg : c.volumes) mats.push_back(volume(fg.first, fg.second, 2, 2, 1));
        std::string p = dir.file("gating.v");
        ASSERT_TRUE(write_file(p, main_header(), mats));
        uei *u = nullptr;
        std::string out = open_output(p, &u);
        // The handle takes the record before any assertion, because a failing ASSERT returns from
        // the test at once.
        UeiHandle h(u);
        if (c.gated < 0) {
            EXPECT_EQ(u, nullptr);
            EXPECT_EQ(out, "EcatOpen : Image " + p + " must be either multi gate or multi frame exclusively\n");
        } else {
            ASSERT_NE(u, nullptr) << out;
            EXPECT_EQ(u->gated, c.gated);
            EXPECT_EQ(u->size.t, static_cast<int>(c.volumes.size()));
            // rawlist holds whichever number varies, the gate for a gated file and the frame
            // otherwise, in directory order and not sorted.
            for (std::size_t i = 0; i < c.volumes.size(); ++i)
                EXPECT_EQ(u->rawlist[i], c.gated ? c.volumes[i].second : c.volumes[i].first);
            EXPECT_EQ(out, "");
        }
    }
}

// sortlist[i] is the directory index of the i-th volume in rising number order. Frames 3, 1, 2
// give 1, 2, 0: the lowest frame lies at index 1 and the highest at index 0. The sort must be
// stable, so in 5, 5, 5, 1 the three equal frames keep the order 0, 1, 2 after index 3.
TEST(EcatOpen, SortsVolumesByNumberKeepingDirectoryOrderForEqualNumbers) {
    TempDir dir;
    struct Case {
        std::vector<int> frames;
        std::vector<int> sortlist;
    };
    const Case cases[] = {{{3, 1, 2}, {1, 2, 0}}, {{2, 1, 2}, {1, 0, 2}}, {{5, 5, 5, 1}, {3, 0, 1, 2}}};
    for (const Case &c : cases) {
        std::vector<Matrix> mats;
        for (int f : c.frames) mats.push_back(volume(f, 1, 2, 2, 1, 10 * f));
        std::string p = dir.file("sort.v");
        ASSERT_TRUE(write_file(p, main_header(), mats));
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->size.t, static_cast<int>(c.frames.size()));
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            EXPECT_EQ(u->rawlist[i], c.frames[i]);
            EXPECT_EQ(u->sortlist[i], c.sortlist[i]);
            // The fixture's start time depends on the frame number, which shows whose time sits in
            // which slot: frames 3, 1, 2 must give 3000, 1000, 2000.
            EXPECT_EQ(u->time.start[i], 1000 * c.frames[i]);  // per-volume arrays follow directory order
        }
    }
}

TEST(EcatOpen, FillsTheRecordFromHeaders) {
    TempDir dir;
    ecat_main_header mh = main_header();
    mh.scan_start_time = 123456789u;
    mh.isotope_halflife = 6586.2f;
    std::memcpy(mh.radiopharmaceutical, "FDG-with-a-name-of-32-characters", 32);  // no terminator on disk
    mh.calibration_units = 1;
    mh.ecat_calibration_factor = 2.5f;
    Matrix m = volume(1, 1, 4, 3, 2);
    m.sh.processing_code = 3;
    m.sh.scale_factor = -1.0f;  // no usable scale: 1.0
    std::string p = dir.file("fields.v");
    ASSERT_TRUE(write_file(p, mh, {m}));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->fname, p.c_str());
    EXPECT_STREQ(u->mode, "r");
    EXPECT_EQ(u->type, 7);
    EXPECT_STREQ(u->data_kind, "IMAGE");
    EXPECT_EQ(u->size.x, 4);
    EXPECT_EQ(u->size.y, 3);
    EXPECT_EQ(u->size.z, 2);
    // Headers hold pixel sizes in centimetres and the record holds millimetres, so the fixture's
    // 0.2 becomes 2.0.
    EXPECT_FLOAT_EQ(u->voxelsize.x, 2.0f);
    EXPECT_FLOAT_EQ(u->voxelsize.z, 3.0f);
    EXPECT_EQ(u->voxelsize.t, 1.0f);
    EXPECT_EQ(u->scan_start_time, 123456789);
    EXPECT_FLOAT_EQ(u->isotope_halflife, 6586.2f);
    // The name fills all 32 bytes of the header field, so the record needs room for a 33rd byte,
    // the terminator. Without it this comparison would run on into whatever follows.
    EXPECT_STREQ(u->radiopharmaceutical, "FDG-with-a-name-of-32-characters");
    EXPECT_STREQ(u->source_fname, p.c_str());
    // The unit depends on the stored factor of -1, not on the 1.0 put in its place. Had the
    // replacement been used for the choice, this would be a label map with calibration factor 1.
    EXPECT_STREQ(u->unit, "Bq/cc");
    EXPECT_EQ(u->calibration_factor, 2.5f);
    EXPECT_EQ(u->calibrated, 0);
    EXPECT_EQ(u->proc_code, 3);
    // Code 3 sets bits 0 and 1, the first two names. A space follows each name, the last one
    // included.
    EXPECT_STREQ(u->proc_names, "Norm Atten_Meas ");
    EXPECT_EQ(u->scale[0], 1.0f);
    EXPECT_EQ(u->time.start[0], 1000);
    EXPECT_EQ(u->time.duration[0], 60000);
}

// The same kind of matrix as in an image file; only the file type in the main header differs, and
// it alone decides data_kind.
TEST(EcatOpen, ProjectionFilesAreProjections) {
    TempDir dir;
    std::string p = dir.file("proj.p");
    ASSERT_TRUE(write_file(p, main_header(9), {volume(1, 1, 3, 3, 2)}));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->type, 9);
    EXPECT_STREQ(u->data_kind, "PROJECTION");
}

// Bits 0 to 11 each have a name, and 0x0FFF lists all twelve. Bit 12 (4096) has none and leaves a
// lone space. Bit 16 lies outside the range looked at, so with bit 11 it gives just "Random ".
// Zero and -1 give a null pointer, not an empty string, although -1 has all its low bits set.
TEST(EcatOpen, ProcessingNamesFromTheLowSixteenBits) {
    TempDir dir;
    struct Case {
        int code;
        const char *names;  // null: no string
    };
    const Case cases[] = {
        {3, "Norm Atten_Meas "},
        {4096, " "},
        {(1 << 16) | (1 << 11), "Random "},
        {0x0FFF,
         "Norm Atten_Meas Atten_Calc Smooth_X Smooth_Y Smooth_Z Scat2d Scat3d ArcPrc DecayPrc OnCompPrc Random "},
        {0, nullptr},
        {-1, nullptr},
    };
    for (const Case &c : cases) {
        Matrix m = volume(1, 1, 2, 2, 1);
        m.sh.processing_code = c.code;
        std::string p = dir.file("proc.v");
        ASSERT_TRUE(write_file(p, main_header(), {m}));
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        // The code itself is kept whole, including the bits above the sixteenth that the names
        // ignore.
        EXPECT_EQ(u->proc_code, c.code);
        if (c.names == nullptr)
            EXPECT_EQ(u->proc_names, nullptr) << c.code;
        else
            EXPECT_STREQ(u->proc_names, c.names) << c.code;
    }
}

// A first factor of exactly 1 wins over everything else: the unit is Labels and the calibration
// factor 1, even where the header says 2.5. Otherwise units 1 with a nonzero factor give Bq/cc and
// keep that factor, units 0 give counts per second, and the remaining pairs give Unknown. The last
// case uses the next float above 1, so the comparison with 1 has to be exact, without a tolerance.
TEST(EcatOpen, UnitFromFirstScaleAndCalibration) {
    TempDir dir;
    struct Case {
        float scale;
        short units;
        float factor;
        const char *unit;
        float calibration;
    };
    const Case cases[] = {
        {1.0f, 1, 2.5f, "Labels", 1.0f},          {0.5f, 1, 2.5f, "Bq/cc", 2.5f},
        {0.5f, 1, 0.0f, "Unknown", 1.0f},         {0.5f, 2, 2.5f, "Unknown", 1.0f},
        {0.5f, 0, 2.5f, "ECAT counts/sec", 1.0f}, {1.0000001f, 0, 1.0f, "ECAT counts/sec", 1.0f},
    };
    for (const Case &c : cases) {
        ecat_main_header mh = main_header();
        mh.calibration_units = c.units;
        mh.ecat_calibration_factor = c.factor;
        std::string p = dir.file("unit.v");
        ASSERT_TRUE(write_file(p, mh, {volume(1, 1, 2, 2, 1, 0, c.scale)}));
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u->unit, c.unit) << c.scale << " " << c.units;
        EXPECT_EQ(u->calibration_factor, c.calibration) << c.unit;
    }
}

// A file is a label map only when every volume has a factor of exactly 1;
// where some have 1 and others not, the 1s are ordinary factors (writers
// leave a frame unscaled when its values fit in 16 bits). Files of both kinds
// used to be refused, with "some matrices are labels" or "not all matrices
// are labels".
TEST(EcatOpen, LabelMapsHaveAFactorOfOneThroughout) {
    TempDir dir;
    struct Case {
        float first, second;
        const char *unit;
    };
    const Case cases[] = {
        {1.0f, 0.5f, "ECAT counts/sec"},
        {0.5f, 1.0f, "ECAT counts/sec"},
        {1.0f, 1.0f, "Labels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
        std::string p = dir.file("labels.v");
        ASSERT_TRUE(
            write_file(p, main_header(), {volume(1, 1, 2, 2, 1, 3, c.first), volume(2, 1, 2, 2, 1, 7, c.second)}));
        uei *u = nullptr;
        // An empty capture matters as much as the record here: a mixture of factors must open
        // without any message.
        EXPECT_EQ(open_output(p, &u), "");
        UeiHandle h(u);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u->unit, c.unit);
        EXPECT_EQ(u->scale[0], c.first);
        EXPECT_EQ(u->scale[1], c.second);
        // Each volume is its stored integers times its own factor.
        for (int v = 0; v < 2; ++v) {
            float *f = nullptr;
            ecatio_test::capture_stdout([&] { f = EcatReadVolume_FLOAT(u, v); });
            ASSERT_NE(f, nullptr);
            const float factor = v == 0 ? c.first : c.second;
            // The fixture numbers the pixels upwards from the value it is given, so the first
            // volume stores 3, 4, 5, 6 and the second 7, 8, 9, 10. With factor 0.5 the second
            // reads as 3.5, 4, 4.5, 5.
            for (int k = 0; k < 4; ++k) EXPECT_EQ(f[k], static_cast<float>((v == 0 ? 3 : 7) + k) * factor) << v;
            std::free(f);
        }
    }
}

// medcon's file of two 16-bit frames: frame 1 scaled by 1.0000610, frame 2
// left unscaled (1.0). An image, not a label map.
TEST(EcatOpen, MedconFramesLeftUnscaledAreAnImage) {
    const std::string p = ecatio_test::data_file("medcon_ecat7_int16.v");
    uei *u = nullptr;
    EXPECT_EQ(open_output(p, &u), "");
    UeiHandle h(u);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->size.t, 2);
    EXPECT_STRNE(u->unit, "Labels");
    // scale follows directory order, whereas the read functions take a position in sorted order.
    // Going through sortlist turns the one into the other; indexing scale with the volume number
    // is right only when the directory happens to be sorted.
    EXPECT_EQ(u->scale[u->sortlist[0]], 1.0000610f);
    EXPECT_EQ(u->scale[u->sortlist[1]], 1.0f);
    // The cast comes first so that the whole product is computed in size_t and not in int.
    const std::size_t n = static_cast<std::size_t>(u->size.x) * u->size.y * u->size.z;
    for (int v = 0; v < 2; ++v) {
        short *s = nullptr;
        ecatio_test::capture_stdout([&] { s = EcatReadVolume_S16(u, v); });
        ASSERT_NE(s, nullptr);
        const float factor = u->scale[u->sortlist[v]];
        float *f = nullptr;
        ecatio_test::capture_stdout([&] { f = EcatReadVolume_FLOAT(u, v); });
        ASSERT_NE(f, nullptr);
        // The 16-bit read serves as the reference for the float read. Equality is exact because
        // both sides are one single-precision product of the same two numbers.
        for (std::size_t k = 0; k < n; ++k) ASSERT_EQ(f[k], static_cast<float>(s[k]) * factor) << v << " " << k;
        std::free(s);
        std::free(f);
    }
}

TEST(EcatOpen, MultiBedPlanesFromTheOverlap) {
    TempDir dir;
    struct Case {
        int planes;
        float separation, step;
        std::vector<int> beds;
        int size_z;  // -1: fails with the overlap message below
        const char *message;
    };
    const Case cases[] = {
        {47, 0.3375f, 13.5f, {0, 1, 2}, 127, ""},
        {47, 0.3375f, -13.5f, {0, 1, 2}, 127, ""},
        {47, 0.3375f, 10.0f, {0, 1}, 77, ""},
        {47, 0.3375f, 13.5f, {0, 2}, 127, ""},  // beds in between need not exist
        {10, 1.0f, 11.0f, {0, 1}, 20, ""},      // -0.5 truncates to an overlap of 0
        {10, 1.0f, 11.6f, {0, 1}, -1, "EcatREadVolume_S16  : !!! Error : number of plane overlap = -1\n"},
        {10, -1.0f, 5.0f, {0, 1}, -1, "EcatREadVolume_S16  : !!! Error : number of plane overlap = 15\n"},
        {10, 0.0f, 5.0f, {0, 1}, -1, "EcatREadVolume_S16  : !!! Error : number of plane overlap = -2147483648\n"},
    };
    for (const Case &c : cases) {
        ecat_main_header mh = main_header();
        mh.num_planes = static_cast<short>(c.planes);
        // num_bed_pos is the highest bed number, not the number of beds: beds 0, 1, 2 write 2. The
        // case with beds 0 and 2 also writes 2, which is why its size still covers bed 1.
        mh.num_bed_pos = static_cast<short>(c.beds.back());
        mh.bed_position[0] = c.step;
        mh.plane_separation = c.separation;
        std::vector<Matrix> mats;
        for (int b : c.beds) {
            Matrix m = volume(1, 1, 1, 1, c.planes);
            // The matrices of a case share frame, gate and plane and differ in the bed alone, so
            // they must merge into one volume.
            m.bed = b;
            mats.push_back(m);
        }
        std::string p = dir.file("beds.v");
        ASSERT_TRUE(write_file(p, mh, mats));
        uei *u = nullptr;
        std::string out = open_output(p, &u);
        UeiHandle h(u);
        EXPECT_EQ(out, c.message) << c.step;
        if (c.size_z < 0) {
            EXPECT_EQ(u, nullptr);
        } else {
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(u->size.z, c.size_z) << c.step;
            EXPECT_EQ(u->size.t, 1);  // only bed 0 starts a volume
        }
    }
}

TEST(EcatOpen, BedProbeStopsAtTheBedsAMatrixNumberCanHold) {
    // Bed 16 would be encoded as bed 0, i.e. the first matrix itself.
    TempDir dir;
    ecat_main_header mh = main_header();
    mh.num_planes = 2;
    // The bed has four bits in a matrix number, so 15 is the last that fits and 16 wraps round to
    // 0.
    mh.num_bed_pos = 16;
    std::string p = dir.file("bed16.v");
    ASSERT_TRUE(write_file(p, mh, {volume(1, 1, 2, 2, 2)}));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    // Two planes means that the only matrix was counted once, and not a second time under the name
    // of bed 16.
    EXPECT_EQ(u->size.z, 2);
}

// File type 2 can hold a volume as one matrix per plane or as a single matrix. Three matrices of
// one plane each keep type 2. One matrix with all three planes turns the record into type 7. A
// matrix of two planes, where the main header says three, fits neither layout and is refused.
TEST(EcatOpen, PetImageFilesKeepOrLoseTheirPlaneMatrices) {
    TempDir dir;
    ecat_main_header mh = main_header(2);
    mh.num_planes = 3;
    std::vector<Matrix> planes;
    for (int p = 1; p <= 3; ++p) {
        Matrix m = volume(1, 1, 2, 2, 1);
        m.plane = p;
        planes.push_back(m);
    }
    std::string p = dir.file("planes.v");
    ASSERT_TRUE(write_file(p, mh, planes));
    {
        // The block ends the handle's life, so the record is released before the next write_file
        // puts another file at the same path.
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->type, 2);
        EXPECT_EQ(u->size.z, 3);
        EXPECT_EQ(u->size.t, 1);
        EXPECT_STREQ(u->data_kind, "IMAGE");
    }
    ASSERT_TRUE(write_file(p, mh, {volume(1, 1, 2, 2, 3)}));
    {
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->type, 7);
        EXPECT_EQ(u->size.z, 3);
    }
    ASSERT_TRUE(write_file(p, mh, {volume(1, 1, 2, 2, 2)}));
    uei *u = nullptr;
    EXPECT_EQ(open_output(p, &u),
              "EcatREadVolume_S16  : !!! Error : for a PetImage,  number of plane should be 1 (2)\n");
    EXPECT_EQ(u, nullptr);
}

TEST(EcatOpen, NoVolumeMatrixGivesNoVolumes) {
    TempDir dir;
    Matrix m = volume(2, 1, 2, 2, 1);
    // The file's only matrix is plane 2, and a volume starts at plane 1. The open still succeeds,
    // with a count of zero, so callers must be ready for a record without volumes.
    m.plane = 2;
    std::string p = dir.file("novol.v");
    ASSERT_TRUE(write_file(p, main_header(), {m}));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->size.t, 0);
}

TEST(EcatOpen, RefusesWhatItCannotDescribe) {
    TempDir dir;
    std::string p = dir.file("bad.v");
    // Opens whatever lies at p at that moment, so each step below first rewrites the file. A
    // refusal needs both the exact text and a null record.
    auto expect_message = [&](const std::string &expected) {
        uei *u = nullptr;
        EXPECT_EQ(open_output(p, &u), expected);
        EXPECT_EQ(u, nullptr);
    };
    ASSERT_TRUE(write_file(p, main_header(3), {volume(1, 1, 2, 2, 1)}));
    expect_message("EcatOpen: file type 3 for " + p + " not supported\n");

    ASSERT_TRUE(write_file(p, main_header(), {}));
    expect_message("EcatOpen: " + p + " contains NO matrix\n");

    // VAX floats (4) stay refused; big-endian floats (5) and 32-bit
    // integers (7) are read, by the read tests.
    Matrix floats = volume(1, 1, 2, 2, 1);
    floats.sh.data_type = 4;
    ASSERT_TRUE(write_file(p, main_header(), {floats}));
    // 16842753 is 0x01010001, the number of the matrix with frame 1, plane 1 and gate 1: 1 + 65536
    // + 16777216.
    expect_message("EcatOpen : unsuported data type for matrix 16842753: 4 (only 6 and 2 are currently supported)\n");

    ASSERT_TRUE(write_file(p, main_header(), {volume(1, 1, 2, 2, 2), volume(2, 1, 2, 2, 3)}));
    // Volumes that differ only in their number of planes get this line alone. A difference within
    // the plane adds the two sizes, as SizeMismatchPrintsBothSizes checks.
    expect_message("EcatOpen : matrix size varies from matrix to matrix\n");

    Matrix other = volume(2, 1, 2, 2, 2);
    other.sh.processing_code = 1;
    ASSERT_TRUE(write_file(p, main_header(), {volume(1, 1, 2, 2, 2), other}));
    expect_message("EcatOpen : matrix processing code varies from matrix to matrix\n");

    ecatio_test::write_bytes(p, std::vector<unsigned char>(1024, 0));
    expect_message("");  // neither ECAT 6 nor ECAT 7: no message

    std::remove(p.c_str());
    expect_message("");
}

TEST(EcatOpen, SizeMismatchPrintsBothSizes) {
    TempDir dir;
    std::string p = dir.file("sizes.v");
    Matrix wider = volume(2, 1, 3, 2, 1);
    wider.sh.x_pixel_size = 0.25f;
    ASSERT_TRUE(write_file(p, main_header(), {volume(1, 1, 2, 2, 1), wider}));
    uei *u = nullptr;
    std::string out = open_output(p, &u);
    EXPECT_EQ(u, nullptr);
    char expected[1024];
    // The record's sizes are rounded to float and the matrix's are computed in double, and the
    // expected text has to repeat that. In float 10 * 0.2f is exactly 2, in double it is about
    // 2.00000003, so the y difference prints as roughly -3e-08 and not as 0. For x, 2 - 2.5 gives
    // -0.5.
    double mx = 10.0 * 0.25f, my = 10.0 * 0.2f, mz = 10.0 * 0.3f;
    float vx = 10.0f * 0.2f, vz = 10.0f * 0.3f;
    std::snprintf(expected, sizeof expected,
                  "EcatOpen : matrix size varies from matrix to matrix\n"
                  "           uei : 2 X 2 pixels, %f X %f X %f mm^3\n"
                  "           mat : 3 X 2 pixels, %f X %f X %f mm^3\n"
                  "     uei - mat : %g X %g X %g mm^3\n",
                  double(vx), double(vx), double(vz), mx, my, mz, vx - mx, vx - my, vz - mz);
    EXPECT_EQ(out, expected);
}

// The limit applies after conversion to millimetres. Adding 5e-8 cm makes about 5e-7 mm, which
// passes; adding 2e-7 cm makes about 2e-6 mm, which does not.
TEST(EcatOpen, VoxelSizesMayDifferByAMicrometreAtMost) {
    TempDir dir;
    std::string p = dir.file("close.v");
    Matrix near = volume(2, 1, 2, 2, 1);
    near.sh.x_pixel_size = 0.2f + 5e-8f;  // 10x: within 1e-6 mm
    Matrix far = volume(3, 1, 2, 2, 1);
    far.sh.x_pixel_size = 0.2f + 2e-7f;  // 10x: beyond
    ASSERT_TRUE(write_file(p, main_header(), {volume(1, 1, 2, 2, 1), near}));
    // The temporary handle is gone by the end of this statement, so nothing holds the file when it
    // is written again below.
    EXPECT_NE(open_read(p), nullptr);
    ASSERT_TRUE(write_file(p, main_header(), {volume(1, 1, 2, 2, 1), far}));
    EXPECT_EQ(open_read(p), nullptr);
}

// A mode that starts with neither r nor w is refused with a message, but a path that cannot be
// created fails silently, so callers must check the pointer. Longer modes such as "wb+" are
// accepted and kept as given.
TEST(EcatOpen, ModeAndWriteMode) {
    TempDir dir;
    uei *u = nullptr;
    std::string out = capture_stdout([&] { u = EcatOpen(dir.file("x.v").c_str(), "a"); });
    EXPECT_EQ(out, "ecatOpen : open mode should be 'w' or 'r'\n");
    EXPECT_EQ(u, nullptr);

    out = capture_stdout([&] { u = EcatOpen(dir.file("no/such/dir.v").c_str(), "w"); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(u, nullptr);

    std::string p = dir.file("new.v");
    out = capture_stdout([&] { u = EcatOpen(p.c_str(), "wb+"); });
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(out, "");
    EXPECT_STREQ(u->mode, "wb+");
    EXPECT_STREQ(u->fname, p.c_str());
    // Opening for writing leaves the record blank: no type, volumes or lists yet.
    EXPECT_EQ(u->type, 0);
    EXPECT_EQ(u->size.t, 0);
    EXPECT_EQ(u->rawlist, nullptr);
    EXPECT_STREQ(u->data_kind, "");
    // The file is read back while the record is still open, so EcatOpen itself must have written
    // the main header and an empty directory. On disk the type is already 7, though the record
    // still says 0.
    ecat_main_header mh = read_main_header(p);
    EXPECT_EQ(mh.sw_version, 72);
    EXPECT_EQ(mh.file_type, 7);
    EXPECT_EQ(dir_count(p), 0);
    free(u->fname);
    free(u);
}

}  // namespace
