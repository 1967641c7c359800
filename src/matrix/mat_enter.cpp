// Reserving blocks for a new matrix in the on-disk directory.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/c_boundary.h"
#include "common/checked.h"
#include "common/file_pos.h"
#include "ecatio.h"
#include "matrix/directory.h"
#include "matrix/file_kind.h"
#include "matrix/handle_state.h"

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
// at every matrix added). It counts once the file has grown enough to
// believe it. Such an entry's first block is still kept clear of new blocks,
// so that the directory never names one block as the start of two matrices.
class Placement {
  public:
    Placement() = default;
    Placement(const std::vector<DirBlock> &ring, std::int64_t file_bytes) {
        const std::int64_t believed = believed_last_block(file_bytes);
        last_ = blocks_for(file_bytes);
        for (const DirBlock &b : ring) {
            last_ = std::max<std::int64_t>(last_, b.blk);
            for (const DirSlot &s : b.slot) {
                if (!slot_taken(s)) continue;
                const std::int64_t end = std::max(s.strtblk, s.endblk);
                if (end <= believed) {
                    last_ = std::max(last_, end);
                } else {
                    far_starts_.push_back(s.strtblk);
                    far_ends_.push_back(end);
                }
            }
        }
        std::sort(far_starts_.begin(), far_starts_.end());
        std::sort(far_ends_.begin(), far_ends_.end());
    }

    // The first block of `count` free blocks in a row after everything taken
    // so far; they are taken from then on.
    std::int64_t take(std::int64_t count) {
        std::int64_t from = last_ + 1;
        for (auto it = std::lower_bound(far_starts_.begin(), far_starts_.end(), from); it != far_starts_.end(); ++it) {
            if (*it < from) continue;
            if (*it > from + count - 1) break;
            from = *it + 1;
        }
        last_ = from + count - 1;
        return from;
    }

    // The file is now file_bytes long: the far claims it makes believable
    // count from here on, as they would for a placement made afresh.
    void reach(std::int64_t file_bytes) {
        const std::int64_t believed = believed_last_block(file_bytes);
        last_ = std::max(last_, blocks_for(file_bytes));
        while (believed_ends_ < far_ends_.size() && far_ends_[believed_ends_] <= believed)
            last_ = std::max(last_, far_ends_[believed_ends_++]);
    }

  private:
    std::int64_t last_ = 0;
    std::vector<std::int64_t> far_starts_;
    std::vector<std::int64_t> far_ends_;
    std::size_t believed_ends_ = 0;  // far_ends_ below this index count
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

// Identity, length and change time of the file behind f, after its
// unwritten bytes.
struct FileState {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t bytes = -1;
    timespec changed{};
    bool same_file(const FileState &o) const { return dev == o.dev && ino == o.ino; }
    bool same_change(const FileState &o) const {
        return changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

bool file_state(std::FILE *f, FileState *out) {
    struct stat st;
    if (std::fflush(f) != 0 || fstat(fileno(f), &st) != 0) return false;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->bytes = static_cast<std::int64_t>(st.st_size);
    out->changed = st.st_ctim;
    return true;
}

bool block_on_disk_is(std::FILE *f, const DirBlock &b) {
    unsigned char want[kBlockSize], got[kBlockSize];
    encode_dir_block(b, want);
    return pread_upto(fileno(f), block_offset(b.blk), got, sizeof got) == sizeof got &&
           std::memcmp(want, got, sizeof got) == 0;
}

int first_free_slot(const DirBlock &b) {
    for (int i = 0; i < kEntriesPerDirBlock; ++i)
        if (!slot_taken(b.slot[i])) return i;
    return -1;
}

}  // namespace

// The on-disk directory as the last entry left it. Every entry this library
// makes grows the file and rewrites the first block with a free slot (or the
// last block, when it links a new one); the cache is used only while the
// file is the same file, of the length the last entry left, with those
// blocks as they were written. Anything else, such as an entry made through
// another handle or stream, a file cut or extended, or a directory block
// rewritten, is seen there and the directory read afresh.
// A matrix whose blocks are reserved but whose entry is not yet written.
struct Pending {
    bool active = false;
    int matnum = 0;
    std::int64_t strtblk = 0;
    int nblks = 0;
    bool new_block = false;         // its entry goes in `added`, a block of its own
    std::int64_t bytes_before = 0;  // the file's length before the reservation
    bool afresh = false;            // placed from a directory read for it, not from the handle's own
    DirBlock added;
};

struct EnterCache {
    bool valid = false;
    FileState file;
    std::vector<DirBlock> ring;
    std::size_t home = 0;  // the first block with a free slot; ring.size() when there is none
    Placement free;
    Pending pending;

