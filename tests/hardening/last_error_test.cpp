// The code a failed call leaves for its caller, next to the message it printed.
#include <gtest/gtest.h>

#include <ecatio.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using ecatio_test::TempDir;

std::string heard;
void hear(void *, int, const char *text) { heard += text; }

// The printed text's first line, as the last error gives it.
std::string first_line(const std::string &s) {
    const auto a = s.find_first_not_of(" \n");
    if (a == std::string::npos) return "";
    const auto e = s.find('\n', a);
    std::string line = s.substr(a, e == std::string::npos ? std::string::npos : e - a);
    return line.substr(0, line.find_last_not_of(' ') + 1);
}

// A copy of a real file with some bytes changed, or cut short.
std::string altered_tinypet(const TempDir &dir, const std::string &name, std::size_t keep,
                            std::function<void(std::vector<unsigned char> &)> edit = nullptr) {
    std::vector<unsigned char> b = ecatio_test::read_bytes(ecatio_test::tinypet_path());
    if (keep < b.size()) b.resize(keep);
    if (edit) edit(b);
    const std::string path = dir.file(name);
    ecatio_test::write_bytes(path, b);
    return path;
}

struct Failure {
    const char *what;
    ecat_error_code code;
    const char *message_has;  // a part of the message that says why
    std::function<bool(const TempDir &)> call;
};

bool opens(const std::string &path) {
    uei *u = EcatOpen(path.c_str(), "r");
    if (u == nullptr) return false;
    const ecat_error_code after_open = EcatLastError();
    EcatClose(u);
    return after_open == ECAT_OK;
}

const Failure failures[] = {
    {"absent file", ECAT_ERROR_OPEN, "No such file", [](const TempDir &d) { return opens(d.file("absent.v")); }},
    {"text file", ECAT_ERROR_NOT_ECAT, "not an ECAT file",
     [](const TempDir &d) {
         ecatio_test::write_bytes(d.file("notes.v"), std::vector<unsigned char>(2048, 'x'));
         return opens(d.file("notes.v"));
     }},
    {"empty file", ECAT_ERROR_NOT_ECAT, "is empty",
     [](const TempDir &d) {
         ecatio_test::write_bytes(d.file("empty.v"), {});
         return opens(d.file("empty.v"));
     }},
    {"cut inside the header", ECAT_ERROR_DAMAGED, "",
     [](const TempDir &d) { return opens(altered_tinypet(d, "a.v", 40)); }},
    {"cut after the directory", ECAT_ERROR_DAMAGED, "subheader",
     [](const TempDir &d) { return opens(altered_tinypet(d, "b.v", 1024)); }},
    {"attenuation file read as an image", ECAT_ERROR_UNSUPPORTED, "not supported",
     [](const TempDir &d) {
         return opens(altered_tinypet(d, "c.v", SIZE_MAX, [](std::vector<unsigned char> &b) {
             b[50] = 0;
             b[51] = 3;
         }));
     }},
    {"image read as a sinogram", ECAT_ERROR_UNSUPPORTED, "not supported",
     [](const TempDir &) {
         uesi *s = EcatSinoOpen(ecatio_test::tinypet_path().c_str(), "r");
         EcatSinoFree(s);
         return s != nullptr;
     }},
    {"volume past the last", ECAT_ERROR_ARGUMENT, "should be smaller than 1",
     [](const TempDir &) {
         uei *u = EcatOpen(ecatio_test::tinypet_path().c_str(), "r");
         short *v = EcatReadVolume_S16(u, 5);
         const ecat_error_code code = EcatLastError();
         std::string text = EcatLastErrorMessage();
         EcatClose(u);
         // The close succeeded and says so; the read's failure was read before it.
         EXPECT_EQ(EcatLastError(), ECAT_OK);
         EXPECT_EQ(code, ECAT_ERROR_ARGUMENT);
         EXPECT_NE(text.find("should be smaller than 1"), std::string::npos) << text;
         std::free(v);
         return v != nullptr;
     }},
    {"file that cannot be created", ECAT_ERROR_OPEN, "cannot create",
     [](const TempDir &d) {
         uei *u = EcatOpen(d.file("no/such/dir/out.v").c_str(), "w");
         if (u == nullptr) return false;
         EcatClose(u);
         return true;
     }},
};

