// Which ECAT version a file is, from two header words, before any matrix
// layer is asked to open it. ECAT 6 keeps its software version little-endian
// at byte 48; ECAT 7 keeps sw_version big-endian at byte 46.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "common/byte_order.h"
#include "common/file_pos.h"
#include "common/messages.h"
#include "common/owned.h"

namespace ecatio {

// The software versions an ECAT 6 or an ECAT 7 header may carry.
constexpr bool is_ecat6_version(int v) { return v == 6 || (v >= 60 && v <= 69); }
constexpr bool is_ecat7_version(int v) { return v == 7 || (v >= 70 && v <= 79); }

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
    const int ecat6 = load_le16(w);
    if (is_ecat6_version(ecat6)) return 6;
    if (!seek_to(f.get(), 46)) return version_cannot_seek_46;
    if (std::fread(w, 1, 2, f.get()) != 2) return version_cannot_read_46;
    const int ecat7 = load_be16(w);
    if (is_ecat7_version(ecat7)) return 7;
    return 0;
}

// The last error of a probe that failed (v negative): an empty file is no
// ECAT file, a shorter one than the version words is a cut one.
inline void note_probe_failure(const char *who, const char *path, int v) {
    if (v == version_cannot_open) {
        note_error(ECAT_ERROR_OPEN, "%s : cannot open %s: %s", who, path, std::strerror(errno));
        return;
    }
    struct stat st;
    if (stat(path, &st) == 0 && st.st_size == 0)
        note_error(ECAT_ERROR_NOT_ECAT, "%s : %s is empty", who, path);
    else
        note_error(ECAT_ERROR_DAMAGED, "%s : %s ends before its version words", who, path);
}

}  // namespace ecatio
