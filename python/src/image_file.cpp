// Image and projection files: the uei record of a file opened for reading,
// and one opened for writing with a read file as its template.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "block_pool.h"
#include "header_fields.h"
#include "library_call.h"

namespace ecatio_py {

namespace {

struct RecordCloser {
    void operator()(uei *u) const {
        Messages m;
        MessageScope scope(m);
        EcatClose(u);
    }
};
using UeiPtr = std::unique_ptr<uei, RecordCloser>;

class ImageFile {
  public:
    explicit ImageFile(const std::string &path) : path_(path) {
        Messages m;
        uei *u = without_gil(m, [&] { return EcatOpen(path.c_str(), "r"); });
        if (u == nullptr) raise_failure(m, "cannot open '" + path + "'");
        u_.reset(u);
        warn_if_any(m);
        if (u->scale != nullptr) scales_.assign(u->scale, u->scale + u->size.t);
    }

    uei &record() {
        if (!u_) raise_error("the image file '" + path_ + "' is closed", ECAT_ERROR_ARGUMENT);
        return *u_;
    }

    void close() {
        py::gil_scoped_release release;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        u_.reset();
    }
    bool closed() const { return !u_; }

    // The library fills the array numpy allocated, or the caller's: no copy,
    // no second block.
    py::array read_float(int v, const py::object &out) {
        py::array_t<float> a = destination<float>(out, volume_shape(record()));
        float *dst = a.mutable_data();
        const std::size_t n = static_cast<std::size_t>(a.size());
        Messages m;
        const int ok = with_read_record(m, [&](uei &u) { return EcatReadVolumeInto_FLOAT(&u, v, dst, n); });
        if (!ok) raise_failure(m, "cannot read volume " + std::to_string(v) + " of '" + path_ + "'");
        warn_if_any(m);
        return std::move(a);
    }

    // Planes [first, first + count) of volume v as a (count, y, x) array; only
    // those planes are read from the file. The block the library hands back
    // becomes the array's own.
    py::array read_planes(int v, int first, int count) {
        const std::vector<py::ssize_t> volume = volume_shape(record());
        Messages m;
        float *data = nullptr;
        const int ok = with_read_record(m, [&](uei &u) {
            data = EcatReadPlanes_FLOAT(&u, v, first, count);
            return data != nullptr ? 1 : 0;
        });
        if (!ok)
            raise_failure(m, "cannot read planes " + std::to_string(first) + " to " +
                                 std::to_string(first + count - 1) + " of volume " + std::to_string(v) + " of '" +
                                 path_ + "'");
        py::capsule owner(data, [](void *p) { std::free(p); });
        warn_if_any(m);
        return py::array_t<float>({static_cast<py::ssize_t>(count), volume[1], volume[2]}, data, owner);
    }

    py::tuple read_s16(int v, const py::object &out) {
        py::array_t<short> a = destination<short>(out, volume_shape(record()));
        short *dst = a.mutable_data();
        const std::size_t n = static_cast<std::size_t>(a.size());
        Messages m;
        float scale = 1.0f;
        const int ok = with_read_record(m, [&](uei &u) {
            const int read = EcatReadVolumeInto_S16(&u, v, dst, n);
            if (read) scale = u.scale[u.sortlist[v]];
            return read;
        });
        if (!ok) raise_failure(m, "cannot read volume " + std::to_string(v) + " of '" + path_ + "'");
        warn_if_any(m);
        return py::make_tuple(std::move(a), scale);
    }

    // All volumes in time order as one (t, z, y, x) array, each read in place.
    py::array read_all() {
        std::vector<py::ssize_t> shape = volume_shape(record());
        const int t = record().size.t;
        shape.insert(shape.begin(), t);
        py::array_t<float> all = pooled_array<float>(shape);
        const std::size_t n = static_cast<std::size_t>(shape[1]) * shape[2] * shape[3];
        float *dst = all.mutable_data();
        Messages m;
        const int failed = with_read_record(m, [&](uei &u) {
            for (int v = 0; v < t; ++v)
                if (!EcatReadVolumeInto_FLOAT(&u, v, dst + n * v, n)) return v;
            return -1;
        });
        if (failed >= 0) raise_failure(m, "cannot read volume " + std::to_string(failed) + " of '" + path_ + "'");
        warn_if_any(m);
        return std::move(all);
    }

