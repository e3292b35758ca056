// Exact decimal sweep axes, the run plan and its shards, and the streaming parallel runner.
#include "analysis/sweep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "analysis/input_text.h"
#include "model/numbers.h"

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

void run_sweep(const Scenario& base, const SweepPlan& plan, int threads,
               const std::function<void(const SweepRow&)>& take,
               const std::function<void(std::uint64_t, std::uint64_t)>& progress,
               const std::atomic<bool>* stop) {
    const std::uint64_t runs = plan.last - plan.first;
    if (runs == 0) return;
    const int workers =
        static_cast<int>(std::clamp<std::uint64_t>(static_cast<std::uint64_t>(threads), 1, runs));
    // Rows done out of order wait here for the rows before them; a worker does not start a run
    // more than `capacity` rows ahead of the one the output waits for.
    const std::uint64_t capacity = 4 * static_cast<std::uint64_t>(workers);
    std::vector<std::optional<SweepRow>> ready(capacity);
    std::mutex mutex;
    std::condition_variable row_done;
    std::condition_variable room;
    std::uint64_t next = plan.first;
    std::uint64_t handed_out = plan.first;
    bool stopping = false;
    auto stopped = [&] { return stopping || (stop != nullptr && stop->load()); };

    auto worker = [&] {
        auto state = std::make_unique<ModelState>();  // one model per thread, reused
        SummarySink summary;
        for (;;) {
            std::uint64_t index;
            {
                std::unique_lock lock(mutex);
                if (next >= plan.last || stopped()) return;
                index = next++;
                room.wait(lock, [&] { return index < handed_out + capacity || stopped(); });
                if (stopped()) return;
            }
            SweepRow row;
            row.index = index;
            row.values.resize(plan.axes.size());
            Scenario scenario = base;
            std::uint64_t rest = index;
            for (std::size_t a = plan.axes.size(); a-- > 0;) {
                const SweepAxis& axis = plan.axes[a];
                row.values[a] = axis.value(rest % axis.count());
                rest /= axis.count();
                set_setting(scenario, axis.name(), row.values[a]);
            }
            normalise(scenario);
            row.result = run_scenario(scenario, *state, {&summary});
            if (row.result == RunResult::Complete) row.summary = summary.summary();
            {
                std::lock_guard lock(mutex);
                ready[index % capacity] = std::move(row);
            }
            row_done.notify_one();
        }
    };

    std::vector<std::thread> pool;
    for (int t = 0; t < workers; ++t) pool.emplace_back(worker);
    auto last_report = std::chrono::steady_clock::now();
    while (handed_out < plan.last) {
        std::optional<SweepRow> row;
        {
            std::unique_lock lock(mutex);
            row_done.wait_for(lock, std::chrono::milliseconds(100), [&] {
                return ready[handed_out % capacity].has_value() || stopped();
            });
            if (stopped()) {
                stopping = true;
                break;
            }
            std::optional<SweepRow>& slot = ready[handed_out % capacity];
            if (slot) {
                row = std::move(slot);
                slot.reset();
                ++handed_out;
            }
        }
        if (row) {
            room.notify_all();
            take(*row);
        }
        if (progress &&
            std::chrono::steady_clock::now() - last_report > std::chrono::milliseconds(100)) {
            last_report = std::chrono::steady_clock::now();
            progress(handed_out - plan.first, runs);
        }
    }
    room.notify_all();
    for (std::thread& t : pool) t.join();
    if (progress && !stopping) progress(runs, runs);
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
    for (double v : row.values) line += shortest(v) + ",";
    line += result_name(row.result);
    line += ',';
    line += row.result == RunResult::Complete ? summary_csv_values(row.summary)
                                              : summary_csv_values(std::nullopt);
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

}  // namespace kiv::analysis
