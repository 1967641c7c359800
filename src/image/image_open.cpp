// Opening image files: the version probe and EcatOpen, which turns a file's
// directory into the uei record (read mode) or creates an empty PetVolume
// file (write mode).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/c_boundary.h"
#include "common/ecat_version_probe.h"
#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "image/bed_overlap.h"
#include "image/directory_walk.h"
#include "image/processing_names.h"
#include "image/uei_record.h"
#include "image/volume_io.h"

using namespace ecatio;

namespace {

// Widened, not rounded: the tolerance is compared in double.
const double kVoxelTolerance = static_cast<double>(1e-6f);

bool voxel_differs(float recorded, float pixel_cm) {
    return std::fabs(static_cast<double>(recorded) - 10.0 * static_cast<double>(pixel_cm)) > kVoxelTolerance;
}

void print_size_mismatch(const uei *u, const ecat_image_subheader *sh) {
    ecatio::fail_line(ECAT_ERROR_UNSUPPORTED, "EcatOpen : matrix size varies from matrix to matrix");
    double mx = 10.0 * sh->x_pixel_size, my = 10.0 * sh->y_pixel_size, mz = 10.0 * sh->z_pixel_size;
    ecatio::print_out("           uei : %0d X %0d pixels, %f X %f X %f mm^3\n", u->size.x, u->size.y,
                      static_cast<double>(u->voxelsize.x), static_cast<double>(u->voxelsize.y),
                      static_cast<double>(u->voxelsize.z));
    ecatio::print_out("           mat : %0d X %0d pixels, %f X %f X %f mm^3\n", sh->x_dimension, sh->y_dimension, mx,
                      my, mz);
    ecatio::print_out("     uei - mat : %g X %g X %g mm^3\n", u->voxelsize.x - mx, u->voxelsize.y - my,
                      u->voxelsize.z - mz);
}

uei *open_for_writing(UeiPtr u) {
    CPtr<ecat_main_header> mh = calloc_one<ecat_main_header>();
    if (!mh) {
        note_error(ECAT_ERROR_MEMORY, "EcatOpen : out of memory");
        return nullptr;
    }
    mh->sw_version = 72;
    mh->file_type = 7;
    // The new header and directory are on disk only once the close says so.
    ecat_matrix_file *mf = matrix_create(u->fname, 2, mh.get());
    if (mf == nullptr || matrix_close(mf) != 0) return nullptr;
    return u.release();
}

// Unit and calibration from the main header, for a label map or not.
void take_unit(uei *u, const ecat_main_header *mh, bool labels) {
    const char *unit;
    float factor = 1.0f;
    if (labels) {
        unit = "Labels";
    } else if (mh->calibration_units == 1 && mh->ecat_calibration_factor != 0.0f) {
        unit = "Bq/cc";
        factor = mh->ecat_calibration_factor;
    } else if (mh->calibration_units != 0) {
        unit = "Unknown";
    } else {
        unit = "ECAT counts/sec";
    }
    copy_text(u->unit, sizeof u->unit, unit, 127);
    u->calibration_factor = factor;
    u->calibrated = 0;
}

// The main header's plane spacing and bed positions, which place the beds of
// a volume, and the calibration factor where the unit says it applies: a
// value that is no number is a damaged header, named by field.
bool main_header_finite(const ecat_main_header *mh, const char *name) {
    char field[32];
    const char *bad = nullptr;
    if (!std::isfinite(mh->plane_separation)) bad = "plane_separation";
    if (bad == nullptr && mh->calibration_units == 1 && !std::isfinite(mh->ecat_calibration_factor))
        bad = "ecat_calibration_factor";
    if (bad == nullptr && !std::isfinite(mh->init_bed_position)) bad = "init_bed_position";
    const int beds = std::min<int>(mh->num_bed_pos, 15);
    for (int i = 0; bad == nullptr && i < beds; ++i) {
        if (std::isfinite(mh->bed_position[i])) continue;
        std::snprintf(field, sizeof field, "bed_position[%d]", i);
        bad = field;
    }
    if (bad == nullptr) return true;
    ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatOpen : damaged header: %s in %s is not a finite number\n", bad, name);
    return false;
}

bool subheader_finite(const ecat_image_subheader *sh, int matnum, const char *name) {
    const char *bad = non_finite_image_field(*sh);
    if (bad == nullptr) return true;
    ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatOpen : damaged header: %s of matrix %0d in %s is not a finite number\n",
                     bad, matnum, name);
    return false;
}

// What the phases of opening a file for reading hand on to one another.
struct Opening {
    const char *name;
    MatrixFile mf;
    CPtr<ecat_image_subheader> sh;  // each matrix's subheader in turn
    ecat_matrix_address ref{};      // the first matrix's address
    int extra_beds = 0;             // beds after the first
    int plane = 1;                  // the plane of the volume matrices (see volume_plane)
    float first_scale = 0.0f;       // the first matrix's factor
};

