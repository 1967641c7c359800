// Quick-look pictures: grey panels with titles and orientation letters, a
// colour bar with its numbers and unit, drawn with cairo and written as PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orientation.h"

namespace ecat_tool {

// The grey window: lo is drawn black, hi white.
struct Window {
    float lo = 0, hi = 0;
};
// Smallest and largest finite value (both 0 when there is none).
Window window_of(const float *data, std::size_t n);

// One panel: grey levels row by row, top row first.
struct Panel {
    std::string title;
    int width = 0, height = 0;
    std::vector<std::uint8_t> grey;
    bool lettered = false;  // letters only where the panel shows anatomy
    EdgeLetters letters{};
};

// Three slices through the middle of a volume (x fastest, then y, then
// plane), drawn in stored order as to-nifti writes it: transverse (x across,
// y down), coronal (x across, plane down), sagittal (y across, plane down).
// Rows and planes are stretched by voxel size so that a pixel is one x voxel
// wide; letters come from the mapping m.
std::vector<Panel> orthogonal_slices(const float *volume, int nx, int ny, int nz, float vx, float vy, float vz,
                                     Window w, const VoxelToWorld &m);

// Every plane of a sinogram segment as a tile (bins across, angles down),
// tiles in rows of ceil(sqrt(planes)). Segment values are view-major
// (storage order 0: angle, plane, bin) or plane-major (1: plane, angle, bin).
Panel sinogram_mosaic(const float *segment, int bins, int angles, int planes, int storage_order, Window w);

// How many output pixels n voxels of size v become at pixel pitch p.
int stretched(int n, float v, float p);

// Small panels are enlarged by a whole factor (pixels repeated) until they
// are at least this tall, at most 8 times.
constexpr int comfortable_height = 256;
int zoom_for(int height);

struct Picture {
    std::string heading;
    std::vector<Panel> panels;
    Window window;
    std::string unit;
};

// Writes the picture as a PNG at path; throws ToolError. Returns its size.
void write_picture(const std::string &path, const std::string &shown_as, const Picture &p, int *width, int *height);

}  // namespace ecat_tool
