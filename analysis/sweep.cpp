// Exact decimal sweep axes, the run plan and its shards, and the streaming parallel runner.
#include "analysis/sweep.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "analysis/input_text.h"
#include "engine/batch.h"
#include "model/numbers.h"
#include "model/parameters.h"

namespace kiv::analysis {

namespace {

// A decimal number as an exact integer count of 10^−scale units, |units| < 10^max_sweep_digits.
struct Decimal {
    std::int64_t units = 0;
    int scale = 0;
};

constexpr std::int64_t digit_limit =
    static_cast<std::int64_t>(detail::power_of_ten(max_sweep_digits));

// 10^n for 0 ≤ n ≤ max_sweep_digits.
std::int64_t power_of_ten(int n) {
    return static_cast<std::int64_t>(detail::power_of_ten(n));
}

// a × b + c when it is smaller than 10^max_sweep_digits in magnitude.
std::optional<std::int64_t> checked_multiply_add(std::int64_t a, std::int64_t b, std::int64_t c) {
    std::int64_t product = 0;
    std::int64_t sum = 0;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum) ||
        sum >= digit_limit || sum <= -digit_limit) {
        return std::nullopt;
    }
    return sum;
}

enum class DecimalError { NotADecimal, TooManyDigits };

// [-]digits[.digits][(e|E)[+|-]digits], nothing else.
std::optional<Decimal> parse_decimal(std::string_view text, DecimalError& error) {
    error = DecimalError::NotADecimal;
    if (!parse_number(text)) return std::nullopt;  // also refuses blanks, commas and junk
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::int64_t units = 0;
    int digits = 0;
    int fraction = 0;
    bool point = false;
    bool too_many = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            if (units == 0 && c == '0') {
                if (point) ++fraction;  // leading zeros count as places, not as digits
                continue;
            }
            if (++digits > max_sweep_digits) too_many = true;
            if (!too_many) units = units * 10 + (c - '0');
            if (point) ++fraction;
        } else {
            break;
        }
    }
    int exponent = 0;
    if (i < text.size()) {
        if (text[i] != 'e' && text[i] != 'E') return std::nullopt;  // inf, nan
        ++i;
        const bool negative_exponent = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        for (; i < text.size(); ++i) {
            exponent = exponent * 10 + (text[i] - '0');  // parse_number has checked the digits
            if (exponent > 400) break;
        }
        if (negative_exponent) exponent = -exponent;
    }
    error = DecimalError::TooManyDigits;
    if (too_many) return std::nullopt;
    if (units == 0) return Decimal{0, 0};
    if (exponent > 400 || exponent < -400) return std::nullopt;
    Decimal d{negative ? -units : units, fraction - exponent};
    if (d.scale < 0) {
        if (digits - d.scale > max_sweep_digits) return std::nullopt;
        const std::optional<std::int64_t> scaled =
            checked_multiply_add(d.units, power_of_ten(-d.scale), 0);
        if (!scaled) return std::nullopt;
        d = Decimal{*scaled, 0};
    }
    if (d.scale > max_sweep_digits) return std::nullopt;
    return d;
}

// The same value at a finer scale, if it still fits.
std::optional<std::int64_t> at_scale(const Decimal& d, int scale) {
    if (d.units == 0) return 0;
    if (scale - d.scale > max_sweep_digits) return std::nullopt;
    return checked_multiply_add(d.units, power_of_ten(scale - d.scale), 0);
}

std::string culprit(std::string_view text) {
    return excerpt(text);
}

std::string too_many_digits(std::string_view text) {
    return culprit(text) +
           ": too many digits; FROM, TO and STEP written with the same decimal "
           "places need at most " +
           std::to_string(max_sweep_digits) + " digits each";
}

}  // namespace

double SweepAxis::value(std::uint64_t i) const {
    // Lies between FROM and TO, as parse() has made sure.
    const std::optional<std::int64_t> exact =
        checked_multiply_add(static_cast<std::int64_t>(i), step_, from_);
    std::uint64_t units = exact ? static_cast<std::uint64_t>(*exact < 0 ? -*exact : *exact) : 0;
    const bool negative = exact && *exact < 0;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(units % 10)));
        units /= 10;
    } while (units != 0);
    if (scale_ > 0) {
        if (static_cast<int>(digits.size()) <= scale_) {
            digits.insert(0, static_cast<std::size_t>(scale_ + 1) - digits.size(), '0');
        }
        digits.insert(digits.size() - static_cast<std::size_t>(scale_), 1, '.');
    }
    if (negative) digits.insert(digits.begin(), '-');
    return *parse_number(digits);
}

