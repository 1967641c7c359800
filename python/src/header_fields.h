// The on-disk header records as Python dicts. One visitor per record names
// every field once; reading a record into a dict and filling a record from a
// dict both walk the same list.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "ecatio.h"

namespace ecatio_py {

namespace py = pybind11;

// Header text is bytes: Latin-1, the encoding of the consoles that wrote
// it, so every byte is a character (ü in a patient or facility name) and
// text read goes back unchanged.
inline py::str latin1_str(const char *text, std::size_t n) {
    // PyUnicode_DecodeLatin1 returns a new reference, so the py::str steals it; borrowing would
    // leak one str per call. The length is passed in, so the text needs no terminating NUL.
    return py::reinterpret_steal<py::str>(PyUnicode_DecodeLatin1(text, static_cast<Py_ssize_t>(n), nullptr));
}

// Text for a header field: a str of Latin-1 characters, or bytes as they are.
inline std::string latin1_bytes(const py::handle &value, const char *name) {
    // Bytes skip the encoder: their values reach the field exactly as given.
    if (py::isinstance<py::bytes>(value)) return py::cast<std::string>(value);
    PyObject *b = PyUnicode_AsLatin1String(py::cast<py::str>(value).ptr());
    // A character above U+00FF, such as Ł (U+0141), has no Latin-1 byte. The pending
    // UnicodeEncodeError is cleared before a ValueError that names the field takes its place.
    if (b == nullptr) {
        PyErr_Clear();
        throw py::value_error(std::string(name) + " holds Latin-1 text only");
    }
    return py::cast<std::string>(py::reinterpret_steal<py::bytes>(b));
}

// Record -> dict.
class ToDict {
  public:
    // Filled by one pass of a visitor; the keys stand in the order the visitor names them.
    py::dict d;

    // Chosen over the numeric array overload for char arrays, being the more specialised. strnlen
    // stops at the first NUL or at N, so a field that uses all its bytes and has no terminator is
    // read whole and not beyond.
    template <std::size_t N>
    void operator()(const char *name, const char (&text)[N]) {
        d[name] = latin1_str(text, strnlen(text, N));
    }
    // All N elements are listed, trailing zeros included, so the length of the list is the length
    // of the array.
    template <class T, std::size_t N>
    void operator()(const char *name, const T (&values)[N]) {
        py::list l;
        for (const T &v : values) l.append(v);
        d[name] = l;
    }
    // Without this overload pybind11 would turn a char into a one-character str. As a number, 'M'
    // is stored as 77, and FromDict takes the same form back.
    void operator()(const char *name, char c) { d[name] = static_cast<int>(c); }
    template <class T>
    void operator()(const char *name, const T &v) {
        d[name] = v;
    }
};

// Dict -> record: keys present in the dict replace the record's values,
// the others keep theirs. Unknown keys are refused so that a misspelt field
// does not pass silently.
class FromDict {
  public:
    // Copying a py::dict copies the reference, not the contents: d is the caller's own dict, which
    // is only read.
    explicit FromDict(const py::dict &source) : d(source) {}
    py::dict d;
    // Count of the fields found in the dict; record_from_dict compares it with the dict's length
    // to notice unknown keys.
    std::size_t used = 0;

    template <std::size_t N>
    void operator()(const char *name, char (&text)[N]) {
        if (!take(name)) return;
        const std::string s = latin1_bytes(d[name], name);
        // Exactly N bytes are accepted, and the field then has no terminating NUL, which ToDict's
        // strnlen allows for. The check comes before the memset, so text that is too long leaves
        // the field as it was.
        if (s.size() > N)
            throw py::value_error(std::string(name) + " holds at most " + std::to_string(N) + " characters");
        // Clears the old text first: "abc" written over an 8-byte "12345678" must leave five zero
        // bytes, not "45678".
        std::memset(text, 0, N);
        std::memcpy(text, s.data(), s.size());
    }
    template <class T, std::size_t N>
    void operator()(const char *name, T (&values)[N]) {
        if (!take(name)) return;
        py::sequence seq = py::cast<py::sequence>(d[name]);
        if (seq.size() > N)
            throw py::value_error(std::string(name) + " holds at most " + std::to_string(N) + " values");
        // The whole array is replaced, not just the part the sequence covers: [5, 6] given for
        // four values stores 5, 6, 0, 0.
        for (std::size_t i = 0; i < N; ++i) values[i] = i < seq.size() ? py::cast<T>(seq[i]) : T{};
    }
    // The counterpart of ToDict's char overload: the value is a number, so 77 is stored as 'M'.
    void operator()(const char *name, char &c) {
        if (take(name)) c = static_cast<char>(py::cast<int>(d[name]));
    }
    template <class T>
    void operator()(const char *name, T &v) {
        // The cast throws for a wrong type or a number outside T's range, such as 40000 for a
        // short. It runs before the assignment, so the field then keeps its value.
        if (take(name)) v = py::cast<T>(d[name]);
    }

