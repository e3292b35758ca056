// The run log writer: header lines and one fixed-format row per step.
#include "engine/run_log.h"

#include <utility>

namespace kiv {

RunLog run_log_to_file(std::string path) {
    RunLog log;
    log.path = std::move(path);
    return log;
}

RunLog run_log_to_stream(std::FILE* stream) {
    RunLog log;
    log.path.clear();
    log.stream = stream;
    log.owns_stream = false;
    return log;
}

bool run_log_open(RunLog& log) {
    if (!log.owns_stream) return log.stream != nullptr;
    log.stream = std::fopen(log.path.c_str(), "wb");
    return log.stream != nullptr;
}

void run_log_write_header(RunLog& log, const ModelState& state, InterventionMode mode) {
    std::FILE* f = log.stream;
    const ModelParameters& p = state.params;
    const DerivedValues& d = state.derived;
    std::fprintf(f, "%% KiV : R_0 =%6.3f,  gamma0 = %8.6f\r\n", p.R_0, p.gamma0);
    switch (p.distribution) {
        case DistributionKind::Weibull:
            std::fprintf(f,
                         "%% Weibull-d.,  mean =%6.3f,  s.d. = %6.3f,  m = %6.3f,  eta = %6.3f\r\n",
                         p.mean, p.sd, d.dist_param1, d.dist_param2);
            break;
        case DistributionKind::Gamma:
            std::fprintf(f,
                         "%% Gamma-d.,  mean =%6.3f,  s.d. = %6.3f,  m = %6.3f,  eta = %6.3f\r\n",
                         p.mean, p.sd, d.dist_param1, d.dist_param2);
            break;
        case DistributionKind::LogNormal:
            std::fprintf(
                f,
                "%% Log-Normal-d.,  mean =%6.3f,  s.d. = %6.3f,  mu' = %6.3f,  sigma' = %6.3f\r\n",
                p.mean, p.sd, d.dist_param1, d.dist_param2);
            break;
        case DistributionKind::Exponential:
            std::fprintf(f, "%% Exponential-d.,  mean =%6.3f,  s.d. = %6.3f,  gamma = %6.3f\r\n",
                         p.mean, p.sd, d.dist_param1);
            break;
        case DistributionKind::SeirModel:
            std::fprintf(f,
                         "%% SEIR-model-d.,  mean =%6.3f,  s.d. = %6.3f,  epsilon = %6.3f,  gamma "
                         "= %6.3f\r\n",
                         p.mean, p.sd, d.dist_param1, d.dist_param2);
            break;
    }
    const InterventionWindow* w = p.windows;
    switch (mode) {
        case InterventionMode::OneTime:
            std::fprintf(f,
                         "%% One-time intervention: (redct, from, to) = 1(%6.3f, %7.2f, %7.2f) : "
                         "2(%6.3f, %7.2f, %7.2f) :\r\n",
                         w[0].redct, w[0].t_srt, w[0].t_stp, w[1].redct, w[1].t_srt, w[1].t_stp);
            std::fprintf(f,
                         "%%   3(%6.3f, %7.2f, %7.2f) : 4(%6.3f, %7.2f, %7.2f) : "
                         "5(%6.3f, %7.2f, %7.2f)\r\n",
                         w[2].redct, w[2].t_srt, w[2].t_stp, w[3].redct, w[3].t_srt, w[3].t_stp,
                         w[4].redct, w[4].t_srt, w[4].t_stp);
            break;
        case InterventionMode::Intermittent:
            std::fprintf(f,
                         "%% Intermittent intervention: Reduction =%6.3f%%,  On-threshold =%6.2f,  "
                         "Off-threshold =%6.2f\r\n",
                         100.0 * p.reduction, p.on_threshold, p.off_threshold);
            break;
        default:
            std::fputs("% No intervention.\r\n", f);
            break;
    }
    std::fputs("%  i         t   on_flag      B          S          I          R         N\r\n", f);
}

void run_log_write_row(RunLog& log, int j, double t, int on_flag, double B, double S, double I,
                       double R) {
    std::fprintf(log.stream, "%5d %10.3f %5d %10.5f %10.3f %10.3f %10.3f %10.3f\r\n", j, t, on_flag,
                 B, S, I, R, S + I + R);
}

void run_log_close(RunLog& log) {
    if (log.stream == nullptr) return;
    if (log.owns_stream) {
        std::fclose(log.stream);
        log.stream = nullptr;
    } else {
        std::fflush(log.stream);
    }
}

void run_log_discard(RunLog& log) {
    if (log.owns_stream && !log.path.empty()) std::remove(log.path.c_str());
}

}  // namespace kiv
