// Shared helpers of the test programs: scratch directories, captured output,
// whole-file bytes and the independent ECAT readers we compare against.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ecatio_test {

// A fresh directory under the build tree, removed with its contents at scope end.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = std::string(ECATIO_TEST_BINARY_DIR) + "/scratch-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) std::abort();
        path_ = buf.data();
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Everything f printed on standard output.
template <typename F>
std::string capture_stdout(F &&f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

template <typename F>
std::string capture_stderr(F &&f) {
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

inline std::vector<unsigned char> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// s as one word of a shell command, whatever it holds.
inline std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Output of a shell command, and its exit status through *status.
inline std::string run_command(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// The interpreter CMake found (-DPython3_EXECUTABLE names another): the one
// with nibabel, numpy and pytest.
// A test program built without it would quietly run another python3, and
// skip every test that needs nibabel.
#ifndef ECATIO_TEST_PYTHON
#error "the test's CMake target must define ECATIO_TEST_PYTHON (the interpreter CMake found)"
#endif
inline const char *peer_python() { return *ECATIO_TEST_PYTHON != '\0' ? ECATIO_TEST_PYTHON : "python3"; }

inline bool have_nibabel() {
    int status = 0;
    run_command(std::string(peer_python()) + " -c 'import nibabel' 2>/dev/null", &status);
    return status == 0;
}

inline bool have_medcon() {
    int status = 0;
    run_command("command -v medcon >/dev/null 2>&1", &status);
    return status == 0;
}

// Run a python script (given as text) with the peer python; returns stdout.
inline std::string run_python(const std::string &script, int *status = nullptr) {
    char tmpl[] = "/tmp/ecatio-py-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        if (status) *status = -1;
        return std::string();
    }
    ssize_t w = write(fd, script.data(), script.size());
    close(fd);
    std::string out;
    if (w == static_cast<ssize_t>(script.size()))
        out = run_command(std::string(peer_python()) + " " + tmpl, status);
    else if (status)
        *status = -1;
    unlink(tmpl);
    return out;
}

// A real file that nobody here wrote, from tests/data (its README says where
// each came from).
inline std::string data_file(const std::string &name) {
    return std::string(ECATIO_TEST_SOURCE_DIR) + "/tests/data/" + name;
}

// nibabel's own test file, a scanner's 10x10x3 volume.
inline std::string tinypet_path() { return data_file("tinypet.v"); }

}  // namespace ecatio_test

// Tests against the peers skip when a peer is missing, except where
// ECATIO_REQUIRE_PEERS is set (CI), where a missing peer fails the test.
inline bool peers_required() {
    const char *v = std::getenv("ECATIO_REQUIRE_PEERS");
    return v != nullptr && *v != '\0' && *v != '0';
}
namespace ecatio_test {
using ::peers_required;  // the macros below name it here
}

#define ECATIO_PEER_MISSING(what)                          \
    do {                                                   \
        if (ecatio_test::peers_required()) FAIL() << what; \
        GTEST_SKIP() << what;                              \
    } while (0)

#define ECATIO_REQUIRE_NIBABEL()                                                                       \
    do {                                                                                               \
        if (!ecatio_test::have_nibabel())                                                              \
            ECATIO_PEER_MISSING("python3-nibabel is not installed (apt-get install python3-nibabel)"); \
    } while (0)

#define ECATIO_REQUIRE_MEDCON()                                                                                   \
    do {                                                                                                          \
        if (!ecatio_test::have_medcon()) ECATIO_PEER_MISSING("medcon is not installed (apt-get install medcon)"); \
    } while (0)
