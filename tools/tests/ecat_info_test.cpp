// ecat info, as text and as JSON.
#include "tool_fixtures.h"

using namespace ecat_tool_test;

namespace {

// Runs a python check over the JSON that `ecat info --json FILE` printed.
std::string check_json(const std::string &file, const std::string &checks) {
    // The result is "ok\n" when the tool and all the python checks succeed, and otherwise a text
    // naming the step that failed, so a caller compares it with "ok\n" and a mismatch prints the
    // reason.
    ecatio_test::TempDir tmp;
    const ToolRun r = run_ecat({"info", "--json", file});
    if (r.status != 0) return "ecat failed: " + r.err;
    // The JSON goes through a file, so its quotes and line breaks need no escaping inside the
    // python source. Loading it is a check in itself: a stray line printed on standard output
    // before or after the JSON makes json.load raise.
    ecatio_test::write_bytes(tmp.file("info.json"), std::vector<unsigned char>(r.out.begin(), r.out.end()));
    int status = 0;
    const std::string out = ecatio_test::run_python(
        "import json\n"
        "j = json.load(open('" +
            tmp.file("info.json") + "'))\n" + checks + "\nprint('ok')\n",
        &status);
    // "ok" is printed after the checks, so a failed assert, which ends python with a non-zero
    // status, never reaches it.
    return status == 0 ? out : "python: " + out;
}

}  // namespace

