// The on-disk directory: a ring of 512-byte blocks that starts at block 2,
// each with a four-word header and 31 entries.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace ecatio {

constexpr int kBlockSize = 512;
constexpr int kFirstDirBlock = 2;
constexpr int kEntriesPerDirBlock = 31;

enum class ByteOrder { Big, Little };

struct DirSlot {
    int matnum = 0;
    int strtblk = 0;
    int endblk = 0;
    int matstat = 0;
};

struct DirBlock {
    int blk = 0;  // where this block sits in the file
    int nfree = 0;
    int nextblk = 0;
    int prevblk = 0;
    int nused = 0;
    DirSlot slot[kEntriesPerDirBlock];
};

// The last block a claim of the directory is believed to reach: as far past
// the file's end as the file is long. A cut file or a damaged entry may name
// blocks that do not exist; writing where they say would make a sparse file
// of any size (or fill a disk that has no sparse files). New matrices are
// placed, and stored ones rewritten, only within this bound.
std::int64_t believed_last_block(std::int64_t file_bytes);

// A slot with matnum 0 has never been used.
inline bool slot_taken(const DirSlot &s) { return s.matnum != 0; }

void decode_dir_block(const unsigned char *bytes, ByteOrder order, DirBlock *out);
void encode_dir_block(const DirBlock &b, unsigned char *bytes);  // ECAT 7 order

// Why a directory cannot be used; `blk` is the directory block concerned,
// `value` the offending word (a link, a count or a matrix number).
struct DirFault {
    enum Kind {
        None,
        NoDirectory,     // the file ends before its first directory block
        LinkIntoHeader,  // a link to block 1 or below
        LinkPastEnd,     // a link to a block the file does not hold whole
        Loop,            // a link back to a block other than the first
        BadCount,        // nfree or nused outside 0..31
        BadEntry,        // a present matrix that starts before block 1 or ends before it starts
        SharedStart,     // two present matrices that start at the same block (`value` and `other`)
    } kind = None;
    int blk = 0;
    int value = 0;
    int other = 0;
    explicit operator bool() const { return kind != None; }
};

// Read the whole ring in file order; a fault when the ring is broken. The
// blocks are read from the stream's file directly: f holds no unwritten bytes.
DirFault read_dir_ring(std::FILE *f, ByteOrder order, std::int64_t file_bytes, std::vector<DirBlock> *out);

bool write_dir_block(std::FILE *f, const DirBlock &b);

// Every present entry (matstat 1) starts at block 1 or later and does not end
// before it starts, and no two start at the same block (a duplicated entry
// would hand out one matrix's data under the other's number, and the other's
// data would be lost); the first one that does not, otherwise no fault.
DirFault check_entries(const std::vector<DirBlock> &ring);

// One line, without the file name and line end, that says what is wrong.
void describe_fault(const DirFault &fault, char *text, std::size_t size);

}  // namespace ecatio
