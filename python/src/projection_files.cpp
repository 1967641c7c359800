// 3D sinogram files through the uesi record, attenuation files through the
// matrix toolbox, and the headers and directory of any ECAT file.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "block_pool.h"
#include "header_fields.h"
#include "library_call.h"

namespace ecatio_py {

namespace {

// A function template cannot be passed as an argument without fixing its visitor type. These
// generic lambdas can: each accepts a ToDict as well as a FromDict, which record_from_dict needs
// when it builds its list of known names.
const auto main_header_fields = [](ecat_main_header &r, auto &v) { visit_main_header(r, v); };
const auto image_fields = [](ecat_image_subheader &r, auto &v) { visit_image_subheader(r, v); };
const auto attn_fields = [](ecat_attn_subheader &r, auto &v) { visit_attn_subheader(r, v); };
// The same visitor as for main_header_fields, run over the header copy inside a uesi.
const auto sino_header_fields = [](uesi &r, auto &v) { visit_main_header(r, v); };
const auto sino_geometry_fields = [](uesi &r, auto &v) { visit_sino_geometry(r, v); };
const auto sino_matrix_fields = [](scan3DSub &r, auto &v) { visit_sino_matrix(r, v); };

struct MatrixCloser {
    // The result of matrix_close is dropped here, since a deleter has nobody to report to.
    // AttnWriter::close releases the pointer and closes it itself to see that result.
    void operator()(ecat_matrix_file *f) const { matrix_close(f); }
};
using MatrixPtr = std::unique_ptr<ecat_matrix_file, MatrixCloser>;

MatrixPtr open_matrix_file(const std::string &path, int mode, Messages &m) {
    // The mode is passed on as it is. m belongs to the caller and collects text across calls, so
    // what the open said is still there when a later step warns or fails.
    ecat_matrix_file *f = without_gil(m, [&] { return matrix_open(path.c_str(), mode, 0); });
    // Raised after without_gil has returned, because building a Python exception needs the GIL.
    if (f == nullptr) raise_failure(m, "cannot open '" + path + "' as an ECAT file");
    return MatrixPtr(f);
}

// The value count of one segment and its planes, from a plane list; planes is
// 0 for a segment the list does not hold.
struct SegmentSize {
    // 64-bit, as bins times views times planes can pass the int range: 1000 x 1000 x 3000 is
    // already 3,000,000,000.
    long long values = 0;
    int planes = 0;
};

// Entry 0 of the plane list is segment 0 alone; entry k holds the planes of segments +k and -k
// together, so each of the two gets half. With 10 bins, 4 views and the list 63, 106, 84, 0,
// segment -1 has 106 / 2 = 53 planes and 40 * 106 / 2 = 2120 values. Throws EcatError when bins or
// views is below 1.
SegmentSize segment_size(int bins, int views, const short *plane_list, int segment) {
    // The file's claim meets the allocation here: a damaged geometry must
    // not size the array (-1 views times -1 bins is one value a plane).
    if (bins < 1 || views < 1)
        raise_error("the file's geometry is damaged: " + std::to_string(views) + " views of " + std::to_string(bins) +
                    " bins");
    const int k = segment < 0 ? -segment : segment;
    // The list ends at its first entry below 1, and no more than 64 entries are looked at.
    int groups = 0;
    while (groups < 64 && plane_list[groups] >= 1) ++groups;
    SegmentSize s;
    // In the example above three groups are counted, so segment 3 or -3 comes back with zero
    // values and zero planes.
    if (k >= groups) return s;
    const long long per_plane = static_cast<long long>(bins) * views;
    // The values are multiplied out before halving while the planes are halved on their own, so an
    // odd entry shows up as a disagreement. An entry of 5 with 40 values a plane gives 100 values
    // but 2 planes, which segment_shape refuses.
    s.values = segment == 0 ? per_plane * plane_list[0] : per_plane * plane_list[k] / 2;
    s.planes = segment == 0 ? plane_list[0] : plane_list[k] / 2;
    return s;
}

// Data handed to a writer must fill the segment; a segment the plane list
// does not hold is left to the writer, which refuses it in its own words.
void check_segment_data(const SegmentSize &s, int segment, const py::array &data) {
    // Only the number of values is compared, so an array of any shape passes if its total is
    // right; the values are then taken in C order.
    if (s.values > 0 && data.size() != s.values)
        throw py::value_error("segment " + std::to_string(segment) + " holds " + std::to_string(s.values) +
                              " values, not " + std::to_string(data.size()));
}

// The shape of one segment in file order: (planes, views, bins) for a file
// in sinogram order, (views, planes, bins) for one in view order; the Python
// layer turns the second into the first without a copy.
std::vector<py::ssize_t> segment_shape(const SegmentSize &s, int views, int bins, int storage_order) {
    // The cast makes the product 64-bit, to match s.values. This test runs before the read array
    // is allocated.
    if (s.planes * static_cast<long long>(views) * bins != s.values)
        raise_error("the segment's " + std::to_string(s.values) + " values do not form whole planes of " +
                    std::to_string(views) + " x " + std::to_string(bins));
    // With 53 planes, 4 views and 10 bins, storage order 0 gives (4, 53, 10) and any other value
    // gives (53, 4, 10).
    if (storage_order == 0) return {views, s.planes, bins};
    return {s.planes, views, bins};
}

struct SinoFree {
    void operator()(uesi *u) const {
        // What the library says while freeing is collected here and dropped: this runs from
        // destructors and resets, where raising or warning is no option.
        Messages m;
        MessageScope scope(m);
        EcatSinoFree(u);
    }
};
using UesiPtr = std::unique_ptr<uesi, SinoFree>;

// A 3D sinogram opened for reading. One uesi record, owned by u_, serves every method: the dicts
// are copies taken from it, and read sizes its array from the record's geometry. Methods that need
// the record go through rec(), which raises once the file is closed.
class SinoFile {
  public:
    explicit SinoFile(const std::string &path) : path_(path) {
        Messages m;
        uesi *u = without_gil(m, [&] { return EcatSinoOpen(path.c_str(), "r"); });
        if (u == nullptr) raise_failure(m, "cannot open '" + path + "' as a 3D sinogram");
        // Ownership comes before the warning: a Python filter can turn a warning into an
        // exception, and u_ then frees the record as the constructor unwinds.
        u_.reset(u);
        warn_if_any(m);
    }

