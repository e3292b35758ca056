// The module kiv._kiv, which the package kiv re-exports: KiV's analysis layer for Python.
#include "bindings.h"
#include "kiv/version.h"

namespace kiv::python {

py::object json_to_python(const std::string& text) {
    static py::object* loads =
        new py::object(py::module_::import("json").attr("loads"));  // kept for the process
    return (*loads)(text);
}

}  // namespace kiv::python

PYBIND11_MODULE(_kiv, m) {
    m.doc() = "KiV's epidemic model and its analysis: runs, sweeps, R(t) and fits.";
    m.attr("__version__") = KIV_VERSION;
    kiv::python::bind_scenario(m);
    kiv::python::bind_run(m);
    kiv::python::bind_sweep(m);
    kiv::python::bind_lab(m);
    kiv::python::bind_ensemble(m);
}
