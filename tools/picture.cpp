/*
 * Turns float volumes and sinogram segments into 8-bit grey panels, then lays them out with text
 * and a colour bar on one cairo canvas saved as PNG. Panels are built unzoomed, each value mapped
 * through the caller's window. write_picture then picks one whole zoom from the tallest panel,
 * measures the text to size the canvas and draws from left to right. It ends by tearing down
 * cairo's and fontconfig's global state, so the caller must hold no live cairo objects.
 */
#include "picture.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>
#include <fontconfig/fontconfig.h>
#include <memory>

#include "cli.h"
#include "json_writer.h"

namespace ecat_tool {

Window window_of(const float *data, std::size_t n) {
    Window w;
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = data[i];
        if (!std::isfinite(v)) continue;
        // The first finite value seeds both ends; starting from the default 0 would stretch the
        // window of data lying wholly above or below zero.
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
    // A window without width, as constant data gives, yields black instead of a division by zero.
    // Written as a negation, the test also catches NaN bounds.
    if (!std::isfinite(v) || !(w.hi > w.lo)) return 0;
    // The difference is taken in double because hi - lo can overflow a float. In a window of 0 to
    // 10, 2.5 becomes 0.25 and then grey level 64.
    const double t = (static_cast<double>(v) - w.lo) / (static_cast<double>(w.hi) - w.lo);
    return static_cast<std::uint8_t>(std::lround(std::clamp(t, 0.0, 1.0) * 255.0));
}

// A ratio of voxel sizes, kept sane for headers with odd or missing sizes.
float pitch_ratio(float v, float p) {
    // The negated comparisons also turn away NaN, and the last test catches a quotient that
    // overflows. The clamp below bounds how large a panel can grow.
    if (!(v > 0) || !(p > 0) || !std::isfinite(v / p)) return 1.0f;
    return std::clamp(v / p, 0.125f, 8.0f);
}

// Source index of output pixel i when n voxels are drawn over m pixels.
int source_of(int i, int n, int m) { return std::min(n - 1, static_cast<int>((i + 0.5) * n / m)); }

Panel blank_panel(std::string title, int width, int height) {
    Panel p;
    p.title = std::move(title);
    p.width = width;
    p.height = height;
    p.grey.assign(static_cast<std::size_t>(width) * height, 0);
    return p;
}

// Nothing is checked here: x must be below the panel's width and y below its height.
void put(Panel &p, int x, int y, std::uint8_t g) { p.grey[static_cast<std::size_t>(y) * p.width + x] = g; }

std::string of(int index, int count) { return std::to_string(index + 1) + " of " + std::to_string(count); }

}  // namespace

int stretched(int n, float v, float p) {
    // 10 planes of 3 mm at a pitch of 2 become 15 pixels. The minimum of 1 keeps a panel from
    // having no rows.
    return std::max(1, static_cast<int>(std::lround(n * static_cast<double>(pitch_ratio(v, p)))));
}

int zoom_for(int height) {
    if (height <= 0) return 1;
    // The division rounds up: height 100 gives 3 (300 pixels), height 300 stays at 1, and height
    // 20 would need 13 but stops at 8.
    return std::clamp((comfortable_height + height - 1) / height, 1, 8);
}

std::vector<Panel> orthogonal_slices(const float *vol, int nx, int ny, int nz, float vx, float vy, float vz, Window w,
                                     const VoxelToWorld &m) {
    const float pitch = vx > 0 ? vx : 1.0f;
    const int hy = stretched(ny, vy, pitch);  // rows of the transverse slice, width of the sagittal
    const int hz = stretched(nz, vz, pitch);
    // An even count takes the upper of the two middle slices: of 4 planes, index 2, titled "3 of
    // 4". Each dimension must be at least 1, or the reads below leave the volume.
    const int mx = nx / 2, my = ny / 2, mz = nz / 2;
    auto at = [&](int x, int y, int z) { return vol[(static_cast<std::size_t>(z) * ny + y) * nx + x]; };

    std::vector<Panel> panels;
    Panel t = blank_panel("transverse, plane " + of(mz, nz), nx, hy);
    // source_of samples at pixel centres, so 2 rows drawn over 4 pixels are read as 0, 0, 1, 1.
    for (int r = 0; r < hy; ++r)
        for (int x = 0; x < nx; ++x) put(t, x, r, grey(at(x, source_of(r, ny, hy), mz), w));
    // The axis numbers (0 x, 1 y, 2 plane) must match what the loops above run across and down, or
    // the letters name the wrong edges.
    t.letters = edge_letters(m, 0, 1);
    Panel c = blank_panel("coronal, row " + of(my, ny), nx, hz);
    for (int r = 0; r < hz; ++r)
        for (int x = 0; x < nx; ++x) put(c, x, r, grey(at(x, my, source_of(r, nz, hz)), w));
    c.letters = edge_letters(m, 0, 2);
    Panel s = blank_panel("sagittal, column " + of(mx, nx), hy, hz);
    for (int r = 0; r < hz; ++r)
        for (int col = 0; col < hy; ++col)
            put(s, col, r, grey(at(mx, source_of(col, ny, hy), source_of(r, nz, hz)), w));
    s.letters = edge_letters(m, 1, 2);
    for (Panel *p : {&t, &c, &s}) {
        p->lettered = true;
        panels.push_back(std::move(*p));
    }
    return panels;
}

