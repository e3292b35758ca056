// Speed of a full chart paint onto a 1920 x 1080 image, as a window paint would do it.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>

#include <memory>

#include "engine/simulation.h"
#include "qt_canvas/qt_canvas.h"
#include "ui/chart_painter.h"

namespace {

// range(0) = steps of the run whose chart is painted.
void BM_paint_chart(benchmark::State& bench) {
    auto state = std::make_unique<kiv::ModelState>();
    kiv::init_curve_colours(*state);
    state->params.n_steps = static_cast<int>(bench.range(0));
    state->params.intervention_mode = kiv::InterventionMode::None;
    kiv::run_simulation(*state, kiv::InterventionMode::None, nullptr);
    // Axes that keep every curve inside the box, so that every segment is drawn.
    state->params.scale = {0.0, state->params.n_steps * state->params.dt, 0.0, 100000.0};

    QImage image(1920, 1080, QImage::Format_RGB32);
    for (auto _ : bench) {
        image.fill(Qt::white);
        QPainter painter(&image);
        kiv::QtCanvas canvas(painter);
        kiv::paint_view(canvas, *state, {0, 0, 1920, 1080});
    }
    bench.counters["segments"] = 4.0 * state->params.n_steps;
}
BENCHMARK(BM_paint_chart)->ArgName("steps")->Arg(800)->Arg(40000)->Unit(benchmark::kMillisecond);

// The SVG of the worst run (40000 steps, exponential mean 27.86) at full axes, in memory.
void BM_export_svg_worst_case(benchmark::State& bench) {
    auto state = std::make_unique<kiv::ModelState>();
    kiv::init_curve_colours(*state);
    state->params.n_steps = kiv::max_steps;
    state->params.distribution = kiv::DistributionKind::Exponential;
    state->params.mean = 27.86;
    state->params.intervention_mode = kiv::InterventionMode::None;
    kiv::run_simulation(*state, kiv::InterventionMode::None, nullptr);
    state->params.scale = {0.0, 10000.0, 0.0, 100000.0};
    std::size_t bytes = 0;
    for (auto _ : bench) {
        QByteArray svg;
        QBuffer buffer(&svg);
        buffer.open(QIODevice::WriteOnly);
        QSvgGenerator generator;
        generator.setOutputDevice(&buffer);
        generator.setSize(QSize(1200, 700));
        generator.setViewBox(QRect(0, 0, 1200, 700));
        QPainter painter(&generator);
        kiv::QtCanvas canvas(painter);
        kiv::paint_view(canvas, *state, {0, 0, 1200, 700});
        painter.end();
        bytes = static_cast<std::size_t>(svg.size());
    }
    bench.counters["svg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_export_svg_worst_case)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
