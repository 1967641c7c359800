// ecat bids: a generated archive with the cases an archive holds, converted
// into one dataset and checked file by file, by the official validator and
// for any trace of the patients.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "image/image_fixture.h"
#include "tool_fixtures.h"

using namespace ecat_tool_test;
using image_fixture::Matrix;

namespace {

// Builds the time with timegm, which reads the fields as UTC whatever the machine's time zone. The
// struct counts years from 1900 and months from 0, so utc(2020, 3, 1, 9, 0) sets tm_year 120 and
// tm_mon 2, and the tests can expect 2020-03-01T09:00:00 as a fixed text.
unsigned int utc(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return static_cast<unsigned int>(timegm(&tm));
}

// What differs from one generated ECAT 7 file to the next; write_study sets the rest to fixed
// values. The file gets frames * beds matrices, each size by size by size / 2, so the default size
// of 8 gives 4 planes.
struct Study {
    std::string patient_id, patient_name, tracer, isotope;
    unsigned int start;
    int frames;
    // The expected names follow from this and the frame count: 0 with one frame gives rec-nacstat,
    // 2 with one frame gives rec-acstat, and 2 | 512 with three frames gives rec-acdyn.
    int proc;  // processing code: 2 attenuation corrected (measured)
    std::string annotation;
    int beds = 1;
    int size = 8;
};

// Names and IDs that must never reach the dataset.
const char *const secrets[] = {"PAT-ALPHA-1", "Doe^Jane", "PAT-BRAVO-2", "Roe^Rick", "Poe^Edgar",
                               "PAT-DELTA-4", "Zed^Zoe",  "Dr^Who",      "Op^Erator"};

// Puts one patient in a main header, for the image studies and for the archive's sinogram. strncpy
// leaves the last byte of a field untouched, so a text that fills its field ends properly only if
// the header held a zero there. Sex, age and weight are the same for each patient, which is why
// participants.tsv is expected to repeat F, 61 and 72.5.
void fill_patient(ecat_main_header &mh, const Study &s) {
    std::strncpy(mh.patient_id, s.patient_id.c_str(), sizeof mh.patient_id - 1);
    std::strncpy(mh.patient_name, s.patient_name.c_str(), sizeof mh.patient_name - 1);
    // These two names go into each file filled here, and both are in the list of secrets, so staff
    // names are searched for as well as patients.
    std::strcpy(mh.physician_name, "Dr^Who");
    std::strcpy(mh.operator_name, "Op^Erator");
    mh.patient_birth_date = 123456789;
    mh.patient_sex = 'F';
    mh.patient_age = 61;
    mh.patient_weight = 72.5f;
}

// Writes one ECAT 7 image file. The ASSERT at its end needs a function that returns void, and it
// leaves only this function: after a failed write the caller goes on, with the test marked as
// failed.
void write_study(const std::string &path, const Study &s) {
    ecat_main_header mh = image_fixture::main_header(7);
    fill_patient(mh, s);
    mh.system_type = 962;
    mh.scan_start_time = s.start;
    // The dose precedes the scan by one minute.
    mh.dose_start_time = s.start - 60;
    mh.dosage = 5.0f;  // mCi
    mh.calibration_units = 1;
    mh.ecat_calibration_factor = 1.0f;
    std::strncpy(mh.radiopharmaceutical, s.tracer.c_str(), sizeof mh.radiopharmaceutical - 1);
    std::strncpy(mh.isotope_name, s.isotope.c_str(), sizeof mh.isotope_name - 1);
    mh.num_frames = static_cast<short>(s.frames);
    // Must agree with the plane count given to volume() below, which is size / 2 too.
    mh.num_planes = static_cast<short>(s.size / 2);
    // num_bed_pos holds the beds after the first, so two beds are stored as 1. The second bed lies
    // 0.9 cm away, which is 3 planes of 0.3 cm. With 4 planes to a bed, one plane is shared and
    // the joined volume has 4 + 4 - 1 = 7 planes, the number checked in the converted file.
    if (s.beds > 1) {
        mh.num_bed_pos = static_cast<short>(s.beds - 1);
        mh.bed_position[0] = 0.9f;  // cm: the beds overlap by a plane
        mh.plane_separation = 0.3f;
    }
    std::vector<Matrix> mats;
    // Frames count from 1 and beds from 0, and each pair gets a matrix of its own.
    for (int f = 1; f <= s.frames; ++f)
        for (int b = 0; b < s.beds; ++b) {
            // The number 10 * f + 100 * b differs between all matrices of the studies used here:
            // frame 1 of bed 0 gives 10, frame 1 of bed 1 gives 110. From 11 frames on, a
            // multi-bed study would repeat numbers.
            Matrix m = image_fixture::volume(f, 1, s.size, s.size, s.size / 2, 10 * f + 100 * b, 0.5f);
            m.bed = b;
            m.sh.processing_code = static_cast<short>(s.proc);
            // In milliseconds: frames follow each other every minute, so frame 3 starts at 120000.
            m.sh.frame_start_time = (f - 1) * 60000;
            m.sh.decay_corr_fctr = 1.0f;
            std::strncpy(m.sh.annotation, s.annotation.c_str(), sizeof m.sh.annotation - 1);
            mats.push_back(m);
        }
    ASSERT_TRUE(image_fixture::write_file(path, mh, mats));
}

// Stores the low byte first, whatever the byte order of the machine: 1998 is 0x07CE and becomes CE
// 07. The caller must make sure that at + 1 lies inside the buffer.
void put_le16(std::vector<unsigned char> &b, std::size_t at, int v) {
    b[at] = static_cast<unsigned char>(v & 0xff);
    b[at + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

// An ECAT 6 file of medcon's, given a patient, a tracer and a date.
void write_ecat6_study(const std::string &path) {
    // Starts from a real ECAT 6 file and overwrites header fields at fixed offsets, leaving the
    // image data as it is.
    auto b = ecatio_test::read_bytes(std::string(ECATIO_TEST_SOURCE_DIR) + "/tests/data/medcon_ecat6_int16.img");
    // Guards the writes below, which go to fixed offsets without a check of their own; the
    // furthest ends at 190 + 32 = 222, well inside the first block.
    ASSERT_GT(b.size(), 512u);
    // Clears the patient ID. With none to go by, the patient is known by name, and the key file is
    // expected to list Poe^Edgar in its patient_id column.
    std::fill(b.begin() + 174, b.begin() + 174 + 16, 0);
    const char name[] = "Poe^Edgar";
    // The whole field is zeroed first, so nothing of an older, longer name stays behind and the 9
    // bytes copied without their terminator still end in a zero.
    std::fill(b.begin() + 190, b.begin() + 190 + 32, 0);
    std::memcpy(&b[190], name, sizeof name - 1);
    std::fill(b.begin() + 90, b.begin() + 90 + 32, 0);
    std::memcpy(&b[90], "FDG", 3);
    const int date[] = {4, 5, 1998, 10, 30, 0};  // day, month, year, hour, minute, second
    // Six 16-bit values from offset 66 to 77; the year is the third and lands at 70. They show up
    // again as session ses-19980504 and as TimeZero 10:30:00.
    for (int i = 0; i < 6; ++i) put_le16(b, 66 + 2 * i, date[i]);
    ecatio_test::write_bytes(path, b);
}

// Built from the byte range and not from a C string, so zero bytes are kept and binary files can
// be searched and measured too.
std::string text_of(const std::string &path) {
    const auto b = ecatio_test::read_bytes(path);
    return std::string(b.begin(), b.end());
}

// Every file below dir (relative names, sorted), the state folder left out.
std::vector<std::string> tree(const std::string &dir) {
    // If dir does not exist, cd fails quietly, find does not run and the result is an empty list.
    // The interrupted-run test relies on this when it polls for a dataset that has yet to appear.
    const std::string listing = ecatio_test::run_command("cd " + shell_quote(dir) +
                                                         " 2>/dev/null && find . -type f ! -path './.ecatio/*' | sort");
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < listing.size()) {
        // Each line of find starts with "./" and ends with a newline, and both are dropped. For
        // "./README" end is 8, so 8 - 0 - 2 = 6 characters are taken from position 2. A file name
        // with a newline in it would be split in two.
        const std::size_t end = listing.find('\n', pos);
        out.push_back(listing.substr(pos + 2, end - pos - 2));
        pos = end + 1;
    }
    return out;
}

// Finds the validator or returns an empty string, which the caller takes as not installed. The
// environment variable wins and is returned as it is, without a look at whether the file exists;
// only the path in the cache folder is checked.
std::string bids_validator() {
    if (const char *v = std::getenv("ECATIO_BIDS_VALIDATOR")) return v;
    const char *cache = std::getenv("XDG_CACHE_HOME");
    const char *home = std::getenv("HOME");
    // An XDG_CACHE_HOME that is set but empty counts as unset, and the .cache folder below HOME is
    // used.
    const std::string base = cache && *cache ? cache : std::string(home ? home : "") + "/.cache";
    const std::string p = base + "/ecatio/bids-validator-1.15.0/node_modules/.bin/bids-validator";
    return ecatio_test::file_exists(p) ? p : std::string();
}

// The archive: three patients over four days, two tracers, two runs on one
// day, a multi-bed study, an ECAT 6 study, a compressed study, a sinogram, a
// copy, a damaged file, a text file and a link back up the tree.
struct Archive {
    // Has to be declared before root, whose initializer asks it for a path. Members are built in
    // the order of declaration, and the folder must outlive every use of the archive.
    ecatio_test::TempDir tmp;
    std::string root = tmp.file("archive");

    // Checks in here are EXPECT and not ASSERT, because the fatal kind returns from the function
    // and cannot be used in a constructor.
    Archive() {
        // The folders must exist before the studies are written; the helpers below are given full
        // paths and nothing here creates a folder later.
        ecatio_test::run_command("mkdir -p " + shell_quote(root) + "/2020 " + shell_quote(root) + "/Roe_Rick " +
                                 shell_quote(root) + "/old " + shell_quote(root) + "/copies " + shell_quote(root) +
                                 "/broken");
        // The annotation is where the reconstruction parameters come from: "4i16s" is expected to
        // turn up as 16 subsets and 4 iterations in the sidecar.
        const Study am{"PAT-ALPHA-1", "Doe^Jane", "FDG", "F-18", utc(2020, 3, 1, 9, 0), 3, 2 | 512, "OSEM3D 4i16s"};
        Study pm = am;
        // Same patient, tracer and day as the morning scan, five hours later, so the two can only
        // be told apart by a run number: 09:00 becomes run-1 and 14:00 run-2.
        pm.start = utc(2020, 3, 1, 14, 0);
        // Brackets cannot stand in a label, so "[11C]Raclopride" is expected as trc-11CRaclopride.
        // No processing code is set, which makes it the one ECAT 7 scan named nac.
        Study rac{"PAT-ALPHA-1", "Doe^Jane", "[11C]Raclopride", "C-11", utc(2020, 3, 15, 10, 0), 1, 0, ""};
        Study wb{"PAT-BRAVO-2", "Roe^Rick", "FDG", "F-18", utc(2019, 6, 1, 8, 0), 1, 2, "", 2};
        Study bad{"PAT-DELTA-4", "Zed^Zoe", "FDG", "F-18", utc(2021, 1, 1, 8, 0), 1, 2, ""};
        write_study(root + "/2020/alpha_fdg_pm.v", pm);
        write_study(root + "/2020/alpha_fdg_am.v", am);
        // Written outside the archive, so that only the compressed form gets into it. A plain copy
        // inside would be one more source for the same scan.
        write_study(tmp.file("rac.v"), rac);
        ecatio_test::run_command("gzip -c " + shell_quote(tmp.file("rac.v")) + " > " + shell_quote(root) +
                                 "/2020/alpha_rac.v.gz");
        write_study(root + "/Roe_Rick/wholebody.v", wb);
        // Carries the whole-body patient's details, so a file that is listed but not converted
        // still holds names that must not reach the dataset.
        write_sinogram_fixture(root + "/Roe_Rick/emission.S", 1);
        EXPECT_TRUE(image_fixture::edit_main_header(root + "/Roe_Rick/emission.S",
                                                    [&](ecat_main_header *mh) { fill_patient(*mh, wb); }));
        write_ecat6_study(root + "/old/charlie.img");
        // An exact copy, which the plan must report as the same bytes and convert once. That
        // leaves six scans: morning, afternoon, raclopride, whole body, ECAT 6 and the damaged
        // one.
        ecatio_test::run_command("cp " + shell_quote(root + "/2020/alpha_fdg_am.v") + " " +
                                 shell_quote(root + "/copies/am_again.v"));
        write_study(root + "/broken/truncated.v", bad);
        // Keeps 1636 bytes: the main header, the directory and the subheader, one block of 512
        // each, then 100 bytes of the 512 that the 8 by 8 by 4 volume of 16-bit values needs. The
        // headers can be read, so the file is planned as a scan and fails only when its voxels are
        // read.
        truncate((root + "/broken/truncated.v").c_str(), 3 * 512 + 100);
        ecatio_test::write_bytes(root + "/notes.txt", {'h', 'i', '\n'});
        // Points from old back to the archive's root. A walk that followed it would meet the same
        // files again below old/up, and without end.
        EXPECT_EQ(symlink("..", (root + "/old/up").c_str()), 0);
    }

    // The fields no ECAT header holds, for the validator.
    std::vector<std::string> meta_options() const {
        // The file is written anew at each call, with the same text, so calling this twice in one
        // test does no harm. It must stay in place until the tool has run.
        const std::string scan_meta = tmp.file("scan_meta.tsv");
        // Rows by source path, and one by participant and tracer.
        const std::string table =
            "source\tparticipant_id\ttracer\tReconMethodName\tReconMethodParameterLabels\tReconMethodParameterUnits\t"
            "ReconMethodParameterValues\tInjectedRadioactivity\tInjectedRadioactivityUnits\tInjectionStart\t"
            "InjectedMass\tInjectedMassUnits\n"
            "2020/alpha_rac.v.gz\t\t\tFBP\t[\"none\"]\t[\"none\"]\t[0]\t\t\t\t\t\n"
            "Roe_Rick/wholebody.v\t\t\tOSEM2D\t[\"none\"]\t[\"none\"]\t[0]\t\t\t\t\t\n"
            "old/charlie.img\t\t\tFBP\t[\"none\"]\t[\"none\"]\t[0]\t200\tMBq\t0\t\t\n"
            "\tsub-03\tFDG\t\t\t\t\t\t\t\t0.5\tug\n";
        // The --meta values apply to all scans and a filled cell of this table overrides them:
        // both FDG runs of sub-03 get InjectedMass 0.5 in place of n/a, while the raclopride scan
        // keeps n/a. An empty cell sets nothing.
        ecatio_test::write_bytes(scan_meta, {table.begin(), table.end()});
        return {"--meta", "ModeOfAdministration=bolus", "--meta",      "AcquisitionMode=list mode",
                "--meta", "InjectedMass=n/a",           "--meta",      "InjectedMassUnits=n/a",
                "--meta", "SpecificRadioactivity=n/a",  "--meta",      "SpecificRadioactivityUnits=n/a",
                "--meta", "ReconFilterType=none",       "--scan-meta", scan_meta};
    }
};

// Takes the first list by value, so the caller's own stays unchanged: the dry run adds --dry-run
// to a copy, and the same args serve for the real runs after it.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sorted by byte value, as tree() must return it, so README comes before dataset_description.json.
// Entries 21 and 23, the images of run-1 and run-2 of sub-03, are used by index below, and a name
// added above them shifts both. The damaged scan has no entry, though its patient gets a label.
const std::vector<std::string> expected_tree = {
    ".bidsignore",
    "README",
    "dataset_description.json",
    "derivatives/ecatio-qc/dataset_description.json",
    "derivatives/ecatio-qc/index.html",
    "derivatives/ecatio-qc/sub-01/ses-19980504/sub-01_ses-19980504_trc-FDG_rec-nacdyn_pet_view.png",
    "derivatives/ecatio-qc/sub-02/ses-20190601/sub-02_ses-20190601_trc-FDG_rec-acstat_pet_view.png",
    "derivatives/ecatio-qc/sub-03/ses-20200301/sub-03_ses-20200301_trc-FDG_rec-acdyn_run-1_pet_view.png",
    "derivatives/ecatio-qc/sub-03/ses-20200301/sub-03_ses-20200301_trc-FDG_rec-acdyn_run-2_pet_view.png",
    "derivatives/ecatio-qc/sub-03/ses-20200315/sub-03_ses-20200315_trc-11CRaclopride_rec-nacstat_pet_view.png",
    "participants.json",
    "participants.tsv",
    "sub-01/ses-19980504/pet/sub-01_ses-19980504_trc-FDG_rec-nacdyn_pet.json",
    "sub-01/ses-19980504/pet/sub-01_ses-19980504_trc-FDG_rec-nacdyn_pet.nii.gz",
    "sub-01/ses-19980504/sub-01_ses-19980504_scans.tsv",
    "sub-01/sub-01_sessions.tsv",
    "sub-02/ses-20190601/pet/sub-02_ses-20190601_trc-FDG_rec-acstat_pet.json",
    "sub-02/ses-20190601/pet/sub-02_ses-20190601_trc-FDG_rec-acstat_pet.nii.gz",
    "sub-02/ses-20190601/sub-02_ses-20190601_scans.tsv",
    "sub-02/sub-02_sessions.tsv",
    "sub-03/ses-20200301/pet/sub-03_ses-20200301_trc-FDG_rec-acdyn_run-1_pet.json",
    "sub-03/ses-20200301/pet/sub-03_ses-20200301_trc-FDG_rec-acdyn_run-1_pet.nii.gz",
    "sub-03/ses-20200301/pet/sub-03_ses-20200301_trc-FDG_rec-acdyn_run-2_pet.json",
    "sub-03/ses-20200301/pet/sub-03_ses-20200301_trc-FDG_rec-acdyn_run-2_pet.nii.gz",
    "sub-03/ses-20200301/sub-03_ses-20200301_scans.tsv",
    "sub-03/ses-20200315/pet/sub-03_ses-20200315_trc-11CRaclopride_rec-nacstat_pet.json",
    "sub-03/ses-20200315/pet/sub-03_ses-20200315_trc-11CRaclopride_rec-nacstat_pet.nii.gz",
    "sub-03/ses-20200315/sub-03_ses-20200315_scans.tsv",
    "sub-03/sub-03_sessions.tsv",
};

}  // namespace

// Runs the tool five times on one archive and one dataset: plan, convert, repeat, one source
// changed, one source added. Each step builds on the state the one before left, so their order
// matters. The damaged file stays in the archive throughout, which is why each real run ends with
// status 3.
TEST(EcatBids, ArchiveBecomesOneDataset) {
#if !ECAT_TOOL_HAVE_NIFTI || !ECAT_TOOL_HAVE_CAIRO
    GTEST_SKIP() << "built without libniftiio or cairo";
#endif
    Archive a;
    const std::string ds = a.tmp.file("ds");
    const std::vector<std::string> args = with({"bids", a.root, "-o", ds, "--jobs", "3"}, a.meta_options());

    // The plan first: every decision, and nothing written.
    const ToolRun dry = run_ecat(with(args, {"--dry-run"}));
    // The plan succeeds with status 0 and counts 6 scans to convert, the damaged one among them:
    // its fault shows only when the voxels are read.
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_FALSE(ecatio_test::file_exists(ds));
    EXPECT_FALSE(ecatio_test::file_exists(ds + ".key.tsv"));
    for (const std::string &line : std::vector<std::string>{
             a.root + "/2020/alpha_rac.v.gz -> sub-03/ses-20200315/pet/sub-03_ses-20200315_trc-11CRaclopride_rec-"
                      "nacstat_pet.nii.gz\n",
             a.root + "/copies/am_again.v: the same bytes as " + a.root + "/2020/alpha_fdg_am.v, converted once\n",
             "listed: " + a.root + "/Roe_Rick/emission.S: a sinogram file (Short3dSinogram), not a BIDS PET image\n",
             "skipped: " + a.root + "/notes.txt: not an ECAT file\n", "6 scans, 6 to convert; nothing was written\n"})
        EXPECT_NE(dry.out.find(line), std::string::npos) << line << "\n" << dry.out;

    const ToolRun r = run_ecat(args);
    EXPECT_EQ(r.status, 3) << r.err;  // some failed
    // The whole of stderr is compared, so the five good scans must not add a line of their own.
    EXPECT_EQ(
        r.err,
        "ecat bids: " + a.root +
            "/broken/truncated.v: cannot read volume 1 (EcatReadVolime_S16 : Error reading 16842753 matrix from " +
            a.root + "/broken/truncated.v)\n")
        << r.err;
    EXPECT_EQ(tree(ds), expected_tree);

    // Labels by first scan date, the key beside the dataset.
    const std::string key = text_of(ds + ".key.tsv");
    // Poe was scanned in 1998, Bravo in 2019, Alpha in 2020 and Delta in 2021, which gives sub-01
    // to sub-04. Delta keeps its label although its only scan failed. The key holds the real IDs,
    // so it must stay outside ds, where the search for secrets below does not go.
    EXPECT_EQ(key,
              "patient_id\tparticipant_id\nPoe^Edgar\tsub-01\nPAT-BRAVO-2\tsub-02\nPAT-ALPHA-1\tsub-03\n"
              "PAT-DELTA-4\tsub-04\n");
    // sub-04 has no row, since none of its scans was converted. The ECAT 6 patient has n/a in each
    // column.
    EXPECT_EQ(text_of(ds + "/participants.tsv"),
              "participant_id\tsex\tage\tweight\nsub-01\tn/a\tn/a\tn/a\nsub-02\tF\t61\t72.5\nsub-03\tF\t61\t72.5\n");
    // A session takes the time of its first scan, so the day with two runs shows 09:00 and not
    // 14:00.
    EXPECT_EQ(text_of(ds + "/sub-03/sub-03_sessions.tsv"),
              "session_id\tacq_time\nses-20200301\t2020-03-01T09:00:00\nses-20200315\t2020-03-15T10:00:00\n");
    EXPECT_EQ(text_of(ds + "/sub-03/ses-20200301/sub-03_ses-20200301_scans.tsv"),
              "filename\tacq_time\npet/sub-03_ses-20200301_trc-FDG_rec-acdyn_run-1_pet.nii.gz\t2020-03-01T09:00:00\n"
              "pet/sub-03_ses-20200301_trc-FDG_rec-acdyn_run-2_pet.nii.gz\t2020-03-01T14:00:00\n");

    int status = 0;
    // The script prints ok as its last act, so one failed assert is enough to make the comparison
    // below fail. The dataset path is pasted into a Python literal in single quotes and must hold
    // no quote itself.
    const std::string said = ecatio_test::run_python(
        "import json, gzip, glob, os, nibabel\n"
        "ds = '" +
            ds +
            "'\n"
            "d = json.load(open(ds + '/dataset_description.json'))\n"
            "assert d['DatasetType'] == 'raw' and d['GeneratedBy'][0]['Name'] == 'ecatio', d\n"
            "q = json.load(open(ds + '/derivatives/ecatio-qc/dataset_description.json'))\n"
            "assert q['DatasetType'] == 'derivative', q\n"
            "run1 = json.load(open(glob.glob(ds + '/sub-03/ses-20200301/pet/*run-1_pet.json')[0]))\n"
            "assert run1['ReconMethodParameterLabels'] == ['subsets', 'iterations'], run1\n"
            "assert run1['ReconMethodParameterValues'] == [16, 4], run1\n"
            "assert run1['ModeOfAdministration'] == 'bolus' and run1['TracerName'] == 'FDG', run1\n"
            "assert run1['InjectedMass'] == 0.5 and run1['InjectedMassUnits'] == 'ug', run1\n"
            "rac = json.load(open(glob.glob(ds + '/sub-03/ses-20200315/pet/*_pet.json')[0]))\n"
            "assert rac['InjectedMass'] == 'n/a' and rac['ReconMethodName'] == 'FBP', rac\n"
            "assert rac['ImageDecayCorrected'] is False and rac['ImageDecayCorrectionTime'] == 0, rac\n"
            "wb = nibabel.load(glob.glob(ds + '/sub-02/ses-20190601/pet/*.nii.gz')[0])\n"
            "assert wb.shape[2] == 7, wb.shape\n"  // two beds of 4 planes, one shared
            "old = json.load(open(glob.glob(ds + '/sub-01/ses-19980504/pet/*.json')[0]))\n"
            "assert old['TimeZero'] == '10:30:00' and old['InjectedRadioactivity'] == 200, old\n"
            "for f in glob.glob(ds + '/**/*.nii.gz', recursive=True):\n"
            "    h = nibabel.load(f).header\n"
            "    for k in ('descrip', 'aux_file', 'db_name'):\n"
            "        assert b'Doe' not in h[k].tobytes() and b'PAT' not in h[k].tobytes(), (f, k)\n"
            "secrets = " +
            [] {
                // Makes a Python list of bytes literals, such as [b'PAT-ALPHA-1', b'Doe^Jane', ],
                // where the trailing comma is allowed. They are searched for in the raw bytes of
                // each file, in the unpacked bytes of each .gz and in the paths.
                std::string l = "[";
                for (const char *s : secrets) l += "b'" + std::string(s) + "', ";
                return l + "]";
            }() +
            "\n"
            "for root, dirs, files in os.walk(ds):\n"
            "    for n in files:\n"
            "        p = os.path.join(root, n)\n"
            "        data = open(p, 'rb').read()\n"
            "        if n.endswith('.gz'):\n"
            "            data += gzip.decompress(data)\n"
            "        for s in secrets:\n"
            "            assert s not in data and s not in p.encode(), (s, p)\n"
            "print('ok')\n",
        &status);
    EXPECT_EQ(said, "ok\n");

    const std::string validator = bids_validator();
    if (validator.empty()) {
        ECATIO_PEER_MISSING("bids-validator is not installed (scripts/install-deps installs it)");
    } else {
        // The verdict is read from the JSON report and not from the exit status. Only the errors
        // count; for each one its key and the evidence of its first file are printed, so a failure
        // says what is wrong, and [] means there was none.
        ecatio_test::run_command(
            "'" + validator + "' '" + ds + "' --json >'" + a.tmp.file("report.json") + "' 2>/dev/null", &status);
        EXPECT_EQ(ecatio_test::run_python("import json\n"
                                          "r = json.load(open('" +
                                              a.tmp.file("report.json") +
                                              "'))\n"
                                              "print([(e['key'], e['files'][0].get('evidence') if e['files'] else "
                                              "None) for e in r['issues']['errors']])\n",
                                          &status),
                  "[]\n");
    }

    // The QC page in a real browser: every picture loads, nothing goes wrong.
    const std::string page_check = std::string(ECATIO_TEST_SOURCE_DIR) + "/tools/tests/page_in_chromium.py";
    // The page should show one picture and one svg for each of the five converted scans.
    const std::string seen = ecatio_test::run_command(std::string(ecatio_test::peer_python()) + " " +
                                                          shell_quote(page_check) + " " +
                                                          shell_quote(ds + "/derivatives/ecatio-qc/index.html"),
                                                      &status);
    // Exit status 77 is the script's way to say that it could not run here; any other status is
    // judged by the line it printed.
    if (WEXITSTATUS(status) == 77)
        ECATIO_PEER_MISSING("headless Chromium needs chromium and python3-websockets: " + seen);
    else
        EXPECT_EQ(seen, "{\"images\": 5, \"broken\": [], \"svgs\": 5, \"problems\": []}\n");

    // A second run converts nothing and touches nothing.
    struct stat before {};
    const std::string nii = ds + "/" + expected_tree[21];
    // Remembers when the image was last modified, as proof that the repeated run does not write it
    // again.
    ASSERT_EQ(stat(nii.c_str(), &before), 0);
    const ToolRun again = run_ecat(args);
    // Nothing is converted, yet the status stays 3: a source that failed earlier and did not
    // change still counts as failed, though it is not tried again.
    EXPECT_EQ(again.status, 3);
    EXPECT_EQ(again.out,
              "ecat bids: nothing to convert: 5 scans up to date in " + ds +
                  ", 1 source failed before and did not change (--force tries again); 2 files not converted (see "
                  "derivatives/ecatio-qc/index.html)\n");
    struct stat after {};
    ASSERT_EQ(stat(nii.c_str(), &after), 0);
    // Nanoseconds and seconds are both needed, since a rewrite within the same second would change
    // only the first.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

    // A source that changed is converted again; the others stay.
    Study pm{"PAT-ALPHA-1", "Doe^Jane", "FDG", "F-18", utc(2020, 3, 1, 14, 0), 4, 2, "OSEM3D 2i8s"};
    // Same path and start time, so the scan keeps its place as run-2; the frame count, processing
    // code and annotation are new.
    write_study(a.root + "/2020/alpha_fdg_pm.v", pm);
    const ToolRun changed = run_ecat(args);
    EXPECT_EQ(changed.status, 3) << changed.err;
    EXPECT_NE(changed.out.find("(1 converted now)"), std::string::npos) << changed.out;
    // Cuts the 7 characters of ".nii.gz" off the name of run-2 to reach its sidecar.
    const std::string side = text_of(ds + "/" + expected_tree[23].substr(0, expected_tree[23].size() - 7) + ".json");
    // Subsets come first, so "2i8s" is expected as 8, then 2.
    EXPECT_NE(side.find("\"ReconMethodParameterValues\": [\n    8,\n    2\n  ]"), std::string::npos) << side;

    // A second scan on a day makes the first run-1: the old name goes, the
    // participant keeps its label.
    write_study(a.root + "/Roe_Rick/noon.v",
                {"PAT-BRAVO-2", "Roe^Rick", "FDG", "F-18", utc(2019, 6, 1, 12, 0), 1, 2, ""});
    const ToolRun grown = run_ecat(args);
    EXPECT_EQ(grown.status, 3) << grown.err;
    const std::string bravo = ds + "/sub-02/ses-20190601/";
    // Compares the whole folder, so a file left under the old name without a run number would fail
    // the test. The scan of 08:00 becomes run-1 and the new one of 12:00 run-2.
    EXPECT_EQ(folder_names(bravo + "pet"),
              (std::vector<std::string>{"sub-02_ses-20190601_trc-FDG_rec-acstat_run-1_pet.json",
                                        "sub-02_ses-20190601_trc-FDG_rec-acstat_run-1_pet.nii.gz",
                                        "sub-02_ses-20190601_trc-FDG_rec-acstat_run-2_pet.json",
                                        "sub-02_ses-20190601_trc-FDG_rec-acstat_run-2_pet.nii.gz"}));
    EXPECT_EQ(folder_names(ds + "/derivatives/ecatio-qc/sub-02/ses-20190601"),
              (std::vector<std::string>{"sub-02_ses-20190601_trc-FDG_rec-acstat_run-1_pet_view.png",
                                        "sub-02_ses-20190601_trc-FDG_rec-acstat_run-2_pet_view.png"}));
    // The key must be the same text as after the first conversion: new scans of known patients
    // move no label.
    EXPECT_EQ(text_of(ds + ".key.tsv"), key);
}

// Each fault of the input is one line, before anything is written.
TEST(EcatBids, BadInputIsRefusedBeforeAnythingIsWritten) {
#if !ECAT_TOOL_HAVE_NIFTI
    GTEST_SKIP() << "built without libniftiio";
#endif
    ecatio_test::TempDir tmp;
    const std::string src = tmp.file("src");
    ecatio_test::run_command("mkdir -p " + shell_quote(src) + " " + shell_quote(tmp.file("empty")));
    write_study(src + "/a.v", {"P1", "Ann^Smith", "FDG", "F-18", utc(2020, 1, 1, 8, 0), 1, 2, ""});
    write_study(src + "/b.v", {"P2", "Ben^Jones", "FDG", "F-18", utc(2020, 1, 2, 8, 0), 1, 2, ""});
    ecatio_test::write_bytes(tmp.file("file"), {'x'});
    // Writes a table into the temporary folder and returns its path, for use as an option.
    auto tsv = [&](const std::string &name, const std::string &text) {
        ecatio_test::write_bytes(tmp.file(name), {text.begin(), text.end()});
        return tmp.file(name);
    };
    const std::string no_column = tsv("nocol.tsv", "patient_id\tlabel\nP1\tsub-x\n");
    const std::string twice = tsv("twice.tsv", "patient_id\tparticipant_id\nP1\tsub-x\nP2\tsub-x\n");
    // P2 is absent, so the scan b.v has no label to go by and the whole run must stop, a.v
    // included.
    const std::string missing = tsv("missing.tsv", "patient_id\tparticipant_id\nP1\tsub-x\n");
    const std::string ds = tmp.file("ds");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{tmp.file("empty"), "-o", ds}, "the source '" + tmp.file("empty") + "' holds no file"},
        {{src, "-o", tmp.file("file")}, "the dataset '" + tmp.file("file") + "' is a file, not a folder"},
        {{src, "-o", src + "/ds"}, "the dataset '" + src + "/ds' lies inside the source '" + src + "'"},
        {{src, "-o", ds, "--participants", no_column},
         "the participants mapping '" + no_column + "' has no column participant_id"},
        {{src, "-o", ds, "--participants", twice},
         "the participant_id 'sub-x' is given twice, in '" + twice + "' line 3"},
        {{src, "-o", ds, "--participants", missing},
         "the patient of '" + src + "/b.v' is not in the participants mapping '" + missing + "'"},
    };
    // All cases share the path ds, and the good run further down uses it too. If one case wrote
    // something, the checks of the cases after it would fail as well.
    for (const Case &c : cases) {
        std::vector<std::string> args = {"bids"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = run_ecat(args);
        EXPECT_EQ(r.status, 1) << c.error;
        EXPECT_EQ(r.err, "ecat bids: " + c.error + "\n");
        EXPECT_FALSE(ecatio_test::file_exists(ds)) << c.error;
        // Matters for the case that asks for a dataset inside its own source.
        EXPECT_FALSE(ecatio_test::file_exists(src + "/ds")) << c.error;
        EXPECT_FALSE(ecatio_test::file_exists(ds + ".key.tsv")) << c.error;
    }

    // The user's labels, with further columns for participants.tsv.
    const std::string map = tsv("map.tsv",
                                "patient_id\tparticipant_id\tsession_id\tscan_date\tgroup\n"
                                "P1\tsub-ctl01\tses-baseline\t2020-01-01\tcontrol\nP2\tpat01\t\t\tpatient\n");
    // The second patient tests the defaults: "pat01" gains the prefix sub-, and an empty
    // session_id falls back to the scan date, ses-20200102. The column group is none of the tool's
    // own and is passed on to participants.tsv.
    const ToolRun r = run_ecat({"bids", src, "-o", ds, "--participants", map, "--quiet", "--sourcedata"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        text_of(ds + "/participants.tsv"),
        "participant_id\tsex\tage\tweight\tgroup\nsub-ctl01\tF\t61\t72.5\tcontrol\nsub-pat01\tF\t61\t72.5\tpatient\n");
    EXPECT_TRUE(ecatio_test::file_exists(
        ds + "/sub-ctl01/ses-baseline/pet/sub-ctl01_ses-baseline_trc-FDG_rec-acstat_pet.nii.gz"));
    EXPECT_TRUE(ecatio_test::file_exists(
        ds + "/sub-pat01/ses-20200102/pet/sub-pat01_ses-20200102_trc-FDG_rec-acstat_pet.nii.gz"));
    // The user's own mapping already ties patients to labels, so no key file is made.
    EXPECT_FALSE(ecatio_test::file_exists(ds + ".key.tsv"));
    // Source copies keep everything but the patient.
    const std::string copy = ds + "/sourcedata/sub-ctl01/ses-baseline/sub-ctl01_ses-baseline_trc-FDG_rec-acstat.v";
    const std::string bytes = text_of(copy);
    // Equal sizes show that the patient's fields are overwritten in place and not cut out, so
    // everything after them keeps its offset.
    ASSERT_EQ(bytes.size(), text_of(src + "/a.v").size());
    for (const char *gone : {"Ann^Smith", "Dr^Who", "Op^Erator"}) EXPECT_EQ(bytes.find(gone), std::string::npos);
    // The copy must still open as an ECAT file and keep its tracer, so only the personal fields
    // may be gone.
    const ToolRun info = run_ecat({"info", copy});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("FDG"), std::string::npos) << info.out;

    // --not-labels reaches every scan: a calibrated file stored with scales
    // of 1.0 comes out in Bq/mL, not as labels.
    const std::string tinypet = std::string(ECATIO_TEST_SOURCE_DIR) + "/tests/data/tinypet.v";
    for (const bool images : {false, true}) {
        // Each pass gets a dataset folder of its own. In a shared one, the second run would meet
        // the state and the output of the first.
        const std::string out = tmp.file(images ? "images" : "labels");
        std::vector<std::string> args = {"bids", tinypet, "-o", out, "--quiet"};
        if (images) args.push_back("--not-labels");
        const ToolRun t = run_ecat(args);
        EXPECT_EQ(t.status, 0) << t.err;
        const std::string side = text_of(out +
                                         "/sub-01/ses-20101118/pet/sub-01_ses-20101118_trc-FDG_rec-acstat_pet.json");
        EXPECT_NE(side.find(images ? "\"Units\": \"Bq/mL\"" : "\"Units\": \"arbitrary\""), std::string::npos) << side;
    }
}

