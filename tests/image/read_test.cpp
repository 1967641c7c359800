// EcatReadVolume_S16 / _FLOAT: single matrices, plane matrices, bed blends,
// requantisation and the failures a caller meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/image_fixture.h"
#include "image/requantise.h"
#include "support/test_support.h"

using namespace image_fixture;
using ecatio_test::capture_stdout;
using ecatio_test::TempDir;

namespace {

short *read_s16(uei *u, int v, std::string *out = nullptr) {
    short *d = nullptr;
    std::string o = capture_stdout([&] { d = EcatReadVolume_S16(u, v); });
    if (out) *out = o;
    return d;
}

float *read_float(uei *u, int v, std::string *out = nullptr) {
    float *d = nullptr;
    std::string o = capture_stdout([&] { d = EcatReadVolume_FLOAT(u, v); });
    if (out) *out = o;
    return d;
}

TEST(Requantise, ScaleAndTruncation) {
    struct Case {
        std::vector<float> in;
        float scale;
        std::vector<short> out;
    };
    const Case cases[] = {
        {{65534.0f, -10.0f, 3.0f, -3.0f}, 2.0f, {32767, -5, 1, -1}},
        {{100.0f, -100.0f, 0.0f}, 100.0f / 32767.0f, {32767, -32767, 0}},
        {{-7.0f, 1.0f}, 7.0f / 32767.0f, {-32767, 4681}},
        {{0.0f, 0.0f}, 1.0f, {0, 0}},
    };
    for (const Case &c : cases) {
        std::vector<short> out(c.in.size());
        float s = ecatio::requantise(c.in.data(), out.data(), c.in.size());
        EXPECT_EQ(s, c.scale);
        // Single-precision quotients may land a hair below an integer.
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.out[i], 1) << i;
    }
    // Exactly representable scales give exact results.
    std::vector<short> out(4);
    ecatio::requantise(cases[0].in.data(), out.data(), 4);
    EXPECT_EQ(out, cases[0].out);
}

TEST(ReadVolume, SingleMatrixReturnsTheStoredIntegers) {
    TempDir dir;
    std::string p = dir.file("frames.v");
    Matrix le = volume(1, 1, 3, 2, 2, -6, 0.25f);
    le.little_endian = true;  // data type 2
    ASSERT_TRUE(write_file(p, main_header(), {volume(3, 1, 3, 2, 2, 300, 0.5f), le, volume(2, 1, 3, 2, 2, 200, 2.0f)}));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    const int expected_base[] = {-6, 200, 300};  // ascending frames
    const float expected_scale[] = {0.25f, 2.0f, 0.5f};
    for (int v = 0; v < 3; ++v) {
        Owned<short> d(read_s16(u.get(), v));
        ASSERT_NE(d, nullptr);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(d.get()[i], expected_base[v] + i);
        EXPECT_EQ(u->scale[u->sortlist[v]], expected_scale[v]);
    }
    // The float read scales, then leaves 1.0 behind: the values carry it.
    Owned<float> f(read_float(u.get(), 1));
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(f.get()[i], 2.0f * (200 + i));
    EXPECT_EQ(u->scale[u->sortlist[1]], 1.0f);
    // Reading the same volume again gives the same values: the 16-bit read
    // takes the matrix's factor afresh instead of the 1.0 left behind.
    Owned<short> again(read_s16(u.get(), 1));
    EXPECT_EQ(again.get()[5], 205);
    EXPECT_EQ(u->scale[u->sortlist[1]], 2.0f);
    Owned<float> f2(read_float(u.get(), 1));
    ASSERT_NE(f2, nullptr);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(f2.get()[i], f.get()[i]);
}

// Matrices of big-endian floats (5) and 32-bit integers (7): the float read
// is each value times the factor (1 where it is not positive), floats in
// single precision and integers through double; the 16-bit read requantises
// those values to one scale. A volume larger than the caches is read in
// halves.
TEST(ReadVolume, FloatAndIntegerMatricesAreReadAsFloats) {
    struct Case {
        int data_type, x, y, z;
        float scale;
    };
    const Case cases[] = {
        {5, 7, 5, 3, 0.25f},     {7, 7, 5, 3, 3.5e-4f},   {7, 4, 4, 1, 0.0f},
        {5, 256, 256, 72, 1.5f}, {7, 256, 256, 72, 2.0f},
    };
    TempDir dir;
    std::uint32_t seed = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.data_type) + " " + std::to_string(c.x));
        const std::size_t n = static_cast<std::size_t>(c.x) * c.y * c.z;
        std::vector<std::uint32_t> words(n);
        std::vector<float> want(n);
        const float s = c.scale > 0.0f ? c.scale : 1.0f;
        for (std::size_t k = 0; k < n; ++k) {
            seed = seed * 1664525u + 1013904223u;
            if (c.data_type == 5) {
                // Finite floats of every sign and many magnitudes.
                const float f = std::ldexp(static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f,
                                           static_cast<int>(seed % 61) - 30);
                std::memcpy(&words[k], &f, sizeof f);
                want[k] = f * s;
            } else {
                words[k] = k == 0 ? 0x80000000u : k == 1 ? 0x7fffffffu : seed;
                want[k] = static_cast<float>(static_cast<std::int32_t>(words[k]) * static_cast<double>(s));
            }
        }
        const std::string p = dir.file("wide.v");
        ASSERT_TRUE(write_file(p, main_header(), {wide_volume(1, c.data_type, c.x, c.y, c.z, words, c.scale)}));
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        Owned<float> f(read_float(u.get(), 0));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::memcmp(f.get(), want.data(), n * sizeof(float)), 0);
        EXPECT_EQ(u->scale[0], 1.0f);

        ecatio::ValueRange range{want[0], want[0]};
        for (float v : want) {
            if (v > range.max) range.max = v;
            if (v < range.min) range.min = v;
        }
        const float want_scale = ecatio::requant_scale(range);
        std::vector<short> want16(n);
        for (std::size_t k = 0; k < n; ++k) want16[k] = ecatio::quantise(want[k], want_scale);
        Owned<short> d(read_s16(u.get(), 0));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(u->scale[0], want_scale);
        EXPECT_EQ(std::memcmp(d.get(), want16.data(), n * sizeof(short)), 0);
    }
}

