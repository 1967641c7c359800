// Drivers that push one file through every reader of a family, the way a
// careless caller would: every volume, every segment of every matrix, and a
// few requests just outside what the headers promise. The fuzz targets run
// them on mutated files; the hardening tests run them on the inputs that once
// made a target fail. They only look for memory errors, leaks and hangs, so
// they ignore every result except what they need to go on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ecatio.h"

namespace ecatio_drivers {

// Caps that keep one input fast without hiding the interesting cases: a
// hostile directory or plane list can ask for thousands of reads.
constexpr int max_volumes = 8;
constexpr int max_matrices = 6;
constexpr int max_groups = 4;

// Segment numbers worth asking for: the first groups of the plane list, its
// last group, the first one past it, and numbers no plane list can hold.
inline std::vector<int> segments_to_try(const short *planes) {
    int groups = 0;
    while (groups < 64 && planes[groups] >= 1) ++groups;
    std::vector<int> out;
    auto add_group = [&out](int k) {
        if (k == 0) {
            out.push_back(0);
        } else {
            out.push_back(k);
            out.push_back(-k);
        }
    };
    for (int k = 0; k < std::min(groups, max_groups); ++k) add_group(k);
    if (groups > max_groups) add_group(groups - 1);
    add_group(groups < 64 ? groups : 63);
    out.push_back(64);
    out.push_back(-64);
    out.push_back(-1000000);
    return out;
}

inline void exercise_image_file(const char *path) {
    uei *u = EcatOpen(path, "r");
    if (u == nullptr) return;
    const int volumes = std::min(u->size.t, max_volumes);
    for (int v = 0; v < volumes; ++v) {
        std::free(EcatReadVolume_S16(u, v));
        std::free(EcatReadVolume_FLOAT(u, v));
    }
    std::free(EcatReadVolume_S16(u, u->size.t));
    std::free(EcatReadVolume_S16(u, -1));
    EcatClose(u);
}

struct MatrixAddress {
    int frame, gate, bed;
};

// The addresses of the first matrices of a file, read through the matrix
// layer: the sinogram record does not keep them.
inline std::vector<MatrixAddress> first_addresses(const char *path) {
    std::vector<MatrixAddress> out;
    ecat_matrix_file *m = matrix_open(path, 1, 0);
    if (m == nullptr) return out;
    int seen = 0;
    for (ecat_dir_node *n = m->dirlist ? m->dirlist->first : nullptr; n != nullptr && seen < max_matrices;
         n = n->next, ++seen) {
        ecat_matrix_address a;
        mat_numdoc(n->matnum, &a);
        out.push_back({a.frame, a.gate, a.bed});
    }
    matrix_close(m);
    return out;
}

inline void exercise_sino_file(const char *path) {
    uesi *u = EcatSinoOpen(path, "r");
    if (u == nullptr) return;
    std::vector<MatrixAddress> addresses = first_addresses(path);
    addresses.push_back({1, 1, 0});
    for (const MatrixAddress &a : addresses) {
        for (int seg : segments_to_try(u->num_z_elements)) {
            std::free(EcatSinoRead_S16(u, seg, a.bed, a.gate, a.frame));
            std::free(EcatSinoRead_FLOAT(u, seg, a.bed, a.gate, a.frame));
        }
    }
    EcatSinoClose(u);
}

// Every subheader reader and every toolbox reader over the directory. The
// readers do not know the size of the caller's array; a reader that stores
// more values than it could read from the file writes past this one.
inline void exercise_matrix_file(const char *path, std::size_t file_bytes) {
    ecat_matrix_file *m = matrix_open(path, 1, 0);
    if (m == nullptr) return;
    std::vector<float> out(file_bytes / 2 + 1);
    auto *shorts = reinterpret_cast<short *>(out.data());
    int seen = 0;
    for (ecat_dir_node *n = m->dirlist ? m->dirlist->first : nullptr; n != nullptr && seen < max_matrices;
         n = n->next, ++seen) {
        ecat_dir_entry entry{};
        matrix_find(m, n->matnum, &entry);
        ecat_image_subheader ih{};
        ecat_scan3d_subheader sh{};
        ecat_attn_subheader ah{};
        mat_read_image_subheader(m->fptr, m->mhptr, n->strtblk, &ih);
        mat_read_Scan3D_subheader(m->fptr, m->mhptr, n->strtblk, &sh);
        mat_read_attn_subheader(m->fptr, m->mhptr, n->strtblk, &ah);
        Read_Image_Ecat7(m, &ih, out.data(), n->matnum);
        for (int seg : segments_to_try(sh.num_z_elements)) {
            Read_Scan3D_Ecat7(m, &sh, shorts, n->matnum, seg);
            Read_Scan3D_Ecat7_FLOAT(m, &sh, out.data(), n->matnum, seg);
        }
        for (int seg : segments_to_try(ah.z_elements)) Read_Atten_Ecat7(m, &ah, out.data(), n->matnum, seg);
    }
    matrix_close(m);
}

}  // namespace ecatio_drivers
