// The yardstick of every benchmark: the least work a job allows on the same
// bytes, written without the library. A read is one pread of the matrix's
// bytes into a new block and one pass that swaps (and for floats scales)
// them; a write is the passes that must look at the values, then the bytes
// streamed out in large pwrites.
// A block handed to a caller is zero-filled when allocated (calloc), as the
// library's own must be; scratch space is plain malloc.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace baseline {

inline std::uint16_t swap(std::uint16_t v) { return __builtin_bswap16(v); }

inline bool pread_all(int fd, void *buf, std::size_t n, std::int64_t pos) {
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t got = pread(fd, p, n, static_cast<off_t>(pos));
        if (got <= 0) return false;
        p += got;
        pos += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

inline bool pwrite_all(int fd, const void *buf, std::size_t n, std::int64_t pos) {
    auto *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t put = pwrite(fd, p, n, static_cast<off_t>(pos));
        if (put <= 0) return false;
        p += put;
        pos += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

inline void swap_in_place(std::uint16_t *v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) v[i] = swap(v[i]);
}

// n big-endian 16-bit values at pos, as a new block in host order.
inline short *read_s16(int fd, std::int64_t pos, std::size_t n) {
    auto *out = static_cast<std::uint16_t *>(std::calloc(n, 2));
    if (out == nullptr || !pread_all(fd, out, 2 * n, pos)) {
        std::free(out);
        return nullptr;
    }
    swap_in_place(out, n);
    return reinterpret_cast<short *>(out);
}

// Stored values in [in, in + n) to floats times scale. Runs through a small
// staging buffer so that `in` may lie inside `out`, behind the floats
// already written.
inline void s16_to_float(const std::uint16_t *in, float *out, std::size_t n, float scale) {
    constexpr std::size_t chunk = 4096;
    std::uint16_t stage[chunk];
    for (std::size_t i = 0; i < n; i += chunk) {
        const std::size_t m = std::min(chunk, n - i);
        std::memcpy(stage, in + i, 2 * m);
        for (std::size_t k = 0; k < m; ++k)
            out[i + k] = static_cast<float>(static_cast<std::int16_t>(swap(stage[k]))) * scale;
    }
}

// A zero-filled block of n floats; with huge, its 2 MiB-aligned interior is
// advised onto huge pages, as the library advises its own large blocks (the
// fair limit: fresh memory costs a page fault per 4 KiB page otherwise).
inline float *new_floats(std::size_t n, bool huge) {
    auto *out = static_cast<float *>(std::calloc(n, 4));
    constexpr std::uintptr_t page = std::uintptr_t(1) << 21;
    if (out != nullptr && huge) {
        const auto start = reinterpret_cast<std::uintptr_t>(out);
        const std::uintptr_t first = (start + page - 1) & ~(page - 1);
        const std::uintptr_t last = (start + 4 * n) & ~(page - 1);
        if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    }
    return out;
}

// n stored values at pos as floats times scale: the bytes are read into the
// upper half of the result and converted forward, so nothing else is
// allocated or touched.
inline float *read_float(int fd, std::int64_t pos, std::size_t n, float scale, bool huge = false) {
    auto *out = new_floats(n, huge);
    if (out == nullptr) return nullptr;
    auto *raw = reinterpret_cast<std::uint16_t *>(out) + n;
    if (!pread_all(fd, raw, 2 * n, pos)) {
        std::free(out);
        return nullptr;
    }
    s16_to_float(raw, out, n, scale);
    return out;
}

// One plane-per-matrix volume: one pread per plane into the upper half of
// the result, each plane scaled by its own factor.
inline float *read_planes(int fd, const std::int64_t *pos, const float *scale, std::size_t planes,
                          std::size_t plane_values, bool huge = false) {
    const std::size_t n = planes * plane_values;
    auto *out = new_floats(n, huge);
    if (out == nullptr) return nullptr;
    auto *raw = reinterpret_cast<std::uint16_t *>(out) + n;
    for (std::size_t p = 0; p < planes; ++p) {
        if (!pread_all(fd, raw + p * plane_values, 2 * plane_values, pos[p])) {
            std::free(out);
            return nullptr;
        }
    }
    for (std::size_t p = 0; p < planes; ++p)
        s16_to_float(raw + p * plane_values, out + p * plane_values, plane_values, scale[p]);
    return out;
}

// One plane-per-matrix volume as stored: one pread per plane into a
// zero-filled block, then the byte swap.
inline short *read_planes_s16(int fd, const std::int64_t *pos, std::size_t planes, std::size_t plane_values) {
    auto *out = static_cast<std::uint16_t *>(std::calloc(planes * plane_values, 2));
    if (out == nullptr) return nullptr;
    for (std::size_t p = 0; p < planes; ++p) {
        if (!pread_all(fd, out + p * plane_values, 2 * plane_values, pos[p])) {
            std::free(out);
            return nullptr;
        }
    }
    swap_in_place(out, planes * plane_values);
    return reinterpret_cast<short *>(out);
}

// Four floats in one register, for the extremes pass of a float volume:
// compilers keep a scalar min/max of floats as one dependent chain (they may
// not reorder it without -ffast-math), four times slower than memory.
typedef float Float4 __attribute__((vector_size(16)));

inline void float_extremes(const float *v, std::size_t n, float *lo, float *hi) {
    Float4 l = {v[0], v[0], v[0], v[0]}, h = l;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Float4 a;
        std::memcpy(&a, v + i, sizeof a);
        l = a < l ? a : l;
        h = a > h ? a : h;
    }
    *lo = std::min({l[0], l[1], l[2], l[3]});
    *hi = std::max({h[0], h[1], h[2], h[3]});
    for (; i < n; ++i) {
        *lo = std::min(*lo, v[i]);
        *hi = std::max(*hi, v[i]);
    }
}

