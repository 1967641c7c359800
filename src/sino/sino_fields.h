// The fields a uesi record shares with the file's headers, listed once as
// member pairs. Opening a file copies them into the record and the segment
// writers copy the same pairs back, so the two directions cannot drift apart.
#pragma once

#include <cstddef>
#include <type_traits>

#include "ecatio.h"

namespace ecatio::sino {

// Text fields are fixed-width: at most N characters, NUL padding, and no
// terminator when the text fills the field. Arrays are copied whole.
template <typename T, std::size_t N>
inline void copy_field(T (&dst)[N], const T (&src)[N]) {
    if constexpr (std::is_same_v<T, char>) {
        std::size_t i = 0;
        for (; i < N && src[i] != '\0'; ++i) dst[i] = src[i];
        for (; i < N; ++i) dst[i] = '\0';
    } else {
        for (std::size_t i = 0; i < N; ++i) dst[i] = src[i];
    }
}

template <typename T>
inline void copy_field(T &dst, const T &src) {
    dst = src;
}

// Main header fields kept in the record (file_type is not among them: the
// record holds it as text and the writers stamp the code themselves).
template <typename Visit>
inline void for_each_main_header_field(Visit &&v) {
    v(&ecat_main_header::original_file_name, &uesi::original_file_name);
    v(&ecat_main_header::system_type, &uesi::system_type);
    v(&ecat_main_header::scan_start_time, &uesi::scan_start_time);
    v(&ecat_main_header::isotope_name, &uesi::isotope_name);
    v(&ecat_main_header::isotope_halflife, &uesi::isotope_halflife);
    v(&ecat_main_header::radiopharmaceutical, &uesi::radiopharmaceutical);
    v(&ecat_main_header::bed_elevation, &uesi::bed_elevation);
    v(&ecat_main_header::distance_scanned, &uesi::distance_scanned);
    v(&ecat_main_header::transaxial_fov, &uesi::transaxial_fov);
    v(&ecat_main_header::angular_compression, &uesi::angular_compression);
    v(&ecat_main_header::coin_samp_mode, &uesi::coin_samp_mode);
    v(&ecat_main_header::axial_samp_mode, &uesi::axial_samp_mode);
    v(&ecat_main_header::ecat_calibration_factor, &uesi::ecat_calibration_factor);
    v(&ecat_main_header::study_type, &uesi::study_type);
    v(&ecat_main_header::acquisition_type, &uesi::acquisition_type);
    v(&ecat_main_header::patient_orientation, &uesi::patient_orientation);
    v(&ecat_main_header::num_planes, &uesi::num_planes);
    v(&ecat_main_header::num_frames, &uesi::num_frames);
    v(&ecat_main_header::num_gates, &uesi::num_gates);
    v(&ecat_main_header::num_bed_pos, &uesi::num_bed_pos);
    v(&ecat_main_header::init_bed_position, &uesi::init_bed_position);
    v(&ecat_main_header::bed_position, &uesi::bed_position);
    v(&ecat_main_header::plane_separation, &uesi::plane_separation);
    v(&ecat_main_header::lwr_sctr_thres, &uesi::lwr_sctr_thres);
    v(&ecat_main_header::lwr_true_thres, &uesi::lwr_true_thres);
    v(&ecat_main_header::upr_true_thres, &uesi::upr_true_thres);
    v(&ecat_main_header::acquisition_mode, &uesi::acquisition_mode);
    v(&ecat_main_header::bin_size, &uesi::bin_size);
    v(&ecat_main_header::branching_fraction, &uesi::branching_fraction);
    v(&ecat_main_header::dose_start_time, &uesi::dose_start_time);
    v(&ecat_main_header::dosage, &uesi::dosage);
    v(&ecat_main_header::well_counter_corr_factor, &uesi::well_counter_corr_factor);
    v(&ecat_main_header::septa_state, &uesi::septa_state);
}

// Geometry of a sinogram matrix: the head of the scan3D subheader without
// data_type, which the writers set from the kind of data they store.
template <typename Visit>
inline void for_each_geometry_field(Visit &&v) {
    v(&ecat_scan3d_subheader::num_dimensions, &uesi::num_dimensions);
    v(&ecat_scan3d_subheader::num_r_elements, &uesi::num_r_elements);
    v(&ecat_scan3d_subheader::num_angles, &uesi::num_angles);
    v(&ecat_scan3d_subheader::corrections_applied, &uesi::corrections_applied);
    v(&ecat_scan3d_subheader::num_z_elements, &uesi::num_z_elements);
    v(&ecat_scan3d_subheader::ring_difference, &uesi::ring_difference);
    v(&ecat_scan3d_subheader::storage_order, &uesi::storage_order);
    v(&ecat_scan3d_subheader::axial_compression, &uesi::axial_compression);
    v(&ecat_scan3d_subheader::x_resolution, &uesi::x_resolution);
    v(&ecat_scan3d_subheader::v_resolution, &uesi::v_resolution);
    v(&ecat_scan3d_subheader::z_resolution, &uesi::z_resolution);
    v(&ecat_scan3d_subheader::w_resolution, &uesi::w_resolution);
}

// Per-matrix counts, times and singles. r_wave_offset, num_accepted_beats and
// scale_factor are left out on purpose: a node never carries them to or from
// a file (the segment writer owns the scale).
template <typename Visit>
inline void for_each_matrix_field(Visit &&v) {
    v(&ecat_scan3d_subheader::gate_duration, &scan3DSub::gate_duration);
    v(&ecat_scan3d_subheader::scan_min, &scan3DSub::scan_min);
    v(&ecat_scan3d_subheader::scan_max, &scan3DSub::scan_max);
    v(&ecat_scan3d_subheader::prompts, &scan3DSub::prompts);
    v(&ecat_scan3d_subheader::delayed, &scan3DSub::delayed);
    v(&ecat_scan3d_subheader::multiples, &scan3DSub::multiples);
    v(&ecat_scan3d_subheader::net_trues, &scan3DSub::net_trues);
    v(&ecat_scan3d_subheader::tot_avg_cor, &scan3DSub::tot_avg_cor);
    v(&ecat_scan3d_subheader::tot_avg_uncor, &scan3DSub::tot_avg_uncor);
    v(&ecat_scan3d_subheader::total_coin_rate, &scan3DSub::total_coin_rate);
    v(&ecat_scan3d_subheader::frame_start_time, &scan3DSub::frame_start_time);
    v(&ecat_scan3d_subheader::frame_duration, &scan3DSub::frame_duration);
    v(&ecat_scan3d_subheader::loss_correction_fctr, &scan3DSub::loss_correction_fctr);
    v(&ecat_scan3d_subheader::uncor_singles, &scan3DSub::uncor_singles);
}

// File side -> record side, for any of the tables above.
template <typename File, typename Record>
struct CopyToRecord {
    const File &from;
    Record &to;
    template <typename A, typename B>
    void operator()(A File::*f, B Record::*r) const {
        copy_field(to.*r, from.*f);
    }
};

// Record side -> file side.
template <typename File, typename Record>
struct CopyToFile {
    const Record &from;
    File &to;
    template <typename A, typename B>
    void operator()(A File::*f, B Record::*r) const {
        copy_field(to.*f, from.*r);
    }
};

inline void main_header_to_record(const ecat_main_header &mh, uesi &u) {
    for_each_main_header_field(CopyToRecord<ecat_main_header, uesi>{mh, u});
}
inline void record_to_main_header(const uesi &u, ecat_main_header &mh) {
    for_each_main_header_field(CopyToFile<ecat_main_header, uesi>{u, mh});
}
inline void geometry_to_record(const ecat_scan3d_subheader &sh, uesi &u) {
    for_each_geometry_field(CopyToRecord<ecat_scan3d_subheader, uesi>{sh, u});
}
inline void record_to_geometry(const uesi &u, ecat_scan3d_subheader &sh) {
    for_each_geometry_field(CopyToFile<ecat_scan3d_subheader, uesi>{u, sh});
}
inline void matrix_fields_to_node(const ecat_scan3d_subheader &sh, scan3DSub &n) {
    for_each_matrix_field(CopyToRecord<ecat_scan3d_subheader, scan3DSub>{sh, n});
}
inline void node_to_matrix_fields(const scan3DSub &n, ecat_scan3d_subheader &sh) {
    for_each_matrix_field(CopyToFile<ecat_scan3d_subheader, scan3DSub>{n, sh});
}

}  // namespace ecatio::sino
