// Describing a 3D sinogram file in a uesi record: the three gatherers that
// fill it from the file, and opening, freeing and closing records.
//
// Every call opens the file through the matrix layer and closes it before
// returning, so a record only names its file.

#include <cstdio>
#include <cstring>

#include "common/c_boundary.h"
#include "common/ecat_version_probe.h"
#include "common/messages.h"
#include "common/owned.h"
#include "ecatio.h"
#include "sino/sino_fields.h"
#include "sino/sino_file_types.h"

using namespace ecatio;
using namespace ecatio::sino;

namespace {

// A record describes one series: several beds of one frame and gate, or the
// frames (or gates) of a single bed. num_gates 0 is an ungated file, as the
// segment writers store it (and the matrix layer keeps it): it counts as one
// gate, or files written here with several frames or beds could not be
// opened again.
bool is_single_series(const ecat_main_header &mh) {
    const bool one_gate = mh.num_gates == 1 || mh.num_gates == 0;
    if (mh.num_bed_pos != 0) return one_gate && mh.num_frames == 1;
    return mh.num_frames == 1 || one_gate;
}

void set_file_type_text(uesi &u, short file_type) {
    static const char short_text[32] = "Short3dSinogram";
    static const char float_text[32] = "Float3dSinogram";
    copy_field(u.file_type, file_type == kShort3dSinogram ? short_text : float_text);
}

void append_node(uesi &u, scan3DSub *node) {
    node->next = nullptr;
    if (u.scan3DSub_first == nullptr) {
        u.scan3DSub_first = node;
    } else {
        u.scan3DSub_last->next = node;
    }
    u.scan3DSub_last = node;
}

// Reads the scan3D subheader of a directory node's matrix from the node's own
// first block: looking each node up again by its number would make the walk
// over the directory quadratic in its size.
bool read_subheader_of(ecat_matrix_file *mf, const ecat_dir_node &node, ecat_scan3d_subheader *sh) {
    return mat_read_Scan3D_subheader(mf->fptr, mf->mhptr, node.strtblk, sh) == 0;
}

int gather_main_header(const char *path, uesi *u) {
    MatrixFile mf(matrix_open(path, 1, 0));
    if (!mf) return 0;
    const ecat_main_header &mh = *mf->mhptr;
    if (!is_3d_sinogram(mh.file_type)) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED, "EcatSinoOpen: file type %0d for %s not supported\n", mh.file_type,
                         path);
        return 0;
    }
    if (mf->dirlist == nullptr || mf->dirlist->nmats <= 0) {
        ecatio::fail_out(ECAT_ERROR_UNSUPPORTED, "EcatSinoOpen: %s contains NO matrix\n", path);
        return 0;
    }
    if (!is_single_series(mh)) {
        ecatio::fail_err(ECAT_ERROR_UNSUPPORTED, "EcatSinoOpen: %s contains multiples frames/bed/gates\n", path);
        ecatio::print_err("              format not currently managed\n");
        return 0;
    }
    set_file_type_text(*u, mh.file_type);
    main_header_to_record(mh, *u);
    return 1;
}

int gather_first_geometry(const char *path, uesi *u) {
    MatrixFile mf(matrix_open(path, 1, 0));
    if (!mf) return 0;
    CPtr<ecat_scan3d_subheader> sh = calloc_one<ecat_scan3d_subheader>();
    if (!sh) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, "EcatSinoOpen: can't calloc sh\n");
        return 0;
    }
    const ecat_dir_node *first = mf->dirlist != nullptr ? mf->dirlist->first : nullptr;
    if (first == nullptr || !read_subheader_of(mf.get(), *first, sh.get())) return 0;
    geometry_to_record(*sh, *u);
    return 1;
}

int gather_matrix_nodes(const char *path, uesi *u) {
    MatrixFile mf(matrix_open(path, 1, 0));
    if (!mf) return 0;
    if (mf->dirlist == nullptr || mf->dirlist->nmats <= 0) return 1;
    const ecat_dir_node *dn = mf->dirlist->first;
    for (int i = 0; i < mf->dirlist->nmats && dn != nullptr; ++i, dn = dn->next) {
        CPtr<ecat_scan3d_subheader> sh = calloc_one<ecat_scan3d_subheader>();
        CPtr<scan3DSub> node = sh ? calloc_one<scan3DSub>() : CPtr<scan3DSub>();
        if (!node) {
            ecatio::fail_out(ECAT_ERROR_MEMORY, "EcatSinoOpen: can't calloc sh\n");
            return 0;
        }
        // The node joins the list before its subheader is read, so a failed
        // read leaves a zeroed node behind for EcatSinoFree to release.
        scan3DSub *n = node.release();
        append_node(*u, n);
        if (!read_subheader_of(mf.get(), *dn, sh.get())) return 0;
        matrix_fields_to_node(*sh, *n);
    }
    return 1;
}

// Creates the file that the segment writers will fill: an empty directory and
// a main header whose only set field is the software version.
bool create_empty_file(const char *path) {
    CPtr<ecat_main_header> mh = calloc_one<ecat_main_header>();
    if (!mh) return false;
    mh->sw_version = 72;
    ecat_matrix_file *mf = matrix_create(path, 2, mh.get());
    return mf != nullptr && matrix_close(mf) == 0;
}

