// Reading volumes: one frame (or gate) assembled from one matrix, from one
// matrix per plane, or from overlapping bed positions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/c_boundary.h"
#include "common/file_pos.h"
#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "image/bed_blend.h"
#include "image/directory_walk.h"
#include "image/plane_matrix_read.h"
#include "image/requantise.h"
#include "image/uei_record.h"
#include "image/volume_io.h"
#include "image/volume_read.h"

using namespace ecatio;
using namespace ecatio::image_reading;

namespace {

// The single matrix's stored values through runs small enough to stay in
// cache, so that they cross memory once on their way from the page cache
// into the output, each run handed to convert(values, first, count,
// swapped); with streaming (an output past the caches), in halves (see
// read_halves).
template <typename Convert>
bool read_single_in_runs(VolumeRead &r, int strtblk, bool streaming, Convert convert) {
    constexpr std::size_t kRun = 1 << 16;
    const std::size_t room = std::min(kRun, r.n);
    CPtr<short> run = calloc_array<short>(room);
    CPtr<short> helper_run = streaming ? calloc_array<short>(room) : CPtr<short>();
    if (!run || (streaming && !helper_run)) {
        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc sdata");
        return false;
    }
    return read_runs(r, *r.sh, r.volume_matnum, strtblk, r.n, run.get(), room, convert, helper_run.get());
}

// The factor a single matrix's values go with (the rule EcatOpen applies).
float own_factor(const ecat_image_subheader &sh) { return sh.scale_factor > 0.0f ? sh.scale_factor : 1.0f; }

// Checks the request and the file, and finds how the volume is stored;
// false after a message.
bool prepare(VolumeRead &r) {
    uei *u = r.u;
    if (r.v < 0) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT, "EcatReadVolume_S16 : volume requested (%0d) should not be negative\n",
                         r.v);
        return false;
    }
    if (r.v >= u->size.t) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT,
                         "EcatReadVolume_S16 : volume requested (%0d) should be smaller than %0d\n", r.v, u->size.t);
        return false;
    }
    r.slot = volume_slot(u, r.v);
    if (r.slot < 0) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT, "EcatReadVolume_S16 : uei record holds no volume list for volume %0d\n",
                         r.v);
        return false;
    }
    r.number = u->rawlist[r.slot];

    r.mf.reset(matrix_open(u->fname, 1, 0));
    if (!r.mf) {
        ecatio::fail_out(ECAT_ERROR_OPEN, " EcatReadVolume_S16> !!! Error: can not re-open %s\n", u->fname);
        return false;
    }
    if (u->type != 7 && u->type != 2 && u->type != 9) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                         "EcatReadVolume_S16 : input file %s is not an image or a projection (file type is %0d\n",
                         u->fname, u->type);
        return false;
    }
    // Sizes come from the file: a volume larger than the file itself is
    // refused before anything is allocated for it.
    std::int64_t n = 0;
    std::int64_t file_bytes = file_size(r.mf->fptr);
    if (!volume_voxels(u, &n) || file_bytes < 0 || 2 * n > file_bytes) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatReadVolume_S16 : impossible volume size %0d X %0d X %0d for %s\n",
                         u->size.x, u->size.y, u->size.z, r.name);
        return false;
    }
    r.n = static_cast<std::size_t>(n);

    ecat_matrix_address volume{};
    bool found = false;
    const int plane = volume_plane(r.mf.get(), u->type);
    walk_directory(r.mf.get(), [&](const ecat_dir_node &node, const ecat_matrix_address &a) {
        if (is_volume_matrix(a, plane) && (u->gated == 1 ? a.gate : a.frame) == r.number) {
            r.volume_matnum = node.matnum;
            volume = a;
            found = true;
            return false;
        }
        return true;
    });
    if (!found) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatReadVolume_S16 : frame/gate %d does not exists in image %s\n",
                         r.number, r.name);
        return false;
    }

    if (r.mf->mhptr->num_bed_pos > 0)
        r.last = last_bed(r.mf.get(), r.mf->mhptr->num_bed_pos, volume.frame, volume.plane, volume.gate);
    if (r.last >= 1) {
        r.layout = Layout::beds;
        if (!check_beds(r)) return false;
    } else {
        r.layout = u->type == 2 ? Layout::plane_matrices : Layout::single_matrix;
    }
    return alloc_sh(r);
}

