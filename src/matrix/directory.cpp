/*
 * Reads the ring of directory blocks into records, checks it, and writes single blocks back.
 * read_dir_ring follows the links from block 2, taking bytes from RingReader and passing them
 * through decode_dir_block, and stops at the first bad link or count. It does not judge the
 * entries: check_entries does that afterwards on the collected ring. Both report through DirFault,
 * which describe_fault turns into text. Blocks are read in either byte order but written
 * big-endian only.
 */
#include "matrix/directory.h"
#include "matrix/directory_memo.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "common/byte_order.h"
#include "common/checked.h"
#include "common/file_pos.h"

namespace ecatio {

namespace {

// A word with its top bit set comes out negative, so the lower-bound checks on links and counts
// catch it.
int load_word(const unsigned char *p, ByteOrder order) {
    return static_cast<int>(order == ByteOrder::Big ? load_be32(p) : load_le32(p));
}

bool count_ok(int n) { return n >= 0 && n <= kEntriesPerDirBlock; }

}  // namespace

void decode_dir_block(const unsigned char *bytes, ByteOrder order, DirBlock *out) {
    out->nfree = load_word(bytes, order);
    out->nextblk = load_word(bytes + 4, order);
    out->prevblk = load_word(bytes + 8, order);
    out->nused = load_word(bytes + 12, order);
    for (int i = 0; i < kEntriesPerDirBlock; ++i) {
        // The added 1 steps over the 16-byte block header: slot 0 starts at byte 16 and slot 30 at
        // byte 496, ending exactly at 512.
        const unsigned char *e = bytes + 16 * (i + 1);
        out->slot[i].matnum = load_word(e, order);
        out->slot[i].strtblk = load_word(e + 4, order);
        out->slot[i].endblk = load_word(e + 8, order);
        out->slot[i].matstat = load_word(e + 12, order);
    }
}

// b.blk is not stored, being the block's position and not part of its content. The header and 31
// entries fill all 512 bytes.
void encode_dir_block(const DirBlock &b, unsigned char *bytes) {
    auto put = [](unsigned char *p, int v) { store_be32(p, static_cast<std::uint32_t>(v)); };
    put(bytes, b.nfree);
    put(bytes + 4, b.nextblk);
    put(bytes + 8, b.prevblk);
    put(bytes + 12, b.nused);
    for (int i = 0; i < kEntriesPerDirBlock; ++i) {
        unsigned char *e = bytes + 16 * (i + 1);
        put(e, b.slot[i].matnum);
        put(e + 4, b.slot[i].strtblk);
        put(e + 8, b.slot[i].endblk);
        put(e + 12, b.slot[i].matstat);
    }
}

std::int64_t believed_last_block(std::int64_t file_bytes) { return 2 * blocks_for(file_bytes); }

namespace {

// The ring's blocks by positioned reads on the stream's file: one system
// call per block instead of a seek and a refill of the stream's buffer.
// While the ring runs block after block, as where a directory was laid out
// at once, the blocks ahead come with the same read.
class RingReader {
  public:
    RingReader(int fd, std::int64_t file_bytes) : fd_(fd), file_bytes_(file_bytes) {}

    // Block blk, whole, or null when it cannot be read.
    const unsigned char *block(int blk, bool ahead) {
        // While count_ is 0, at the start or after a failed read, nothing matches and the file is
        // read. The pointer returned leads into buf_ and holds only until the next call that
        // reads, so the caller must decode the block first.
        if (blk >= first_ && blk - first_ < count_) return &buf_[static_cast<std::size_t>(blk - first_) * kBlockSize];
        const std::int64_t pos = block_offset(blk);
        // Reading ahead stops at the last whole block of the file: with 10 blocks left from pos it
        // asks for 10, with 500 for 64.
        std::int64_t want = ahead ? std::min<std::int64_t>(kAhead, (file_bytes_ - pos) / kBlockSize) : 1;
        if (want < 1) want = 1;
        buf_.resize(static_cast<std::size_t>(want) * kBlockSize);
        const std::size_t got = pread_upto(fd_, pos, buf_.data(), buf_.size());
        first_ = blk;
        // Only whole blocks count after a short read: 1300 bytes give 2 blocks, and the other 276
        // bytes are not served.
        count_ = static_cast<int>(got / kBlockSize);
        return count_ > 0 ? buf_.data() : nullptr;
    }

