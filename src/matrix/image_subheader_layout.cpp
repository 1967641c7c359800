// ECAT 7 image subheader, one block.
#include "ecatio.h"
#include "matrix/header_layout.h"

namespace ecatio {

namespace {

using IH = ecat_image_subheader;

// Rows must stand in file order, since tiles_exactly carries a running end from one to the next:
// scale_factor at 26 is 4 bytes wide, so image_min must start at 30. That is why mt_1_4, mt_2_4
// and mt_3_4 stand apart from the other mt rows. The fill arrays are kept as data too: 240 + 87 *
// 2 = 414 and 414 + 49 * 2 = 512. With every byte covered, decoding and then encoding a block
// gives back the same bytes.
constexpr FieldSpec kImageSubheader[] = {
    ECATIO_FIELD(IH, data_type, 0, BeI16, 1),
    ECATIO_FIELD(IH, num_dimensions, 2, BeI16, 1),
    ECATIO_FIELD(IH, x_dimension, 4, BeI16, 1),
    ECATIO_FIELD(IH, y_dimension, 6, BeI16, 1),
    ECATIO_FIELD(IH, z_dimension, 8, BeI16, 1),
    ECATIO_FIELD(IH, x_offset, 10, BeF32, 1),
    ECATIO_FIELD(IH, y_offset, 14, BeF32, 1),
    ECATIO_FIELD(IH, z_offset, 18, BeF32, 1),
    ECATIO_FIELD(IH, recon_zoom, 22, BeF32, 1),
    ECATIO_FIELD(IH, scale_factor, 26, BeF32, 1),
    ECATIO_FIELD(IH, image_min, 30, BeI16, 1),
    ECATIO_FIELD(IH, image_max, 32, BeI16, 1),
    ECATIO_FIELD(IH, x_pixel_size, 34, BeF32, 1),
    ECATIO_FIELD(IH, y_pixel_size, 38, BeF32, 1),
    ECATIO_FIELD(IH, z_pixel_size, 42, BeF32, 1),
    ECATIO_FIELD(IH, frame_duration, 46, BeI32, 1),
    ECATIO_FIELD(IH, frame_start_time, 50, BeI32, 1),
    ECATIO_FIELD(IH, filter_code, 54, BeI16, 1),
    ECATIO_FIELD(IH, x_resolution, 56, BeF32, 1),
    ECATIO_FIELD(IH, y_resolution, 60, BeF32, 1),
    ECATIO_FIELD(IH, z_resolution, 64, BeF32, 1),
    ECATIO_FIELD(IH, num_r_elements, 68, BeF32, 1),
    ECATIO_FIELD(IH, num_angles, 72, BeF32, 1),
    ECATIO_FIELD(IH, z_rotation_angle, 76, BeF32, 1),
    ECATIO_FIELD(IH, decay_corr_fctr, 80, BeF32, 1),
    ECATIO_FIELD(IH, processing_code, 84, BeI32, 1),
    ECATIO_FIELD(IH, gate_duration, 88, BeI32, 1),
    ECATIO_FIELD(IH, r_wave_offset, 92, BeI32, 1),
    ECATIO_FIELD(IH, num_accepted_beats, 96, BeI32, 1),
    ECATIO_FIELD(IH, filter_cutoff_frequency, 100, BeF32, 1),
    ECATIO_FIELD(IH, filter_resolution, 104, BeF32, 1),
    ECATIO_FIELD(IH, filter_ramp_slope, 108, BeF32, 1),
    ECATIO_FIELD(IH, filter_order, 112, BeI16, 1),
    ECATIO_FIELD(IH, filter_scatter_fraction, 114, BeF32, 1),
    ECATIO_FIELD(IH, filter_scatter_slope, 118, BeF32, 1),
    ECATIO_FIELD(IH, annotation, 122, Text, 40),
    ECATIO_FIELD(IH, mt_1_1, 162, BeF32, 1),
    ECATIO_FIELD(IH, mt_1_2, 166, BeF32, 1),
    ECATIO_FIELD(IH, mt_1_3, 170, BeF32, 1),
    ECATIO_FIELD(IH, mt_2_1, 174, BeF32, 1),
    ECATIO_FIELD(IH, mt_2_2, 178, BeF32, 1),
    ECATIO_FIELD(IH, mt_2_3, 182, BeF32, 1),
    ECATIO_FIELD(IH, mt_3_1, 186, BeF32, 1),
    ECATIO_FIELD(IH, mt_3_2, 190, BeF32, 1),
    ECATIO_FIELD(IH, mt_3_3, 194, BeF32, 1),
    ECATIO_FIELD(IH, rfilter_cutoff, 198, BeF32, 1),
    ECATIO_FIELD(IH, rfilter_resolution, 202, BeF32, 1),
    ECATIO_FIELD(IH, rfilter_code, 206, BeI16, 1),
    ECATIO_FIELD(IH, rfilter_order, 208, BeI16, 1),
    ECATIO_FIELD(IH, zfilter_cutoff, 210, BeF32, 1),
    ECATIO_FIELD(IH, zfilter_resolution, 214, BeF32, 1),
    ECATIO_FIELD(IH, zfilter_code, 218, BeI16, 1),
    ECATIO_FIELD(IH, zfilter_order, 220, BeI16, 1),
    ECATIO_FIELD(IH, mt_1_4, 222, BeF32, 1),
    ECATIO_FIELD(IH, mt_2_4, 226, BeF32, 1),
    ECATIO_FIELD(IH, mt_3_4, 230, BeF32, 1),
    ECATIO_FIELD(IH, scatter_type, 234, BeI16, 1),
    ECATIO_FIELD(IH, recon_type, 236, BeI16, 1),
    ECATIO_FIELD(IH, recon_views, 238, BeI16, 1),
    ECATIO_FIELD(IH, fill_cti, 240, BeI16, 87),
    ECATIO_FIELD(IH, fill_user, 414, BeI16, 49),
};
// The member widths matter as much as the offsets: for these types the codec steps through the
// record by the stored width and never looks at member_size. A 4-byte member under a BeI16 row
// would be only half written, and is refused here. A new field therefore has to take its bytes
// from a fill array, with the record's member and the row's count shortened together.
static_assert(tiles_exactly(kImageSubheader, 512), "image subheader rows must tile one block");

// Holds a pointer to the rows, not a copy; both have static storage, so the reference handed out
// below stays valid for the whole run.
constexpr Layout kLayout = make_layout(kImageSubheader, 512);

}  // namespace

// Serves reading and writing alike. The layout is a compile-time constant, so it can be used even
// while other static objects are being constructed.
const Layout &image_subheader_layout() { return kLayout; }

}  // namespace ecatio