  private:
    // Dict keys are unique and a visitor names a field once, so each call that returns true
    // accounts for one distinct key.
    bool take(const char *name) {
        if (!d.contains(name)) return false;
        ++used;
        return true;
    }
};

template <class Record, class Visit>
py::dict record_to_dict(const Record &r, Visit visit) {
    ToDict to;
    // The visitors take a non-const record so that one list serves both directions. Casting const
    // away is sound here because ToDict's overloads take their values by const reference or by
    // copy.
    visit(const_cast<Record &>(r), to);
    return to.d;
}

template <class Record, class Visit>
void record_from_dict(Record &r, const py::dict &d, Visit visit, const char *what) {
    FromDict from(d);
    visit(r, from);
    // Fewer keys taken than the dict holds means at least one was not a field name. The fields are
    // already assigned by then, so after the KeyError r holds the values of the known keys.
    if (from.used != py::len(d)) {
        // A second walk of the same list, made only on a mismatch, collects every valid name. The
        // error then names the first unknown key in the dict's order.
        ToDict known;
        visit(r, known);
        for (auto item : d)
            if (!known.d.contains(item.first))
                throw py::key_error(std::string(what) + " has no field " + py::cast<std::string>(py::str(item.first)));
    }
}

// The member's own name becomes the dict key, so renaming a struct member also renames the key
// Python sees. The macro expects a record r and a visitor v in scope.
#define ECATIO_F(f) v(#f, r.f)

// The main header, and the copy of it a sinogram record carries under the
// same names (with file_type as text there).
template <class Record, class V>
void visit_main_header(Record &r, V &&v) {
    // Record is a template parameter because ecat_main_header and uesi both come through here, so
    // a field added to this list must exist in both. The member's type picks the visitor overload,
    // which is how file_type can be a number in one and text in the other.
    ECATIO_F(magic_number);
    ECATIO_F(original_file_name);
    ECATIO_F(sw_version);
    ECATIO_F(system_type);
    ECATIO_F(file_type);
    ECATIO_F(serial_number);
    ECATIO_F(scan_start_time);
    ECATIO_F(isotope_name);
    ECATIO_F(isotope_halflife);
    ECATIO_F(radiopharmaceutical);
    ECATIO_F(gantry_tilt);
    ECATIO_F(gantry_rotation);
    ECATIO_F(bed_elevation);
    ECATIO_F(intrinsic_tilt);
    ECATIO_F(wobble_speed);
    ECATIO_F(transm_source_type);
    ECATIO_F(distance_scanned);
    ECATIO_F(transaxial_fov);
    ECATIO_F(angular_compression);
    ECATIO_F(coin_samp_mode);
    ECATIO_F(axial_samp_mode);
    ECATIO_F(ecat_calibration_factor);
    ECATIO_F(calibration_units);
    ECATIO_F(calibration_units_label);
    ECATIO_F(compression_code);
    ECATIO_F(study_type);
    ECATIO_F(patient_id);
    ECATIO_F(patient_name);
    ECATIO_F(patient_sex);
    ECATIO_F(patient_dexterity);
    ECATIO_F(patient_age);
    ECATIO_F(patient_height);
    ECATIO_F(patient_weight);
    ECATIO_F(patient_birth_date);
    ECATIO_F(physician_name);
    ECATIO_F(operator_name);
    ECATIO_F(study_description);
    ECATIO_F(acquisition_type);
    ECATIO_F(patient_orientation);
    ECATIO_F(facility_name);
    ECATIO_F(num_planes);
    ECATIO_F(num_frames);
    ECATIO_F(num_gates);
    ECATIO_F(num_bed_pos);
    ECATIO_F(init_bed_position);
    ECATIO_F(bed_position);
    ECATIO_F(plane_separation);
    ECATIO_F(lwr_sctr_thres);
    ECATIO_F(lwr_true_thres);
    ECATIO_F(upr_true_thres);
    ECATIO_F(user_process_code);
    ECATIO_F(acquisition_mode);
    ECATIO_F(bin_size);
    ECATIO_F(branching_fraction);
    ECATIO_F(dose_start_time);
    ECATIO_F(dosage);
    ECATIO_F(well_counter_corr_factor);
    ECATIO_F(data_units);
    ECATIO_F(septa_state);
}

template <class V>
void visit_image_subheader(ecat_image_subheader &r, V &&v) {
    // A member missing from this list does not appear in the dict.
    ECATIO_F(data_type);
    ECATIO_F(num_dimensions);
    ECATIO_F(x_dimension);
    ECATIO_F(y_dimension);
    ECATIO_F(z_dimension);
    ECATIO_F(x_offset);
    ECATIO_F(y_offset);
    ECATIO_F(z_offset);
    ECATIO_F(recon_zoom);
    ECATIO_F(scale_factor);
    ECATIO_F(image_min);
    ECATIO_F(image_max);
    ECATIO_F(x_pixel_size);
    ECATIO_F(y_pixel_size);
    ECATIO_F(z_pixel_size);
    ECATIO_F(frame_duration);
    ECATIO_F(frame_start_time);
    ECATIO_F(filter_code);
    ECATIO_F(x_resolution);
    ECATIO_F(y_resolution);
    ECATIO_F(z_resolution);
    ECATIO_F(num_r_elements);
    ECATIO_F(num_angles);
    ECATIO_F(z_rotation_angle);
    ECATIO_F(decay_corr_fctr);
    ECATIO_F(processing_code);
    ECATIO_F(gate_duration);
    ECATIO_F(r_wave_offset);
    ECATIO_F(num_accepted_beats);
    ECATIO_F(filter_cutoff_frequency);
    ECATIO_F(filter_resolution);
    ECATIO_F(filter_ramp_slope);
    ECATIO_F(filter_order);
    ECATIO_F(filter_scatter_fraction);
    ECATIO_F(filter_scatter_slope);
    ECATIO_F(annotation);
    ECATIO_F(mt_1_1);
    ECATIO_F(mt_1_2);
    ECATIO_F(mt_1_3);
    ECATIO_F(mt_2_1);
    ECATIO_F(mt_2_2);
    ECATIO_F(mt_2_3);
    ECATIO_F(mt_3_1);
    ECATIO_F(mt_3_2);
    ECATIO_F(mt_3_3);
    ECATIO_F(rfilter_cutoff);
    ECATIO_F(rfilter_resolution);
    ECATIO_F(rfilter_code);
    ECATIO_F(rfilter_order);
    ECATIO_F(zfilter_cutoff);
    ECATIO_F(zfilter_resolution);
    ECATIO_F(zfilter_code);
    ECATIO_F(zfilter_order);
    ECATIO_F(mt_1_4);
    ECATIO_F(mt_2_4);
    ECATIO_F(mt_3_4);
    ECATIO_F(scatter_type);
    ECATIO_F(recon_type);
    ECATIO_F(recon_views);
}

template <class V>
void visit_attn_subheader(ecat_attn_subheader &r, V &&v) {
    // A writer's dict needs num_r_elements, num_angles and z_elements: the segment size is worked
    // out from them, and the first two must be at least 1.
    ECATIO_F(data_type);
    ECATIO_F(num_dimensions);
    ECATIO_F(attenuation_type);
    ECATIO_F(num_r_elements);
    ECATIO_F(num_angles);
    ECATIO_F(num_z_elements);
    ECATIO_F(ring_difference);
    ECATIO_F(x_resolution);
    ECATIO_F(y_resolution);
    ECATIO_F(z_resolution);
    ECATIO_F(w_resolution);
    ECATIO_F(scale_factor);
    ECATIO_F(x_offset);
    ECATIO_F(y_offset);
    ECATIO_F(x_radius);
    ECATIO_F(y_radius);
    ECATIO_F(tilt_angle);
    ECATIO_F(attenuation_coeff);
    ECATIO_F(attenuation_min);
    ECATIO_F(attenuation_max);
    ECATIO_F(skull_thickness);
    ECATIO_F(num_additional_atten_coeff);
    ECATIO_F(additional_atten_coeff);
    ECATIO_F(edge_finding_threshold);
    ECATIO_F(storage_order);
    ECATIO_F(span);
    // The plane list that segment_size reads. A shorter list from Python is padded with zeros, and
    // a zero ends the plane list there.
    ECATIO_F(z_elements);
}

// The geometry a sinogram record takes from the file's first matrix.
template <class V>
void visit_sino_geometry(uesi &r, V &&v) {
    // These fields live in the same uesi as the main header's, but the two lists share no name. A
    // geometry key put in the header dict, or the reverse, is therefore refused.
    ECATIO_F(num_dimensions);
    ECATIO_F(num_r_elements);
    ECATIO_F(num_angles);
    ECATIO_F(corrections_applied);
    // In this record num_z_elements is the plane list itself, the part z_elements plays in the
    // attenuation subheader.
    ECATIO_F(num_z_elements);
    ECATIO_F(ring_difference);
    ECATIO_F(storage_order);
    ECATIO_F(axial_compression);
    ECATIO_F(x_resolution);
    ECATIO_F(v_resolution);
    ECATIO_F(z_resolution);
    ECATIO_F(w_resolution);
}

// One matrix's counts, times and singles.
template <class V>
void visit_sino_matrix(scan3DSub &r, V &&v) {
    // The node's next pointer is left out, so filling a node from a dict cannot disturb the list
    // it is linked into.
    ECATIO_F(gate_duration);
    ECATIO_F(r_wave_offset);
    ECATIO_F(num_accepted_beats);
    ECATIO_F(scale_factor);
    ECATIO_F(scan_min);
    ECATIO_F(scan_max);
    ECATIO_F(prompts);
    ECATIO_F(delayed);
    ECATIO_F(multiples);
    ECATIO_F(net_trues);
    ECATIO_F(tot_avg_cor);
    ECATIO_F(tot_avg_uncor);
    ECATIO_F(total_coin_rate);
    ECATIO_F(frame_start_time);
    ECATIO_F(frame_duration);
    ECATIO_F(loss_correction_fctr);
    ECATIO_F(uncor_singles);
}

#undef ECATIO_F

}  // namespace ecatio_py
