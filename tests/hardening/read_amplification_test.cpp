// The library reads what it needs and not much more: a header read costs a
// block or a page, not a whole stdio buffer, and a volume read costs its
// data. Counted by the kernel (rchar of /proc/self/io: bytes the process got
// from read calls, page cache or not).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ecatio.h"
#include "hardening/sample_files.h"
#include "support/test_support.h"

namespace {

long long bytes_read_so_far() {
    FILE *f = std::fopen("/proc/self/io", "r");
    if (f == nullptr) return -1;
    char line[128];
    long long v = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "rchar:", 6) == 0) v = std::atoll(line + 6);
    std::fclose(f);
    return v;
}

constexpr long long kPerHeaderRead = 64 * 1024;  // generous: a page or a few

TEST(ReadAmplification, OpeningAndReadingCostHeadersAndData) {
    if (bytes_read_so_far() < 0) GTEST_SKIP() << "no /proc/self/io here";
    ecatio_test::TempDir dir;
    const std::string path = dir.file("frames.v");
    ecatio_samples::ImageSpec shape;
    shape.x = 64;
    shape.y = 64;
    shape.z = 16;
    shape.t = 60;
    ASSERT_TRUE(ecatio_samples::write_image_file(path, shape));

    // Two passes over 60 subheaders, the main header and the directory.
    long long before = bytes_read_so_far();
    uei *u = EcatOpen(path.c_str(), "r");
    const long long open_cost = bytes_read_so_far() - before;
    ASSERT_NE(u, nullptr);
    EXPECT_LT(open_cost, (2 * shape.t + 4) * kPerHeaderRead) << "bytes read to open " << shape.t << " frames";

    const long long data = 2LL * shape.x * shape.y * shape.z;
    before = bytes_read_so_far();
    short *v = EcatReadVolume_S16(u, 30);
    const long long read_cost = bytes_read_so_far() - before;
    ASSERT_NE(v, nullptr);
    std::free(v);
    EXPECT_LT(read_cost, data + 8 * kPerHeaderRead) << "bytes read for " << data << " bytes of data";
    EcatClose(u);
}

}  // namespace