Panel sinogram_mosaic(const float *seg, int bins, int angles, int planes, int storage_order, Window w) {
    constexpr int gap = 4;
    // 10 planes give 4 columns and 3 rows, the last two tiles staying mid grey. The minimum of 1
    // keeps the divisions by cols defined when there are no planes.
    const int cols = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(planes)))));
    const int rows = std::max(1, (planes + cols - 1) / cols);
    Panel p = blank_panel(std::to_string(planes) + " planes: bins across, angles down", cols * bins + (cols - 1) * gap,
                          rows * angles + (rows - 1) * gap);
    // The gaps between tiles are mid grey, apart from any data value.
    std::fill(p.grey.begin(), p.grey.end(), 128);
    for (int k = 0; k < planes; ++k) {
        const int x0 = (k % cols) * (bins + gap);
        const int y0 = (k / cols) * (angles + gap);
        for (int a = 0; a < angles; ++a)
            for (int b = 0; b < bins; ++b) {
                // Bins run fastest in both orders. With 100 bins, 50 angles and 10 planes, plane 2
                // at angle 3 starts at 3200 in order 0 and at 10300 otherwise.
                const std::size_t i = storage_order == 0 ? (static_cast<std::size_t>(a) * planes + k) * bins + b
                                                         : (static_cast<std::size_t>(k) * angles + a) * bins + b;
                put(p, x0 + b, y0 + a, grey(seg[i], w));
            }
    }
    return p;
}

namespace {

struct SurfaceFree {
    void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
    void operator()(cairo_t *c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;

// Canvas pixels. letter_room is reserved on all four sides of a panel's image, whether or not it
// is lettered.
constexpr double margin = 10, heading_h = 22, title_h = 18, letter_room = 16, panel_gap = 10, bar_w = 14, bar_gap = 14,
                 number_gap = 6, text_size = 12;

void use_font(cairo_t *cr, bool bold = false) {
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, text_size);
}

double text_width(cairo_t *cr, const std::string &s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
}

// Text with its centre at x and its middle at y.
void centred(cairo_t *cr, const std::string &s, double x, double y) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    // y_bearing is negative for ink above the baseline: with -9 and a height of 9 the baseline
    // goes 4.5 below y, which puts the middle of the ink on y.
    cairo_move_to(cr, x - e.x_advance / 2, y - (e.y_bearing + e.height / 2));
    cairo_show_text(cr, s.c_str());
}

void left_at(cairo_t *cr, const std::string &s, double x, double y) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    cairo_move_to(cr, x, y - (e.y_bearing + e.height / 2));
    cairo_show_text(cr, s.c_str());
}

void draw_grey(cairo_t *cr, const Panel &p, double x, double y, int zoom) {
    Surface img(cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.width, p.height));
    if (cairo_surface_status(img.get()) != CAIRO_STATUS_SUCCESS) throw std::bad_alloc();
    cairo_surface_flush(img.get());
    unsigned char *data = cairo_image_surface_get_data(img.get());
    const int stride = cairo_image_surface_get_stride(img.get());
    for (int r = 0; r < p.height; ++r) {
        // Rows are stepped by cairo's stride, which may be wider than the pixels need.
        auto *row = reinterpret_cast<std::uint32_t *>(data + static_cast<std::size_t>(r) * stride);
        for (int c = 0; c < p.width; ++c) {
            const std::uint32_t g = p.grey[static_cast<std::size_t>(r) * p.width + c];
            // RGB24 keeps each pixel in a native 32-bit word with red in bits 16 to 23, so no byte
            // order handling is needed.
            row[c] = (g << 16) | (g << 8) | g;
        }
    }
    // Pairs with the flush above: cairo must be told that the pixels changed behind its back.
    cairo_surface_mark_dirty(img.get());
    // Without the save and restore, the shift and zoom would also apply to the text and panels
    // drawn later.
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, zoom, zoom);
    cairo_set_source_surface(cr, img.get(), 0, 0);
    // The filter belongs to the source pattern, so it is set after the source. Nearest keeps
    // enlarged voxels as sharp squares instead of blending them.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace

