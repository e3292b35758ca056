// The parts of the module `kiv`, one per area, and what they share.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kiv::python {

namespace py = pybind11;

void bind_scenario(py::module_& module);
void bind_run(py::module_& module);
void bind_sweep(py::module_& module);
void bind_lab(py::module_& module);
void bind_ensemble(py::module_& module);

// A `threads=` argument: None for the CPUs this process may use (as kiv-run), else a whole
// number from 1 to 1024; ValueError otherwise.
int threads_of(py::handle threads);

// A NumPy array holding a copy of `values`.
template <typename T>
py::array_t<T> to_array(const std::vector<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// The dict of a JSON text, as Python's json module reads it (the same doubles: the text holds
// every number in its shortest exact form).
py::object json_to_python(const std::string& text);

}  // namespace kiv::python
