// The library keeps no state between calls, so calls on different files may
// run at once. Eight threads each write, reopen, read and close their own
// image, sinogram and attenuation files many times and check every value;
// scripts/ci-tsan runs this under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ecatio.h"
#include "hardening/sample_files.h"
#include "support/test_support.h"

namespace {

using namespace ecatio_samples;

// Runs the image, sinogram and attenuation round trips from several threads at once, 96 times each
// (8 threads by 12 rounds). Each thread works on paths of its own, and the rounds report
// mismatches to one shared, locked collector instead of asserting. Standard output is redirected
// before the threads start and restored after they are joined, and only then is the collector
// read.
constexpr int kThreads = 8;
constexpr int kRounds = 12;

// The one object all the threads write to. Adding takes the mutex, but the two accessors do not,
// so they are for use after the threads have been joined.
class Failures {
  public:
    void add(int thread, int round, const std::string &what) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The length is tested before appending, so the text can pass 4000 characters by one
        // message. Later failures are still counted, which keeps the final check correct when
        // their text is dropped.
        if (text_.size() < 4000)
            text_ += "thread " + std::to_string(thread) + " round " + std::to_string(round) + ": " + what + "\n";
        ++count_;
    }
    int count() const { return count_; }
    const std::string &text() const { return text_; }

  private:
    std::mutex mutex_;
    std::string text_;
    int count_ = 0;
};

// The library reports failures on standard output; eight threads of chatter
// would drown the test log, so it goes to /dev/null while they run.
class QuietStdout {
  public:
    QuietStdout() {
        // Text already buffered must leave before the descriptor changes, or it would end up in
        // /dev/null.
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            // Descriptor 1 now refers to /dev/null by itself, so the extra descriptor can be
            // closed. If the open failed, output simply stays where it was.
            dup2(null_fd, STDOUT_FILENO);
            close(null_fd);
        }
    }
    ~QuietStdout() {
        // Whatever is still buffered belongs to the quiet period; flushing after the restore would
        // put it in the test log.
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }

  private:
    int saved_ = -1;
};

void image_round(const std::string &path, int thread, int round, Failures &fail) {
    ImageSpec shape;
    shape.x = 8 + thread;  // every thread its own geometry, so crossed data cannot pass
    // Thread 2 in round 4 gets 10 x 6 x 3 values, 180 per volume, ungated because 2 + 4 is even.
    shape.y = 5 + round % 3;
    shape.z = 3;
    shape.t = 2;
    shape.gated = (thread + round) % 2 == 1;
    if (!write_image_file(path, shape)) return fail.add(thread, round, "image file not written");
    uei *u = EcatOpen(path.c_str(), "r");
    if (u == nullptr) return fail.add(thread, round, "EcatOpen failed");
    if (u->size.x != shape.x || u->size.y != shape.y || u->size.z != shape.z || u->size.t != shape.t ||
        u->gated != (shape.gated ? 1 : 0))
        fail.add(thread, round, "image record does not describe the file");
    const std::size_t n = static_cast<std::size_t>(shape.x) * shape.y * shape.z;
    // Bounded by the record's frame count too, so a record that reports too few frames is not
    // asked for a volume beyond them.
    for (int v = 0; v < shape.t && v < u->size.t; ++v) {
        short *s = EcatReadVolume_S16(u, v);
        if (s == nullptr) {
            fail.add(thread, round, "EcatReadVolume_S16 failed");
            continue;
        }
        for (std::size_t i = 0; i < n; ++i)
            if (s[i] != sample_value(i, v)) {
                fail.add(thread, round, "16-bit volume differs");
                // One report per volume is enough; a wrong volume would otherwise add a line for
                // every value.
                break;
            }
        std::free(s);
        float *f = EcatReadVolume_FLOAT(u, v);
        if (f == nullptr) {
            fail.add(thread, round, "EcatReadVolume_FLOAT failed");
            continue;
        }
        // Compared exactly: the expected value is the stored sample times the volume's scale.
        for (std::size_t i = 0; i < n; ++i)
            if (f[i] != sample_value(i, v) * sample_scale(shape, v)) {
                fail.add(thread, round, "float volume differs");
                break;
            }
        std::free(f);
    }
    if (EcatClose(u) != 1) fail.add(thread, round, "EcatClose failed");
}

