// kiv.EnsemblePlan and kiv.Ensemble: many runs over draws of uncertain parameters, summed up as
// the quantile bands of kiv-run ensemble. A plan makes the partial summary of any range of run
// indices as the bytes kiv-run merge reads; partials merge exactly, so bands made of partials
// from other processes or machines are the same bits as those of one call.
#include <Python.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "analysis/draws.h"
#include "analysis/ensemble.h"
#include "bindings.h"
#include "settings.h"

namespace kiv::python {

namespace {

using analysis::EnsembleBands;
using analysis::EnsemblePartial;
using analysis::EnsemblePlan;
using analysis::EnsembleScenario;

// A plan and the texts it was read from, which rebuild it in another process.
struct Plan {
    // The plan itself holds the parsed draws; the two lists beside it keep what rebuilds them.
    EnsemblePlan plan;
    // Kept exactly as given, so pickling and the `vary` property return the caller's texts.
    std::vector<std::string> vary;        // "NAME=DIST" or "csv:FILE"
    // Aligned index by index with `vary`. Pickling sends this text so that unpickling never reads
    // the table file again.
    std::vector<std::string> vary_table;  // a table's text ("" for a distribution)
};

// Accepts only a Python int, refusing bool although bool is an int subclass, and refusing floats
// such as 5.0. The range test is done between Python ints, so a huge value is refused before the
// cast instead of wrapping. Otherwise ValueError names the argument, its repr and `range`.
std::uint64_t whole(py::handle value, const char* name, std::uint64_t lowest, std::uint64_t highest,
                    const std::string& range) {
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        const py::int_ v = py::reinterpret_borrow<py::int_>(value);
        if (py::int_(lowest) <= v && v <= py::int_(highest)) return v.cast<std::uint64_t>();
    }
    throw py::value_error(std::string(name) + " " + py::repr(value).cast<std::string>() +
                          ": expected a whole number from " + range);
}

// The plan of kiv-run ensemble's options: `vary` as its --vary texts; `compare` None (one
// scenario, "base"), the text of a --compare file read over `base`, or a list of (NAME,
// kiv.Scenario) pairs; the tables of csv: draws as read (or as given in `tables`).
Plan make_plan(const py::object& base, const std::vector<std::string>& vary, const py::object& runs,
               const py::object& compare, const py::object& seed, const std::string& sampling,
               const std::vector<std::string>& tables) {
    Plan out;
    const Scenario scenario = scenario_with(base, py::dict());
    // Runs are at least 1, so `runs - 1` in the later run checks never underflows.
    out.plan.runs = whole(runs, "runs", 1, analysis::max_ensemble_runs,
                          "1 to " + std::to_string(analysis::max_ensemble_runs));
    // The seed's upper end is 2^53, as the error text says.
    out.plan.seed = whole(seed, "seed", 0, 9007199254740992ULL, "0 to 2^53");
    if (sampling == "lhs") {
        out.plan.sampling = analysis::Sampling::LatinHypercube;
    } else if (sampling == "sobol") {
        out.plan.sampling = analysis::Sampling::Sobol;
    } else {
        throw py::value_error("sampling '" + sampling + "': expected \"lhs\" or \"sobol\"");
    }
    // Each --vary text becomes one spec in order; a spec's position is its coordinate in every
    // run's design point.
    for (std::size_t i = 0; i < vary.size(); ++i) {
        const std::string& text = vary[i];
        analysis::VarySpec spec;
        // A table given for index i replaces reading the file named in the text. An empty string
        // at i, or no entry at all, means parse the text as usual.
        const bool given_table = i < tables.size() && !tables[i].empty();
        if (given_table) {
            // Drops the first four characters, the "csv:" prefix, leaving the name passed along
            // with the given table text.
            if (auto error = analysis::parse_vary_table(tables[i], text.substr(4), spec)) {
                throw py::value_error("vary " + *error);
            }
            // The spec keeps the caller's original --vary text rather than one rebuilt from the
            // table.
            spec.text = text;
        } else if (auto error = analysis::parse_vary(text, spec)) {
            throw py::value_error("vary " + *error);
        }
        out.vary.push_back(text);
        // Only table draws carry text here; distributions store "" to keep the lists aligned.
        out.vary_table.push_back(spec.kind == analysis::VaryKind::Table ? spec.table_text : "");
        out.plan.vary.push_back(std::move(spec));
    }
    // With no comparison the plan has exactly one scenario, named "base".
    if (compare.is_none()) {
        out.plan.scenarios.push_back({"base", scenario});
    } else if (py::isinstance<py::str>(compare)) {
        // A --compare text is read over the base scenario and appends the scenarios it names.
        if (auto error = analysis::read_compare_text(compare.cast<std::string>(), "compare",
                                                     scenario, out.plan.scenarios)) {
            throw py::value_error(*error);
        }
    } else {
        // Each item is treated as a (NAME, scenario) pair; the second element goes through
        // scenario_with like the base.
        for (py::handle item : compare) {
            const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            EnsembleScenario s{pair[0].cast<std::string>(), scenario_with(pair[1], py::dict())};
            out.plan.scenarios.push_back(std::move(s));
        }
    }
    // The whole plan is checked only once everything has been gathered, whichever form `compare`
    // took.
    if (auto error = analysis::check_plan(out.plan)) throw py::value_error(*error);
    return out;
}

// Runs first..last−1 of the plan on `threads` threads with the GIL released; a signal (Ctrl-C)
// stops them and raises.
EnsemblePartial run_range(const Plan& p, std::uint64_t first, std::uint64_t last, int threads) {
    // Shared with the worker threads; setting it asks run_ensemble_range to stop.
    std::atomic<bool> stop{false};
    // Written only inside `watch`, which holds the GIL, and read after the release scope has
    // ended.
    bool interrupted = false;
    EnsemblePartial partial;
    {
        // The runs go on without the GIL, so other Python threads keep working meanwhile.
        py::gil_scoped_release unlocked;
        // Progress callback: it takes the GIL back just long enough to check for signals. A
        // handler that raises leaves its Python error set, and stop tells the workers to finish
        // early.
        auto watch = [&](std::uint64_t, std::uint64_t) {
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                stop = true;
            }
        };
        // On a stop the partial covers only some runs; it is discarded below by raising.
        partial = analysis::run_ensemble_range(p.plan, first, last, threads, watch, &stop);
    }
    // Thrown only after the release scope has ended, so the GIL is held again. It carries the
    // error that PyErr_CheckSignals left set, such as KeyboardInterrupt.
    if (interrupted) throw py::error_already_set();
    return partial;
}