// A volume larger than the caches, written past them and read in two
// halves: every value is the stored integer (times the factor, as floats),
// in both byte orders, into a fresh block and into a caller's array that
// starts off the vector grid; a file that ends in the second half, or in the
// first, fails once, with the message of any short read.
TEST(ReadVolume, LargeVolumesAreTheStoredIntegers) {
    TempDir dir;
    std::string p = dir.file("large.v");
    Matrix be = volume(1, 1, 256, 256, 128, 0, 0.37f), le = volume(2, 1, 256, 256, 128, 0, 1.9e-3f);
    le.little_endian = true;
    std::uint32_t seed = 99;
    for (Matrix *m : {&be, &le})
        for (short &v : m->values) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<short>(seed >> 16);
        }
    ASSERT_TRUE(write_file(p, main_header(), {be, le}));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    const std::size_t n = be.values.size();
    std::vector<float> floats(n + 1);
    std::vector<short> shorts(n + 1);
    for (int v = 0; v < 2; ++v) {
        SCOPED_TRACE(v);
        const Matrix &m = v == 0 ? be : le;
        std::vector<float> want(n);
        for (std::size_t k = 0; k < n; ++k) want[k] = static_cast<float>(m.values[k]) * m.sh.scale_factor;
        Owned<float> f(read_float(u.get(), v));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::memcmp(f.get(), want.data(), n * sizeof(float)), 0);
        int ok = 0;
        capture_stdout([&] { ok = EcatReadVolumeInto_FLOAT(u.get(), v, floats.data() + 1, n); });
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(std::memcmp(floats.data() + 1, want.data(), n * sizeof(float)), 0);
        Owned<short> s(read_s16(u.get(), v));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::memcmp(s.get(), m.values.data(), n * sizeof(short)), 0);
        EXPECT_EQ(u->scale[u->sortlist[v]], m.sh.scale_factor);
        capture_stdout([&] { ok = EcatReadVolumeInto_S16(u.get(), v, shorts.data() + 1, n); });
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(std::memcmp(shorts.data() + 1, m.values.data(), n * sizeof(short)), 0);
    }
    const std::string short_read = "EcatReadVolime_S16 : Error reading " + std::to_string(mat_numcod(2, 1, 1, 0, 0)) +
                                   " matrix from " + p + "\n";
    const std::string float_failed = " EcatReadVolume_FLOAT> !!! Error: can not read volume 1 from " + p + "\n";
    for (std::uintmax_t cut : {std::uintmax_t(1) << 20, 3 * n / 2}) {
        SCOPED_TRACE(cut);
        std::filesystem::resize_file(p, std::filesystem::file_size(p) - cut);
        std::string out;
        Owned<float> f(read_float(u.get(), 1, &out));
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(out, short_read + float_failed);
        int ok = 1;
        out = capture_stdout([&] { ok = EcatReadVolumeInto_FLOAT(u.get(), 1, floats.data(), n); });
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(out, short_read + float_failed);
        Owned<short> s(read_s16(u.get(), 1, &out));
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(out, short_read);
        out = capture_stdout([&] { ok = EcatReadVolumeInto_S16(u.get(), 1, shorts.data(), n); });
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(out, short_read);
    }
}

TEST(ReadVolume, GatedFilesAreAddressedByGate) {
    TempDir dir;
    std::string p = dir.file("gates.v");
    ASSERT_TRUE(write_file(p, main_header(), {volume(1, 2, 2, 2, 1, 20), volume(1, 1, 2, 2, 1, 10)}));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->gated, 1);
    Owned<short> g1(read_s16(u.get(), 0));
    Owned<short> g2(read_s16(u.get(), 1));
    ASSERT_NE(g1, nullptr);
    ASSERT_NE(g2, nullptr);
    EXPECT_EQ(g1.get()[0], 10);
    EXPECT_EQ(g2.get()[0], 20);
}

std::vector<Matrix> plane_matrices(int frame, int bed, int planes, int x, int y, const std::vector<float> &scales,
                                   int base) {
    std::vector<Matrix> out;
    for (int p = 1; p <= planes; ++p) {
        Matrix m = volume(frame, 1, x, y, 1, base + 10 * p, scales[p - 1]);
        m.plane = p;
        m.bed = bed;
        out.push_back(m);
    }
    return out;
}

TEST(ReadVolume, PlaneMatricesAreScaledByTheirOwnFactors) {
    TempDir dir;
    std::string p = dir.file("planes.v");
    ecat_main_header mh = main_header(2);
    mh.num_planes = 3;
    ASSERT_TRUE(write_file(p, mh, plane_matrices(1, 0, 3, 2, 2, {0.5f, 2.0f, 4.0f}, 0)));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->type, 2);
    Owned<float> f(read_float(u.get(), 0));
    ASSERT_NE(f, nullptr);
    const float scales[] = {0.5f, 2.0f, 4.0f};
    for (int z = 0; z < 3; ++z)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(f.get()[z * 4 + k], scales[z] * static_cast<float>(10 * (z + 1) + k)) << z << " " << k;
}

// A plane of data type 6, 5 or 7 and its values as the float read gives
// them: 16-bit and float values times the factor in single precision,
// 32-bit integers through double.
Matrix typed_plane(int type, int plane, int x, int y, float scale, std::uint32_t &seed, std::vector<float> &want) {
    const std::size_t n = static_cast<std::size_t>(x) * y;
    Matrix m;
    if (type == 6) {
        m = volume(1, 1, x, y, 1, 0, scale);
        for (short &v : m.values) {
            seed = seed * 1664525u + 1013904223u;
            v = static_cast<short>(seed >> 16);
            want.push_back(static_cast<float>(v) * scale);
        }
    } else {
        std::vector<std::uint32_t> words(n);
        for (std::uint32_t &w : words) {
            seed = seed * 1664525u + 1013904223u;
            if (type == 5) {
                const float f = std::ldexp(static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f,
                                           static_cast<int>(seed % 41) - 20);
                std::memcpy(&w, &f, sizeof f);
                want.push_back(f * scale);
            } else {
                w = seed;
                want.push_back(static_cast<float>(static_cast<std::int32_t>(w) * static_cast<double>(scale)));
            }
        }
        m = wide_volume(1, type, x, y, 1, words, scale);
    }
    m.plane = plane;
    return m;
}

