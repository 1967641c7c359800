// The ecat tool's NIfTI writer for the package: the same header, layout and
// parallel gzip, so a file the package saves is byte for byte the tool's.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <memory>
#include <string>

#include "library_call.h"

#if ECATIO_PY_HAVE_NIFTI
#include "cli.h"
#include "nifti_output.h"
#endif

namespace ecatio_py {

#if ECATIO_PY_HAVE_NIFTI

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Writes a NIfTI file one frame at a time: the constructor creates the writer, write_frame takes
// exactly the declared number of frames, and finish completes the file. A null writer_ marks the
// end of that sequence, whether by finish, abandon or a failed call. Calls into the writer go
// through run, which handles the GIL and errors.
class NiftiFile {
  public:
    // The first three sizes give the values in a frame and the fourth the number of frames: {128,
    // 128, 63, 5} means 5 frames of 1032192 values. The cast on size[0] makes the whole product
    // std::size_t rather than int.
    NiftiFile(const std::string &path, const std::string &shown_as, std::array<int, 4> size, std::array<float, 3> voxel,
              float dt, float toffset, FloatArray affine, const std::string &description, int threads, int level)
        : frame_values_(static_cast<std::size_t>(size[0]) * size[1] * size[2]), frames_(size[3]) {
        if (affine.ndim() != 2 || affine.shape(0) != 4 || affine.shape(1) != 4)
            throw py::value_error("the affine must be 4 x 4");
        ecat_tool::NiftiGeometry g{size[0],  size[1], size[2], size[3], voxel[0],   voxel[1],
                                   voxel[2], dt,      toffset, {},      description};
        // unchecked skips bounds checks, so the 4 x 4 test has to come first.
        auto a = affine.unchecked<2>();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) g.affine[r][c] = a(r, c);
        const ecat_tool::GzipSettings gzip{threads, level};
        run([&] { writer_.reset(new ecat_tool::NiftiWriter(path, shown_as, g, gzip)); });
    }

    // FloatArray has already converted other dtypes and layouts to contiguous C-ordered floats.
    // Only the count of values is compared, not the shape.
    void write_frame(FloatArray frame) {
        if (!writer_) throw py::value_error("the file is finished");
        if (static_cast<std::size_t>(frame.size()) != frame_values_)
            throw py::value_error("a frame has " + std::to_string(frame_values_) + " values, not " +
                                  std::to_string(frame.size()));
        if (written_ == frames_) throw py::value_error("every frame is written");
        const float *data = frame.data();
        run([&] { writer_->write_frame(data); });
        // Reached only on success, since run throws on failure.
        ++written_;
    }

    // A second call does nothing. With frames still due it raises but keeps the writer, so the
    // rest can still be written.
    void finish() {
        if (!writer_) return;
        if (written_ != frames_)
            throw py::value_error(std::to_string(written_) + " of " + std::to_string(frames_) + " frames written");
        run([&] { writer_->finish(); });
        writer_.reset();
    }

    // Drops an unfinished file's writer (its threads, its descriptor).
    void abandon() { writer_.reset(); }

  private:
    // Runs f without the GIL; the writer's failure becomes OSError.
    template <class F>
    void run(F &&f) {
        // Carries the message out of the inner block, because the Python error may only be set
        // once the GIL is held again.
        std::string failure;
        {
            py::gil_scoped_release release;
            try {
                std::forward<F>(f)();
            } catch (const ecat_tool::ToolError &e) {
                failure = e.what();
            }
        }
        if (!failure.empty()) {
            writer_.reset();
            PyErr_SetString(PyExc_OSError, failure.c_str());
            throw py::error_already_set();
        }
    }

    std::unique_ptr<ecat_tool::NiftiWriter> writer_;
    std::size_t frame_values_;
    int frames_, written_ = 0;
};

}  // namespace

void bind_nifti_writer(py::module_ &m) {
    py::class_<NiftiFile>(m, "NiftiFile")
        .def(py::init<const std::string &, const std::string &, std::array<int, 4>, std::array<float, 3>, float, float,
                      FloatArray, const std::string &, int, int>(),
             py::arg("path"), py::arg("shown_as"), py::arg("size"), py::arg("voxel"), py::arg("dt"), py::arg("toffset"),
             py::arg("affine"), py::arg("description"), py::arg("threads"), py::arg("level"))
        .def("write_frame", &NiftiFile::write_frame)
        .def("finish", &NiftiFile::finish)
        .def("abandon", &NiftiFile::abandon);
    m.attr("nifti_default_level") = ecat_tool::gzip_default_level;
}

#else

// Keeps the binding call valid in a build without NIfTI; the module then gets neither NiftiFile
// nor nifti_default_level.
void bind_nifti_writer(py::module_ &) {}

#endif

}  // namespace ecatio_py
