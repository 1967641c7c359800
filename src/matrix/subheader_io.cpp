// Reading and writing the image, scan3D and attenuation subheaders at a
// matrix's first block.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/c_boundary.h"
#include "common/checked.h"
#include "common/file_pos.h"
#include "common/messages.h"
#include "ecatio.h"
#include "matrix/directory.h"
#include "matrix/file_kind.h"
#include "matrix/header_layout.h"

namespace ecatio {

namespace {

constexpr std::size_t kLargestSubheader = 2 * kBlockSize;

// A subheader must be there whole: a short read fails and leaves rec as it was.
// ECAT 6 has no ECAT 7 sinogram or attenuation subheaders to present.
template <typename Rec>
int read_subheader(std::FILE *f, const ecat_main_header *mh, int strtblk, const Layout &layout, Rec *rec) {
    if (f == nullptr || rec == nullptr || strtblk < 1) return -1;
    if (mh != nullptr && is_ecat6_header(mh)) return -1;
    unsigned char bytes[kLargestSubheader];
    if (!read_at(f, block_offset(strtblk), bytes, layout.bytes)) return -1;
    Rec tmp;
    std::memset(&tmp, 0, sizeof tmp);
    decode_header(layout, bytes, &tmp);
    *rec = tmp;
    return 0;
}

// Block 1 and the directory blocks are written by the header and directory
// writers only. Every writer writes a matrix's subheader before its data, so
// the matrix is checked here as a whole, blocks strtblk to endblk: one that
// reaches into the main header, a directory block or the start of another
// matrix is damaged, and writing it would wreck what the file still holds;
// one that starts past the believed bound would only be written as a hole
// of that size.
bool owns_its_blocks(std::FILE *f, int strtblk, std::size_t header_bytes, const char *who) {
    std::int64_t bytes = file_size(f);
    std::vector<DirBlock> ring;
    const bool known = bytes >= 0 && !read_dir_ring(f, ByteOrder::Big, bytes, &ring);
    const DirSlot *own = nullptr;
    for (const DirBlock &b : ring)
        for (const DirSlot &s : b.slot)
            if (own == nullptr && slot_taken(s) && s.matstat == 1 && s.strtblk == strtblk) own = &s;
    const int matnum = own != nullptr ? own->matnum : 0;
    const std::int64_t end = std::max<std::int64_t>(own != nullptr ? own->endblk : 0,
                                                    strtblk + blocks_for(static_cast<std::int64_t>(header_bytes)) - 1);
    auto refuse = [&](const char *what, long long which) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED,
                         " %s> !!! Error: matrix %0d in blocks %0d to %0lld overlaps %s%0lld; not written\n", who,
                         matnum, strtblk, static_cast<long long>(end), what, which);
        return false;
    };
    if (strtblk <= 1) return refuse("the main header, block ", 1);
    if (bytes >= 0 && strtblk > believed_last_block(bytes)) {
        ecatio::fail_out(
            ECAT_ERROR_DAMAGED,
            " %s> !!! Error: matrix %0d starts at block %0d, far past the end of the file (%0lld blocks); not "
            "written\n",
            who, matnum, strtblk, static_cast<long long>(blocks_for(bytes)));
        return false;
    }
    if (!known) return strtblk > kFirstDirBlock || refuse("directory block ", kFirstDirBlock);
    for (const DirBlock &b : ring)
        if (b.blk >= strtblk && b.blk <= end) return refuse("directory block ", b.blk);
    for (const DirBlock &b : ring)
        for (const DirSlot &s : b.slot)
            if (&s != own && slot_taken(s) && s.matstat == 1 && s.strtblk > strtblk && s.strtblk <= end)
                return refuse("the start of a later matrix, block ", s.strtblk);
    return true;
}

template <typename Rec>
int write_subheader(std::FILE *f, const ecat_main_header *mh, int strtblk, const Layout &layout, const Rec *rec,
                    const char *who) {
    if (f == nullptr || rec == nullptr || strtblk < 1) return -1;
    if (mh != nullptr && is_ecat6_header(mh)) {
        note_error(ECAT_ERROR_UNSUPPORTED, "%s: ECAT 6 subheaders are not written", who);
        return -1;
    }
    if (!owns_its_blocks(f, strtblk, layout.bytes, who)) return -1;
    unsigned char bytes[kLargestSubheader] = {0};
    encode_header(layout, rec, bytes);
    return write_at(f, block_offset(strtblk), bytes, layout.bytes) ? 0 : -1;
}