uesi *open_record(const char *path, const char *mode) {
    CPtr<uesi> u = calloc_one<uesi>();
    if (!u) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, "EcatSinoOpen : Can't calloc uei\n");
        return nullptr;
    }
    const std::size_t len = std::strlen(path);
    u->fname = static_cast<char *>(std::calloc(len + 1, 1));
    if (u->fname == nullptr) {
        ecatio::fail_out(ECAT_ERROR_MEMORY, "EcatOpen: can't calloc fname uesi struct\n");
        return nullptr;
    }
    std::memcpy(u->fname, path, len);
    // No mode is the empty mode, which is refused below.
    for (std::size_t i = 0; mode != nullptr && i < 3 && mode[i] != '\0'; ++i) u->mode[i] = mode[i];
    u->scan3DSub_first = nullptr;
    u->scan3DSub_last = nullptr;

    // From here on the record owns allocations of its own: EcatSinoFree
    // releases it on every failure.
    uesi *rec = u.release();
    switch (rec->mode[0]) {
        case 'r':
            if (const int version = EcatSinoVersion(path); version <= 0) {
                ecatio::fail_out(version == 0 ? ECAT_ERROR_NOT_ECAT : ECAT_ERROR_OPEN,
                                 "EcatSinoOpen : Can't read version of %s\n", path);
                break;
            }
            if (EcatGetCommInfoMainHeader(path, rec) != 1) {
                ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatSinoOpen : Can't access main header of %s\n", path);
                break;
            }
            if (EcatGetCommInfoSubHeader(path, rec) != 1) {
                ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatSinoOpen : Can't access first sub header of %s\n", path);
                break;
            }
            if (EcatGetSpecificInfoSubHeader(path, rec) != 1) {
                ecatio::fail_out(ECAT_ERROR_DAMAGED, "EcatSinoOpen : Can't access all sub headers\n");
                break;
            }
            return rec;
        case 'w':
            if (create_empty_file(path)) return rec;
            ecatio::fail_out(ECAT_ERROR_OPEN, "EcatSinoOpen : Can't open new file %s\n", path);
            break;
        default: ecatio::fail_out(ECAT_ERROR_ARGUMENT, "ecatOpen : open mode should be 'w' or 'r'\n"); break;
    }
    EcatSinoFree(rec);
    return nullptr;
}

void free_record(uesi *u) {
    std::free(u->fname);
    int count = 0;
    for (scan3DSub *node = u->scan3DSub_first; node != nullptr; ++count) {
        scan3DSub *next = node->next;
        ecatio::print_out("Deleting scan3DSub %d : %p before %p\n", count, static_cast<void *>(node),
                          static_cast<void *>(next));
        ecatio::print_out("frame_start_time %d \n", node->frame_start_time);
        std::free(node);
        node = next;
    }
    std::free(u);
}

}  // namespace

extern "C" {

ECATIO_API int EcatGetCommInfoMainHeader(const char *path, uesi *u) {
    return guarded(0, [&] {
        if (path == nullptr || u == nullptr) return refused(0, "EcatGetCommInfoMainHeader");
        return gather_main_header(path, u);
    });
}

ECATIO_API int EcatGetCommInfoSubHeader(const char *path, uesi *u) {
    return guarded(0, [&] {
        if (path == nullptr || u == nullptr) return refused(0, "EcatGetCommInfoSubHeader");
        return gather_first_geometry(path, u);
    });
}

ECATIO_API int EcatGetSpecificInfoSubHeader(const char *path, uesi *u) {
    return guarded(0, [&] {
        if (path == nullptr || u == nullptr) return refused(0, "EcatGetSpecificInfoSubHeader");
        return gather_matrix_nodes(path, u);
    });
}

ECATIO_API int EcatSinoVersion(const char *path) {
    CallScope scope;
    const int v = path != nullptr ? probe_ecat_version(path) : version_cannot_open;
    if (v == version_cannot_open)
        ecatio::fail_out(path != nullptr ? ECAT_ERROR_OPEN : ECAT_ERROR_ARGUMENT,
                         "EcatSinoVersion : Can't open file !\n");
    else if (v < 0)
        note_probe_failure("EcatSinoVersion", path, v);
    scope.finish(v < 0);
    return v;
}

ECATIO_API uesi *EcatSinoOpen(const char *path, const char *mode) {
    return guarded(static_cast<uesi *>(nullptr), [&] {
        if (path == nullptr) return refused(static_cast<uesi *>(nullptr), "EcatSinoOpen");
        return open_record(path, mode);
    });
}

ECATIO_API void EcatSinoFree(uesi *u) {
    if (u != nullptr) free_record(u);
}

// A record opened with "w" stays with its caller, who is still filling it.
ECATIO_API int EcatSinoClose(uesi *u) {
    if (u != nullptr && u->mode[0] != 'w') EcatSinoFree(u);
    return 1;
}

}  // extern "C"
