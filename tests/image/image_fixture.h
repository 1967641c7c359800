// Builders for the image-volume tests: ECAT 7 files with any set of image
// matrices, written through the matrix layer, plus a few record helpers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ecatio.h"
#include "support/ecat_files.h"
#include "support/test_support.h"

namespace image_fixture {

struct Matrix {
    int frame = 1, plane = 1, gate = 1, data = 0, bed = 0;
    ecat_image_subheader sh{};
    std::vector<short> values;
    bool little_endian = false;  // data type 2
};

inline ecat_main_header main_header(int file_type = 7) { return ecat_files::main_header(file_type); }

// An x*y*z matrix of frame/gate with pixel sizes 0.2 x 0.2 x 0.3 cm and
// values base, base+1, ...
inline Matrix volume(int frame, int gate, int x, int y, int z, int base = 0, float scale = 0.5f) {
    Matrix m;
    m.frame = frame;
    m.gate = gate;
    m.sh = ecat_files::image_subheader(x, y, z, scale);
    m.sh.data_type = 6;
    m.sh.frame_start_time = 1000 * frame;
    m.sh.frame_duration = 60000;
    m.values.resize(static_cast<std::size_t>(x) * y * z);
    for (std::size_t i = 0; i < m.values.size(); ++i) m.values[i] = static_cast<short>(base + static_cast<int>(i));
    return m;
}

// A volume of 32-bit values in one matrix: big-endian floats (data type 5,
// words their bit patterns) or integers (7). Each word is stored as two
// 16-bit halves, high half first, which is its big-endian form.
inline Matrix wide_volume(int frame, int data_type, int x, int y, int z, const std::vector<std::uint32_t> &words,
                          float scale) {
    Matrix m = volume(frame, 1, x, y, z, 0, scale);
    m.sh.data_type = static_cast<short>(data_type);
    m.values.clear();
    for (std::uint32_t w : words) {
        m.values.push_back(static_cast<short>(w >> 16));
        m.values.push_back(static_cast<short>(w & 0xffffu));
    }
    return m;
}

// Writes the file; false when any step fails.
inline bool write_file(const std::string &path, const ecat_main_header &mh_in, const std::vector<Matrix> &mats) {
    ecat_files::MatrixFileBuilder file(path, mh_in);
    for (const Matrix &m : mats)
        file.put_image(mat_numcod(m.frame, m.plane, m.gate, m.data, m.bed), m.sh, m.values, m.little_endian);
    return file.close();
}

// The main header of an existing file, changed by f and written back.
template <typename F>
inline bool edit_main_header(const std::string &path, F &&f) {
    ecat_matrix_file *mf = matrix_open(path.c_str(), 3, 0);
    if (mf == nullptr) return false;
    f(mf->mhptr);
    bool ok = mat_write_main_header(mf->fptr, mf->mhptr) == 0;
    return matrix_close(mf) == 0 && ok;
}

inline ecat_main_header read_main_header(const std::string &path) {
    ecat_main_header mh;
    std::memset(&mh, 0, sizeof mh);
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    if (mf != nullptr) {
        mh = *mf->mhptr;
        matrix_close(mf);
    }
    return mh;
}

// The subheader and directory entry of one matrix; false when absent.
inline bool read_matrix(const std::string &path, int matnum, ecat_image_subheader *sh,
                        ecat_dir_entry *entry = nullptr) {
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    if (mf == nullptr) return false;
    ecat_dir_entry e{};
    bool ok = matrix_find(mf, matnum, &e) == 0 && mat_read_image_subheader(mf->fptr, mf->mhptr, e.strtblk, sh) == 0;
    if (entry) *entry = e;
    matrix_close(mf);
    return ok;
}

inline int dir_count(const std::string &path) {
    ecat_matrix_file *mf = matrix_open(path.c_str(), 1, 0);
    if (mf == nullptr) return -1;
    int n = mf->dirlist->nmats;
    matrix_close(mf);
    return n;
}

// A record in write mode for path with t volumes of x*y*z voxels, frames
// 1..t in order, voxel sizes 2 x 2 x 3 mm.
inline uei *write_record(const std::string &path, int x, int y, int z, int t) {
    uei *u = EcatOpen(path.c_str(), "w");
    if (u == nullptr) return nullptr;
    u->size = {x, y, z, t};
    u->voxelsize = {2.0f, 2.0f, 3.0f, 1.0f};
    ecat_files::set_volume_lists(u, std::vector<float>(static_cast<std::size_t>(t), 1.0f));
    std::strcpy(u->unit, "ECAT counts/sec");
    return u;
}

struct UeiCloser {
    void operator()(uei *u) const {
        if (u != nullptr) {
            std::fflush(stdout);
            testing::internal::CaptureStdout();
            EcatClose(u);
            testing::internal::GetCapturedStdout();
        }
    }
};
using UeiHandle = std::unique_ptr<uei, UeiCloser>;

// Open quietly: the output of a successful open is of no interest here.
inline UeiHandle open_read(const std::string &path) {
    uei *u = nullptr;
    ecatio_test::capture_stdout([&] { u = EcatOpen(path.c_str(), "r"); });
    return UeiHandle(u);
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

}  // namespace image_fixture
