// 64-bit positioning on stdio streams: sinogram files pass 4 GiB.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

// Up to head_n bytes at pos into head and the next body_n into body, in one
// system call where the file holds them all; the count that arrived (into
// body only once head is full).
inline std::size_t pread_two_upto(int fd, std::int64_t pos, void *head, std::size_t head_n, void *body,
                                  std::size_t body_n) {
    const std::size_t n = head_n + body_n;
    std::size_t done = 0;
    while (done < n) {
        iovec v[2];
        int parts = 0;
        if (done < head_n) v[parts++] = iovec{static_cast<char *>(head) + done, head_n - done};
        const std::size_t in_body = done < head_n ? 0 : done - head_n;
        v[parts++] = iovec{static_cast<char *>(body) + in_body, body_n - in_body};
        const ssize_t got = preadv(fd, v, parts, static_cast<off_t>(pos + static_cast<std::int64_t>(done)));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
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
