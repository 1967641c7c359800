// ECAT 7 3D sinogram subheader, two blocks.
#include "ecatio.h"
#include "matrix/header_layout.h"

namespace ecatio {

namespace {

using SH = ecat_scan3d_subheader;

// The rows follow the file's byte order, with multi-byte values stored big-endian. Arrays take one
// row with a count: num_z_elements starts at 10 and holds 64 two-byte values, so ring_difference
// starts at 138. The fill rows are needed too, since they cover bytes that would otherwise be
// gaps. uncor_singles begins at 512 and so takes up the whole second block.
constexpr FieldSpec kScan3dSubheader[] = {
    ECATIO_FIELD(SH, data_type, 0, BeI16, 1),
    ECATIO_FIELD(SH, num_dimensions, 2, BeI16, 1),
    ECATIO_FIELD(SH, num_r_elements, 4, BeI16, 1),
    ECATIO_FIELD(SH, num_angles, 6, BeI16, 1),
    ECATIO_FIELD(SH, corrections_applied, 8, BeI16, 1),
    ECATIO_FIELD(SH, num_z_elements, 10, BeI16, 64),
    ECATIO_FIELD(SH, ring_difference, 138, BeI16, 1),
    ECATIO_FIELD(SH, storage_order, 140, BeI16, 1),
    ECATIO_FIELD(SH, axial_compression, 142, BeI16, 1),
    ECATIO_FIELD(SH, x_resolution, 144, BeF32, 1),
    ECATIO_FIELD(SH, v_resolution, 148, BeF32, 1),
    ECATIO_FIELD(SH, z_resolution, 152, BeF32, 1),
    ECATIO_FIELD(SH, w_resolution, 156, BeF32, 1),
    ECATIO_FIELD(SH, fill_gate, 160, BeI16, 6),
    ECATIO_FIELD(SH, gate_duration, 172, BeI32, 1),
    ECATIO_FIELD(SH, r_wave_offset, 176, BeI32, 1),
    ECATIO_FIELD(SH, num_accepted_beats, 180, BeI32, 1),
    ECATIO_FIELD(SH, scale_factor, 184, BeF32, 1),
    ECATIO_FIELD(SH, scan_min, 188, BeI16, 1),
    ECATIO_FIELD(SH, scan_max, 190, BeI16, 1),
    ECATIO_FIELD(SH, prompts, 192, BeI32, 1),
    ECATIO_FIELD(SH, delayed, 196, BeI32, 1),
    ECATIO_FIELD(SH, multiples, 200, BeI32, 1),
    ECATIO_FIELD(SH, net_trues, 204, BeI32, 1),
    ECATIO_FIELD(SH, tot_avg_cor, 208, BeF32, 1),
    ECATIO_FIELD(SH, tot_avg_uncor, 212, BeF32, 1),
    ECATIO_FIELD(SH, total_coin_rate, 216, BeI32, 1),
    ECATIO_FIELD(SH, frame_start_time, 220, BeI32, 1),
    ECATIO_FIELD(SH, frame_duration, 224, BeI32, 1),
    ECATIO_FIELD(SH, loss_correction_fctr, 228, BeF32, 1),
    ECATIO_FIELD(SH, fill_cti, 232, BeI16, 90),
    ECATIO_FIELD(SH, fill_user, 412, BeI16, 50),
    ECATIO_FIELD(SH, uncor_singles, 512, BeF32, 128),
};
// The last row ends at 512 + 128 * 4 = 1024. A changed count or form must be balanced in the rows
// after it, or the build stops here.
static_assert(tiles_exactly(kScan3dSubheader, 1024), "scan3D subheader rows must tile two blocks");

constexpr Layout kLayout = make_layout(kScan3dSubheader, 1024);

}  // namespace

// kLayout is local to this file, so the main header's table can use the same name, and other code
// reaches this one through the function.
const Layout &scan3d_subheader_layout() { return kLayout; }

}  // namespace ecatio
