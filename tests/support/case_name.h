// Readable, stable test names for the cases of a parametrized suite: every case struct carries
// a `name`, and this generator hands it to INSTANTIATE_TEST_SUITE_P.
#pragma once

#include <string>

namespace kiv::testing {

inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

}  // namespace kiv::testing
