// kiv.sweep: every combination of a few ranges, run on kiv-run's threads, as columns.
#include <Python.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "analysis/summary.h"
#include "analysis/sweep.h"
#include "bindings.h"
#include "model/numbers.h"
#include "settings.h"

namespace kiv::python {

namespace {

using analysis::SweepRow;

// What kiv.Sweep holds: the plan and the rows received from run_sweep, plus a column dict built
// lazily from them.
struct Sweep {
    analysis::SweepPlan plan;
    std::vector<SweepRow> rows;
    py::object columns;  // the dict, made when first asked for

    std::string to_csv() const {
        // Only a plan with writes_header (the first shard) puts the header in front of the rows.
        std::string text = plan.writes_header ? analysis::sweep_csv_header(plan) : std::string();
        for (const SweepRow& row : rows) text += analysis::sweep_csv_row(row);
        return text;
    }

    std::size_t failed() const {
        // Counts every row whose result is anything but Complete.
        return static_cast<std::size_t>(
            std::count_if(rows.begin(), rows.end(),
                          [](const SweepRow& r) { return r.result != RunResult::Complete; }));
    }

    // Columns in the order of the table: the axes, result, the summary figures. The figures
    // are read back from the table's own text, so that they are its numbers and names; a run
    // that could not be made has NaN in them.
    py::dict make_columns() const {
        py::dict out;
        const std::size_t n = rows.size();
        // There is one float column per axis, holding each row's value on that axis, named as the
        // axis is named.
        for (std::size_t a = 0; a < plan.axes.size(); ++a) {
            py::array_t<double> values(static_cast<py::ssize_t>(n));
            double* v = values.mutable_data();
            for (std::size_t i = 0; i < n; ++i) v[i] = rows[i].values[a];
            out[py::str(plan.axes[a].name())] = values;
        }
        py::list results;
        for (const SweepRow& row : rows) results.append(analysis::result_name(row.result));
        // The result names are gathered in a Python list and turned into a NumPy str array.
        out["result"] = py::module_::import("numpy").attr("array")(results, "str");

        std::vector<std::string> names;
        const std::string header = analysis::summary_csv_header();
        // Splits the header at its commas. The test start <= size keeps the last field: "a,b"
        // gives "a" then "b", and a trailing comma gives a final empty name.
        for (std::size_t start = 0; start <= header.size();) {
            std::size_t comma = header.find(',', start);
            if (comma == std::string::npos) comma = header.size();
            names.push_back(header.substr(start, comma - start));
            start = comma + 1;
        }
        std::vector<py::array_t<double>> figures;
        std::vector<double*> data;
        for (std::size_t f = 0; f < names.size(); ++f) {
            // One array per figure name is allocated, and its data pointer is kept so the loop
            // below can fill it.
            figures.emplace_back(static_cast<py::ssize_t>(n));
            data.push_back(figures.back().mutable_data());
        }
        for (std::size_t i = 0; i < n; ++i) {
            const bool complete = rows[i].result == RunResult::Complete;
            // A complete row's figures are written with the table's own formatting and parsed back
            // field by field, in header order.
            const std::string line =
                complete ? analysis::summary_csv_values(rows[i].summary) : std::string();
            std::size_t start = 0;
            for (std::size_t f = 0; f < names.size(); ++f) {
                if (!complete) {
                    data[f][i] = std::nan("");
                    continue;
                }
                std::size_t comma = line.find(',', start);
                if (comma == std::string::npos) comma = line.size();
                const std::optional<double> v =
                    parse_number(std::string_view(line).substr(start, comma - start));
                // A field that does not parse as a number becomes NaN, as do all the fields of a
                // row that failed.
                data[f][i] = v ? *v : std::nan("");
                start = comma + 1;
            }
        }
        // The figure columns are added after the axes and result, so the dict keeps the table's
        // column order.
        for (std::size_t f = 0; f < names.size(); ++f) out[py::str(names[f])] = figures[f];
        return out;
    }
};

// An axis as kiv-run's --sweep reads it, from "FROM:TO:STEP" or (FROM, TO, STEP).
std::string axis_text(const std::string& name, py::handle range) {
    // A string range is passed through as it stands: "R_0" with "2:4:0.5" gives "R_0=2:4:0.5".
    if (py::isinstance<py::str>(range)) return name + "=" + range.cast<std::string>();
    if (!py::isinstance<py::sequence>(range) || py::len(range) != 3) {
        throw py::value_error(name + ": expected (FROM, TO, STEP) or \"FROM:TO:STEP\"");
    }
    const py::sequence parts = py::reinterpret_borrow<py::sequence>(range);
    std::string text = name + "=";
    for (int i = 0; i < 3; ++i) {
        const py::handle part = parts[i];
        // bool is refused although it is an int, as are non-numbers and text.
        if (PyBool_Check(part.ptr()) || !PyNumber_Check(part.ptr()) ||
            PyUnicode_Check(part.ptr())) {
            throw py::value_error(name + ": expected (FROM, TO, STEP) or \"FROM:TO:STEP\"");
        }
        // Python writes a float in its shortest exact form, as kiv-run reads it back.
        if (i > 0) text += ':';
        // Each number is converted to float first, so (0, 1, 0.1) becomes "0.0:1.0:0.1".
        text += py::repr(py::float_(py::reinterpret_borrow<py::object>(part))).cast<std::string>();
    }
    return text;
}

analysis::Shard shard_of(py::handle shard) {
    // None means no shard, given by the default Shard.
    if (shard.is_none()) return {};
    auto whole = [](py::handle v) -> std::uint64_t {
        // Each number of a tuple must be a real int of at least 1. These empty errors only leave
        // the try block.
        if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) throw py::value_error("");
        const long long k = v.cast<long long>();
        if (k < 1) throw py::value_error("");
        return static_cast<std::uint64_t>(k);
    };
    try {
        if (py::isinstance<py::str>(shard)) {
            analysis::Shard parsed;
            // parse_shard reports a failure as a true result, which is turned into the common
            // message.
            if (analysis::parse_shard(shard.cast<std::string>(), parsed)) throw py::value_error("");
            return parsed;
        }
        if (py::isinstance<py::tuple>(shard) && py::len(shard) == 2) {
            const py::tuple kn = py::reinterpret_borrow<py::tuple>(shard);
            return {whole(kn[0]), whole(kn[1])};
        }
    } catch (const py::value_error&) {
    }
    throw py::value_error(
        "shard " + py::repr(shard).cast<std::string>() +
        ": expected (K, N) or \"K/N\" with whole numbers 1 ≤ K ≤ N (e.g. (3, 8))");
}

Sweep sweep(const py::object& base, const py::dict& axes, const py::object& shard,
            const py::object& threads) {
    // Only the base is checked here; None gives KiV's defaults. The axes' values are applied per
    // run by run_sweep.
    const Scenario scenario = scenario_with(base, py::dict());
    std::vector<analysis::SweepAxis> parsed;
    // Axes are parsed in dict order, and the first one varies slowest.
    for (auto [name, range] : axes) {
        analysis::SweepAxis axis;
        if (auto error = analysis::SweepAxis::parse(axis_text(py::str(name), range), axis)) {
            throw py::value_error(*error);
        }
        parsed.push_back(axis);
    }
    Sweep out;
    if (auto error = analysis::plan_sweep(std::move(parsed), shard_of(shard), out.plan)) {
        throw py::value_error(*error);
    }
    // The thread count is checked before any run starts.
    const int workers = threads_of(threads);
    // Reserves room for this shard's runs, last − first.
    out.rows.reserve(out.plan.last - out.plan.first);
    std::atomic<bool> stop{false};
    // interrupted is set only by watch, and it is read after the GIL is taken back.
    bool interrupted = false;
    {
        py::gil_scoped_release unlocked;
        // About ten times a second: a signal (Ctrl-C) stops the sweep.
        auto watch = [&](std::uint64_t, std::uint64_t) {
            // PyErr_CheckSignals needs the GIL, so watch takes it briefly while the workers keep
            // running.
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                // Setting stop asks run_sweep to end early through the flag passed to it.
                stop = true;
            }
        };
        analysis::run_sweep(
            scenario, out.plan, workers, [&](const SweepRow& row) { out.rows.push_back(row); },
            watch, &stop);
    }
    // Re-raises the exception that PyErr_CheckSignals left set, such as KeyboardInterrupt. The
    // rows gathered so far are discarded.
    if (interrupted) throw py::error_already_set();
    return out;
}

}  // namespace