// The 16-bit volume into out (r.n values). Physical value = value * the
// scale left in the record: the matrix's own factor for one matrix, the
// requantisation scale otherwise.
bool fill_s16(VolumeRead &r, short *out) {
    switch (r.layout) {
        case Layout::single_matrix: {
            int strtblk = 0;
            if (!read_subheader(r, r.volume_matnum, &strtblk, nullptr, true)) return false;
            if (is_wide_type(r.sh->data_type)) {
                // Its values times its factor, requantised as blended beds are.
                CPtr<float> fdata = calloc_array<float>(r.n);
                if (!fdata) {
                    ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc fdata");
                    return false;
                }
                if (!read_wide_values(r, r.volume_matnum, strtblk, r.n, fdata.get(), own_factor(*r.sh), false))
                    return false;
                r.u->scale[r.slot] = requantise(fdata.get(), out, r.n);
                return true;
            }
            // Straight into out and swapped there, unless out is past the
            // caches: then through runs, in halves.
            const bool streaming = r.n * sizeof(short) >= kStreamFrom;
            const StreamFence fence{streaming};
            if (!(streaming
                      ? read_single_in_runs(r, strtblk, true,
                                            [out](const short *in, std::size_t first, std::size_t m, bool swapped) {
                                                stored_to_host(in, out + first, m, swapped, true);
                                            })
                      : read_values(r, r.volume_matnum, strtblk, out, r.n)))
                return false;
            // The stored integers go with the matrix's own factor. Taking it
            // afresh keeps a read repeatable: a float read leaves 1.0 in the
            // record, and reusing that would return unscaled integers the
            // second time the volume is read.
            r.u->scale[r.slot] = own_factor(*r.sh);
            return true;
        }
        case Layout::plane_matrices: return fill_planes_s16(r, out);
        case Layout::beds: {
            CPtr<float> fdata = calloc_array<float>(r.n);
            if (!fdata) {
                ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc fdata");
                return false;
            }
            if (!add_beds(r, fdata.get())) return false;
            r.u->scale[r.slot] = requantise(fdata.get(), out, r.n);
            return true;
        }
    }
    return false;
}

// The float volume into out (r.n values): the 16-bit result times its
// scale, computed in one pass without a 16-bit block of its own. The scale
// left in the record is 1: the values carry it.
bool fill_float(VolumeRead &r, float *out) {
    // A volume larger than the caches is written past them.
    const bool streaming = r.n * sizeof(float) >= kStreamFrom;
    const StreamFence fence{streaming};
    switch (r.layout) {
        case Layout::single_matrix: {
            int strtblk = 0;
            if (!read_subheader(r, r.volume_matnum, &strtblk, nullptr, true)) return false;
            // The matrix's own factor, as the 16-bit read leaves it.
            const float s = own_factor(*r.sh);
            if (is_wide_type(r.sh->data_type)) {
                if (!read_wide_values(r, r.volume_matnum, strtblk, r.n, out, s, streaming)) return false;
                break;
            }
            if (!read_single_in_runs(
                    r, strtblk, streaming,
                    [out, s, streaming](const short *in, std::size_t first, std::size_t m, bool swapped) {
                        stored_to_float(in, out + first, m, swapped, s, streaming);
                    }))
                return false;
            break;
        }
        case Layout::plane_matrices:
            if (!fill_planes_float(r, out, streaming)) return false;
            break;
        case Layout::beds: {
            std::memset(out, 0, r.n * sizeof(float));
            if (!add_beds(r, out)) return false;
            const float s = requant_scale(value_range(out, r.n));
            quantise_all(out, out, r.n, s, AsStored());
            break;
        }
    }
    r.u->scale[r.slot] = 1.0f;
    return true;
}