std::optional<std::string> SweepAxis::parse(std::string_view text, SweepAxis& axis) {
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        return culprit(text) + ": expected NAME=FROM:TO:STEP";
    }
    const std::string_view name = text.substr(0, equals);
    const ParameterInfo* setting = find_setting(name);
    if (setting == nullptr) {
        return culprit(text) + ": no setting named \"" + excerpt(name) + "\"; the settings are " +
               setting_names();
    }
    std::string_view rest = text.substr(equals + 1);
    Decimal numbers[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t colon = i < 2 ? rest.find(':') : rest.size();
        DecimalError why = DecimalError::NotADecimal;
        const std::optional<Decimal> d = colon == std::string_view::npos
                                             ? std::nullopt
                                             : parse_decimal(rest.substr(0, colon), why);
        if (!d && why == DecimalError::TooManyDigits) return too_many_digits(text);
        if (!d) {
            return culprit(text) +
                   ": expected NAME=FROM:TO:STEP with three finite decimal numbers (e.g. "
                   "R_0=1.5:4:0.1)";
        }
        numbers[i] = *d;
        rest = colon < rest.size() ? rest.substr(colon + 1) : std::string_view();
    }
    const int scale = std::max({numbers[0].scale, numbers[1].scale, numbers[2].scale});
    const std::optional<std::int64_t> from = at_scale(numbers[0], scale);
    const std::optional<std::int64_t> to = at_scale(numbers[1], scale);
    const std::optional<std::int64_t> step = at_scale(numbers[2], scale);
    if (!from || !to || !step) return too_many_digits(text);
    if (*step == 0) return culprit(text) + ": STEP must not be 0";
    const std::int64_t span = *to - *from;  // both below 10^18 in magnitude: no overflow
    if ((span > 0 && *step < 0) || (span < 0 && *step > 0)) {
        return culprit(text) + ": STEP must be " + (span > 0 ? "positive" : "negative") +
               " to go from FROM to TO";
    }
    const std::int64_t count = span / *step + 1;
    if (count > static_cast<std::int64_t>(max_sweep_runs)) {
        return culprit(text) + ": more than 10^9 values";
    }
    axis.name_ = setting->key;
    axis.from_ = *from;
    axis.step_ = *step;
    axis.scale_ = scale;
    axis.count_ = static_cast<std::uint64_t>(count);
    return std::nullopt;
}

std::optional<std::string> plan_sweep(std::vector<SweepAxis> axes, Shard shard, SweepPlan& plan) {
    std::uint64_t total = 1;
    for (std::size_t a = 0; a < axes.size(); ++a) {
        for (std::size_t b = 0; b < a; ++b) {
            if (axes[a].name() == axes[b].name()) {
                return axes[a].name() + " is given twice; give each axis once";
            }
        }
        if (total > max_sweep_runs / axes[a].count()) {
            return std::string(
                "the axes make more than 10^9 runs; split the sweep "
                "into several invocations");
        }
        total *= axes[a].count();
    }
    if (shard.n < 1 || shard.k < 1 || shard.k > shard.n || shard.n > max_sweep_runs) {
        return "shard " + std::to_string(shard.k) + "/" + std::to_string(shard.n) +
               ": expected whole numbers 1 ≤ K ≤ N";
    }
    const std::uint64_t k = shard.k, n = shard.n;
    plan.axes = std::move(axes);
    plan.total = total;
    plan.first = total * (k - 1) / n;
    plan.last = total * k / n;
    plan.writes_header = k == 1;
    return std::nullopt;
}

namespace {

// Settings that go into a run's kernel: runs that share their values share a kernel.
bool shapes_kernel(const std::string& name) {
    return name == "mean" || name == "sd" || name == "gamma0" || name == "d_age";
}

// What every run of a sweep needs of its plan: each axis's setting and, for axes that are not
// too long, its values made once.
class SweepRuns {
public:
    SweepRuns(const Scenario& base, const SweepPlan& plan) : base_(base), plan_(plan) {
        for (const SweepAxis& axis : plan.axes) {
            settings_.push_back(find_setting(axis.name()));
            std::vector<double> values;
            if (axis.count() <= max_kept_values) {
                values.resize(axis.count());
                for (std::uint64_t i = 0; i < axis.count(); ++i) values[i] = axis.value(i);
            }
            values_.push_back(std::move(values));
        }
    }