// Plane-per-matrix volumes of floats (5) and 32-bit integers (7), alone or
// among 16-bit planes: the float read is every plane's values times its
// factor, bit for bit, and the 16-bit read those values requantised to one
// scale, as for blended beds. The large volume is read in two parts at
// once, its one wide plane in the second.
TEST(ReadVolume, PlaneMatricesOfFloatsAndIntegers) {
    struct Case {
        std::vector<int> types;  // per plane
        int x, y;
    };
    const Case cases[] = {
        {{5, 5, 5}, 7, 5},
        {{7, 7, 7, 7}, 4, 6},
        {{6, 5, 7, 6}, 5, 5},
        {std::vector<int>(64, 6), 256, 256},
    };
    TempDir dir;
    std::uint32_t seed = 11;
    for (Case c : cases) {
        if (c.types.size() == 64) c.types[40] = 7;
        SCOPED_TRACE(c.types.size());
        const int z = static_cast<int>(c.types.size());
        std::vector<Matrix> mats;
        std::vector<float> want;
        for (int p = 0; p < z; ++p)
            mats.push_back(
                typed_plane(c.types[p], p + 1, c.x, c.y, 0.5f + 0.25f * static_cast<float>(p % 5), seed, want));
        ecat_main_header mh = main_header(2);
        mh.num_planes = static_cast<short>(z);
        const std::string p = dir.file("wide-planes.v");
        ASSERT_TRUE(write_file(p, mh, mats));
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->size.z, z);
        Owned<float> f(read_float(u.get(), 0));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::memcmp(f.get(), want.data(), want.size() * sizeof(float)), 0);

        const float s = ecatio::requant_scale(ecatio::value_range(want.data(), want.size()));
        std::vector<short> want16(want.size());
        for (std::size_t k = 0; k < want.size(); ++k) want16[k] = ecatio::quantise(want[k], s);
        Owned<short> d(read_s16(u.get(), 0));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(u->scale[0], s);
        EXPECT_EQ(std::memcmp(d.get(), want16.data(), want16.size() * sizeof(short)), 0);
    }
}

// n factors of both signs and many sizes.
std::vector<float> many_factors(int n) {
    std::vector<float> f;
    for (int p = 0; p < n; ++p)
        f.push_back((p % 3 == 1 ? -1.0f : 1.0f) * (0.25f + 0.37f * static_cast<float>(p * p % 17)));
    return f;
}

// The 16-bit and float reads of a plane-per-matrix volume, bit for bit as the
// staged rule gives them, one value at a time: every plane scaled by its own
// factor into floats, which the float read returns, and for the 16-bit read
// the volume requantised to one scale. (The float read used to return the
// requantised values times that scale, up to one 16-bit step away from the
// stored values times their factor.) Planes cover the whole 16-bit range, factors of both
// signs, zero, tiny and huge ones (whose products overflow to infinities),
// odd sizes that leave vector tails, both byte orders (ECAT 6 planes are
// little-endian), and a volume larger than the caches, whose floats are
// written past them.
TEST(ReadVolume, PlaneMatricesMatchTheStagedRule) {
    struct Case {
        int x, y;
        std::vector<float> scales;
        bool first_plane_zero;
        bool little_endian;
    };
    const Case cases[] = {
        {7, 5, {0.5f, 2.0f, -1.5f, 0.0f, 1e-3f, 3.3e-5f}, false, false},
        {7, 5, {0.25f, 1.0f, 1.0f}, true, false},
        {16, 9, {3.0f, -0.0f, 0.125f, 1e-40f}, false, true},
        {33, 17, {-3e38f, 1.0f}, true, false},
        {128, 128, {1.7f, 0.9f, 1e30f, 2.5f}, false, true},
        {1024, 1024, {0.7f, -1.3f, 2.9f, 0.01f, 1.0f}, false, true},
        // More planes than one read takes at once, a directory block among
        // them, and the rest of a block between a plane and the next.
        {9, 7, many_factors(70), false, false},
        {16, 16, many_factors(40), true, true},
    };
    TempDir dir;
    std::uint32_t seed = 12345;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x * 1000 + static_cast<int>(c.scales.size()));
        const int z = static_cast<int>(c.scales.size());
        const std::size_t plane = static_cast<std::size_t>(c.x) * c.y;
        std::vector<Matrix> mats = plane_matrices(1, 0, z, c.x, c.y, c.scales, 0);
        for (int p = 0; p < z; ++p) {
            mats[p].little_endian = c.little_endian;
            std::vector<short> &v = mats[p].values;
            for (std::size_t k = 0; k < plane; ++k) {
                seed = seed * 1664525u + 1013904223u;
                v[k] = static_cast<short>(seed >> 16);
            }
            v[0] = p % 2 ? -32768 : 32767;
            v[plane - 1] = 0;
            if (p == 0 && c.first_plane_zero) std::fill(v.begin(), v.end(), short(0));
        }
        std::vector<float> staged(plane * z);
        for (int p = 0; p < z; ++p)
            for (std::size_t k = 0; k < plane; ++k)
                staged[p * plane + k] = static_cast<float>(mats[p].values[k]) * c.scales[p];
        ecatio::ValueRange range{staged[0], staged[0]};
        for (float f : staged) {
            if (f > range.max) range.max = f;
            if (f < range.min) range.min = f;
        }
        const float want_scale = ecatio::requant_scale(range);
        std::vector<short> want(staged.size());
        for (std::size_t k = 0; k < staged.size(); ++k) want[k] = ecatio::quantise(staged[k], want_scale);

        std::string p = dir.file("planes.v");
        ecat_main_header mh = main_header(2);
        mh.num_planes = static_cast<short>(z);
        ASSERT_TRUE(write_file(p, mh, mats));
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->type, 2);
        Owned<short> d(read_s16(u.get(), 0));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::memcmp(&u->scale[0], &want_scale, sizeof want_scale), 0) << u->scale[0] << " " << want_scale;
        EXPECT_EQ(std::memcmp(d.get(), want.data(), want.size() * sizeof(short)), 0);
        Owned<float> f(read_float(u.get(), 0));
        ASSERT_NE(f, nullptr);
        for (std::size_t k = 0; k < staged.size(); ++k)
            ASSERT_EQ(std::memcmp(&f.get()[k], &staged[k], sizeof staged[k]), 0) << k << " " << f.get()[k];
        EXPECT_EQ(u->scale[0], 1.0f);
    }
}

