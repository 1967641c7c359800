// Small ECAT 7 files for the tests, the benchmarks and the fuzz seeds: the
// headers every file needs, a volume record described for writing, and
// matrices entered into a file through the toolbox writers or laid down as
// stored values. It rests on the public header alone, so that code which may
// use nothing else (the benchmarks) builds its files the way the tests do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ecatio.h"

namespace ecat_files {

// A calloc'd copy of v (one zeroed element when v is empty): what a record
// owns, since EcatClose and EcatSinoFree release it with free.
template <typename T>
T *calloc_copy(const std::vector<T> &v) {
    T *p = static_cast<T *>(std::calloc(v.empty() ? 1 : v.size(), sizeof(T)));
    if (p != nullptr && !v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
    return p;
}

// All zero but the software version and the file type.
inline ecat_main_header main_header(int file_type) {
    ecat_main_header mh;
    std::memset(&mh, 0, sizeof mh);
    mh.sw_version = 72;
    mh.file_type = static_cast<short>(file_type);
    return mh;
}

struct PixelSize {
    float x, y, z;  // cm
};

// A 3D image matrix of x * y * z pixels; the rest zero (data type included:
// the writers choose it).
inline ecat_image_subheader image_subheader(int x, int y, int z, float scale = 1.0f,
                                            PixelSize cm = {0.2f, 0.2f, 0.3f}) {
    ecat_image_subheader ih;
    std::memset(&ih, 0, sizeof ih);
    ih.num_dimensions = 3;
    ih.x_dimension = static_cast<short>(x);
    ih.y_dimension = static_cast<short>(y);
    ih.z_dimension = static_cast<short>(z);
    ih.scale_factor = scale;
    ih.x_pixel_size = cm.x;
    ih.y_pixel_size = cm.y;
    ih.z_pixel_size = cm.z;
    return ih;
}

// A 3D sinogram of r elements by a angles, planes[k] planes in segment group
// k (at most 64 groups); the rest zero.
inline ecat_scan3d_subheader scan3d_subheader(int r, int a, const std::vector<short> &planes, float scale = 1.0f) {
    ecat_scan3d_subheader sh;
    std::memset(&sh, 0, sizeof sh);
    sh.num_dimensions = 4;
    sh.num_r_elements = static_cast<short>(r);
    sh.num_angles = static_cast<short>(a);
    for (std::size_t k = 0; k < planes.size() && k < 64; ++k) sh.num_z_elements[k] = planes[k];
    sh.scale_factor = scale;
    return sh;
}

// The same geometry for an attenuation matrix, which also counts all its
// planes in num_z_elements.
inline ecat_attn_subheader attn_subheader(int r, int a, const std::vector<short> &planes, float scale = 1.0f) {
    ecat_attn_subheader ah;
    std::memset(&ah, 0, sizeof ah);
    ah.num_dimensions = 4;
    ah.num_r_elements = static_cast<short>(r);
    ah.num_angles = static_cast<short>(a);
    short total = 0;
    for (std::size_t k = 0; k < planes.size() && k < 64; ++k) {
        ah.z_elements[k] = planes[k];
        total = static_cast<short>(total + planes[k]);
    }
    ah.num_z_elements = total;
    ah.scale_factor = scale;
    return ah;
}

// Values of planes[k] * r * a per segment group, all groups together.
inline std::size_t sinogram_values(int r, int a, const std::vector<short> &planes) {
    std::size_t n = 0;
    for (short p : planes) n += static_cast<std::size_t>(r) * a * p;
    return n;
}

// The per-volume lists of a record made by EcatOpen(path, "w"), one entry per
// scale: volume v is frame (or gate) v + 1, in place v, starting at v * step
// ms and lasting duration ms.
inline void set_volume_lists(uei *u, const std::vector<float> &scale, int step_ms = 60000, int duration_ms = 60000) {
    std::vector<int> start, duration, raw, sort;
    for (std::size_t v = 0; v < scale.size(); ++v) {
        const int i = static_cast<int>(v);
        start.push_back(i * step_ms);
        duration.push_back(duration_ms);
        raw.push_back(i + 1);
        sort.push_back(i);
    }
    u->scale = calloc_copy(scale);
    u->time.start = calloc_copy(start);
    u->time.duration = calloc_copy(duration);
    u->rawlist = calloc_copy(raw);
    u->sortlist = calloc_copy(sort);
}

// The geometry of a sinogram record: r elements by a angles, planes[k]
// planes in segment group k (at most 64 groups), the other groups empty.
inline void set_sino_geometry(uesi *u, int r, int a, const std::vector<short> &planes) {
    u->num_dimensions = 4;
    u->num_r_elements = static_cast<short>(r);
    u->num_angles = static_cast<short>(a);
    std::memset(u->num_z_elements, 0, sizeof u->num_z_elements);
    for (std::size_t k = 0; k < planes.size() && k < 64; ++k) u->num_z_elements[k] = planes[k];
}

// A zeroed per-matrix node at the end of a sinogram record, which owns it
// from here on (EcatSinoFree releases it); null when out of memory.
inline scan3DSub *append_sino_node(uesi *u) {
    auto *n = static_cast<scan3DSub *>(std::calloc(1, sizeof(scan3DSub)));
    if (n == nullptr) return nullptr;
    if (u->scan3DSub_first == nullptr)
        u->scan3DSub_first = n;
    else
        u->scan3DSub_last->next = n;
    u->scan3DSub_last = n;
    return n;
}

// n stored 16-bit values in a buffer of whole 512-byte blocks: the volume
// writer converts its input in place over whole blocks.
inline std::vector<short> block_padded(std::size_t n) { return std::vector<short>(((2 * n + 511) / 512) * 256, 0); }

// A file being built matrix by matrix. Every step's failure is kept, and
// close() reports whether all of them (and the close) succeeded.
class MatrixFileBuilder {
  public:
    MatrixFileBuilder(const std::string &path, ecat_main_header mh) : m_(matrix_create(path.c_str(), 2, &mh)) {
        ok_ = m_ != nullptr;
    }
    ~MatrixFileBuilder() { close(); }
    MatrixFileBuilder(const MatrixFileBuilder &) = delete;
    MatrixFileBuilder &operator=(const MatrixFileBuilder &) = delete;

    ecat_matrix_file *get() const { return m_; }
    bool ok() const { return ok_; }
    ecat_main_header &main_header() { return *m_->mhptr; }

    // Through the toolbox image writer, which wants a PetVolume file: set
    // another file type with main_header() and write_main_header() after.
    bool write_image(int matnum, ecat_image_subheader ih, const std::vector<float> &values) {
        return ok_ && step(Write_Image_Ecat7(m_, &ih, values.data(), matnum) == static_cast<int>(values.size()));
    }

    // Stored 16-bit values laid down past the writers: the blocks entered,
    // the subheader as given (data type 2 when little_endian) and the values
    // big-endian, or little-endian with little_endian.
    bool put_image(int matnum, ecat_image_subheader ih, const std::vector<short> &values, bool little_endian = false) {
        if (!ok_) return false;
        const int nblks = static_cast<int>((values.size() * 2 + 511) / 512);
        const int s = mat_enter(m_->fptr, m_->mhptr, matnum, nblks);
        if (!step(s > 0)) return false;
        ecat_dir_entry e{matnum, s, s + nblks, 1};
        if (little_endian) ih.data_type = 2;
        if (!step(insert_mdir(e, m_->dirlist) == 0 && mat_write_image_subheader(m_->fptr, m_->mhptr, s, &ih) == 0))
            return false;
        std::vector<unsigned char> bytes(values.size() * 2);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const auto u = static_cast<std::uint16_t>(values[i]);
            bytes[2 * i + (little_endian ? 1 : 0)] = static_cast<unsigned char>(u >> 8);
            bytes[2 * i + (little_endian ? 0 : 1)] = static_cast<unsigned char>(u);
        }
        return step(fseeko(m_->fptr, static_cast<off_t>(s) * 512, SEEK_SET) == 0 &&
                    std::fwrite(bytes.data(), 1, bytes.size(), m_->fptr) == bytes.size());
    }

    bool write_main_header() { return ok_ && step(mat_write_main_header(m_->fptr, m_->mhptr) == 0); }

    bool close() {
        if (m_ != nullptr) {
            step(matrix_close(m_) == 0);
            m_ = nullptr;
        }
        return ok_;
    }

  private:
    bool step(bool done) {
        ok_ = ok_ && done;
        return done;
    }

    ecat_matrix_file *m_;
    bool ok_ = false;
};

}  // namespace ecat_files
