// Inputs that once made a fuzz target fail, run through the same drivers as
// the targets (under ASan/UBSan in CI). Each file in tests/hardening/cases/
// goes through every driver, whatever target found it. The seed files
// go through them too, so the drivers themselves stay sound.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
#include <vector>

#include "hardening/drivers.h"
#include "hardening/sample_files.h"
#include "hardening/update_drivers.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> case_files() {
    std::vector<std::string> out;
    const std::string dir = std::string(ECATIO_TEST_SOURCE_DIR) + "/tests/hardening/cases";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

void run_all_drivers(const std::string &path) {
    const std::size_t bytes = ecatio_test::read_bytes(path).size();
    std::string broken;
    ecatio_test::capture_stdout([&] {
        ecatio_test::capture_stderr([&] {
            ecatio_drivers::exercise_image_file(path.c_str());
            ecatio_drivers::exercise_sino_file(path.c_str());
            ecatio_drivers::exercise_matrix_file(path.c_str(), bytes);
        });
    });
    // The update driver writes: it works on a copy, so a kept input stays as
    // it was found.
    ecatio_test::TempDir dir;
    const std::string copy = dir.file("update.v");
    ecatio_test::write_bytes(copy, ecatio_test::read_bytes(path));
    ecatio_test::capture_stdout(
        [&] { ecatio_test::capture_stderr([&] { broken = ecatio_drivers::exercise_update(copy.c_str()); }); });
    EXPECT_EQ(broken, "");
}

TEST(FuzzRegressions, EveryKeptInputRunsCleanly) {
    for (const std::string &path : case_files()) {
        SCOPED_TRACE(path);
        run_all_drivers(path);
    }
}

TEST(FuzzRegressions, DriversRunCleanlyOnTheSeedFiles) {
    using namespace ecatio_samples;
    ecatio_test::TempDir dir;
    std::vector<std::string> files;
    ecatio_test::capture_stdout([&] {
        if (write_image_file(dir.file("frames.v"))) files.push_back(dir.file("frames.v"));
        if (write_multibed_file(dir.file("beds.v"), 4, 3, 5, 0.9f, 0.3f)) files.push_back(dir.file("beds.v"));
        if (write_plane_file(dir.file("planes.v"), 4, 3, 3)) files.push_back(dir.file("planes.v"));
        if (write_sino_file(dir.file("sino.s"))) files.push_back(dir.file("sino.s"));
        if (write_atten_file(dir.file("atten.a"))) files.push_back(dir.file("atten.a"));
    });
    EXPECT_EQ(files.size(), 5u) << "a seed writer failed";
    for (const std::string &path : files) {
        SCOPED_TRACE(path);
        run_all_drivers(path);
    }
}

}  // namespace
