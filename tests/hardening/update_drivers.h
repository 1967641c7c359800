// The update paths driven the way a careless caller would: open a file for
// update, rewrite its first matrices with what their own subheaders describe,
// append a small matrix, and the same through the volume and sinogram
// records. The fuzz target runs this on mutated files and the hardening tests
// on damaged ones. Besides memory errors, leaks and hangs it checks two
// promises and says which one broke:
//   - a file that opened before opens afterwards;
//   - no write grows the file further than where its matrix may go: behind
//     the file's own blocks, its directory blocks and the claims that end
//     within twice its length as the write found it, and past the first
//     block of each claim beyond that which lies in the way; a failed write
//     does not grow it at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ecatio.h"
#include "hardening/drivers.h"
#include "support/ecat_files.h"

namespace ecatio_drivers {

// No matrix larger than this is rewritten: a hostile subheader may describe
// gigabytes, and the writers are not what refuses those (the caller's array
// must hold them).
constexpr std::int64_t max_rewrite_values = 1 << 16;

inline std::int64_t bytes_of(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

inline bool opens(const char *path) {
    ecat_matrix_file *m = matrix_open(path, 1, 0);
    if (m == nullptr) return false;
    matrix_close(m);
    return true;
}

// Values of one segment by the plane list, 0 when out of range or too large.
inline std::int64_t segment_count(int r, int a, const short *planes, int segment) {
    const int k = segment < 0 ? -segment : segment;
    if (k >= 64 || r <= 0 || a <= 0 || planes[k] <= 0) return 0;
    for (int i = 0; i < k; ++i)
        if (planes[i] <= 0) return 0;
    const std::int64_t n = static_cast<std::int64_t>(r) * a * planes[k];
    const std::int64_t v = segment == 0 ? n : n / 2;
    return v <= max_rewrite_values ? v : 0;
}

inline std::int64_t total_count(int r, int a, const short *planes) {
    std::int64_t t = 0;
    for (int k = 0; k < 64 && planes[k] > 0; ++k) t += static_cast<std::int64_t>(r) * a * planes[k];
    return r > 0 && a > 0 && t <= max_rewrite_values ? t : 0;
}

constexpr std::int64_t block_bytes = 512;

inline std::int64_t blocks_of(std::int64_t bytes) { return (bytes + block_bytes - 1) / block_bytes; }

inline std::int64_t word_at(const unsigned char *p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
                                     static_cast<std::uint32_t>(p[2]) << 8 | p[3]);
}

// Where the next matrix of a file of `bytes` bytes may start looking, read
// from the directory as it lies on disk (ECAT 7 order, the only kind written):
// the last block of the file, of its directory blocks and of every claim (a
// deleted one too) that ends within twice the file's blocks; and how many
// claims end beyond that, each a first block a new matrix may have to step
// over.
struct Claims {
    std::int64_t last_block = 0;
    std::int64_t far = 0;
};

inline Claims claims_of(const char *path, std::int64_t bytes) {
    Claims c;
    c.last_block = blocks_of(bytes);
    const std::int64_t believed = 2 * blocks_of(bytes);
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return c;
    std::set<std::int64_t> seen;
    unsigned char b[block_bytes];
    for (std::int64_t blk = 2; blk >= 2 && seen.insert(blk).second;) {
        if (std::fseek(f, static_cast<long>((blk - 1) * block_bytes), SEEK_SET) != 0 ||
            std::fread(b, 1, sizeof b, f) != sizeof b)
            break;
        c.last_block = std::max(c.last_block, blk);
        for (int i = 1; i < 32; ++i) {
            const unsigned char *e = b + 16 * i;
            if (word_at(e) == 0) continue;
            const std::int64_t end = std::max(word_at(e + 4), word_at(e + 8));
            if (end <= believed)
                c.last_block = std::max(c.last_block, end);
            else
                ++c.far;
        }
        blk = word_at(b + 4);
    }
    std::fclose(f);
    return c;
}

// Runs the writes one by one and keeps the first promise one of them broke.
class Growth {
  public:
    explicit Growth(const char *path) : path_(path) {}

