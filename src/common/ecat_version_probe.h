// Which ECAT version a file is, from two header words, before any matrix
// layer is asked to open it. ECAT 6 keeps its software version little-endian
// at byte 48; ECAT 7 keeps sw_version big-endian at byte 46.
#pragma once

#include <cstdio>

#include "common/file_pos.h"
#include "common/owned.h"

namespace ecatio {

constexpr int version_cannot_open = -1;
constexpr int version_cannot_seek_48 = -2;
constexpr int version_cannot_read_48 = -3;
constexpr int version_cannot_seek_46 = -4;
constexpr int version_cannot_read_46 = -5;

// 6, 7, 0 (neither) or one of the negative codes above.
inline int probe_ecat_version(const char *path) {
    StdFile f(std::fopen(path, "rb"));
    if (!f) return version_cannot_open;
    unsigned char w[2];
    if (!seek_to(f.get(), 48)) return version_cannot_seek_48;
    if (std::fread(w, 1, 2, f.get()) != 2) return version_cannot_read_48;
    const int ecat6 = w[0] | (w[1] << 8);
    if (ecat6 == 6 || (ecat6 >= 60 && ecat6 <= 69)) return 6;
    if (!seek_to(f.get(), 46)) return version_cannot_seek_46;
    if (std::fread(w, 1, 2, f.get()) != 2) return version_cannot_read_46;
    const int ecat7 = (w[0] << 8) | w[1];
    if (ecat7 == 7 || (ecat7 >= 70 && ecat7 <= 79)) return 7;
    return 0;
}

}  // namespace ecatio