void sino_round(const std::string &path, int thread, int round, Failures &fail) {
    SinoSpec shape;
    shape.r = 5 + thread;
    shape.a = 4;
    shape.frames = 2;
    // Even rounds store shorts and odd rounds floats, at the same path.
    shape.floats = round % 2 == 1;
    if (!write_sino_file(path, shape)) return fail.add(thread, round, "sinogram file not written");
    uesi *u = EcatSinoOpen(path.c_str(), "r");
    if (u == nullptr) return fail.add(thread, round, "EcatSinoOpen failed");
    if (u->num_r_elements != shape.r) fail.add(thread, round, "sinogram record does not describe the file");
    for (int frame = 0; frame < shape.frames; ++frame) {
        for (int seg : segments_of(shape.planes)) {
            // The expected values are shorts for both kinds of file; a float holds every short
            // exactly, so the float comparison needs no tolerance.
            const std::vector<short> want = sino_segment_data(shape, seg, frame);
            if (shape.floats) {
                // Frames are numbered from 1 here, while the sample data counts them from 0.
                float *got = EcatSinoRead_FLOAT(u, seg, 0, 1, frame + 1);
                if (got == nullptr) {
                    fail.add(thread, round, "EcatSinoRead_FLOAT failed");
                    continue;
                }
                for (std::size_t i = 0; i < want.size(); ++i)
                    if (got[i] != want[i]) {
                        fail.add(thread, round, "float segment differs");
                        break;
                    }
                std::free(got);
            } else {
                short *got = EcatSinoRead_S16(u, seg, 0, 1, frame + 1);
                if (got == nullptr) {
                    fail.add(thread, round, "EcatSinoRead_S16 failed");
                    continue;
                }
                if (!std::equal(want.begin(), want.end(), got)) fail.add(thread, round, "16-bit segment differs");
                std::free(got);
            }
        }
    }
    EcatSinoClose(u);
}

void atten_round(const std::string &path, int thread, int round, Failures &fail) {
    const int r = 3 + thread;
    const std::vector<short> planes = {3, 4, 2};
    if (!write_atten_file(path, r, 4, planes)) return fail.add(thread, round, "attenuation file not written");
    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    if (m == nullptr) return fail.add(thread, round, "matrix_open failed");
    // Segment 0 holds only the first plane group: for thread 2, 5 x 4 x 3 = 60 values.
    const std::size_t seg0 = static_cast<std::size_t>(r) * 4 * planes[0];
    std::vector<float> got(seg0);
    ecat_attn_subheader ah{};
    // The count must match exactly, because the loop below checks all of the buffer.
    if (Read_Atten_Ecat7(m, &ah, got.data(), mat_numcod(1, 1, 1, 0, 0), 0) != static_cast<int>(seg0)) {
        fail.add(thread, round, "Read_Atten_Ecat7 failed");
    } else {
        for (std::size_t i = 0; i < seg0; ++i)
            if (got[i] != atten_value(i)) {
                fail.add(thread, round, "attenuation segment differs");
                break;
            }
    }
    matrix_close(m);
}

TEST(Threads, EightThreadsEachWithItsOwnFiles) {
    ecatio_test::TempDir dir;
    Failures fail;
    {
        // Declared before the thread vector in an inner scope, so output is back in place before
        // the expectation prints.
        QuietStdout quiet;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The index is copied because the loop goes on changing it; the directory and the
            // collector are shared by reference and outlive the join.
            threads.emplace_back([&, t] {
                const std::string base = dir.file("t" + std::to_string(t));
                for (int round = 0; round < kRounds; ++round) {
                    image_round(base + ".v", t, round, fail);
                    sino_round(base + ".s", t, round, fail);
                    atten_round(base + ".a", t, round, fail);
                }
            });
        }
        for (auto &th : threads) th.join();
    }
    EXPECT_EQ(fail.count(), 0) << fail.text();
}

}  // namespace
