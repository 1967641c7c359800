/*
 * Reads what the commands need to know about a file before its voxels: version, main header,
 * matrix directory and kind. survey_file gathers this into a FileSurvey that no longer depends on
 * the open file. The other functions combine that survey with the library's volume record to find
 * subheaders, geometry and time step, or to explain why there is no volume. The openers at the end
 * turn a null result into an exception, so callers always hold a usable record.
 */
#include "file_survey.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "cli.h"
#include "exit_codes.h"

namespace ecat_tool {

FileSurvey survey_file(const std::string &path) {
    FileSurvey s;
    s.path = path;
    // Opened once just to learn whether that is possible: errno then gives the reason, and an
    // absent file gets a different exit status from one that is not ECAT.
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        throw ToolError("cannot open '" + path + "': " + std::strerror(errno), exit_cannot_open);
    }
    s.version = EcatVersion(path.c_str());
    if (s.version != 6 && s.version != 7)
        throw ToolError("'" + path + "' is not an ECAT 6 or ECAT 7 file", exit_not_ecat);

    MatrixFilePtr mf(quiet([&] { return matrix_open(path.c_str(), 1, 0); }));
    if (!mf || mf->mhptr == nullptr || mf->dirlist == nullptr)
        throw library_error("cannot read the headers of '" + path + "'");
    // Copied by value, as are the directory entries below, because the matrix file is closed when
    // this function returns.
    s.mh = *mf->mhptr;
    // The node count is bounded by nmats: a damaged list must not run away.
    const ecat_dir_node *node = mf->dirlist->first;
    for (int i = 0; node != nullptr && i < mf->dirlist->nmats; ++i, node = node->next) {
        DirectoryEntry d{};
        d.entry.matnum = node->matnum;
        d.entry.strtblk = node->strtblk;
        d.entry.endblk = node->endblk;
        d.entry.matstat = node->matstat;
        // Unpacks the matrix number into the frame, plane, gate, data and bed that later searches
        // compare.
        mat_numdoc(node->matnum, &d.address);
        s.directory.push_back(d);
    }
    // Only the first matrix of an attenuation file is looked at. If its subheader cannot be read,
    // the field stays unset and the survey still succeeds.
    if (s.mh.file_type == 3 && !s.directory.empty()) {
        ecat_attn_subheader ah{};
        if (quiet([&] { return mat_read_attn_subheader(mf->fptr, mf->mhptr, s.directory[0].entry.strtblk, &ah); }) == 0)
            s.attenuation = ah;
    }
    struct stat st;
    if (stat(path.c_str(), &st) == 0) s.file_size = st.st_size;
    // The kind decides which commands accept the file; a type not listed here ends up as other and
    // is refused by view and to-nifti.
    switch (s.mh.file_type) {
        case 2:
        case 7:
        case 9: s.kind = FileKind::image; break;
        case 11:
        case 14: s.kind = FileKind::sinogram; break;
        default: s.kind = FileKind::other;
    }
    return s;
}

namespace {

// The plane of a file's volume matrices, as EcatOpen takes it: a volume file
// whose matrices are all numbered 1 .. N (frame N, plane 0, as PET2BIDS
// writes them) holds one frame per matrix; any other file starts each volume
// at plane 1.
int volume_plane(const FileSurvey &s) {
    // Type 2 and an empty directory take the ordinary rule without a look at the addresses.
    if (s.mh.file_type == 2 || s.directory.empty()) return 1;
    for (const DirectoryEntry &d : s.directory) {
        const ecat_matrix_address &a = d.address;
        // One matrix that does not fit is enough: frames 1, 2, 3 all at plane 0 give 0, but a
        // single entry at plane 1 gives 1 for the whole file.
        if (a.plane != 0 || a.gate != 0 || a.data != 0 || a.bed != 0) return 1;
    }
    return 0;
}

}  // namespace

// Returns one entry per volume in time order. An entry without a value means that no matrix
// matched or its subheader could not be read, so callers must test it before use.
std::vector<std::optional<ecat_image_subheader>> volume_subheaders(const FileSurvey &s, const uei &u) {
    std::vector<std::optional<ecat_image_subheader>> out(static_cast<std::size_t>(std::max(u.size.t, 0)));
    MatrixFilePtr mf(quiet([&] { return matrix_open(s.path.c_str(), 1, 0); }));
    // Even on failure the result keeps one empty entry per volume, so indexing it by volume stays
    // valid.
    if (!mf || u.rawlist == nullptr || u.sortlist == nullptr) return out;
    const int plane = volume_plane(s);
    for (int v = 0; v < u.size.t; ++v) {
        // Goes from the time position through sortlist to the number stored in the file, which is
        // what the directory is searched for. For gated files that number is compared with the
        // gate, otherwise with the frame.
        const int number = u.rawlist[u.sortlist[v]];
        for (const DirectoryEntry &d : s.directory) {
            const ecat_matrix_address &a = d.address;
            if (a.plane != plane || (u.gated ? a.gate : a.frame) != number) continue;
            ecat_image_subheader sh{};
            if (quiet([&] { return mat_read_image_subheader(mf->fptr, mf->mhptr, d.entry.strtblk, &sh); }) == 0)
                out[static_cast<std::size_t>(v)] = sh;
            // The first matching matrix settles it, even if its subheader failed to read; a later
            // duplicate is not tried.
            break;
        }
    }
    return out;
}

