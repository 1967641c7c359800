// Files that nobody here wrote, and peers reading what we write: nibabel's
// tinypet.v, medcon's ECAT 7 and ECAT 6 output, and nibabel and medcon on a
// copy made volume by volume.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_fixture.h"
#include "support/test_support.h"

using namespace image_fixture;
using ecatio_test::capture_stdout;
using ecatio_test::run_command;
using ecatio_test::run_python;
using ecatio_test::TempDir;

namespace {

// Makes a Python string literal without escaping anything, so the text must not contain an
// apostrophe or a backslash.
std::string py_quote(const std::string &s) { return "'" + s + "'"; }

// nibabel's view of an ECAT 7 file: shape, pixel sizes of frame 0 (cm), the
// main header calibration, per-frame scale factors, and every value of
// get_fdata() in file order (x fastest), with nibabel's orientation flips
// undone.
const char *kNibabelDump = R"PY(
import numpy as np
from nibabel import ecat
img = ecat.load(PATH)
h = img.header
sub = img.get_subheaders()
s0 = sub.subheaders[0]
print('shape', *img.shape)
print('pix', repr(float(s0['x_pixel_size'])), repr(float(s0['y_pixel_size'])), repr(float(s0['z_pixel_size'])))
print('cal', repr(float(h['ecat_calibration_factor'])))
print('matnums', *[int(m[0]) for m in img.get_mlist()])
print('scales', *[repr(float(sub.subheaders[i]['scale_factor'])) for i in range(img.shape[3])])
d = img.get_fdata()
po = int(h['patient_orientation'])
if po in (0, 2, 4, 6):
    d = d[:, ::-1, ::-1, :]
elif po in (1, 3, 5, 7):
    d = d[::-1, ::-1, ::-1, :]
for t in range(d.shape[3]):
    print('frame', *[repr(float(v)) for v in d[:, :, :, t].ravel(order='F')])
)PY";

// Filled by nibabel_view from the lines that the script prints. A line that is missing leaves its
// vector empty, so tests check the sizes before they index. The values in frames already include
// the scale factor and the calibration factor, and pix is in centimetres.
struct PeerView {
    std::vector<int> shape;
    std::vector<double> pix;
    double cal = 0;
    std::vector<double> scales;
    std::vector<int> matnums;
    std::vector<std::vector<double>> frames;
};

PeerView nibabel_view(const std::string &path) {
    std::string script = kNibabelDump;
    // Only the first PATH is replaced, which is enough because the script has just one.
    script.replace(script.find("PATH"), 4, py_quote(path));
    int status = 0;
    std::string out = run_python(script, &status);
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
    // failure the view comes back partly or wholly empty, and the caller's size checks stop the
    // test.
    EXPECT_EQ(status, 0) << "nibabel could not read " << path << "\n" << out;
    PeerView v;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        // The script prints numbers with repr, whose digits read back as the same double. That is
        // what lets tests compare these values exactly.
        double x;
        if (key == "shape") {
            int n;
            while (in >> n) v.shape.push_back(n);
        } else if (key == "pix") {
            while (in >> x) v.pix.push_back(x);
        } else if (key == "cal") {
            in >> v.cal;
        } else if (key == "matnums") {
            int n;
            while (in >> n) v.matnums.push_back(n);
        } else if (key == "scales") {
            while (in >> x) v.scales.push_back(x);
        } else if (key == "frame") {
            // Each frame line opens a vector of its own, so frames end up in the order printed,
            // one per time index of nibabel's array.
            v.frames.emplace_back();
            while (in >> x) v.frames.back().push_back(x);
        }
    }
    return v;
}

