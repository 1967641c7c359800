// Damages to a small valid ECAT 7 file, as a corrupt or hostile file would
// show them to the library: directory rings that loop or overcount, matrices
// placed on the header, on the directory or on each other, end blocks far past
// the end, counts beyond 32 bits, later matrices larger than the first, and
// floats that hold no number. The reader and the writer hardening tests both
// run every one of them, so a damage added here reaches both sides.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hardening/raw_ecat.h"

namespace ecatio_damages {

using ecatio_raw::block_bytes;
using ecatio_raw::Bytes;
using ecatio_raw::get32;
using ecatio_raw::put16;
using ecatio_raw::put32;
using ecatio_raw::putf;

// Where the matrices of an ECAT 7 file are, from its first directory block.
struct Entry {
    std::size_t at;  // byte offset of the directory entry
    int strtblk, endblk;
};

inline std::vector<Entry> entries_of(const Bytes &b) {
    std::vector<Entry> out;
    if (b.size() < 2 * block_bytes) return out;
    const int used = get32(b, block_bytes + 12);
    for (int i = 0; i < used && i < 31; ++i) {
        const std::size_t at = block_bytes + 16 * static_cast<std::size_t>(i + 1);
        out.push_back({at, get32(b, at + 4), get32(b, at + 8)});
    }
    return out;
}

inline bool header_in_file(const Bytes &b, const Entry &e, std::size_t bytes) {
    return e.strtblk >= 1 && ecatio_raw::block_offset(e.strtblk) + bytes <= b.size();
}

inline int file_type_of(const Bytes &b) { return b.size() >= 52 ? (b[50] << 8 | b[51]) : 0; }

// The subheader fields that size a matrix and its scale, by file type.
struct Geometry {
    std::vector<std::size_t> dims;  // 16-bit fields whose product sizes the data
    std::size_t scale;              // the float scale factor
};

inline Geometry geometry_of(int file_type) {
    switch (file_type) {
        case 11:
        case 14:
            return {{ecatio_raw::sh::num_r_elements, ecatio_raw::sh::num_angles, ecatio_raw::sh::num_z_elements},
                    ecatio_raw::sh::scale_factor};
        case 3:
            return {{ecatio_raw::ah::num_r_elements, ecatio_raw::ah::num_angles, ecatio_raw::ah::z_elements},
                    ecatio_raw::ah::scale_factor};
        default:
            return {{ecatio_raw::ih::x_dimension, ecatio_raw::ih::y_dimension, ecatio_raw::ih::z_dimension},
                    ecatio_raw::ih::scale_factor};
    }
}

using Damage = std::function<void(Bytes &)>;

struct NamedDamage {
    std::string name;
    Damage apply;
};

// Sets every size field of one matrix (or of all, matrix -1) to `value`.
inline Damage sizes_of(int matrix, int value) {
    return [=](Bytes &b) {
        const Geometry g = geometry_of(file_type_of(b));
        const std::vector<Entry> es = entries_of(b);
        for (std::size_t i = 0; i < es.size(); ++i) {
            if (matrix >= 0 && static_cast<int>(i) != (matrix == INT_MAX ? static_cast<int>(es.size()) - 1 : matrix))
                continue;
            if (!header_in_file(b, es[i], block_bytes)) continue;
            for (std::size_t f : g.dims) put16(b, ecatio_raw::block_offset(es[i].strtblk) + f, value);
        }
    };
}

// Doubles the last size field of the last matrix: a later matrix larger than
// the first, by a little.
inline Damage last_matrix_twice_as_deep() {
    return [](Bytes &b) {
        const Geometry g = geometry_of(file_type_of(b));
        const std::vector<Entry> es = entries_of(b);
        if (es.empty() || !header_in_file(b, es.back(), block_bytes)) return;
        const std::size_t at = ecatio_raw::block_offset(es.back().strtblk) + g.dims.back();
        put16(b, at, 2 * ((b[at] << 8) | b[at + 1]));
    };
}

inline Damage scale_of(int matrix, float value) {
    return [=](Bytes &b) {
        const Geometry g = geometry_of(file_type_of(b));
        const std::vector<Entry> es = entries_of(b);
        for (std::size_t i = 0; i < es.size(); ++i) {
            if (matrix >= 0 && static_cast<int>(i) != matrix) continue;
            if (header_in_file(b, es[i], block_bytes))
                putf(b, ecatio_raw::block_offset(es[i].strtblk) + g.scale, value);
        }
    };
}

// Plane group 1 of a sinogram or attenuation matrix: a segment other than 0
// whose count, with the other sizes, passes 32 bits.
inline Damage first_matrix_group_one_huge() {
    return [](Bytes &b) {
        const int type = file_type_of(b);
        const std::vector<Entry> es = entries_of(b);
        if ((type != 3 && type != 11 && type != 14) || es.empty() || !header_in_file(b, es[0], block_bytes)) return;
        const Geometry g = geometry_of(type);
        const std::size_t h = ecatio_raw::block_offset(es[0].strtblk);
        put16(b, h + g.dims[0], 32767);
        put16(b, h + g.dims[1], 32767);
        put16(b, h + g.dims[2] + 2, 32767);
    };
}

// Moves a matrix's entry to start at block `to`, keeping its length.
inline Damage move_entry(int matrix, int to) {
    return [=](Bytes &b) {
        const std::vector<Entry> es = entries_of(b);
        if (matrix >= static_cast<int>(es.size())) return;
        const Entry &e = es[static_cast<std::size_t>(matrix)];
        put32(b, e.at + 4, to);
        put32(b, e.at + 8, static_cast<std::int64_t>(to) + (e.endblk - e.strtblk));
    };
}

inline Damage endblk_of(int matrix, std::int64_t value) {
    return [=](Bytes &b) {
        const std::vector<Entry> es = entries_of(b);
        if (es.empty()) return;
        const std::size_t i = matrix < 0 ? es.size() - 1 : static_cast<std::size_t>(matrix);
        if (i < es.size()) put32(b, es[i].at + 8, value);
    };
}

// A second directory block at the end of the file that the first links to and
// that links to itself: a ring that never returns to block 2.
inline Damage directory_loop() {
    return [](Bytes &b) {
        const int own = static_cast<int>((b.size() + block_bytes - 1) / block_bytes) + 1;
        b.resize(ecatio_raw::block_offset(own) + block_bytes, 0);
        const std::size_t at = ecatio_raw::block_offset(own);
        put32(b, at + 0, 31);
        put32(b, at + 4, own);
        put32(b, at + 8, 2);
        put32(b, block_bytes + 4, own);
    };
}

inline std::vector<NamedDamage> damages() {
    std::vector<NamedDamage> d = {
        {"directory ring that loops without block 2", directory_loop()},
        {"directory count above 31", [](Bytes &b) { put32(b, block_bytes + 12, 5000); }},
        {"directory link into the main header", [](Bytes &b) { put32(b, block_bytes + 4, 1); }},
        {"first matrix on the main header", move_entry(0, 1)},
        {"first matrix on the directory", move_entry(0, 2)},
        {"second matrix on the first",
         [](Bytes &b) {
             const std::vector<Entry> es = entries_of(b);
             if (es.size() >= 2) move_entry(1, es[0].strtblk)(b);
         }},
        {"first matrix reaching into the second",
         [](Bytes &b) {
             const std::vector<Entry> es = entries_of(b);
             if (es.size() >= 2) endblk_of(0, es[1].strtblk + 2)(b);
         }},
        {"first endblk far past the end", endblk_of(0, INT_MAX)},
        {"last endblk far past the end", endblk_of(-1, INT_MAX)},
        {"first endblk before its strtblk",
         [](Bytes &b) {
             const std::vector<Entry> es = entries_of(b);
             if (!es.empty()) put32(b, es[0].at + 8, es[0].strtblk - 1);
         }},
        {"counts beyond 32 bits in every matrix", sizes_of(-1, 32767)},
        {"last matrix with counts beyond 32 bits", sizes_of(INT_MAX, 32767)},
        {"last matrix twice as deep as the first", last_matrix_twice_as_deep()},
        {"second matrix wider than the first",
         [](Bytes &b) {
             const std::vector<Entry> es = entries_of(b);
             if (es.size() >= 2 && header_in_file(b, es[1], block_bytes))
                 put16(b, ecatio_raw::block_offset(es[1].strtblk) + geometry_of(file_type_of(b)).dims[0], 64);
         }},
        {"first matrix with a second plane group beyond 32 bits", first_matrix_group_one_huge()},
        {"negative sizes", sizes_of(-1, -2)},
        {"scale NaN everywhere", scale_of(-1, NAN)},
        {"scale infinite in the last matrix",
         [](Bytes &b) { scale_of(static_cast<int>(entries_of(b).size()) - 1, INFINITY)(b); }},
        {"plane separation and bed position NaN",
         [](Bytes &b) {
             putf(b, ecatio_raw::mh::plane_separation, NAN);
             putf(b, ecatio_raw::mh::bed_position, -INFINITY);
         }},
    };
    return d;
}

}  // namespace ecatio_damages