    bool load(std::FILE *f, const FileState &now) {
        valid = false;
        pending.active = false;
        if (read_dir_ring(f, ByteOrder::Big, now.bytes, &ring) || check_entries(ring)) return false;
        file = now;
        home = 0;
        find_home();
        free = Placement(ring, now.bytes);
        return true;
    }

    // The blocks compared are those an entry rewrites; a full block before
    // them that someone else rewrote shows only in the change time, which
    // is compared when a new matrix is placed (by_time). Between placing a
    // matrix and entering it the handle writes the matrix itself, which
    // moves that time.
    bool still_holds(std::FILE *f, const FileState &now, bool by_time) const {
        return valid && now.same_file(file) && now.bytes == file.bytes && (!by_time || now.same_change(file)) &&
               (home == ring.size() || block_on_disk_is(f, ring[home])) &&
               (home + 1 == ring.size() || block_on_disk_is(f, ring.back()));
    }

    void find_home() {
        while (home < ring.size() && first_free_slot(ring[home]) < 0) ++home;
    }
};

void EnterCacheDeleter::operator()(EnterCache *c) const noexcept { delete c; }

void note_own_write(std::FILE *f) {
    HandleState *state = state_of_stream(f);
    if (state == nullptr || !state->enter || !state->enter->valid) return;
    EnterCache &dir = *state->enter;
    FileState now;
    if (file_state(f, &now) && now.same_file(dir.file) && now.bytes == dir.file.bytes) dir.file.changed = now.changed;
}

namespace {

// The cache of the handle f belongs to, or `own` for any other stream;
// checked against the file, and read afresh when it no longer holds.
EnterCache *directory_for(std::FILE *f, EnterCache *own, FileState *now, bool *handle, bool by_time,
                          bool *afresh = nullptr) {
    HandleState *state = state_of_stream(f);
    *handle = state != nullptr;
    EnterCache *dir = own;
    if (state != nullptr) {
        if (!state->enter) state->enter.reset(new EnterCache);
        dir = state->enter.get();
    }
    if (!file_state(f, now)) return nullptr;
    const bool holds = dir->still_holds(f, *now, by_time);
    if (!holds && !dir->load(f, *now)) return nullptr;
    if (afresh != nullptr) *afresh = !holds;
    return dir;
}

// Blocks for a new matrix, allocated on disk; no directory block is written.
// A directory block the entry will need is placed (and allocated) first, in
// front of the matrix.
std::int64_t reserve_in(EnterCache *dir, std::FILE *f, const FileState &now, bool handle, int matnum, int nblks,
                        bool afresh) {
    dir->valid = false;
    dir->pending.active = false;
    Pending p;
    p.matnum = matnum;
    p.nblks = nblks;
    p.bytes_before = now.bytes;
    p.afresh = afresh;
    std::vector<DirBlock> &ring = dir->ring;
    if (dir->home >= ring.size()) {
        // Every slot of the ring is taken: a new directory block, linked
        // behind the last one, comes before the matrix.
        const std::int64_t blk = dir->free.take(1);
        if (blk > INT_MAX) return -1;
        p.new_block = true;
        p.added.blk = static_cast<int>(blk);
        p.added.prevblk = ring.back().blk;
        p.added.nextblk = kFirstDirBlock;
    }
    // The subheader block and nblks more.
    p.strtblk = dir->free.take(static_cast<std::int64_t>(nblks) + 1);
    if (p.strtblk + nblks > INT_MAX) return -1;
    if (!reserve_blocks(f, now.bytes, p.strtblk + nblks)) return -1;
    dir->file.bytes = std::max(now.bytes, (p.strtblk + nblks) * kBlockSize);
    dir->free.reach(dir->file.bytes);
    p.active = true;
    dir->pending = p;
    dir->valid = handle;
    return p.strtblk;
}

// Whether blocks [strtblk, endblk] are claimed by the directory as a new
// placement would see it: a directory block, the first block of any entry,
// or the blocks of an entry within the believed bound (another writer may
// have taken them since they were reserved); with by_number, also a present
// matrix of the same number, which readers would find in its place.
bool claimed(const std::vector<DirBlock> &ring, std::int64_t file_bytes, std::int64_t strtblk, std::int64_t endblk,
             int matnum, bool by_number) {
    const std::int64_t believed = believed_last_block(file_bytes);
    for (const DirBlock &b : ring) {
        if (b.blk >= strtblk && b.blk <= endblk) return true;
        for (const DirSlot &s : b.slot) {
            if (!slot_taken(s)) continue;
            if (by_number && s.matnum == matnum && s.matstat == 1) return true;
            const std::int64_t end = std::max(s.strtblk, s.endblk);
            if (s.strtblk >= strtblk && s.strtblk <= endblk) return true;
            if (end <= believed && end >= strtblk && s.strtblk < strtblk) return true;
        }
    }
    return false;
}

// The entry of a matrix whose blocks were reserved, written last: until its
// directory block is on disk the file reads as it did before the matrix.
int commit_in(EnterCache *dir, std::FILE *f, bool handle, int matnum, std::int64_t strtblk, int nblks, bool unique) {
    Pending p = dir->pending;
    dir->valid = false;
    dir->pending.active = false;
    std::vector<DirBlock> &ring = dir->ring;
    const bool planned = p.active && p.matnum == matnum && p.strtblk == strtblk && p.nblks == nblks;
    // A placement from the directory the handle itself left needs no second
    // look: nothing changed it since (the cache would not hold otherwise).
    // One read afresh may meet another writer's entries: they are checked,
    // the claims believed as the placement believed them, by the length the
    // file had before these blocks were added.
    if ((!planned || p.afresh) &&
        claimed(ring, planned ? p.bytes_before : dir->file.bytes, strtblk, strtblk + nblks, matnum, unique))
        return -1;

    DirBlock added;
    DirBlock *home = nullptr;
    int free_slot = -1;
    if (dir->home < ring.size()) {
        home = &ring[dir->home];
        free_slot = first_free_slot(*home);
    }
    if (free_slot < 0) {
        if (planned && p.new_block) {
            added = p.added;
        } else {
            const std::int64_t blk = dir->free.take(1);
            if (blk > INT_MAX) return -1;
            if (!reserve_blocks(f, dir->file.bytes, blk)) return -1;
            added.blk = static_cast<int>(blk);
            added.prevblk = ring.back().blk;
            added.nextblk = kFirstDirBlock;
            dir->file.bytes = std::max(dir->file.bytes, blk * kBlockSize);
        }
        home = &added;
        free_slot = 0;
    }

    DirSlot &slot = home->slot[free_slot];
    slot.matnum = matnum;
    slot.strtblk = static_cast<int>(strtblk);
    slot.endblk = static_cast<int>(strtblk + nblks);
    slot.matstat = 1;
    recount(home);
    // The new block goes out before the link to it, so that no directory
    // ever links to a block that is not one.
    if (!write_dir_block(f, *home) || std::fflush(f) != 0) {
        slot = DirSlot();
        recount(home);
        return -1;
    }
    if (home == &added) {
        DirBlock &last = ring.back();
        last.nextblk = added.blk;
        if (!write_dir_block(f, last) || std::fflush(f) != 0) return -1;
        ring.push_back(added);
        dir->home = ring.size() - 1;
    }
    dir->find_home();
    FileState now;
    if (!file_state(f, &now)) return -1;
    dir->file.bytes = now.bytes;
    dir->file.changed = now.changed;
    dir->free.reach(dir->file.bytes);
    dir->valid = handle;
    return static_cast<int>(strtblk);
}

// Blocks placed for a new matrix, and the directory they were placed by
// (the handle's, or `own` for a caller's stream). strtblk < 1 when nothing
// was placed.
struct Placed {
    EnterCache own;
    EnterCache *dir = nullptr;
    bool handle = false;
    std::int64_t strtblk = -1;
};

void place(std::FILE *f, const ecat_main_header *mh, int matnum, int nblks, Placed *p) {
    if (f == nullptr || nblks < 0) return;
    if (mh != nullptr && is_ecat6_header(mh)) return;
    FileState now;
    bool afresh = false;
    p->dir = directory_for(f, &p->own, &now, &p->handle, true, &afresh);
    if (p->dir == nullptr) return;
    p->strtblk = reserve_in(p->dir, f, now, p->handle, matnum, nblks, afresh);
}

int enter(std::FILE *f, const ecat_main_header *mh, int matnum, int nblks) {
    Placed p;
    place(f, mh, matnum, nblks, &p);
    if (p.strtblk < 1) return -1;
    return commit_in(p.dir, f, p.handle, matnum, p.strtblk, nblks, false);
}

int reserve(std::FILE *f, const ecat_main_header *mh, int matnum, int nblks) {
    Placed p;
    place(f, mh, matnum, nblks, &p);
    return p.strtblk < 1 ? -1 : static_cast<int>(p.strtblk);
}

int commit(std::FILE *f, const ecat_main_header *mh, int matnum, int strtblk, int nblks) {
    if (f == nullptr || nblks < 0 || strtblk < 1) return -1;
    if (mh != nullptr && is_ecat6_header(mh)) return -1;
    EnterCache own;
    FileState now;
    bool handle = false;
    EnterCache *dir = directory_for(f, &own, &now, &handle, false);
    if (dir == nullptr) return -1;
    return commit_in(dir, f, handle, matnum, strtblk, nblks, true);
}

}  // namespace

}  // namespace ecatio

extern "C" {

ECATIO_API int mat_enter(FILE *fptr, ecat_main_header *mh, int matnum, int nblks) {
    return ecatio::guarded(-1, [&] {
        if (fptr == nullptr || nblks < 0) return ecatio::refused(-1, "mat_enter");
        if (mh != nullptr && ecatio::is_ecat6_header(mh)) {
            ecatio::note_error(ECAT_ERROR_UNSUPPORTED, "mat_enter: ECAT 6 files are not written");
            return -1;
        }
        const int strtblk = ecatio::enter(fptr, mh, matnum, nblks);
        if (strtblk >= 0) return strtblk;
        ecatio::note_error(ECAT_ERROR_WRITE, "mat_enter: cannot enter matrix %d", matnum);
        return -1;
    });
}

ECATIO_API int mat_reserve(FILE *fptr, ecat_main_header *mh, int matnum, int nblks) {
    return ecatio::guarded(-1, [&] { return ecatio::reserve(fptr, mh, matnum, nblks); });
}

ECATIO_API int mat_enter_reserved(FILE *fptr, ecat_main_header *mh, int matnum, int strtblk, int nblks) {
    return ecatio::guarded(-1, [&] { return ecatio::commit(fptr, mh, matnum, strtblk, nblks); });
}

}  // extern "C"