    // Per volume in time order: frame (or gate) number, start and duration in
    // ms, scale as the file gave it.
    py::dict volumes() {
        uei &u = record();
        std::vector<int> number, start, duration;
        std::vector<float> scale;
        for (int v = 0; v < u.size.t; ++v) {
            const int i = u.sortlist[v];
            number.push_back(u.rawlist[i]);
            start.push_back(u.time.start[i]);
            duration.push_back(u.time.duration[i]);
            scale.push_back(scales_.empty() ? 1.0f : scales_[i]);
        }
        py::dict d;
        d["number"] = number;
        d["start_ms"] = start;
        d["duration_ms"] = duration;
        d["scale"] = scale;
        return d;
    }

    const std::string &path() const { return path_; }

  private:
    static std::vector<py::ssize_t> volume_shape(const uei &u) { return {u.size.z, u.size.y, u.size.x}; }

    // A new array, or the caller's when it can take the volume as it is.
    template <class T>
    static py::array_t<T> destination(const py::object &out, const std::vector<py::ssize_t> &shape) {
        if (out.is_none()) return pooled_array<T>(shape);
        if (!py::isinstance<py::array>(out)) throw py::type_error("out must be a numpy array");
        auto a = py::reinterpret_borrow<py::array>(out);
        const bool fits = a.dtype().is(py::dtype::of<T>()) && (a.flags() & py::array::c_style) && a.writeable() &&
                          a.ndim() == 3 && a.shape(0) == shape[0] && a.shape(1) == shape[1] && a.shape(2) == shape[2];
        if (!fits)
            throw py::value_error("out must be a writeable C-contiguous " + std::string(py::str(py::dtype::of<T>())) +
                                  " array of shape (" + std::to_string(shape[0]) + ", " + std::to_string(shape[1]) +
                                  ", " + std::to_string(shape[2]) + ")");
        return py::reinterpret_borrow<py::array_t<T>>(a);
    }

    // Runs read(record) without the GIL on a private copy of the record:
    // the readers write a volume's scale (the float reader sets it to 1 and
    // renames a label map's unit) and the 16-bit reader trusts what it finds
    // there, so each read starts from the record as the file gave it, and
    // reads of one file on several threads do not meet. Everything else the
    // copy points to is only read. close() waits for running reads.
    template <class F>
    std::invoke_result_t<F &, uei &> with_read_record(Messages &m, F &&read) {
        bool was_closed = false;
        auto result = without_gil(m, [&] {
            std::shared_lock<std::shared_mutex> lock(mutex_);
            uei copy{};
            std::vector<float> scales = scales_;
            if (u_) {
                copy = *u_;
                copy.scale = scales.empty() ? nullptr : scales.data();
            } else {
                was_closed = true;
            }
            return was_closed ? std::invoke_result_t<F &, uei &>{} : read(copy);
        });
        if (was_closed) raise_error("the image file '" + path_ + "' is closed", ECAT_ERROR_ARGUMENT);
        return result;
    }

    std::string path_;
    UeiPtr u_;
    std::vector<float> scales_;
    std::shared_mutex mutex_;
};

// A PetVolume (.v) or projection (.p) file written volume by volume with the
// description and headers of a file that was read.
class ImageWriter {
  public:
    ImageWriter(const std::string &path, ImageFile &source, bool calibrated) : path_(path) {
        uei &src = source.record();
        Messages m;
        uei *u = without_gil(m, [&] {
            uei *w = EcatOpen(path.c_str(), "w");
            if (w != nullptr) EcatUeiCopy(&src, w);
            return w;
        });
        if (u == nullptr) raise_failure(m, "cannot create '" + path + "'");
        u->calibrated = calibrated ? 1 : 0;
        u_.reset(u);
    }

    void write_float(int v, py::array_t<float, py::array::c_style | py::array::forcecast> data) {
        uei &u = record();
        check_volume(u, v, data);
        // The writer converts the calibration in the array it is given; the
        // caller's array stays as it was.
        std::vector<float> copy(data.data(), data.data() + data.size());
        Messages m;
        const int ok = without_gil(m, [&] { return EcatWriteVolume_FLOAT(&u, copy.data(), v); });
        if (!ok) raise_failure(m, "cannot write volume " + std::to_string(v) + " to '" + path_ + "'");
        warn_if_any(m);
    }

