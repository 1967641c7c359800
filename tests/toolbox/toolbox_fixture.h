// Builders shared by the toolbox tests: files of a given type, subheaders of a
// given geometry, and a look at the raw bytes the writers left.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/owned.h"
#include "ecatio.h"
#include "support/test_support.h"

namespace toolbox_fixture {

using ecatio::MatrixFile;

inline ecat_main_header main_header(short file_type) {
    ecat_main_header mh;
    std::memset(&mh, 0, sizeof mh);
    mh.sw_version = 72;
    mh.file_type = file_type;
    mh.num_planes = 1;
    mh.ecat_calibration_factor = 1.0f;
    mh.patient_orientation = 8;  // unknown: readers apply no flip
    return mh;
}

inline MatrixFile create_file(const std::string &path, short file_type) {
    ecat_main_header mh = main_header(file_type);
    return MatrixFile(matrix_create(path.c_str(), 2, &mh));
}

inline int matnum(int frame = 1) { return mat_numcod(frame, 1, 1, 0, 0); }

inline ecat_scan3d_subheader scan3d_header(int r, int a, std::initializer_list<short> planes, float scale = 1.0f) {
    ecat_scan3d_subheader sh;
    std::memset(&sh, 0, sizeof sh);
    sh.num_dimensions = 4;
    sh.num_r_elements = static_cast<short>(r);
    sh.num_angles = static_cast<short>(a);
    int k = 0;
    for (short p : planes) sh.num_z_elements[k++] = p;
    sh.scale_factor = scale;
    sh.frame_duration = 60000;
    return sh;
}

inline ecat_attn_subheader attn_header(int r, int a, std::initializer_list<short> planes) {
    ecat_attn_subheader ah;
    std::memset(&ah, 0, sizeof ah);
    ah.num_dimensions = 3;
    ah.num_r_elements = static_cast<short>(r);
    ah.num_angles = static_cast<short>(a);
    int k = 0;
    for (short p : planes) ah.z_elements[k++] = p;
    ah.num_z_elements = static_cast<short>(planes.size() ? *planes.begin() : 0);
    ah.scale_factor = 1.0f;
    return ah;
}

inline ecat_image_subheader image_header(int x, int y, int z, float scale) {
    ecat_image_subheader ih;
    std::memset(&ih, 0, sizeof ih);
    ih.num_dimensions = 3;
    ih.x_dimension = static_cast<short>(x);
    ih.y_dimension = static_cast<short>(y);
    ih.z_dimension = static_cast<short>(z);
    ih.scale_factor = scale;
    ih.x_pixel_size = 0.2f;
    ih.y_pixel_size = 0.2f;
    ih.z_pixel_size = 0.3f;
    return ih;
}

inline int strtblk_of(ecat_matrix_file *m, int mn) {
    ecat_dir_entry e{};
    return matrix_find(m, mn, &e) == 0 ? e.strtblk : -1;
}

inline std::vector<unsigned char> file_bytes(ecat_matrix_file *m, const std::string &path) {
    std::fflush(m->fptr);
    return ecatio_test::read_bytes(path);
}

inline short be16_at(const std::vector<unsigned char> &b, std::size_t pos) {
    return static_cast<short>((b.at(pos) << 8) | b.at(pos + 1));
}

inline float be_float_at(const std::vector<unsigned char> &b, std::size_t pos) {
    std::uint32_t u = (std::uint32_t(b.at(pos)) << 24) | (std::uint32_t(b.at(pos + 1)) << 16) |
                      (std::uint32_t(b.at(pos + 2)) << 8) | std::uint32_t(b.at(pos + 3));
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// A run of n values 1, 2, 3, ... shifted by `base` (distinct per segment).
template <typename T>
std::vector<T> ramp(std::int64_t n, T base, T step = T(1)) {
    std::vector<T> v(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<T>(base + step * T(i));
    return v;
}

}  // namespace toolbox_fixture
