// kiv.run: one run of the model, its rows as NumPy arrays and its summary.
#include <algorithm>
#include <memory>

#include "analysis/results_table.h"
#include "analysis/scenario.h"
#include "analysis/summary.h"
#include "analysis/sweep.h"
#include "bindings.h"
#include "engine/simulation.h"
#include "model/numbers.h"
#include "settings.h"

namespace kiv::python {

namespace {

// What a run leaves beside its results table: the intervention in force in each step and the
// kernel it was made with.
class StepSink final : public RunSink {
public:
    // Sizes on_flag to one entry per row, n_steps + 1 (101 for 100 steps), all 0 so that a row
    // never reported reads as no intervention. It copies the n + 1 kernel values that run from age
    // 0 to age n·d_age.
    bool begin(const ModelState& state, InterventionMode, const RunSetup& setup) override {
        on_flag.assign(static_cast<std::size_t>(state.params.n_steps) + 1, 0);
        kernel.assign(setup.kernel, setup.kernel + setup.n + 1);
        return true;
    }
    void step(const StepReport& report) override {
        // The row is picked by report.j, so each step's report overwrites only its own entry.
        on_flag[static_cast<std::size_t>(report.j)] = report.on_flag;
    }
    void end(RunResult, bool) override {}

    std::vector<std::int32_t> on_flag;
    std::vector<double> kernel;
};

// What kiv.Run holds: everything is copied out of the thread's reused model state, so a later run
// on the same thread cannot change a Run already returned.
struct Run {
    Scenario scenario;  // normalised: repeats the run
    RunResult result = RunResult::Complete;
    std::string reason;
    py::array_t<double> t, S, I, R, daily, kernel;
    py::array_t<std::int32_t> on_flag;
    // This is only the value before a run; run() always replaces it with the run's own d_age.
    double d_age = 0.25;
    // What the JSON summary is made of, kept so that it is written only when asked for.
    analysis::RunSummary figures;
    // params and derived are kept so that summary_json can load them back into the thread's state,
    // which later runs may have overwritten by then.
    ModelParameters params;
    DerivedValues derived;
    py::object summary;  // the dict of summary_json(), read when first asked for

    bool ok() const { return result == RunResult::Complete; }

    std::string summary_json() const;

