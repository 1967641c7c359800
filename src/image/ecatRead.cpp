// Reading volumes: one frame (or gate) assembled from one matrix, from one
// matrix per plane, or from overlapping bed positions.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "common/c_boundary.h"
#include "common/file_pos.h"
#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "image/bed_overlap.h"
#include "image/directory_walk.h"
#include "image/requantise.h"
#include "image/uei_record.h"
#include "image/volume_io.h"

using namespace ecatio;

namespace {

// Everything one read works with; the owners release on every return.
struct VolumeRead {
    // The caller's record, not owned. A successful read writes the volume's scale into it.
    uei *u;
    int v;
    int slot;  // position of volume v in the record's per-volume arrays
    int number;  // its frame, or gate when gated
    const char *name;
    // Open for the length of one read and closed with this struct.
    MatrixFile mf;
    // One buffer for all matrices: each read_subheader overwrites it, so its fields describe the
    // matrix read last.
    CPtr<ecat_image_subheader> sh;

    // The volume's number goes into the gate field of a gated record, with frame 1, and into the
    // frame field otherwise, with gate 1. Number 3, plane 5, bed 2 gives (1, 5, 3, 0, 2) when
    // gated and (3, 5, 1, 0, 2) when not.
    int matnum(int plane, int bed) const {
        return u->gated == 1 ? mat_numcod(1, plane, number, 0, bed) : mat_numcod(number, plane, 1, 0, bed);
    }
};

// Must succeed before the first read_subheader, which writes through r.sh without testing it.
bool alloc_sh(VolumeRead &r) {
    r.sh = calloc_one<ecat_image_subheader>();
    if (!r.sh) ecatio::put_line("EcatReadVolume_S16 : can't calloc sh");
    return static_cast<bool>(r.sh);
}

// Subheader of matrix matnum into r.sh, with a 16-bit data type, and the
// matrix's subheader block; false after printing why not.
bool read_subheader(VolumeRead &r, int matnum, int *strtblk) {
    ecat_dir_entry e{};
    if (matrix_find(r.mf.get(), matnum, &e) != 0) {
        ecatio::print_out("EcatReadVolume_S16 : can not find matrix %0d in %s\n", matnum, r.name);
        return false;
    }
    if (mat_read_image_subheader(r.mf->fptr, r.mf->mhptr, e.strtblk, r.sh.get()) != 0) {
        ecatio::print_out("EcatReadVolume_S16 : can not read PetVolume subheader %0d in '%s'\n", matnum, r.name);
        return false;
    }
    // read_values reads two bytes for each value, so a type of another width has to stop here.
    if (r.sh->data_type != 6 && r.sh->data_type != 2) {
        ecatio::print_out("EcatReadVolume_S16 : unsuported data type in %s: %0d (only %0d and %0d are currently supported)\n",
                    r.name, r.sh->data_type, 6, 2);
        return false;
    }
    // A NaN or infinite factor would spoil every voxel it multiplies, and with them the common
    // scale requantise derives for the whole volume. Zero and negative factors pass this test.
    if (!std::isfinite(r.sh->scale_factor)) {
        ecatio::print_out("EcatReadVolume_S16 : damaged header: scale_factor of matrix %0d in %s is not a finite number\n",
                    matnum, r.name);
        return false;
    }
    *strtblk = e.strtblk;
    return true;
}

// n stored values of the matrix whose subheader is at strtblk, in host order.
bool read_values(VolumeRead &r, int matnum, int strtblk, short *out, std::size_t n) {
    // Blocks have 512 bytes and count from 1, so strtblk * 512 is the byte just after the
    // subheader's block: for block 3 the subheader fills bytes 1024 to 1535 and the values start
    // at 1536. The cast comes before the product, which would overflow 32 bits from block 4194304
    // on.
    std::int64_t pos = static_cast<std::int64_t>(strtblk) * 512;
    if (!seek_to(r.mf->fptr, pos)) {
        ecatio::print_out("EcatReadVolume_S16 : error with fseek position %0lld for %s\n", static_cast<long long>(pos),
                    r.name);
        return false;
    }
    // A file that ends inside the matrix gives fewer than n values and fails the read; no partly
    // filled volume is returned.
    if (std::fread(out, 2, n, r.mf->fptr) != n) {
        ecatio::print_out("EcatReadVolime_S16 : Error reading %0d matrix from %s\n", matnum, r.name);
        return false;
    }
    // Converts in place by the data type in r.sh, so the subheader of this same matrix must be the
    // last one read.
    if (!s16_to_host(out, n, r.sh->data_type)) {
        ecatio::print_out("EcatReadVolume_S16 : Error with data_to_host fro %s\n", r.name);
        return false;
    }
    return true;
}

// One matrix holds the whole volume: read straight into the result.
short *read_single_matrix(VolumeRead &r, int volume_matnum, std::size_t n) {
    CPtr<short> sdata = calloc_array<short>(n);
    if (!sdata) {
        ecatio::put_line("EcatReadVolume_S16 : Can't calloc sdata");
        return nullptr;
    }
    if (!alloc_sh(r)) return nullptr;
    int strtblk = 0;
    // The order matters: read_subheader supplies both the block and the data type that read_values
    // works from.
    if (!read_subheader(r, volume_matnum, &strtblk) || !read_values(r, volume_matnum, strtblk, sdata.get(), n)) return nullptr;
    // The stored integers go with the matrix's own factor (the rule EcatOpen
    // applies). Taking it afresh keeps a read repeatable: a float read leaves
    // 1.0 in the record, and reusing that would return unscaled integers the
    // second time the same volume is read.
    r.u->scale[r.slot] = r.sh->scale_factor > 0.0f ? r.sh->scale_factor : 1.0f;
    // Ownership passes to the caller; on the earlier returns the block is freed by its owner.
    return sdata.release();
}

// A plane matrix of another shape than the volume's (only the first one
// was checked when the file was opened) would be read with the wrong rows.
bool plane_fits(const VolumeRead &r) {
    if (r.sh->x_dimension == r.u->size.x && r.sh->y_dimension == r.u->size.y) return true;
    ecatio::print_out("EcatReadVolume_S16 : image size uncoherent in %s relative to uei structure\n", r.u->fname);
    return false;
}

// One matrix per plane; planes are scaled one by one and the volume is
// requantised to a single scale, except for label maps, which stay exact.
short *read_plane_matrices(VolumeRead &r, std::size_t n) {
    // Widened before the product, so that the plane size is not computed in int.
    const std::size_t plane = static_cast<std::size_t>(r.u->size.x) * static_cast<std::size_t>(r.u->size.y);
    // Decides the whole path below: labels are copied as integers, anything else goes through
    // float.
    const bool labels = same_text(r.u->unit, "Labels");
    CPtr<short> sdata_plane = calloc_array<short>(plane);
    if (!sdata_plane) {
        ecatio::put_line("EcatReadVolume_S16 : Can't calloc sdata_plane");
        return nullptr;
    }
    CPtr<short> sdata = calloc_array<short>(n);
    if (!sdata) {
        ecatio::put_line("EcatReadVolume_S16 : Can't calloc sdata");
        return nullptr;
    }
    // Stays empty for labels, which need no float copy of the volume.
    CPtr<float> fdata;
    if (!labels) {
        fdata = calloc_array<float>(n);
        if (!fdata) {
            ecatio::put_line("EcatReadVolume_S16 : Can't calloc fdata");
            return nullptr;
        }
    }
    if (!alloc_sh(r)) return nullptr;

    // Planes count from 1 in matrix numbers and from 0 in memory: with 128 x 128 planes, p = 3
    // starts at value 2 * 16384 = 32768.
    for (int p = 1; p <= r.u->size.z; ++p) {
        int matnum = r.matnum(p, 0);
        int strtblk = 0;
        // plane_fits looks at the subheader just read and must pass before the values are read,
        // since the buffer holds exactly one plane of the record's size.
        if (!read_subheader(r, matnum, &strtblk) || !plane_fits(r) ||
            !read_values(r, matnum, strtblk, sdata_plane.get(), plane))
            return nullptr;
        const short *in = sdata_plane.get();
        std::size_t base = static_cast<std::size_t>(p - 1) * plane;
        if (labels) {
            // The integers are returned as they are and the record gets scale 1, so a plane with
            // another factor could not be represented.
            if (!is_label_scale(r.sh->scale_factor)) {
                ecatio::print_out("EcatReadVolume_S16 : Error for labels map : scale factor != 1 for plane %0d and matrix %0d\n",
                            p - 1, r.v);
                return nullptr;
            }
            short *out = sdata.get() + base;
            for (std::size_t k = 0; k < plane; ++k) out[k] = in[k];
        } else {
            const float sf = r.sh->scale_factor;
            float *out = fdata.get() + base;
            // Each plane has its own factor: a stored 100 means 50 under a factor of 0.5 and 200
            // under 2.0, so the integers of two planes cannot be compared until both are scaled.
            for (std::size_t k = 0; k < plane; ++k) out[k] = static_cast<float>(in[k]) * sf;
        }
    }
    // requantise fills sdata from fdata and returns the one factor that now holds for all planes.
    // The record is written last, so a failed read leaves its scale as it was.
    r.u->scale[r.slot] = labels ? 1.0f : requantise(fdata.get(), sdata.get(), n);
    return sdata.release();
}

// Beds 0 .. last stacked along z, overlapping planes cross-faded. With a
// negative bed step the last bed holds the first planes.
short *read_beds(VolumeRead &r, int last) {
    // The geometry is settled from the main header before any buffer is allocated; then each bed
    // is added into a float volume, which is requantised at the end.
    const ecat_main_header *mh = r.mf->mhptr;
    const int P = mh->num_planes;
    PlaneOverlap o = plane_overlap(P, mh->bed_position[0], mh->plane_separation);
    // A plane separation of 0 gives no finite overlap. A negative one means a gap between the
    // beds, for which there are no planes to fill in.
    if (!o.finite || o.planes < 0) {
        ecatio::print_out("EcatREadVolume_S16  : !!! Error : negative number of plane overlap: %0d\n", o.planes);
        return nullptr;
    }
    // Beyond P the term P - O turns negative, and the offsets in add_plane are unsigned.
    if (o.planes > P) {
        ecatio::print_out("EcatReadVolume_S16 : plane overlap (%0d) exceeds the %0d planes of a bed in %s\n", o.planes, P,
                    r.name);
        return nullptr;
    }
    const int O = o.planes;
    // For P = 47, a bed step of 100 and a plane separation of 2.5, the overlap is 47 - 40 + 0.5,
    // cut to 7; with last = 2 that makes 47 + 2 * 40 = 127 planes. Agreement with size.z also
    // keeps every write of add_plane inside fdata.
    const std::int64_t T = P + static_cast<std::int64_t>(last) * (P - O);
    if (T != r.u->size.z) {
        ecatio::print_out("EcatReadVolume_S16 : total number of planes (%0lld) disagrees with uei size.z (%0d)\n",
                    static_cast<long long>(T), r.u->size.z);
        return nullptr;
    }
    // Blending would average label values into numbers that name other labels.
    if (same_text(r.u->unit, "Labels")) {
        ecatio::put_line("EcatReadVolume_S16 : multi-bed labels not supported");
        return nullptr;
    }
    const bool per_plane = r.u->type == 2;
    const std::size_t plane = static_cast<std::size_t>(r.u->size.x) * static_cast<std::size_t>(r.u->size.y);
    const std::size_t bed_values = plane * static_cast<std::size_t>(P);  // P <= T: within the checked volume
    const std::size_t n = plane * static_cast<std::size_t>(T);

    CPtr<short> sdata_in;
    if (per_plane) {
        sdata_in = calloc_array<short>(plane);
        if (!sdata_in) ecatio::put_line("EcatReadVolume_S16 : Can't calloc sdata_plane");
    } else {
        sdata_in = calloc_array<short>(bed_values);
        if (!sdata_in) ecatio::put_line("EcatReadVolume_S16 : Can't calloc sdata_bed");
    }
    // One exit for both allocations above, each of which has printed its own message.
    if (!sdata_in) return nullptr;
    CPtr<short> sdata = calloc_array<short>(n);
    if (!sdata) {
        ecatio::put_line("EcatReadVolume_S16 : Can't calloc sdata");
        return nullptr;
    }
    // Relies on the zero fill: add_plane only adds, and a shared plane is visited once by each of
    // its beds.
    CPtr<float> fdata = calloc_array<float>(n);
    if (!fdata) {
        ecatio::put_line("EcatReadVolume_S16 : Can't calloc fdata");
        return nullptr;
    }
    if (!alloc_sh(r)) return nullptr;

    // Adds one plane of a bed to its place in the stack, weight and scale factor folded into one
    // multiplier. With O = 3 the first planes of a later bed get 1/4, 2/4 and 3/4, while the last
    // planes of the bed before get 3/4, 2/4 and 1/4.
    auto add_plane = [&](int step, int j, const short *in, float scale_factor) {
        float ws = bed_plane_weight(step, j, last, P, O) * scale_factor;
        float *out = fdata.get() + (static_cast<std::size_t>(step) * (P - O) + j) * plane;
        for (std::size_t k = 0; k < plane; ++k) out[k] += static_cast<float>(in[k]) * ws;
    };

    const bool ascending = mh->bed_position[0] > 0.0f;
    for (int step = 0; step <= last; ++step) {
        // Placement and weights go by step, only the matrix number by bed: with last = 2 and a
        // descending scan the beds are read as 2, 1, 0.
        int bed = ascending ? step : last - step;
        if (per_plane) {
            for (int p = 1; p <= P; ++p) {
                int matnum = r.matnum(p, bed);
                int strtblk = 0;
                if (!read_subheader(r, matnum, &strtblk) || !plane_fits(r) ||
                    !read_values(r, matnum, strtblk, sdata_in.get(), plane))
                    return nullptr;
                add_plane(step, p - 1, sdata_in.get(), r.sh->scale_factor);
            }
        } else {
            int matnum = r.matnum(1, bed);
            int strtblk = 0;
            if (!read_subheader(r, matnum, &strtblk)) return nullptr;
            // A bed matrix must hold exactly P planes, because it is read as one block of
            // bed_values and then split by plane index.
            if (r.sh->x_dimension != r.u->size.x || r.sh->y_dimension != r.u->size.y || r.sh->z_dimension != P) {
                ecatio::print_out("EcatReadVolume_S16 : image size uncoherent in %s relative to uei structure\n", r.u->fname);
                return nullptr;
            }
            if (!read_values(r, matnum, strtblk, sdata_in.get(), bed_values)) return nullptr;
            for (int j = 0; j < P; ++j) add_plane(step, j, sdata_in.get() + static_cast<std::size_t>(j) * plane,
                                                  r.sh->scale_factor);
        }
    }
    // Beds may differ in scale factor, so the blended floats need a new common one.
    r.u->scale[r.slot] = requantise(fdata.get(), sdata.get(), n);
    return sdata.release();
}

// Checks the request and the record, reopens the file, finds the volume's first matrix in the
// directory, and then hands over to one of three readers according to how the volume is stored.
// The result belongs to the caller; null follows a printed message.
short *read_volume_s16(uei *u, int v) {
    if (v < 0) {
        ecatio::print_out("EcatReadVolume_S16 : volume requested (%0d) should not be negative\n", v);
        return nullptr;
    }
    if (v >= u->size.t) {
        ecatio::print_out("EcatReadVolume_S16 : volume requested (%0d) should be smaller than %0d\n", v, u->size.t);
        return nullptr;
    }
    // The frame or gate number stays 0 until the slot is known to be valid, since it is looked up
    // with the slot as index.
    VolumeRead r{u, v, volume_slot(u, v), 0, u->fname, MatrixFile(), CPtr<ecat_image_subheader>()};
    if (r.slot < 0) {
        ecatio::print_out("EcatReadVolume_S16 : uei record holds no volume list for volume %0d\n", v);
        return nullptr;
    }
    r.number = u->rawlist[r.slot];

    r.mf.reset(matrix_open(u->fname, 1, 0));
    if (!r.mf) {
        ecatio::print_out(" EcatReadVolume_S16> !!! Error: can not re-open %s\n", u->fname);
        return nullptr;
    }
    if (u->type != 7 && u->type != 2 && u->type != 9) {
        ecatio::print_out("EcatReadVolume_S16 : input file %s is not an image or a projection (file type is %0d\n",
                    u->fname, u->type);
        return nullptr;
    }
    // Sizes come from the file: a volume larger than the file itself is
    // refused before anything is allocated for it.
    std::int64_t n = 0;
    std::int64_t file_bytes = file_size(r.mf->fptr);
    // Stored values take two bytes each, so a volume of 128 x 128 x 63 = 1032192 voxels needs a
    // file of at least 2064384 bytes. Overlapping beds store more planes than the volume has, so
    // the bound holds for them as well.
    if (!volume_voxels(u, &n) || file_bytes < 0 || 2 * n > file_bytes) {
        ecatio::print_out("EcatReadVolume_S16 : impossible volume size %0d X %0d X %0d for %s\n", u->size.x, u->size.y,
                    u->size.z, r.name);
        return nullptr;
    }

    int volume_matnum = 0;
    ecat_matrix_address volume{};
    bool found = false;
    // 0 for a file whose matrices are numbered without planes, 1 otherwise; the search below has
    // to look for the right one.
    const int plane = volume_plane(r.mf.get(), u->type);
    walk_directory(r.mf.get(), [&](const ecat_dir_node &node, const ecat_matrix_address &a) {
        // The first match in directory order wins, and returning false ends the walk there.
        if (is_volume_matrix(a, plane) && (u->gated == 1 ? a.gate : a.frame) == r.number) {
            volume_matnum = node.matnum;
            volume = a;
            found = true;
            return false;
        }
        return true;
    });
    if (!found) {
        ecatio::print_out("EcatReadVolume_S16 : frame/gate %d does not exists in image %s\n", r.number, r.name);
        return nullptr;
    }

    // The header's bed count is only an upper limit; the beds found in the directory decide. last
    // is the highest one present, so a missing bed below it shows up later, when read_beds cannot
    // find its matrix.
    int last = 0;
    if (r.mf->mhptr->num_bed_pos > 0)
        last = last_bed(r.mf.get(), r.mf->mhptr->num_bed_pos, volume.frame, volume.plane, volume.gate);
    // Tested before the type, because read_beds also handles beds stored as one matrix per plane.
    if (last >= 1) return read_beds(r, last);
    if (u->type == 2) return read_plane_matrices(r, static_cast<std::size_t>(n));
    // Takes the number found in the directory instead of building it with matnum: a volume
    // numbered without planes has plane 0 and gate 0, which matnum(1, 0) would not produce.
    return read_single_matrix(r, volume_matnum, static_cast<std::size_t>(n));
}

// Reads the volume as 16-bit integers and multiplies by the scale that read left in the record.
// Volumes assembled from planes or beds have therefore been through requantise, and the floats are
// no finer than its 16-bit steps.
float *read_volume_float(uei *u, int v) {
    if (same_text(u->unit, "Labels")) {
        ecatio::put_line(" EcatReadVolume_FLOAT> !!! WARNING: labels converted to floating point");
        // Changed before the read, so that the 16-bit read no longer sees labels: plane factors
        // are applied, and several beds are blended where labels would be refused.
        copy_text(u->unit, sizeof u->unit, "Unknown", 127);
    }
    // Owned here, since the integers are needed only until they are scaled.
    CPtr<short> sdata(EcatReadVolume_S16(u, v));
    if (!sdata) {
        ecatio::print_out(" EcatReadVolume_FLOAT> !!! Error: can not read volume %0d from %s\n", v, u->fname);
        return nullptr;
    }
    std::int64_t n = 0;
    volume_voxels(u, &n);  // the 16-bit read has checked it
    CPtr<float> fdata = calloc_array<float>(static_cast<std::size_t>(n));
    if (!fdata) {
        ecatio::put_line("EcatReadVolume_FLOAT : Can't calloc fdata");
        return nullptr;
    }
    const int slot = u->sortlist[v];
    // Fetched after the 16-bit read, which sets the scale, and before the entry is reset to 1
    // below.
    const float s = u->scale[slot];
    const short *in = sdata.get();
    float *out = fdata.get();
    for (std::int64_t k = 0; k < n; ++k) out[k] = static_cast<float>(in[k]) * s;
    u->scale[slot] = 1.0f;  // the values returned carry the scale already
    return fdata.release();
}

}  // namespace

extern "C" {

ECATIO_API short *EcatReadVolume_S16(uei *u, int v) {
    // A null record gives null without a message, as there is no file name to report.
    if (u == nullptr) return nullptr;
    return guarded<short *>(nullptr, [&] { return read_volume_s16(u, v); });
}

ECATIO_API float *EcatReadVolume_FLOAT(uei *u, int v) {
    if (u == nullptr) return nullptr;
    return guarded<float *>(nullptr, [&] { return read_volume_float(u, v); });
}

}  // extern "C"
