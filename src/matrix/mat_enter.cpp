// Reserving blocks for a new matrix in the on-disk directory.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "common/c_boundary.h"
#include "common/checked.h"
#include "common/file_pos.h"
#include "ecatio.h"
#include "matrix/directory.h"
#include "matrix/file_kind.h"

namespace ecatio {

namespace {

void recount(DirBlock *b) {
    int used = 0;
    for (const DirSlot &s : b->slot) used += slot_taken(s) ? 1 : 0;
    b->nused = used;
    b->nfree = kEntriesPerDirBlock - used;
}

// New matrices go after every block that anything claims: the file's own end,
// every directory block and every entry, deleted ones included, so that no
// two matrices and no matrix and directory block ever share a block.
std::int64_t last_block_in_use(const std::vector<DirBlock> &ring, std::int64_t file_bytes) {
    std::int64_t last = blocks_for(file_bytes);
    for (const DirBlock &b : ring) {
        last = std::max<std::int64_t>(last, b.blk);
        for (const DirSlot &s : b.slot)
            if (slot_taken(s)) last = std::max<std::int64_t>(last, std::max(s.strtblk, s.endblk));
    }
    return last;
}

int enter(std::FILE *f, const ecat_main_header *mh, int matnum, int nblks) {
    if (f == nullptr || nblks < 0) return -1;
    if (mh != nullptr && is_ecat6_header(mh)) return -1;
    std::int64_t bytes = file_size(f);
    if (bytes < 0) return -1;
    std::vector<DirBlock> ring;
    if (!read_dir_ring(f, ByteOrder::Big, bytes, &ring) || !entries_sound(ring)) return -1;

    DirBlock *home = nullptr;
    int free_slot = -1;
    for (DirBlock &b : ring) {
        for (int i = 0; i < kEntriesPerDirBlock && free_slot < 0; ++i)
            if (!slot_taken(b.slot[i])) free_slot = i;
        if (free_slot >= 0) {
            home = &b;
            break;
        }
    }

    std::int64_t next = last_block_in_use(ring, bytes) + 1;
    DirBlock added;
    if (home == nullptr) {
        // Every slot of the ring is taken: a new directory block goes first,
        // linked behind the last one, and the matrix follows it.
        added.blk = static_cast<int>(std::min<std::int64_t>(next, INT_MAX));
        added.prevblk = ring.back().blk;
        added.nextblk = kFirstDirBlock;
        home = &added;
        free_slot = 0;
        ++next;
    }
    std::int64_t strtblk = next;
    if (strtblk + nblks > INT_MAX) return -1;

    DirSlot &slot = home->slot[free_slot];
    slot.matnum = matnum;
    slot.strtblk = static_cast<int>(strtblk);
    slot.endblk = static_cast<int>(strtblk + nblks);
    slot.matstat = 1;
    recount(home);
    if (!write_dir_block(f, *home)) return -1;
    if (home == &added) {
        DirBlock &last = ring.back();
        last.nextblk = added.blk;
        if (!write_dir_block(f, last)) return -1;
    }
    return static_cast<int>(strtblk);
}

}  // namespace

}  // namespace ecatio

extern "C" {

ECATIO_API int mat_enter(FILE *fptr, ecat_main_header *mh, int matnum, int nblks) {
    return ecatio::guarded(-1, [&] { return ecatio::enter(fptr, mh, matnum, nblks); });
}

}  // extern "C"