    py::dict header() { return record_to_dict(rec(), sino_header_fields); }
    py::dict geometry() { return record_to_dict(rec(), sino_geometry_fields); }
    py::list matrices() {
        py::list l;
        // The order of the linked list is kept. SinoWriter rebuilds its list in the order of the
        // dicts, and its write positions index that list.
        for (scan3DSub *n = rec().scan3DSub_first; n != nullptr; n = n->next)
            l.append(record_to_dict(*n, sino_matrix_fields));
        return l;
    }
    // The header's file type text, matched exactly, decides whether read returns float or short
    // values.
    bool is_float() { return std::strcmp(rec().file_type, "Float3dSinogram") == 0; }

    // bed from 0, gate and frame from 1, as the library counts them. The
    // library fills the array numpy allocated.
    py::array read(int segment, int bed, int gate, int frame) {
        uesi &u = rec();
        // Both steps reject damaged geometry before any memory is taken. A segment missing from
        // the plane list is not an error here: it gives an array with no planes, and the reader is
        // called with n = 0.
        const SegmentSize s = segment_size(u.num_r_elements, u.num_angles, u.num_z_elements, segment);
        const std::vector<py::ssize_t> shape = segment_shape(s, u.num_angles, u.num_r_elements, u.storage_order);
        // The element type and the library reader must agree, so the two are chosen together.
        return is_float() ? read_into<float>(u, shape, segment, bed, gate, frame, EcatSinoReadInto_FLOAT)
                          : read_into<short>(u, shape, segment, bed, gate, frame, EcatSinoReadInto_S16);
    }

    // Frees the record; a second close finds u_ empty and does nothing.
    void close() { u_.reset(); }
    bool closed() const { return !u_; }

  private:
    uesi &rec() {
        if (!u_) raise_error("the sinogram file '" + path_ + "' is closed", ECAT_ERROR_ARGUMENT);
        return *u_;
    }

