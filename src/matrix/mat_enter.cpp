// Reserving blocks for a new matrix in the on-disk directory.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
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

// Where new blocks may go. Everything up to the last block in use is taken:
// the file's own blocks (a last partial block counts whole), every directory
// block and every entry, deleted ones included, so that no two matrices and
// no matrix and directory block ever share a block. A claim that ends past
// the believed bound counts for nothing: it would put the next matrix as far
// out as it says (and counting it up to the bound only would double the file
// at every matrix added). Such an entry's first block is still kept clear of
// new blocks, so that the directory never names one block as the start of
// two matrices.
class Placement {
public:
    Placement(const std::vector<DirBlock> &ring, std::int64_t file_bytes) {
        const std::int64_t believed = believed_last_block(file_bytes);
        last_ = blocks_for(file_bytes);
        for (const DirBlock &b : ring) {
            last_ = std::max<std::int64_t>(last_, b.blk);
            for (const DirSlot &s : b.slot) {
                if (!slot_taken(s)) continue;
                const std::int64_t end = std::max(s.strtblk, s.endblk);
                if (end <= believed)
                    last_ = std::max(last_, end);
                else
                    far_starts_.push_back(s.strtblk);
            }
        }
        std::sort(far_starts_.begin(), far_starts_.end());
    }

    // The first block of `count` free blocks in a row after everything taken
    // so far; they are taken from then on.
    std::int64_t take(std::int64_t count) {
        std::int64_t from = last_ + 1;
        for (std::int64_t start : far_starts_) {
            if (start < from) continue;
            if (start > from + count - 1) break;
            from = start + 1;
        }
        last_ = from + count - 1;
        return from;
    }

private:
    std::int64_t last_;
    std::vector<std::int64_t> far_starts_;
};

// The file is made to hold every block up to `end_block` before any entry
// names them: a full disk or a file-size limit then fails here, with the
// file as it was, instead of leaving an entry whose blocks were never
// written. The space is allocated, not only the length set, so the writes
// that follow into these blocks do not run out of room either.
bool reserve_blocks(std::FILE *f, std::int64_t file_bytes, std::int64_t end_block) {
    const std::int64_t want = end_block * kBlockSize;
    if (want <= file_bytes) return true;
    if (std::fflush(f) != 0) return false;
    const int fd = fileno(f);
    if (posix_fallocate(fd, static_cast<off_t>(file_bytes), static_cast<off_t>(want - file_bytes)) == 0) return true;
    // A failed allocation may have grown the file part way: its length is
    // put back (if even that fails there is nothing more to try).
    const bool restored = ftruncate(fd, static_cast<off_t>(file_bytes)) == 0;
    static_cast<void>(restored);
    return false;
}

int enter(std::FILE *f, const ecat_main_header *mh, int matnum, int nblks) {
    if (f == nullptr || nblks < 0) return -1;
    if (mh != nullptr && is_ecat6_header(mh)) return -1;
    std::int64_t bytes = file_size(f);
    if (bytes < 0) return -1;
    std::vector<DirBlock> ring;
    if (read_dir_ring(f, ByteOrder::Big, bytes, &ring) || check_entries(ring)) return -1;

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

    Placement free(ring, bytes);
    DirBlock added;
    if (home == nullptr) {
        // Every slot of the ring is taken: a new directory block goes first,
        // linked behind the last one, and the matrix follows it.
        const std::int64_t blk = free.take(1);
        if (blk > INT_MAX) return -1;
        added.blk = static_cast<int>(blk);
        added.prevblk = ring.back().blk;
        added.nextblk = kFirstDirBlock;
        home = &added;
        free_slot = 0;
    }
    // The subheader block and nblks more.
    const std::int64_t strtblk = free.take(static_cast<std::int64_t>(nblks) + 1);
    if (strtblk + nblks > INT_MAX) return -1;
    if (!reserve_blocks(f, bytes, strtblk + nblks)) return -1;

    // The entry goes in last: until its directory block is written the file
    // reads as it did before the call.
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
    if (std::fflush(f) != 0) return -1;
    return static_cast<int>(strtblk);
}

}  // namespace

}  // namespace ecatio

extern "C" {

ECATIO_API int mat_enter(FILE *fptr, ecat_main_header *mh, int matnum, int nblks) {
    return ecatio::guarded(-1, [&] { return ecatio::enter(fptr, mh, matnum, nblks); });
}

}  // extern "C"