    void write_s16(int v, py::array_t<short, py::array::c_style> data, float scale) {
        uei &u = record();
        check_volume(u, v, data);
        u.scale[u.sortlist[v]] = scale;
        Messages m;
        const int ok = without_gil(m, [&] { return EcatWriteVolume_S16(&u, data.data(), v); });
        if (!ok) raise_failure(m, "cannot write volume " + std::to_string(v) + " to '" + path_ + "'");
        warn_if_any(m);
    }

    void close() {
        if (!u_) return;
        Messages m;
        uei *u = u_.release();
        const int ok = without_gil(m, [&] { return EcatClose(u); });
        if (!ok) raise_failure(m, "cannot finish '" + path_ + "'");
        warn_if_any(m);
    }

    py::tuple shape() {
        uei &u = record();
        return py::make_tuple(u.size.t, u.size.z, u.size.y, u.size.x);
    }

  private:
    uei &record() {
        if (!u_) raise_error("the image file '" + path_ + "' is closed", ECAT_ERROR_ARGUMENT);
        return *u_;
    }

    void check_volume(const uei &u, int v, const py::array &data) {
        if (v < 0 || v >= u.size.t)
            throw py::index_error("volume " + std::to_string(v) + " is outside 0.." + std::to_string(u.size.t - 1));
        if (data.ndim() != 3 || data.shape(0) != u.size.z || data.shape(1) != u.size.y || data.shape(2) != u.size.x)
            throw py::value_error("a volume of '" + path_ + "' has shape (" + std::to_string(u.size.z) + ", " +
                                  std::to_string(u.size.y) + ", " + std::to_string(u.size.x) + ")");
    }

    std::string path_;
    UeiPtr u_;
};

}  // namespace

void bind_images(py::module_ &m) {
    py::class_<ImageFile>(m, "ImageFile")
        .def(py::init<const std::string &>())
        .def("read_float", &ImageFile::read_float, py::arg("v"), py::arg("out") = py::none())
        .def("read_planes", &ImageFile::read_planes, py::arg("v"), py::arg("first"), py::arg("count"))
        .def("read_s16", &ImageFile::read_s16, py::arg("v"), py::arg("out") = py::none())
        .def("read_all", &ImageFile::read_all)
        .def("volumes", &ImageFile::volumes)
        .def("close", &ImageFile::close)
        .def_property_readonly("closed", &ImageFile::closed)
        .def_property_readonly("path", &ImageFile::path)
        .def("description", [](ImageFile &f) {
            uei &u = f.record();
            py::dict d;
            d["shape"] = py::make_tuple(u.size.t, u.size.z, u.size.y, u.size.x);
            d["voxel_size"] = py::make_tuple(u.voxelsize.x, u.voxelsize.y, u.voxelsize.z);
            d["gated"] = u.gated != 0;
            d["type"] = u.type;
            d["unit"] = latin1_str(u.unit, strnlen(u.unit, sizeof u.unit));
            d["calibration_factor"] = u.calibration_factor;
            d["radiopharmaceutical"] = latin1_str(u.radiopharmaceutical,
                                                  strnlen(u.radiopharmaceutical, sizeof u.radiopharmaceutical));
            d["isotope_halflife"] = u.isotope_halflife;
            d["proc_names"] = u.proc_names ? latin1_str(u.proc_names, std::strlen(u.proc_names)) : latin1_str("", 0);
            d["proc_code"] = u.proc_code;
            d["data_kind"] = latin1_str(u.data_kind, strnlen(u.data_kind, sizeof u.data_kind));
            d["scan_start_time"] = u.scan_start_time;
            return d;
        });

    py::class_<ImageWriter>(m, "ImageWriter")
        .def(py::init<const std::string &, ImageFile &, bool>())
        .def("write_float", &ImageWriter::write_float)
        .def("write_s16", &ImageWriter::write_s16)
        .def("close", &ImageWriter::close)
        .def_property_readonly("shape", &ImageWriter::shape);
}

}  // namespace ecatio_py
