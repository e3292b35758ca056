#include "analysis/lockstep.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace kiv::analysis {

namespace {

// A run a task waits for.
struct Request {
    const Scenario* scenario = nullptr;
    const std::function<void(const ModelState&)>* read = nullptr;
    std::optional<std::string> failure;
    std::exception_ptr error;
    bool done = false;
    std::condition_variable ready;  // its task waits on it alone, so that no other wakes
};

}  // namespace

struct Lockstep::Shared {
    std::mutex mutex;
    int live = 0;                   // tasks computing: neither waiting for a run nor for tasks
    std::vector<Request*> pending;  // the runs the waiting tasks asked for
    std::uint64_t runs = 0;
    KernelCache cache;
    std::vector<std::unique_ptr<ModelState>> states;  // one per lane, made when first needed

    // Makes the runs of `requests`, batch_lanes at a time. Only one thread at a time calls it:
    // the last task to stop computing.
    void make(const std::vector<Request*>& requests) {
        std::vector<BatchJob> jobs;
        std::vector<RunResult> results;
        for (std::size_t first = 0; first < requests.size(); first += batch_lanes) {
            const std::size_t count = std::min<std::size_t>(batch_lanes, requests.size() - first);
            // A run writes every row it reports; the rest of the table need not be cleared.
            while (states.size() < count) {
                states.push_back(std::make_unique_for_overwrite<ModelState>());
            }
            jobs.clear();
            results.assign(count, RunResult::Complete);
            for (std::size_t i = 0; i < count; ++i) {
                jobs.push_back(scenario_job(*requests[first + i]->scenario, *states[i]));
            }
            try {
                run_batch(jobs, results, &cache);
                for (std::size_t i = 0; i < count; ++i) {
                    Request& request = *requests[first + i];
                    if (results[i] == RunResult::Complete) {
                        (*request.read)(*states[i]);
                    } else {
                        request.failure = run_failure_reason(*states[i], jobs[i].mode, results[i]);
                    }
                }
            } catch (...) {
                for (std::size_t i = 0; i < count; ++i) {
                    requests[first + i]->error = std::current_exception();
                }
            }
        }
    }

    // With the lock held and no task computing: makes the waiting tasks' runs and lets them
    // go on.
    void make_pending(std::unique_lock<std::mutex>& lock) {
        std::vector<Request*> batch;
        batch.swap(pending);
        lock.unlock();
        make(batch);
        lock.lock();
        runs += batch.size();
        live += static_cast<int>(batch.size());
        for (Request* request : batch) {
            request->done = true;
            request->ready.notify_one();
        }
    }
};

namespace {

// The lockstep whose task the calling thread runs, if any.
thread_local const void* current_lockstep = nullptr;

}  // namespace

Lockstep::Lockstep() : shared_(std::make_unique<Shared>()) {}

Lockstep::~Lockstep() = default;

std::uint64_t Lockstep::runs() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->runs;
}

std::optional<std::string> Lockstep::run(const Scenario& scenario,
                                         const std::function<void(const ModelState&)>& read) {
    Shared& s = *shared_;
    Request request;
    request.scenario = &scenario;
    request.read = &read;
    if (current_lockstep != &s) {
        // No task runs: nothing to wait for.
        s.make({&request});
        std::lock_guard lock(s.mutex);
        ++s.runs;
    } else {
        std::unique_lock lock(s.mutex);
        s.pending.push_back(&request);
        if (--s.live == 0) {
            s.make_pending(lock);
        } else {
            request.ready.wait(lock, [&] { return request.done; });
        }
    }
    if (request.error) std::rethrow_exception(request.error);
    return std::move(request.failure);
}

void Lockstep::run_all(const std::vector<std::function<void()>>& tasks) {
    if (tasks.empty()) return;
    Shared& s = *shared_;
    const bool nested = current_lockstep == &s;
    if (tasks.size() == 1) {
        tasks.front()();  // the caller goes on as this one
        return;
    }
    std::size_t remaining = tasks.size();
    std::condition_variable ended;  // the last task of this call has ended
    std::vector<std::exception_ptr> errors(tasks.size());
    {
        std::lock_guard lock(s.mutex);
        s.live += static_cast<int>(tasks.size()) - (nested ? 1 : 0);
    }
    std::vector<std::thread> threads;
    threads.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        threads.emplace_back([&, i] {
            current_lockstep = &s;
            try {
                tasks[i]();
            } catch (...) {
                errors[i] = std::current_exception();
            }
            std::unique_lock lock(s.mutex);
            --s.live;
            if (--remaining == 0 && nested) ++s.live;  // the parent computes again
            if (s.live == 0 && !s.pending.empty()) s.make_pending(lock);
            if (remaining == 0) ended.notify_one();
        });
    }
    {
        std::unique_lock lock(s.mutex);
        ended.wait(lock, [&] { return remaining == 0; });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace kiv::analysis