// The image subheader in block as the record presents it: an ECAT 6 one in
// the ECAT 7 record.
void present_image_subheader(const ecat_main_header *mh, const unsigned char *block, ecat_image_subheader *sh) {
    if (mh != nullptr && is_ecat6_header(mh)) {
        present_ecat6_image_subheader(block, sh);
        return;
    }
    std::memset(sh, 0, sizeof *sh);
    decode_header(image_subheader_layout(), block, sh);
}

// read(f, pos, buf, n) fetches the bytes: through the stream, or positioned.
template <typename Read>
int read_image(std::FILE *f, const ecat_main_header *mh, int strtblk, ecat_image_subheader *sh, Read read) {
    if (f == nullptr || sh == nullptr || strtblk < 1) return -1;
    unsigned char block[kBlockSize];
    if (!read(f, block_offset(strtblk), block, sizeof block)) return -1;
    present_image_subheader(mh, block, sh);
    return 0;
}

// An exported subheader call: a failure that the body did not explain is a
// read that came short (the file ends early) or a write that failed.
template <typename F>
int subheader_call(const char *who, bool writing, const void *f, const void *rec, int strtblk, F &&body) {
    return guarded(-1, [&] {
        if (f == nullptr || rec == nullptr || strtblk < 1) return refused(-1, who);
        const int rc = body();
        if (rc != 0)
            note_error(writing ? ECAT_ERROR_WRITE : ECAT_ERROR_DAMAGED, "%s: cannot %s block %d", who,
                       writing ? "write" : "read", strtblk);
        return rc;
    });
}

}  // namespace

}  // namespace ecatio

extern "C" {

ECATIO_API int mat_read_image_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_image_subheader *sh) {
    return ecatio::subheader_call("mat_read_image_subheader", false, fptr, sh, strtblk,
                                  [&] { return ecatio::read_image(fptr, mh, strtblk, sh, ecatio::read_at); });
}

ECATIO_API int mat_pread_image_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_image_subheader *sh) {
    return ecatio::subheader_call("mat_pread_image_subheader", false, fptr, sh, strtblk,
                                  [&] { return ecatio::read_image(fptr, mh, strtblk, sh, ecatio::pread_at); });
}

ECATIO_API int mat_decode_image_subheader(ecat_main_header *mh, const unsigned char *block, ecat_image_subheader *sh) {
    return ecatio::subheader_call("mat_decode_image_subheader", false, block, sh, 1, [&] {
        ecatio::present_image_subheader(mh, block, sh);
        return 0;
    });
}

ECATIO_API int mat_write_image_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_image_subheader *sh) {
    return ecatio::subheader_call("mat_write_image_subheader", true, fptr, sh, strtblk, [&] {
        return ecatio::write_subheader(fptr, mh, strtblk, ecatio::image_subheader_layout(), sh,
                                       "mat_write_image_subheader");
    });
}

ECATIO_API int mat_read_Scan3D_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_scan3d_subheader *sh) {
    return ecatio::subheader_call("mat_read_Scan3D_subheader", false, fptr, sh, strtblk, [&] {
        return ecatio::read_subheader(fptr, mh, strtblk, ecatio::scan3d_subheader_layout(), sh);
    });
}

ECATIO_API int mat_write_Scan3D_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_scan3d_subheader *sh) {
    return ecatio::subheader_call("mat_write_Scan3D_subheader", true, fptr, sh, strtblk, [&] {
        return ecatio::write_subheader(fptr, mh, strtblk, ecatio::scan3d_subheader_layout(), sh,
                                       "mat_write_Scan3D_subheader");
    });
}

ECATIO_API int mat_read_attn_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_attn_subheader *sh) {
    return ecatio::subheader_call("mat_read_attn_subheader", false, fptr, sh, strtblk, [&] {
        return ecatio::read_subheader(fptr, mh, strtblk, ecatio::attn_subheader_layout(), sh);
    });
}

ECATIO_API int mat_write_attn_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_attn_subheader *sh) {
    return ecatio::subheader_call("mat_write_attn_subheader", true, fptr, sh, strtblk, [&] {
        return ecatio::write_subheader(fptr, mh, strtblk, ecatio::attn_subheader_layout(), sh,
                                       "mat_write_attn_subheader");
    });
}

}  // extern "C"