TEST(ReadVolume, PlaneLabelMapsStayExact) {
    TempDir dir;
    std::string p = dir.file("labels.v");
    ecat_main_header mh = main_header(2);
    mh.num_planes = 3;
    ASSERT_TRUE(write_file(p, mh, plane_matrices(1, 0, 3, 2, 2, {1.0f, 1.0f, 1.0f}, 0)));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    ASSERT_STREQ(u->unit, "Labels");
    u->scale[0] = 7.0f;
    Owned<short> d(read_s16(u.get(), 0));
    ASSERT_NE(d, nullptr);
    for (int z = 0; z < 3; ++z)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(d.get()[z * 4 + k], 10 * (z + 1) + k);
    EXPECT_EQ(u->scale[0], 1.0f);

    // A plane that is not a label fails the read, volume named by index.
    ASSERT_TRUE(write_file(p, mh, plane_matrices(1, 0, 3, 2, 2, {1.0f, 1.0001f, 1.0f}, 0)));
    std::string out;
    EXPECT_EQ(read_s16(u.get(), 0, &out), nullptr);
    EXPECT_EQ(out, "EcatReadVolume_S16 : Error for labels map : scale factor != 1 for plane 1 and matrix 0\n");

    // The float reader turns labels into ordinary data, for good.
    Owned<float> f(read_float(u.get(), 0, &out));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(out, " EcatReadVolume_FLOAT> !!! WARNING: labels converted to floating point\n");
    EXPECT_STREQ(u->unit, "Unknown");
    EXPECT_NEAR(f.get()[4], 1.0001f * 20, 0.01);
}

// A volume this large is read in two parts at once; a damaged plane in
// either fails the read with the message of the first damaged plane alone,
// as a read plane by plane gives it.
TEST(ReadVolume, LargePlaneReadsFailAtTheFirstDamagedPlane) {
    const int z = 5, x = 1024, y = 1024;
    struct Case {
        std::vector<int> planes;  // damaged, from 0
        const char *how;
        std::string (*message)(const std::string &path);
    };
    const Case cases[] = {
        {{3},
         "type",
         [](const std::string &p) {
             return "EcatReadVolume_S16 : unsuported data type in " + p +
                    ": 4 (only 6 and 2 are currently supported)\n";
         }},
        {{4},
         "nan",
         [](const std::string &p) {
             return "EcatReadVolume_S16 : damaged header: scale_factor of matrix " +
                    std::to_string(mat_numcod(1, 5, 1, 0, 0)) + " in " + p + " is not a finite number\n";
         }},
        {{1, 3},
         "size",
         [](const std::string &p) {
             return "EcatReadVolume_S16 : image size uncoherent in " + p + " relative to uei structure\n";
         }},
        {{1, 4},
         "type",
         [](const std::string &p) {
             return "EcatReadVolume_S16 : unsuported data type in " + p +
                    ": 4 (only 6 and 2 are currently supported)\n";
         }},
        {{3},
         "label",
         [](const std::string &) {
             return std::string(
                 "EcatReadVolume_S16 : Error for labels map : scale factor != 1 for plane 3 and matrix 0\n");
         }},
    };
    TempDir dir;
    const std::string p = dir.file("large-planes.v");
    ecat_main_header mh = main_header(2);
    mh.num_planes = z;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.planes.back()));
        const bool labels = std::string(c.how) == "label";
        std::vector<Matrix> mats = plane_matrices(1, 0, z, x, y, std::vector<float>(z, labels ? 1.0f : 0.5f), 0);
        for (int d : c.planes) {
            ecat_image_subheader &sh = mats[d].sh;
            const std::string how = c.how;
            if (how == "type") sh.data_type = 4;
            if (how == "nan") sh.scale_factor = std::nanf("");
            if (how == "label") sh.scale_factor = 1.0001f;
            if (how == "size") sh.x_dimension = x / 2;
        }
        ASSERT_TRUE(write_file(p, mh, mats));
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->size.z, z);
        std::string out;
        EXPECT_EQ(read_s16(u.get(), 0, &out), nullptr);
        EXPECT_EQ(out, c.message(p));
        if (labels) continue;  // the float read takes labels as data
        EXPECT_EQ(read_float(u.get(), 0, &out), nullptr);
        EXPECT_EQ(out, c.message(p) + " EcatReadVolume_FLOAT> !!! Error: can not read volume 0 from " + p + "\n");
    }
}