    // Writes one line per row with five columns (t, S, I, R, daily), each number in shortest().
    // The values come from the arrays kept on the Run and not from the model state.
    std::string to_csv() const {
        std::string text = analysis::results_csv_header;
        const auto n = t.size();
        const double* columns[] = {t.data(), S.data(), I.data(), R.data(), daily.data()};
        for (py::ssize_t j = 0; j < n; ++j) {
            for (int c = 0; c < 5; ++c) {
                if (c > 0) text += ',';
                text += shortest(columns[c][j]);
            }
            text += '\n';
        }
        return text;
    }
};

// One model per thread, reused from run to run as kiv-run's sweep workers do: a state is about
// 1.3 MB.
ModelState& thread_state() {
    // The state is allocated on a thread's first call and reused by every later run and summary on
    // that thread until the thread ends.
    thread_local std::unique_ptr<ModelState> state = std::make_unique<ModelState>();
    return *state;
}

std::string Run::summary_json() const {
    // A failed run has no figures, so the summary is the empty string.
    if (!ok()) return {};
    ModelState& state = thread_state();
    // The state's params and derived values are restored before analysis::summary_json reads them,
    // because the state may hold another run's values by now.
    state.params = params;
    state.derived = derived;
    return analysis::summary_json(figures, state, scenario.mode);
}

// Builds and checks the scenario, runs it into the thread's state with two sinks, then copies the
// rows, flags and kernel into NumPy arrays.
Run run(const py::object& base, const py::dict& overrides) {
    Run out;
    out.scenario = scenario_with(base, overrides);
    // Normalising before the run makes the stored scenario exactly the one that ran, so that
    // kiv.run(r.scenario) repeats it.
    analysis::normalise(out.scenario);
    StepSink steps;
    analysis::SummarySink figures;
    ModelState& state = thread_state();
    {
        // The GIL is released only around the model run and the summary or failure text. The sinks
        // and the state used here are not Python objects.
        py::gil_scoped_release unlocked;
        out.result = analysis::run_scenario(out.scenario, state, {&steps, &figures});
        if (out.ok()) {
            out.figures = figures.summary();
        } else {
            out.reason = run_failure_reason(state, out.scenario.mode, out.result);
        }
    }
    // n_steps is clamped to 0..max_steps before it sizes the arrays; n_steps 200 gives 201 rows,
    // the row at time 0 included.
    const int n = std::clamp(state.params.n_steps, 0, max_steps);
    const py::ssize_t rows = n + 1;
    out.t = py::array_t<double>(rows);
    out.S = py::array_t<double>(rows);
    out.I = py::array_t<double>(rows);
    out.R = py::array_t<double>(rows);
    out.daily = py::array_t<double>(rows);
    double* t = out.t.mutable_data();
    double* S = out.S.mutable_data();
    double* I = out.I.mutable_data();
    double* R = out.R.mutable_data();
    double* daily = out.daily.mutable_data();
    for (int j = 0; j <= n; ++j) {
        const ResultRow& row = state.results.rows[j];
        // Time is computed as j·dt rather than summed step by step, so it does not drift: with dt
        // 0.25, row 3 is 0.75.
        t[j] = j * state.params.dt;
        S[j] = row.S;
        I[j] = row.I;
        R[j] = row.R;
        daily[j] = row.B;
    }
    // Makes on_flag exactly one entry per row. It fills with 0 when begin never ran, and it cuts
    // off entries beyond the clamped row count.
    steps.on_flag.resize(static_cast<std::size_t>(rows), 0);
    out.on_flag = to_array(steps.on_flag);
    // The kernel stays empty when the run never reached begin().
    out.kernel = to_array(steps.kernel);
    out.d_age = state.params.d_age;
    out.params = state.params;
    out.derived = state.derived;
    return out;
}

}  // namespace

void bind_run(py::module_& m) {
    py::class_<Run> cls(m, "Run", R"doc(
A run of KiV: one row per step, as kiv-run --csv writes them (the same doubles), and the
summary of kiv-run --summary-format json.

A run that could not be made has ok False, its status and reason; the rows it did not reach
hold NaN.)doc");
    cls.def_readonly("t", &Run::t, "Time of each row, j * dt (days).");
    cls.def_readonly("S", &Run::S, "Susceptible persons per 100,000.");
    cls.def_readonly("I", &Run::I, "Infectious persons per 100,000.");
    cls.def_readonly("R", &Run::R, "Recovered (removed) persons per 100,000.");
    cls.def_readonly("daily", &Run::daily,
                     "New infections per day (kiv-run's daily_infected column).");
    cls.def_readonly("on_flag", &Run::on_flag,
                     "The intervention in force during each step: 0 none, 1..5 the one-time "
                     "window, 9 the intermittent intervention.");
    cls.def_readonly("kernel", &Run::kernel,
                     "The kernel p(a) the run was made with, on ages a = 0, d_age, 2 d_age, ...");
    cls.def_readonly("d_age", &Run::d_age, "The kernel's age step (days).");
    cls.def_readonly("scenario", &Run::scenario,
                     "The normalised scenario of the run: kiv.run(r.scenario) repeats it.");
    cls.def_property_readonly("ok", &Run::ok, "True for a complete run.");
    cls.def_property_readonly(
        "status", [](const Run& r) { return std::string(analysis::result_name(r.result)); },
        "\"complete\", or why the run stopped: \"no_kernel\", \"not_converged\", ... (the result "
        "column of a sweep).");
    cls.def_readonly(
        "reason", &Run::reason,
        "Why the run could not be made, as kiv-run says it; empty for a complete run.");
    cls.def_property_readonly(
        "summary",
        [](Run& r) -> py::object {
            // A failed run has no summary.
            if (!r.ok()) return py::none();
            // The dict is parsed from the JSON once, on the first access, and the same object is
            // returned afterwards.
            if (!r.summary) r.summary = json_to_python(r.summary_json());
            return r.summary;
        },
        "The summary as a dict with the keys of kiv-run --summary-format json; None for a run "
        "that could not be made.");
    cls.def_property_readonly(
        "summary_json", &Run::summary_json,
        "The summary as kiv-run --summary-format json writes it; empty for a failed run.");
    cls.def("to_csv", &Run::to_csv, "The results table as kiv-run --csv writes it.");
    // The length is the number of rows, n_steps + 1.
    cls.def("__len__", [](const Run& r) { return r.t.size(); });
    cls.def("__repr__", [](const Run& r) {
        return "<kiv.Run " + std::string(analysis::result_name(r.result)) + ", " +
               std::to_string(r.t.size()) + " rows>";
    });

    // Both arguments are required. `overrides` is a dict of settings that scenario_with applies
    // over `scenario`.
    m.def("_run", &run, py::arg("scenario"), py::arg("overrides"));
}

}  // namespace kiv::python
