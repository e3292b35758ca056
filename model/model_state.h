// The model state: the parameters the user edits, the values a run derives from them, and the
// table of results that the chart, the run log and the command-line front end read.
#pragma once

#include <cstdint>

namespace kiv {

// The model population. All counts of persons are per 100,000 and are doubles.
inline constexpr int population = 100000;

// A run has at most this many steps; the results table has one row more (row 0 is the start).
inline constexpr int max_steps = 40000;
inline constexpr int results_rows = max_steps + 1;

// The infection kernel and the working arrays of a run have this many cells (ages 0..400).
inline constexpr int kernel_cells = 401;
inline constexpr int kernel_last_index = kernel_cells - 1;

// Number of one-time intervention windows.
inline constexpr int window_count = 5;

// Number of curves the chart can draw (S, I, R, daily infected).
inline constexpr int max_curves = 4;

// The interval distribution family. The values select the radio buttons of the distribution
// dialog (control id 205 + value) and the distribution line of the chart and the run log.
enum class DistributionKind : std::int32_t {
    Weibull = 0,
    Gamma = 1,
    LogNormal = 2,
    Exponential = 3,
    SeirModel = 4,
};

// What a run does about transmission. TitlePage is the state before the first run.
enum class InterventionMode : std::int32_t {
    TitlePage = -1,
    None = 0,
    OneTime = 1,
    Intermittent = 2,
};

// One window of the one-time intervention: transmission is reduced by the fraction `redct`
// from day `t_srt` (inclusive) to day `t_stp` (exclusive).
struct InterventionWindow {
    double redct;
    double t_srt;
    double t_stp;
};

// Axis ranges of the chart: days horizontally, persons per 100,000 vertically.
struct PlotScale {
    double xmin;
    double xmax;
    double ymin;
    double ymax;
};

// The user-visible settings, with the values every start begins with.
struct ModelParameters {
    std::int32_t n_curves = 4;
    // Steps of a run; the run covers T_max = n_steps * dt days. Never above max_steps when set
    // by the dialogs; the engine refuses a larger value rather than overrun the table.
    std::int32_t n_steps = 800;
    InterventionMode intervention_mode = InterventionMode::TitlePage;
    DistributionKind distribution = DistributionKind::Weibull;
    double R_0 = 2.5;
    double mean = 4.8;    // days
    double sd = 2.3;      // days; the Exponential and SeirModel kernels rewrite it
    double gamma0 = 0.0;  // removal rate at every age of infection, per day
    InterventionWindow windows[window_count] = {
        {0.8, 10.0, 70.0}, {0.0, 70.0, 70.0}, {0.0, 70.0, 70.0},
        {0.0, 70.0, 70.0}, {0.0, 70.0, 70.0},
    };
    double reduction = 0.8;       // fraction removed by the intermittent intervention
    double on_threshold = 350.0;  // I at or above which it switches on
    double off_threshold = 50.0;  // I at or below which it switches off
    double dt = 0.25;             // calendar time step, days (not editable)
    double d_age = 0.25;          // infection-age step of the kernel, days (not editable)
    double S_init = 99999.0;
    double I_init = 1.0;
    double R_init = 0.0;
    // 8-bit legend labels. The fourth holds the multiplication sign as the Shift_JIS byte pair
    // 0x81 0x7E; the canvas decodes it.
    const char* curve_labels[max_curves] = {"Susceptible", "Infectious", "Recovered",
                                            "Daily infected \x81\x7e"
                                            "10"};
    std::int32_t plot_width = 2000;  // logical units of the chart's data area
    std::int32_t plot_height = 1000;
    PlotScale scale = {0.0, 200.0, 0.0, 1000.0};
};

// T_max is not stored: it is always n_steps * dt.
inline double t_max(const ModelParameters& p) {
    return p.n_steps * p.dt;
}

// Values written by a run (beta0, beta_eff, the fitted distribution parameters) and at start-up
// (the curve colours).
struct DerivedValues {
    double beta0 = 0.0;        // R_0 / population
    double beta_eff = 0.0;     // transmission coefficient of the last step
    double dist_param1 = 0.0;  // Weibull/Gamma shape m, log-normal mu', rate gamma or epsilon
    double dist_param2 = 0.0;  // Weibull/Gamma scale eta, log-normal sigma', SEIR rate gamma
    std::uint32_t curve_colours[max_curves] = {};  // 0x00BBGGRR, curve order
    std::int32_t failed_step = 0;  // the step at which the last run stopped; 0 when it did not
    std::int32_t kernel_last_index = 0;   // n of the last run's kernel
    std::int64_t fixed_point_passes = 0;  // passes of the last run's fixed-point iterations
};

// One step of a run: the state at time j * dt. B is the new infections per day (0 in row 0).
struct ResultRow {
    double S;
    double I;
    double R;
    double B;
};

// The output of the last run: row j holds the state at time j * dt, rows 0..n_steps.
//
// Rows that hold no data have every column NaN (see `mark_no_data`). A run that fails marks the
// rows it could not compute, up to its n_steps, so that a failed run never leaves an earlier
// run's rows to be read as its own; readers (the chart, the CSV export) skip such rows. Rows
// beyond the last run's n_steps keep whatever an earlier, longer run left; nothing reads them.
struct ResultsTable {
    ResultRow rows[results_rows];
};

// Marks rows first..last (inclusive, clamped to the table) as holding no data.
void mark_no_data(ResultsTable& table, int first, int last);

// True when the row holds data of a run (not marked by `mark_no_data`).
bool row_has_data(const ResultRow& row);

// Everything one model needs. The program keeps one instance for its lifetime; the
// command-line front end keeps one per worker thread. About 1.3 MB: allocate it, do not put it
// on the stack.
struct ModelState {
    ModelParameters params;
    DerivedValues derived;
    ResultsTable results;
};

}  // namespace kiv