// A plane-per-matrix file cut short fails the read with the message of the
// first plane it damaged, its subheader's or its data's, as a read of one
// plane after the other gives it: planes come many in one read, a directory
// block among them, with (7x5) and without (16x16) the rest of a block
// after each plane's data.
TEST(ReadVolume, PlaneFilesCutShortFailAtTheFirstPlaneCut) {
    const int z = 40;
    TempDir dir;
    const std::string p = dir.file("cut-planes.v");
    ecat_main_header mh = main_header(2);
    mh.num_planes = z;
    for (int side : {5, 16}) {
        const int x = side == 5 ? 7 : 16, y = side;
        const std::int64_t data = 2LL * x * y;
        ASSERT_TRUE(write_file(p, mh, plane_matrices(1, 0, z, x, y, many_factors(z), 0)));
        const std::vector<unsigned char> whole = ecatio_test::read_bytes(p);
        std::vector<std::int64_t> subheader_at;
        ecat_matrix_file *mf = matrix_open(p.c_str(), 1, 0);
        ASSERT_NE(mf, nullptr);
        for (int k = 1; k <= z; ++k) {
            ecat_dir_entry e;
            ASSERT_EQ(matrix_find(mf, mat_numcod(1, k, 1, 0, 0), &e), 0);
            subheader_at.push_back((static_cast<std::int64_t>(e.strtblk) - 1) * 512);
        }
        matrix_close(mf);
        auto subheader = [&](int k) {
            return "EcatReadVolume_S16 : can not read PetVolume subheader " +
                   std::to_string(mat_numcod(1, k + 1, 1, 0, 0)) + " in '" + p + "'\n";
        };
        auto values = [&](int k) {
            return "EcatReadVolime_S16 : Error reading " + std::to_string(mat_numcod(1, k + 1, 1, 0, 0)) +
                   " matrix from " + p + "\n";
        };
        struct Cut {
            int plane;
            std::int64_t past_subheader;  // bytes kept from the plane's subheader block on
            bool data_cut;
        };
        // Past the last directory block, so that the directory stays whole.
        const Cut cuts[] = {
            {33, 0, false}, {35, 100, false}, {36, 512, true}, {37, 512 + data - 1, true}, {38, 512 + data, false}};
        for (const Cut &c : cuts) {
            SCOPED_TRACE(testing::Message() << x << "x" << y << " plane " << c.plane << " + " << c.past_subheader);
            const int bad = c.past_subheader == 512 + data ? c.plane + 1 : c.plane;
            const std::string message = c.data_cut ? values(bad) : subheader(bad);
            ecatio_test::write_bytes(
                p, std::vector<unsigned char>(whole.begin(), whole.begin() + subheader_at[c.plane] + c.past_subheader));
            UeiHandle u = open_read(p);
            ASSERT_NE(u, nullptr);
            std::string out;
            EXPECT_EQ(read_s16(u.get(), 0, &out), nullptr);
            EXPECT_EQ(out, message);
            EXPECT_EQ(read_float(u.get(), 0, &out), nullptr);
            EXPECT_EQ(out, message + " EcatReadVolume_FLOAT> !!! Error: can not read volume 0 from " + p + "\n");
        }
    }
}

// P = 47, beds 0 and 1 with step +-10 cm, planes of 0.3375 cm: O = 17, T = 77.
struct BedFile {
    static constexpr int P = 47;
    static float bed0(int j) { return 0.5f * (100 + j); }
    static float bed1(int j) { return 0.25f * (1000 + j); }
    static std::vector<Matrix> mats(bool per_plane) {
        std::vector<Matrix> out;
        for (int bed = 0; bed <= 1; ++bed) {
            int base = bed == 0 ? 100 : 1000;
            float scale = bed == 0 ? 0.5f : 0.25f;
            if (per_plane) {
                for (int p = 1; p <= P; ++p) {
                    Matrix m = volume(1, 1, 1, 1, 1, base + p - 1, scale);
                    m.plane = p;
                    m.bed = bed;
                    out.push_back(m);
                }
            } else {
                Matrix m = volume(1, 1, 1, 1, P, base, scale);
                m.bed = bed;
                out.push_back(m);
            }
        }
        return out;
    }
    static ecat_main_header header(float step, int file_type) {
        ecat_main_header mh = main_header(file_type);
        mh.num_planes = P;
        mh.num_bed_pos = 1;
        mh.bed_position[0] = step;
        mh.plane_separation = 0.3375f;
        return mh;
    }
};

TEST(ReadVolume, BedsAreStackedAndCrossFaded) {
    TempDir dir;
    for (int file_type : {7, 2}) {
        for (float step : {10.0f, -10.0f}) {
            std::string p = dir.file("beds.v");
            ASSERT_TRUE(write_file(p, BedFile::header(step, file_type), BedFile::mats(file_type == 2)));
            UeiHandle u = open_read(p);
            ASSERT_NE(u, nullptr);
            ASSERT_EQ(u->size.z, 77);
            Owned<short> d(read_s16(u.get(), 0));
            ASSERT_NE(d, nullptr);
            const float s = u->scale[0];
            // First bed on top of the volume: bed 0 for a positive step.
            auto first = step > 0 ? BedFile::bed0 : BedFile::bed1;
            auto second = step > 0 ? BedFile::bed1 : BedFile::bed0;
            float largest = 0;
            for (int z = 0; z < 77; ++z) {
                double expected;
                if (z < 30)
                    expected = first(z);
                else if (z < 47)
                    expected = (47.0 - z) / 18 * first(z) + (z - 30 + 1.0) / 18 * second(z - 30);
                else
                    expected = second(z - 30);
                largest = std::max(largest, static_cast<float>(expected));
                EXPECT_NEAR(d.get()[z] * s, expected, 1.01 * s)
                    << "type " << file_type << " step " << step << " z " << z;
            }
            EXPECT_FLOAT_EQ(s, largest / 32767);
            // The float read is the 16-bit result times its scale, bit for bit.
            Owned<float> f(read_float(u.get(), 0));
            ASSERT_NE(f, nullptr);
            for (int z = 0; z < 77; ++z) EXPECT_EQ(f.get()[z], d.get()[z] * s) << z;
            if (step > 0) {
                double plane30 = 17.0 / 18 * 0.5 * 130 + 1.0 / 18 * 0.25 * 1000;
                EXPECT_NEAR(d.get()[30] * s, plane30, s);
            }
        }
    }
}

// Beds stored as big-endian floats (5) or 32-bit integers (7), in one
// matrix per bed or one per plane, blend as the same values stored in 16
// bits do, bit for bit, in both reads.
TEST(ReadVolume, BedsOfFloatsAndIntegersBlendAsSixteenBitBeds) {
    TempDir dir;
    const std::string p16 = dir.file("beds16.v"), pw = dir.file("bedswide.v");
    for (const bool per_plane : {false, true}) {
        const int file_type = per_plane ? 2 : 7;
        ASSERT_TRUE(write_file(p16, BedFile::header(10.0f, file_type), BedFile::mats(per_plane)));
        UeiHandle u16 = open_read(p16);
        ASSERT_NE(u16, nullptr);
        Owned<short> d16(read_s16(u16.get(), 0));
        ASSERT_NE(d16, nullptr);
        const float s16 = u16->scale[0];
        Owned<float> f16(read_float(u16.get(), 0));
        ASSERT_NE(f16, nullptr);
        for (int type : {5, 7}) {
            SCOPED_TRACE(std::to_string(type) + (per_plane ? " per plane" : ""));
            std::vector<Matrix> mats;
            for (const Matrix &m : BedFile::mats(per_plane)) {
                std::vector<std::uint32_t> words;
                for (short v : m.values) {
                    const float f = static_cast<float>(v);
                    std::uint32_t w = static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
                    if (type == 5) std::memcpy(&w, &f, sizeof w);
                    words.push_back(w);
                }
                Matrix wide = wide_volume(1, type, 1, 1, m.sh.z_dimension, words, m.sh.scale_factor);
                wide.bed = m.bed;
                wide.plane = m.plane;
                mats.push_back(wide);
            }
            ASSERT_TRUE(write_file(pw, BedFile::header(10.0f, file_type), mats));
            UeiHandle u = open_read(pw);
            ASSERT_NE(u, nullptr);
            ASSERT_EQ(u->size.z, 77);
            Owned<short> d(read_s16(u.get(), 0));
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(std::memcmp(d.get(), d16.get(), 77 * sizeof(short)), 0);
            EXPECT_EQ(u->scale[0], s16);
            Owned<float> f(read_float(u.get(), 0));
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(std::memcmp(f.get(), f16.get(), 77 * sizeof(float)), 0);
        }
    }
}

