// ECAT 7 attenuation subheader, one block.
#include "ecatio.h"
#include "matrix/header_layout.h"

namespace ecatio {

namespace {

using AH = ecat_attn_subheader;

// Rows follow the file's byte order without gaps: each offset is the previous offset plus count
// times element size, two bytes for BeI16 and four for BeF32. The eight floats at 72 end at 104,
// and the 50 shorts at 412 end at 512. Floats begin at 14, not a multiple of four, so these
// offsets cannot be taken from the struct's layout in memory.
constexpr FieldSpec kAttnSubheader[] = {
    ECATIO_FIELD(AH, data_type, 0, BeI16, 1),
    ECATIO_FIELD(AH, num_dimensions, 2, BeI16, 1),
    ECATIO_FIELD(AH, attenuation_type, 4, BeI16, 1),
    ECATIO_FIELD(AH, num_r_elements, 6, BeI16, 1),
    ECATIO_FIELD(AH, num_angles, 8, BeI16, 1),
    ECATIO_FIELD(AH, num_z_elements, 10, BeI16, 1),
    ECATIO_FIELD(AH, ring_difference, 12, BeI16, 1),
    ECATIO_FIELD(AH, x_resolution, 14, BeF32, 1),
    ECATIO_FIELD(AH, y_resolution, 18, BeF32, 1),
    ECATIO_FIELD(AH, z_resolution, 22, BeF32, 1),
    ECATIO_FIELD(AH, w_resolution, 26, BeF32, 1),
    ECATIO_FIELD(AH, scale_factor, 30, BeF32, 1),
    ECATIO_FIELD(AH, x_offset, 34, BeF32, 1),
    ECATIO_FIELD(AH, y_offset, 38, BeF32, 1),
    ECATIO_FIELD(AH, x_radius, 42, BeF32, 1),
    ECATIO_FIELD(AH, y_radius, 46, BeF32, 1),
    ECATIO_FIELD(AH, tilt_angle, 50, BeF32, 1),
    ECATIO_FIELD(AH, attenuation_coeff, 54, BeF32, 1),
    ECATIO_FIELD(AH, attenuation_min, 58, BeF32, 1),
    ECATIO_FIELD(AH, attenuation_max, 62, BeF32, 1),
    ECATIO_FIELD(AH, skull_thickness, 66, BeF32, 1),
    ECATIO_FIELD(AH, num_additional_atten_coeff, 70, BeI16, 1),
    ECATIO_FIELD(AH, additional_atten_coeff, 72, BeF32, 8),
    ECATIO_FIELD(AH, edge_finding_threshold, 104, BeF32, 1),
    ECATIO_FIELD(AH, storage_order, 108, BeI16, 1),
    ECATIO_FIELD(AH, span, 110, BeI16, 1),
    ECATIO_FIELD(AH, z_elements, 112, BeI16, 64),
    ECATIO_FIELD(AH, fill_cti, 240, BeI16, 86),
    ECATIO_FIELD(AH, fill_user, 412, BeI16, 50),
};
// Checked at compile time: widening or moving a row means shifting the rows after it and resizing
// a fill row to stay at 512.
static_assert(tiles_exactly(kAttnSubheader, 512), "attenuation subheader rows must tile one block");

constexpr Layout kLayout = make_layout(kAttnSubheader, 512);

}  // namespace

// The table has internal linkage, so this reference is how other sources reach it; it stays valid
// for the whole run.
const Layout &attn_subheader_layout() { return kLayout; }

}  // namespace ecatio
