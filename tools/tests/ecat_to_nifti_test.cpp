// ecat to-nifti: nibabel reads the NIfTI with the values the library's
// float reader gives, frames in time order, and the sidecar's times.
#include "tool_fixtures.h"

using namespace ecat_tool_test;

namespace {

// The library's float volumes in frame order, one after the other.
bool dump_float_volumes(const std::string &ecat, const std::string &raw) {
    // The raw file serves as the reference for the NIfTI voxels. Volumes are appended by index,
    // each with x running fastest, which is the layout (T, Z, Y, X) that the python check gives to
    // reshape. A false result means the file did not open or a volume could not be read.
    uei *u = EcatOpen(ecat.c_str(), "r");
    if (u == nullptr) return false;
    // Widening the first factor makes the whole product std::size_t, so it is not computed in int.
    const std::size_t n = static_cast<std::size_t>(u->size.x) * u->size.y * u->size.z;
    std::vector<unsigned char> bytes;
    bool ok = true;
    // The first failed read ends the loop, but the handle is still closed below.
    for (int v = 0; ok && v < u->size.t; ++v) {
        float *f = EcatReadVolume_FLOAT(u, v);
        ok = f != nullptr;
        if (ok)
            bytes.insert(bytes.end(), reinterpret_cast<unsigned char *>(f), reinterpret_cast<unsigned char *>(f + n));
        // The buffer of each read belongs to the caller and is released once copied; after a
        // failed read this is free(nullptr), which does nothing.
        std::free(f);
    }
    EcatClose(u);
    // After a failed read the file holds just the volumes before it; the caller stops on the false
    // result and does not compare it.
    ecatio_test::write_bytes(raw, bytes);
    return ok;
}

// Converts ecat to name inside tmp and checks the result with nibabel;
// `more` is python run with img, data (X, Y, Z, T) and side (the sidecar).
std::string convert_and_check(const ecatio_test::TempDir &tmp, const std::string &ecat, const std::string &name,
                              const std::string &more) {
    // The reference file has one fixed name and is overwritten by each call, so calls sharing a
    // directory must follow one another. The result is "ok\n" or a text naming the failed step.
    const std::string nii = tmp.file(name), raw = tmp.file("library.f32");
    const ToolRun r = run_ecat({"to-nifti", ecat, nii});
    if (r.status != 0) return "ecat failed: " + r.err;
    // A plain conversion has to be silent on both streams, so a warning counts as a failure here
    // even when the status is 0.
    if (!r.err.empty() || !r.out.empty()) return "unexpected output: " + r.out + r.err;
    if (!dump_float_volumes(ecat, raw)) return "library could not read " + ecat;
    // The name is cut at the first ".nii" of the whole path, which handles both endings:
    // "frames_gz.nii.gz" gives "frames_gz.json" and "m7.v.nii" gives "m7.v.json". The directory's
    // own path must therefore not contain ".nii".
    const std::string json = nii.substr(0, nii.find(".nii")) + ".json";
    int status = 0;
    // A single volume may load with three dimensions, so a time axis is added before the shape is
    // unpacked. Transposing the library's (T, Z, Y, X) by (3, 2, 1, 0) gives NIfTI's (X, Y, Z, T),
    // and the comparison is exact, without a tolerance. The text in `more` runs last, so it can
    // rely on img, data, side and the four sizes.
    const std::string out = ecatio_test::run_python(
        "import json, numpy as np, nibabel as nib\n"
        "img = nib.load('" +
            nii +
            "')\n"
            "data = np.asanyarray(img.dataobj)\n"
            "assert data.dtype == np.float32, data.dtype\n"
            "if data.ndim == 3: data = data[..., np.newaxis]\n"
            "X, Y, Z, T = data.shape\n"
            "lib = np.fromfile('" +
            raw +
            "', dtype=np.float32).reshape((T, Z, Y, X))\n"
            "assert np.array_equal(data, lib.transpose(3, 2, 1, 0)), 'values differ from EcatReadVolume_FLOAT'\n"
            "side = json.load(open('" +
            json +
            "'))\n"
            "assert len(side['FrameTimesStart']) == T and len(side['FrameDuration']) == T, side\n"
            "assert img.header.get_xyzt_units() == ('mm', 'sec')\n" +
            more + "\nprint('ok')\n",
        &status);
    return status == 0 ? out : "python: " + out;
}

}  // namespace

