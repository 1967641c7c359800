// Damaged files through every reader: the record readers (EcatOpen and the
// volume reads, EcatSinoOpen and the segment reads) and the toolbox readers
// over every matrix, as the fuzz drivers call them. Each file runs in a child
// process, so that a crash, a sanitizer report (run under ASan/UBSan in CI)
// or a hang fails its own row; outside the sanitizers the child also counts
// the heap, and no file may make the readers hold much more memory than the
// file itself is large.
//
// Every cut at a 512-byte block boundary and every damage of
// hardening/damages.h is applied to small valid files of every kind, written
// byte by byte and by the library's own writers, and to the real files at
// hand.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ecatio.h"
#include "hardening/child_process.h"
#include "hardening/damages.h"
#include "hardening/drivers.h"
#include "hardening/heap_watch.h"
#include "hardening/raw_ecat.h"
#include "hardening/sample_files.h"
#include "support/test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define DAMAGED_FILES_LEAK_CHECK 1
#endif
#endif

namespace {

using ecatio_raw::block_bytes;
using ecatio_raw::Bytes;

// Live heap the readers may hold beyond the file's own size: the output
// arrays of a volume read (16-bit and float copies of at most the file's
// values), the drivers' output array and the toolbox's working run come to a
// few times the file; the rest is headers, directory lists and stdio buffers.
constexpr std::size_t kHeapPerFileByte = 8;
constexpr std::size_t kHeapAllowance = 1u << 20;

struct Sample {
    std::string name;
    Bytes bytes;
};

using ecatio_damages::damages;
using ecatio_damages::NamedDamage;

// Small valid files of every kind, and the real files at hand.
std::vector<Sample> samples(const ecatio_test::TempDir &dir) {
    using namespace ecatio_raw;
    std::vector<Sample> out = {
        {"raw volume", volume_file().bytes},           {"raw plane-per-matrix image", plane_file().bytes},
        {"raw two-bed volume", multibed_file().bytes}, {"raw two-frame sinogram", sino_file(5, 4, {3, 4, 2}, 2).bytes},
        {"raw attenuation", atten_file().bytes},
    };
    const auto written = [&](const char *name, const std::function<bool(const std::string &)> &write) {
        const std::string path = dir.file(name);
        bool ok = false;
        ecatio_test::capture_stdout([&] { ok = write(path); });
        if (ok) out.push_back({std::string("written ") + name, ecatio_test::read_bytes(path)});
        return ok;
    };
    using namespace ecatio_samples;
    EXPECT_TRUE(written("frames.v", [](const std::string &p) { return write_image_file(p); }));
    EXPECT_TRUE(written("sino.s", [](const std::string &p) { return write_sino_file(p); }));
    EXPECT_TRUE(written("atten.a", [](const std::string &p) { return write_atten_file(p); }));
    const std::pair<const char *, std::string> real[] = {
        {"PET2BIDS's synthetic file", ecatio_test::data_file("pet2bids_synthetic_16x16x16x4.v")},
        {"nibabel's tinypet.v", ecatio_test::tinypet_path()},
    };
    for (const auto &[what, path] : real) {
        if (!path.empty())
            out.push_back({path, ecatio_test::read_bytes(path)});
        else if (ecatio_test::peers_required())
            ADD_FAILURE() << what << " is missing";
    }
    return out;
}

void discard(void *, int, const char *) {}

// Runs every reader over the file in a child; the child's exit status says
// whether the heap stayed within bounds (1 when not; its output says by how
// much) and, under ASan, whether the readers leaked (2), which the child's
// quick exit would otherwise hide.
ecatio_child::Result run_readers(const std::string &path, std::size_t file_bytes) {
    return ecatio_child::run([&] {
        alarm(60);  // a walk that never ends kills the child instead of hanging the test
        EcatSetMessageSink(discard, nullptr);
        heap_watch::start();
        ecatio_drivers::exercise_image_file(path.c_str());
        ecatio_drivers::exercise_sino_file(path.c_str());
        ecatio_drivers::exercise_matrix_file(path.c_str(), file_bytes);
        heap_watch::stop();
        const std::size_t peak = heap_watch::peak_growth();
        if (peak > kHeapPerFileByte * file_bytes + kHeapAllowance) {
            std::printf("peak heap %zu bytes for a file of %zu bytes\n", peak, file_bytes);
            return 1;
        }
#ifdef DAMAGED_FILES_LEAK_CHECK
        if (__lsan_do_recoverable_leak_check() != 0) return 2;
#endif
        return 0;
    });
}

void expect_clean(const std::string &what, const std::string &path, const Bytes &bytes) {
    ecatio_test::write_bytes(path, bytes);
    const ecatio_child::Result r = run_readers(path, bytes.size());
    EXPECT_TRUE(r.exited && r.status == 0)
        << what << ": " << (r.exited ? "exit status " + std::to_string(r.status) : "signal " + std::to_string(r.signal))
        << "\n"
        << r.output;
}

// The sample as it is, every cut of it at a block boundary, and every damage.
void expect_every_variant_clean(const Sample &s, const std::string &path) {
    SCOPED_TRACE(s.name);
    ecatio_test::write_bytes(path, s.bytes);
    ecat_matrix_file *sound = matrix_open(path.c_str(), 1, 0);
    EXPECT_NE(sound, nullptr) << "the undamaged sample must open";
    if (sound != nullptr) matrix_close(sound);
    expect_clean("as it is", path, s.bytes);
    for (std::size_t cut = 0; cut < s.bytes.size(); cut += block_bytes)
        expect_clean("cut at " + std::to_string(cut), path, Bytes(s.bytes.begin(), s.bytes.begin() + cut));
    for (const NamedDamage &d : damages()) {
        Bytes b = s.bytes;
        d.apply(b);
        expect_clean(d.name, path, b);
    }
}

TEST(DamagedFiles, EveryReaderFailsCleanlyWithinBoundedMemory) {
    ecatio_test::TempDir dir;
    for (const Sample &s : samples(dir)) expect_every_variant_clean(s, dir.file("damaged.v"));
}

// Files of another writer: the ECAT 7 and ECAT 6 files medcon makes from a
// two-frame NIfTI volume.
TEST(DamagedFiles, MedconFilesToo) {
    ECATIO_REQUIRE_NIBABEL();
    ECATIO_REQUIRE_MEDCON();
    ecatio_test::TempDir dir;
    int status = 0;
    ecatio_test::run_python(
        "import nibabel as nib, numpy as np\n"
        "v = (np.arange(6 * 5 * 4 * 2) % 700 - 300).astype(np.int16).reshape(6, 5, 4, 2)\n"
        "nib.save(nib.Nifti1Image(v, np.diag([2.0, 2.0, 3.0, 1.0])), '" +
            dir.file("in.nii") + "')\n",
        &status);
    ASSERT_EQ(status, 0) << "nibabel could not write the NIfTI";
    for (const char *format : {"ecat7", "ecat6"}) {
        const std::string out = std::string("out-") + format;
        ecatio_test::run_command(
            "cd '" + dir.path() + "' && medcon -n -f in.nii -c " + format + " -o " + out + " >/dev/null 2>&1", &status);
        const std::string path = dir.file(out + (std::string(format) == "ecat7" ? ".v" : ".img"));
        ASSERT_TRUE(ecatio_test::file_exists(path)) << "medcon wrote no " << path;
        expect_every_variant_clean({std::string("medcon ") + format, ecatio_test::read_bytes(path)},
                                   dir.file("damaged.v"));
    }
}

// The count above means something only if a reader that does hold memory
// for a header's claim is caught: here the claim is made by hand.
TEST(DamagedFiles, TheHeapWatchSeesAClaimedBlock) {
    if (!heap_watch::available()) GTEST_SKIP() << "the sanitizer's allocator cannot be watched";
    heap_watch::start();
    void *volatile p = std::calloc(1, 64u << 20);
    heap_watch::stop();
    std::free(p);
    EXPECT_GE(heap_watch::peak_growth(), 64u << 20);
}

}  // namespace
