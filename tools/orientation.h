// Where the voxels of an image volume lie in the world: the one mapping that
// `to-nifti` writes and `view` labels. It is kept small and free of the
// library so that other front ends (the Python package) can carry it over
// line for line.
//
// World coordinates are NIfTI's: mm, +x towards the patient's right, +y
// anterior, +z superior. Voxels are counted in stored order: x fastest, then
// y, then plane, each from 0.
//
// The default ("patient") mapping places the anatomy where nibabel's reading
// of the same ECAT file places it: nibabel reverses y and plane for the
// feet-first codes and x, y and plane for the head-first ones (table below),
// then applies diag(zooms) with the volume's centre at (x_offset, y_offset,
// z_offset), the first subheader's numbers added as they are stored. We keep the data in
// stored order and put the reversals into the mapping instead, which gives
// every voxel the same world position.
//
//   patient_orientation                      axes reversed
//   0 feet first prone                       y, plane
//   1 head first prone                       x, y, plane
//   2 feet first supine                      y, plane
//   3 head first supine                      x, y, plane
//   4 feet first decubitus right             y, plane
//   5 head first decubitus right             x, y, plane
//   6 feet first decubitus left              y, plane
//   7 head first decubitus left              x, y, plane
//   8 unknown, any other code, ECAT 6 files  none
//
// The "stored" mapping is diag(zooms) with the volume's centre at the
// origin, whatever the code.
#pragma once

#include <string>

namespace ecat_tool {

enum class OrientationRule { patient, stored };

struct VolumeGeometry {
    int code;          // patient_orientation (8 when the file has none)
    int size[3];       // voxels along x, y and planes
    double zoom[3];    // mm
    double offset[3];  // x_offset, y_offset, z_offset of the first matrix
};

struct VoxelToWorld {
    bool reversed[3];     // axes whose voxel order runs against nibabel's
    double affine[4][4];  // world = affine * (i, j, k, 1)
};

// The axes nibabel reverses for a patient_orientation code.
void reversed_axes(int code, bool reversed[3]);

VoxelToWorld voxel_to_world(const VolumeGeometry &g, OrientationRule rule);

// "head first supine", ... ; "unknown" for 8 and codes the format lacks.
std::string orientation_name(int code);

// The anatomical letter (R, L, A, P, S, I) of the way voxel axis `axis`
// points when its index grows (towards = true) or shrinks.
char axis_letter(const VoxelToWorld &m, int axis, bool towards);

// The letters at the four edges of a picture whose columns follow voxel axis
// `across` (index growing to the right) and whose rows follow `down` (index
// growing downwards).
struct EdgeLetters {
    char left, right, top, bottom;
};
EdgeLetters edge_letters(const VoxelToWorld &m, int across, int down);

}  // namespace ecat_tool