// A NIfTI of 5 x 4 x 3 voxels and nt frames; frame t holds
// (index - 7) * factor[t], stored as int16 or float32.
std::string write_nifti(const TempDir &dir, int nt, bool floats, const std::vector<double> &factors) {
    // numpy multiplies along the last axis, which is time, so factors needs one entry for each of
    // the nt frames. With 3 frames the unscaled values run from -7 to 172, which mixes signs and
    // fits int16; factors with fractions call for floats, since the int16 conversion cuts them
    // off.
    std::ostringstream py;
    py << "import numpy as np\nimport nibabel as nib\n"
       << "nx, ny, nz, nt = 5, 4, 3, " << nt << "\n"
       << "f = np.array([";
    // The stream prints six significant digits. A factor with more would reach numpy rounded, and
    // nifti_value, which uses the full double, would no longer agree with the file.
    for (double f : factors) py << f << ",";
    py << "])\n"
       << "a = (np.arange(nx * ny * nz * nt).reshape((nx, ny, nz, nt), order='F') - 7) * f\n"
       << "a = a.astype(np." << (floats ? "float32" : "int16") << ")\n"
       << "img = nib.Nifti1Image(a, np.diag([2.0, 2.0, 3.0, 1.0]))\n"
       << "img.header.set_zooms((2.0, 2.0, 3.0, 1.0))\n"
       << "nib.save(img, " << py_quote(dir.file("in.nii")) << ")\n";
    int status = 0;
    std::string out = run_python(py.str(), &status);
    EXPECT_EQ(status, 0) << "nibabel could not write the NIfTI: " << out;
    return dir.file("in.nii");
}

// These must stay equal to the sizes spelt out in write_nifti's script, because nifti_value
// rebuilds the contents from them.
constexpr int kNx = 5, kNy = 4, kNz = 3;

// The value that write_nifti stored at a voxel, with x running fastest and t slowest. The first
// voxel of frame 1 has index 60, so with a factor of 1.5 it holds (60 - 7) * 1.5 = 79.5.
double nifti_value(int x, int y, int z, int t, const std::vector<double> &factors) {
    return (x + kNx * (y + kNy * (z + kNz * t)) - 7) * factors[t];
}

// Whether medcon stored rows and planes in reverse order (some builds do,
// some do not): told from the first voxel, then every voxel must agree.
template <typename T>
bool medcon_flipped(const T *volume, int t, const std::vector<double> &factors) {
    // Compares the first voxel with the two values it can have and takes the nearer. In frame 0
    // with factor 1 those are -7 for the stored order and 48 for reversed rows and planes, since 5
    // * (3 + 4 * 2) - 7 = 48. They lie so far apart that rounding to a scaled integer does not
    // blur the choice. Columns are taken to be in order either way.
    return std::fabs(volume[0] - nifti_value(0, 0, 0, t, factors)) >
           std::fabs(volume[0] - nifti_value(0, kNy - 1, kNz - 1, t, factors));
}

// medcon's conversion of in.nii; the path of the file it wrote.
std::string medcon_convert(const TempDir &dir, const char *format, const char *name, const char *ending) {
    int status = 0;
    // Runs inside the directory because in.nii and the output name are relative to it; write_nifti
    // must have put in.nii there first. The name goes in without an ending, and the caller says
    // which one medcon adds.
    run_command("cd '" + dir.path() + "' && medcon -n -f in.nii -c " + format + " -o " + name + " >/dev/null 2>&1",
                &status);
    EXPECT_EQ(status, 0) << "medcon failed";
    return dir.file(std::string(name) + ending);
}

// The demo's copy: every volume as floats into a new PetVolume file.
bool copy_volumes(const std::string &from, const std::string &to, std::string *out) {
    // Stays false unless every step succeeds. EcatUeiCopy has to come before the first write,
    // since it gives the blank output record its description. All the library prints lands in
    // `out`, for the failure message.
    bool ok = false;
    *out = capture_stdout([&] {
        uei *src = EcatOpen(from.c_str(), "r");
        uei *dst = EcatOpen(to.c_str(), "w");
        ok = src != nullptr && dst != nullptr && EcatUeiCopy(src, dst) == 1;
        for (int v = 0; ok && v < src->size.t; ++v) {
            float *f = EcatReadVolume_FLOAT(src, v);
            // A volume that cannot be read or written ends the loop through ok, and its buffer is
            // still freed below.
            ok = f != nullptr && EcatWriteVolume_FLOAT(dst, f, v) == 1;
            free(f);
        }
        // EcatClose stands to the left of && so that the output is closed even after an earlier
        // failure. Its result counts, because a copy that does not close properly is not a good
        // copy.
        if (dst != nullptr) ok = EcatClose(dst) == 1 && ok;
        if (src != nullptr) EcatClose(src);
    });
    return ok;
}