// The file is one this reader takes, by its main header; the record takes
// the main header's fields.
bool check_main_header(uei *u, Opening &o) {
    const char *name = o.name;
    int version = EcatVersion(name);
    if (version == 0) note_error(ECAT_ERROR_NOT_ECAT, "EcatOpen : %s is not an ECAT file", name);
    if (version != 6 && version != 7) return false;
    o.mf.reset(matrix_open(name, 1, 0));
    if (!o.mf) return false;
    const ecat_matrix_file *mf = o.mf.get();
    const ecat_main_header *mh = mf->mhptr;

    if (mh->file_type != 7 && mh->file_type != 2 && mh->file_type != 9) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED, "EcatOpen: file type %0d for %s not supported\n", mh->file_type, name);
        return false;
    }
    if (mf->dirlist == nullptr || mf->dirlist->nmats == 0 || mf->dirlist->first == nullptr) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED, "EcatOpen: %s contains NO matrix\n", name);
        return false;
    }
    if (!main_header_finite(mh, name)) return false;

    u->type = mh->file_type;
    u->scan_start_time = static_cast<int>(mh->scan_start_time);
    copy_text(u->data_kind, sizeof u->data_kind, mh->file_type == 9 ? "PROJECTION" : "IMAGE", 63);
    copy_text(u->radiopharmaceutical, sizeof u->radiopharmaceutical, mh->radiopharmaceutical,
              sizeof mh->radiopharmaceutical);
    u->isotope_halflife = mh->isotope_halflife;
    copy_text(u->source_fname, sizeof u->source_fname, name, 199);
    return true;
}

// The volume's planes: those of one bed, or of every bed with the planes
// two consecutive beds share counted once.
bool planes_of_volume(uei *u, Opening &o) {
    ecat_matrix_file *mf = o.mf.get();
    const ecat_main_header *mh = mf->mhptr;
    const ecat_image_subheader *sh = o.sh.get();
    if (mh->num_bed_pos <= 0) {
        u->size.z = u->type == 2 ? mh->num_planes : sh->z_dimension;
    } else {
        o.extra_beds = last_bed(mf, mh->num_bed_pos, o.ref.frame, o.ref.plane, o.ref.gate);
        if (o.extra_beds == 0) {
            u->size.z = mh->num_planes;
        } else {
            PlaneOverlap overlap = plane_overlap(mh->num_planes, mh->bed_position[0], mh->plane_separation);
            if (!overlap_in_range(overlap, mh->num_planes)) {
                ecatio::fail_out(ECAT_ERROR_DAMAGED,
                                 "EcatREadVolume_S16  : !!! Error : number of plane overlap = %0d\n", overlap.planes);
                return false;
            }
            u->size.z = mh->num_planes + o.extra_beds * (mh->num_planes - overlap.planes);
        }
    }
    return true;
}