    template <class T, class Read>
    py::array read_into(uesi &u, const std::vector<py::ssize_t> &shape, int segment, int bed, int gate, int frame,
                        Read read) {
        // The array and its data pointer are obtained while the GIL is held; the lambda below runs
        // without it and touches plain memory only.
        py::array_t<T> a = pooled_array<T>(shape);
        T *dst = a.mutable_data();
        const std::size_t n = static_cast<std::size_t>(a.size());
        Messages m;
        // n tells the reader how many values dst has room for. Zero from the reader means failure.
        const int ok = without_gil(m, [&] { return read(&u, segment, bed, gate, frame, dst, n); });
        if (!ok) raise_failure(m, "cannot read segment " + std::to_string(segment) + " of '" + path_ + "'");
        warn_if_any(m);
        return std::move(a);
    }
    std::string path_;
    UesiPtr u_;
};

// A new 3D sinogram file described by a header, a geometry and one entry per
// matrix position, as SinoFile gives them.
class SinoWriter {
  public:
    // Header and geometry fill different fields of one record, and a key in the wrong dict raises
    // KeyError. The matrices list fixes how many positions write accepts.
    SinoWriter(const std::string &path, const py::dict &header, const py::dict &geometry, const py::list &matrices)
        : path_(path) {
        Messages m;
        uesi *u = without_gil(m, [&] { return EcatSinoOpen(path.c_str(), "w"); });
        if (u == nullptr) raise_failure(m, "cannot create '" + path + "'");
        // The record is owned before the dicts are read, so a bad key or value that throws below
        // still frees it.
        u_.reset(u);
        record_from_dict(*u, header, sino_header_fields, "a sinogram header");
        record_from_dict(*u, geometry, sino_geometry_fields, "a sinogram geometry");
        for (auto item : matrices) {
            // Zeroed memory matters: fields the dict leaves out read as 0, and the null next
            // pointer ends the list.
            auto *node = static_cast<scan3DSub *>(std::calloc(1, sizeof(scan3DSub)));
            if (node == nullptr) throw std::bad_alloc();
            // The node is linked before it is filled, so if record_from_dict throws, it already
            // hangs on the record and is not lost. The first node becomes both first and last.
            if (u->scan3DSub_last == nullptr)
                u->scan3DSub_first = node;
            else
                u->scan3DSub_last->next = node;
            u->scan3DSub_last = node;
            record_from_dict(*node, py::cast<py::dict>(item), sino_matrix_fields, "a sinogram matrix");
        }
    }

    // Without forcecast, numpy accepts only conversions that lose nothing: a float array given to
    // write_s16 is refused, not truncated.
    template <class T>
    void write(int segment, py::array_t<T, py::array::c_style> data, int bed, int gate, int frame) {
        if (!u_) raise_error("the sinogram file '" + path_ + "' is closed");
        if (bed < 0 || gate < 0 || frame < 0)
            throw py::value_error("frame, gate and bed count from 0 (" + std::to_string(frame) + ", " +
                                  std::to_string(gate) + ", " + std::to_string(bed) + " given)");
        check_segment_data(segment_size(u_->num_r_elements, u_->num_angles, u_->num_z_elements, segment), segment,
                           data);
        int positions = 0;
        for (scan3DSub *n = u_->scan3DSub_first; n != nullptr; n = n->next) ++positions;
        // Frame wins if it is above bed, otherwise gate if it is above bed, otherwise bed. With a
        // single index above 0 that index is the position: frame 3, gate 0, bed 0 gives 3, which
        // needs at least four matrix entries.
        const int position = bed < frame ? frame : (bed < gate ? gate : bed);
        if (position < 0 || position >= positions)
            throw py::index_error("no matrix entry for position " + std::to_string(position) + " (" +
                                  std::to_string(positions) + " given)");
        Messages m;
        uesi *u = u_.get();
        const int ok = without_gil(m, [&] {
            // The library writer is picked at compile time; the two instantiations are bound as
            // write_s16 and write_float.
            if constexpr (std::is_same_v<T, float>)
                return EcatWriteSino_FLOAT(u, data.data(), segment, bed, gate, frame);
            else
                return EcatWriteSino_S16(u, data.data(), segment, bed, gate, frame);
        });
        if (!ok) raise_failure(m, "cannot write segment " + std::to_string(segment) + " to '" + path_ + "'");
        // Counted before the warning, which may throw: the segment is written either way, and
        // close must know of it.
        ++written_;
        warn_if_any(m);
    }

