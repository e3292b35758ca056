// A table of runs over every family, mode, gamma0 > 0, underflowing survival factors, the
// longest kernel and the longest run, with the parameters kiv-run gives them: for the tests
// that hold the engine to its bits.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/simulation.h"
#include "model/parameters.h"

namespace kiv::testing {

// A run as kiv-run makes it from its options: T_max in days, then the parameters normalised.
struct EngineRun {
    const char* name;
    InterventionMode mode;
    double T_max;
    std::function<void(ModelParameters&)> set;
    std::uint64_t log;      // fingerprint of the run log (as kiv-run's tests have it)
    std::uint64_t results;  // fingerprint of the bits of rows 0..n_steps of the results
};

inline void prepare(const EngineRun& run, ModelState& state) {
    state.params = ModelParameters{};
    run.set(state.params);
    normalise_main_parameters(state.params, run.T_max);
    normalise_one_time_windows(state.params);
    if (run.mode == InterventionMode::Intermittent) normalise_intermittent(state.params);
    state.params.intervention_mode = run.mode;
}

// 64-bit FNV-1a.
inline std::uint64_t fingerprint(const void* data, std::size_t size,
                                 std::uint64_t h = 0xcbf29ce484222325u) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3u;
    return h;
}

inline std::uint64_t fingerprint(const std::string& text) {
    return fingerprint(text.data(), text.size());
}

inline std::uint64_t results_fingerprint(const ModelState& state) {
    return fingerprint(state.results.rows, sizeof(ResultRow) * (state.params.n_steps + 1));
}

inline constexpr auto none = [](ModelParameters&) {};
using P = ModelParameters;
using M = InterventionMode;
using D = DistributionKind;

// The seventeen runs whose logs kiv-run's tests fingerprint, with the same fingerprints.
inline const std::vector<EngineRun>& fingerprinted_runs() {
    static const std::vector<EngineRun> runs = {
        {"def", M::None, 200, none, 0x3dff4d85b38faa33u, 0xeb28270790ee180eu},
        {"weib_onetime", M::OneTime, 200, none, 0xa5f479332f0d93c0u, 0x2359ca40c844c3dfu},
        {"weib_inter", M::Intermittent, 200, none, 0xe407492e85692371u, 0x456bc9ce354e238eu},
        {"gamma", M::None, 200, [](P& p) { p.distribution = D::Gamma; }, 0x954417285168260au,
         0xe94382405f8f87f5u},
        {"gamma_inter", M::Intermittent, 200, [](P& p) { p.distribution = D::Gamma; },
         0x0b9e708c5b0749c5u, 0xb6ba10a74d0c0336u},
        {"lognormal", M::OneTime, 200, [](P& p) { p.distribution = D::LogNormal; },
         0x6445d5a4dc2e17d9u, 0x7ea3990581c81e22u},
        {"expo", M::None, 200, [](P& p) { p.distribution = D::Exponential; }, 0x43387751db5499d7u,
         0xa9ac4c8b5113377du},
        {"seir", M::Intermittent, 200, [](P& p) { p.distribution = D::SeirModel; },
         0xba20fab685da3712u, 0x976dc19037c7136bu},
        {"seir2", M::None, 200,
         [](P& p) {
             p.distribution = D::SeirModel;
             p.sd = 4;
             p.gamma0 = 0.05;
         },
         0x5b113531730bf81au, 0xfadb5fb7fa35f0fdu},
        {"g0", M::None, 200, [](P& p) { p.gamma0 = 0.1; }, 0xccbbb37eb377d0ccu,
         0xa9cb615b01dfbc77u},
        {"g0b", M::OneTime, 200,
         [](P& p) {
             p.gamma0 = 0.2;
             p.distribution = D::Gamma;
         },
         0x2d16a2e55b8ec24cu, 0xbf7934fc3d5e00dfu},
        {"survival_underflows", M::None, 400,
         [](P& p) {
             p.gamma0 = 60;
             p.distribution = D::Exponential;
             p.mean = 27.86;
         },
         0xd98b070fd75598edu, 0x507f0f8a44e2c15fu},
        {"long", M::None, 10000, none, 0xf72a89fa557d8ba0u, 0xfeaa07ed11fd8fceu},
        {"worst", M::None, 10000,
         [](P& p) {
             p.distribution = D::Exponential;
             p.mean = 27.86;
         },
         0x8ac960fa900142cdu, 0xc64d7e21fcfb6a16u},
        {"worst_g", M::None, 10000,
         [](P& p) {
             p.distribution = D::Exponential;
             p.mean = 27.86;
             p.gamma0 = 0.03;
         },
         0x50f62f9c329d4276u, 0x00d4d1eb59204688u},
        {"iinit", M::Intermittent, 200,
         [](P& p) {
             p.I_init = 50;
             p.R_init = 50000;
             p.on_threshold = 100;
             p.off_threshold = 20;
         },
         0x92eaa17960bdb5b1u, 0x0763026baccf8e41u},
        {"r0", M::None, 200,
         [](P& p) {
             p.R_0 = 5;
             p.mean = 3;
             p.sd = 1.2;
         },
         0x4095e1a71f51b0bau, 0x7b432fadcd61ca5du},
    };
    return runs;
}

}  // namespace kiv::testing