bool ends_past_file(const FileSurvey &s, const DirectoryEntry &d) {
    // endblk is the last block of the matrix, counted from 1, so endblk 10 ends at byte 5120: a
    // file of 5120 bytes holds it all, one of 5119 does not. The cast keeps the product out of
    // int, which 5000000 blocks would overflow.
    return static_cast<long long>(d.entry.endblk) * 512 > s.file_size;
}

// Meant for a record with no volumes; it explains that result from the directory and does not test
// for it.
std::string why_no_volume(const FileSurvey &s) {
    const std::size_t n = s.directory.size();
    if (n == 0) return "the directory lists no matrix";
    std::size_t plane1 = 0;
    // Each comparison adds 0 or 1, so this counts the matrices with plane 1.
    for (const DirectoryEntry &d : s.directory) plane1 += d.address.plane == 1;
    const std::string matrices = std::to_string(n) + (n == 1 ? " matrix" : " matrices");
    // A volume starts at its plane-1 matrix.
    if (plane1 == 0) return matrices + ", none with plane 1";
    return matrices + ", none that make a volume";
}

OrientationRule orientation_rule(const Args &args) {
    const std::string o = args.value("--orientation", "patient");
    if (o == "patient") return OrientationRule::patient;
    if (o == "stored") return OrientationRule::stored;
    usage_error("--orientation is 'patient' or 'stored', not '" + o + "'");
}

namespace {

// One step can describe the series only when all frames last equally long. Durations are in
// milliseconds: 60000 and 60000 give 60 s, while 60000 and 120000 give 0, as does a duration that
// is not positive.
float nifti_time_step(const uei &u) {
    if (u.size.t < 1) return 0.0f;
    const int first = u.time.duration[u.sortlist[0]];
    for (int v = 1; v < u.size.t; ++v)
        if (u.time.duration[u.sortlist[v]] != first) return 0.0f;
    return first > 0 ? first / 1000.0f : 0.0f;
}

}  // namespace

NiftiGeometry nifti_geometry(const uei &u, const VoxelToWorld &place, const std::string &unit) {
    // Filled by position, so the order of values must follow the order of the struct's fields. The
    // affine starts as zeros and is copied in below.
    NiftiGeometry g{u.size.x,
                    u.size.y,
                    u.size.z,
                    u.size.t,
                    u.voxelsize.x,
                    u.voxelsize.y,
                    u.voxelsize.z,
                    nifti_time_step(u),
                    u.size.t > 0 ? u.time.start[u.sortlist[0]] / 1000.0f : 0.0f,
                    {},
                    "ecat to-nifti, unit " + unit};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) g.affine[r][c] = place.affine[r][c];
    return g;
}

VolumeGeometry volume_geometry(const FileSurvey &s, const uei &u, const ecat_image_subheader *first) {
    // Starts from zeros, so without a subheader the offsets stay 0 and the volume is centred on
    // the origin.
    VolumeGeometry g{};
    // ECAT 6 headers have no orientation field.
    g.code = s.version == 7 ? s.mh.patient_orientation : 8;
    g.size[0] = u.size.x;
    g.size[1] = u.size.y;
    g.size[2] = u.size.z;
    g.zoom[0] = u.voxelsize.x;
    g.zoom[1] = u.voxelsize.y;
    g.zoom[2] = u.voxelsize.z;
    if (first != nullptr) {
        g.offset[0] = first->x_offset;
        g.offset[1] = first->y_offset;
        g.offset[2] = first->z_offset;
    }
    return g;
}

// The caller owns the returned record, which is never null but may hold zero volumes; that has to
// be tested separately.
UeiPtr open_image(const std::string &path) {
    UeiPtr u(quiet([&] { return EcatOpen(path.c_str(), "r"); }));
    if (!u) throw library_error("cannot read '" + path + "' as image volumes");
    return u;
}

UesiPtr open_sinogram(const std::string &path) {
    UesiPtr u(quiet([&] { return EcatSinoOpen(path.c_str(), "r"); }));
    if (!u) throw library_error("cannot read '" + path + "' as a 3D sinogram");
    return u;
}

// Lists segments in the order 0, 1, -1, 2, -2 and stops at the first group with no planes. With
// 288 elements, 144 angles and groups 47, 72, 0, a plane has 41472 values: segment 0 gets 47
// planes, and segments 1 and -1 get 36 planes and 1492992 values each.
std::vector<SegmentInfo> segment_table(const short num_z_elements[64], int num_r_elements, int num_angles) {
    std::vector<SegmentInfo> t;
    // Computed in long long, because the number of values in a whole segment can exceed int.
    const long long plane = static_cast<long long>(num_r_elements) * num_angles;
    for (int k = 0; k < 64 && num_z_elements[k] >= 1; ++k) {
        if (k == 0) {
            t.push_back({0, num_z_elements[0], plane * num_z_elements[0]});
        } else {
            // Both signs of a segment share the group's planes half and half.
            const int planes = num_z_elements[k] / 2;
            const long long values = plane * num_z_elements[k] / 2;
            t.push_back({k, planes, values});
            t.push_back({-k, planes, values});
        }
    }
    return t;
}

}  // namespace ecat_tool
