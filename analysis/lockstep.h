// Searches that make their runs together.
//
// A fit makes thousands of runs, but one after the other: each local search waits for the run
// of its last point before it chooses the next. Several searches are independent of each other
// (the starts of a multi-start search, the two ends of each profile interval, the checks of an
// end), so their runs can be made side by side by run_batch, which keeps the adder busy where
// a single run waits on it.
//
// Lockstep runs such searches as tasks, each on a thread of its own: a task that needs a run
// hands it in and waits; once every task waits, their runs are made as one batch and the tasks
// go on, each with its own result (side by side until they need their next runs, so what they
// share must be guarded). Every run is bit for bit the run made alone, so every search takes
// exactly the steps it would take alone: the results do not depend on how runs were grouped,
// on the threads, or on timing.
// Tasks can start tasks of their own (a profile's end checked with several starts); the
// parent waits until they have all ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/scenario.h"
#include "engine/batch.h"

namespace kiv::analysis {

class Lockstep {
public:
    Lockstep();
    ~Lockstep();
    Lockstep(const Lockstep&) = delete;
    Lockstep& operator=(const Lockstep&) = delete;

    // Runs every task, side by side, and returns when all have ended. The first exception of
    // a task (in the order of `tasks`) is thrown again once all have ended. Called from a
    // task, the calling task waits meanwhile.
    void run_all(const std::vector<std::function<void()>>& tasks);

    // The run of `scenario` (normalised): made at once outside of run_all, else together with
    // the runs the other tasks are waiting for. A complete run's state is handed to `read`
    // (on the thread that made the run, while the caller waits); a failed run's reason is
    // returned.
    std::optional<std::string> run(const Scenario& scenario,
                                   const std::function<void(const ModelState&)>& read);

    // Runs made so far.
    std::uint64_t runs() const;

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

}  // namespace kiv::analysis