TEST(EcatToNifti, FramesInTimeOrderWithSidecar) {
#if !ECAT_TOOL_HAVE_NIFTI
    // GTEST_SKIP returns from the test, so nothing below it runs in such a build, though it is
    // still compiled.
    GTEST_SKIP() << "built without libniftiio";
#endif
    ECATIO_REQUIRE_NIBABEL();
    ecatio_test::TempDir tmp;
    const std::string image = tmp.file("frames.v");
    // The three sizes differ and so do the three voxel sizes, so two swapped axes cannot pass
    // unnoticed.
    write_image_fixture(image, 8, 6, 5, {3, 1, 2}, 2.0f, 2.5f, 3.0f);
    // The sidecar is in seconds where the ECAT subheaders hold milliseconds: 60000 becomes 60.
    // Rounding to thousands drops the small offsets, so the maximum of each volume names its
    // frame. Durations left in writing order would be 60, 60, 120.
    const std::string checks =
        "assert data.shape == (8, 6, 5, 3), data.shape\n"
        "assert np.allclose(img.header.get_zooms()[:3], (2.0, 2.5, 3.0))\n"
        // Frame f holds f * 1000 + small offsets: time order is 1, 2, 3.
        "assert [round(float(data[..., t].max()), -3) for t in range(3)] == [1000, 2000, 3000]\n"
        "assert side['FrameTimesStart'] == [60, 120, 180], side\n"
        "assert side['FrameDuration'] == [60, 120, 60], side\n"
        "assert side['Units'] == 'ECAT counts/sec'\n";
    // The two stems differ so that each run writes its own sidecar, frames.json and
    // frames_gz.json, and the second check cannot pick up the sidecar of the first.
    for (const char *name : {"frames.nii", "frames_gz.nii.gz"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(convert_and_check(tmp, image, name, checks), "ok\n");
    }
}

TEST(EcatToNifti, ScannerFile) {
#if !ECAT_TOOL_HAVE_NIFTI
    GTEST_SKIP() << "built without libniftiio";
#endif
    // The single frame starts at 1500016 ms, so the sidecar must keep the fraction, 1500.016 s,
    // and not round to whole seconds.
    ECAT_TOOL_TINYPET(tinypet);
    ecatio_test::TempDir tmp;
    // nibabel's own reading of the ECAT file agrees with ours up to its
    // extra calibration factor.
    EXPECT_EQ(convert_and_check(tmp, tinypet, "tiny.nii.gz",
                                "from nibabel import ecat\n"
                                "e = ecat.load('" +
                                    tinypet +
                                    "')\n"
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
    // The 720 voxels count upwards in steps of 3 with x fastest, reaching 719 x 3 = 2157, well
    // inside int16. No two voxels are equal, so a moved voxel always shows. Setting pixdim[4] to
    // 60 with seconds as the unit makes three frames of 60 s, which is where the starts 0, 60, 120
    // come from.
    const std::string made = ecatio_test::run_python(
        "import numpy as np, nibabel as nib\n"
        "d = (np.arange(8 * 6 * 5 * 3, dtype=np.int16).reshape((8, 6, 5, 3), order='F') * 3)\n"
        "img = nib.Nifti1Image(d, np.diag([2.0, 2.5, 3.0, 1]))\n"
        "img.header.set_xyzt_units('mm', 'sec')\n"
        "img.header['pixdim'][4] = 60\n"
        "nib.save(img, '" +
            tmp.file("orig.nii") + "')\n",
        &status);
    ASSERT_EQ(status, 0) << made;
    // A tolerance of 0.1 is still far below the step of 3 between neighbouring values, so it
    // allows for scaling without hiding a misplaced voxel. For ECAT 7 the values must match
    // exactly.
    struct Case {
        const char *format, *file;
        int version;
        double tolerance;  // ECAT 6 keeps its own 16-bit scaling
    };
    for (const Case c : {Case{"ecat7", "m7.v", 7, 0.0}, Case{"ecat6", "m6.img", 6, 0.1}}) {
        SCOPED_TRACE(c.format);
        // The base is the first two characters, "m7" or "m6"; medcon adds the extension itself,
        // giving the name held in `file`.
        const std::string base = tmp.file(std::string(c.file).substr(0, 2));
        ecatio_test::run_command(
            "cd '" + tmp.path() + "' && medcon -c " + c.format + " -f orig.nii -o '" + base + "' >/dev/null 2>&1",
            &status);
        // medcon's own output is discarded, so the presence of the file is what tells whether it
        // converted.
        ASSERT_TRUE(ecatio_test::file_exists(tmp.file(c.file))) << "medcon wrote no " << c.file;
        // The version and the dimensions are checked first, so a file in the wrong format is told
        // apart from one with wrong voxels.
        const ToolRun info = run_ecat({"info", tmp.file(c.file)});
        ASSERT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("format        ECAT " + std::to_string(c.version)), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("volumes       8 x 6 x 5 voxels"), std::string::npos) << info.out;
        EXPECT_EQ(convert_and_check(tmp, tmp.file(c.file), std::string(c.file) + ".nii",
                                    "orig = np.asanyarray(nib.load('" + tmp.file("orig.nii") +
                                        "').dataobj)\n"
                                        "assert data.shape == orig.shape, data.shape\n"
                                        "assert np.abs(data - orig).max() <= " +
                                        std::to_string(c.tolerance) +
                                        ", np.abs(data - orig).max()\n"
                                        "assert side['FrameDuration'] == [60, 60, 60], side\n"
                                        "assert side['FrameTimesStart'] == [0, 60, 120], side\n"),
                  "ok\n");
    }
}

// The anatomy of our NIfTI is nibabel's: an asymmetric phantom (three
// markers of distinct values) made by nibabel, turned into ECAT 7 by medcon,
// then given each patient_orientation code. For every code, each marker's
// world position from our NIfTI (data and affine) equals the one from
// nibabel's reading of the ECAT file (its oriented data and its affine), and
// `view` names the voxel axes with the letters of that mapping.
TEST(EcatToNifti, OrientationAgreesWithNibabelForEveryCode) {
#if !ECAT_TOOL_HAVE_NIFTI
    GTEST_SKIP() << "built without libniftiio";
#endif
    ECATIO_REQUIRE_NIBABEL();
    ECATIO_REQUIRE_MEDCON();
    ecatio_test::TempDir tmp;
    int status = 0;
    // The markers sit at coordinates that differ along each axis, off the centre of a 12 x 10 x 8
    // grid, so a flipped or swapped axis moves them. Their values 100, 200 and 300 serve as
    // identities.
    std::string said = ecatio_test::run_python(
        "import numpy as np, nibabel as nib\n"
        "d = np.zeros((12, 10, 8), np.int16)\n"
        "d[1, 2, 3] = 100; d[9, 7, 1] = 200; d[4, 8, 6] = 300\n"
        "img = nib.Nifti1Image(d, np.diag([2.0, 2.5, 3.0, 1]))\n"
        "img.header.set_xyzt_units('mm', 'sec')\n"
        "nib.save(img, '" +
            tmp.file("phantom.nii") + "')\n",
        &status);
    ASSERT_EQ(status, 0) << said;
    // The phantom is converted once; the loop below changes nothing but the orientation bytes in
    // copies of this file.
    ecatio_test::run_command("cd '" + tmp.path() + "' && medcon -c ecat7 -f phantom.nii -o phantom >/dev/null 2>&1");
    const std::string ecat = tmp.file("phantom.v");
    ASSERT_TRUE(ecatio_test::file_exists(ecat)) << "medcon wrote no phantom.v";

    // The script defines its two functions here and gets one check() call per code from the loop.
    // markers() sorts the spots by value, so the same marker is compared with itself even though
    // the two readings may scale values or order axes differently. check() also wants qform and
    // sform to agree, since NIfTI readers may use either. The letters "-" stand for "not known"
    // and skip the comparison of axis names.
    std::string script =
        "import numpy as np, nibabel as nib\n"
        "from nibabel import ecat, orientations\n"
        "def markers(data, affine):\n"
        "    data = np.asarray(data).reshape(data.shape[:3])\n"
        "    spots = np.argwhere(data > 0)\n"
        "    # the three values keep their order under any positive scale\n"
        "    spots = sorted(spots, key=lambda s: data[tuple(s)])\n"
        "    return np.array([affine[:3, :3] @ s + affine[:3, 3] for s in spots])\n"
        "def check(code, ecat_file, nii_file, letters):\n"
        "    e = ecat.load(ecat_file)\n"
        "    assert int(e.header['patient_orientation']) == code\n"
        "    theirs = markers(e.get_fdata(), e.affine)\n"
        "    n = nib.load(nii_file)\n"
        "    assert np.allclose(n.get_qform(), n.get_sform(), atol=1e-4)\n"
        "    ours = markers(n.get_fdata(), n.affine)\n"
        "    assert len(ours) == 3 and np.allclose(ours, theirs, atol=1e-3), (code, ours, theirs)\n"
        "    axes = ''.join(orientations.aff2axcodes(n.affine))\n"
        "    assert letters in ('-', axes), (code, letters, axes)\n";
    const auto original = ecatio_test::read_bytes(ecat);
    // Code 8, shown as "unknown" by `info`, is included, so a file without a stated orientation
    // must agree with nibabel too.
    for (int code = 0; code <= 8; ++code) {
        SCOPED_TRACE(code);
        auto bytes = original;
        // The field takes two bytes, high byte first, and codes up to 8 fit the low one. check()
        // reads the code back through nibabel, so writing to the wrong place would fail there.
        bytes[330] = 0;  // patient_orientation, big-endian
        bytes[331] = static_cast<unsigned char>(code);
        const std::string file = tmp.file("code" + std::to_string(code) + ".v");
        const std::string nii = tmp.file("code" + std::to_string(code) + ".nii");
        ecatio_test::write_bytes(file, bytes);
        const ToolRun r = run_ecat({"to-nifti", file, nii});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string letters = "-";
#if ECAT_TOOL_HAVE_CAIRO
        const ToolRun v = run_ecat({"view", file, "-o", tmp.file("code" + std::to_string(code) + ".png")});
        ASSERT_EQ(v.status, 0) << v.err;
        const std::size_t at = v.out.find("voxel axes towards ");
        ASSERT_NE(at, std::string::npos) << v.out;
        // 19 is the length of "voxel axes towards ", so this takes the three letters after it, one
        // per voxel axis, in the form aff2axcodes gives when joined.
        letters = v.out.substr(at + 19, 3);
#endif
        // The calls are collected and run in a single python process after the loop. SCOPED_TRACE
        // no longer applies by then, which is why the asserts in check() carry the code in their
        // messages.
        script += "check(" + std::to_string(code) + ", '" + file + "', '" + nii + "', '" + letters + "')\n";
    }
    // Stored order: the plain diagonal mapping, centred, whatever the code.
    const ToolRun r = run_ecat({"to-nifti", tmp.file("code3.v"), tmp.file("stored.nii"), "--orientation", "stored"});
    // Each offset puts the centre of the grid at the origin, -(size - 1) / 2 x voxel size: -5.5 x
    // 2 = -11, -4.5 x 2.5 = -11.25 and -3.5 x 3 = -10.5. Code 3 was converted above with the
    // default orientation, so its plain diagonal here comes from the option.
    ASSERT_EQ(r.status, 0) << r.err;
    script += "a = nib.load('" + tmp.file("stored.nii") +
              "').affine\n"
              "assert np.allclose(a, [[2, 0, 0, -11], [0, 2.5, 0, -11.25], [0, 0, 3, -10.5], [0, 0, 0, 1]]), a\n";
    said = ecatio_test::run_python(script + "print('ok')\n", &status);
    EXPECT_EQ(said, "ok\n");
}

namespace {

// The official BIDS validator, as scripts/install-deps puts it in the
// user's cache (ECATIO_BIDS_VALIDATOR names another), or "".
std::string bids_validator() {
    // The variable wins and its value is returned without looking for the file; set but empty, it
    // counts as not installed.
    if (const char *v = std::getenv("ECATIO_BIDS_VALIDATOR")) return v;
    const char *cache = std::getenv("XDG_CACHE_HOME");
    const char *home = std::getenv("HOME");
    // An empty XDG_CACHE_HOME is treated like an unset one, and the folder falls back to .cache
    // under HOME.
    const std::string base = cache && *cache ? cache : std::string(home ? home : "") + "/.cache";
    const std::string p = base + "/ecatio/bids-validator-1.15.0/node_modules/.bin/bids-validator";
    return ecatio_test::file_exists(p) ? p : std::string();
}

}  // namespace

// A scanner file converted with --bids plus the fields no ECAT header holds
// makes a one-subject dataset that the official validator accepts; without
// those fields one warning names them.
TEST(EcatToNifti, BidsDatasetPassesTheValidator) {
#if !ECAT_TOOL_HAVE_NIFTI
    GTEST_SKIP() << "built without libniftiio";
#endif
    ECAT_TOOL_TINYPET(tinypet);
    const std::string validator = bids_validator();
    if (validator.empty()) ECATIO_PEER_MISSING("bids-validator is not installed (scripts/install-deps installs it)");
    ecatio_test::TempDir tmp;

    // Missing BIDS fields are a warning and not a failure: the file is still written and the
    // status is 0. They share one line however many they are.
    const ToolRun bare = run_ecat({"to-nifti", tinypet, tmp.file("bare.nii"), "--bids"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(count_lines(bare.err), 1) << bare.err;
    // rfind with position 0 can match only at the very start, so this is a "begins with" test that
    // does not search the rest. The message goes on after the two names, and its remainder is not
    // pinned.
    EXPECT_EQ(bare.err.rfind("ecat to-nifti: warning: the headers do not hold the required BIDS fields "
                             "ModeOfAdministration, InjectedRadioactivity, ",
                             0),
              0u)
        << bare.err;

    const std::string ds = tmp.file("ds");
    ecatio_test::run_command("mkdir -p '" + ds + "/sub-01/pet'");
    const std::string description = "{\"Name\": \"ecat to-nifti\", \"BIDSVersion\": \"1.8.0\"}";
    // The braces build the byte vector from the two iterators, since these do not convert to
    // unsigned char and so cannot be taken as elements.
    ecatio_test::write_bytes(ds + "/dataset_description.json", {description.begin(), description.end()});
    // Lists go through the file and single values through --meta below; the sidecar has to merge
    // both with what comes from the headers.
    const std::string meta =
        "{\"InjectedMass\": \"n/a\", \"InjectedMassUnits\": \"n/a\", "
        "\"SpecificRadioactivity\": \"n/a\", \"SpecificRadioactivityUnits\": \"n/a\", "
        "\"ReconMethodParameterLabels\": [\"subsets\", \"iterations\"], "
        "\"ReconMethodParameterUnits\": [\"none\", \"none\"], "
        "\"ReconMethodParameterValues\": [16, 4]}";
    ecatio_test::write_bytes(tmp.file("meta.json"), {meta.begin(), meta.end()});
    const ToolRun r = run_ecat({"to-nifti", tinypet, ds + "/sub-01/pet/sub-01_pet.nii.gz", "--bids", "--meta-file",
                                tmp.file("meta.json"), "--meta", "ModeOfAdministration=bolus", "--meta",
                                "InjectedRadioactivity=185", "--meta", "InjectedRadioactivityUnits=MBq", "--meta",
                                "AcquisitionMode=list mode", "--meta", "ReconFilterType=none"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The fields given now include those named by the earlier warning, so nothing may be printed.
    EXPECT_EQ(r.err, "");

    int status = 0;
    // The validator's exit status is not tested; the verdict is read from its JSON report, where
    // an entry under errors fails the test and warnings do not. Its standard error is kept out of
    // the report.
    ecatio_test::run_command("'" + validator + "' '" + ds + "' --json >'" + tmp.file("report.json") + "' 2>/dev/null",
                             &status);
    // The sidecar is checked as well, because a valid dataset could still hold wrong values.
    // TimeZero is the clock time of the scan start, 2010-11-18T23:56:55Z, and the frame start
    // counts seconds from it. With --bids the unit is "arbitrary", where the plain conversion of
    // the same file gives "Labels". InjectedRadioactivity has to arrive as the number 185, not as
    // a string.
    const std::string said = ecatio_test::run_python(
        "import json\n"
        "report = json.load(open('" +
            tmp.file("report.json") +
            "'))\n"
            "errors = [(e['key'], [f.get('reason') for f in e.get('files', [])][:1]) for e in "
            "report['issues']['errors']]\n"
            "assert errors == [], errors\n"
            "side = json.load(open('" +
            ds +
            "/sub-01/pet/sub-01_pet.json'))\n"
            "assert side['Units'] == 'arbitrary' and side['TracerName'] == 'FDG', side\n"
            "assert side['FrameTimesStart'] == [1500.016] and side['FrameDuration'] == [300], side\n"
            "assert side['TimeZero'] == '23:56:55' and side['ImageDecayCorrected'] is True, side\n"
            "assert side['InjectedRadioactivity'] == 185 and side['InjectedMass'] == 'n/a', side\n"
            "print('ok')\n",
        &status);
    EXPECT_EQ(said, "ok\n");
}
