// Damaged files through every writer: open for update, rewrite, append, and
// the record writers (tests/hardening/update_drivers.h), under ASan/UBSan in
// scripts/test. No crash, no sanitizer report, and the driver's two promises
// hold: a file that opened still opens, and it grows by no more than the
// successful writes explain.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "hardening/raw_ecat.h"
#include "hardening/sample_files.h"
#include "hardening/update_drivers.h"
#include "support/test_support.h"

namespace {

using ecatio_raw::Bytes;
using ecatio_raw::get32;
using ecatio_raw::put16;
using ecatio_raw::put32;
using ecatio_test::TempDir;

std::size_t entry_word(int i, int w) { return 512 + 16 * static_cast<std::size_t>(i + 1) + 4 * w; }
std::size_t header_of(const Bytes &b, int i) { return 512 * static_cast<std::size_t>(get32(b, entry_word(i, 1)) - 1); }

struct Damage {
    const char *name;
    std::function<bool(Bytes &)> apply;  // false: does not apply to this file
};

// Changes that a damaged or hostile file shows to the update paths.
const Damage kDamage[] = {
    {"directory loops on a second block",
     [](Bytes &b) {
         const int blk = static_cast<int>(b.size() / 512) + 1;
         b.resize(512 * static_cast<std::size_t>(blk), 0);
         put32(b, 512 * static_cast<std::size_t>(blk - 1) + 4, blk);
         put32(b, 512 + 4, blk);
         return true;
     }},
    {"directory count above 31", [](Bytes &b) { return put32(b, 512 + 12, 32), true; }},
    {"directory link into the main header", [](Bytes &b) { return put32(b, 512 + 4, 1), true; }},
    {"matrix on the main header", [](Bytes &b) { return put32(b, entry_word(0, 1), 1), true; }},
    {"matrix on the directory", [](Bytes &b) { return put32(b, entry_word(0, 1), 2), true; }},
    {"matrix over the next one",
     [](Bytes &b) {
         if (get32(b, entry_word(1, 0)) == 0) return false;
         put32(b, entry_word(0, 2), get32(b, entry_word(1, 1)) + 2);
         return true;
     }},
    {"first matrix claims blocks far past the end", [](Bytes &b) { return put32(b, entry_word(0, 2), 0x7FFFFF00), true; }},
    {"last matrix claims blocks far past the end",
     [](Bytes &b) {
         int last = 0;
         while (last < 30 && get32(b, entry_word(last + 1, 0)) != 0) ++last;
         put32(b, entry_word(last, 2), 1000000000);
         return true;
     }},
    {"segment counts beyond 32 bits",
     [](Bytes &b) {
         const std::size_t h = header_of(b, 0);
         put16(b, h + ecatio_raw::sh::num_r_elements, 32767);
         put16(b, h + ecatio_raw::sh::num_angles, 32767);
         put16(b, h + ecatio_raw::sh::num_z_elements + 2, 32767);
         return true;
     }},
    {"later matrix larger than the first",
     [](Bytes &b) {
         if (get32(b, entry_word(1, 0)) == 0) return false;
         const std::size_t h = header_of(b, 1);
         put16(b, h + ecatio_raw::sh::num_r_elements, 64);
         put16(b, h + ecatio_raw::ih::x_dimension, 64);
         return true;
     }},
};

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
    ecatio_test::capture_stdout([&] {
        ecatio_test::capture_stderr([&] { broken = ecatio_drivers::exercise_update(path.c_str()); });
    });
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

        for (const Damage &d : kDamage) {
            Bytes b = bytes;
            if (!d.apply(b)) continue;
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
    if (tinypet.empty()) {
        if (peers_required()) FAIL() << "nibabel's tinypet.v is required";
        GTEST_SKIP() << "nibabel's tinypet.v is not installed";
    }
    TempDir dir;
    const std::string path = dir.file("tinypet.v");
    ecatio_test::write_bytes(path, ecatio_test::read_bytes(tinypet));
    EXPECT_EQ(run_update(path), "");
    EXPECT_LT(ecatio_drivers::bytes_of(path.c_str()), 64 * 1024);
}

}  // namespace
