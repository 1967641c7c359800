// Small builders shared by the matrix layer's tests: byte-level writers for
// hand-made blocks and a tiny valid ECAT 7 file to start hostile cases from.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ecatio.h"

namespace matrix_fixtures {

using Bytes = std::vector<unsigned char>;

inline ecat_main_header volume_main_header() {
    ecat_main_header mh;
    std::memset(&mh, 0, sizeof mh);
    mh.sw_version = 72;
    mh.file_type = 7;
    return mh;
}

inline void put_be16(Bytes &b, std::size_t at, int v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}
inline void put_be32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
inline void put_be_float(Bytes &b, std::size_t at, float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    put_be32(b, at, u);
}
inline void put_le16(Bytes &b, std::size_t at, int v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}
inline void put_le32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_text(Bytes &b, std::size_t at, const char *s) { std::memcpy(&b[at], s, std::strlen(s)); }
inline std::uint32_t get_be32(const Bytes &b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

inline std::size_t block_at(int blk) { return static_cast<std::size_t>(blk - 1) * 512; }

// The ring as the file holds it, parsed here without the library.
struct RawRing {
    std::vector<int> blocks;
    std::vector<std::array<int, 4>> entries;
    bool well_formed = true;
};

inline RawRing parse_ring(const Bytes &b) {
    RawRing r;
    int blk = 2, prev = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        std::size_t at = block_at(blk);
        if (at + 512 > b.size()) {
            r.well_formed = false;
            return r;
        }
        r.blocks.push_back(blk);
        int nfree = static_cast<int>(get_be32(b, at)), next = static_cast<int>(get_be32(b, at + 4));
        int back = static_cast<int>(get_be32(b, at + 8)), nused = static_cast<int>(get_be32(b, at + 12));
        if (back != prev || nfree + nused != 31) r.well_formed = false;
        for (int i = 1; i <= nused; ++i) {
            std::size_t e = at + 16 * static_cast<std::size_t>(i);
            r.entries.push_back({static_cast<int>(get_be32(b, e)), static_cast<int>(get_be32(b, e + 4)),
                                 static_cast<int>(get_be32(b, e + 8)), static_cast<int>(get_be32(b, e + 12))});
        }
        if (next == 2) return r;
        prev = blk;
        blk = next;
    }
    r.well_formed = false;
    return r;
}

// A PetVolume file with two 4x4x2 frames of 16-bit data: blocks 1 (main
// header), 2 (directory), 3-4 and 5-6 (subheader and one data block each).
inline bool write_small_volume(const std::string &path) {
    ecat_main_header mh = volume_main_header();
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    if (mf == nullptr) return false;
    bool ok = true;
    for (int frame = 1; frame <= 2 && ok; ++frame) {
        int matnum = mat_numcod(frame, 1, 1, 0, 0);
        int s = mat_enter(mf->fptr, mf->mhptr, matnum, 1);
        ecat_dir_entry e{matnum, s, s + 1, 1};
        ok = s > 0 && insert_mdir(e, mf->dirlist) == 0;
        ecat_image_subheader sh;
        std::memset(&sh, 0, sizeof sh);
        sh.data_type = 6;
        sh.num_dimensions = 3;
        sh.x_dimension = 4;
        sh.y_dimension = 4;
        sh.z_dimension = 2;
        sh.scale_factor = 1.0f;
        ok = ok && mat_write_image_subheader(mf->fptr, mf->mhptr, s, &sh) == 0;
        unsigned char data[512] = {0};
        int pos = 0;
        for (int i = 0; i < 32; ++i) bufWrite_s(static_cast<short>(frame * 100 + i), data, &pos);
        ok = ok && fseeko(mf->fptr, static_cast<off_t>(s) * 512, SEEK_SET) == 0 &&
             fwrite(data, 1, sizeof data, mf->fptr) == sizeof data;
    }
    ok = ok && mh_update(mf) == 0;
    return matrix_close(mf) == 0 && ok;
}

}  // namespace matrix_fixtures
