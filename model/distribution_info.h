// The five interval distribution families by name: how options and scenario files spell them,
// the distribution dialog's radio texts, and the labels of the header lines of the run log and
// the chart.
#pragma once

#include <optional>
#include <string_view>

#include "model/model_state.h"

namespace kiv {

struct DistributionInfo {
    DistributionKind kind;
    const char* key;           // options and scenario files: "weibull", "gamma", ...
    const char* radio_text;    // the distribution dialog's button
    const char* header_name;   // "Weibull-d." in the header lines
    const char* param1_label;  // dist_param1 in the header lines
    const char* param2_label;  // dist_param2, or null where the header shows one parameter
};

inline constexpr DistributionInfo distribution_infos[] = {
    {DistributionKind::Weibull, "weibull", "Weibull", "Weibull-d.", "m", "eta"},
    {DistributionKind::Gamma, "gamma", "Gamma", "Gamma-d.", "m", "eta"},
    {DistributionKind::LogNormal, "lognormal", "Log. Normal", "Log-Normal-d.", "mu'", "sigma'"},
    {DistributionKind::Exponential, "exponential", "Exponential", "Exponential-d.", "gamma",
     nullptr},
    {DistributionKind::SeirModel, "seir", "SEIR model", "SEIR-model-d.", "epsilon", "gamma"},
};

// The family of `kind`; null for a value that names none.
constexpr const DistributionInfo* find_distribution(DistributionKind kind) {
    for (const DistributionInfo& info : distribution_infos) {
        if (info.kind == kind) return &info;
    }
    return nullptr;
}

// The family that options and scenario files spell `key`.
constexpr std::optional<DistributionKind> distribution_by_key(std::string_view key) {
    for (const DistributionInfo& info : distribution_infos) {
        if (key == info.key) return info.kind;
    }
    return std::nullopt;
}

}  // namespace kiv
