// What the toolbox writers and readers share besides the segment layout: the
// one working buffer of a call, value conversions between host numbers and
// the file's big-endian runs, and the directory steps of a new matrix.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/byte_order.h"
#include "common/checked.h"
#include "common/extremes.h"
#include "common/file_pos.h"
#include "common/messages.h"
#include "common/owned.h"
#include "common/reservation.h"
#include "ecatio.h"
#include "toolbox/segment_layout.h"

namespace ecatio {

// The working buffer of one call: sized once for the largest run it serves,
// and grown only if a later run (the rescale of a stored matrix) needs more.
class RunBuffer {
  public:
    // False when the block cannot be allocated, or when a run this long could
    // not be counted in the int that the toolbox returns.
    bool reserve(std::int64_t values, int value_size) {
        if (values < 0 || values > INT_MAX) return false;
        std::size_t bytes = static_cast<std::size_t>(values) * static_cast<std::size_t>(value_size);
        if (bytes <= capacity_ && data_) return true;
        data_.reset();
        capacity_ = 0;
        data_ = calloc_array<unsigned char>(bytes == 0 ? 1 : bytes);
        if (!data_) return false;
        capacity_ = bytes;
        return true;
    }
    unsigned char *data() const { return data_.get(); }

  private:
    CPtr<unsigned char> data_;
    std::size_t capacity_ = 0;
};

// Extremes of n values (n >= 1); both start at the first value, so a NaN
// there holds both ends.
template <typename T>
void min_max(const T *v, std::int64_t n, T *lo, T *hi) {
    T a = v[0], b = v[0];
    for (std::int64_t i = 1; i < n; ++i) {
        if (v[i] < a) a = v[i];
        if (v[i] > b) b = v[i];
    }
    *lo = a;
    *hi = b;
}

inline void min_max(const short *v, std::int64_t n, short *lo, short *hi) {
    s16_extremes(v, static_cast<std::size_t>(n), lo, hi);
}

// value / scale, truncated toward zero; a quotient beyond 16 bits saturates.
inline short quantise(double value, double scale) { return saturate_s16(value / scale); }

// n values divided by the matrix scale into big-endian 16-bit storage.
template <typename T>
void store_scaled_s16(const T *v, std::int64_t n, float scale, unsigned char *out) {
    const double s = scale;
    for (std::int64_t i = 0; i < n; ++i)
        store_be16(out + 2 * i, static_cast<std::uint16_t>(quantise(static_cast<double>(v[i]), s)));
}

inline void store_s16_unscaled(const short *v, std::int64_t n, unsigned char *out) {
    copy_to_be16(reinterpret_cast<const std::int16_t *>(v), out, static_cast<std::size_t>(n));
}

inline void store_floats(const float *v, std::int64_t n, unsigned char *out) {
    std::memcpy(out, v, static_cast<std::size_t>(n) * 4);
    be32_inplace(out, static_cast<std::size_t>(n));
}

// Stored 16-bit values v of scale `from` rewritten in place at scale `to`:
// v * from / to in double precision, truncated toward zero. A stored value
// has only 65536 possible bits, so a rescale of more values than that looks
// each result up in a table made once by the same formula (two dependent
// double operations per value run far slower than the disk). The table is
// indexed by the two bytes as they lie in the file, read as one host value,
// and holds the result the same way: the pass over the data is one load, one
// lookup and one store a value, with no byte swapping on either side.
class S16Rescale {
  public:
    S16Rescale(float from, float to, std::int64_t values) : f_(from), t_(to) {
        if (values < kPatterns) return;
        table_.reset(new (std::nothrow) std::uint16_t[kPatterns]);
        if (!table_) return;  // the formula per value then
        for (std::int64_t raw = 0; raw < kPatterns; ++raw) {
            unsigned char b[2];
            const auto r = static_cast<std::uint16_t>(raw);
            std::memcpy(b, &r, 2);
            store_be16(b, static_cast<std::uint16_t>(rescaled(static_cast<short>(load_be16(b)))));
            std::memcpy(&table_[raw], b, 2);
        }
    }

    short rescaled(short v) const { return saturate_s16(v * f_ / t_); }

    void apply(unsigned char *buf, std::int64_t n) const {
        if (table_) {
            for (std::int64_t i = 0; i < n; ++i) {
                std::uint16_t raw;
                std::memcpy(&raw, buf + 2 * i, 2);
                raw = table_[raw];
                std::memcpy(buf + 2 * i, &raw, 2);
            }
            return;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            const short out = rescaled(static_cast<short>(load_be16(buf + 2 * i)));
            store_be16(buf + 2 * i, static_cast<std::uint16_t>(out));
        }
    }