// The float read turns a label map into ordinary data, for good.
void unlabel(uei *u) {
    if (same_text(u->unit, "Labels")) {
        ecatio::put_line(" EcatReadVolume_FLOAT> !!! WARNING: labels converted to floating point");
        copy_text(u->unit, sizeof u->unit, "Unknown", 127);
    }
}

void report_float_failure(const uei *u, int v) {
    ecatio::fail_out(ECAT_ERROR_DAMAGED, " EcatReadVolume_FLOAT> !!! Error: can not read volume %0d from %s\n", v,
                     u->fname);
}

short *read_volume_s16(uei *u, int v) {
    VolumeRead r(u, v);
    if (!prepare(r)) return nullptr;
    CPtr<short> sdata = calloc_array<short>(r.n);
    if (!sdata) {
        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_S16 : Can't calloc sdata");
        return nullptr;
    }
    return fill_s16(r, sdata.get()) ? sdata.release() : nullptr;
}

float *read_volume_float(uei *u, int v) {
    unlabel(u);
    VolumeRead r(u, v);
    if (!prepare(r)) {
        report_float_failure(u, v);
        return nullptr;
    }
    CPtr<float> fdata = calloc_array<float>(r.n);
    if (!fdata) {
        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadVolume_FLOAT : Can't calloc fdata");
        return nullptr;
    }
    if (!fill_float(r, fdata.get())) {
        report_float_failure(u, v);
        return nullptr;
    }
    return fdata.release();
}

// A caller's buffer of count elements must hold the whole volume; refused
// before anything is read.
bool fits(const uei *u, std::size_t count, const void *dst, const char *who) {
    std::int64_t n = 0;
    if (!volume_voxels(u, &n)) return true;  // the read itself refuses the size
    if (dst == nullptr || static_cast<std::uint64_t>(n) > count) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT, "%s : buffer of %0llu values is too small for volume of %0lld values\n",
                         who, static_cast<unsigned long long>(dst == nullptr ? 0 : count), static_cast<long long>(n));
        return false;
    }
    return true;
}

int read_volume_into_s16(uei *u, int v, short *dst, std::size_t count) {
    if (!fits(u, count, dst, "EcatReadVolumeInto_S16")) return 0;
    VolumeRead r(u, v);
    return prepare(r) && fill_s16(r, dst) ? 1 : 0;
}

int read_volume_into_float(uei *u, int v, float *dst, std::size_t count) {
    if (!fits(u, count, dst, "EcatReadVolumeInto_FLOAT")) return 0;
    unlabel(u);
    VolumeRead r(u, v);
    if (!prepare(r) || !fill_float(r, dst)) {
        report_float_failure(u, v);
        return 0;
    }
    return 1;
}

// Planes [first, first + count) of volume v, as read_volume_float gives
// them, reading only what they need: their own matrices when the volume is
// one matrix per plane, their byte range when it is one matrix. Blended beds
// mix neighbouring planes and share one scale over the whole volume, so they
// are read whole and the planes copied out.
bool fill_plane_range(VolumeRead &r, int first, int count, float *out) {
    const std::size_t plane = plane_size(r);
    const std::size_t n = plane * static_cast<std::size_t>(count);
    const std::size_t skip = plane * static_cast<std::size_t>(first);
    switch (r.layout) {
        case Layout::single_matrix: {
            int strtblk = 0;
            if (!read_subheader(r, r.volume_matnum, &strtblk, nullptr, true)) return false;
            const float s = own_factor(*r.sh);
            if (is_wide_type(r.sh->data_type)) {
                if (!read_wide_values(r, r.volume_matnum, strtblk, n, out, s, false, skip)) return false;
                break;
            }
            std::int64_t pos = 0;
            if (!data_position(r, strtblk, &pos)) return false;
            constexpr std::size_t kRun = 1 << 16;
            const std::size_t room = std::min(kRun, n);
            CPtr<short> run = calloc_array<short>(room);
            if (!run) {
                ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadPlanes_FLOAT : Can't calloc sdata");
                return false;
            }
            const bool swapped = stored_swapped(r.sh->data_type);
            auto convert = [&](void *in, std::size_t at, std::size_t m) {
                stored_to_float(static_cast<const short *>(in), out + at, m, swapped, s, false);
            };
            if (!read_halves(r.mf->fptr, pos + static_cast<std::int64_t>(skip) * 2, n, 2, run.get(), nullptr, room,
                             convert)) {
                report_unread_data(r, r.volume_matnum);
                return false;
            }
            break;
        }
        case Layout::plane_matrices:
            if (!fill_plane_range_float(r, first, count, out)) return false;
            break;
        case Layout::beds: {
            CPtr<float> whole = calloc_array<float>(r.n);
            if (!whole) {
                ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadPlanes_FLOAT : Can't calloc fdata");
                return false;
            }
            if (!fill_float(r, whole.get())) return false;
            std::memcpy(out, whole.get() + skip, n * sizeof(float));
            break;
        }
    }
    r.u->scale[r.slot] = 1.0f;
    return true;
}

