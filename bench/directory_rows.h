// How the directory's cost grows with the number of matrices: building a
// file matrix by matrix, opening a file of many frames, and reading every
// volume of a file of many matrices. Each row prints its times and the
// exponent k of time ~ size^k between two sizes (1 for linear growth).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "ecatio.h"
#include "workload_files.h"

namespace directory_rows {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double exponent(double t0, double t1, double n0, double n1) { return std::log(t1 / t0) / std::log(n1 / n0); }

// The fastest of `repetitions` runs of f, which returns false on failure.
template <typename F>
double best_of(int repetitions, F &&f) {
    double best = -1;
    for (int r = 0; r < repetitions; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!f()) return -1;
        const double s = seconds_since(t0);
        if (best < 0 || s < best) best = s;
    }
    return best;
}

// A file of n matrices entered one by one as every writer does: look the
// matrix up, reserve its blocks (a subheader and one data block), and add
// it to the in-memory directory. Nothing is written into the blocks.
inline bool build_file(const std::string &path, int n) {
    ecat_main_header mh = workload::main_header(7);
    ecat_matrix_file *mf = matrix_create(path.c_str(), 2, &mh);
    if (mf == nullptr) return false;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
        const int matnum = mat_numcod(1 + i % 500, 1 + i / 500, 1, 0, 0);
        ecat_dir_entry e{};
        ok = matrix_find(mf, matnum, &e) != 0;
        const int strtblk = mat_enter(mf->fptr, mf->mhptr, matnum, 1);
        ok = ok && strtblk > 0;
        ecat_dir_entry entry{matnum, strtblk, strtblk + 1, 1};
        ok = ok && insert_mdir(entry, mf->dirlist) == 0;
    }
    ok = matrix_close(mf) == 0 && ok;
    unlink(path.c_str());
    return ok;
}

inline void print_build_growth(FILE *o, const std::string &dir, int repetitions) {
    const int sizes[] = {1000, 10000, 100000};
    double t[3];
    for (int k = 0; k < 3; ++k) {
        const std::string path = dir + "/build-" + std::to_string(sizes[k]) + "." + std::to_string(getpid()) + ".v";
        t[k] = best_of(k == 2 ? 1 : repetitions, [&] { return build_file(path, sizes[k]); });
        if (t[k] < 0) {
            std::fprintf(o, "building a file of %d matrices: failed\n", sizes[k]);
            return;
        }
        std::fprintf(o, "building a file of %6d matrices (matrix_find, mat_enter, insert_mdir): %9.1f ms\n", sizes[k],
                     t[k] * 1e3);
    }
    std::fprintf(o, "building growth, 10 000 -> 100 000 matrices: exponent %.2f (goal <= 1.1)\n",
                 exponent(t[1], t[2], sizes[1], sizes[2]));
}

// An image file of `frames` frames of `planes` 16x16 planes: one matrix
// per frame (a PetVolume) or one per plane (a PetImage, file type 2). The
// planes are small, so that the directory work shows.
inline bool make_image_file(const std::string &path, int frames, int planes, bool plane_matrices) {
    const int x = 16, y = 16;
    const short type = plane_matrices ? 2 : 7;
    {
        uei *u = EcatOpen(path.c_str(), "r");
        const bool same = u != nullptr && u->type == type && u->size.t == frames && u->size.z == planes;
        if (u != nullptr) EcatClose(u);
        if (same) return true;
    }
    ecat_files::MatrixFileBuilder file(path, workload::main_header(7));  // the image writer wants a PetVolume
    const int z = plane_matrices ? 1 : planes;
    std::vector<float> data(static_cast<std::size_t>(x) * y * z);
    for (int f = 1; f <= frames && file.ok(); ++f) {
        for (int p = 1; p <= (plane_matrices ? planes : 1) && file.ok(); ++p) {
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = workload::value(i, f * planes + p) * 0.5f;
            file.write_image(mat_numcod(f, p, 1, 0, 0), workload::image_subheader(x, y, z, f), data);
        }
    }
    if (file.ok()) {
        file.main_header().file_type = type;
        file.main_header().num_planes = static_cast<short>(planes);
        file.main_header().num_frames = static_cast<short>(frames);
        file.write_main_header();
    }
    return file.close();
}

inline void print_open_growth(FILE *o, const std::string &dir, int repetitions) {
    const int frames[] = {300, 511};
    double t[2];
    for (int k = 0; k < 2; ++k) {
        const std::string path = dir + "/frames-16x16x2-" + std::to_string(frames[k]) + ".v";
        if (!make_image_file(path, frames[k], 2, false)) {
            std::fprintf(o, "EcatOpen of %d frames: cannot write %s\n", frames[k], path.c_str());
            return;
        }
        t[k] = best_of(10 * repetitions, [&] {
            uei *u = EcatOpen(path.c_str(), "r");
            if (u == nullptr) return false;
            EcatClose(u);
            return true;
        });
        if (t[k] < 0) {
            std::fprintf(o, "EcatOpen of %d frames: failed\n", frames[k]);
            return;
        }
        std::fprintf(o, "EcatOpen of %3d frames: %7.3f ms\n", frames[k], t[k] * 1e3);
    }
    std::fprintf(o, "EcatOpen growth, 300 -> 511 frames: exponent %.2f (goal <= 1.1)\n",
                 exponent(t[0], t[1], frames[0], frames[1]));
}

// EcatOpen, then every volume read as floats and released.
inline bool read_every_volume(const std::string &path) {
    uei *u = EcatOpen(path.c_str(), "r");
    if (u == nullptr) return false;
    bool ok = true;
    for (int v = 0; v < u->size.t && ok; ++v) {
        float *f = EcatReadVolume_FLOAT(u, v);
        ok = f != nullptr;
        std::free(f);
    }
    return EcatClose(u) == 1 && ok;
}

inline void print_read_every_volume(FILE *o, const std::string &dir, int repetitions) {
    const int frames[] = {100, 500};
    double t[2];
    for (int k = 0; k < 2; ++k) {
        const std::string path = dir + "/planes-16x16x10-" + std::to_string(frames[k]) + "frames.v";
        if (!make_image_file(path, frames[k], 10, true)) {
            std::fprintf(o, "reading every volume: cannot write %s\n", path.c_str());
            return;
        }
        t[k] = best_of(repetitions, [&] { return read_every_volume(path); });
        if (t[k] < 0) {
            std::fprintf(o, "reading every volume of %s: failed\n", path.c_str());
            return;
        }
        std::fprintf(o,
                     "reading every volume (EcatReadVolume_FLOAT), %4d matrices of 16x16 (%3d frames x 10 planes): "
                     "%8.1f ms, %5.0f us per volume\n",
                     10 * frames[k], frames[k], t[k] * 1e3, t[k] * 1e6 / frames[k]);
    }
    std::fprintf(o, "reading every volume, 1 000 -> 5 000 matrices: exponent %.2f\n",
                 exponent(t[0], t[1], 10 * frames[0], 10 * frames[1]));
}

inline void print_rows(FILE *o, const std::string &dir, int repetitions) {
    std::fprintf(o, "\n");
    print_build_growth(o, dir, repetitions);
    print_open_growth(o, dir, repetitions);
    print_read_every_volume(o, dir, repetitions);
    std::fflush(o);
}

}  // namespace directory_rows