void bind_sweep(py::module_& m) {
    py::class_<Sweep> cls(m, "Sweep", R"doc(
The table of a sweep: one row per run, the rows of kiv-run --sweep-csv. Columns are NumPy
arrays by name: the axes, result ("complete" or why the run could not be made) and the summary
figures (NaN for a run that could not be made; flags and counts as 1.0, 0.0, ...).)doc");
    cls.def_property_readonly(
        "columns",
        [](Sweep& s) -> py::object {
            // The column dict is built on first use and cached on the Sweep.
            if (!s.columns) s.columns = s.make_columns();
            return s.columns;
        },
        "The columns by name, in the order of the table.");
    cls.def(
        "__getitem__",
        [](Sweep& s, const std::string& name) -> py::object {
            // The dict is built here too if needed. A name that is not a column raises KeyError.
            if (!s.columns) s.columns = s.make_columns();
            const py::dict columns = s.columns;
            if (!columns.contains(name)) throw py::key_error(name);
            return columns[py::str(name)];
        },
        py::arg("name"), "A column by name.");
    cls.def_property_readonly(
        "index",
        [](const Sweep& s) {
            // Lists each row's index number from the full run list.
            std::vector<std::uint64_t> index;
            for (const SweepRow& row : s.rows) index.push_back(row.index);
            return to_array(index);
        },
        "Each row's number in the whole run list (the first axis varies slowest).");
    cls.def_property_readonly("failed", &Sweep::failed, "Runs that could not be made.");
    cls.def_property_readonly(
        "total", [](const Sweep& s) { return s.plan.total; },
        "Runs of the whole sweep (all shards).");
    cls.def("to_csv", &Sweep::to_csv,
            "The table as kiv-run --sweep-csv writes it (the header only in the first shard).");
    cls.def("__len__", [](const Sweep& s) { return s.rows.size(); });
    cls.def("__repr__", [](const Sweep& s) {
        return "<kiv.Sweep " + std::to_string(s.rows.size()) + " runs, " +
               std::to_string(s.failed()) + " failed>";
    });

    // shard and threads are keyword-only. An empty axes dict is passed to plan_sweep as it stands.
    m.def("sweep", &sweep, py::arg("base") = py::none(), py::arg("axes") = py::dict(),
          py::kw_only(), py::arg("shard") = py::none(), py::arg("threads") = py::none(), R"doc(
Runs every combination of the axes' values over `base` (a kiv.Scenario, or None for KiV's
defaults), each normalised as KiV's dialogs would, on `threads` threads (by default one per
processor, as kiv-run), with the GIL released.

axes: {NAME: (FROM, TO, STEP)} or {NAME: "FROM:TO:STEP"}: the exact decimal values FROM,
FROM + STEP, ... as far as TO (inclusive), the first axis varying slowest, as kiv-run --sweep
NAME=FROM:TO:STEP. shard: (K, N) or "K/N", the K-th of N consecutive slices of the runs.
Returns a kiv.Sweep; runs that could not be made are rows with their result. A bad axis or
shard raises ValueError.)doc");
}

int threads_of(py::handle threads) {
    // None means one thread per processor, as available_cpus reports it.
    if (threads.is_none()) return analysis::available_cpus();
    // Only a real int from 1 to 1024 is accepted. bool, floats and anything out of range fall
    // through to the ValueError.
    if (PyLong_Check(threads.ptr()) && !PyBool_Check(threads.ptr())) {
        const long long t = threads.cast<long long>();
        if (t >= 1 && t <= 1024) return static_cast<int>(t);
    }
    throw py::value_error("threads " + py::repr(threads).cast<std::string>() +
                          ": expected a whole number from 1 to 1024");
}

}  // namespace kiv::python
