// The files the benchmarks run on, written once through the library into a
// data directory and reused while they still describe the same workload.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ecatio.h"
#include "support/ecat_files.h"

namespace workload {

inline ecat_main_header main_header(short file_type) {
    ecat_main_header mh = ecat_files::main_header(file_type);
    mh.num_frames = 1;
    return mh;
}

// Values with the spread of a reconstructed image: a smooth ramp plus a
// scramble, all within +-2000.
inline short value(std::size_t i, int frame) {
    // The multiplications are unsigned, so overflow wraps modulo 2^32 and the same index and frame
    // give the same value on every run.
    std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u + static_cast<std::uint32_t>(frame) * 40503u;
    // The shift leaves 10 bits (0 to 1023) before the remainder, so ramp and scramble each span 0
    // to 999 and the result lies between -1000 and 998. Index 0 of frame 0 gives -1000.
    return static_cast<short>(static_cast<int>((i / 97) % 1000) + static_cast<int>((h >> 22) % 1000) - 1000);
}

// Compares type and dimensions only. After a change to value(), the scales or the timing, an
// existing file still matches and has to be deleted by hand.
inline bool volume_file_matches(const std::string &path, int x, int y, int z, int frames) {
    uei *u = EcatOpen(path.c_str(), "r");
    if (u == nullptr) return false;
    const bool same = u->type == 7 && u->size.x == x && u->size.y == y && u->size.z == z && u->size.t == frames;
    EcatClose(u);
    return same;
}

// A PetVolume file of `frames` frames of x * y * z voxels.
inline bool make_volume_file(const std::string &path, int x, int y, int z, int frames) {
    if (volume_file_matches(path, x, y, z, frames)) return true;
    uei *u = EcatOpen(path.c_str(), "w");
    if (u == nullptr) return false;
    u->size.x = x;
    u->size.y = y;
    u->size.z = z;
    u->size.t = frames;
    u->voxelsize.x = 2.0f;
    u->voxelsize.y = 2.0f;
    u->voxelsize.z = 2.425f;
    u->voxelsize.t = 1.0f;
    std::vector<float> scale;
    for (int f = 0; f < frames; ++f) scale.push_back(0.01f * static_cast<float>(f + 1));
    ecat_files::set_volume_lists(u, scale);
    std::strcpy(u->unit, "ECAT counts/sec");
    const std::size_t n = static_cast<std::size_t>(x) * y * z;
    std::vector<short> data = ecat_files::block_padded(n);
    bool ok = true;
    for (int f = 0; f < frames && ok; ++f) {
        for (std::size_t i = 0; i < n; ++i) data[i] = value(i, f);
        ok = EcatWriteVolume_S16(u, data.data(), f) == 1;
    }
    return EcatClose(u) == 1 && ok;
}

// The workload's image matrices: 2 x 2 x 2.425 mm voxels (a scanner's), one
// minute each, every one its own scale (0: the full 16-bit range).
inline ecat_image_subheader image_subheader(int x, int y, int z, int frame) {
    ecat_image_subheader ih = ecat_files::image_subheader(x, y, z, 0.0f, {0.2f, 0.2f, 0.2425f});
    ih.frame_start_time = 60000 * (frame - 1);
    ih.frame_duration = 60000;
    return ih;
}

// A PetImage file (type 2) of `frames` frames, one matrix per plane, each
// plane with its own scale factor.
inline bool make_plane_file(const std::string &path, int x, int y, int planes, int frames = 1) {
    {
        uei *u = EcatOpen(path.c_str(), "r");
        const bool same = u != nullptr && u->type == 2 && u->size.x == x && u->size.y == y && u->size.z == planes &&
                          u->size.t == frames;
        if (u != nullptr) EcatClose(u);
        if (same) return true;
    }
    ecat_files::MatrixFileBuilder file(path, main_header(7));  // the image writer wants a PetVolume
    const std::size_t plane = static_cast<std::size_t>(x) * y;
    std::vector<float> data(plane);
    for (int f = 1; f <= frames && file.ok(); ++f)
        for (int p = 1; p <= planes && file.ok(); ++p) {
            for (std::size_t i = 0; i < plane; ++i)
                data[i] = value(i, p + f) * (0.5f + 0.01f * static_cast<float>(p + f));
            file.write_image(mat_numcod(f, p, 1, 0, 0), image_subheader(x, y, 1, f), data);
        }
    if (file.ok()) {
        file.main_header().file_type = 2;
        file.main_header().num_planes = static_cast<short>(planes);
        file.main_header().num_frames = static_cast<short>(frames);
        file.write_main_header();
    }
    return file.close();
}

struct Sinogram {
    int r, a;
    std::vector<short> planes;
    std::size_t plane_values() const { return static_cast<std::size_t>(r) * a; }
    std::size_t offset(int seg) const {
        const std::size_t k = static_cast<std::size_t>(seg < 0 ? -seg : seg);
        std::size_t off = 0;
        for (std::size_t i = 0; i < k; ++i) off += plane_values() * planes[i];
        return seg < 0 ? off + plane_values() * planes[k] / 2 : off;
    }
    std::size_t count(int seg) const {
        const std::size_t n = plane_values() * planes[static_cast<std::size_t>(seg < 0 ? -seg : seg)];
        return seg == 0 ? n : n / 2;
    }
    std::size_t total() const { return ecat_files::sinogram_values(r, a, planes); }
    ecat_scan3d_subheader subheader(float scale_factor) const {
        ecat_scan3d_subheader sh = ecat_files::scan3d_subheader(r, a, planes, scale_factor);
        sh.axial_compression = 7;
        sh.ring_difference = 17;
        return sh;
    }
};

// A Short3dSinogram file of one matrix; scale_factor 1.0 stores the values
// as they are, 0.0 spreads them over the full 16-bit range.
inline bool sino_file_matches(const std::string &path, const Sinogram &g, float scale_factor) {
    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    if (m == nullptr) return false;
    ecat_dir_entry e{};
    ecat_scan3d_subheader sh{};
    bool same = m->mhptr->file_type == 11 && matrix_find(m, mat_numcod(1, 1, 1, 0, 0), &e) == 0 &&
                mat_read_Scan3D_subheader(m->fptr, m->mhptr, e.strtblk, &sh) == 0 && sh.num_r_elements == g.r &&
                sh.num_angles == g.a && (sh.scale_factor == 1.0f) == (scale_factor == 1.0f);
    for (std::size_t k = 0; same && k < 64; ++k) same = sh.num_z_elements[k] == (k < g.planes.size() ? g.planes[k] : 0);
    matrix_close(m);
    return same;
}

// spread must not be zero and is not part of the match, so files with different spreads need
// different paths.
inline bool make_sino_file(const std::string &path, const Sinogram &g, float scale_factor, int spread) {
    if (sino_file_matches(path, g, scale_factor)) return true;
    ecat_main_header mh = main_header(11);
    ecat_matrix_file *m = matrix_create(path.c_str(), 2, &mh);
    if (m == nullptr) return false;
    ecat_scan3d_subheader sh = g.subheader(scale_factor);
    std::vector<short> data(g.total());
    // The remainder keeps the sign of the value: with a spread of 100, -250 becomes -50 and
    // results stay within -99 to 99.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<short>(value(i, 0) % spread);
    bool ok = Write_Full_Scan3D_Ecat7_S16(m, &sh, data.data(), mat_numcod(1, 1, 1, 0, 0)) ==
              static_cast<int>(data.size());
    return matrix_close(m) == 0 && ok;
}

// Byte position of a matrix's first data byte; header_blocks is 1 for image
// matrices and 2 for sinograms.
inline std::int64_t data_position(const std::string &path, int matnum, int header_blocks) {
    ecat_matrix_file *m = matrix_open(path.c_str(), 1, 0);
    if (m == nullptr) return -1;
    ecat_dir_entry e{};
    const bool found = matrix_find(m, matnum, &e) == 0;
    matrix_close(m);
    // Block numbers start at 1: strtblk 5 with 2 header blocks gives (5 - 1 + 2) * 512 = 3072. The
    // cast comes before the multiplication so that positions beyond 2 GB fit. A missing matrix
    // gives -1, like a file that does not open.
    return found ? (static_cast<std::int64_t>(e.strtblk) - 1 + header_blocks) * 512 : -1;
}

}  // namespace workload