// n 16-bit values streamed to pos: the file's space allocated first (faster
// on ext4 than letting each write reserve it; the figures are in
// docs/performance.md), then convert(first, count, run) fills one reused
// 2 MB run after the other and each run goes out in one pwrite. Fewer, larger writes cost less (each
// call has a fixed cost in the file system) and one fresh block of the whole
// matrix costs its page faults, so this is the fastest stream of the bytes.
template <typename Convert>
bool stream_s16(int fd, std::int64_t pos, std::size_t n, Convert convert) {
    constexpr std::size_t run = std::size_t(1) << 20;
    if (posix_fallocate(fd, static_cast<off_t>(pos), static_cast<off_t>(2 * n)) != 0) return false;
    std::unique_ptr<std::uint16_t[]> buf(new std::uint16_t[std::min(n, run)]);  // scratch: not cleared
    for (std::size_t i = 0; i < n; i += run) {
        const std::size_t k = std::min(run, n - i);
        convert(i, k, buf.get());
        if (!pwrite_all(fd, buf.get(), 2 * k, pos + 2 * static_cast<std::int64_t>(i))) return false;
    }
    return true;
}

// A float volume as 16-bit values with one scale: a pass for the extremes,
// then the values divided, truncated and swapped run by run on their way out.
inline bool write_float_volume(int fd, std::int64_t pos, const float *data, std::size_t n, float *scale_out) {
    float lo, hi;
    float_extremes(data, n, &lo, &hi);
    const float m = std::max(hi, -lo);
    const float s = m > 0 ? m / 32767.0f : 1.0f;
    *scale_out = s;
    return stream_s16(fd, pos, n, [data, s](std::size_t first, std::size_t k, std::uint16_t *out) {
        for (std::size_t i = 0; i < k; ++i)
            out[i] = swap(static_cast<std::uint16_t>(static_cast<std::int16_t>(data[first + i] / s)));
    });
}

