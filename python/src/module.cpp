// The compiled half of the ecatio package; the Python half (ecatio/*.py)
// gives it its public shape.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "library_call.h"

namespace ecatio_py {

PyObject *ecat_error = nullptr;
PyObject *ecat_warning = nullptr;

void bind_images(py::module_ &m);
void bind_projections(py::module_ &m);
void bind_nifti_writer(py::module_ &m);

}  // namespace ecatio_py

PYBIND11_MODULE(_ecatio, m) {
    using namespace ecatio_py;
    m.doc() = "libecatio bindings; use the ecatio package";
    // A failure of the library is about a file (missing, damaged, not
    // writable), which is what OSError stands for in Python.
    // code is the class's ECAT_ERROR_OTHER until a raise gives its own.
    py::dict error_attributes;
    error_attributes["code"] = static_cast<int>(ECAT_ERROR_OTHER);
    ecat_error = PyErr_NewExceptionWithDoc(
        "ecatio.EcatError", "A libecatio call failed; the text is the library's message, code its ecatio.ErrorCode.",
        PyExc_OSError, error_attributes.ptr());
    ecat_warning = PyErr_NewExceptionWithDoc(
        "ecatio.EcatWarning", "A libecatio call succeeded with a message worth reading.", PyExc_UserWarning, nullptr);
    if (ecat_error == nullptr || ecat_warning == nullptr) throw py::error_already_set();
    m.attr("EcatError") = py::handle(ecat_error);
    m.attr("EcatWarning") = py::handle(ecat_warning);
    // The header this extension was built with; library_version() is the
    // library's that runs.
    m.attr("__version__") = ECATIO_VERSION;
    m.def("library_version", [] { return std::string(EcatLibraryVersion()); });
    // The codes EcatError.code takes, by name (ecatio.ErrorCode).
    py::dict codes;
    const std::pair<const char *, ecat_error_code> named[] = {
        {"OK", ECAT_OK},
        {"ARGUMENT", ECAT_ERROR_ARGUMENT},
        {"OPEN", ECAT_ERROR_OPEN},
        {"NOT_ECAT", ECAT_ERROR_NOT_ECAT},
        {"UNSUPPORTED", ECAT_ERROR_UNSUPPORTED},
        {"DAMAGED", ECAT_ERROR_DAMAGED},
        {"WRITE", ECAT_ERROR_WRITE},
        {"MEMORY", ECAT_ERROR_MEMORY},
        {"OTHER", ECAT_ERROR_OTHER},
    };
    for (const auto &n : named) codes[n.first] = static_cast<int>(n.second);
    m.attr("error_codes") = codes;
    bind_images(m);
    bind_projections(m);
    bind_nifti_writer(m);
}