  private:
    static constexpr std::int64_t kPatterns = 65536;
    double f_, t_;
    std::unique_ptr<std::uint16_t[]> table_;
};

inline bool write_run(std::FILE *f, const unsigned char *buf, std::int64_t n, int value_size) {
    return std::fwrite(buf, static_cast<std::size_t>(value_size), static_cast<std::size_t>(n), f) ==
           static_cast<std::size_t>(n);
}

inline bool read_run(std::FILE *f, unsigned char *buf, std::int64_t n, int value_size) {
    return std::fread(buf, static_cast<std::size_t>(value_size), static_cast<std::size_t>(n), f) ==
           static_cast<std::size_t>(n);
}

// A new matrix in the making, ordered as a journal: reserve() places and
// allocates its blocks, the caller writes subheader and data, and enter()
// writes the directory entry last and adds it to the handle's list. Until
// then the file reads as it did before; a matrix never entered gives its
// blocks back.
class NewMatrix {
  public:
    explicit NewMatrix(ecat_matrix_file *mptr) : mptr_(mptr), reserved_(mptr->fptr) {}

    // Blocks for `data_blocks` data blocks; the strtblk, or -1 when the
    // matrix layer could not place them.
    int reserve(MatrixKind kind, int matnum, std::int64_t data_blocks) {
        const std::int64_t ask = blocks_to_enter(kind, data_blocks);
        if (ask > INT_MAX) return -1;
        reserved_.measure();
        const int strtblk = mat_reserve(mptr_->fptr, mptr_->mhptr, matnum, static_cast<int>(ask));
        if (strtblk <= 0) return -1;
        reserved_.hold(static_cast<std::int64_t>(strtblk) + ask);
        const std::int64_t endblk = endblk_for(kind, strtblk, data_blocks);
        if (endblk > INT_MAX) return -1;
        matnum_ = matnum;
        strtblk_ = strtblk;
        nblks_ = static_cast<int>(ask);
        endblk_ = static_cast<int>(endblk);
        return strtblk;
    }

    // The entry of the reserved matrix, once its data is on disk; true at
    // once when nothing was reserved.
    bool enter() {
        if (strtblk_ <= 0) return true;
        if (mat_enter_reserved(mptr_->fptr, mptr_->mhptr, matnum_, strtblk_, nblks_) != strtblk_) return false;
        reserved_.entered();
        ecat_dir_entry entry{matnum_, strtblk_, endblk_, 1};
        insert_mdir(entry, mptr_->dirlist);
        strtblk_ = 0;
        return true;
    }

  private:
    ecat_matrix_file *mptr_;
    Reservation reserved_;
    int matnum_ = 0, strtblk_ = 0, nblks_ = 0, endblk_ = 0;
};

// A call has something to work on: an open handle with its main header, and
// the caller's subheader and values (or output array).
inline bool usable(const ecat_matrix_file *mptr, const void *header, const void *data) {
    return mptr != nullptr && mptr->mhptr != nullptr && mptr->fptr != nullptr && header != nullptr && data != nullptr;
}

// File name for messages.
inline const char *name_of(const ecat_matrix_file *mptr) { return mptr->fname ? mptr->fname : ""; }

inline long long as_ll(std::int64_t v) { return static_cast<long long>(v); }

// A matrix is counted in the int the toolbox returns, whatever part of it a
// call writes. The bound also caps the zero fill that a new matrix gets from
// a subheader (often one read from another file): a hostile header must not
// make a writer reserve and fill terabytes.
inline bool matrix_fits(const SegmentLayout &layout, const char *who, int matnum) {
    if (layout.total_values() <= INT_MAX) return true;
    ecatio::fail_out(ECAT_ERROR_ARGUMENT, " %s> !!! Error: matrix %0d of %0lld values is too large\n", who, matnum,
                     as_ll(layout.total_values()));
    return false;
}

// The subheader writers refuse a matrix that overlaps the main header, the
// directory or another matrix (and say why); nothing of it is written then.
inline bool subheader_written(int rc, ecat_matrix_file *mptr, const char *who, int matnum) {
    if (rc == 0) return true;
    ecatio::fail_out(ECAT_ERROR_WRITE, " %s> !!! Error: can not write the subheader of matrix %0d in %s\n", who, matnum,
                     name_of(mptr));
    return false;
}

// Give a new matrix all-zero data, run by run along its layout, so that the
// segments not written yet read back as zeros. buf must still be as reserve()
// left it: all zero bits, which is 0 and 0.0 alike. `who` begins the messages.
inline bool zero_fill_matrix(ecat_matrix_file *mptr, const char *who, MatrixKind kind, int strtblk,
                             const SegmentLayout &layout, const RunBuffer &buf, int value_size, int matnum) {
    std::FILE *f = mptr->fptr;
    const std::int64_t start = data_start(kind, strtblk);
    if (!seek_to(f, start)) {
        ecatio::fail_out(ECAT_ERROR_WRITE, " %s> !!! Error: fseek for position %0lld for %s\n", who, as_ll(start),
                         name_of(mptr));
        return false;
    }
    return layout.for_each_stored_run([&](int seg, std::int64_t run) {
        if (write_run(f, buf.data(), run, value_size)) return true;
        ecatio::fail_out(ECAT_ERROR_WRITE, " %s> !!! error writting matrix %0d and segment %0d in %s\n", who, matnum,
                         seg, name_of(mptr));
        return false;
    });
}

}  // namespace ecatio
