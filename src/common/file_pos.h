// 64-bit positioning on stdio streams: sinogram files pass 4 GiB.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

namespace ecatio {

static_assert(sizeof(off_t) == 8, "ecatio needs a 64-bit off_t (_FILE_OFFSET_BITS=64)");

inline bool seek_to(std::FILE *f, std::int64_t pos) {
    return pos >= 0 && fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
}

// Size of the file behind f in bytes, or -1; the stream position is kept.
inline std::int64_t file_size(std::FILE *f) {
    off_t here = ftello(f);
    if (here < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
    off_t end = ftello(f);
    if (fseeko(f, here, SEEK_SET) != 0) return -1;
    return static_cast<std::int64_t>(end);
}

// Read n bytes at pos; true only when all of them arrived.
inline bool read_at(std::FILE *f, std::int64_t pos, void *buf, std::size_t n) {
    return seek_to(f, pos) && std::fread(buf, 1, n, f) == n;
}

// Write n bytes at pos. The seek also separates a preceding read from this
// write, as stdio requires on update streams.
inline bool write_at(std::FILE *f, std::int64_t pos, const void *buf, std::size_t n) {
    return seek_to(f, pos) && std::fwrite(buf, 1, n, f) == n;
}

}  // namespace ecatio
