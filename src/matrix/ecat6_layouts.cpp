// ECAT 6 main and image headers, read into the ECAT 7 records. Fields that
// ECAT 7 has no place for (node_id, bed_type, collimator, ...) are not read;
// the scan date, stored as six numbers, is converted in ecat6_presentation.
#include "ecatio.h"
#include "matrix/header_layout.h"

namespace ecatio {

namespace {

using MH = ecat_main_header;
using IH = ecat_image_subheader;

// Rows may stand in any order and leave gaps; bytes under no row are not read. No row feeds
// magic_number, so it keeps the zero present_main_header gave it, and is_ecat6_header relies on
// that: a row for it would make these headers unrecognisable. The word at 48 is the one
// kind_of_main_block tests. Text is copied without adding a terminator, so a string that fills its
// member has none. bed_position takes 15 floats, bytes 388 to 447, right up to plane_separation at
// 448.
constexpr FieldSpec kEcat6MainHeader[] = {
    ECATIO_FIELD(MH, original_file_name, 28, Text, 20),
    ECATIO_FIELD(MH, sw_version, 48, LeI16, 1),
    ECATIO_FIELD(MH, system_type, 52, LeI16, 1),
    ECATIO_FIELD(MH, file_type, 54, LeI16, 1),
    ECATIO_FIELD_AS(MH, isotope_name, "isotope_code", 78, Text, 8),
    ECATIO_FIELD(MH, isotope_halflife, 86, VaxF32, 1),
    ECATIO_FIELD(MH, radiopharmaceutical, 90, Text, 32),
    ECATIO_FIELD(MH, gantry_tilt, 122, VaxF32, 1),
    ECATIO_FIELD(MH, gantry_rotation, 126, VaxF32, 1),
    ECATIO_FIELD(MH, bed_elevation, 130, VaxF32, 1),
    ECATIO_FIELD(MH, wobble_speed, 136, LeI16, 1),
    ECATIO_FIELD(MH, transm_source_type, 138, LeI16, 1),
    ECATIO_FIELD_AS(MH, distance_scanned, "axial_fov", 140, VaxF32, 1),
    ECATIO_FIELD(MH, transaxial_fov, 144, VaxF32, 1),
    ECATIO_FIELD(MH, coin_samp_mode, 150, LeI16, 1),
    ECATIO_FIELD(MH, axial_samp_mode, 152, LeI16, 1),
    ECATIO_FIELD_AS(MH, ecat_calibration_factor, "calibration_factor", 154, VaxF32, 1),
    ECATIO_FIELD(MH, calibration_units, 158, LeI16, 1),
    ECATIO_FIELD(MH, compression_code, 160, LeI16, 1),
    ECATIO_FIELD_AS(MH, study_type, "study_name", 162, Text, 12),
    ECATIO_FIELD(MH, patient_id, 174, Text, 16),
    ECATIO_FIELD(MH, patient_name, 190, Text, 32),
    ECATIO_FIELD(MH, patient_sex, 222, Text, 1),
    ECATIO_FIELD(MH, patient_age, 223, TextNum, 10),
    ECATIO_FIELD(MH, patient_height, 233, TextNum, 10),
    ECATIO_FIELD(MH, patient_weight, 243, TextNum, 10),
    ECATIO_FIELD(MH, patient_dexterity, 253, Text, 1),
    ECATIO_FIELD(MH, physician_name, 254, Text, 32),
    ECATIO_FIELD(MH, operator_name, 286, Text, 32),
    ECATIO_FIELD(MH, study_description, 318, Text, 32),
    ECATIO_FIELD(MH, acquisition_type, 350, LeI16, 1),
    ECATIO_FIELD(MH, facility_name, 356, Text, 20),
    ECATIO_FIELD(MH, num_planes, 376, LeI16, 1),
    ECATIO_FIELD(MH, num_frames, 378, LeI16, 1),
    ECATIO_FIELD(MH, num_gates, 380, LeI16, 1),
    ECATIO_FIELD(MH, num_bed_pos, 382, LeI16, 1),
    ECATIO_FIELD(MH, init_bed_position, 384, VaxF32, 1),
    ECATIO_FIELD_AS(MH, bed_position, "bed_offset", 388, VaxF32, 15),
    ECATIO_FIELD(MH, plane_separation, 448, VaxF32, 1),
    ECATIO_FIELD(MH, lwr_sctr_thres, 452, LeI16, 1),
    ECATIO_FIELD(MH, lwr_true_thres, 454, LeI16, 1),
    ECATIO_FIELD(MH, upr_true_thres, 456, LeI16, 1),
    ECATIO_FIELD(MH, user_process_code, 462, Text, 10),
    ECATIO_FIELD(MH, acquisition_mode, 472, LeI16, 1),
};
// decode_header checks no bounds itself, so this is what keeps its reads inside the block and its
// writes inside each member. The row reaching furthest is acquisition_mode, 472 + 2 = 474.
// Overlaps and wrong offsets within the block are not noticed here.
static_assert(fits_inside(kEcat6MainHeader, 512), "ECAT 6 main header rows must stay in block 1");

// The single pixel size at 184 feeds both x_pixel_size and y_pixel_size. There is no row for
// z_dimension; present_ecat6_image_subheader sets it after decoding. processing_code is 16 bits
// here but 32 in the record, so it is widened with its sign: FF FF at 376 arrives as -1, not
// 65535.
constexpr FieldSpec kEcat6ImageSubheader[] = {
    ECATIO_FIELD(IH, data_type, 126, LeI16, 1),
    ECATIO_FIELD(IH, num_dimensions, 128, LeI16, 1),
    ECATIO_FIELD_AS(IH, x_dimension, "dimension_1", 132, LeI16, 1),
    ECATIO_FIELD_AS(IH, y_dimension, "dimension_2", 134, LeI16, 1),
    ECATIO_FIELD_AS(IH, x_offset, "x_origin", 160, VaxF32, 1),
    ECATIO_FIELD_AS(IH, y_offset, "y_origin", 164, VaxF32, 1),
    ECATIO_FIELD_AS(IH, recon_zoom, "recon_scale", 168, VaxF32, 1),
    ECATIO_FIELD_AS(IH, scale_factor, "quant_scale", 172, VaxF32, 1),
    ECATIO_FIELD(IH, image_min, 176, LeI16, 1),
    ECATIO_FIELD(IH, image_max, 178, LeI16, 1),
    ECATIO_FIELD_AS(IH, x_pixel_size, "pixel_size", 184, VaxF32, 1),
    ECATIO_FIELD_AS(IH, y_pixel_size, "pixel_size", 184, VaxF32, 1),
    ECATIO_FIELD_AS(IH, z_pixel_size, "slice_width", 188, VaxF32, 1),
    ECATIO_FIELD(IH, frame_duration, 192, LeI32, 1),
    ECATIO_FIELD(IH, frame_start_time, 196, LeI32, 1),
    ECATIO_FIELD(IH, filter_code, 236, LeI16, 1),
    ECATIO_FIELD(IH, decay_corr_fctr, 304, VaxF32, 1),
    ECATIO_FIELD(IH, processing_code, 376, LeI16, 1),
    ECATIO_FIELD(IH, annotation, 420, Text, 40),
};
// Besides the block's end (annotation reaches 420 + 40 = 460), this demands 4-byte members for VAX
// floats and 2- or 4-byte members for integers, the widths store_int can write.
static_assert(fits_inside(kEcat6ImageSubheader, 512), "ECAT 6 image subheader rows must stay in one block");

// The 512 is a promise to callers, not a limit decode_header applies: the buffer passed in must
// hold the whole block.
constexpr Layout kMain = make_layout(kEcat6MainHeader, 512);
constexpr Layout kImage = make_layout(kEcat6ImageSubheader, 512);

}  // namespace

// For decoding only: encode_header would copy the text rows and skip all the others.
const Layout &ecat6_main_header_layout() { return kMain; }
const Layout &ecat6_image_subheader_layout() { return kImage; }

}  // namespace ecatio
