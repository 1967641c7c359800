// The compiled half of the ecatio package; the Python half (ecatio/*.py)
// gives it its public shape.
#include <pybind11/pybind11.h>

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
    ecat_error = PyErr_NewExceptionWithDoc(
        "ecatio.EcatError", "A libecatio call failed; the text is the library's message.", PyExc_OSError, nullptr);
    ecat_warning = PyErr_NewExceptionWithDoc(
        "ecatio.EcatWarning", "A libecatio call succeeded with a message worth reading.", PyExc_UserWarning, nullptr);
    if (ecat_error == nullptr || ecat_warning == nullptr) throw py::error_already_set();
    m.attr("EcatError") = py::handle(ecat_error);
    m.attr("EcatWarning") = py::handle(ecat_warning);
    bind_images(m);
    bind_projections(m);
    bind_nifti_writer(m);
}