    // One write of `values` values of `value_size` bytes; `stream` (if any)
    // is the handle's, flushed before the file is measured. Gives the
    // write's success.
    template <class Write>
    bool write(std::FILE *stream, std::int64_t values, int value_size, Write &&call) {
        const std::int64_t before = bytes_of(path_);
        const Claims claims = claims_of(path_, before);
        const bool ok = call();
        if (stream != nullptr) std::fflush(stream);
        const std::int64_t after = bytes_of(path_);
        if (!broken_.empty() || after <= before) return ok;
        if (!ok) {
            broken_ = "a failed write grew the file from " + std::to_string(before) + " to " + std::to_string(after) +
                      " bytes";
            return ok;
        }
        // The subheader (up to two blocks), a new directory block and the
        // values; the same again for every far claim stepped over.
        const std::int64_t own = blocks_of(values * value_size) + 3;
        const std::int64_t limit = (claims.last_block + (claims.far + 1) * own) * block_bytes;
        if (after > limit)
            broken_ = "a write of " + std::to_string(values) + " values grew the file from " + std::to_string(before) +
                      " to " + std::to_string(after) + " bytes, past " + std::to_string(limit) +
                      " where its matrix may end";
        return ok;
    }

    const std::string &broken() const { return broken_; }

  private:
    const char *path_;
    std::string broken_;
};

// A small matrix of the file's own kind at matnum, whatever the file says is
// there: a new one, or one stored in place of the old.
inline void write_small(ecat_matrix_file *m, int matnum, Growth &g) {
    std::vector<float> floats(64, 1.5f);
    std::vector<short> shorts(64, 9);
    const int file_type = m->mhptr->file_type;
    if (file_type == 7) {
        ecat_image_subheader ih = ecat_files::image_subheader(4, 4, 2, 0.5f, {0.0f, 0.0f, 0.0f});
        g.write(m->fptr, 32, 2, [&] { return Write_Image_Ecat7(m, &ih, floats.data(), matnum) >= 0; });
    } else if (file_type == 11 || file_type == 14) {
        ecat_scan3d_subheader sh = ecat_files::scan3d_subheader(4, 2, {2, 2});
        ecat_scan3d_subheader copy = sh;
        if (file_type == 11) {
            g.write(m->fptr, 32, 2, [&] { return Write_Scan3D_Ecat7_S16(m, &copy, shorts.data(), matnum, 0) >= 0; });
            g.write(m->fptr, 32, 2, [&] { return Write_Full_Scan3D_Ecat7_S16(m, &sh, shorts.data(), matnum) >= 0; });
        } else {
            g.write(m->fptr, 32, 4, [&] { return Write_Scan3D_Ecat7_FLOAT(m, &copy, floats.data(), matnum, 1) >= 0; });
            g.write(m->fptr, 32, 4, [&] { return Write_Full_Scan3D_Ecat7_FLOAT(m, &sh, floats.data(), matnum) >= 0; });
        }
    } else if (file_type == 3) {
        ecat_attn_subheader ah = ecat_files::attn_subheader(4, 2, {2});
        ecat_attn_subheader copy = ah;
        g.write(m->fptr, 16, 4, [&] { return Write_Atten_Ecat7(m, &copy, floats.data(), matnum, 0) >= 0; });
        g.write(m->fptr, 16, 4, [&] { return Write_Full_Atten_Ecat7(m, &ah, floats.data(), matnum) >= 0; });
    }
}

inline void rewrite_matrices(ecat_matrix_file *m, Growth &g) {
    std::vector<float> floats(static_cast<std::size_t>(max_rewrite_values), 0.25f);
    std::vector<short> shorts(static_cast<std::size_t>(max_rewrite_values), 3);
    std::vector<int> matnums;
    for (ecat_dir_node *n = m->dirlist ? m->dirlist->first : nullptr;
         n != nullptr && static_cast<int>(matnums.size()) < max_matrices; n = n->next)
        matnums.push_back(n->matnum);
    const int file_type = m->mhptr->file_type;
    for (int matnum : matnums) {
        write_small(m, matnum, g);
        ecat_dir_entry e{};
        if (matrix_find(m, matnum, &e) != 0) continue;
        if (file_type == 7 || file_type == 2) {
            ecat_image_subheader ih{};
            if (mat_read_image_subheader(m->fptr, m->mhptr, e.strtblk, &ih) != 0) continue;
            const std::int64_t n = static_cast<std::int64_t>(ih.x_dimension) * ih.y_dimension * ih.z_dimension;
            if (ih.x_dimension <= 0 || ih.y_dimension <= 0 || ih.z_dimension <= 0 || n > max_rewrite_values) continue;
            g.write(m->fptr, n, 2, [&] { return Write_Image_Ecat7(m, &ih, floats.data(), matnum) >= 0; });
        } else if (file_type == 11 || file_type == 14) {
            ecat_scan3d_subheader sh{};
            if (mat_read_Scan3D_subheader(m->fptr, m->mhptr, e.strtblk, &sh) != 0) continue;
            for (int seg : segments_to_try(sh.num_z_elements)) {
                const std::int64_t n = segment_count(sh.num_r_elements, sh.num_angles, sh.num_z_elements, seg);
                if (n == 0) continue;
                ecat_scan3d_subheader copy = sh;
                if (file_type == 11)
                    g.write(m->fptr, n, 2,
                            [&] { return Write_Scan3D_Ecat7_S16(m, &copy, shorts.data(), matnum, seg) >= 0; });
                else
                    g.write(m->fptr, n, 4,
                            [&] { return Write_Scan3D_Ecat7_FLOAT(m, &copy, floats.data(), matnum, seg) >= 0; });
            }
            const std::int64_t t = total_count(sh.num_r_elements, sh.num_angles, sh.num_z_elements);
            if (t > 0) {
                if (file_type == 11)
                    g.write(m->fptr, t, 2,
                            [&] { return Write_Full_Scan3D_Ecat7_S16(m, &sh, shorts.data(), matnum) >= 0; });
                else
                    g.write(m->fptr, t, 4,
                            [&] { return Write_Full_Scan3D_Ecat7_FLOAT(m, &sh, floats.data(), matnum) >= 0; });
            }
        } else if (file_type == 3) {
            ecat_attn_subheader ah{};
            if (mat_read_attn_subheader(m->fptr, m->mhptr, e.strtblk, &ah) != 0) continue;
            for (int seg : segments_to_try(ah.z_elements)) {
                const std::int64_t n = segment_count(ah.num_r_elements, ah.num_angles, ah.z_elements, seg);
                if (n == 0) continue;
                ecat_attn_subheader copy = ah;
                g.write(m->fptr, n, 4, [&] { return Write_Atten_Ecat7(m, &copy, floats.data(), matnum, seg) >= 0; });
            }
            const std::int64_t t = total_count(ah.num_r_elements, ah.num_angles, ah.z_elements);
            if (t > 0)
                g.write(m->fptr, t, 4, [&] { return Write_Full_Atten_Ecat7(m, &ah, floats.data(), matnum) >= 0; });
        }
    }
}

// Volume 0 read and written back through the record, and segment 0 of the
// first matrix likewise.
inline void rewrite_through_records(const char *path, Growth &g) {
    if (uei *u = EcatOpen(path, "r")) {
        std::int64_t n = static_cast<std::int64_t>(u->size.x) * u->size.y * u->size.z;
        if (u->size.t > 0 && n > 0 && n <= max_rewrite_values) {
            if (short *v = EcatReadVolume_S16(u, 0)) {
                std::vector<short> padded(static_cast<std::size_t>((n + 255) / 256 * 256), 0);
                std::copy(v, v + n, padded.begin());
                g.write(nullptr, n + 256, 2, [&] { return EcatWriteVolume_S16(u, padded.data(), 0) == 1; });
                std::free(v);
            }
        }
        EcatClose(u);
    }
    if (uesi *s = EcatSinoOpen(path, "r")) {
        const std::int64_t n = segment_count(s->num_r_elements, s->num_angles, s->num_z_elements, 0);
        if (n > 0) {
            if (short *v = EcatSinoRead_S16(s, 0, 0, 1, 1)) {
                g.write(nullptr, n, 2, [&] { return EcatWriteSino_S16(s, v, 0, 0, 0, 0) == 1; });
                std::free(v);
            }
        }
        EcatSinoFree(s);
    }
}

// Runs every update path on the file; the broken promise, or "" when both held.
inline std::string exercise_update(const char *path) {
    const bool opened = opens(path);
    Growth g(path);
    if (ecat_matrix_file *m = matrix_open(path, 3, 0)) {
        rewrite_matrices(m, g);
        // A frame number no sample uses: a new matrix.
        write_small(m, mat_numcod(400, 1, 1, 0, 0), g);
        matrix_close(m);
    }
    rewrite_through_records(path, g);
    if (opened && !opens(path)) return "the file opened before the writes and no longer does";
    return g.broken();
}

}  // namespace ecatio_drivers