    // Sets the row's index and values and the scenario of its run, normalised.
    void prepare(std::uint64_t index, SweepRow& row, Scenario& scenario) const {
        row.index = index;
        row.values.resize(plan_.axes.size());
        scenario = base_;
        std::uint64_t rest = index;
        for (std::size_t a = plan_.axes.size(); a-- > 0;) {
            const SweepAxis& axis = plan_.axes[a];
            const std::uint64_t i = rest % axis.count();
            rest /= axis.count();
            row.values[a] = values_[a].empty() ? axis.value(i) : values_[a][i];
            if (settings_[a]->field == nullptr) {
                scenario.T_max = row.values[a];
            } else {
                settings_[a]->field(scenario.params) = row.values[a];
            }
        }
        normalise(scenario);
    }

    // A number that is the same for runs whose kernel axes have the same values, and orders
    // runs by them.
    std::uint64_t kernel_order(std::uint64_t index) const {
        std::uint64_t key = 0;
        std::uint64_t rest = index;
        std::uint64_t radix = 1;
        for (std::size_t a = plan_.axes.size(); a-- > 0;) {
            const std::uint64_t count = plan_.axes[a].count();
            if (shapes_kernel(plan_.axes[a].name())) {
                key += radix * (rest % count);
                radix *= count;
            }
            rest /= count;
        }
        return key;
    }

    bool has_kernel_axis() const {
        return std::any_of(plan_.axes.begin(), plan_.axes.end(),
                           [](const SweepAxis& axis) { return shapes_kernel(axis.name()); });
    }

private:
    static constexpr std::uint64_t max_kept_values = 1 << 16;
    const Scenario& base_;
    const SweepPlan& plan_;
    std::vector<const ParameterInfo*> settings_;
    std::vector<std::vector<double>> values_;
};

// The rows of a sweep between the workers that make them and the calling thread that hands
// them out in order. Workers claim runs a tile of consecutive indices at a time, at most
// `capacity` rows ahead of the one the output waits for; each row is made in its slot.
class RowWindow {
public:
    RowWindow(const SweepPlan& plan, std::uint64_t tile, std::uint64_t capacity,
              const std::atomic<bool>* stop)
        : plan_(plan),
          tile_(tile),
          capacity_(capacity),
          stop_(stop),
          slots_(capacity),
          filled_(capacity, 0),
          next_(plan.first),
          handed_out_(plan.first) {}

    enum class Claim { Tile, Later, Finished };

    // Claims the next tile [first, last); waits for room when `wait` is set, else says Later.
    Claim claim(bool wait, std::uint64_t& first, std::uint64_t& last) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (next_ >= plan_.last || stopped()) return Claim::Finished;
            const std::uint64_t end = std::min(next_ + tile_, plan_.last);
            if (end <= handed_out_ + capacity_) {
                first = next_;
                last = end;
                next_ = end;
                return Claim::Tile;
            }
            if (!wait) return Claim::Later;
            ++waiting_;
            room_.wait_for(lock, std::chrono::milliseconds(100));
            --waiting_;
        }
    }

    // The slot of a claimed row: its worker's until complete().
    SweepRow& slot(std::uint64_t index) { return slots_[index % capacity_]; }

    void complete(std::uint64_t index) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            filled_[index % capacity_] = 1;
            wake = index == handed_out_;
        }
        if (wake) row_done_.notify_one();
    }

    // Hands the rows to `take` in order until all are out or the sweep stops.
    void deliver(const std::function<void(const SweepRow&)>& take,
                 const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
        const std::uint64_t runs = plan_.last - plan_.first;
        auto last_report = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (handed_out_ < plan_.last) {
            row_done_.wait_for(lock, std::chrono::milliseconds(100),
                               [&] { return filled_[handed_out_ % capacity_] != 0 || stopped(); });
            if (stopped()) {
                stopping_ = true;
                break;
            }
            if (filled_[handed_out_ % capacity_] != 0) {
                lock.unlock();
                take(slots_[handed_out_ % capacity_]);
                lock.lock();
                filled_[handed_out_ % capacity_] = 0;
                ++handed_out_;
                if (waiting_ > 0) room_.notify_all();
            }
            if (progress &&
                std::chrono::steady_clock::now() - last_report > std::chrono::milliseconds(100)) {
                last_report = std::chrono::steady_clock::now();
                lock.unlock();
                progress(handed_out_ - plan_.first, runs);
                lock.lock();
            }
        }
        room_.notify_all();
    }

    bool stopped_early() const { return stopping_; }
    bool stop_asked() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

