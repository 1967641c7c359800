// The files of the interop table: what peers wrote, what we write, and what
// `ecat copy` makes of both. Each is described to the judge by what this
// library reads from it.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ecatio.h"
#include "image/image_fixture.h"
#include "sino/sino_records.h"
#include "support/ecat_files.h"
#include "support/test_support.h"

namespace interop {

using ecatio_test::capture_stdout;
using ecatio_test::run_command;
using ecatio_test::shell_quote;

// One row of the table. The name also becomes the name of the values file, and name and path are
// written to a space-separated manifest, so neither may contain a space.
struct Kind {
    std::string name;
    std::string path;
    bool image = true;
    std::string source;  // for a copy, the file it was made from
};

// Frames of w x h x d 16-bit ramps written through the record API, as a
// program that makes images would: frame (or gate) v + 1, scale per volume.
inline bool write_volumes(const std::string &path, int nt, bool gated, bool floats) {
    const int w = 6, h = 5, d = 4, n = w * h * d;
    uei *u = nullptr;
    capture_stdout([&] { u = EcatOpen(path.c_str(), "w"); });
    if (u == nullptr) return false;
    u->size = {w, h, d, nt};
    u->voxelsize.x = 2.0f;
    u->voxelsize.y = 2.5f;
    u->voxelsize.z = 3.0f;
    u->gated = gated ? 1 : 0;
    std::strcpy(u->unit, floats ? "Bq/cc" : "ECAT counts/sec");
    u->calibration_factor = floats ? 1.0f : 1.0f;
    std::vector<float> scale;
    for (int v = 0; v < nt; ++v) scale.push_back(0.25f * static_cast<float>(v + 1));
    ecat_files::set_volume_lists(u, scale, gated ? 0 : 60000, gated ? 500 : 60000);
    bool ok = true;
    const std::size_t block_values = 256;
    const std::size_t padded = (n + block_values - 1) / block_values * block_values;
    for (int v = 0; v < nt && ok; ++v) {
        capture_stdout([&] {
            if (floats) {
                std::vector<float> f(padded, 0.0f);
                for (int i = 0; i < n; ++i) f[i] = 0.37f * static_cast<float>((i * 7 + v * 11) % 97) - 5.0f;
                ok = EcatWriteVolume_FLOAT(u, f.data(), v) == 1;
            } else {
                std::vector<short> s(padded, 0);
                for (int i = 0; i < n; ++i) s[i] = static_cast<short>((i * 37 + v * 101) % 2001 - 1000);
                ok = EcatWriteVolume_S16(u, s.data(), v) == 1;
            }
        });
    }
    int closed = 0;
    capture_stdout([&] { closed = EcatClose(u); });
    return ok && closed == 1;
}

// A scanner-style image file written matrix by matrix: beds of one frame,
// or one matrix per plane, with the header counts that our writing stack
// (mh_update) gives it.
inline bool write_matrices(const std::string &path, bool beds) {
    using image_fixture::Matrix;
    std::vector<Matrix> mats;
    if (beds) {
        for (int b = 0; b < 2; ++b) {
            // The value argument is -60 for the first bed and 40 for the second, so that beds
            // taken in the wrong order can be told apart.
            Matrix m = image_fixture::volume(1, 1, 6, 5, 4, 100 * b - 60, 0.5f);
            m.bed = b;
            mats.push_back(m);
        }
    } else {
        for (int f = 1; f <= 2; ++f)
            for (int p = 1; p <= 3; ++p) {
                // The value argument is -60, -20, 20 for the planes of frame 1 and 140, 180, 220
                // for those of frame 2, different for each of the six matrices.
                Matrix m = image_fixture::volume(f, 1, 6, 5, 1, 40 * p + 200 * f - 300, 0.5f);
                m.plane = p;
                mats.push_back(m);
            }
    }
    ecat_main_header mh = image_fixture::main_header(7);
    // Planes per bed in the first layout, matrices per frame in the second.
    mh.num_planes = static_cast<short>(beds ? 4 : 3);
    mh.plane_separation = 0.3f;
    mh.bed_position[0] = 0.6f;  // two planes of each bed overlap the next
    mh.ecat_calibration_factor = 1.0f;
    mh.calibration_units = 0;
    if (!image_fixture::write_file(path, mh, mats)) return false;
    // The file is opened again because mh_update works on an open matrix file, and the matrices
    // must be in it before their counts can be derived.
    ecat_matrix_file *mf = matrix_open(path.c_str(), 3, 0);
    if (mf == nullptr) return false;
    const bool ok = mh_update(mf) == 0;
    // matrix_close stands first in the condition so that the file is closed even when mh_update
    // failed.
    return matrix_close(mf) == 0 && ok;
}

// A 3D sinogram of two frames in 16-bit or float values, written segment by
// segment through the record API.
inline bool write_sinogram(const std::string &path, bool floats) {
    uesi *u = EcatSinoOpen(path.c_str(), "w");
    if (u == nullptr) return false;
    sino_test::set_sino_geometry(u, 8, 6, {5, 4});
    u->num_planes = 5;
    u->num_frames = 2;
    u->num_gates = 1;
    u->plane_separation = 0.2425f;
    for (int f = 0; f < 2; ++f) {
        scan3DSub *n = sino_test::append_sino_node(u);
        n->frame_start_time = 60000 * f;
        n->frame_duration = 60000;
    }
    bool ok = true;
    for (int f = 0; f < 2 && ok; ++f)
        for (int s : sino_test::segments_of(*u)) {
            const std::size_t n = sino_test::segment_values(*u, s);
            capture_stdout([&] {
                if (floats) {
                    std::vector<float> v(n);
                    for (std::size_t i = 0; i < n; ++i)
                        v[i] = 0.5f * static_cast<float>((i * 13 + f * 7 + s * 3) % 101);
                    ok = ok && EcatWriteSino_FLOAT(u, v.data(), s, 0, 0, f) == 1;
                } else {
                    std::vector<short> v(n);
                    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<short>((i * 13 + f * 7 + s * 3) % 101);
                    ok = ok && EcatWriteSino_S16(u, v.data(), s, 0, 0, f) == 1;
                }
            });
        }
    sino_test::free_quietly(u);
    return ok;
}

inline bool ecat_copy(const std::string &from, const std::string &to) {
    int status = 0;
    run_command(shell_quote(ECAT_TOOL_PATH) + " copy " + shell_quote(from) + " " + shell_quote(to) + " >/dev/null 2>&1",
                &status);
    return status == 0;
}

// medcon's ECAT 7 or ECAT 6 conversion of a three-frame 16-bit NIfTI that
// nibabel writes.
inline std::string medcon_file(const std::string &dir, const char *format, const char *name, const char *ending) {
    const std::string nii = dir + "/medcon_in.nii";
    if (!ecatio_test::file_exists(nii)) {
        const std::string py =
            "import numpy as np, nibabel as nib\n"
            "a = (np.arange(5 * 4 * 3 * 3).reshape((5, 4, 3, 3), order='F') * 3 - 40).astype(np.int16)\n"
            "img = nib.Nifti1Image(a, np.diag([2.0, 2.0, 3.0, 1.0]))\n"
            "img.header.set_zooms((2.0, 2.0, 3.0, 1.0))\n"
            "nib.save(img, " +
            shell_quote(nii) + ")\n";
        ecatio_test::run_python(py);
    }
    int status = 0;
    run_command(
        "cd " + shell_quote(dir) + " && medcon -n -f medcon_in.nii -c " + format + " -o " + name + " >/dev/null 2>&1",
        &status);
    return dir + "/" + name + ending;
}

// What this library reads from a file, for the judge: a line of geometry,
// calibration (a copy's is its source's), per-volume steps and times, and every value (stored value
// times scale, in file order, x fastest) in NAME.f32. Sinogram matrices are
// listed as one row each, all segments in storage order.
inline bool describe(const Kind &k, const std::string &dir, std::ostream &manifest) {
    const std::string values_path = dir + "/" + k.name + ".f32";
    std::ofstream values(values_path, std::ios::binary | std::ios::trunc);
    std::vector<double> steps, starts, durations;
    // A sinogram changes only nx and nt, so its rows are listed with ny and nz of 1. The
    // calibration stays 1 when there is no header to take it from.
    long nx = 0, ny = 1, nz = 1, nt = 0;
    double cal = 1;
    if (k.image) {
        uei *u = nullptr;
        capture_stdout([&] { u = EcatOpen(k.path.c_str(), "r"); });
        if (u == nullptr) return false;
        nx = u->size.x, ny = u->size.y, nz = u->size.z, nt = u->size.t;
        // A copy of an ECAT 7 file must calibrate its values as its source did.
        const bool from_source = !k.source.empty() && EcatVersion(k.source.c_str()) == 7;
        ecat_matrix_file *mf = matrix_open((from_source ? k.source : k.path).c_str(), 1, 0);
        if (mf != nullptr) {
            cal = mf->mhptr->ecat_calibration_factor;
            matrix_close(mf);
        }
        bool ok = true;
        for (long v = 0; v < nt && ok; ++v) {
            short *s = nullptr;
            capture_stdout([&] { s = EcatReadVolume_S16(u, static_cast<int>(v)); });
            ok = s != nullptr;
            if (!ok) break;
            // The volume is read by its position v, but scale and times are stored in raw order,
            // so they must be looked up through sortlist. Using v directly would pair values with
            // another volume's scale whenever the two orders differ.
            const int i = u->sortlist[v];
            const float scale = u->scale[i];
            std::vector<float> f(static_cast<std::size_t>(nx * ny * nz));
            for (std::size_t j = 0; j < f.size(); ++j) f[j] = static_cast<float>(s[j]) * scale;
            // Each read returns a new buffer that the caller has to free.
            std::free(s);
            values.write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(f.size() * 4));
            steps.push_back(scale);
            starts.push_back(u->time.start[i]);
            durations.push_back(u->time.duration[i]);
        }
        // Runs after a failed read too, since the loop leaves by break and not by return.
        capture_stdout([&] { EcatClose(u); });
        if (!ok) return false;
    } else {
        uesi *u = nullptr;
        capture_stdout([&] { u = EcatSinoOpen(k.path.c_str(), "r"); });
        if (u == nullptr) return false;
        ecat_matrix_file *mf = matrix_open(k.path.c_str(), 1, 0);
        if (mf == nullptr) {
            sino_test::free_quietly(u);
            return false;
        }
        const bool floats = mf->mhptr->file_type == 14;
        std::vector<ecat_matrix_address> addresses;
        // The addresses are copied out first because the directory list belongs to mf and is gone
        // after matrix_close.
        for (ecat_dir_node *n = mf->dirlist->first; n != nullptr; n = n->next) {
            ecat_matrix_address a{};
            mat_numdoc(n->matnum, &a);
            addresses.push_back(a);
        }
        matrix_close(mf);
        bool ok = true;
        // Nodes and matrices are matched by position only, so both lists must be in the same
        // order. If the nodes run out first, the remaining matrices get a scale of 1 and times of
        // 0.
        const scan3DSub *node = u->scan3DSub_first;
        for (const ecat_matrix_address &a : addresses) {
            long count = 0;
            // Float values are taken as they are, with a step of 0 listed for them below; 16-bit
            // ones are multiplied by their node's scale.
            const float scale = floats || node == nullptr ? 1.0f : node->scale_factor;
            for (int s : sino_test::segments_of(*u)) {
                const std::size_t n = sino_test::segment_values(*u, s);
                std::vector<float> f(n);
                capture_stdout([&] {
                    if (floats) {
                        float *v = EcatSinoRead_FLOAT(u, s, a.bed, a.gate, a.frame);
                        if (v != nullptr) std::memcpy(f.data(), v, n * sizeof(float));
                        ok = v != nullptr;
                        std::free(v);
                    } else {
                        short *v = EcatSinoRead_S16(u, s, a.bed, a.gate, a.frame);
                        // The null test sits in the loop condition so that a failed read copies
                        // nothing; freeing a null pointer afterwards is harmless.
                        for (std::size_t i = 0; v != nullptr && i < n; ++i) f[i] = static_cast<float>(v[i]) * scale;
                        ok = v != nullptr;
                        std::free(v);
                    }
                });
                // Leaves the segment loop only. The same test after that loop ends the walk over
                // the matrices, so a partly read matrix is not counted.
                if (!ok) break;
                values.write(reinterpret_cast<const char *>(f.data()), static_cast<std::streamsize>(n * 4));
                count += static_cast<long>(n);
            }
            if (!ok) break;
            // Counts the values of all segments in one matrix. The manifest has a single nx, taken
            // from the last matrix, so the matrices of a file need equal sizes.
            nx = count;
            ++nt;
            steps.push_back(floats || node == nullptr ? 0.0 : node->scale_factor);
            starts.push_back(node ? node->frame_start_time : 0);
            durations.push_back(node ? node->frame_duration : 0);
            if (node) node = node->next;
        }
        sino_test::free_quietly(u);
        if (!ok) return false;
    }
    auto list = [&](const std::vector<double> &v) {
        std::string s;
        for (double x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
        // An empty list becomes a dash, because an empty field would shift the ones after it in
        // the space-separated line.
        return s.empty() ? std::string("-") : s;
    };
    manifest << k.name << ' ' << k.path << ' ' << (k.image ? "image" : "sinogram") << ' ' << nx << ' ' << ny << ' '
             << nz << ' ' << nt << ' ' << cal << ' ' << list(steps) << ' ' << list(starts) << ' ' << list(durations)
             << '\n';
    // Fails if the values file could not be opened or a write to it went wrong, and also when the
    // file held no volumes.
    return static_cast<bool>(values) && nt > 0;
}

}  // namespace interop
