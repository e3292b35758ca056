// The results table of a run as CSV.
#include "analysis/results_table.h"

#include <algorithm>

#include "model/numbers.h"

namespace kiv::analysis {

// Row j's time is j·dt, so step 3 at dt 0.5 is 1.5. After it come S, I, R and B, with B filling
// the daily_infected column, each written by shortest so that reading it back gives the same
// double.
void append_results_csv_row(const ModelState& state, int j, std::string& out) {
    const ResultRow& r = state.results.rows[j];
    out += shortest(j * state.params.dt);
    for (double v : {r.S, r.I, r.R, r.B}) {
        out += ',';
        out += shortest(v);
    }
    out += '\n';
}

std::string results_csv(const ModelState& state) {
    std::string text = results_csv_header;
    // n_steps is clamped to [0, max_steps], so a negative count still writes row 0 and the table
    // never passes max_steps.
    const int n = std::clamp(state.params.n_steps, 0, max_steps);
    for (int j = 0; j <= n; ++j) append_results_csv_row(state, j, text);
    return text;
}

}  // namespace kiv::analysis
