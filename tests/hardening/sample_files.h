// Small valid files of every kind the library reads, written through the
// library's own writers: the hardening tests start from them, and the fuzzing
// seed generator writes them as its corpus.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ecatio.h"
#include "support/ecat_files.h"

namespace ecatio_samples {

using ecat_files::calloc_copy;

// The value every sample writer stores at index i of volume (or matrix) v, so
// a reader can check what it got without keeping the written data around.
inline short sample_value(std::size_t i, int v) {
    return static_cast<short>(static_cast<long>((i * 37 + static_cast<std::size_t>(v) * 1013) % 4001) - 2000);
}

// Whole 512-byte blocks of 16-bit values: the volume writer converts its
// input in place over whole blocks, so its buffer must cover them.
inline std::vector<short> block_padded_volume(std::size_t n, int v) {
    std::vector<short> out = ecat_files::block_padded(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = sample_value(i, v);
    return out;
}

struct ImageSpec {
    int x = 8, y = 6, z = 4, t = 2;
    bool gated = false;
    float scale_base = 0.5f;  // volume v gets scale_base / (v + 1)
};

// Never exactly 1: a scale of 1 would make the file a label map.
inline float sample_scale(const ImageSpec &s, int v) { return s.scale_base / static_cast<float>(v + 1); }

// Fills a record made by EcatOpen(path, "w") with the description of shape; the
// arrays come from calloc because EcatClose releases them.
inline void describe_image(uei *u, const ImageSpec &s) {
    u->size.x = s.x;
    u->size.y = s.y;
    u->size.z = s.z;
    u->size.t = s.t;
    u->voxelsize.x = 2.0f;
    u->voxelsize.y = 2.5f;
    u->voxelsize.z = 3.125f;
    u->voxelsize.t = 1.0f;
    u->gated = s.gated ? 1 : 0;
    std::vector<float> scale;
    for (int v = 0; v < s.t; ++v) scale.push_back(sample_scale(s, v));
    ecat_files::set_volume_lists(u, scale);
    std::strcpy(u->unit, "ECAT counts/sec");
    std::strcpy(u->radiopharmaceutical, "FDG");
    u->isotope_halflife = 6586.2f;
    u->calibration_factor = 1.0f;
}

// A record made by EcatOpen(path, "w") with shape.t volumes of sample values
// written and the file still open, for a test that goes on to damage or close
// it; nullptr (the record closed) when a write failed.
inline uei *open_written_image(const std::string &path, const ImageSpec &s = ImageSpec()) {
    uei *u = EcatOpen(path.c_str(), "w");
    if (u == nullptr) return nullptr;
    describe_image(u, s);
    const std::size_t n = static_cast<std::size_t>(s.x) * s.y * s.z;
    for (int v = 0; v < s.t; ++v) {
        std::vector<short> data = block_padded_volume(n, v);
        if (EcatWriteVolume_S16(u, data.data(), v) != 1) {
            EcatClose(u);
            return nullptr;
        }
    }
    return u;
}

// A PetVolume file (name ending ".v") with shape.t volumes of sample values.
inline bool write_image_file(const std::string &path, const ImageSpec &s = ImageSpec()) {
    uei *u = open_written_image(path, s);
    return u != nullptr && EcatClose(u) == 1;
}

inline ecat_main_header main_header(short file_type) {
    ecat_main_header mh = ecat_files::main_header(file_type);
    std::memcpy(mh.magic_number, "MATRIX72v", 9);
    mh.num_frames = 1;
    mh.num_gates = 1;
    return mh;
}

// Scale 1 keeps the integer-valued floats of the samples as they are.
inline ecat_image_subheader image_subheader(int x, int y, int z) {
    ecat_image_subheader ih = ecat_files::image_subheader(x, y, z, 1.0f, {0.2f, 0.25f, 0.3125f});
    ih.frame_duration = 60000;
    return ih;
}

// One image matrix of sample values of matrix v, through the toolbox writer.
inline bool write_image_matrix(ecat_files::MatrixFileBuilder &f, int x, int y, int z, int matnum, int v) {
    std::vector<float> data(static_cast<std::size_t>(x) * y * z);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = sample_value(i, v);
    return f.write_image(matnum, image_subheader(x, y, z), data);
}

// A single-frame file of two overlapping beds of x * y * planes voxels each.
inline bool write_multibed_file(const std::string &path, int x, int y, int planes, float bed_step_cm,
                                float plane_separation_cm) {
    ecat_main_header mh = main_header(7);
    mh.num_planes = static_cast<short>(planes);
    mh.num_bed_pos = 1;
    mh.bed_position[0] = bed_step_cm;
    mh.plane_separation = plane_separation_cm;
    ecat_files::MatrixFileBuilder f(path, mh);
    write_image_matrix(f, x, y, planes, mat_numcod(1, 1, 1, 0, 0), 0);
    write_image_matrix(f, x, y, planes, mat_numcod(1, 1, 1, 0, 1), 1);
    return f.close();
}

// A PetImage file (file type 2): one single-plane matrix per plane, one frame.
inline bool write_plane_file(const std::string &path, int x, int y, int planes) {
    ecat_files::MatrixFileBuilder f(path, main_header(7));  // the image writer wants a PetVolume
    for (int p = 1; p <= planes; ++p) write_image_matrix(f, x, y, 1, mat_numcod(1, p, 1, 0, 0), p - 1);
    if (f.ok()) {
        f.main_header().file_type = 2;
        f.main_header().num_planes = static_cast<short>(planes);
        f.write_main_header();
    }
    return f.close();
}

struct SinoSpec {
    int r = 5, a = 4;
    std::vector<short> planes{3, 4, 2};  // segment groups 0, 1, 2
    int frames = 2;
    bool floats = false;
};

// Segment numbers in storage order: 0, +1, -1, +2, -2, ...
inline std::vector<int> segments_of(const std::vector<short> &planes) {
    std::vector<int> out;
    for (std::size_t k = 0; k < planes.size() && planes[k] >= 1; ++k) {
        if (k == 0) {
            out.push_back(0);
        } else {
            out.push_back(static_cast<int>(k));
            out.push_back(-static_cast<int>(k));
        }
    }
    return out;
}

inline std::size_t segment_values(const SinoSpec &s, int segment) {
    std::size_t k = static_cast<std::size_t>(segment < 0 ? -segment : segment);
    std::size_t n = static_cast<std::size_t>(s.r) * s.a * s.planes[k];
    return segment == 0 ? n : n / 2;
}

// The values of one segment of one frame: distinct per segment and frame.
inline std::vector<short> sino_segment_data(const SinoSpec &s, int segment, int frame) {
    std::vector<short> out(segment_values(s, segment));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = sample_value(i, frame * 131 + segment + 64);
    return out;
}

// A record made by EcatSinoOpen(path, "w"), described for shape: geometry,
// counts and one per-matrix node per frame. EcatSinoFree releases it.
inline uesi *open_sino_for_writing(const std::string &path, const SinoSpec &s) {
    uesi *u = EcatSinoOpen(path.c_str(), "w");
    if (u == nullptr) return nullptr;
    std::strcpy(u->radiopharmaceutical, "FDG");
    std::strcpy(u->isotope_name, "F-18");
    u->isotope_halflife = 6586.2f;
    u->num_planes = 0;
    for (short p : s.planes) u->num_planes = static_cast<short>(u->num_planes + p);
    u->num_frames = static_cast<short>(s.frames);
    u->num_gates = 1;
    u->num_bed_pos = 0;
    u->plane_separation = 0.24375f;
    ecat_files::set_sino_geometry(u, s.r, s.a, s.planes);
    u->axial_compression = 7;
    u->ring_difference = 17;
    for (int f = 0; f < s.frames; ++f) {
        scan3DSub *node = ecat_files::append_sino_node(u);
        if (node == nullptr) break;
        node->frame_start_time = f * 30000;
        node->frame_duration = 30000;
        node->prompts = 1000 + f;
    }
    return u;
}

inline bool write_sino_frame(uesi *u, const SinoSpec &s, int frame) {
    for (int seg : segments_of(s.planes)) {
        std::vector<short> v = sino_segment_data(s, seg, frame);
        int rc;
        if (s.floats) {
            std::vector<float> f(v.begin(), v.end());
            rc = EcatWriteSino_FLOAT(u, f.data(), seg, 0, 0, frame);
        } else {
            rc = EcatWriteSino_S16(u, v.data(), seg, 0, 0, frame);
        }
        if (rc != 1) return false;
    }
    return true;
}

// A 3D sinogram file (type 11, or 14 when shape.floats), every segment of every
// frame written.
inline bool write_sino_file(const std::string &path, const SinoSpec &s = SinoSpec()) {
    uesi *u = open_sino_for_writing(path, s);
    if (u == nullptr) return false;
    bool ok = true;
    for (int f = 0; f < s.frames && ok; ++f) ok = write_sino_frame(u, s, f);
    EcatSinoFree(u);
    return ok;
}

// A 16-bit scan3D subheader of the given geometry, scale 1 (values kept).
inline ecat_scan3d_subheader scan3d_subheader(int r, int a, const std::vector<short> &planes) {
    return ecat_files::scan3d_subheader(r, a, planes);
}

inline ecat_attn_subheader attn_subheader(int r, int a, const std::vector<short> &planes) {
    return ecat_files::attn_subheader(r, a, planes);
}

inline float atten_value(std::size_t i) { return static_cast<float>(i % 97) * 0.001f; }

// An AttenCor file (file type 3) holding one whole attenuation matrix.
inline bool write_atten_file(const std::string &path, int r = 5, int a = 4,
                             const std::vector<short> &planes = {3, 4, 2}) {
    ecat_main_header mh = main_header(3);
    ecat_matrix_file *m = matrix_create(path.c_str(), 2, &mh);
    if (m == nullptr) return false;
    ecat_attn_subheader ah = attn_subheader(r, a, planes);
    const std::size_t total = ecat_files::sinogram_values(r, a, planes);
    std::vector<float> data(total);
    for (std::size_t i = 0; i < total; ++i) data[i] = atten_value(i);
    bool ok = Write_Full_Atten_Ecat7(m, &ah, data.data(), mat_numcod(1, 1, 1, 0, 0)) == static_cast<int>(total);
    return matrix_close(m) == 0 && ok;
}

}  // namespace ecatio_samples