  private:
    static constexpr int kAhead = 64;
    int fd_;
    std::int64_t file_bytes_;
    std::vector<unsigned char> buf_;
    int first_ = 0;
    int count_ = 0;
};

}  // namespace

DirFault read_dir_ring(std::FILE *f, ByteOrder order, std::int64_t file_bytes, std::vector<DirBlock> *out) {
    out->clear();
    std::unordered_set<int> seen;
    RingReader reader(fileno(f), file_bytes);
    int blk = kFirstDirBlock;
    int from = 0;  // the block whose link led here
    for (;;) {
        // A directory block must lie wholly inside the file.
        if (blk < kFirstDirBlock) return {DirFault::LinkIntoHeader, from, blk};
        // With from still 0 no link was followed, so the file simply has no directory; later the
        // same condition is blamed on the block holding the link.
        if (block_offset(blk) + kBlockSize > file_bytes)
            return from == 0 ? DirFault{DirFault::NoDirectory, blk, 0} : DirFault{DirFault::LinkPastEnd, from, blk};
        // The regular closing link to block 2 returns further down, so a repeat here leads to a
        // later block. For links 2, 5, 7, 5 the fault names block 7 and value 5. This also ends
        // the loop, since each round must add a new block inside the file.
        if (!seen.insert(blk).second) return {DirFault::Loop, from, blk};
        // The first block is read alone, and read-ahead starts only once a link leads to the very
        // next block.
        const unsigned char *bytes = reader.block(blk, from != 0 && blk == from + 1);
        if (bytes == nullptr)
            return from == 0 ? DirFault{DirFault::NoDirectory, blk, 0} : DirFault{DirFault::LinkPastEnd, from, blk};
        DirBlock b;
        b.blk = blk;
        decode_dir_block(bytes, order, &b);
        // A block with a bad count is not added to out, but those read before it remain there.
        if (!count_ok(b.nfree)) return {DirFault::BadCount, blk, b.nfree};
        if (!count_ok(b.nused)) return {DirFault::BadCount, blk, b.nused};
        out->push_back(b);
        // A directory of one block links to itself and ends here in the first round.
        if (b.nextblk == kFirstDirBlock) return {};
        from = blk;
        blk = b.nextblk;
    }
}

DirFault check_entries(const std::vector<DirBlock> &ring) {
    struct Start {
        int strtblk, blk, matnum;
    };
    std::vector<Start> starts;
    for (const DirBlock &b : ring)
        for (const DirSlot &s : b.slot) {
            // Unused slots and entries with another matstat are skipped, so they may hold odd
            // block numbers or share a start without a fault.
            if (!slot_taken(s) || s.matstat != 1) continue;
            if (s.strtblk < 1 || s.endblk < s.strtblk) return {DirFault::BadEntry, b.blk, s.matnum};
            starts.push_back({s.strtblk, b.blk, s.matnum});
        }
    // Stable, so the pair is named in directory order.
    std::stable_sort(starts.begin(), starts.end(),
                     [](const Start &a, const Start &b) { return a.strtblk < b.strtblk; });
    // Sorting puts equal starts side by side, so comparing neighbours is enough.
    for (std::size_t i = 1; i < starts.size(); ++i)
        if (starts[i].strtblk == starts[i - 1].strtblk) {
            DirFault f{DirFault::SharedStart, starts[i].blk, starts[i - 1].matnum};
            f.other = starts[i].matnum;
            f.value = starts[i - 1].matnum;
            // For this kind blk holds the shared start block, not a directory block. If matrices 7
            // and 9 both start at 40, value is 7, other 9 and blk 40, as describe_fault prints
            // them.
            f.blk = starts[i].strtblk;
            return f;
        }
    return {};
}

void describe_fault(const DirFault &d, char *text, std::size_t size) {
    switch (d.kind) {
        case DirFault::None: std::snprintf(text, size, "no fault"); break;
        case DirFault::NoDirectory: std::snprintf(text, size, "holds a main header but no directory"); break;
        case DirFault::LinkIntoHeader:
            std::snprintf(text, size, "is damaged: directory block %d links to block %d, inside the main header", d.blk,
                          d.value);
            break;
        case DirFault::LinkPastEnd:
            std::snprintf(text, size, "is damaged: directory block %d links to block %d, past the end of the file",
                          d.blk, d.value);
            break;
        case DirFault::Loop:
            std::snprintf(text, size, "is damaged: directory block %d links back to block %d, the directory loops",
                          d.blk, d.value);
            break;
        case DirFault::BadCount:
            std::snprintf(text, size, "is damaged: directory block %d counts %d entries (0 to 31 fit a block)", d.blk,
                          d.value);
            break;
        case DirFault::SharedStart:
            std::snprintf(text, size, "is damaged: matrices %d and %d both start at block %d", d.value, d.other, d.blk);
            break;
        case DirFault::BadEntry:
            std::snprintf(text, size,
                          "is damaged: matrix %d in directory block %d starts before block 1 or ends before it starts",
                          d.value, d.blk);
            break;
    }
}

bool write_dir_block(std::FILE *f, const DirBlock &b) {
    // Done before the write, so kept directories are dropped even if the write then fails.
    forget_directories();
    unsigned char bytes[kBlockSize] = {0};
    encode_dir_block(b, bytes);
    return write_at(f, block_offset(b.blk), bytes, sizeof bytes);
}

}  // namespace ecatio