// The volume's size, voxel and processing code, from the first matrix (and
// the number of beds, from the directory).
bool size_from_first_matrix(uei *u, Opening &o) {
    const char *name = o.name;
    ecat_matrix_file *mf = o.mf.get();
    const ecat_main_header *mh = mf->mhptr;
    o.sh = calloc_one<ecat_image_subheader>();
    if (!o.sh) {
        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatOpen: can't calloc sh");
        return false;
    }
    ecat_image_subheader *sh = o.sh.get();
    const int first_matnum = mf->dirlist->first->matnum;
    ecat_dir_entry entry{};
    if (matrix_find(mf, first_matnum, &entry) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatOpen : can not find matrix %0d in %s\n", first_matnum, name);
        return false;
    }
    if (mat_read_image_subheader(mf->fptr, mf->mhptr, entry.strtblk, sh) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatOpen : can not read PetVolume subheader %0d in '%s'\n", first_matnum,
                         name);
        return false;
    }
    // 16-bit integers, or (read as floats) big-endian floats and 32-bit
    // integers.
    if (sh->data_type != 6 && sh->data_type != 2 && sh->data_type != 5 && sh->data_type != 7) {
        ecatio::fail_out(
            ECAT_ERROR_UNSUPPORTED,
            "EcatOpen : unsuported data type for matrix %0d: %0d (only %0d and %0d are currently supported)\n",
            first_matnum, sh->data_type, 6, 2);
        return false;
    }
    if (!subheader_finite(sh, first_matnum, name)) return false;
    if (mh->file_type == 2 && sh->z_dimension > 1) {
        if (sh->z_dimension != mh->num_planes) {
            ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                             "EcatREadVolume_S16  : !!! Error : for a PetImage,  number of plane should be 1 (%0d)\n",
                             sh->z_dimension);
            return false;
        }
        u->type = 7;  // every matrix holds the whole volume
    }
    // The sizes every read allocates by: a plane of no voxels (or of -1)
    // is a damaged subheader, not a volume.
    if (sh->x_dimension < 1 || sh->y_dimension < 1) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED,
                         "EcatOpen : matrix %0d of %s is damaged: its planes are %0d x %0d voxels\n", first_matnum,
                         name, sh->x_dimension, sh->y_dimension);
        return false;
    }
    u->size.x = sh->x_dimension;
    u->size.y = sh->y_dimension;

    mat_numdoc(first_matnum, &o.ref);
    if (!planes_of_volume(u, o)) return false;
    // Every read allocates a volume by these sizes before it meets the data:
    // a volume the file cannot hold (16-bit values at the least) is refused
    // here, so that no caller sizes memory by it.
    std::int64_t voxels = 0;
    const std::int64_t file_bytes = file_size(mf->fptr);
    if (!volume_voxels(u, &voxels) || file_bytes < 0 || 2 * voxels > file_bytes) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatOpen : impossible volume size %0d X %0d X %0d for %s\n", u->size.x,
                         u->size.y, u->size.z, name);
        return false;
    }

    u->voxelsize.x = 10.0f * sh->x_pixel_size;
    u->voxelsize.y = 10.0f * sh->y_pixel_size;
    u->voxelsize.z = 10.0f * sh->z_pixel_size;
    u->voxelsize.t = 1.0f;

    u->proc_code = sh->processing_code;
    if (u->proc_code > 0) u->proc_names = processing_names(u->proc_code).release();
    o.first_scale = sh->scale_factor;
    return true;
}

// Frames or gates: the running flag is compared with each volume, so it
// survives only while every volume agrees with the first one. A file
// numbered without planes has no gates either: its volumes are frames.
bool frames_or_gates(uei *u, Opening &o) {
    o.plane = volume_plane(o.mf.get(), u->type);
    const int plane = o.plane;
    auto gate_of = [plane](const ecat_matrix_address &a) { return plane == 0 ? 1 : a.gate; };
    int f = o.ref.frame, g = gate_of(o.ref), count = 0;
    walk_directory(o.mf.get(), [&](const ecat_dir_node &, const ecat_matrix_address &a) {
        if (is_volume_matrix(a, plane)) {
            f = f & (f == a.frame ? 1 : 0);
            g = g & (g == gate_of(a) ? 1 : 0);
            ++count;
        }
        return true;
    });
    if (f == 0 && g == 0) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED,
                         "EcatOpen : Image %s must be either multi gate or multi frame exclusively\n", o.name);
        return false;
    }
    u->gated = (f != 0 && g == 0) ? 1 : 0;
    u->size.t = count;
    return true;
}

// The volumes' numbers in directory order (rawlist) and the order that sorts
// them (sortlist), and room for each volume's scale and times.
bool volume_lists(uei *u, const Opening &o) {
    const std::size_t nvol = static_cast<std::size_t>(u->size.t);
    CPtr<int> rawlist = calloc_array<int>(nvol);
    CPtr<int> sortlist = calloc_array<int>(nvol);
    if (nvol > 0 && (!rawlist || !sortlist)) {
        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatOpen: can't calloc rawlist uei struct");
        return false;
    }
    std::size_t l = 0;
    walk_directory(o.mf.get(), [&](const ecat_dir_node &, const ecat_matrix_address &a) {
        if (is_volume_matrix(a, o.plane)) rawlist.get()[l++] = u->gated ? a.gate : a.frame;
        return true;
    });
    // Ascending number; equal numbers keep their directory order.
    for (std::size_t i = 0; i < nvol; ++i) sortlist.get()[i] = static_cast<int>(i);
    const int *raw = rawlist.get();
    std::stable_sort(sortlist.get(), sortlist.get() + nvol, [raw](int a, int b) { return raw[a] < raw[b]; });
    u->rawlist = rawlist.release();
    u->sortlist = sortlist.release();

    CPtr<float> scale = calloc_array<float>(nvol);
    CPtr<int> start = calloc_array<int>(nvol);
    CPtr<int> duration = calloc_array<int>(nvol);
    if (nvol > 0 && (!scale || !start || !duration)) {
        ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatOpen: can't calloc scale or time uei struct");
        return false;
    }
    u->scale = scale.release();
    u->time.start = start.release();
    u->time.duration = duration.release();
    return true;
}

