// ECAT 7 main header, block 1.
#include "ecatio.h"
#include "matrix/header_layout.h"

namespace ecatio {

namespace {

using MH = ecat_main_header;

// Each row gives a struct member, its byte offset in the block, its stored form and its element
// count. A row must start where the one before it ends: bed_position starts at 364 and holds 15
// four-byte floats, so plane_separation starts at 364 + 60 = 424. Some four-byte values sit at
// offsets that are not multiples of four, such as isotope_halflife at 74, so the struct cannot
// simply be copied over the block. Changing an offset, form or count changes where the values lie
// in files already written.
constexpr FieldSpec kMainHeader[] = {
    ECATIO_FIELD(MH, magic_number, 0, Text, 14),
    ECATIO_FIELD(MH, original_file_name, 14, Text, 32),
    ECATIO_FIELD(MH, sw_version, 46, BeI16, 1),
    ECATIO_FIELD(MH, system_type, 48, BeI16, 1),
    ECATIO_FIELD(MH, file_type, 50, BeI16, 1),
    ECATIO_FIELD(MH, serial_number, 52, Text, 10),
    ECATIO_FIELD(MH, scan_start_time, 62, BeI32, 1),
    ECATIO_FIELD(MH, isotope_name, 66, Text, 8),
    ECATIO_FIELD(MH, isotope_halflife, 74, BeF32, 1),
    ECATIO_FIELD(MH, radiopharmaceutical, 78, Text, 32),
    ECATIO_FIELD(MH, gantry_tilt, 110, BeF32, 1),
    ECATIO_FIELD(MH, gantry_rotation, 114, BeF32, 1),
    ECATIO_FIELD(MH, bed_elevation, 118, BeF32, 1),
    ECATIO_FIELD(MH, intrinsic_tilt, 122, BeF32, 1),
    ECATIO_FIELD(MH, wobble_speed, 126, BeI16, 1),
    ECATIO_FIELD(MH, transm_source_type, 128, BeI16, 1),
    ECATIO_FIELD(MH, distance_scanned, 130, BeF32, 1),
    ECATIO_FIELD(MH, transaxial_fov, 134, BeF32, 1),
    ECATIO_FIELD(MH, angular_compression, 138, BeI16, 1),
    ECATIO_FIELD(MH, coin_samp_mode, 140, BeI16, 1),
    ECATIO_FIELD(MH, axial_samp_mode, 142, BeI16, 1),
    ECATIO_FIELD(MH, ecat_calibration_factor, 144, BeF32, 1),
    ECATIO_FIELD(MH, calibration_units, 148, BeI16, 1),
    ECATIO_FIELD(MH, calibration_units_label, 150, BeI16, 1),
    ECATIO_FIELD(MH, compression_code, 152, BeI16, 1),
    ECATIO_FIELD(MH, study_type, 154, Text, 12),
    ECATIO_FIELD(MH, patient_id, 166, Text, 16),
    ECATIO_FIELD(MH, patient_name, 182, Text, 32),
    ECATIO_FIELD(MH, patient_sex, 214, Text, 1),
    ECATIO_FIELD(MH, patient_dexterity, 215, Text, 1),
    ECATIO_FIELD(MH, patient_age, 216, BeF32, 1),
    ECATIO_FIELD(MH, patient_height, 220, BeF32, 1),
    ECATIO_FIELD(MH, patient_weight, 224, BeF32, 1),
    ECATIO_FIELD(MH, patient_birth_date, 228, BeI32, 1),
    ECATIO_FIELD(MH, physician_name, 232, Text, 32),
    ECATIO_FIELD(MH, operator_name, 264, Text, 32),
    ECATIO_FIELD(MH, study_description, 296, Text, 32),
    ECATIO_FIELD(MH, acquisition_type, 328, BeI16, 1),
    ECATIO_FIELD(MH, patient_orientation, 330, BeI16, 1),
    ECATIO_FIELD(MH, facility_name, 332, Text, 20),
    ECATIO_FIELD(MH, num_planes, 352, BeI16, 1),
    ECATIO_FIELD(MH, num_frames, 354, BeI16, 1),
    ECATIO_FIELD(MH, num_gates, 356, BeI16, 1),
    ECATIO_FIELD(MH, num_bed_pos, 358, BeI16, 1),
    ECATIO_FIELD(MH, init_bed_position, 360, BeF32, 1),
    ECATIO_FIELD(MH, bed_position, 364, BeF32, 15),
    ECATIO_FIELD(MH, plane_separation, 424, BeF32, 1),
    ECATIO_FIELD(MH, lwr_sctr_thres, 428, BeI16, 1),
    ECATIO_FIELD(MH, lwr_true_thres, 430, BeI16, 1),
    ECATIO_FIELD(MH, upr_true_thres, 432, BeI16, 1),
    ECATIO_FIELD(MH, user_process_code, 434, Text, 10),
    ECATIO_FIELD(MH, acquisition_mode, 444, BeI16, 1),
    ECATIO_FIELD(MH, bin_size, 446, BeF32, 1),
    ECATIO_FIELD(MH, branching_fraction, 450, BeF32, 1),
    ECATIO_FIELD(MH, dose_start_time, 454, BeI32, 1),
    ECATIO_FIELD(MH, dosage, 458, BeF32, 1),
    ECATIO_FIELD(MH, well_counter_corr_factor, 462, BeF32, 1),
    ECATIO_FIELD(MH, data_units, 466, Text, 32),
    ECATIO_FIELD(MH, septa_state, 498, BeI16, 1),
    ECATIO_FIELD(MH, fill, 500, BeI16, 6),
};
// A gap or an overlap stops the build here instead of shifting values in a written header. The
// last row closes the block: fill starts at 500 and its 6 two-byte values end at 512.
static_assert(tiles_exactly(kMainHeader, 512), "main header rows must tile block 1");

// Built at compile time, so it is ready before any code runs that asks for it, static initialisers
// included.
constexpr Layout kLayout = make_layout(kMainHeader, 512);

}  // namespace

// Hands out the one constant by reference, which stays good for the whole run. write_main_header
// encodes through it, so a row changed above changes what both matrix_create and mh_update write.
const Layout &main_header_layout() { return kLayout; }

}  // namespace ecatio