class LastError : public testing::TestWithParam<Failure> {};

TEST_P(LastError, FailureLeavesItsCodeAndThePrintedReason) {
    const Failure &f = GetParam();
    TempDir dir;
    ASSERT_TRUE(opens(ecatio_test::tinypet_path()));  // a success first: nothing stale may remain
    heard.clear();
    EcatSetMessageSink(hear, nullptr);
    const bool ok = f.call(dir);
    EcatSetMessageSink(nullptr, nullptr);
    ASSERT_FALSE(ok);
    if (std::string(f.what) == "volume past the last") return;  // checked inside, before its close
    EXPECT_EQ(EcatLastError(), f.code) << f.what << ": " << EcatLastErrorMessage();
    const std::string message = EcatLastErrorMessage();
    EXPECT_NE(message.find(f.message_has), std::string::npos) << message;
    // Where the library printed a reason, the message is that reason's first line.
    if (!heard.empty()) {
        EXPECT_EQ(message, first_line(heard));
    }
    EXPECT_STRNE(EcatErrorString(EcatLastError()), EcatErrorString(ECAT_OK));
}

INSTANTIATE_TEST_SUITE_P(Cases, LastError, testing::ValuesIn(failures), [](const testing::TestParamInfo<Failure> &i) {
    std::string n = i.param.what;
    for (char &c : n)
        if (c == ' ') c = '_';
    return n;
});

// The close of a written file reads the template's version, which fails for
// a record without one: the close goes on, so the failure is not its result.
TEST(LastErrorScope, RecoveredInnerFailureIsNoFailure) {
    TempDir dir;
    ASSERT_FALSE(opens(dir.file("absent.v")));
    uei *u = EcatOpen(dir.file("out.v").c_str(), "w");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(EcatLastError(), ECAT_OK);
    ASSERT_EQ(EcatClose(u), 1);
    EXPECT_EQ(EcatLastError(), ECAT_OK) << EcatLastErrorMessage();
    EXPECT_STREQ(EcatLastErrorMessage(), "");

    ecat_matrix_file *mf = matrix_open(ecatio_test::tinypet_path().c_str(), 1, 0);
    ASSERT_NE(mf, nullptr);
    ecat_dir_entry e;
    EXPECT_EQ(matrix_find(mf, 12345, &e), -1);
    EXPECT_EQ(EcatLastError(), ECAT_OK);  // absent is an answer
    matrix_close(mf);
}

TEST(LastErrorScope, BelongsToTheCallingThread) {
    TempDir dir;
    ASSERT_FALSE(opens(dir.file("absent.v")));
    ecat_error_code other = ECAT_ERROR_OTHER;
    std::thread t([&] {
        other = EcatLastError();  // a fresh thread has seen no failure
        opens(ecatio_test::tinypet_path());
    });
    t.join();
    EXPECT_EQ(other, ECAT_OK);
    EXPECT_EQ(EcatLastError(), ECAT_ERROR_OPEN);
}

TEST(LastErrorScope, FunctionsThatOnlyComputeLeaveIt) {
    TempDir dir;
    ASSERT_FALSE(opens(dir.file("absent.v")));
    ecat_matrix_address a;
    mat_numdoc(mat_numcod(1, 1, 1, 0, 0), &a);
    EcatErrorString(ECAT_ERROR_DAMAGED);
    EXPECT_EQ(EcatLastError(), ECAT_ERROR_OPEN);
}

TEST(Version, HeaderAndLibraryAgree) {
    const std::string parts = std::to_string(ECATIO_VERSION_MAJOR) + "." + std::to_string(ECATIO_VERSION_MINOR) + "." +
                              std::to_string(ECATIO_VERSION_PATCH);
    EXPECT_EQ(parts, ECATIO_VERSION);
    EXPECT_STREQ(EcatLibraryVersion(), ECATIO_VERSION);
}

}  // namespace
