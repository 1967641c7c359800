// Address arithmetic of one sinogram element.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "ecatio.h"

namespace {

// Runs Bin_Scan3D over small segment tables and compares the element index it returns, or -1 where
// there is none. The four arrays run in parallel, one entry per segment, 2 * num_pairs + 1 in all:
// a range of ring differences and the first and last ring sum of its planes.
struct Table {
    int num_pairs;
    std::vector<int> rd_min, rd_max, first, last;
};

struct BinCase {
    const char *what;
    const Table *table;
    int ring_a, ring_b, bin, view, plane_major;
    int index;
};

TEST(BinScan3D, Examples) {
    const Table one{0, {0}, {0}, {0}, {4}};
    // With 8 bins and 3 views a plane has 24 elements, so the segments start at 0, 5 * 24 = 120
    // and 120 + 3 * 24 = 192. Rings 1 and 0 give difference -1 and sum 1, hence 192.
    const Table three{1, {0, 1, -1}, {0, 1, -1}, {0, 1, 1}, {4, 3, 3}};
    const Table overlap{1, {0, -1, -1}, {1, 1, -1}, {0, 1, 1}, {4, 3, 3}};
    const Table huge{0, {0}, {0}, {0}, {INT_MAX - 1}};
    const std::vector<BinCase> cases = {
        {"plane by plane", &one, 2, 2, 5, 1, 1, 4 * 24 + 1 * 8 + 5},
        {"view by view", &one, 2, 2, 5, 1, 0, 1 * 5 * 8 + 4 * 8 + 5},
        {"difference no segment holds", &one, 2, 3, 0, 0, 1, -1},
        {"third segment, plane major", &three, 1, 0, 0, 0, 1, 192},
        {"third segment, view major", &three, 1, 0, 0, 0, 0, 192},
        {"third segment, later element", &three, 1, 2, 3, 2, 1, 120 + (3 - 1) * 24 + 2 * 8 + 3},
        {"overlap: the first segment in array order wins", &overlap, 0, 1, 0, 0, 1, 1 * 24},
        {"overlap: the middle segment before the last", &overlap, 1, 0, 0, 0, 1, 5 * 24},
        {"an index past int is no index", &huge, INT_MAX / 2, INT_MAX / 2 + 1, 0, 0, 1, -1},
    };
    for (const BinCase &c : cases) {
        SCOPED_TRACE(c.what);
        const Table &t = *c.table;
        EXPECT_EQ(Bin_Scan3D(c.ring_a, c.ring_b, c.bin, c.view, 8, 3, t.num_pairs, c.plane_major, t.rd_min.data(),
                             t.rd_max.data(), t.first.data(), t.last.data()),
                  c.index);
    }
}

}  // namespace