// The reads into a caller's array answer as the allocating reads do: the
// same values, scale left in the record, unit and messages, for each way a
// volume is stored and for the failures a caller meets. A reused array is
// overwritten whole and nothing beyond the volume is touched.
TEST(ReadVolume, IntoCallerArrayAnswersAsTheAllocatingRead) {
    TempDir dir;
    struct File {
        std::string name;
        ecat_main_header mh;
        std::vector<Matrix> mats;
    };
    ecat_main_header planes = main_header(2);
    planes.num_planes = 3;
    Matrix le = volume(1, 1, 3, 2, 2, -6, 0.25f);
    le.little_endian = true;
    const File files[] = {
        {"frames.v", main_header(), {volume(2, 1, 3, 2, 2, 200, 2.0f), le}},
        {"planes.v", planes, plane_matrices(1, 0, 3, 2, 2, {0.5f, -2.0f, 4.0f}, 0)},
        {"labels.v", planes, plane_matrices(1, 0, 3, 2, 2, {1.0f, 1.0f, 1.0f}, 0)},
        {"beds.v", BedFile::header(-10.0f, 2), BedFile::mats(true)},
    };
    for (const File &f : files) {
        SCOPED_TRACE(f.name);
        std::string p = dir.file(f.name);
        ASSERT_TRUE(write_file(p, f.mh, f.mats));
        UeiHandle a = open_read(p), b = open_read(p);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        const std::size_t n = static_cast<std::size_t>(a->size.x) * a->size.y * a->size.z;
        std::vector<short> s16(n + 1, -7);
        std::vector<float> f32(n + 1, -7.0f);
        for (int v : {0, a->size.t - 1, a->size.t}) {
            for (bool as_float : {false, true}) {
                SCOPED_TRACE(std::to_string(v) + (as_float ? " float" : " 16-bit"));
                std::string want_out, got_out;
                int ok = -1;
                if (as_float) {
                    Owned<float> want(read_float(a.get(), v, &want_out));
                    got_out = capture_stdout([&] { ok = EcatReadVolumeInto_FLOAT(b.get(), v, f32.data(), n); });
                    EXPECT_EQ(ok, want ? 1 : 0);
                    if (want) {
                        EXPECT_EQ(std::memcmp(want.get(), f32.data(), n * sizeof(float)), 0);
                    }
                } else {
                    Owned<short> want(read_s16(a.get(), v, &want_out));
                    got_out = capture_stdout([&] { ok = EcatReadVolumeInto_S16(b.get(), v, s16.data(), n); });
                    EXPECT_EQ(ok, want ? 1 : 0);
                    if (want) {
                        EXPECT_EQ(std::vector<short>(s16.begin(), s16.begin() + n),
                                  std::vector<short>(want.get(), want.get() + n));
                    }
                }
                EXPECT_EQ(got_out, want_out);
                EXPECT_STREQ(a->unit, b->unit);
                EXPECT_EQ(std::memcmp(a->scale, b->scale, a->size.t * sizeof(float)), 0);
            }
        }
        EXPECT_EQ(s16[n], -7);
        EXPECT_EQ(f32[n], -7.0f);
    }
}

// Too small an array is refused before the file is read and before the
// record changes (a label map keeps its unit).
TEST(ReadVolume, IntoCallerArrayRefusesTooSmallAnArray) {
    TempDir dir;
    std::string p = dir.file("labels.v");
    ecat_main_header mh = main_header(2);
    mh.num_planes = 3;
    ASSERT_TRUE(write_file(p, mh, plane_matrices(1, 0, 3, 2, 2, {1.0f, 1.0f, 1.0f}, 0)));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    std::vector<float> f(12, -7.0f);
    std::vector<short> s(12, -7);
    int ok = -1;
    EXPECT_EQ(capture_stdout([&] { ok = EcatReadVolumeInto_FLOAT(u.get(), 0, f.data(), 11); }),
              "EcatReadVolumeInto_FLOAT : buffer of 11 values is too small for volume of 12 values\n");
    EXPECT_EQ(ok, 0);
    EXPECT_STREQ(u->unit, "Labels");
    EXPECT_EQ(f, std::vector<float>(12, -7.0f));
    EXPECT_EQ(capture_stdout([&] { ok = EcatReadVolumeInto_S16(u.get(), 0, s.data(), 0); }),
              "EcatReadVolumeInto_S16 : buffer of 0 values is too small for volume of 12 values\n");
    EXPECT_EQ(capture_stdout([&] { ok = EcatReadVolumeInto_S16(u.get(), 0, nullptr, 12); }),
              "EcatReadVolumeInto_S16 : buffer of 0 values is too small for volume of 12 values\n");
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(s, std::vector<short>(12, -7));
}

