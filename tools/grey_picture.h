// Quick-look pictures: grey levels from a window over the data, panels side
// by side and a colour bar. No file format here (see png_output.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ecat_tool {

struct GreyPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // row by row, top row first
};

// The grey window: lo is drawn black, hi white.
struct Window {
    float lo = 0, hi = 0;
};
// Smallest and largest finite value (both 0 when there is none).
Window window_of(const float *data, std::size_t n);

// Layout constants, shared with whoever predicts a picture's size.
constexpr int panel_gap = 4;    // between panels and tiles
constexpr int bar_gap = 6;      // before the colour bar
constexpr int bar_width = 12;

// Three orthogonal slices through the middle of a volume (x fastest, then y,
// then plane): transverse (x across, y down), coronal (x across, plane down)
// and sagittal (y across, plane down), then the colour bar. Rows and planes
// are stretched by voxel size so that a pixel is one x voxel wide.
GreyPicture orthogonal_slices(const float *volume, int nx, int ny, int nz, float vx, float vy, float vz,
                              Window w);

// Every plane of a sinogram segment as a tile (bins across, angles down),
// tiles in rows of ceil(sqrt(planes)), then the colour bar. Segment values
// are view-major (storage order 0: angle, plane, bin) or plane-major
// (storage order 1: plane, angle, bin).
GreyPicture sinogram_mosaic(const float *segment, int bins, int angles, int planes, int storage_order,
                            Window w);

// How many output pixels n voxels of size v become at pixel pitch p.
int stretched(int n, float v, float p);

// Small pictures are enlarged by a whole factor (pixels repeated) until they
// are at least this tall, at most 8 times.
constexpr int comfortable_height = 256;
int zoom_for(int height);
GreyPicture zoomed(const GreyPicture &pic, int factor);

}  // namespace ecat_tool
