// Reading and writing the image, scan3D and attenuation subheaders at a
// matrix's first block.
#include <cstring>

#include "common/c_boundary.h"
#include "common/checked.h"
#include "common/file_pos.h"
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

template <typename Rec>
int write_subheader(std::FILE *f, const ecat_main_header *mh, int strtblk, const Layout &layout, const Rec *rec) {
    if (f == nullptr || rec == nullptr || strtblk < 1) return -1;
    if (mh != nullptr && is_ecat6_header(mh)) return -1;
    unsigned char bytes[kLargestSubheader] = {0};
    encode_header(layout, rec, bytes);
    return write_at(f, block_offset(strtblk), bytes, layout.bytes) ? 0 : -1;
}

int read_image(std::FILE *f, const ecat_main_header *mh, int strtblk, ecat_image_subheader *sh) {
    if (mh == nullptr || !is_ecat6_header(mh)) return read_subheader(f, mh, strtblk, image_subheader_layout(), sh);
    if (f == nullptr || sh == nullptr || strtblk < 1) return -1;
    unsigned char bytes[kBlockSize];
    if (!read_at(f, block_offset(strtblk), bytes, sizeof bytes)) return -1;
    present_ecat6_image_subheader(bytes, sh);
    return 0;
}

}  // namespace

}  // namespace ecatio

extern "C" {

ECATIO_API int mat_read_image_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_image_subheader *sh) {
    return ecatio::read_image(fptr, mh, strtblk, sh);
}

ECATIO_API int mat_write_image_subheader(FILE *fptr, ecat_main_header *mh, int strtblk,
                                         ecat_image_subheader *sh) {
    return ecatio::write_subheader(fptr, mh, strtblk, ecatio::image_subheader_layout(), sh);
}

ECATIO_API int mat_read_Scan3D_subheader(FILE *fptr, ecat_main_header *mh, int strtblk,
                                         ecat_scan3d_subheader *sh) {
    return ecatio::read_subheader(fptr, mh, strtblk, ecatio::scan3d_subheader_layout(), sh);
}

ECATIO_API int mat_write_Scan3D_subheader(FILE *fptr, ecat_main_header *mh, int strtblk,
                                          ecat_scan3d_subheader *sh) {
    return ecatio::write_subheader(fptr, mh, strtblk, ecatio::scan3d_subheader_layout(), sh);
}

ECATIO_API int mat_read_attn_subheader(FILE *fptr, ecat_main_header *mh, int strtblk,
                                       ecat_attn_subheader *sh) {
    return ecatio::read_subheader(fptr, mh, strtblk, ecatio::attn_subheader_layout(), sh);
}

ECATIO_API int mat_write_attn_subheader(FILE *fptr, ecat_main_header *mh, int strtblk, ecat_attn_subheader *sh) {
    return ecatio::write_subheader(fptr, mh, strtblk, ecatio::attn_subheader_layout(), sh);
}

}  // extern "C"
