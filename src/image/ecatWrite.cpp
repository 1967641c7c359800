// Writing volumes: one volume of a record becomes one image matrix of a
// PetVolume file, its subheader modelled on the source file's.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/byte_order.h"
#include "common/c_boundary.h"
#include "common/file_pos.h"
#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "image/directory_walk.h"
#include "image/requantise.h"
#include "image/uei_record.h"
#include "image/volume_io.h"

using namespace ecatio;

namespace {

// Values converted to file order per fwrite: the caller's buffer is never
// touched, and the volume still goes out as one sequential stream.
constexpr std::size_t kChunkValues = 32768;

// Volume v must name an entry of the record; prints why not.
bool write_slot(const uei *u, int v, int *slot) {
    if (v < 0) {
        ecatio::print_out(" EcatWriteVolume_S16> !!! Error: volume number (%0d) should not be negative\n", v);
        return false;
    }
    if (v >= u->size.t) {
        ecatio::print_out(" EcatWriteVolume_S16> !!! Error: volume number (%0d) should be smaller than %0d\n", v, u->size.t);
        return false;
    }
    *slot = volume_slot(u, v);
    if (*slot < 0) {
        ecatio::print_out(" EcatWriteVolume_S16> !!! Error: uei record holds no volume list for volume %0d\n", v);
        return false;
    }
    return true;
}

// Frame N (gate 1), or gate N of frame 1; a volume without a number is
// frame v + 1.
int volume_matnum(const uei *u, int v, int slot) {
    int number = u->rawlist[slot];
    if (number < 1) return mat_numcod(v + 1, 1, 1, 0, 0);
    if (u->gated == 1) return mat_numcod(1, 1, number, 0, 0);
    return mat_numcod(number, 1, 1, 0, 0);
}

// The source's subheader of the same matrix (or of the same frame, in a
// source numbered without planes), when the source is an ECAT 7 image file
// that has it; otherwise sh stays zero.
bool take_template(const uei *u, int matnum, ecat_image_subheader *sh) {
    if (EcatVersion(u->source_fname) != 7) return true;
    MatrixFile src(matrix_open(u->source_fname, 1, 0));
    if (!src || (src->mhptr->file_type != 7 && src->mhptr->file_type != 2)) return true;
    ecat_dir_entry e{};
    int found = matrix_find(src.get(), matnum, &e);
    if (found != 0 && volume_plane(src.get(), src->mhptr->file_type) == 0) {
        // A source numbered without planes holds frame N as frame N, plane 0, gate 0.
        ecat_matrix_address a{};
        mat_numdoc(matnum, &a);
        found = matrix_find(src.get(), mat_numcod(a.frame, 0, 0, 0, 0), &e);
    }
    if (found != 0) return true;
    if (mat_read_image_subheader(src->fptr, src->mhptr, e.strtblk, sh) != 0) {
        ecatio::print_out("EcatWriteVolume_S16 : can not read PetVolume subheader %0d in '%s'\n", matnum, u->source_fname);
        return false;
    }
    return true;
}

// Data after the subheader block, converted chunk by chunk into a buffer of
// our own. The last block is filled up with zeros: some readers (medcon)
// read whole blocks and cannot cope with a file that ends inside one.
bool write_data(std::FILE *f, const short *data, std::size_t n) {
    CPtr<unsigned char> chunk = calloc_array<unsigned char>(2 * std::min(n, kChunkValues));
    if (!chunk) return false;
    for (std::size_t done = 0; done < n;) {
        std::size_t k = std::min(n - done, kChunkValues);
        copy_to_be16(data + done, chunk.get(), k);
        if (std::fwrite(chunk.get(), 2, k, f) != k) return false;
        done += k;
    }
    static const unsigned char zeros[512] = {};
    std::size_t tail = (512 - (2 * n) % 512) % 512;
    if (tail > 0 && std::fwrite(zeros, 1, tail, f) != tail) return false;
    return std::fflush(f) == 0;
}

int write_volume_s16(uei *u, const short *data, int v) {
    int slot = 0;
    if (!write_slot(u, v, &slot)) return 0;
    const char *name = u->fname;
    MatrixFile mf(matrix_open(name, 3, 0));
    if (!mf) {
        ecatio::print_out(" EcatWriteVolume_S16> !!! Error: can not re-open %s\n", name);
        return 0;
    }
    if (mf->mhptr->file_type != 7) {
        ecatio::print_out(" EcatWriteVolume_S16> !!! Error: '%s' is not a PetVolume matrix file (%0d)\n", name,
                    mf->mhptr->file_type);
        return 0;
    }
    const int matnum = volume_matnum(u, v, slot);
    std::int64_t n = 0;
    if (!volume_voxels(u, &n) || u->size.x > 32767 || u->size.y > 32767 || u->size.z > 32767) {
        ecatio::put_line(" EcatWriteVolume_S16 > !!! Error: image size should be provided in struct uei (uei->size)");
        return 0;
    }
    if (!(static_cast<double>(u->voxelsize.x) * u->voxelsize.y * u->voxelsize.z > 0.0)) {
        ecatio::put_line(" EcatWriteVolume_S16 > !!! Error: voxel size should be provided in struct uei (uei->voxelsize)");
        return 0;
    }
    const int nblocks = data_blocks(n);

    CPtr<ecat_image_subheader> sh = calloc_one<ecat_image_subheader>();
    if (!sh) {
        ecatio::put_line("EcatWriteVolume_S16: can't calloc sh");
        return 0;
    }
    if (!take_template(u, matnum, sh.get())) return 0;
    sh->data_type = 6;
    sh->num_dimensions = 3;
    sh->x_dimension = static_cast<short>(u->size.x);
    sh->y_dimension = static_cast<short>(u->size.y);
    sh->z_dimension = static_cast<short>(u->size.z);
    sh->x_pixel_size = u->voxelsize.x / 10.0f;
    sh->y_pixel_size = u->voxelsize.y / 10.0f;
    sh->z_pixel_size = u->voxelsize.z / 10.0f;
    sh->frame_duration = u->time.duration[slot];
    sh->frame_start_time = u->time.start[slot];
    sh->processing_code = u->proc_code;
    const std::size_t count = static_cast<std::size_t>(n);
    // Plain min/max rather than minmax_element: it vectorises, the
    // element-returning form does not.
    short lo = data[0], hi = data[0];
    for (std::size_t i = 1; i < count; ++i) {
        lo = std::min(lo, data[i]);
        hi = std::max(hi, data[i]);
    }
    sh->image_min = lo;
    sh->image_max = hi;
    sh->scale_factor = u->scale[slot] > 0.0f ? u->scale[slot] : 1.0f;

    // Everything that can fail without touching the file is done: only now
    // does a new matrix get its blocks and its directory entry.
    ecat_dir_entry e{};
    int strtblk;
    if (matrix_find(mf.get(), matnum, &e) != 0) {
        strtblk = mat_enter(mf->fptr, mf->mhptr, matnum, nblocks);
        if (strtblk < 1) {
            ecatio::print_out(" EcatWriteVolume_S16> !!! Error: can not enter matrix %0d in %s\n", matnum, name);
            return 0;
        }
        ecat_dir_entry entry{matnum, strtblk, strtblk + nblocks, 1};
        insert_mdir(entry, mf->dirlist);
    } else {
        // Rewritten in place: growing into the next blocks would overwrite
        // whatever matrix or directory block follows.
        if (nblocks > e.endblk - e.strtblk) {
            ecatio::print_out(" EcatWriteVolume_S16> !!! Error: matrix %0d in %s has room for %0d blocks, %0d needed\n",
                        matnum, name, e.endblk - e.strtblk, nblocks);
            return 0;
        }
        strtblk = e.strtblk;
    }

    // A subheader that did not reach the file leaves a matrix nobody can
    // read; that is a failed write, not a success.
    if (mat_write_image_subheader(mf->fptr, mf->mhptr, strtblk, sh.get()) != 0) {
        ecatio::print_out(" EcatWriteVolume_S16> !!! error writting matrix %0d in %s\n", matnum, name);
        return 0;
    }
    const std::int64_t pos = static_cast<std::int64_t>(strtblk) * 512;
    if (!seek_to(mf->fptr, pos)) {
        ecatio::print_out(" EcatWriteVolume_S16> !!! error with fseek position %0lld for %s\n", static_cast<long long>(pos),
                    name);
        return 0;
    }
    if (!write_data(mf->fptr, data, count)) {
        ecatio::print_out(" EcatWriteVolume_S16> !!! error writting matrix %0d in %s\n", matnum, name);
        return 0;
    }
    mh_update(mf.get());
    return 1;
}

int write_volume_float(uei *u, float *data, int v) {
    std::int64_t n = 0;
    if (!volume_voxels(u, &n)) {
        ecatio::put_line(" EcatWriteVolume_FLOAT > !!! Error: image size should be provided in struct uei (uei->size)");
        return 0;
    }
    int slot = 0;
    if (!write_slot(u, v, &slot)) {
        ecatio::print_out(" EcatWriteVolume_Float > !!! Error: can not write data to %s\n", u->fname);
        return 0;
    }
    const std::size_t count = static_cast<std::size_t>(n);

    // The calibration is converted in the caller's array, which then holds
    // the values in the unit the file stores: callers rely on reading them
    // back from there.
    const float cf = u->calibration_factor;
    if (cf > 0.0f) {
        const bool bqcc = same_text(u->unit, "Bq/cc");
        if (u->calibrated != 0 && bqcc) {
            for (std::size_t i = 0; i < count; ++i) data[i] /= cf;
        } else if (u->calibrated == 0 && !bqcc) {
            for (std::size_t i = 0; i < count; ++i) data[i] *= cf;
        }
    }

    const float s = requant_scale(value_range(data, count));
    u->scale[slot] = s;
    CPtr<short> sdata = calloc_array<short>(count);
    if (!sdata) {
        ecatio::print_out(" EcatWriteVolume_FLOAT > !!! Error: can not allocate %0lld bytes\n", static_cast<long long>(2 * n));
        return 0;
    }
    quantise_all(data, sdata.get(), count, s, AsStored());

    if (EcatWriteVolume_S16(u, sdata.get(), v) == 1) return 1;
    ecatio::print_out(" EcatWriteVolume_Float > !!! Error: can not write data to %s\n", u->fname);
    return 0;
}

}  // namespace

extern "C" {

ECATIO_API int EcatWriteVolume_S16(uei *u, const short *data, int v) {
    if (u == nullptr || data == nullptr) return 0;
    return guarded<int>(0, [&] { return write_volume_s16(u, data, v); });
}

ECATIO_API int EcatWriteVolume_FLOAT(uei *u, float *data, int v) {
    if (u == nullptr || data == nullptr) return 0;
    return guarded<int>(0, [&] { return write_volume_float(u, data, v); });
}

}  // extern "C"