    // A file no segment reached is no sinogram file (its type is still 0):
    // that is a failure to report, not a finished file.
    void close() {
        if (!u_) return;
        // The record is freed first, so the error below leaves nothing open and a second close
        // returns quietly.
        u_.reset();
        if (written_ == 0) raise_error("no segment was written to '" + path_ + "'; it is not a sinogram file");
    }

  private:
    std::string path_;
    UesiPtr u_;
    long written_ = 0;
};

// The subheader of one matrix, looked up by its number, as a dict.
template <class Subheader, class Read, class Fields>
py::dict read_subheader(const std::string &path, int matnum, Read read, Fields fields, const char *kind) {
    Messages m;
    MatrixPtr f = open_matrix_file(path, 1, m);
    ecat_dir_entry e{};
    Subheader sh{};
    // matrix_find and the subheader readers return 0 for success, the reverse of the EcatSino
    // calls above.
    if (matrix_find(f.get(), matnum, &e) != 0)
        raise_error("matrix " + std::to_string(matnum) + " is not in '" + path + "'", ECAT_ERROR_ARGUMENT);
    // The code is fetched directly because this call does not go through without_gil: m still
    // holds the code of the open.
    if (read(f->fptr, f->mhptr, e.strtblk, &sh) != 0)
        raise_error(std::string("cannot read the ") + kind + " subheader of matrix " + std::to_string(matnum) +
                        " in '" + path + "'",
                    EcatLastError());
    // The dict is a copy, so it outlives the file, which f closes on return.
    return record_to_dict(sh, fields);
}

// Attenuation files: reads open the file for the call; the matrix is named
// by its matrix number.
py::tuple read_attenuation(const std::string &path, int matnum, int segment) {
    Messages m;
    MatrixPtr f = open_matrix_file(path, 1, m);
    ecat_dir_entry e{};
    ecat_attn_subheader ah{};
    if (matrix_find(f.get(), matnum, &e) != 0)
        raise_error("matrix " + std::to_string(matnum) + " is not in '" + path + "'", ECAT_ERROR_ARGUMENT);
    // The subheader comes first because the array below cannot be sized without its bins, views
    // and plane list.
    if (mat_read_attn_subheader(f->fptr, f->mhptr, e.strtblk, &ah) != 0)
        raise_error("cannot read the attenuation subheader of matrix " + std::to_string(matnum) + " in '" + path + "'",
                    EcatLastError());
    const SegmentSize s = segment_size(ah.num_r_elements, ah.num_angles, ah.z_elements, segment);
    // A segment the list does not hold gets the reader's own refusal.
    py::array_t<float> a(s.values > 0 ? segment_shape(s, ah.num_angles, ah.num_r_elements, ah.storage_order)
                                      : std::vector<py::ssize_t>{1});
    float *out = a.mutable_data();
    const int n = without_gil(m, [&] { return Read_Atten_Ecat7(f.get(), &ah, out, matnum, segment); });
    // The reader returns the number of values it read; a count that differs from the expected size
    // is a failure just like a negative one.
    if (n < 0 || n != s.values)
        raise_failure(m, "cannot read segment " + std::to_string(segment) + " of matrix " + std::to_string(matnum) +
                             " in '" + path + "'");
    warn_if_any(m);
    // The subheader dict is made after the read, from the same ah that the reader was given.
    return py::make_tuple(a, record_to_dict(ah, attn_fields));
}

class AttnWriter {
  public:
    AttnWriter(const std::string &path, const py::dict &header) : path_(path) {
        ecat_main_header mh{};
        // Defaults, set before the dict is applied so that a header naming sw_version or file_type
        // overrides them.
        mh.sw_version = 72;
        mh.file_type = 3;
        record_from_dict(mh, header, main_header_fields, "a main header");
        Messages m;
        ecat_matrix_file *f = without_gil(m, [&] { return matrix_create(path.c_str(), 2, &mh); });
        if (f == nullptr) raise_failure(m, "cannot create '" + path + "'");
        f_.reset(f);
    }