// medcon wrote a negative frame duration into one of its files: it is no
// NIfTI time step, in ecat bids as in to-nifti.
TEST(EcatBids, NegativeFrameDurationIsNoTimeStep) {
#if !ECAT_TOOL_HAVE_NIFTI
    GTEST_SKIP() << "built without libniftiio";
#endif
    ecatio_test::TempDir tmp;
    const std::string planes = std::string(ECATIO_TEST_SOURCE_DIR) + "/tests/data/medcon_ecat7_planes3d.v";
    const std::string medcon = tmp.file("medcon");
    const ToolRun m = run_ecat({"bids", planes, "-o", medcon, "--quiet"});
    EXPECT_EQ(m.status, 0) << m.err;
    const ToolRun n = run_ecat({"to-nifti", planes, tmp.file("medcon.nii")});
    EXPECT_EQ(n.status, 0) << n.err;
    int status = 0;
    // pixdim[4] is the time step of a NIfTI header. The glob and the single to-nifti file must
    // print two lines in all, so this also shows that ecat bids made exactly one image.
    EXPECT_EQ(ecatio_test::run_python("import glob, nibabel\n"
                                      "for f in glob.glob('" +
                                          medcon + "/sub-*/ses-*/pet/*.nii.gz') + ['" + tmp.file("medcon.nii") +
                                          "']:\n"
                                          "    print(nibabel.load(f).header['pixdim'][4])\n",
                                      &status),
              "0.0\n0.0\n");
}

