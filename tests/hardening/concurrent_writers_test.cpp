// Writers that meet on one file: two handles of one process, and processes
// appending at the same time while another reads. Every matrix reported
// written is found, with its own blocks and its own values, and a reader
// never gets a matrix whose data is not there yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ecatio.h"
#include "hardening/sample_files.h"
#include "support/test_support.h"

namespace {

using namespace ecatio_samples;
using ecatio_test::TempDir;

constexpr int kSide = 8, kPlanes = 2;
constexpr std::size_t kValues = static_cast<std::size_t>(kSide) * kSide * kPlanes;

int frame_matnum(int frame) { return mat_numcod(frame, 1, 1, 0, 0); }

bool write_frame(ecat_matrix_file *m, int frame, int v) {
    ecat_image_subheader ih = image_subheader(kSide, kSide, kPlanes);
    std::vector<float> data(kValues);
    for (std::size_t i = 0; i < kValues; ++i) data[i] = sample_value(i, v);
    return Write_Image_Ecat7(m, &ih, data.data(), frame_matnum(frame)) == static_cast<int>(kValues);
}

// The values of frame as the file holds them: -1 when it does not read,
// else the v whose sample values it holds (or -2 for values of none).
int values_of(ecat_matrix_file *m, int frame, int candidates) {
    ecat_image_subheader ih{};
    std::vector<float> got(kValues);
    if (Read_Image_Ecat7(m, &ih, got.data(), frame_matnum(frame)) != static_cast<int>(kValues)) return -1;
    for (int v = 0; v < candidates; ++v) {
        bool same = true;
        for (std::size_t i = 0; i < kValues && same; ++i) same = got[i] == sample_value(i, v);
        if (same) return v;
    }
    return -2;
}

bool create_empty(const std::string &path) {
    ecat_main_header mh = main_header(7);
    ecat_matrix_file *m = matrix_create(path.c_str(), 2, &mh);
    return m != nullptr && matrix_close(m) == 0;
}

class LockWait {
  public:
    explicit LockWait(const char *ms) { setenv("ECATIO_LOCK_WAIT_MS", ms, 1); }
    ~LockWait() { unsetenv("ECATIO_LOCK_WAIT_MS"); }
};

TEST(ConcurrentWriters, ASecondWriterWaitsThenIsRefused) {
    TempDir dir;
    const std::string path = dir.file("held.v");
    ASSERT_TRUE(create_empty(path));
    LockWait wait("50");
    ecat_matrix_file *a = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(a, nullptr);
    ecat_matrix_file *b = nullptr;
    const std::string out = ecatio_test::capture_stdout([&] { b = matrix_open(path.c_str(), 3, 0); });
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(out, "matrix_open : " + path + " is being written through another handle; not opened for writing\n");
    // Readers are not held up.
    ecat_matrix_file *r = matrix_open(path.c_str(), 1, 0);
    EXPECT_NE(r, nullptr);
    if (r != nullptr) matrix_close(r);
    ASSERT_EQ(matrix_close(a), 0);
    b = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(b, nullptr);
    matrix_close(b);
}

// Without the lock (a file system that has none), a handle whose directory
// is stale must not report a matrix written that readers never find.
TEST(ConcurrentWriters, AStaleHandleDoesNotWriteAMatrixTwice) {
    TempDir dir;
    const std::string path = dir.file("stale.v");
    ASSERT_TRUE(create_empty(path));
    ecat_matrix_file *a = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(flock(fileno(a->fptr), LOCK_UN), 0);
    ecat_matrix_file *b = matrix_open(path.c_str(), 3, 0);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(write_frame(b, 1, 1));
    ASSERT_EQ(matrix_close(b), 0);
    bool written = true;
    ecatio_test::capture_stdout([&] { written = write_frame(a, 1, 2); });
    ASSERT_EQ(matrix_close(a), 0);

    ecat_matrix_file *r = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(r, nullptr);
    const int found = values_of(r, 1, 3);
    EXPECT_EQ(r->dirlist->nmats, 1);
    matrix_close(r);
    EXPECT_EQ(found, written ? 2 : 1) << "the write reported " << (written ? "success" : "failure");
    EXPECT_FALSE(written) << "the stale handle did not see frame 1";
}

// Runs body in a child; its exit status is what body returns.
template <typename F>
pid_t spawn(F body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int exit_status(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

TEST(ConcurrentWriters, TwoProcessesAppendingWhileAThirdReads) {
    constexpr int kEach = 60;
    TempDir dir;
    const std::string path = dir.file("shared.v");
    ASSERT_TRUE(create_empty(path));
    const std::string done = dir.file("done");
    EcatSetMessageSink([](void *, int, const char *) {}, nullptr);

    // Writer w appends frames w * kEach + 1 .. (w + 1) * kEach, one handle
    // per frame, frame f holding the sample values of f; it exits with the
    // number of appends that failed.
    auto writer = [&](int w) {
        return spawn([&, w] {
            int failed = 0;
            for (int k = 0; k < kEach; ++k) {
                const int frame = w * kEach + k + 1;
                ecat_matrix_file *m = matrix_open(path.c_str(), 3, 0);
                if (m == nullptr || !write_frame(m, frame, frame)) ++failed;
                if (m != nullptr && matrix_close(m) != 0) ++failed;
            }
            return failed;
        });
    };
    // The reader reads every matrix it finds until the writers are done; it
    // exits with the number of matrices that read wrong.
    const pid_t reader = spawn([&] {
        int wrong = 0;
        for (int pass = 0; pass < 100000 && access(done.c_str(), F_OK) != 0; ++pass) {
            ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
            if (m == nullptr) continue;
            for (ecat_dir_node *n = m->dirlist->first; n != nullptr; n = n->next) {
                ecat_matrix_address a{};
                mat_numdoc(n->matnum, &a);
                if (values_of(m, a.frame, 2 * kEach + 1) != a.frame) ++wrong;
            }
            matrix_close(m);
        }
        return std::min(wrong, 100);
    });
    const pid_t w0 = writer(0), w1 = writer(1);
    EXPECT_EQ(exit_status(w0), 0) << "appends of the first writer failed";
    EXPECT_EQ(exit_status(w1), 0) << "appends of the second writer failed";
    ecatio_test::write_bytes(done, {});
    EXPECT_EQ(exit_status(reader), 0) << "the reader got matrices that were not written yet";
    EcatSetMessageSink(nullptr, nullptr);

    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    ASSERT_NE(m, nullptr);
    std::set<int> frames, starts;
    for (ecat_dir_node *n = m->dirlist->first; n != nullptr; n = n->next) {
        ecat_matrix_address a{};
        mat_numdoc(n->matnum, &a);
        frames.insert(a.frame);
        EXPECT_TRUE(starts.insert(n->strtblk).second) << "two matrices start at block " << n->strtblk;
    }
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(2 * kEach));
    for (int f : frames) EXPECT_EQ(values_of(m, f, 2 * kEach + 1), f) << "frame " << f;
    matrix_close(m);
}

}  // namespace