    // With forcecast, unlike SinoWriter::write, so double or integer arrays are converted to
    // float.
    void write(int matnum, int segment, py::array_t<float, py::array::c_style | py::array::forcecast> data,
               const py::dict &subheader) {
        if (!f_) raise_error("the attenuation file '" + path_ + "' is closed", ECAT_ERROR_ARGUMENT);
        // Starts from zero in each call: nothing carries over from an earlier write, so the dict
        // must describe the whole subheader every time.
        ecat_attn_subheader ah{};
        record_from_dict(ah, subheader, attn_fields, "an attenuation subheader");
        check_segment_data(segment_size(ah.num_r_elements, ah.num_angles, ah.z_elements, segment), segment, data);
        Messages m;
        const int n = without_gil(m, [&] { return Write_Atten_Ecat7(f_.get(), &ah, data.data(), matnum, segment); });
        // Here a negative result is the failure, whereas the sinogram writer signals it with zero.
        if (n < 0) raise_failure(m, "cannot write segment " + std::to_string(segment) + " to '" + path_ + "'");
        warn_if_any(m);
    }

    void close() {
        // release() empties f_ before the close, so the deleter cannot close the file a second
        // time and a later write raises. When f_ is already empty the test stops there, which
        // makes a repeated close harmless.
        if (f_ && matrix_close(f_.release()) != 0) raise_error("cannot finish '" + path_ + "'");
    }

  private:
    std::string path_;
    MatrixPtr f_;
};

}  // namespace

void bind_projections(py::module_ &m) {
    m.def("main_header", [](const std::string &path) {
        Messages msg;
        MatrixPtr f = open_matrix_file(path, 1, msg);
        // The fields are copied while f still holds the file open, since mhptr belongs to it.
        return record_to_dict(*f->mhptr, main_header_fields);
    });
    m.def("directory", [](const std::string &path) {
        Messages msg;
        MatrixPtr f = open_matrix_file(path, 1, msg);
        py::list l;
        for (ecat_dir_node *n = f->dirlist->first; n != nullptr; n = n->next) {
            ecat_matrix_address a{};
            // Splits the packed matrix number into frame, plane, gate, data and bed, so Python
            // gets both forms.
            mat_numdoc(n->matnum, &a);
            py::dict d;
            d["matnum"] = n->matnum;
            d["frame"] = a.frame;
            d["plane"] = a.plane;
            d["gate"] = a.gate;
            d["data"] = a.data;
            d["bed"] = a.bed;
            d["strtblk"] = n->strtblk;
            d["endblk"] = n->endblk;
            d["matstat"] = n->matstat;
            l.append(d);
        }
        return l;
    });
    m.def("image_subheader", [](const std::string &path, int matnum) {
        // Only the subheader type is spelled out; the reader and the field list are deduced from
        // the arguments and must fit that type.
        return read_subheader<ecat_image_subheader>(path, matnum, mat_read_image_subheader, image_fields, "image");
    });
    m.def("attn_subheader", [](const std::string &path, int matnum) {
        return read_subheader<ecat_attn_subheader>(path, matnum, mat_read_attn_subheader, attn_fields, "attenuation");
    });
    m.def("mat_numcod", &mat_numcod);
    m.def("version", [](const std::string &path) { return EcatVersion(path.c_str()); });
    m.def("read_attenuation", &read_attenuation);

    py::class_<SinoFile>(m, "SinoFile")
        .def(py::init<const std::string &>())
        .def("header", &SinoFile::header)
        .def("geometry", &SinoFile::geometry)
        .def("matrices", &SinoFile::matrices)
        .def_property_readonly("is_float", &SinoFile::is_float)
        .def("read", &SinoFile::read)
        .def("close", &SinoFile::close)
        .def_property_readonly("closed", &SinoFile::closed);

    // The bindings name no arguments, so Python must pass them by position, in the order of the
    // C++ signatures.
    py::class_<SinoWriter>(m, "SinoWriter")
        .def(py::init<const std::string &, const py::dict &, const py::dict &, const py::list &>())
        .def("write_s16", &SinoWriter::write<short>)
        .def("write_float", &SinoWriter::write<float>)
        .def("close", &SinoWriter::close);

    py::class_<AttnWriter>(m, "AttnWriter")
        .def(py::init<const std::string &, const py::dict &>())
        .def("write", &AttnWriter::write)
        .def("close", &AttnWriter::close);
}

}  // namespace ecatio_py