TEST(RealFiles, TinypetIsALabelMapThatNibabelScalesByCalibration) {
    ECATIO_REQUIRE_NIBABEL();
    std::string path = ecatio_test::tinypet_path();
    PeerView peer = nibabel_view(path);
    ASSERT_EQ(peer.shape.size(), 4u);
    ASSERT_EQ(peer.pix.size(), 3u);
    ASSERT_EQ(peer.scales.size(), 1u);
    // A scale of exactly 1 in the only frame is what makes this file a label map, as the unit
    // check below expects.
    ASSERT_EQ(peer.scales[0], 1.0);

    UeiHandle u = open_read(path);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->size.x, peer.shape[0]);
    EXPECT_EQ(u->size.y, peer.shape[1]);
    EXPECT_EQ(u->size.z, peer.shape[2]);
    EXPECT_EQ(u->size.t, peer.shape[3]);
    // Repeats the conversion from centimetres in single precision, step by step. A product in
    // double could differ in the last bit and fail the exact comparison.
    EXPECT_EQ(u->voxelsize.x, static_cast<float>(10.0f * static_cast<float>(peer.pix[0])));
    EXPECT_EQ(u->voxelsize.y, static_cast<float>(10.0f * static_cast<float>(peer.pix[1])));
    EXPECT_EQ(u->voxelsize.z, static_cast<float>(10.0f * static_cast<float>(peer.pix[2])));
    ASSERT_EQ(peer.matnums.size(), 1u);
    ecat_matrix_address a{};
    // Decodes the matrix number that nibabel lists, so the frame number is compared with the
    // peer's directory and not with a constant.
    mat_numdoc(peer.matnums[0], &a);
    EXPECT_EQ(u->rawlist[0], a.frame);
    EXPECT_STREQ(u->unit, "Labels");
    EXPECT_EQ(u->calibration_factor, 1.0f);

    Owned<short> d;
    capture_stdout([&] { d.reset(EcatReadVolume_S16(u.get(), 0)); });
    ASSERT_NE(d, nullptr);
    const std::vector<double> &expected = peer.frames.at(0);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(u->size.x) * u->size.y * u->size.z);
    int nonzero = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // nibabel multiplies by the calibration factor even here, whereas ecatio reports 1 for
        // labels and returns the stored integers. The factor is therefore applied by hand before
        // comparing.
        EXPECT_EQ(d.get()[i] * peer.cal, expected[i]) << i;
        nonzero += d.get()[i] != 0;
    }
    // Guards against an empty success: two volumes of nothing but zeros would also agree.
    EXPECT_GT(nonzero, 0);
}

// Matrices of big-endian floats (5) and 32-bit integers (7) read as nibabel
// reads them (its values carry the calibration factor it multiplies by,
// here 1).
TEST(RealFiles, FloatAndIntegerMatricesAgreeWithNibabel) {
    ECATIO_REQUIRE_NIBABEL();
    TempDir dir;
    for (int type : {5, 7}) {
        SCOPED_TRACE(type);
        const int x = 5, y = 4, z = 3;
        const float scales[] = {0.5f, 3.0e-3f};
        std::vector<Matrix> mats;
        for (int t = 0; t < 2; ++t) {
            std::vector<std::uint32_t> words;
            for (int k = 0; k < x * y * z; ++k) {
                // Spreads the values between -100001 and 100001, mostly beyond the 16-bit range,
                // so a read that narrowed them to short would show. The first value of frame 0 is
                // -100001.
                const int v = (k * 7919 + t * 104729) % 200003 - 100001;
                if (type == 7) {
                    // Uses more of the 32 bits and still fits: 100001 * 997 is 99700997, well
                    // below 2^31.
                    words.push_back(static_cast<std::uint32_t>(v * 997));
                } else {
                    // Dividing by 7 mostly leaves fractions that fill the float's mantissa, so
                    // lost precision would show in the comparison.
                    const float f = static_cast<float>(v) / 7.0f;
                    std::uint32_t w;
                    // Copies the float's bits unchanged into the word; a cast would convert the
                    // value to an integer instead.
                    std::memcpy(&w, &f, sizeof w);
                    words.push_back(w);
                }
            }
            mats.push_back(wide_volume(t + 1, type, x, y, z, words, scales[t]));
        }
        ecat_main_header mh = main_header();
        mh.calibration_units = 1;
        mh.ecat_calibration_factor = 1.0f;
        mh.num_frames = 2;  // nibabel sizes its matrix list by it
        mh.num_planes = z;
        const std::string p = dir.file("wide.v");
        ASSERT_TRUE(write_file(p, mh, mats));
        PeerView peer = nibabel_view(p);
        ASSERT_EQ(peer.frames.size(), 2u);
        UeiHandle u = open_read(p);
        ASSERT_NE(u, nullptr);
        for (int t = 0; t < 2; ++t) {
            Owned<float> f;
            // The buffer goes to an Owned at once, so it is released even if an assertion below
            // returns early.
            capture_stdout([&] { f.reset(EcatReadVolume_FLOAT(u.get(), t)); });
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(peer.frames[t].size(), static_cast<std::size_t>(x * y * z));
            for (int k = 0; k < x * y * z; ++k)
                ASSERT_EQ(f.get()[k], static_cast<float>(peer.frames[t][k])) << "frame " << t << " value " << k;
        }
    }
}