void report_planes_failure(const uei *u, int v, int first, int count) {
    ecatio::fail_out(ECAT_ERROR_DAMAGED,
                     " EcatReadPlanes_FLOAT> !!! Error: can not read planes %0d to %0d of volume %0d from %s\n", first,
                     first + count - 1, v, u->fname);
}

float *read_planes_float(uei *u, int v, int first, int count) {
    // The request is checked against the record before the file is touched.
    if (v < 0 || v >= u->size.t) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT, "EcatReadPlanes_FLOAT : volume requested (%0d) should be in [0, %0d)\n",
                         v, u->size.t);
        return nullptr;
    }
    if (first < 0 || count <= 0 || static_cast<std::int64_t>(first) + count > u->size.z) {
        ecatio::fail_out(ECAT_ERROR_ARGUMENT,
                         "EcatReadPlanes_FLOAT : planes requested (%0d planes from %0d) should lie in [0, %0d)\n",
                         count, first, u->size.z);
        return nullptr;
    }
    unlabel(u);
    VolumeRead r(u, v);
    if (!prepare(r)) {
        report_planes_failure(u, v, first, count);
        return nullptr;
    }
    CPtr<float> fdata = calloc_array<float>(plane_size(r) * static_cast<std::size_t>(count));
    if (!fdata) {
        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatReadPlanes_FLOAT : Can't calloc fdata");
        return nullptr;
    }
    if (!fill_plane_range(r, first, count, fdata.get())) {
        report_planes_failure(u, v, first, count);
        return nullptr;
    }
    return fdata.release();
}

}  // namespace

extern "C" {

ECATIO_API short *EcatReadVolume_S16(uei *u, int v) {
    return guarded<short *>(nullptr, [&] {
        if (u == nullptr) return refused<short *>(nullptr, "EcatReadVolume_S16");
        return read_volume_s16(u, v);
    });
}

ECATIO_API float *EcatReadVolume_FLOAT(uei *u, int v) {
    return guarded<float *>(nullptr, [&] {
        if (u == nullptr) return refused<float *>(nullptr, "EcatReadVolume_FLOAT");
        return read_volume_float(u, v);
    });
}

ECATIO_API int EcatReadVolumeInto_S16(uei *u, int v, short *dst, size_t count) {
    return guarded(0, [&] {
        if (u == nullptr) return refused(0, "EcatReadVolumeInto_S16");
        return read_volume_into_s16(u, v, dst, count);
    });
}

ECATIO_API int EcatReadVolumeInto_FLOAT(uei *u, int v, float *dst, size_t count) {
    return guarded(0, [&] {
        if (u == nullptr) return refused(0, "EcatReadVolumeInto_FLOAT");
        return read_volume_into_float(u, v, dst, count);
    });
}

ECATIO_API float *EcatReadPlanes_FLOAT(uei *u, int v, int first_plane, int count) {
    return guarded<float *>(nullptr, [&] {
        if (u == nullptr) return refused<float *>(nullptr, "EcatReadPlanes_FLOAT");
        return read_planes_float(u, v, first_plane, count);
    });
}

}  // extern "C"