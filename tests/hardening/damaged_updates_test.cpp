// Damaged files through every writer: open for update, rewrite, append, and
// the record writers (tests/hardening/update_drivers.h), over the damages the
// readers see too (tests/hardening/damages.h), under ASan/UBSan in
// scripts/test. No crash, no sanitizer report, and the driver's two promises
// hold: a file that opened still opens, and no write grows it past where its
// matrix may go.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "hardening/damages.h"
#include "hardening/raw_ecat.h"
#include "hardening/sample_files.h"
#include "hardening/update_drivers.h"
#include "support/test_support.h"

namespace {

using ecatio_raw::Bytes;
using ecatio_test::TempDir;

struct Sample {
    const char *file;
    std::function<bool(const std::string &)> make;
};

std::vector<Sample> samples() {
    using namespace ecatio_samples;
    return {
        {"frames.v", [](const std::string &p) { return write_image_file(p); }},
        {"beds.v", [](const std::string &p) { return write_multibed_file(p, 4, 3, 5, 0.9f, 0.3f); }},
        {"planes.v", [](const std::string &p) { return write_plane_file(p, 4, 3, 3); }},
        {"sino.s", [](const std::string &p) { return write_sino_file(p); }},
        {"atten.a", [](const std::string &p) { return write_atten_file(p); }},
    };
}

std::string run_update(const std::string &path) {
    std::string broken;
    ecatio_test::capture_stdout(
        [&] { ecatio_test::capture_stderr([&] { broken = ecatio_drivers::exercise_update(path.c_str()); }); });
    return broken;
}

TEST(DamagedUpdates, EveryWriterOnEveryDamage) {
    TempDir dir;
    for (const Sample &s : samples()) {
        const std::string original = dir.file(std::string("original-") + s.file);
        bool made = false;
        ecatio_test::capture_stdout([&] { made = s.make(original); });
        ASSERT_TRUE(made) << s.file;
        const Bytes bytes = ecatio_test::read_bytes(original);
        const std::string path = dir.file(s.file);

        // The sound file first: every update path keeps it sound.
        ecatio_test::write_bytes(path, bytes);
        EXPECT_EQ(run_update(path), "") << s.file << " as written";

        for (const ecatio_damages::NamedDamage &d : ecatio_damages::damages()) {
            Bytes b = bytes;
            d.apply(b);
            ecatio_test::write_bytes(path, b);
            alarm(60);  // a directory walk that never ends fails instead of hanging
            EXPECT_EQ(run_update(path), "") << s.file << ", " << d.name;
            alarm(0);
        }
        // Every cut at a block boundary, and one inside the last block.
        for (std::size_t cut = 0; cut < bytes.size(); cut += 512) {
            for (std::size_t at : {cut, cut + 100}) {
                if (at >= bytes.size()) continue;
                ecatio_test::write_bytes(path, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(at)));
                EXPECT_EQ(run_update(path), "") << s.file << " cut at " << at;
            }
        }
    }
}

// nibabel's scanner file, whose only matrix claims blocks far past its end.
TEST(DamagedUpdates, ScannerFile) {
    const std::string tinypet = ecatio_test::tinypet_path();
    TempDir dir;
    const std::string path = dir.file("tinypet.v");
    ecatio_test::write_bytes(path, ecatio_test::read_bytes(tinypet));
    EXPECT_EQ(run_update(path), "");
    EXPECT_LT(ecatio_drivers::bytes_of(path.c_str()), 64 * 1024);
}

}  // namespace
