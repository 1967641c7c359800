// 64-bit positioning on stdio streams: sinogram files pass 4 GiB.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#define ECATIO_HAVE_FPENDING 1
#endif

namespace ecatio {

static_assert(sizeof(off_t) == 8, "ecatio needs a 64-bit off_t (_FILE_OFFSET_BITS=64)");

inline bool seek_to(std::FILE *f, std::int64_t pos) {
    return pos >= 0 && fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
}

// Output the stream still holds for its file sent out, so that a positioned
// read sees the bytes a seek and a read through the stream would.
inline bool flush_pending(std::FILE *f) {
#ifdef ECATIO_HAVE_FPENDING
    return __fpending(f) == 0 || std::fflush(f) == 0;
#else
    return std::fflush(f) == 0;
#endif
}

// Size of the file behind f in bytes, or -1; the stream position is kept.
// Asked of the file, not found by a seek to its end: glibc refills the
// stream's buffer around the end on such a seek, and later reads were then
// served those bytes as they were, blocks another process has written since
// included (a reader met a matrix whose directory entry it had just read as
// zeros).
inline std::int64_t file_size(std::FILE *f) {
    struct stat st;
    if (!flush_pending(f) || fstat(fileno(f), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

// Read n bytes at pos; true only when all of them arrived.
inline bool read_at(std::FILE *f, std::int64_t pos, void *buf, std::size_t n) {
    return seek_to(f, pos) && std::fread(buf, 1, n, f) == n;
}

// Up to n bytes at pos of the file behind fd, fewer only where the file
// ends or a read fails; the count that arrived.
inline std::size_t pread_upto(int fd, std::int64_t pos, void *buf, std::size_t n) {
    auto *p = static_cast<char *>(buf);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, p + done, n - done, static_cast<off_t>(pos + static_cast<std::int64_t>(done)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// The bytes at pos into the n buffers of v one after the other, as one
// preadv would place them, read on where fewer arrive; the count that
// arrived, short only where the file ends or a read fails. v is used up.
inline std::size_t preadv_upto(int fd, std::int64_t pos, iovec *v, int n) {
    std::size_t done = 0;
    while (n > 0) {
        const off_t at = static_cast<off_t>(pos + static_cast<std::int64_t>(done));
        const ssize_t got = preadv(fd, v, n < IOV_MAX ? n : IOV_MAX, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
        std::size_t filled = static_cast<std::size_t>(got);
        for (; n > 0 && filled >= v->iov_len; ++v, --n) filled -= v->iov_len;
        if (n > 0) {
            v->iov_base = static_cast<char *>(v->iov_base) + filled;
            v->iov_len -= filled;
        }
    }
    return done;
}

// Read n bytes at pos of the file behind f without the stream: its position
// and buffer stay as they were, so threads may share f, and it costs one
// system call where a seek and a read make the stream refill its buffer
// around pos. Output the stream still holds for the file goes out first, so
// that the bytes are those a seek and a read would give.
inline bool pread_at(std::FILE *f, std::int64_t pos, void *buf, std::size_t n) {
    return pos >= 0 && flush_pending(f) && pread_upto(fileno(f), pos, buf, n) == n;
}

// Write n bytes at pos. The seek also separates a preceding read from this
// write, as stdio requires on update streams.
inline bool write_at(std::FILE *f, std::int64_t pos, const void *buf, std::size_t n) {
    return seek_to(f, pos) && std::fwrite(buf, 1, n, f) == n;
}

}  // namespace ecatio