private:
    bool stopped() const { return stopping_ || (stop_ != nullptr && stop_->load()); }

    const SweepPlan& plan_;
    const std::uint64_t tile_;
    const std::uint64_t capacity_;
    const std::atomic<bool>* stop_;
    std::vector<SweepRow> slots_;
    std::vector<char> filled_;
    std::mutex mutex_;
    std::condition_variable row_done_;
    std::condition_variable room_;
    std::uint64_t next_;
    std::uint64_t handed_out_;
    int waiting_ = 0;
    bool stopping_ = false;
};

void finish_row(SweepRow& row, RunResult result, const SummarySink& summary) {
    row.result = result;
    row.summary = result == RunResult::Complete ? summary.summary() : RunSummary{};
}

// One run at a time with run_scenario.
void run_rows_one_by_one(const SweepRuns& runs, RowWindow& window) {
    auto state = std::make_unique<ModelState>();  // one model per thread, reused
    SummarySink summary;
    Scenario scenario;
    std::uint64_t first = 0, last = 0;
    while (window.claim(true, first, last) == RowWindow::Claim::Tile) {
        for (std::uint64_t index = first; index < last; ++index) {
            SweepRow& row = window.slot(index);
            runs.prepare(index, row, scenario);
            finish_row(row, run_scenario(scenario, *state, {&summary}), summary);
            window.complete(index);
        }
    }
}

// The runs of a worker's tiles, batch_lanes at a time, those of a tile in the order of their
// kernels so that a batch finds them in its cache.
class BatchedRows final : public BatchSource {
public:
    BatchedRows(const SweepRuns& runs, RowWindow& window, bool sort_by_kernel)
        : runs_(runs), window_(window), sort_by_kernel_(sort_by_kernel) {
        for (int l = 0; l < batch_lanes; ++l) {
            // Default-initialised: the runs store no rows, so the table's pages are never
            // touched.
            lanes_[l].state.reset(new ModelState);
            free_[l] = l;
        }
        free_count_ = batch_lanes;
    }

    // Makes every run it can claim; returns when the sweep has no more (or stops).
    void run(KernelCache& cache) {
        while (!finished_) {
            if (order_.empty() && claim(true) == RowWindow::Claim::Finished) return;
            run_batch(*this, &cache);
        }
    }

    bool next(BatchJob& job) override {
        if (window_.stop_asked()) {
            finished_ = true;
            return false;
        }
        if (order_.empty()) {
            if (finished_ || claim(free_count_ == batch_lanes) != RowWindow::Claim::Tile) {
                return false;
            }
        }
        const std::uint64_t index = order_.back();
        order_.pop_back();
        const int l = free_[--free_count_];
        Lane& lane = lanes_[l];
        lane.index = index;
        runs_.prepare(index, window_.slot(index), scenario_);
        job = scenario_job(scenario_, *lane.state, &lane.summary, static_cast<std::uint64_t>(l));
        job.store_rows = false;  // a row of the sweep is the run's summary
        return true;
    }

    void done(const BatchJob& job, RunResult result) override {
        const int l = static_cast<int>(job.tag);
        Lane& lane = lanes_[l];
        finish_row(window_.slot(lane.index), result, lane.summary);
        window_.complete(lane.index);
        free_[free_count_++] = l;
    }

private:
    RowWindow::Claim claim(bool wait) {
        std::uint64_t first = 0, last = 0;
        const RowWindow::Claim claim = window_.claim(wait, first, last);
        if (claim == RowWindow::Claim::Finished) finished_ = true;
        if (claim != RowWindow::Claim::Tile) return claim;
        // Taken from the back: the runs in order, or by kernel and then in order.
        order_.clear();
        if (sort_by_kernel_) {
            keyed_.clear();
            for (std::uint64_t index = first; index < last; ++index) {
                keyed_.push_back({runs_.kernel_order(index), index});
            }
            std::sort(keyed_.begin(), keyed_.end(), std::greater<>());
            for (const auto& [key, index] : keyed_) order_.push_back(index);
        } else {
            for (std::uint64_t index = last; index-- > first;) order_.push_back(index);
        }
        return claim;
    }

