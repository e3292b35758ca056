// Expanding, running and tabulating sweeps.
#include "cli/sweep.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "cli/exports.h"

namespace kiv::cli {

std::vector<double> SweepAxis::values() const {
    std::vector<double> out;
    // The 1e-6 absorbs rounding in the division. For 0:1:0.1 the quotient may come out just under
    // 10, and the truncation would then drop the last value. Each value is from + i × step, so
    // errors do not accumulate.
    const double last = (to - from) / step + 1e-6;
    for (long i = 0; i <= static_cast<long>(last); ++i) out.push_back(from + i * step);
    return out;
}

std::optional<std::string> parse_sweep(std::string_view text, SweepAxis& axis) {
    const std::string culprit = "--sweep " + std::string(text);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return culprit + ": expected NAME=FROM:TO:STEP";
    axis.name = std::string(text.substr(0, equals));
    // The name is checked against a default Scenario, only to see whether field knows it.
    if (!get_setting(Scenario{}, axis.name)) {
        return culprit + ": no numeric setting named " + axis.name;
    }
    std::string_view rest = text.substr(equals + 1);
    double numbers[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t colon = i < 2 ? rest.find(':') : rest.size();
        const std::optional<double> v =
            colon == std::string_view::npos ? std::nullopt : parse_number(rest.substr(0, colon));
        // Rejects the "inf" and "nan" that parse_number lets through.
        if (!v || !std::isfinite(*v))
            return culprit + ": expected NAME=FROM:TO:STEP with three numbers";
        numbers[i] = *v;
        rest = colon < rest.size() ? rest.substr(colon + 1) : std::string_view();
    }
    axis.from = numbers[0];
    axis.to = numbers[1];
    axis.step = numbers[2];
    if (!(axis.step > 0.0)) return culprit + ": the step must be positive";
    if (axis.to < axis.from) return culprit + ": TO lies below FROM";
    // The limit applies to each axis on its own. The run count is the product over all axes.
    if ((axis.to - axis.from) / axis.step > 1e7) return culprit + ": more than ten million values";
    return std::nullopt;
}

std::vector<SweepRow> run_sweep(const Scenario& base, const std::vector<SweepAxis>& axes,
                                int threads,
                                const std::function<void(std::size_t, std::size_t)>& progress) {
    std::vector<std::vector<double>> values;
    // With no axes the product stays 1, and the base scenario is run once.
    std::size_t total = 1;
    for (const SweepAxis& axis : axes) {
        values.push_back(axis.values());
        total *= values.back().size();
    }
    std::vector<SweepRow> rows(total);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};

    auto worker = [&] {
        auto state = std::make_unique<ModelState>();  // one model per thread, reused
        // The atomic increment gives each index to exactly one thread. Each thread writes only its
        // own row, so the vector needs no lock.
        for (std::size_t index = next++; index < total; index = next++) {
            Scenario scenario = base;
            SweepRow& row = rows[index];
            row.values.resize(axes.size());
            std::size_t rest = index;
            // Reads the index in mixed radix with the last axis varying fastest. With axes of 3
            // and 2 values, index 4 gives 4 % 2 = 0 for axis 1, then 2 % 3 = 2 for axis 0.
            for (std::size_t a = axes.size(); a-- > 0;) {
                row.values[a] = values[a][rest % values[a].size()];
                rest /= values[a].size();
                set_setting(scenario, axes[a].name, row.values[a]);
            }
            // Normalising after the sweep values are set puts them through the dialogs' clamps.
            // row.values keep the values as set, not as normalised.
            normalise(scenario);
            state->params = scenario.params;
            state->params.intervention_mode = scenario.mode;
            row.result = run_simulation(*state, scenario.mode, nullptr);
            // A run that did not complete keeps a default summary, which the CSV leaves empty.
            if (row.result == RunResult::Complete) row.summary = summarise(*state, scenario.mode);
            ++done;
        }
    };

    // At least one thread is used, whatever `threads` is, and no more threads than runs.
    const int count = std::max(1, std::min<int>(threads, static_cast<int>(total)));
    std::vector<std::thread> pool;
    for (int t = 0; t < count; ++t) pool.emplace_back(worker);
    if (progress) {
        // The calling thread polls the atomic counter every 100 ms, then reports a final
        // total/total before joining.
        while (done < total) {
            progress(done, total);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        progress(total, total);
    }
    for (std::thread& t : pool) t.join();
    return rows;
}

const char* result_name(RunResult result) {
    switch (result) {
        case RunResult::Complete:
            return "complete";
        case RunResult::LogNotCreated:
            return "log_not_created";
        case RunResult::NoKernel:
            return "no_kernel";
        case RunResult::NoSeedCells:
            return "no_seed_cells";
        case RunResult::InvalidParameters:
            return "invalid_parameters";
        case RunResult::NotConverged:
            return "not_converged";
        case RunResult::NotFinite:
            return "not_finite";
    }
    // An enum value outside the listed cases gives "failed".
    return "failed";
}

void write_sweep_csv(std::FILE* out, const std::vector<SweepAxis>& axes,
                     const std::vector<SweepRow>& rows) {
    for (const SweepAxis& axis : axes) std::fprintf(out, "%s,", axis.name.c_str());
    std::fputs(
        "result,peak_day,peak_infectious,peak_daily_infections,peak_daily_infections_day,"
        "final_size,analytic_final_size,days_under_intervention,intermittent_switches_on\n",
        out);
    for (const SweepRow& row : rows) {
        for (double v : row.values) std::fprintf(out, "%s,", number_text(v).c_str());
        std::fputs(result_name(row.result), out);
        if (row.result == RunResult::Complete) {
            const RunSummary& s = row.summary;
            for (double v : {s.peak_day, s.peak_infectious, s.peak_daily_infections,
                             s.peak_daily_infections_day, s.final_size, s.analytic_final_size,
                             s.days_under_intervention}) {
                std::fprintf(out, ",%s", number_text(v).c_str());
            }
            std::fprintf(out, ",%d\n", s.intermittent_switches_on);
        } else {
            // The eight empty fields stand in for the seven figures and the switch count, so every
            // row has as many columns as the header.
            std::fputs(",,,,,,,,\n", out);
        }
    }
}

}  // namespace kiv::cli
