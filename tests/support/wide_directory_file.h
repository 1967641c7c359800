// A 3D sinogram file with a directory of any size, laid out byte by byte
// (writing it through the library would measure the writers instead): block 1
// the main header, then the directory blocks in one ring, then two subheader
// blocks per matrix and no data. Every subheader is zero except the
// frame_start_time that tells the matrices apart: matrix i starts at i ms.
// Shared by the open-time benchmark and the large-directory test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace wide_directory {

constexpr int kFrameStartTimeOffset = 220;  // in the scan3D subheader

inline void put_be32(unsigned char *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

inline bool write_file(const std::string &path, int entries) {
    const int dir_blocks = entries == 0 ? 1 : (entries + 30) / 31;
    const int first_matrix_block = 2 + dir_blocks;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = true;

    unsigned char mh[512] = {};
    const char magic[] = "MATRIX72";
    for (int i = 0; magic[i] != '\0'; ++i) mh[i] = static_cast<unsigned char>(magic[i]);
    mh[46 + 1] = 72;  // sw_version
    mh[50 + 1] = 11;  // file_type: Short3dSinogram
    mh[354 + 1] = 1;  // num_frames
    mh[356 + 1] = 1;  // num_gates
    ok = ok && std::fwrite(mh, 1, sizeof mh, f) == sizeof mh;

    for (int b = 0; b < dir_blocks; ++b) {
        unsigned char blk[512] = {};
        const int first = 31 * b;
        const int used = entries - first < 31 ? entries - first : 31;
        put_be32(blk + 0, static_cast<std::uint32_t>(31 - used));
        put_be32(blk + 4, static_cast<std::uint32_t>(b + 1 < dir_blocks ? 3 + b : 2));
        put_be32(blk + 8, static_cast<std::uint32_t>(b == 0 ? 1 + dir_blocks : 1 + b));
        put_be32(blk + 12, static_cast<std::uint32_t>(used));
        for (int s = 0; s < used; ++s) {
            const int i = first + s;
            unsigned char *e = blk + 16 * (s + 1);
            const int strtblk = first_matrix_block + 2 * i;
            put_be32(e + 0, static_cast<std::uint32_t>(i + 1));  // matrix number
            put_be32(e + 4, static_cast<std::uint32_t>(strtblk));
            put_be32(e + 8, static_cast<std::uint32_t>(strtblk + 1));
            put_be32(e + 12, 1);
        }
        ok = ok && std::fwrite(blk, 1, sizeof blk, f) == sizeof blk;
    }

    std::vector<unsigned char> sub(1024, 0);
    for (int i = 0; i < entries && ok; ++i) {
        put_be32(sub.data() + kFrameStartTimeOffset, static_cast<std::uint32_t>(i));
        ok = std::fwrite(sub.data(), 1, sub.size(), f) == sub.size();
    }
    return std::fclose(f) == 0 && ok;
}

}  // namespace wide_directory
