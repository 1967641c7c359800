// ecat to-nifti: nibabel reads the NIfTI with the values the library's
// float reader gives, frames in time order, and the sidecar's times.
#include "tool_fixtures.h"

using namespace ecat_tool_test;

namespace {

// The library's float volumes in frame order, one after the other.
bool dump_float_volumes(const std::string &ecat, const std::string &raw) {
    uei *u = EcatOpen(ecat.c_str(), "r");
    if (u == nullptr) return false;
    const std::size_t n = static_cast<std::size_t>(u->size.x) * u->size.y * u->size.z;
    std::vector<unsigned char> bytes;
    bool ok = true;
    for (int v = 0; ok && v < u->size.t; ++v) {
        float *f = EcatReadVolume_FLOAT(u, v);
        ok = f != nullptr;
        if (ok) bytes.insert(bytes.end(), reinterpret_cast<unsigned char *>(f),
                             reinterpret_cast<unsigned char *>(f + n));
        std::free(f);
    }
    EcatClose(u);
    ecatio_test::write_bytes(raw, bytes);
    return ok;
}

// Converts ecat to name inside tmp and checks the result with nibabel;
// `more` is python run with img, data (X, Y, Z, T) and side (the sidecar).
std::string convert_and_check(const ecatio_test::TempDir &tmp, const std::string &ecat, const std::string &name,
                              const std::string &more) {
    const std::string nii = tmp.file(name), raw = tmp.file("library.f32");
    const ToolRun r = run_ecat({"to-nifti", ecat, nii});
    if (r.status != 0) return "ecat failed: " + r.err;
    if (!r.err.empty() || !r.out.empty()) return "unexpected output: " + r.out + r.err;
    if (!dump_float_volumes(ecat, raw)) return "library could not read " + ecat;
    const std::string json = nii.substr(0, nii.find(".nii")) + ".json";
    int status = 0;
    const std::string out = ecatio_test::run_python(
        "import json, numpy as np, nibabel as nib\n"
        "img = nib.load('" + nii + "')\n"
        "data = np.asanyarray(img.dataobj)\n"
        "assert data.dtype == np.float32, data.dtype\n"
        "if data.ndim == 3: data = data[..., np.newaxis]\n"
        "X, Y, Z, T = data.shape\n"
        "lib = np.fromfile('" + raw + "', dtype=np.float32).reshape((T, Z, Y, X))\n"
        "assert np.array_equal(data, lib.transpose(3, 2, 1, 0)), 'values differ from EcatReadVolume_FLOAT'\n"
        "side = json.load(open('" + json + "'))\n"
        "assert len(side['FrameTimesStart']) == T and len(side['FrameDuration']) == T, side\n"
        "assert img.header.get_xyzt_units() == ('mm', 'sec')\n" + more + "\nprint('ok')\n",
        &status);
    return status == 0 ? out : "python: " + out;
}

}  // namespace

