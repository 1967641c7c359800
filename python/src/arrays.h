// numpy arrays over blocks the library allocated: the array owns the block
// and frees it, so no copy is made.
#pragma once

#include <pybind11/numpy.h>

#include <cstdlib>
#include <vector>

namespace ecatio_py {

namespace py = pybind11;

template <class T>
py::array owning_array(T *block, const std::vector<py::ssize_t> &shape) {
    py::capsule owner(block, [](void *p) { std::free(p); });
    return py::array_t<T>(shape, block, owner);
}

}  // namespace ecatio_py
