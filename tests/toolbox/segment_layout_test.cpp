// The one statement of where a segment lies: counts, offsets, refusals.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "toolbox/segment_layout.h"

namespace {

using ecatio::MatrixKind;
using ecatio::SegmentLayout;

// Checks the arithmetic that turns a plane list into segment positions, with no file involved. A
// layout is built from two dimensions and a list of 64 entries, which this helper pads with zeros
// because the constructor takes a bare pointer. Group k has r * a * planes[k] values; group 0 is
// segment 0, and a later group is halved into +k and -k. The first entry that is not positive ends
// the list. The last test maps a start block and a data size to byte positions and directory
// blocks.
SegmentLayout layout(int r, int a, std::vector<short> planes) {
    planes.resize(64, 0);
    return SegmentLayout(r, a, planes.data());
}

struct SegmentCase {
    const char *what;
    int r, a;
    std::vector<short> planes;
    int value_size;
    int segment;
    bool accepted;
    // Counted in values, whereas the offset below is in bytes from the start of the matrix data.
    long long count;   // when accepted
    long long offset;  // when accepted
};

// With r * a = 6 the list 4, 6, 2 gives groups of 24, 36 and 12 values. Segment -1 therefore
// starts after 24 + 18 = 42 values, at byte 84 for shorts and 168 for floats. In the full list
// segment -63 follows 63 groups of 2 values and one half of 1, which makes 127 values.
TEST(SegmentLayout, CountsOffsetsAndRefusals) {
    const std::vector<short> list = {4, 6, 2};
    const std::vector<SegmentCase> cases = {
        {"segment 0", 2, 3, list, 2, 0, true, 24, 0},
        {"+1 follows group 0", 2, 3, list, 2, 1, true, 18, 48},
        {"-1 half a group later", 2, 3, list, 2, -1, true, 18, 84},
        {"+2", 2, 3, list, 2, 2, true, 6, 120},
        {"-2", 2, 3, list, 2, -2, true, 6, 132},
        {"floats double the offsets: +1", 2, 3, list, 4, 1, true, 18, 96},
        {"floats: -1", 2, 3, list, 4, -1, true, 18, 168},
        {"floats: +2", 2, 3, list, 4, 2, true, 6, 240},
        {"floats: -2", 2, 3, list, 4, -2, true, 6, 264},
        {"past the last group", 2, 3, list, 2, 3, false, 0, 0},
        {"past the last group, negative", 2, 3, list, 2, -3, false, 0, 0},
        {"empty list refuses segment 0", 2, 3, {0, 6, 2}, 2, 0, false, 0, 0},
        {"negative first entry", 2, 3, {-4, 6, 2}, 2, 0, false, 0, 0},
        {"entry after a zero belongs to no group", 2, 3, {4, 0, 2}, 2, 2, false, 0, 0},
        {"64 is past every list", 1, 1, std::vector<short>(64, 2), 2, 64, false, 0, 0},
        {"-64 is past every list", 1, 1, std::vector<short>(64, 2), 2, -64, false, 0, 0},
        {"63 is the last group of a full list", 1, 1, std::vector<short>(64, 2), 2, -63, true, 1, 127 * 2},
        {"INT_MIN", 1, 1, std::vector<short>(64, 2), 2, INT_MIN, false, 0, 0},
        {"INT_MAX", 1, 1, std::vector<short>(64, 2), 2, INT_MAX, false, 0, 0},
        {"a group of one value halves to nothing", 1, 1, {2, 1}, 2, 1, false, 0, 0},
        {"an odd group would split a value", 1, 3, {2, 3}, 2, -1, false, 0, 0},
        {"a negative dimension holds nothing", -2, 3, list, 2, 0, false, 0, 0},
    };
    for (const SegmentCase &c : cases) {
        SCOPED_TRACE(c.what);
        const SegmentLayout l = layout(c.r, c.a, c.planes);
        EXPECT_EQ(l.accepts(c.segment), c.accepted);
        // Count and offset are asked for accepted segments alone; the zeros in the refused cases
        // are placeholders.
        if (!c.accepted) continue;
        EXPECT_EQ(l.value_count(c.segment), c.count);
        EXPECT_EQ(l.byte_offset(c.segment, c.value_size), c.offset);
    }
}

TEST(SegmentLayout, MatrixLengthAndWalk) {
    const SegmentLayout l = layout(2, 3, {4, 6, 2, 0, 8});
    EXPECT_EQ(l.groups(), 3);
    // 24 + 36 + 12 values.
    EXPECT_EQ(l.total_values(), 72);  // the 8 after the zero adds nothing
    EXPECT_EQ(l.data_bytes(2), 144);
    EXPECT_EQ(l.data_blocks(2), 1);
    // 72 floats take 288 bytes, still within one block of 512.
    EXPECT_EQ(l.data_blocks(4), 1);
    std::vector<std::pair<int, long long>> runs;
    l.for_each_run([&](int s, std::int64_t n) {
        runs.emplace_back(s, n);
        return true;
    });
    // Runs come in storage order, the positive segment of a group before the negative one.
    EXPECT_EQ(runs, (std::vector<std::pair<int, long long>>{{0, 24}, {1, 18}, {-1, 18}, {2, 6}, {-2, 6}}));

    EXPECT_EQ(layout(2, 3, {0, 6}).total_values(), 0);
    // Without a first group there are no data, so no block is needed, not even one by rounding up.
    EXPECT_EQ(layout(2, 3, {0, 6}).data_blocks(2), 0);

    // An odd group walks one value short of the total; the walk over the
    // stored values gives that value to segment -k, and the buffer fits it.
    const SegmentLayout odd = layout(1, 5, {2, 3});
    EXPECT_EQ(odd.total_values(), 25);
    std::vector<std::pair<int, long long>> walked, stored;
    odd.for_each_run([&](int s, std::int64_t n) {
        walked.emplace_back(s, n);
        return true;
    });
    odd.for_each_stored_run([&](int s, std::int64_t n) {
        stored.emplace_back(s, n);
        return true;
    });
    EXPECT_EQ(walked, (std::vector<std::pair<int, long long>>{{0, 10}, {1, 7}, {-1, 7}}));
    EXPECT_EQ(stored, (std::vector<std::pair<int, long long>>{{0, 10}, {1, 7}, {-1, 8}}));
    // A group of 5 is stored as 2 and 3, so the buffer must be sized from the stored runs and not
    // from the halves.
    EXPECT_EQ(layout(1, 1, {2, 5}).largest_run(), 3);

    // A working buffer must hold the largest run, which need not be segment 0.
    EXPECT_EQ(layout(1, 1, {2, 10}).largest_run(), 5);
    EXPECT_EQ(layout(2, 3, {4, 6, 2}).largest_run(), 24);

    // A full list of 64 groups is walked to the end.
    EXPECT_EQ(layout(1, 1, std::vector<short>(64, 2)).groups(), 64);
}

TEST(SegmentLayout, DataStartAndBlocksOfANewMatrix) {
    // Blocks count from 1, so block 3 starts at byte 1024. A sinogram subheader takes two blocks,
    // and those of attenuation and image take one.
    EXPECT_EQ(ecatio::data_start(MatrixKind::Scan3D, 3), 2048);
    EXPECT_EQ(ecatio::data_start(MatrixKind::Atten, 3), 1536);
    EXPECT_EQ(ecatio::data_start(MatrixKind::Image, 3), 1536);
    // Beyond 4 GiB the position is still exact.
    EXPECT_EQ(ecatio::data_start(MatrixKind::Scan3D, 9000000), 512LL * 9000000 + 512);

    // For 5 data blocks the number to enter and the last block follow separate rules: attenuation
    // enters 6 as a sinogram does, yet ends at 15 as an image does.
    EXPECT_EQ(ecatio::blocks_to_enter(MatrixKind::Scan3D, 5), 6);
    EXPECT_EQ(ecatio::blocks_to_enter(MatrixKind::Atten, 5), 6);
    EXPECT_EQ(ecatio::blocks_to_enter(MatrixKind::Image, 5), 5);
    EXPECT_EQ(ecatio::endblk_for(MatrixKind::Scan3D, 10, 5), 16);
    EXPECT_EQ(ecatio::endblk_for(MatrixKind::Atten, 10, 5), 15);
    EXPECT_EQ(ecatio::endblk_for(MatrixKind::Image, 10, 5), 15);

    // The data room of an entry is what its blocks hold after the subheader.
    EXPECT_EQ(ecatio::data_capacity(MatrixKind::Scan3D, ecat_dir_entry{1, 10, 16, 1}), 5 * 512);
    // Blocks 10 to 15 are six with both ends counted, and one of them is the subheader.
    EXPECT_EQ(ecatio::data_capacity(MatrixKind::Atten, ecat_dir_entry{1, 10, 15, 1}), 5 * 512);
    // An entry that ends before it starts has room for nothing; the result is 0 and not a negative
    // size.
    EXPECT_EQ(ecatio::data_capacity(MatrixKind::Image, ecat_dir_entry{1, 10, 9, 1}), 0);
}

}  // namespace