// The directory entry that runs past the end of the file is reported in the listing itself: the
// status stays 0 and standard error stays empty. Each expected text is searched for on its own, so
// their order in the output is not checked.
TEST(EcatInfo, ScannerFileAsText) {
    ECAT_TOOL_TINYPET(tinypet);
    const ToolRun r = run_ecat({"info", tinypet});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char *line : {"format        ECAT 7 (sw_version 74), file type 7 PetVolume", "tracer        FDG",
                             "scan start    2010-11-18T23:56:55Z",
                             "calibration   Bq/cc (units code 1), factor 25007614", "orientation   8 unknown",
                             "dose          dosage 0, dose start 2010-11-24T23:11:42Z", "recon         osem-wa4/16",
                             // Its one entry claims 3009 blocks; the file holds five.
                             "3011    3009  ends past the end of the file", "volumes       10 x 10 x 3 voxels",
                             "      1      6     1500.016          300              1    1.1895915"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // The library's own chatter stays out of the tool's output.
    EXPECT_EQ(r.out.find("EcatReadVolume"), std::string::npos);
}

// The JSON gives times in milliseconds where the text gives seconds: 1500016 and 300000 here are
// 1500.016 and 300 in the text table. The volume number is its position counted from 1, while the
// frame number is the one in the directory, so this file's single volume is volume 1 holding frame
// 6. Values that began as floats are compared with a tolerance.
TEST(EcatInfo, ScannerFileAsJson) {
    ECAT_TOOL_TINYPET(tinypet);
    EXPECT_EQ(
        check_json(tinypet,
                   "mh = j['main_header']\n"
                   "assert j['ecat_version'] == 7 and j['file_type_name'] == 'PetVolume'\n"
                   "assert mh['system_type'] == 961 and mh['isotope_name'] == 'F-18', mh\n"
                   "assert mh['scan_start_utc'] == '2010-11-18T23:56:55Z'\n"
                   "d = j['directory']\n"
                   "assert len(d) == 1 and (d[0]['frame'], d[0]['plane'], d[0]['bed']) == (6, 1, 0), d\n"
                   "assert d[0]['ends_past_file'] is True\n"
                   "assert (mh['patient_orientation'], mh['patient_orientation_name']) == (8, 'unknown'), mh\n"
                   "assert mh['dose_start_utc'] == '2010-11-24T23:11:42Z' and mh['dosage'] == 0, mh\n"
                   "im = j['image']\n"
                   "assert im['size'] == [10, 10, 3, 1], im\n"
                   "assert abs(im['voxel_size_mm'][2] - 3.125) < 1e-6\n"
                   "v = im['volumes'][0]\n"
                   "assert (v['volume'], v['frame'], v['start_ms'], v['duration_ms']) == (1, 6, 1500016, 300000), v\n"
                   "assert abs(v['decay_corr_fctr'] - 1.1895915) < 1e-6 and im['recon'] == 'osem-wa4/16', im\n"),
        "ok\n");
}

// Frames written out of order are listed in frame order with their times.
// PET2BIDS numbers the matrices of a volume file 1 .. N (frame N, plane 0):
// each matrix is a frame, and its subheader is that volume's.
TEST(EcatInfo, FileNumberedWithoutPlanesShowsEachVolumesSubheader) {
    // The first and last of the four volumes are enough to tell subheaders apart: frame 4 starts
    // at 30 s, after three frames of 10 s, and its decay factor is 1.0200168 against 1.0028342 for
    // frame 1. Repeating the first subheader for all rows would fail on the second line. The
    // closing "\n" pins the end of the row, so extra digits or columns fail too.
    const std::string path = ecatio_test::data_file("pet2bids_synthetic_16x16x16x4.v");
    const ToolRun r = run_ecat({"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {"       1      1            0           10              1    1.0028342\n",
                             "       4      4           30           10              1    1.0200168\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// The directory keeps the order of writing, 3, 1, 2, while the volumes are sorted and numbered
// after sorting. Frame 2 is the one lasting 120000 ms, so durations left in file order would read
// 60000, 60000, 120000 and fail; starts left in file order would begin with 180000.
TEST(EcatInfo, VolumesInFrameOrder) {
    ecatio_test::TempDir tmp;
    const std::string image = tmp.file("frames.v");
    write_image_fixture(image, 8, 6, 5, {3, 1, 2});
    EXPECT_EQ(check_json(image,
                         "im = j['image']\n"
                         "assert [v['frame'] for v in im['volumes']] == [1, 2, 3], im\n"
                         "assert [v['volume'] for v in im['volumes']] == [1, 2, 3], im\n"
                         "assert [v['start_ms'] for v in im['volumes']] == [60000, 120000, 180000]\n"
                         "assert [v['duration_ms'] for v in im['volumes']] == [60000, 120000, 60000]\n"
                         "assert [e['frame'] for e in j['directory']] == [3, 1, 2], j['directory']\n"
                         "assert im['voxel_size_mm'] == [2, 2, 3] and im['unit'] == 'ECAT counts/sec'\n"),
              "ok\n");
}

// Closing a sinogram record makes the library print per node; the JSON
// must come through clean all the same.
TEST(EcatInfo, SinogramGeometryAndSegments) {
    // The z elements 5, 6, 2 count planes per segment pair: segment 0 has 5, segments 1 and -1
    // share 6 as 3 each, and segments 2 and -2 share 2 as 1 each. The values follow from 6
    // elements x 4 angles: 24 x 5 = 120, 24 x 3 = 72 and 24 x 1 = 24. The prompts, 1000 and 1001,
    // differ by frame, so a subheader read twice would show.
    ecatio_test::TempDir tmp;
    const std::string sino = tmp.file("sino.s");
    write_sinogram_fixture(sino, 2);
    EXPECT_EQ(check_json(sino,
                         "s = j['sinogram']\n"
                         "assert j['file_type_name'] == 'Short3dSinogram'\n"
                         "assert (s['num_r_elements'], s['num_angles']) == (6, 4)\n"
                         "assert s['num_z_elements'] == [5, 6, 2], s\n"
                         "segs = [(x['segment'], x['planes'], x['values']) for x in s['segments']]\n"
                         "assert segs == [(0, 5, 120), (1, 3, 72), (-1, 3, 72), (2, 1, 24), (-2, 1, 24)], segs\n"
                         "m = s['matrices']\n"
                         "assert [x['frame_start_ms'] for x in m] == [0, 30000], m\n"
                         "assert [x['prompts'] for x in m] == [1000, 1001]\n"
                         "assert [e['frame'] for e in j['directory']] == [1, 2]\n"),
              "ok\n");
    // The text form needs a run of its own, because a stray line there would not break a parser as
    // it does in JSON; "Deleting" is searched for instead.
    const ToolRun text = run_ecat({"info", sino});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out.find("Deleting"), std::string::npos);
    EXPECT_NE(text.out.find("planes        5 6 2"), std::string::npos) << text.out;
}

// An attenuation file shows the geometry of its first matrix.
TEST(EcatInfo, AttenuationGeometry) {
    ecatio_test::TempDir tmp;
    const std::string path = tmp.file("atten.a");
    // The main header, the subheader and the data must agree on three planes. The file is built
    // here with the library's own calls.
    ecat_main_header mh = ecat_files::main_header(3);
    mh.num_planes = 3;
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    ASSERT_NE(mf, nullptr);
    ecat_attn_subheader ah = ecat_files::attn_subheader(6, 4, {3});
    ah.num_dimensions = 3;
    ah.storage_order = 1;
    const std::vector<float> mu(6 * 4 * 3, 0.096f);
    // The expected result, 72, is the number of values in mu: 6 bins x 4 angles x 3 planes.
    ASSERT_EQ(Write_Full_Atten_Ecat7(mf, &ah, mu.data(), mat_numcod(1, 1, 1, 0, 0)), 72);
    // The file is closed before the tool opens it, so that the tool reads it complete.
    matrix_close(mf);
    const ToolRun r = run_ecat({"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("attenuation   6 bins x 4 angles, planes 3, type 0, storage order 1"), std::string::npos)
        << r.out;
    // The planes come back as a list with one entry per segment group, here [3], although the
    // matrix was given as three dimensions.
    EXPECT_EQ(check_json(path,
                         "a = j['attenuation']\n"
                         "assert (a['num_r_elements'], a['num_angles'], a['z_elements']) == (6, 4, [3]), a\n"),
              "ok\n");
}