TEST(ReadVolume, BedFailures) {
    TempDir dir;
    std::string p = dir.file("beds.v");
    std::string out;

    // Bed 2 present, bed 1 missing.
    std::vector<Matrix> mats = BedFile::mats(false);
    mats[1].bed = 2;
    ecat_main_header mh = BedFile::header(10.0f, 7);
    mh.num_bed_pos = 2;
    ASSERT_TRUE(write_file(p, mh, mats));
    {
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(read_s16(u.get(), 0, &out), nullptr);
        EXPECT_EQ(out, "EcatReadVolume_S16 : can not find matrix " + std::to_string(mat_numcod(1, 1, 1, 0, 1)) +
                           " in " + p + "\n");
    }

    // The file changes under a record: an overlap beyond a bed's planes,
    // a negative one, a plane count that no longer matches.
    ASSERT_TRUE(write_file(p, BedFile::header(10.0f, 7), BedFile::mats(false)));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    struct Case {
        float separation;
        float step;
        std::string message;
    };
    const Case cases[] = {
        {-0.3375f, 10.0f, "EcatReadVolume_S16 : plane overlap (77) exceeds the 47 planes of a bed in " + p + "\n"},
        {0.1f, 10.0f, "EcatREadVolume_S16  : !!! Error : negative number of plane overlap: -52\n"},
        {0.0f, 10.0f, "EcatREadVolume_S16  : !!! Error : negative number of plane overlap: -2147483648\n"},
        {0.3375f, 12.0f, "EcatReadVolume_S16 : total number of planes (83) disagrees with uei size.z (77)\n"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(edit_main_header(p, [&](ecat_main_header *m) {
            m->plane_separation = c.separation;
            m->bed_position[0] = c.step;
        }));
        EXPECT_EQ(read_s16(u.get(), 0, &out), nullptr);
        EXPECT_EQ(out, c.message);
    }
    ASSERT_TRUE(edit_main_header(p, [&](ecat_main_header *m) {
        m->plane_separation = 0.3375f;
        m->bed_position[0] = 10.0f;
    }));
    std::strcpy(u->unit, "Labels");
    EXPECT_EQ(read_s16(u.get(), 0, &out), nullptr);
    EXPECT_EQ(out, "EcatReadVolume_S16 : multi-bed labels not supported\n");
}

TEST(ReadVolume, NoBedMatricesMeansOneBed) {
    TempDir dir;
    std::string p = dir.file("onebed.v");
    ecat_main_header mh = main_header();
    mh.num_planes = 2;
    mh.num_bed_pos = 3;
    ASSERT_TRUE(write_file(p, mh, {volume(1, 1, 2, 2, 2, 5)}));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    Owned<short> d(read_s16(u.get(), 0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d.get()[7], 12);
}

TEST(ReadVolume, FailuresACallerMeets) {
    TempDir dir;
    std::string p = dir.file("f.v");
    ASSERT_TRUE(write_file(p, main_header(), {volume(1, 1, 4, 4, 2), volume(2, 1, 4, 4, 2)}));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    std::string out;

    EXPECT_EQ(read_s16(u.get(), 2, &out), nullptr);
    EXPECT_EQ(out, "EcatReadVolume_S16 : volume requested (2) should be smaller than 2\n");
    EXPECT_EQ(read_s16(u.get(), -1, &out), nullptr);
    EXPECT_EQ(out, "EcatReadVolume_S16 : volume requested (-1) should not be negative\n");
    EXPECT_EQ(read_float(u.get(), -1, &out), nullptr);
    EXPECT_EQ(out,
              "EcatReadVolume_S16 : volume requested (-1) should not be negative\n"
              " EcatReadVolume_FLOAT> !!! Error: can not read volume -1 from " +
                  p + "\n");

    u->rawlist[1] = 9;
    EXPECT_EQ(read_s16(u.get(), 1, &out), nullptr);
    EXPECT_EQ(out, "EcatReadVolume_S16 : frame/gate 9 does not exists in image " + p + "\n");
    u->rawlist[1] = 2;

    u->type = 3;
    EXPECT_EQ(read_s16(u.get(), 0, &out), nullptr);
    EXPECT_EQ(out, "EcatReadVolume_S16 : input file " + p + " is not an image or a projection (file type is 3\n");
    u->type = 7;

    // Sizes from a header are not trusted: an impossible volume is refused
    // before anything is allocated for it.
    for (auto size : {uei_size{32767, 32767, 32767, 2}, uei_size{0, 4, 2, 2}, uei_size{-4, -4, 2, 2}}) {
        uei_size keep = u->size;
        u->size = size;
        EXPECT_EQ(read_s16(u.get(), 0, &out), nullptr);
        EXPECT_EQ(out, "EcatReadVolume_S16 : impossible volume size " + std::to_string(size.x) + " X " +
                           std::to_string(size.y) + " X " + std::to_string(size.z) + " for " + p + "\n");
        u->size = keep;
    }

    // A file cut short, inside the data of the last volume.
    std::vector<unsigned char> bytes = ecatio_test::read_bytes(p);
    bytes.resize(bytes.size() - 512);
    ecatio_test::write_bytes(p, bytes);
    EXPECT_EQ(read_s16(u.get(), 1, &out), nullptr);
    EXPECT_EQ(out, "EcatReadVolime_S16 : Error reading " + std::to_string(mat_numcod(2, 1, 1, 0, 0)) + " matrix from " +
                       p + "\n");

    std::remove(p.c_str());
    EXPECT_EQ(read_s16(u.get(), 0, &out), nullptr);
    EXPECT_EQ(out, " EcatReadVolume_S16> !!! Error: can not re-open " + p + "\n");
    // The volume check comes before the file is opened.
    EXPECT_EQ(read_s16(u.get(), 2, &out), nullptr);
    EXPECT_EQ(out, "EcatReadVolume_S16 : volume requested (2) should be smaller than 2\n");
    EXPECT_EQ(read_float(u.get(), 0, &out), nullptr);
    EXPECT_EQ(out, " EcatReadVolume_S16> !!! Error: can not re-open " + p + "\n" +
                       " EcatReadVolume_FLOAT> !!! Error: can not read volume 0 from " + p + "\n");
}

}  // namespace

// Planes read on their own are the same floats as those planes of the whole
// volume, bit for bit: every volume of every real image file, a plane-per-
// matrix file of floats, and blended beds.
static void expect_planes_match_volume(uei *u, const std::string &what) {
    const std::size_t plane = static_cast<std::size_t>(u->size.x) * u->size.y;
    const int z = u->size.z;
    for (int v = 0; v < u->size.t; ++v) {
        Owned<float> whole(read_float(u, v));
        ASSERT_NE(whole, nullptr) << what << " volume " << v;
        const std::pair<int, int> ranges[] = {{0, 1}, {z - 1, 1}, {z / 2, 1}, {z / 3, std::max(1, z / 3)}, {0, z}};
        for (const auto &range : ranges) {
            const int first = range.first, count = range.second;
            std::string out;
            float *d = nullptr;
            out = ecatio_test::capture_stdout([&] { d = EcatReadPlanes_FLOAT(u, v, first, count); });
            Owned<float> part(d);
            ASSERT_NE(part, nullptr) << what << " volume " << v << " planes " << first << "+" << count << ": " << out;
            EXPECT_EQ(std::memcmp(part.get(), whole.get() + plane * first, plane * count * sizeof(float)), 0)
                << what << " volume " << v << " planes " << first << "+" << count;
            EXPECT_EQ(u->scale[u->sortlist[v]], 1.0f);
        }
    }
}

TEST(ReadPlanes, AreThePlanesOfTheWholeVolume) {
    int images = 0;
    for (const auto &entry : std::filesystem::directory_iterator(ecatio_test::data_file(""))) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".v" && ext != ".img") continue;
        UeiHandle u = open_read(entry.path().string());
        if (!u || (u->type != 7 && u->type != 2)) continue;
        ++images;
        expect_planes_match_volume(u.get(), entry.path().filename().string());
    }
    EXPECT_GE(images, 8);

    TempDir dir;
    std::string p = dir.file("beds.v");
    ASSERT_TRUE(write_file(p, BedFile::header(10.0f, 2), BedFile::mats(true)));
    UeiHandle beds = open_read(p);
    ASSERT_NE(beds, nullptr);
    expect_planes_match_volume(beds.get(), "beds");
}

