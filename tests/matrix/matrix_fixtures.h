// Small builders shared by the matrix layer's tests: byte-level writers for
// hand-made blocks and a tiny valid ECAT 7 file to start hostile cases from.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ecatio.h"
#include "support/ecat_files.h"

namespace matrix_fixtures {

using Bytes = std::vector<unsigned char>;

// Returned by value, so each test can change its own copy freely.
inline ecat_main_header volume_main_header() { return ecat_files::main_header(7); }

// Keeps the low 16 bits of v, so negative values come out in two's complement: -3 gives FF FD. The
// caller must have sized b already, as with the other writers here.
inline void put_be16(Bytes &b, std::size_t at, int v) {
    b[at] = static_cast<unsigned char>(v >> 8);
    b[at + 1] = static_cast<unsigned char>(v);
}
inline void put_be32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
// Stores the bit pattern, not a converted number: 1.0f becomes 3F 80 00 00.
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
// Copies no terminator, so the text ends properly only where the buffer already holds a zero after
// it.
inline void put_text(Bytes &b, std::size_t at, const char *s) { std::memcpy(&b[at], s, std::strlen(s)); }
inline std::uint32_t get_be32(const Bytes &b, std::size_t at) {
    // Each shifted byte is widened to unsigned first. Left as int, a byte of 0x80 or more shifted
    // by 24 would not fit.
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

// Block numbers start at 1: block 1 is at byte 0 and block 3 at byte 1024. blk must be at least 1,
// since the result is unsigned.
inline std::size_t block_at(int blk) { return static_cast<std::size_t>(blk - 1) * 512; }

// The ring as the file holds it, parsed here without the library.
struct RawRing {
    // In the order visited, starting with block 2.
    std::vector<int> blocks;
    std::vector<std::array<int, 4>> entries;
    bool well_formed = true;
};

// Follows the next links from block 2 until one leads back to 2, which closes the ring.
inline RawRing parse_ring(const Bytes &b) {
    RawRing r;
    int blk = 2, prev = 0;
    // Stops a ring that loops without ever returning to block 2.
    for (int guard = 0; guard < 1000; ++guard) {
        std::size_t at = block_at(blk);
        if (at + 512 > b.size()) {
            r.well_formed = false;
            return r;
        }
        r.blocks.push_back(blk);
        int nfree = static_cast<int>(get_be32(b, at)), next = static_cast<int>(get_be32(b, at + 4));
        int back = static_cast<int>(get_be32(b, at + 8)), nused = static_cast<int>(get_be32(b, at + 12));
        // Block 2 must hold 0 as its back link, since prev starts at 0. A mismatch clears the flag
        // but the walk goes on, so the caller still gets the blocks and entries.
        if (back != prev || nfree + nused != 31) r.well_formed = false;
        for (int i = 1; i <= nused; ++i) {
            // Entry 1 starts 16 bytes in, after the four header words, and entry 31 ends at 16 +
            // 31 * 16 = 512.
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
    ecat_files::MatrixFileBuilder file(path, volume_main_header());
    ecat_image_subheader sh = ecat_files::image_subheader(4, 4, 2, 1.0f, {0.0f, 0.0f, 0.0f});
    sh.data_type = 6;
    for (int frame = 1; frame <= 2; ++frame) {
        // 4 * 4 * 2 = 32 values take 64 bytes and so fit one data block. Frame 1 holds 100 to 131
        // and frame 2 holds 200 to 231, so the frames can be told apart.
        std::vector<short> values(32);
        for (int i = 0; i < 32; ++i) values[i] = static_cast<short>(frame * 100 + i);
        file.put_image(mat_numcod(frame, 1, 1, 0, 0), sh, values);
    }
    // The update result is stored first so that close runs even when the update failed.
    const bool updated = file.ok() && mh_update(file.get()) == 0;
    return file.close() && updated;
}

}  // namespace matrix_fixtures
