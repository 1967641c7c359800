#include "matrix/main_header_io.h"

#include <bitset>
#include <cstring>

#include "common/c_boundary.h"
#include "common/file_pos.h"
#include "matrix/directory.h"
#include "matrix/handle_state.h"
#include "matrix/header_layout.h"
#include "matrix/matrix_number.h"

namespace ecatio {

namespace {

char kind_letter(short file_type) {
    switch (file_type) {
        case 1:   // Sinogram
        case 11:  // Short3dSinogram
        case 12:  // Byte3dSinogram
        case 14:  // Float3dSinogram
            return 's';
        case 3:  // AttenCor
            return 'a';
        case 4:   // Normalization
        case 13:  // Norm3d
            return 'n';
        default:  // images, volumes, projections, polar maps
            return 'v';
    }
}

}  // namespace

void fill_default_magic(ecat_main_header *mh) {
    if (mh->magic_number[0] != '\0') return;
    std::memset(mh->magic_number, 0, sizeof mh->magic_number);
    std::memcpy(mh->magic_number, "MATRIX72", 8);
    mh->magic_number[8] = kind_letter(mh->file_type);
}

bool write_main_header(std::FILE *f, const ecat_main_header *mh) {
    ecat_main_header copy = *mh;
    fill_default_magic(&copy);
    unsigned char block[kBlockSize] = {0};
    encode_header(main_header_layout(), &copy, block);
    return write_at(f, 0, block, sizeof block);
}

}  // namespace ecatio

extern "C" {

ECATIO_API int mat_write_main_header(FILE *fptr, ecat_main_header *mh) {
    return ecatio::guarded(-1, [&] {
        if (fptr == nullptr || mh == nullptr) return ecatio::refused(-1, "mat_write_main_header");
        if (ecatio::write_main_header(fptr, mh)) return 0;
        ecatio::note_error(ECAT_ERROR_WRITE, "mat_write_main_header: cannot write the main header");
        return -1;
    });
}

// The counts describe the directory as it stands, so that readers which size
// their tables by them, or look matrices up by them, meet every matrix and no
// more: num_frames and num_gates count the distinct frame and gate numbers,
// num_bed_pos is the highest bed number, the positions after the first (as
// the bed search reads it). One gate in a header that says 0 gates is the
// same ungated file, so it stays 0. An empty directory has nothing to
// describe and leaves the caller's counts as they are.
ECATIO_API int mh_update(ecat_matrix_file *mptr) {
    ecatio::CallScope scope;
    if (mptr == nullptr || mptr->mhptr == nullptr || mptr->fptr == nullptr) {
        ecatio::refused(-1, "mh_update");
        scope.finish(true);
        return -1;
    }
    ecat_main_header *mh = mptr->mhptr;
    std::bitset<512> frames;  // the widths of the fields in a matrix number
    std::bitset<64> gates;
    int max_bed = 0;
    bool any = false;
    if (mptr->dirlist != nullptr) {
        for (ecat_dir_node *n = mptr->dirlist->first; n != nullptr; n = n->next) {
            int frame, plane, gate, data, bed;
            ecatio::decode_matnum(n->matnum, &frame, &plane, &gate, &data, &bed);
            frames.set(static_cast<std::size_t>(frame) & 511);
            gates.set(static_cast<std::size_t>(gate) & 63);
            if (bed > max_bed) max_bed = bed;
            any = true;
        }
    }
    if (any) {
        mh->num_frames = static_cast<short>(frames.count());
        const auto num_gates = static_cast<short>(gates.count());
        if (!(num_gates == 1 && mh->num_gates == 0)) mh->num_gates = num_gates;
        mh->num_bed_pos = static_cast<short>(max_bed);
    }
    if (!ecatio::write_main_header(mptr->fptr, mh) || std::fflush(mptr->fptr) != 0) {
        ecatio::note_error(ECAT_ERROR_WRITE, "mh_update: cannot write the main header of %s",
                           mptr->fname != nullptr ? mptr->fname : "the file");
        scope.finish(true);
        return -1;
    }
    ecatio::guarded(0, [&] {
        ecatio::note_own_write(mptr->fptr);
        return 0;
    });
    scope.finish(false);
    return 0;
}

}  // extern "C"
