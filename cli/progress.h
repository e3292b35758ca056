// A progress line for runs on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "model/numbers.h"

namespace kiv::cli {

// A progress line on standard error, redrawn in place: runs done, rate and time left.
class Progress {
public:
    void operator()(std::uint64_t done, std::uint64_t total) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
        std::string line = "\r" + std::to_string(done) + "/" + std::to_string(total) + " runs";
        if (rate > 0) {
            line += format(", %.0f runs/s, %.0f s left  ",
                           {rate, static_cast<double>(total - done) / rate});
        }
        if (done == total) line += "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kiv::cli
