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
#include "support/ecat_files.h"
#include "support/test_support.h"

namespace toolbox_fixture {

using ecatio::MatrixFile;

inline ecat_main_header main_header(short file_type) {
    ecat_main_header mh = ecat_files::main_header(file_type);
    mh.num_planes = 1;
    mh.ecat_calibration_factor = 1.0f;
    mh.patient_orientation = 8;  // unknown: readers apply no flip
    return mh;
}

inline MatrixFile create_file(const std::string &path, short file_type) {
    ecat_main_header mh = main_header(file_type);
    return MatrixFile(matrix_create(path.c_str(), 2, &mh));
}

// Only the frame varies; plane and gate stay 1, data and bed stay 0, so matnum(2) differs from
// matnum() in the frame alone.
inline int matnum(int frame = 1) { return mat_numcod(frame, 1, 1, 0, 0); }

inline ecat_scan3d_subheader scan3d_header(int r, int a, std::initializer_list<short> planes, float scale = 1.0f) {
    ecat_scan3d_subheader sh = ecat_files::scan3d_subheader(r, a, planes, scale);
    sh.frame_duration = 60000;
    return sh;
}

// Three dimensions, and num_z_elements the first group's planes only: the
// writers take their sizes from z_elements.
inline ecat_attn_subheader attn_header(int r, int a, std::initializer_list<short> planes) {
    ecat_attn_subheader ah = ecat_files::attn_subheader(r, a, planes);
    ah.num_dimensions = 3;
    ah.num_z_elements = static_cast<short>(planes.size() ? *planes.begin() : 0);
    return ah;
}

inline ecat_image_subheader image_header(int x, int y, int z, float scale) {
    return ecat_files::image_subheader(x, y, z, scale);
}

inline int strtblk_of(ecat_matrix_file *m, int mn) {
    // Starts zeroed and is read only after matrix_find returns 0; a failed lookup gives -1.
    ecat_dir_entry e{};
    return matrix_find(m, mn, &e) == 0 ? e.strtblk : -1;
}

inline std::vector<unsigned char> file_bytes(ecat_matrix_file *m, const std::string &path) {
    // The bytes are read back through the path, not through m's stream, so anything still buffered
    // there would be missing without this flush.
    std::fflush(m->fptr);
    return ecatio_test::read_bytes(path);
}

inline short be16_at(const std::vector<unsigned char> &b, std::size_t pos) {
    // The cast restores the sign: bytes FF FE make 65534, which becomes -2. at() throws when pos +
    // 1 lies past the end.
    return static_cast<short>((b.at(pos) << 8) | b.at(pos + 1));
}

inline float be_float_at(const std::vector<unsigned char> &b, std::size_t pos) {
    // Each byte is widened before its shift, so the top one cannot land in the sign bit of an int.
    // Bytes 3F 80 00 00 give 1.0.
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
    // The first value is base itself: n = 3, base = 10 and step = 1 give 10, 11, 12.
    for (std::int64_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<T>(base + step * T(i));
    return v;
}

}  // namespace toolbox_fixture