void write_picture(const std::string &path, const std::string &shown_as, const Picture &pic, int *width, int *height) {
    // Starting at 1 gives the colour bar some height even without panels. All panels share one
    // zoom, so their relative sizes hold.
    int tallest = 1;
    for (const Panel &p : pic.panels) tallest = std::max(tallest, p.height);
    const int zoom = zoom_for(tallest);
    const std::string hi = format_float(pic.window.hi), lo = format_float(pic.window.lo),
                      mid = format_float((static_cast<double>(pic.window.lo) + pic.window.hi) / 2);

    // Text sizes first, on a scrap surface, so that the canvas fits them.
    Surface scrap(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    Context measure(cairo_create(scrap.get()));
    use_font(measure.get());
    // The unit is drawn from the bar's left edge, not from the number column, so the bar's width
    // is taken off its share.
    const double numbers_w = std::max({text_width(measure.get(), hi), text_width(measure.get(), lo),
                                       text_width(measure.get(), mid), text_width(measure.get(), pic.unit) - bar_w});
    double panels_w = 0;
    for (const Panel &p : pic.panels)
        panels_w += std::max(2 * letter_room + p.width * zoom, text_width(measure.get(), p.title)) + panel_gap;
    const double image_h = tallest * zoom;
    const double w = std::max(margin + panels_w + bar_gap + bar_w + number_gap + numbers_w + margin,
                              2 * margin + text_width(measure.get(), pic.heading));
    const double h = margin + heading_h + title_h + letter_room + image_h + letter_room + margin;
    *width = static_cast<int>(std::ceil(w));
    *height = static_cast<int>(std::ceil(h));

    Surface canvas(cairo_image_surface_create(CAIRO_FORMAT_RGB24, *width, *height));
    // cairo reports a failed creation through the surface's status, not through a null pointer.
    if (cairo_surface_status(canvas.get()) != CAIRO_STATUS_SUCCESS)
        throw ToolError("cannot draw a picture of " + std::to_string(*width) + " x " + std::to_string(*height) +
                        " pixels");
    Context cr(cairo_create(canvas.get()));
    cairo_t *c = cr.get();
    // A new RGB24 surface starts out black, hence the white fill.
    cairo_set_source_rgb(c, 1, 1, 1);
    cairo_paint(c);
    cairo_set_source_rgb(c, 0, 0, 0);
    use_font(c, true);
    left_at(c, pic.heading, margin, margin + heading_h / 2);

    const double image_top = margin + heading_h + title_h + letter_room;
    double x = margin;
    for (const Panel &p : pic.panels) {
        use_font(c);
        // Must stay the same formula as in the measuring loop above, or the panels and the bar
        // drift from the space reserved for them.
        const double box = std::max(2 * letter_room + p.width * zoom, text_width(c, p.title));
        const double left = x + (box - p.width * zoom) / 2;
        cairo_set_source_rgb(c, 0, 0, 0);
        centred(c, p.title, x + box / 2, margin + heading_h + title_h / 2);
        draw_grey(c, p, left, image_top, zoom);
        if (p.lettered) {
            use_font(c, true);
            cairo_set_source_rgb(c, 0.75, 0.1, 0.1);
            const double right = left + p.width * zoom, bottom = image_top + p.height * zoom;
            const double cx = (left + right) / 2, cy = (image_top + bottom) / 2;
            centred(c, std::string(1, p.letters.left), left - letter_room / 2, cy);
            centred(c, std::string(1, p.letters.right), right + letter_room / 2, cy);
            centred(c, std::string(1, p.letters.top), cx, image_top - letter_room / 2);
            centred(c, std::string(1, p.letters.bottom), cx, bottom + letter_room / 2);
        }
        x += box + panel_gap;
    }

    // The colour bar: white (hi) at the top down to black (lo).
    const double bx = x + bar_gap - panel_gap;
    std::unique_ptr<cairo_pattern_t, void (*)(cairo_pattern_t *)> ramp(
        cairo_pattern_create_linear(0, image_top, 0, image_top + image_h), cairo_pattern_destroy);
    cairo_pattern_add_color_stop_rgb(ramp.get(), 0, 1, 1, 1);
    cairo_pattern_add_color_stop_rgb(ramp.get(), 1, 0, 0, 0);
    cairo_rectangle(c, bx, image_top, bar_w, image_h);
    cairo_set_source(c, ramp.get());
    // Preserving the path lets the stroke below outline the same rectangle.
    cairo_fill_preserve(c);
    cairo_set_source_rgb(c, 0, 0, 0);
    cairo_set_line_width(c, 1);
    cairo_stroke(c);
    use_font(c);
    left_at(c, pic.unit, bx, margin + heading_h + title_h / 2);
    // The end numbers sit half a text size inside the bar, level with its ends instead of sticking
    // out.
    left_at(c, hi, bx + bar_w + number_gap, image_top + text_size / 2);
    left_at(c, mid, bx + bar_w + number_gap, image_top + image_h / 2);
    left_at(c, lo, bx + bar_w + number_gap, image_top + image_h - text_size / 2);

    cairo_surface_flush(canvas.get());
    // The result is only noted here, so that the clean-up below runs before a failure is thrown.
    const bool written = cairo_surface_write_to_png(canvas.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
    // The tool draws one picture: cairo's font caches and fontconfig's
    // configuration go now, so that leak checkers see a clean exit.
    cr.reset();
    canvas.reset();
    measure.reset();
    scrap.reset();
    // Allowed only once no cairo object is alive, hence the resets above. fontconfig goes last
    // because cairo's cached fonts refer to its data.
    cairo_debug_reset_static_data();
    FcFini();
    if (!written) throw ToolError("cannot write '" + shown_as + "'");
}

}  // namespace ecat_tool
