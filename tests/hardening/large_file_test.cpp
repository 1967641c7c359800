// Matrices that lie beyond 4 GiB, written and read back through the record
// functions. The files are sparse: the first matrix is made to claim blocks
// up to 4.5 GiB (its directory entry's endblk, and a file extended to match
// without writing), so the next matrix the library enters lies beyond.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "ecatio.h"
#include "hardening/sample_files.h"
#include "support/test_support.h"

namespace {

using namespace ecatio_samples;

constexpr std::int64_t kFourGiB = std::int64_t(1) << 32;
constexpr int kFarBlock = static_cast<int>((kFourGiB + (std::int64_t(1) << 29)) / 512);  // 4.5 GiB

std::uint32_t be32(const unsigned char *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Stretch the file's only matrix to end at block kFarBlock and extend the
// file to match, as a hole.
void push_end_beyond_4gib(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char entry[16];
    ASSERT_EQ(pread(fd, entry, 16, 512 + 16), 16);
    ASSERT_EQ(be32(entry + 12), 1u) << "the first directory slot holds the matrix";
    const unsigned char endblk[4] = {static_cast<unsigned char>(kFarBlock >> 24),
                                     static_cast<unsigned char>(kFarBlock >> 16),
                                     static_cast<unsigned char>(kFarBlock >> 8), static_cast<unsigned char>(kFarBlock)};
    ASSERT_EQ(pwrite(fd, endblk, 4, 512 + 16 + 8), 4);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kFarBlock) * 512), 0) << "no large sparse files here";
    close(fd);
}

std::int64_t data_offset_of(const std::string &path, int matnum) {
    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    if (m == nullptr) return -1;
    ecat_dir_entry e{};
    const int found = matrix_find(m, matnum, &e);
    matrix_close(m);
    return found == 0 ? static_cast<std::int64_t>(e.strtblk) * 512 : -1;
}

TEST(LargeFiles, ImageVolumeBeyond4GiB) {
    ecatio_test::TempDir dir;
    const std::string path = dir.file("large.v");
    ImageSpec shape;
    shape.x = 32;
    shape.y = 24;
    shape.z = 5;
    shape.t = 2;
    const std::size_t n = static_cast<std::size_t>(shape.x) * shape.y * shape.z;

    uei *u = EcatOpen(path.c_str(), "w");
    ASSERT_NE(u, nullptr);
    describe_image(u, shape);
    std::vector<short> v0 = block_padded_volume(n, 0);
    ASSERT_EQ(EcatWriteVolume_S16(u, v0.data(), 0), 1);
    push_end_beyond_4gib(path);
    std::vector<float> v1(n);
    for (std::size_t i = 0; i < n; ++i) v1[i] = static_cast<float>(sample_value(i, 1)) * 0.75f;
    ASSERT_EQ(EcatWriteVolume_FLOAT(u, v1.data(), 1), 1);
    ASSERT_EQ(EcatClose(u), 1);

    ASSERT_GT(data_offset_of(path, mat_numcod(2, 1, 1, 0, 0)), kFourGiB);

    uei *in = EcatOpen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->size.t, 2);
    short *got0 = EcatReadVolume_S16(in, 0);
    ASSERT_NE(got0, nullptr);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(got0[i], sample_value(i, 0)) << "volume 0 at " << i;
    std::free(got0);
    float *got1 = EcatReadVolume_FLOAT(in, 1);
    ASSERT_NE(got1, nullptr);
    const float step = 2000.0f * 0.75f / 32767.0f;  // the 16-bit requantisation
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(got1[i], v1[i], step) << "volume 1 at " << i;
    std::free(got1);
    EcatClose(in);
}

TEST(LargeFiles, SinogramMatrixBeyond4GiB) {
    ecatio_test::TempDir dir;
    const std::string path = dir.file("large.s");
    SinoSpec shape;
    shape.r = 24;
    shape.a = 16;
    shape.planes = {5, 6, 4};
    shape.frames = 2;

    uesi *u = open_sino_for_writing(path, shape);
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(write_sino_frame(u, shape, 0));
    push_end_beyond_4gib(path);
    // The first segment creates the far matrix with its zero fill; the
    // others merge into it there.
    ASSERT_TRUE(write_sino_frame(u, shape, 1));
    EcatSinoFree(u);

    ASSERT_GT(data_offset_of(path, mat_numcod(2, 1, 1, 0, 0)), kFourGiB);

    uesi *in = EcatSinoOpen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    for (int frame = 0; frame < 2; ++frame) {
        for (int seg : segments_of(shape.planes)) {
            short *got = EcatSinoRead_S16(in, seg, 0, 1, frame + 1);
            ASSERT_NE(got, nullptr) << "frame " << frame << " segment " << seg;
            const std::vector<short> want = sino_segment_data(shape, seg, frame);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got)) << "frame " << frame << " segment " << seg;
            std::free(got);
        }
    }
    EcatSinoClose(in);
}

}  // namespace
