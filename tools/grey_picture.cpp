/*
 * Draws volumes and sinogram segments into 8-bit grey pixels held in memory. The caller first gets
 * a window from window_of and passes it to orthogonal_slices or sinogram_mosaic, which map each
 * value through grey and finish with the colour bar. Both size the whole picture beforehand and
 * fill it with black, so gaps and unused areas need no drawing. zoom_for and zoomed are a separate
 * step that enlarges a finished picture.
 */
#include "grey_picture.h"

#include <algorithm>
#include <cmath>

namespace ecat_tool {

// The first finite value sets both ends, so 0 is not drawn into the window of data that never
// reaches it: {NaN, 3, 8} gives 3 to 8.
Window window_of(const float *data, std::size_t n) {
    Window w;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = data[i];
        if (!std::isfinite(v)) continue;
        if (!any) {
            w.lo = w.hi = v;
            any = true;
        } else {
            w.lo = std::min(w.lo, v);
            w.hi = std::max(w.hi, v);
        }
    }
    return w;
}

namespace {

std::uint8_t grey(float v, Window w) {
    // A flat window would divide by zero, so constant data is drawn black, as are NaN and infinite
    // values.
    if (!std::isfinite(v) || !(w.hi > w.lo)) return 0;
    // Computed in double because the difference of two large floats can overflow a float. With a
    // window of -10 to 30, the value 0 gives t = 0.25 and grey 64.
    const double t = (static_cast<double>(v) - w.lo) / (static_cast<double>(w.hi) - w.lo);
    return static_cast<std::uint8_t>(std::lround(std::clamp(t, 0.0, 1.0) * 255.0));
}

// A ratio of voxel sizes, kept sane for headers with odd or missing sizes.
float pitch_ratio(float v, float p) {
    // Written as !(v > 0) so that NaN is caught along with zero and negative sizes; the voxels
    // then count as square.
    if (!(v > 0) || !(p > 0) || !std::isfinite(v / p)) return 1.0f;
    return std::clamp(v / p, 0.125f, 8.0f);
}

// Does no range check: the callers size the picture so that x and y always lie inside it.
void put(GreyPicture &pic, int x, int y, std::uint8_t g) {
    pic.pixels[static_cast<std::size_t>(y) * pic.width + x] = g;
}

// White is at the top and black at the bottom, so t falls from 1 to 0 down the rows. A one-row
// picture gets white, which avoids dividing by height - 1 = 0.
void draw_bar(GreyPicture &pic, int x0) {
    for (int y = 0; y < pic.height; ++y) {
        const double t = pic.height > 1 ? 1.0 - static_cast<double>(y) / (pic.height - 1) : 1.0;
        const auto g = static_cast<std::uint8_t>(std::lround(t * 255.0));
        for (int x = 0; x < bar_width; ++x) put(pic, x0 + x, y, g);
    }
}

// Source index of output pixel i when n voxels are drawn over m pixels.
int source_of(int i, int n, int m) { return std::min(n - 1, static_cast<int>((i + 0.5) * n / m)); }

}  // namespace

// 47 planes of 3.125 at pitch 2.5 have ratio 1.25 and become 58.75, rounded to 59 pixels. The
// result is at least 1, so a panel never vanishes.
int stretched(int n, float v, float p) {
    return std::max(1, static_cast<int>(std::lround(n * static_cast<double>(pitch_ratio(v, p)))));
}

// Rounds the division up: height 100 gives 355 / 100 = 3 and so 300 pixels, while height 20 would
// need 13 and stops at 8, which is 160 pixels.
int zoom_for(int height) {
    if (height <= 0) return 1;
    return std::clamp((comfortable_height + height - 1) / height, 1, 8);
}

