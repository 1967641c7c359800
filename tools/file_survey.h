// The first look at a file that every subcommand takes: ECAT version, main
// header and directory, and which family of the library reads it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "ecatio.h"
#include "nifti_output.h"
#include "orientation.h"
#include "records.h"

namespace ecat_tool {

enum class FileKind { image, sinogram, other };

struct DirectoryEntry {
    ecat_dir_entry entry;
    ecat_matrix_address address;
};

struct FileSurvey {
    std::string path;
    int version = 0;  // 6 or 7
    ecat_main_header mh{};
    std::vector<DirectoryEntry> directory;
    FileKind kind = FileKind::other;
    long long file_size = 0;  // bytes
    // The attenuation subheader of the first matrix of an AttenCor file.
    std::optional<ecat_attn_subheader> attenuation;
};

// True when a directory entry claims blocks past the end of the file.
bool ends_past_file(const FileSurvey &s, const DirectoryEntry &d);

// Throws ToolError with a one-line reason when the file is no ECAT file.
FileSurvey survey_file(const std::string &path);

// The image subheader of each volume's first matrix (its plane-1 matrix, or
// its only one in a file numbered without planes), in the record's volume
// order; a volume whose subheader cannot be read has none (nullopt). Prints
// nothing.
std::vector<std::optional<ecat_image_subheader>> volume_subheaders(const FileSurvey &s, const uei &u);

// Why image volumes cannot be made of the directory, as "4 matrices, none
// with plane 1".
std::string why_no_volume(const FileSurvey &s);

// The --orientation option: "patient" (default) or "stored".
OrientationRule orientation_rule(const Args &args);
// What the voxel-to-world mapping needs of a file; first is the subheader of
// its first volume, when there is one.
VolumeGeometry volume_geometry(const FileSurvey &s, const uei &u, const ecat_image_subheader *first);

// The NIfTI image a file's volumes become: sizes and voxel sizes from the
// record, the volumes' common frame duration as the time step (0 when the
// durations differ, and when it is not positive, as medcon has written one,
// so that no reader meets a negative zoom), the first frame's start, the
// voxel-to-world mapping place, and the unit in the description. Both
// to-nifti and bids write this, so that their files agree.
NiftiGeometry nifti_geometry(const uei &u, const VoxelToWorld &place, const std::string &unit);

// Image volumes through EcatOpen; throws ToolError with the library's reason.
UeiPtr open_image(const std::string &path);
// A 3D sinogram through EcatSinoOpen; throws likewise.
UesiPtr open_sinogram(const std::string &path);

// The signed segment numbers of a 3D sinogram geometry in storage order
// (0, +1, -1, +2, -2, ...) with planes per segment.
struct SegmentInfo {
    int segment;
    int planes;
    long long values;
};
std::vector<SegmentInfo> segment_table(const short num_z_elements[64], int num_r_elements, int num_angles);

}  // namespace ecat_tool