// The same types one matrix per plane, mixed with a 16-bit plane: nibabel
// reads each plane matrix as a volume of its own (num_frames says how many),
// and the float read of ecatio's one volume is those planes.
TEST(RealFiles, PlaneMatricesOfFloatsAndIntegersAgreeWithNibabel) {
    ECATIO_REQUIRE_NIBABEL();
    TempDir dir;
    const int x = 5, y = 4;
    // Neighbouring planes differ in type, so a reader that took the first plane's type for the
    // whole volume would get the second wrong.
    const int types[] = {5, 7, 6, 7, 5};
    const int z = 5;
    std::vector<Matrix> mats;
    for (int p = 0; p < z; ++p) {
        // The planes get 0.500, 0.501 and so on up to 0.504, so applying another plane's factor
        // gives wrong values.
        const float scale = 0.5f + 0.001f * static_cast<float>(p);
        Matrix m;
        if (types[p] == 6) {
            m = volume(1, 1, x, y, 1, -7, scale);
        } else {
            std::vector<std::uint32_t> words;
            for (int k = 0; k < x * y; ++k) {
                const int v = (k * 7919 + p * 104729) % 200003 - 100001;
                const float f = static_cast<float>(v) / 7.0f;
                // Starts as the integer for type 7; for type 5 the next line overwrites it with
                // the bits of the float.
                std::uint32_t w = static_cast<std::uint32_t>(v * 997);
                if (types[p] == 5) std::memcpy(&w, &f, sizeof w);
                words.push_back(w);
            }
            m = wide_volume(1, types[p], x, y, 1, words, scale);
        }
        // Plane numbers start at 1. Frame, gate and bed stay the same, which makes ecatio join the
        // five matrices into one volume.
        m.plane = p + 1;
        mats.push_back(m);
    }
    ecat_main_header mh = main_header(2);
    mh.calibration_units = 1;
    mh.ecat_calibration_factor = 1.0f;
    mh.num_frames = z;
    mh.num_planes = z;
    const std::string path = dir.file("wide-planes.v");
    ASSERT_TRUE(write_file(path, mh, mats));
    PeerView peer = nibabel_view(path);
    ASSERT_EQ(peer.frames.size(), static_cast<std::size_t>(z));
    UeiHandle u = open_read(path);
    ASSERT_NE(u, nullptr);
    // One volume of five planes for ecatio against five frames for nibabel. The loops below
    // therefore match nibabel's frame p with the values from p * x * y onwards.
    ASSERT_EQ(u->size.z, z);
    Owned<float> f;
    capture_stdout([&] { f.reset(EcatReadVolume_FLOAT(u.get(), 0)); });
    ASSERT_NE(f, nullptr);
    for (int p = 0; p < z; ++p) {
        ASSERT_EQ(peer.frames[p].size(), static_cast<std::size_t>(x * y));
        for (int k = 0; k < x * y; ++k)
            ASSERT_EQ(f.get()[p * x * y + k], static_cast<float>(peer.frames[p][k])) << "plane " << p << " value " << k;
    }
}

