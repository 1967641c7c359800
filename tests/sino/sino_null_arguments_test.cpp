// Null arguments to the sinogram record functions: each call fails with its
// failure value, as the image functions do, instead of following the pointer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ecatio.h"
#include "sino/sino_fixture.h"
#include "support/test_support.h"

using namespace sino_test;
using ecatio_test::capture_stdout;
using ecatio_test::TempDir;

TEST(SinoNullArguments, EveryCallFailsWithoutFollowingThePointer) {
    TempDir dir;
    const std::string path = dir.file("valid.S");
    // The file is a valid one, so a call given its path can fail only because of the other, null
    // argument.
    write_sinogram_file(path, sinogram_main_header(11), {ramp_matrix(geometry(3, 4, {5, 6}), 1, 1, 0, 0)});
    RecordNaming nameless("");
    // Turns a normal record into one without a name. Clearing the pointer keeps the destructor
    // from freeing the old name again.
    std::free(nameless.u->fname);
    nameless.u->fname = nullptr;
    uesi blank{};
    // 60 values are 3 x 4 x 5 planes, a full segment 0 of the file above, so the data argument
    // gives the writers no reason to fail.
    const std::vector<short> shorts(60);
    const std::vector<float> floats(60);

    // The calls may print messages; these are held back and not compared.
    capture_stdout([&] {
        EXPECT_EQ(EcatSinoOpen(nullptr, "r"), nullptr);
        EXPECT_EQ(EcatSinoOpen(nullptr, "w"), nullptr);
        EXPECT_EQ(EcatSinoOpen(path.c_str(), nullptr), nullptr);
        EXPECT_EQ(EcatSinoVersion(nullptr), -1);

        EXPECT_EQ(EcatGetCommInfoMainHeader(nullptr, &blank), 0);
        EXPECT_EQ(EcatGetCommInfoMainHeader(path.c_str(), nullptr), 0);
        EXPECT_EQ(EcatGetCommInfoSubHeader(nullptr, &blank), 0);
        EXPECT_EQ(EcatGetCommInfoSubHeader(path.c_str(), nullptr), 0);
        EXPECT_EQ(EcatGetSpecificInfoSubHeader(nullptr, &blank), 0);
        EXPECT_EQ(EcatGetSpecificInfoSubHeader(path.c_str(), nullptr), 0);

        // Runs the readers and writers with no record at all, then with a record whose name is
        // null.
        for (uesi *u : {static_cast<uesi *>(nullptr), nameless.u}) {
            EXPECT_EQ(EcatSinoRead_S16(u, 0, 0, 1, 1), nullptr);
            EXPECT_EQ(EcatSinoRead_FLOAT(u, 0, 0, 1, 1), nullptr);
            EXPECT_EQ(EcatWriteSino_S16(u, shorts.data(), 0, 0, 0, 0), 0);
            EXPECT_EQ(EcatWriteSino_FLOAT(u, floats.data(), 0, 0, 0, 0), 0);
        }
    });
    // Blank was passed to the gatherers together with a null path, and none of them may have
    // attached a node to it.
    EXPECT_EQ(blank.scan3DSub_first, nullptr);
}