TEST(ReadPlanes, RefusesRangesOutsideTheVolume) {
    TempDir dir;
    std::string p = dir.file("f.v");
    ASSERT_TRUE(write_file(p, main_header(), {volume(1, 1, 4, 4, 3), volume(2, 1, 4, 4, 3)}));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    struct Case {
        int v, first, count;
        const char *message;
    };
    const Case cases[] = {
        {2, 0, 1, "EcatReadPlanes_FLOAT : volume requested (2) should be in [0, 2)\n"},
        {-1, 0, 1, "EcatReadPlanes_FLOAT : volume requested (-1) should be in [0, 2)\n"},
        {0, -1, 2, "EcatReadPlanes_FLOAT : planes requested (2 planes from -1) should lie in [0, 3)\n"},
        {0, 0, 0, "EcatReadPlanes_FLOAT : planes requested (0 planes from 0) should lie in [0, 3)\n"},
        {0, 1, -1, "EcatReadPlanes_FLOAT : planes requested (-1 planes from 1) should lie in [0, 3)\n"},
        {1, 2, 2, "EcatReadPlanes_FLOAT : planes requested (2 planes from 2) should lie in [0, 3)\n"},
        {1, 1, 2147483647, "EcatReadPlanes_FLOAT : planes requested (2147483647 planes from 1) should lie in [0, 3)\n"},
    };
    for (const Case &c : cases) {
        float *d = nullptr;
        const std::string out = ecatio_test::capture_stdout(
            [&] { d = EcatReadPlanes_FLOAT(u.get(), c.v, c.first, c.count); });
        EXPECT_EQ(d, nullptr);
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(EcatLastError(), ECAT_ERROR_ARGUMENT) << c.message;
    }
    EXPECT_EQ(EcatReadPlanes_FLOAT(nullptr, 0, 0, 1), nullptr);
    EXPECT_EQ(EcatLastError(), ECAT_ERROR_ARGUMENT);
}

// A damaged plane fails a read that takes it, with the whole volume's
// message and code, and leaves reads of the planes around it alone; a
// single matrix cut short fails only for the planes past the cut.
TEST(ReadPlanes, DamagedPlanesFailTheReadsThatTakeThem) {
    TempDir dir;
    const std::string p = dir.file("planes.v");
    ecat_main_header mh = main_header(2);
    mh.num_planes = 5;
    std::vector<Matrix> mats = plane_matrices(1, 0, 5, 8, 8, std::vector<float>(5, 0.5f), 0);
    mats[3].sh.data_type = 4;
    ASSERT_TRUE(write_file(p, mh, mats));
    UeiHandle u = open_read(p);
    ASSERT_NE(u, nullptr);
    Owned<float> good(EcatReadPlanes_FLOAT(u.get(), 0, 0, 3));
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good.get()[64 * 2 + 5], mats[2].values[5] * 0.5f);
    float *d = nullptr;
    std::string out = ecatio_test::capture_stdout([&] { d = EcatReadPlanes_FLOAT(u.get(), 0, 2, 2); });
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(out, "EcatReadVolume_S16 : unsuported data type in " + p +
                       ": 4 (only 6 and 2 are currently supported)\n"
                       " EcatReadPlanes_FLOAT> !!! Error: can not read planes 2 to 3 of volume 0 from " +
                       p + "\n");
    EXPECT_EQ(EcatLastError(), ECAT_ERROR_UNSUPPORTED);

    const std::string q = dir.file("single.v");
    ASSERT_TRUE(write_file(q, main_header(), {volume(1, 1, 16, 16, 4)}));
    std::vector<unsigned char> bytes = ecatio_test::read_bytes(q);
    bytes.resize(bytes.size() - 512 - 100);  // into plane 2
    ecatio_test::write_bytes(q, bytes);
    UeiHandle w = open_read(q);
    ASSERT_NE(w, nullptr);
    Owned<float> first(EcatReadPlanes_FLOAT(w.get(), 0, 0, 2));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.get()[256 + 1], 257 * 0.5f);
    out = ecatio_test::capture_stdout([&] { d = EcatReadPlanes_FLOAT(w.get(), 0, 1, 2); });
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(out, "EcatReadVolime_S16 : Error reading " + std::to_string(mat_numcod(1, 1, 1, 0, 0)) + " matrix from " +
                       q + "\n EcatReadPlanes_FLOAT> !!! Error: can not read planes 1 to 2 of volume 0 from " + q +
                       "\n");
    EXPECT_EQ(EcatLastError(), ECAT_ERROR_DAMAGED);
}