// Follows the same NIfTI through medcon into both formats. ECAT 7 must open as type 7 and ECAT 6
// as type 2, and apart from that the records must agree. Integers with a factor of 1 lose nothing
// on the way, so voxels are compared exactly.
TEST(RealFiles, MedconIntegerFilesReadBackAsTheNifti) {
    ECATIO_REQUIRE_NIBABEL();
    ECATIO_REQUIRE_MEDCON();
    const std::vector<double> ones = {1, 1, 1};
    struct Case {
        const char *format, *ending;
        int type;
    };
    for (const Case &c : {Case{"ecat7", ".v", 7}, Case{"ecat6", ".img", 2}}) {
        SCOPED_TRACE(c.format);
        // A new directory for each format, so a file left by the first conversion cannot stand in
        // for one that the second failed to write.
        TempDir dir;
        write_nifti(dir, 3, false, ones);
        std::string path = medcon_convert(dir, c.format, "out", c.ending);
        UeiHandle u = open_read(path);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->type, c.type);
        EXPECT_EQ(u->size.x, kNx);
        EXPECT_EQ(u->size.y, kNy);
        EXPECT_EQ(u->size.z, kNz);
        ASSERT_EQ(u->size.t, 3);
        EXPECT_FLOAT_EQ(u->voxelsize.x, 2.0f);
        EXPECT_FLOAT_EQ(u->voxelsize.z, 3.0f);
        EXPECT_STREQ(u->unit, "Labels");  // medcon stores 16-bit input with scale 1
        for (int t = 0; t < 3; ++t) {
            Owned<short> d;
            capture_stdout([&] { d.reset(EcatReadVolume_S16(u.get(), t)); });
            ASSERT_NE(d, nullptr) << "frame " << t + 1;
            const bool flipped = medcon_flipped(d.get(), t, ones);
            for (int z = 0; z < kNz; ++z)
                for (int y = 0; y < kNy; ++y)
                    for (int x = 0; x < kNx; ++x) {
                        // Undoes the reversal on the expected side. In a flipped file row 0 of
                        // plane 0 is compared with row 3 of plane 2 of the NIfTI, while x stays as
                        // it is.
                        int fy = flipped ? kNy - 1 - y : y, fz = flipped ? kNz - 1 - z : z;
                        ASSERT_EQ(d.get()[(z * kNy + y) * kNx + x], nifti_value(x, fy, fz, t, ones))
                            << "frame " << t + 1 << " voxel " << x << "," << y << "," << z;
                    }
        }
    }
}

TEST(RealFiles, MedconFloatFramesReadWithinOneStep) {
    ECATIO_REQUIRE_NIBABEL();
    ECATIO_REQUIRE_MEDCON();
    TempDir dir;
    const std::vector<double> factors = {0.37, 1.5, 20.25};
    write_nifti(dir, 3, true, factors);
    std::string path = medcon_convert(dir, "ecat7", "float", ".v");
    UeiHandle u = open_read(path);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(u->size.t, 3);
    EXPECT_STREQ(u->unit, "Bq/cc");
    for (int t = 0; t < 3; ++t) {
        // The step between neighbouring stored integers is the frame's own factor. scale is in
        // directory order, so the sorted index t passes through sortlist first.
        const float step = u->scale[u->sortlist[t]];
        Owned<float> f;
        capture_stdout([&] { f.reset(EcatReadVolume_FLOAT(u.get(), t)); });
        ASSERT_NE(f, nullptr);
        const bool flipped = medcon_flipped(f.get(), t, factors);
        for (int z = 0; z < kNz; ++z)
            for (int y = 0; y < kNy; ++y)
                for (int x = 0; x < kNx; ++x) {
                    int fy = flipped ? kNy - 1 - y : y, fz = flipped ? kNz - 1 - z : z;
                    // medcon had to fit floats into 16-bit integers, so up to one step of error is
                    // allowed; the extra 0.001 covers the rounding of the arithmetic itself.
                    ASSERT_NEAR(f.get()[(z * kNy + y) * kNx + x], nifti_value(x, fy, fz, t, factors), 1.001 * step)
                        << "frame " << t + 1;
                }
    }
}

