// kiv-run: runs the model from the command line. For now it makes one run with the defaults and
// reports where the run log went.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "engine/simulation.h"

int main() {
    auto state = std::make_unique<kiv::ModelState>();
    const kiv::RunResult result = kiv::run_simulation(*state, kiv::InterventionMode::None);
    if (result != kiv::RunResult::Complete) {
        std::fprintf(stderr, "kiv-run: %s\n", kiv::run_result_text(result));
        return 1;
    }
    const auto path = std::filesystem::absolute(kiv::default_log_path);
    std::printf("Run complete: %d steps, run log in %s\n", state->params.n_steps, path.c_str());
    return 0;
}