TEST(EcatToNifti, FramesInTimeOrderWithSidecar) {
#if !ECAT_TOOL_HAVE_NIFTI
    GTEST_SKIP() << "built without libniftiio";
#endif
    ECATIO_REQUIRE_NIBABEL();
    ecatio_test::TempDir tmp;
    const std::string image = tmp.file("frames.v");
    write_image_fixture(image, 8, 6, 5, {3, 1, 2}, 2.0f, 2.5f, 3.0f);
    const std::string checks =
        "assert data.shape == (8, 6, 5, 3), data.shape\n"
        "assert np.allclose(img.header.get_zooms()[:3], (2.0, 2.5, 3.0))\n"
        // Frame f holds f * 1000 + small offsets: time order is 1, 2, 3.
        "assert [round(float(data[..., t].max()), -3) for t in range(3)] == [1000, 2000, 3000]\n"
        "assert side['FrameTimesStart'] == [60, 120, 180], side\n"
        "assert side['FrameDuration'] == [60, 120, 60], side\n"
        "assert side['Units'] == 'ECAT counts/sec'\n";
    for (const char *name : {"frames.nii", "frames_gz.nii.gz"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(convert_and_check(tmp, image, name, checks), "ok\n");
    }
}

TEST(EcatToNifti, ScannerFile) {
#if !ECAT_TOOL_HAVE_NIFTI
    GTEST_SKIP() << "built without libniftiio";
#endif
    ECAT_TOOL_TINYPET(tinypet);
    ecatio_test::TempDir tmp;
    // nibabel's own reading of the ECAT file agrees with ours up to its
    // extra calibration factor.
    EXPECT_EQ(convert_and_check(tmp, tinypet, "tiny.nii.gz",
                                "from nibabel import ecat\n"
                                "e = ecat.load('" + tinypet + "')\n"
                                "ref = e.get_fdata() / float(e.header['ecat_calibration_factor'])\n"
                                "assert data.shape == (10, 10, 3, 1)\n"
                                "assert np.allclose(data, ref, rtol=1e-6), abs(data - ref).max()\n"
                                "assert side['FrameTimesStart'] == [1500.016] and side['FrameDuration'] == [300]\n"
                                "assert side['Units'] == 'Labels', side\n"),
              "ok\n");
}

// Files another program wrote: medcon turns a NIfTI that nibabel made into
// ECAT 7 and ECAT 6, and to-nifti brings back the values nibabel wrote.
TEST(EcatToNifti, MedconFilesRoundTrip) {
#if !ECAT_TOOL_HAVE_NIFTI
    GTEST_SKIP() << "built without libniftiio";
#endif
    ECATIO_REQUIRE_NIBABEL();
    ECATIO_REQUIRE_MEDCON();
    ecatio_test::TempDir tmp;
    int status = 0;
    const std::string made = ecatio_test::run_python(
        "import numpy as np, nibabel as nib\n"
        "d = (np.arange(8 * 6 * 5 * 3, dtype=np.int16).reshape((8, 6, 5, 3), order='F') * 3)\n"
        "img = nib.Nifti1Image(d, np.diag([2.0, 2.5, 3.0, 1]))\n"
        "img.header.set_xyzt_units('mm', 'sec')\n"
        "img.header['pixdim'][4] = 60\n"
        "nib.save(img, '" + tmp.file("orig.nii") + "')\n",
        &status);
    ASSERT_EQ(status, 0) << made;
    struct Case {
        const char *format, *file;
        int version;
        double tolerance;  // ECAT 6 keeps its own 16-bit scaling
    };
    for (const Case c : {Case{"ecat7", "m7.v", 7, 0.0}, Case{"ecat6", "m6.img", 6, 0.1}}) {
        SCOPED_TRACE(c.format);
        const std::string base = tmp.file(std::string(c.file).substr(0, 2));
        ecatio_test::run_command("cd '" + tmp.path() + "' && medcon -c " + c.format + " -f orig.nii -o '" + base +
                                     "' >/dev/null 2>&1",
                                 &status);
        ASSERT_TRUE(ecatio_test::file_exists(tmp.file(c.file))) << "medcon wrote no " << c.file;
        const ToolRun info = run_ecat({"info", tmp.file(c.file)});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("format        ECAT " + std::to_string(c.version)), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("volumes       8 x 6 x 5 voxels"), std::string::npos) << info.out;
        EXPECT_EQ(convert_and_check(tmp, tmp.file(c.file), std::string(c.file) + ".nii",
                                    "orig = np.asanyarray(nib.load('" + tmp.file("orig.nii") + "').dataobj)\n"
                                    "assert data.shape == orig.shape, data.shape\n"
                                    "assert np.abs(data - orig).max() <= " + std::to_string(c.tolerance) +
                                        ", np.abs(data - orig).max()\n"
                                        "assert side['FrameDuration'] == [60, 60, 60], side\n"
                                        "assert side['FrameTimesStart'] == [0, 60, 120], side\n"),
                  "ok\n");
    }
}