// A header that names no tracer ("unknown" in PET2BIDS's files, "Unknown"
// in medcon's) gives the isotope, and where that is unnamed too, one label.
TEST(EcatBids, UnnamedTracerFallsBackToTheIsotope) {
    ecatio_test::TempDir tmp;
    const std::string data = std::string(ECATIO_TEST_SOURCE_DIR) + "/tests/data/";
    // The four sources are given as files and not as a folder. Only the plan is made, so the
    // labels are read from its text and no image is written.
    const ToolRun r = run_ecat({"bids", data + "pet2bids_synthetic_16x16x16x4.v", data + "medcon_ecat7_int16.v",
                                data + "medcon_ecat6_int16.img", data + "tinypet.v", "-o", tmp.file("ds"),
                                "--dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("pet2bids_synthetic_16x16x16x4.v -> sub-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("_trc-C11_"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("_trc-FDG_"), std::string::npos) << r.out;
    // The header's own word must not pass through as a label with a capital, or one missing tracer
    // would appear under two names.
    EXPECT_EQ(r.out.find("_trc-Unknown_"), std::string::npos) << r.out;
    std::size_t unknown = 0;
    for (std::size_t at = r.out.find("_trc-unknown_"); at != std::string::npos;
         at = r.out.find("_trc-unknown_", at + 1))
        ++unknown;
    // Two of the four scans name neither tracer nor isotope; the others give C11 and FDG.
    EXPECT_EQ(unknown, 2u) << r.out;
}

// A run stopped mid-way leaves complete files only, and the next finishes.
TEST(EcatBids, InterruptedRunIsCompletedByTheNext) {
#if !ECAT_TOOL_HAVE_NIFTI
    GTEST_SKIP() << "built without libniftiio";
#endif
    ecatio_test::TempDir tmp;
    const std::string src = tmp.file("src"), ds = tmp.file("ds");
    ecatio_test::run_command("mkdir -p " + shell_quote(src));
    for (int i = 0; i < 8; ++i) {
        // Each scan has its own patient and day, so the eight never share a folder and none needs
        // a run number.
        Study s{"P" + std::to_string(i), "N", "FDG", "F-18", utc(2020, 1, 1 + i, 8, 0), 6, 2, ""};
        // Six frames of 64 by 64 by 32 voxels each, much larger than the default, so that the
        // conversion lasts long enough to be stopped on its way.
        s.size = 64;
        write_study(src + "/s" + std::to_string(i) + ".v", s);
    }
    // The shell starts the tool in the background and prints its process ID. The tool's output has
    // to be redirected, or it would mix with that number and hold the pipe open until the tool
    // ends.
    const std::string cmd = shell_quote(ECAT_TOOL_PATH) + " bids " + shell_quote(src) + " -o " + shell_quote(ds) +
                            " --jobs 2 >/dev/null 2>&1 & echo $!";
    const int pid = std::atoi(ecatio_test::run_command(cmd).c_str());
    // Without this check a failed start would give 0, and kill(0, SIGTERM) signals the whole
    // process group, the test itself included.
    ASSERT_GT(pid, 0);
    // Stopped once the first scan is in place.
    for (int i = 0; i < 2000 && tree(ds).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGTERM);
    // Signal 0 only asks whether the process still exists. The tool was started by a shell and is
    // no child of the test, so waitpid cannot be used. The wait gives up after about 2000 * 5 ms =
    // 10 seconds.
    for (int i = 0; i < 2000 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Hidden files outside the state folder would be leftovers of the stopped run. .bidsignore is
    // the one hidden file that belongs to the dataset.
    const auto partial = ecatio_test::run_command(
        "cd " + shell_quote(ds) + " && find . -name '.*' -type f ! -path './.ecatio/*' ! -name .bidsignore");
    EXPECT_EQ(partial, "");
    int done_before = 0;
    // The length is tested first because size() - 7 is unsigned and would wrap round for a shorter
    // name.
    auto is_nifti = [](const std::string &f) { return f.size() > 7 && f.compare(f.size() - 7, 7, ".nii.gz") == 0; };
    for (const auto &f : tree(ds)) done_before += is_nifti(f);
    // If all eight scans were done before the signal came, nothing was interrupted, and the test
    // must not pass as if it had been.
    EXPECT_LT(done_before, 8);

    const ToolRun r = run_ecat({"bids", src, "-o", ds});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 tests for a prefix. The count is 8 of 8 although this run converted
    // only the rest, so the scans finished before the stop are included.
    EXPECT_EQ(r.out.rfind("ecat bids: 8 of 8 scans in " + ds + " (", 0), 0u) << r.out;
    int done = 0;
    for (const auto &f : tree(ds)) done += is_nifti(f);
    EXPECT_EQ(done, 8);
}

// The Dask entry runs the same plan and the same tasks: the same dataset,
// byte for byte.
TEST(EcatBids, DaskEntryMakesTheSameDataset) {
#if !ECAT_TOOL_HAVE_NIFTI
    GTEST_SKIP() << "built without libniftiio";
#endif
    const std::string package = std::string(ECATIO_TEST_BINARY_DIR) + "/../python";
    if (!ecatio_test::file_exists(package + "/ecatio/bids.py")) GTEST_SKIP() << "the Python package is not built";
    int status = 0;
    // Only tries the import; its exit status tells whether the scheduler is there, and the output
    // is not wanted.
    ecatio_test::run_command(std::string(ecatio_test::peer_python()) + " -c 'import distributed' 2>/dev/null", &status);
    if (status != 0) ECATIO_PEER_MISSING("python3-distributed is not installed");
    Archive a;
    const std::string one = a.tmp.file("one"), two = a.tmp.file("two");
    const ToolRun r = run_ecat(with({"bids", a.root, "-o", one, "--jobs", "2"}, a.meta_options()));
    // Status 3 and not 0, because the archive holds the damaged file; the Dask run must end in the
    // same way.
    ASSERT_EQ(r.status, 3) << r.err;
    // PYTHONPATH points at the built package, and --ecat names the tool under test, so an
    // installed copy of either is not picked up by chance.
    std::string cmd = "cd " + shell_quote(a.tmp.path()) + " && PYTHONPATH=" + shell_quote(package) + " " +
                      ecatio_test::peer_python() + " -m ecatio.bids " + shell_quote(a.root) + " -o " +
                      shell_quote(two) + " --workers 2 --ecat " + shell_quote(ECAT_TOOL_PATH);
    for (const std::string &o : a.meta_options()) cmd += " " + shell_quote(o);
    const std::string said = ecatio_test::run_command(cmd + " 2>" + shell_quote(a.tmp.file("dask.err")), &status);
    EXPECT_EQ(WEXITSTATUS(status), 3) << said << text_of(a.tmp.file("dask.err"));
    EXPECT_NE(said.find("ecat bids: 5 of 6 scans in " + two + ", 1 failed"), std::string::npos) << said;
    const auto files = tree(one);
    // Has to be fatal: the loop below goes by the first list and would miss a file that only the
    // second dataset holds.
    ASSERT_EQ(files, tree(two));
    // Equal bytes mean that nothing particular to one run, such as the name of its output folder,
    // may get into a file. The state folder is not compared, since tree() leaves it out.
    for (const std::string &f : files)
        EXPECT_TRUE(ecatio_test::read_bytes(one + "/" + f) == ecatio_test::read_bytes(two + "/" + f)) << f;
    EXPECT_EQ(text_of(one + ".key.tsv"), text_of(two + ".key.tsv"));
}