// A 16-bit volume: a pass for the extremes (which the subheader holds), then
// the values swapped run by run on their way out.
inline bool write_s16_volume(int fd, std::int64_t pos, const short *data, std::size_t n, short *lo_out, short *hi_out) {
    short lo = data[0], hi = data[0];
    for (std::size_t i = 1; i < n; ++i) {
        lo = std::min(lo, data[i]);
        hi = std::max(hi, data[i]);
    }
    *lo_out = lo;
    *hi_out = hi;
    const auto *in = reinterpret_cast<const std::uint16_t *>(data);
    return stream_s16(fd, pos, n, [in](std::size_t first, std::size_t k, std::uint16_t *out) {
        for (std::size_t i = 0; i < k; ++i) out[i] = swap(in[first + i]);
    });
}

// A new sinogram matrix holding one segment: the segment swapped into a
// block of its own and one pwritev of the whole matrix, the zeros all taken
// from one small zeroed block.
inline bool write_segment_new_matrix(int fd, std::int64_t data_pos, std::size_t matrix_values, const short *segment,
                                     std::size_t offset_values, std::size_t n) {
    auto *seg = static_cast<std::uint16_t *>(std::malloc(2 * n));
    if (seg == nullptr) return false;
    const auto *in = reinterpret_cast<const std::uint16_t *>(segment);
    for (std::size_t i = 0; i < n; ++i) seg[i] = swap(in[i]);
    static const std::vector<char> zeros(1 << 20, 0);
    std::vector<iovec> iov;
    auto add_zeros = [&](std::size_t bytes) {
        for (; bytes > 0;) {
            const std::size_t m = std::min(bytes, zeros.size());
            iov.push_back({const_cast<char *>(zeros.data()), m});
            bytes -= m;
        }
    };
    add_zeros(2 * offset_values);
    iov.push_back({seg, 2 * n});
    add_zeros(2 * (matrix_values - offset_values - n));
    std::size_t left = 2 * matrix_values;
    bool ok = true;
    std::size_t first = 0;
    while (ok && left > 0) {
        ssize_t put = pwritev(fd, iov.data() + first,
                              static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX)),
                              static_cast<off_t>(data_pos));
        ok = put > 0;
        if (!ok) break;
        left -= static_cast<std::size_t>(put);
        data_pos += put;
        // Drop the vectors written in full; a partial one is trimmed.
        std::size_t done = static_cast<std::size_t>(put);
        while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
        if (done > 0) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    std::free(seg);
    return ok;
}

// Stored big-endian values times f, truncated, in place: one double
// multiply a value.
inline void rescale_in_place(std::uint16_t *buf, std::size_t n, double f) {
    for (std::size_t i = 0; i < n; ++i) {
        const double v = static_cast<std::int16_t>(swap(buf[i])) * f;
        buf[i] = swap(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
    }
}

// An existing matrix brought from scale old_scale to new_scale and one
// segment stored into it: one pread of the matrix, one pass, one pwrite.
inline bool rescale_matrix(int fd, std::int64_t data_pos, std::size_t matrix_values, double old_scale, double new_scale,
                           const short *segment, std::size_t offset_values, std::size_t n) {
    auto *buf = static_cast<std::uint16_t *>(std::malloc(2 * matrix_values));
    if (buf == nullptr || !pread_all(fd, buf, 2 * matrix_values, data_pos)) {
        std::free(buf);
        return false;
    }
    rescale_in_place(buf, matrix_values, old_scale / new_scale);
    const auto *in = reinterpret_cast<const std::uint16_t *>(segment);
    for (std::size_t i = 0; i < n; ++i)
        buf[offset_values + i] = swap(static_cast<std::uint16_t>(static_cast<std::int16_t>(in[i] / new_scale)));
    const bool ok = pwrite_all(fd, buf, 2 * matrix_values, data_pos);
    std::free(buf);
    return ok;
}

}  // namespace baseline
