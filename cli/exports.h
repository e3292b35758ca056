// Exports of a run: the results table as CSV, and the chart as PNG, SVG or PDF drawn by the
// program's own painter.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "model/model_state.h"
#include "ui/canvas.h"

namespace kiv::cli {

// "time,S,I,R,daily_infected" and one row per table row 0..n_steps.
void write_results_csv(std::FILE* out, const ModelState& state);

enum class ChartFormat { Png, Svg, Pdf };

// Draws the picture of `state` (the chart of its last run, or the title page before any) at
// width × height pixels (points for PDF) and writes the file's bytes to `out`. Needs a
// QGuiApplication. Nothing when written; the reason when the picture cannot be encoded or
// written ("No space left on device").
std::optional<std::string> write_chart(const ModelState& state, ChartFormat format, std::FILE* out,
                                       int width, int height);

// Any picture drawn by `draw` on a surface of width × height, written as `format` to `out`.
std::optional<std::string> write_picture(
    ChartFormat format, std::FILE* out, int width, int height,
    const std::function<void(Canvas&, const SurfaceRect&)>& draw);

}  // namespace kiv::cli