// Matrix matnum's subheader, checked against the volume the first matrix
// described.
bool volume_matrix_agrees(uei *u, Opening &o, int matnum) {
    const char *name = o.name;
    ecat_matrix_file *mf = o.mf.get();
    ecat_image_subheader *sh = o.sh.get();
    ecat_dir_entry entry{};
    if (matrix_find(mf, matnum, &entry) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatOpen_PetVolumeType: can not find matrix %0d in %s\n", matnum, name);
        return false;
    }
    if (mat_read_image_subheader(mf->fptr, mf->mhptr, entry.strtblk, sh) != 0) {
        ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatOpen : can not read PetVolume subheader %0d in '%s'\n", matnum, name);
        return false;
    }
    if (!subheader_finite(sh, matnum, name)) return false;
    if (sh->x_dimension != u->size.x || sh->y_dimension != u->size.y ||
        voxel_differs(u->voxelsize.x, sh->x_pixel_size) || voxel_differs(u->voxelsize.y, sh->y_pixel_size) ||
        voxel_differs(u->voxelsize.z, sh->z_pixel_size)) {
        print_size_mismatch(u, sh);
        return false;
    }
    if (o.extra_beds == 0 && u->type == 7 && sh->z_dimension != u->size.z) {
        ecatio::fail_line(ECAT_ERROR_UNSUPPORTED, "EcatOpen : matrix size varies from matrix to matrix");
        return false;
    }
    if (sh->processing_code != u->proc_code) {
        ecatio::fail_line(ECAT_ERROR_UNSUPPORTED, "EcatOpen : matrix processing code varies from matrix to matrix");
        return false;
    }
    return true;
}

// Each volume's scale and times from its matrix, which must agree with the
// first one, and the unit. A file is a label map only when every volume
// matrix has a factor of exactly 1: writers leave a frame unscaled whenever
// its values fit in 16 bits, so in a file where some factors are 1 and others
// not, the 1s are ordinary factors.
bool volume_scales_and_times(uei *u, Opening &o) {
    bool ok = true, labels = true;
    int count = 0;
    std::size_t l = 0;
    walk_directory(o.mf.get(), [&](const ecat_dir_node &node, const ecat_matrix_address &a) {
        if (!is_volume_matrix(a, o.plane)) return true;
        ok = false;
        if (!volume_matrix_agrees(u, o, node.matnum)) return false;
        const ecat_image_subheader *sh = o.sh.get();
        labels = labels && is_label_scale(sh->scale_factor);
        ++count;
        u->scale[l] = sh->scale_factor > 0.0f ? sh->scale_factor : 1.0f;
        u->time.start[l] = sh->frame_start_time;
        u->time.duration[l] = sh->frame_duration;
        ++l;
        ok = true;
        return true;
    });
    if (!ok) return false;
    // Without a volume matrix the first matrix decides.
    take_unit(u, o.mf->mhptr, count > 0 ? labels : is_label_scale(o.first_scale));
    return true;
}

uei *open_for_reading(UeiPtr u) {
    Opening o;
    o.name = u->fname;
    if (!check_main_header(u.get(), o) || !size_from_first_matrix(u.get(), o) || !frames_or_gates(u.get(), o) ||
        !volume_lists(u.get(), o) || !volume_scales_and_times(u.get(), o))
        return nullptr;
    return u.release();
}

}  // namespace

extern "C" {

ECATIO_API int EcatVersion(const char *fname) {
    CallScope scope;
    const int v = fname == nullptr ? refused(version_cannot_open, "EcatVersion") : probe_ecat_version(fname);
    if (v < 0 && fname != nullptr) note_probe_failure("EcatVersion", fname, v);
    scope.finish(v < 0);
    return v;
}

ECATIO_API uei *EcatOpen(const char *fname, const char *mode) {
    return guarded<uei *>(nullptr, [&]() -> uei * {
        UeiPtr u(calloc_one<uei>().release());
        if (!u) {
            ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatOpen : Can't calloc uei");
            return nullptr;
        }
        if (fname == nullptr) return refused<uei *>(nullptr, "EcatOpen");
        std::size_t len = std::strlen(fname);
        u->fname = calloc_array<char>(len + 1).release();
        if (u->fname == nullptr) {
            ecatio::fail_line(ECAT_ERROR_MEMORY, "EcatOpen: can't calloc fname uei struct");
            return nullptr;
        }
        std::memcpy(u->fname, fname, len);
        copy_text(u->mode, sizeof u->mode, mode, 3);
        if (u->mode[0] == 'r') return open_for_reading(std::move(u));
        if (u->mode[0] == 'w') return open_for_writing(std::move(u));
        ecatio::fail_line(ECAT_ERROR_ARGUMENT, "ecatOpen : open mode should be 'w' or 'r'");
        return nullptr;
    });
}

}  // extern "C"