struct Ensemble {
    EnsemblePartial partial;
    EnsembleBands bands;
    // Returned as the same object that was passed in, so Ensemble.plan is the caller's plan.
    py::object plan;  // the kiv.EnsemblePlan, or None when made of partials alone
};

// Bad quantile text raises ValueError with the parser's message after "quantiles".
std::vector<analysis::Quantile> quantiles_of(const std::string& text) {
    std::vector<analysis::Quantile> quantiles;
    if (auto error = analysis::parse_quantiles(text, quantiles)) {
        throw py::value_error("quantiles " + *error);
    }
    return quantiles;
}

Ensemble make_ensemble(EnsemblePartial partial, const std::string& quantiles, py::object plan) {
    Ensemble e;
    // The bands are made from `partial` before it is moved into the result; swapping these two
    // lines would build bands from a moved-from value.
    e.bands = analysis::ensemble_bands(partial, quantiles_of(quantiles));
    e.partial = std::move(partial);
    e.plan = std::move(plan);
    return e;
}

// Reads partial summaries (bytes, or the JSON text earlier versions wrote) and merges them in
// the order given.
EnsemblePartial merge_partials(const py::sequence& partials) {
    // An empty sequence is refused, because the first partial is what the others merge into.
    if (py::len(partials) == 0) throw py::value_error("partials: expected at least one");
    EnsemblePartial merged;
    for (std::size_t i = 0; i < py::len(partials); ++i) {
        const py::handle item = partials[i];
        // Bytes are taken as they are; anything else is cast to str, which raises for other types.
        const std::string text = py::isinstance<py::bytes>(item)
                                     ? std::string(item.cast<py::bytes>())
                                     : item.cast<std::string>();
        // Partials are numbered from 1 in error messages: the third item is "partial 3".
        const std::string source = "partial " + std::to_string(i + 1);
        EnsemblePartial partial;
        if (auto error = analysis::parse_partial(text, source, partial)) {
            throw py::value_error(*error);
        }
        // The first partial becomes the base and each later one merges into it in turn. A merge
        // error raises ValueError naming the partial that failed.
        if (i == 0) {
            merged = std::move(partial);
        } else if (auto error = merged.merge(partial)) {
            throw py::value_error(source + ": " + *error);
        }
    }
    return merged;
}