    struct Lane {
        std::unique_ptr<ModelState> state;
        SummarySink summary;
        std::uint64_t index = 0;
    };
    const SweepRuns& runs_;
    RowWindow& window_;
    const bool sort_by_kernel_;
    Lane lanes_[batch_lanes];
    int free_[batch_lanes];
    int free_count_ = 0;
    std::vector<std::uint64_t> order_;  // the claimed runs not yet handed out, the next last
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed_;  // (kernel order, index)
    Scenario scenario_;
    bool finished_ = false;
};

}  // namespace

void run_sweep(const Scenario& base, const SweepPlan& plan, int threads,
               const std::function<void(const SweepRow&)>& take,
               const std::function<void(std::uint64_t, std::uint64_t)>& progress,
               const std::atomic<bool>* stop, bool batched) {
    const std::uint64_t runs = plan.last - plan.first;
    if (runs == 0) return;
    const std::uint64_t workers =
        std::clamp<std::uint64_t>(static_cast<std::uint64_t>(threads), 1, runs);
    const SweepRuns sweep_runs(base, plan);
    // A tile of a batched worker holds runs of a few kernels when a kernel axis varies within
    // it (up to 4096 runs, so that a kernel axis of 1000 values that varies fastest has each
    // kernel built once for 4 runs), else a couple of batches; every worker gets several
    // tiles. Rows done out of order wait in the window for the rows before them: up to two
    // tiles a worker. Larger tiles would build fewer kernels (16384 runs: 10 % less time) but
    // hold half as much again of a sweep's memory in waiting rows.
    const bool by_kernel = batched && sweep_runs.has_kernel_axis();
    std::uint64_t tile = 1;
    if (batched) {
        tile = std::clamp<std::uint64_t>(runs / (4 * workers), batch_lanes,
                                         by_kernel ? 4096 : 2 * batch_lanes);
    }
    const std::uint64_t capacity = batched ? 2 * workers * tile : 4 * workers;
    RowWindow window(plan, tile, capacity, stop);

    auto worker = [&] {
        if (batched) {
            KernelCache cache;
            BatchedRows(sweep_runs, window, by_kernel).run(cache);
        } else {
            run_rows_one_by_one(sweep_runs, window);
        }
    };
    std::vector<std::thread> pool;
    for (std::uint64_t t = 0; t < workers; ++t) pool.emplace_back(worker);
    window.deliver(take, progress);
    for (std::thread& t : pool) t.join();
    if (progress && !window.stopped_early()) progress(runs, runs);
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
    return "failed";
}

std::string sweep_csv_header(const SweepPlan& plan) {
    std::string line;
    for (const SweepAxis& axis : plan.axes) line += axis.name() + ",";
    line += "result,";
    line += summary_csv_header();
    line += '\n';
    return line;
}

std::string sweep_csv_row(const SweepRow& row) {
    std::string line;
    line.reserve(384);  // a row of two axes takes about 250 characters
    for (double v : row.values) {
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
        line.append(buffer, result.ptr);  // as shortest()
        line += ',';
    }
    line += result_name(row.result);
    line += ',';
    append_summary_csv_values(line, row.result == RunResult::Complete
                                        ? std::optional<RunSummary>(row.summary)
                                        : std::nullopt);
    line += '\n';
    return line;
}

}  // namespace kiv::analysis

namespace kiv::analysis {

std::optional<std::string> parse_shard(std::string_view text, Shard& shard) {
    const std::size_t slash = text.find('/');
    std::optional<double> k, n;
    if (slash != std::string_view::npos) {
        k = parse_number(text.substr(0, slash));
        n = parse_number(text.substr(slash + 1));
    }
    if (!k || !n || *k != std::trunc(*k) || *n != std::trunc(*n) || *n < 1 ||
        *n > static_cast<double>(max_sweep_runs) || *k < 1 || *k > *n) {
        return excerpt(text) + ": expected K/N with whole numbers 1 ≤ K ≤ N (e.g. 3/8)";
    }
    shard = Shard{static_cast<std::uint64_t>(*k), static_cast<std::uint64_t>(*n)};
    return std::nullopt;
}

int available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace kiv::analysis
