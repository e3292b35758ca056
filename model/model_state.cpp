// Marking of result rows that hold no data.
#include "model/model_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kiv {

void mark_no_data(ResultsTable& table, int first, int last) {
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    first = std::max(first, 0);
    last = std::min(last, results_rows - 1);
    for (int j = first; j <= last; ++j) table.rows[j] = {none, none, none, none};
}

bool row_has_data(const ResultRow& row) {
    return !std::isnan(row.S);
}

}  // namespace kiv