// One entry per failure reason, each with its count of runs, first run and message.
py::dict failures_of(const analysis::ScenarioBands& s) {
    py::dict out;
    for (const auto& [reason, f] : s.failed) {
        py::dict item;
        item["runs"] = f.runs;
        item["first_run"] = f.first_run;
        item["message"] = f.message;
        out[py::str(reason)] = item;
    }
    return out;
}

// Figures and differences both become one-dimensional arrays with one value per quantile.
py::array_t<double> band_array(const std::vector<double>& values) {
    return to_array(values);
}

}  // namespace

void bind_ensemble(py::module_& m) {
    py::class_<Plan> plan_class(m, "EnsemblePlan", R"doc(
What an ensemble is made of: its scenarios (the first is what the others are compared with), the
uncertain parameters, runs, seed and sampling. Run k of every scenario uses the same draw, which
depends on the seed and k alone. Pickles as the scenarios' TOML texts and the draws' texts, so
it travels to other processes and machines (csv: tables travel as their text).)doc");
    // Defaults: no base (scenario_with of None), no draws, 1000 runs, one scenario, seed 1 and
    // Latin hypercube sampling.
    plan_class.def(py::init(&make_plan), py::arg("base") = py::none(),
                   py::arg("vary") = std::vector<std::string>(), py::arg("runs") = 1000,
                   py::arg("compare") = py::none(), py::arg("seed") = 1,
                   py::arg("sampling") = "lhs", py::arg("tables") = std::vector<std::string>(),
                   R"doc(
The plan of kiv-run ensemble: vary as --vary texts ("R_0=uniform:2:3", "csv:FILE"); compare
None, the text of a --compare file (read over base) or a list of (NAME, kiv.Scenario); sampling
"lhs" or "sobol". kiv.ensemble takes friendlier forms and makes this; ValueError for a bad one.
)doc");
    plan_class.def_property_readonly(
        "runs", [](const Plan& p) { return p.plan.runs; }, "Runs of each scenario.");
    plan_class.def_property_readonly(
        "seed", [](const Plan& p) { return p.plan.seed; }, "The draws' seed.");
    plan_class.def_property_readonly(
        "sampling",
        [](const Plan& p) {
            // The sampling enum's value indexes the names table; pickling uses the same names,
            // which make_plan reads back.
            return std::string(analysis::sampling_names[static_cast<int>(p.plan.sampling)]);
        },
        "\"lhs\" or \"sobol\".");
    plan_class.def_property_readonly(
        "vary", [](const Plan& p) { return p.vary; }, "The draws as kiv-run's --vary texts.");
    plan_class.def_property_readonly(
        "scenarios",
        [](const Plan& p) {
            py::list names;
            for (const EnsembleScenario& s : p.plan.scenarios) names.append(s.name);
            return names;
        },
        "The scenarios' names, the first the one the others are compared with.");
    plan_class.def_property_readonly(
        "fingerprint", [](const Plan& p) { return analysis::plan_fingerprint(p.plan); },
        "What partials of this plan carry; partials of other plans do not merge with them.");
    plan_class.def_property_readonly(
        "text", [](const Plan& p) { return analysis::plan_text(p.plan); },
        "The plan as canonical JSON text.");
    plan_class.def(
        "draws",
        [](const Plan& p, const py::object& k) {
            // k must be from 0 to runs−1; with 1000 runs, k = 1000 is refused.
            const std::uint64_t run =
                whole(k, "run", 0, p.plan.runs - 1, "0 to " + std::to_string(p.plan.runs - 1));
            // The design depends only on sampling, seed, run count and number of draws, so
            // rebuilding it here yields the point the ensemble uses for run k.
            const analysis::DrawDesign design{p.plan.sampling, p.plan.seed, p.plan.runs,
                                              p.plan.vary.size()};
            analysis::DesignPoints points(design);
            std::vector<double> u(p.plan.vary.size());
            // u holds one coordinate per vary spec.
            points.point(run, u);
            py::dict out;
            for (std::size_t d = 0; d < p.plan.vary.size(); ++d) {
                const analysis::VarySpec& spec = p.plan.vary[d];
                // A spec may set several names, and all of them are computed from that spec's
                // single coordinate u[d].
                for (std::size_t i = 0; i < spec.names.size(); ++i) {
                    out[py::str(spec.names[i])] = spec.value(u[d], i);
                }
            }
            return out;
        },
        py::arg("k"), "The drawn values of run k (0-based) by setting name.");
    plan_class.def(
        "scenario",
        [](const Plan& p, const py::object& k, const py::object& name) {
            const std::uint64_t run =
                whole(k, "run", 0, p.plan.runs - 1, "0 to " + std::to_string(p.plan.runs - 1));
            // With no name given, the first scenario is used, the one the others are compared
            // with.
            const EnsembleScenario* chosen = &p.plan.scenarios.front();
            if (!name.is_none()) {
                const std::string wanted = name.cast<std::string>();
                chosen = nullptr;
                for (const EnsembleScenario& s : p.plan.scenarios) {
                    // If two scenarios share a name, the loop leaves the last match chosen.
                    if (s.name == wanted) chosen = &s;
                }
                // An unknown name raises KeyError with the name.
                if (chosen == nullptr) throw py::key_error(wanted);
            }
            const analysis::DrawDesign design{p.plan.sampling, p.plan.seed, p.plan.runs,
                                              p.plan.vary.size()};
            analysis::DesignPoints points(design);
            std::vector<double> u(p.plan.vary.size());
            points.point(run, u);
            // A copy, so the plan's scenario stays unchanged. Each draw is then applied in spec
            // order.
            Scenario scenario = chosen->scenario;
            for (std::size_t d = 0; d < p.plan.vary.size(); ++d) {
                p.plan.vary[d].apply(u[d], scenario);
            }
            return scenario;
        },
        py::arg("k"), py::arg("name") = py::none(), R"doc(
The scenario of run k of scenario `name` (by default the first) with its draw set, as the
ensemble runs it: kiv.run(plan.scenario(k)) makes the same run.)doc");
    plan_class.def(
        "partial",
        [](const Plan& p, const py::object& first, const py::object& last,
           const py::object& threads) {
            // first runs from 0 to runs and last from first to runs, so first == last gives an
            // empty range. With 1000 runs, first 200 and last 400 make runs 200 to 399.
            const std::uint64_t a =
                whole(first, "first", 0, p.plan.runs, "0 to " + std::to_string(p.plan.runs));
            const std::uint64_t b =
                whole(last, "last", a, p.plan.runs,
                      std::to_string(a) + " (first) to " + std::to_string(p.plan.runs));
            const EnsemblePartial partial = run_range(p, a, b, threads_of(threads));
            return py::bytes(analysis::serialise_partial(partial));
        },
        py::arg("first"), py::arg("last"), py::kw_only(), py::arg("threads") = py::none(),
        R"doc(
Makes runs first..last−1 of every scenario on `threads` threads (GIL released) and returns their
partial summary: the bytes of kiv-run ensemble --partial, which kiv.merge and kiv-run merge read.
The bytes do not depend on the number of threads.)doc");
    // The state is a 6-tuple: the (name, Scenario) pairs, vary texts, table texts, runs, seed and
    // sampling name.
    plan_class.def(py::pickle(
        [](const Plan& p) {
            py::list scenarios;
            for (const EnsembleScenario& s : p.plan.scenarios) {
                scenarios.append(py::make_tuple(s.name, py::cast(s.scenario)));
            }
            return py::make_tuple(scenarios, p.vary, p.vary_table, p.plan.runs, p.plan.seed,
                                  analysis::sampling_names[static_cast<int>(p.plan.sampling)]);
        },
        [](const py::tuple& t) {
            // Any other tuple length is refused before anything is rebuilt.
            if (t.size() != 6) throw std::runtime_error("kiv.EnsemblePlan: bad pickle");
            const py::list scenarios = t[0];
            // Rebuilt through make_plan with the pairs passed as `compare` and no base, so every
            // check runs again. The tuple's order differs from the arguments': t[3] is runs, t[4]
            // seed and t[2] the tables. Runs and seed pass back through `whole`.
            return make_plan(py::none(), t[1].cast<std::vector<std::string>>(), t[3], scenarios,
                             t[4], t[5].cast<std::string>(), t[2].cast<std::vector<std::string>>());
        }));
    plan_class.def("__repr__", [](const Plan& p) {
        return "<kiv.EnsemblePlan " + std::to_string(p.plan.scenarios.size()) + " scenarios, " +
               std::to_string(p.plan.vary.size()) + " draws, " + std::to_string(p.plan.runs) +
               " runs, seed " + std::to_string(p.plan.seed) + ">";
    });

    py::class_<Ensemble> cls(m, "Ensemble", R"doc(
The bands of an ensemble, the numbers of kiv-run ensemble: per scenario the quantiles of S, I, R
and daily infections on each day, of the summary figures, and of the paired differences of each
scenario from the first. Arrays are NumPy float64; a band of no values is NaN.)doc");
    cls.def_property_readonly(
        "quantiles",
        [](const Ensemble& e) {
            py::list labels;
            for (const analysis::Quantile& q : e.bands.quantiles) labels.append(q.label);
            return labels;
        },
        "The bands' labels (\"q05\", \"q50\", ...), the last axis of every array.");
    cls.def_property_readonly(
        "levels",
        [](const Ensemble& e) {
            std::vector<double> levels;
            for (const analysis::Quantile& q : e.bands.quantiles) {
                // Each quantile is stored as `parts` over analysis::quantile_denominator; the
                // fraction is their quotient.
                levels.push_back(static_cast<double>(q.parts) / analysis::quantile_denominator);
            }
            return to_array(levels);
        },
        "The quantiles as fractions (0.05, 0.5, ...).");
    cls.def_property_readonly(
        "scenarios",
        [](const Ensemble& e) {
            py::list names;
            for (const analysis::ScenarioBands& s : e.bands.scenarios) names.append(s.name);
            return names;
        },
        "The scenarios' names, the first the one the others are compared with.");
    cls.def_property_readonly(
        "runs", [](const Ensemble& e) { return e.bands.runs; }, "Runs of the whole ensemble.");
    cls.def_property_readonly(
        "runs_covered", [](const Ensemble& e) { return e.bands.runs_covered; },
        "Runs the bands are made of (fewer than runs for part of an ensemble).");
    cls.def_property_readonly(
        "seed", [](const Ensemble& e) { return e.bands.seed; }, "The draws' seed.");
    cls.def_property_readonly(
        "fingerprint", [](const Ensemble& e) { return e.bands.fingerprint; },
        "The plan's fingerprint.");
    cls.def_property_readonly(
        "plan", [](const Ensemble& e) { return e.plan; },
        "The kiv.EnsemblePlan (None for bands made of partials alone).");
    cls.def_property_readonly(
        "days",
        [](const Ensemble& e) {
            py::dict out;
            for (const analysis::ScenarioBands& s : e.bands.scenarios) {
                std::vector<double> days;
                // Days run from 0 to s.days inclusive, giving s.days + 1 entries, matching the
                // series' first axis.
                for (int d = 0; d <= s.days; ++d) days.push_back(d);
                out[py::str(s.name)] = to_array(days);
            }
            return out;
        },
        "{scenario: days 0, 1, ..., the first axis of its series}.");
    cls.def_property_readonly(
        "series",
        [](const Ensemble& e) {
            py::dict out;
            const std::size_t nq = e.bands.quantiles.size();
            for (const analysis::ScenarioBands& s : e.bands.scenarios) {
                py::dict one;
                // One array per series, shaped [day, quantile] in row-major order. Each day's
                // quantile values fill row d at offset d·nq: with nq = 3, day 2 starts at element
                // 6.
                for (std::size_t k = 0; k < analysis::series_count; ++k) {
                    const std::size_t days = static_cast<std::size_t>(s.days) + 1;
                    py::array_t<double> a(
                        {static_cast<py::ssize_t>(days), static_cast<py::ssize_t>(nq)});
                    double* v = a.mutable_data();
                    for (std::size_t d = 0; d < days; ++d) {
                        std::copy(s.series[k][d].begin(), s.series[k][d].end(), v + d * nq);
                    }
                    one[analysis::ensemble_series[k]] = a;
                }
                out[py::str(s.name)] = one;
            }
            return out;
        },
        "{scenario: {\"S\", \"I\", \"R\", \"daily_infected\": array [day, quantile]}}.");
    cls.def_property_readonly(
        "figures",
        [](const Ensemble& e) {
            py::dict out;
            for (const analysis::ScenarioBands& s : e.bands.scenarios) {
                py::dict one;
                for (const analysis::FigureBand& f : s.figures) {
                    one[py::str(f.name)] = band_array(f.values);
                }
                out[py::str(s.name)] = one;
            }
            return out;
        },
        "{scenario: {\"peak_day\", \"peak_infectious\", \"final_size\", "
        "\"days_under_intervention\": array [quantile]}}.");
    cls.def_property_readonly(
        "differences",
        [](const Ensemble& e) {
            py::dict out;
            // Starts at 1: the first scenario is the reference and has no differences of its own.
            for (std::size_t i = 1; i < e.bands.scenarios.size(); ++i) {
                const analysis::ScenarioBands& s = e.bands.scenarios[i];
                py::dict one;
                for (const analysis::FigureBand& f : s.differences) {
                    one[py::str(f.name)] = band_array(f.values);
                }
                out[py::str(s.name)] = one;
            }
            return out;
        },
        "{scenario after the first: {\"infections_averted\", \"peak_lowered\", "
        "\"peak_delayed\": array [quantile]}}, paired run by run with the first scenario.");
    cls.def_property_readonly(
        "complete",
        [](const Ensemble& e) {
            py::dict out;
            for (const analysis::ScenarioBands& s : e.bands.scenarios) {
                out[py::str(s.name)] = s.complete;
            }
            return out;
        },
        "{scenario: runs made}.");
    cls.def_property_readonly(
        "failed",
        [](const Ensemble& e) {
            py::dict out;
            for (const analysis::ScenarioBands& s : e.bands.scenarios) {
                out[py::str(s.name)] = failures_of(s);
            }
            return out;
        },
        "{scenario: {result: {\"runs\", \"first_run\", \"message\"}}}: runs that could not be "
        "made, by reason, with the first of them.");
    cls.def(
        "to_csv", [](const Ensemble& e) { return analysis::bands_csv(e.bands); },
        "The bands per day as kiv-run ensemble --csv writes them.");
    cls.def(
        "figures_csv", [](const Ensemble& e) { return analysis::figures_csv(e.bands); },
        "The figures' and differences' bands as kiv-run ensemble --figures-csv writes them.");
    cls.def(
        "to_json", [](const Ensemble& e) { return analysis::bands_json(e.bands); },
        "Everything as kiv-run ensemble --json writes it.");
    cls.def(
        "summary", [](const Ensemble& e) { return analysis::bands_text(e.bands); },
        "The lines of kiv-run ensemble --summary.");
    cls.def(
        "partial",
        [](const Ensemble& e) { return py::bytes(analysis::serialise_partial(e.partial)); },
        "The partial summary of the runs (kiv-run ensemble --partial), for kiv.merge and "
        "kiv-run merge.");
    cls.def("__repr__", [](const Ensemble& e) {
        return "<kiv.Ensemble " + std::to_string(e.bands.scenarios.size()) + " scenarios, " +
               std::to_string(e.bands.runs_covered) + " of " + std::to_string(e.bands.runs) +
               " runs>";
    });

    m.def(
        "_ensemble",
        [](const py::object& plan_object, const std::string& quantiles, const py::object& threads) {
            const Plan& p = plan_object.cast<const Plan&>();
            // Parsed here so bad quantiles fail before any run; the result is dropped and parsed
            // again by make_ensemble.
            quantiles_of(quantiles);  // refuses bad quantiles before the runs
            // The whole plan, runs 0 to runs−1, is run in one call.
            EnsemblePartial partial = run_range(p, 0, p.plan.runs, threads_of(threads));
            return make_ensemble(std::move(partial), quantiles, plan_object);
        },
        py::arg("plan"), py::arg("quantiles"), py::arg("threads"));
    m.def(
        "_merge",
        [](const py::sequence& partials, const std::string& quantiles, const py::object& plan) {
            // Quantiles are checked before any partial is read.
            quantiles_of(quantiles);
            EnsemblePartial merged = merge_partials(partials);
            // With a plan given, the merged partials must carry its fingerprint; with None, no
            // such check is made and the Ensemble's plan is None.
            if (!plan.is_none() &&
                merged.fingerprint != analysis::plan_fingerprint(plan.cast<const Plan&>().plan)) {
                throw py::value_error("the partials are of another ensemble than the plan");
            }
            return make_ensemble(std::move(merged), quantiles, plan);
        },
        py::arg("partials"), py::arg("quantiles"), py::arg("plan"));
}

}  // namespace kiv::python