// medcon's ECAT 6 files (one little-endian matrix per plane, each plane its
// own factor): the float read is every stored value times its plane's
// factor, read here straight from each plane matrix.
TEST(RealFiles, Ecat6FloatReadIsStoredTimesEachPlanesFactor) {
    for (const char *name : {"medcon_ecat6_float4d.img", "medcon_ecat6_int16.img", "medcon_ecat6_planes3d.img"}) {
        SCOPED_TRACE(name);
        const std::string path = ecatio_test::data_file(name);
        UeiHandle u = open_read(path);
        ASSERT_NE(u, nullptr);
        ASSERT_EQ(u->type, 2);
        const std::size_t plane = static_cast<std::size_t>(u->size.x) * u->size.y;
        // A second, separate opening of the file. The expected values come from the raw bytes and
        // the subheaders, not from the volume read under test.
        ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
        ASSERT_NE(mf, nullptr);
        for (int v = 0; v < u->size.t; ++v) {
            std::vector<float> want;
            for (int p = 1; p <= u->size.z; ++p) {
                ecat_dir_entry e{};
                ecat_image_subheader sh{};
                // Builds the matrix number from the frame in rawlist, reached through sortlist,
                // and plane p, with gate 1, data 0 and bed 0.
                ASSERT_EQ(matrix_find(mf, mat_numcod(u->rawlist[u->sortlist[v]], p, 1, 0, 0), &e), 0);
                ASSERT_EQ(mat_read_image_subheader(mf->fptr, mf->mhptr, e.strtblk, &sh), 0);
                ASSERT_EQ(sh.data_type, 2);  // VAX 16-bit: little-endian
                std::vector<unsigned char> raw(2 * plane);
                // Blocks have 512 bytes and are counted from 1, and the subheader fills the first
                // block of the matrix. strtblk * 512 is therefore the first byte after it: for
                // block 3 the subheader starts at 1024 and the data at 1536.
                ASSERT_EQ(fseeko(mf->fptr, static_cast<off_t>(e.strtblk) * 512, SEEK_SET), 0);
                ASSERT_EQ(std::fread(raw.data(), 1, raw.size(), mf->fptr), raw.size());
                for (std::size_t k = 0; k < plane; ++k) {
                    // Puts the low byte first whatever the host's own order is. Bytes 0x34, 0x12
                    // give 0x1234, and 0xFF, 0xFF give 65535, which the cast turns into -1.
                    const auto stored = static_cast<short>(raw[2 * k] | (raw[2 * k + 1] << 8));
                    want.push_back(static_cast<float>(stored) * sh.scale_factor);
                }
            }
            Owned<float> f;
            capture_stdout([&] { f.reset(EcatReadVolume_FLOAT(u.get(), v)); });
            ASSERT_NE(f, nullptr);
            // Compares bits, not values, so even a zero with the wrong sign would count as a
            // difference.
            EXPECT_EQ(std::memcmp(f.get(), want.data(), want.size() * sizeof(float)), 0) << "volume " << v;
        }
        matrix_close(mf);
    }
}

// nibabel reads both the source and the copy, so ecatio's own reader cannot hide an error that its
// writer makes in the same way. medcon then has to accept the copy as well.
TEST(RealFiles, PeersReadACopyMadeVolumeByVolume) {
    ECATIO_REQUIRE_NIBABEL();
    ECATIO_REQUIRE_MEDCON();
    TempDir dir;
    write_nifti(dir, 3, true, {0.37, 1.5, 20.25});
    std::string source = medcon_convert(dir, "ecat7", "source", ".v");
    std::string copy = dir.file("copy.v");
    std::string log;
    ASSERT_TRUE(copy_volumes(source, copy, &log)) << log;

    PeerView a = nibabel_view(source), b = nibabel_view(copy);
    ASSERT_EQ(a.shape, b.shape);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    ASSERT_EQ(b.scales.size(), b.frames.size());
    for (std::size_t t = 0; t < a.frames.size(); ++t) {
        // nibabel's values include the calibration factor, so one stored step in them is scale
        // times calibration. The copy's step is the one that counts, because writing the floats
        // rounds them again with the copy's own factors.
        const double step = b.scales[t] * b.cal;
        ASSERT_EQ(a.frames[t].size(), b.frames[t].size());
        for (std::size_t i = 0; i < a.frames[t].size(); ++i)
            ASSERT_NEAR(b.frames[t][i], a.frames[t][i], 1.001 * step) << "frame " << t << " value " << i;
    }

    int status = 0;
    // timeout turns a medcon that hangs or waits for input into a failure after 60 seconds. Its
    // error output is joined to the captured text because the checks below search that text.
    std::string out = run_command("cd '" + dir.path() + "' && timeout 60 medcon -f copy.v -c nifti -o back 2>&1",
                                  &status);
    EXPECT_EQ(status, 0) << out;
    // The text is searched as well as the exit status, so a complaint that medcon prints while
    // still exiting with 0 also fails the test.
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    EXPECT_EQ(out.find("Bad read"), std::string::npos) << out;
    EXPECT_TRUE(ecatio_test::file_exists(dir.file("back.nii"))) << out;
}

}  // namespace