// The integer divisions y / factor and x / factor repeat each source pixel as a square block, so
// no new grey levels appear.
GreyPicture zoomed(const GreyPicture &pic, int factor) {
    if (factor <= 1) return pic;
    GreyPicture z;
    z.width = pic.width * factor;
    z.height = pic.height * factor;
    z.pixels.resize(static_cast<std::size_t>(z.width) * z.height);
    for (int y = 0; y < z.height; ++y)
        for (int x = 0; x < z.width; ++x)
            z.pixels[static_cast<std::size_t>(y) * z.width + x] =
                pic.pixels[static_cast<std::size_t>(y / factor) * pic.width + x / factor];
    return z;
}

GreyPicture orthogonal_slices(const float *vol, int nx, int ny, int nz, float vx, float vy, float vz,
                              Window w) {
    // An x size that is missing or not positive counts as 1, which keeps the stretching of y and z
    // defined.
    const float pitch = vx > 0 ? vx : 1.0f;
    const int hy = stretched(ny, vy, pitch);  // rows of the transverse slice, width of the sagittal
    const int hz = stretched(nz, vz, pitch);
    GreyPicture pic;
    // The panels share their top edge; below the shorter ones the picture stays black.
    pic.height = std::max(hy, hz);
    pic.width = nx + panel_gap + nx + panel_gap + hy + bar_gap + bar_width;
    pic.pixels.assign(static_cast<std::size_t>(pic.width) * pic.height, 0);

    const int mx = nx / 2, my = ny / 2, mz = nz / 2;
    auto at = [&](int x, int y, int z) {
        return vol[(static_cast<std::size_t>(z) * ny + y) * nx + x];
    };
    // source_of samples at pixel centres: 2 voxels over 4 pixels give the indices 0, 0, 1, 1. The
    // coronal and sagittal panels below use the same mapping, so a row means the same plane in
    // both.
    for (int r = 0; r < hy; ++r)
        for (int x = 0; x < nx; ++x) put(pic, x, r, grey(at(x, source_of(r, ny, hy), mz), w));
    const int cx = nx + panel_gap;
    for (int r = 0; r < hz; ++r)
        for (int x = 0; x < nx; ++x) put(pic, cx + x, r, grey(at(x, my, source_of(r, nz, hz)), w));
    const int sx = cx + nx + panel_gap;
    for (int r = 0; r < hz; ++r)
        for (int c = 0; c < hy; ++c)
            put(pic, sx + c, r, grey(at(mx, source_of(c, ny, hy), source_of(r, nz, hz)), w));
    draw_bar(pic, sx + hy + bar_gap);
    return pic;
}

GreyPicture sinogram_mosaic(const float *seg, int bins, int angles, int planes, int storage_order,
                            Window w) {
    // 7 planes give ceil(2.65) = 3 columns and 9 / 3 = 3 rows; the two tiles left over stay black.
    // The lower limit of 1 keeps the division below valid for 0 planes.
    const int cols = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(planes)))));
    const int rows = std::max(1, (planes + cols - 1) / cols);
    GreyPicture pic;
    const int mosaic_w = cols * bins + (cols - 1) * panel_gap;
    pic.height = rows * angles + (rows - 1) * panel_gap;
    pic.width = mosaic_w + bar_gap + bar_width;
    pic.pixels.assign(static_cast<std::size_t>(pic.width) * pic.height, 0);
    for (int p = 0; p < planes; ++p) {
        const int x0 = (p % cols) * (bins + panel_gap);
        const int y0 = (p / cols) * (angles + panel_gap);
        for (int a = 0; a < angles; ++a)
            for (int b = 0; b < bins; ++b) {
                // With 3 planes, 5 angles and 4 bins, plane 2 at angle 1 starts at (1 * 3 + 2) * 4
                // = 20 in order 0 and at (2 * 5 + 1) * 4 = 44 otherwise.
                const std::size_t i = storage_order == 0
                                          ? (static_cast<std::size_t>(a) * planes + p) * bins + b
                                          : (static_cast<std::size_t>(p) * angles + a) * bins + b;
                put(pic, x0 + b, y0 + a, grey(seg[i], w));
            }
    }
    draw_bar(pic, mosaic_w + bar_gap);
    return pic;
}

}  // namespace ecat_tool
