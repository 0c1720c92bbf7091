// Mirror outline detection on camera-sized interferograms. Counters give the outline errors
// against the rendered truth (camera pixels), so one run also prints the accuracy table.
#include <benchmark/benchmark.h>

#include <cmath>

#include "IFPupil.h"
#include "IFSynth_test_util.h"

using namespace vexo;
using namespace vexo::synth;

namespace {

// A 6000 x 4000 frame (24 megapixels) with a mirror of radius R, a 25 % obstruction held by
// a four-vane spider, vignetting, a tilted background and noise.
TSynthInterferogram Frame(double r, int width, int height) {
    TSynthInterferogram s;
    s.Width = width;
    s.Height = height;
    s.CX = width / 2.0 + 13.37;
    s.CY = height / 2.0 - 7.61;
    s.R = r + 0.29;
    s.PeriodPx = 2.0 * r / 14.0;
    s.FringeAngleDeg = 28.0;
    s.Contrast = 0.85;
    s.PhaseAtRimRad = 5.0;
    s.Vignetting = 0.25;
    s.Background = 40.0;
    s.BackgroundSlopeX = 15.0 / r;
    s.NoiseSigma = 25.0;
    s.Obstruction = 0.25;
    s.ObsDX = 0.02;
    s.SpiderVanes = 4;
    s.SpiderWidthPx = std::max(2.0, 0.01 * r);
    return s;
}

const TDoubleImage& Frame24Mp(TSynthInterferogram& s) {
    static TSynthInterferogram scene = Frame(1500, 6000, 4000);
    static const TDoubleImage img = RenderInterferogram(scene);
    s = scene;
    return img;
}

void SetErrors(benchmark::State& state, const TSynthInterferogram& s, const TIFPupilInfo& p) {
    state.counters["valid"] = p.Valid ? 1 : 0;
    state.counters["dCX_px"] = p.CX - s.CX;
    state.counters["dCY_px"] = p.CY - s.CY;
    state.counters["dR_px"] = p.R - s.R;
    state.counters["dObs_px"] = (p.Obstruction - s.Obstruction) * s.R;
    state.counters["dObsCentre_px"] = std::hypot(p.ObsDX - s.ObsDX, p.ObsDY - s.ObsDY) * s.R;
}

void BM_DetectPupil24Mp(benchmark::State& state) {
    TSynthInterferogram s;
    const TDoubleImage& img = Frame24Mp(s);
    TIFPupilInfo p;
    for (auto _ : state) {
        p = DetectPupil(img, 0.25);
        benchmark::DoNotOptimize(p);
    }
    SetErrors(state, s, p);
}
BENCHMARK(BM_DetectPupil24Mp)->Unit(benchmark::kMillisecond);

void BM_RefinePupilEdges24Mp(benchmark::State& state) {
    TSynthInterferogram s;
    const TDoubleImage& img = Frame24Mp(s);
    TIFPupilInfo start;
    start.Valid = true;
    start.CX = s.CX + 3.0;
    start.CY = s.CY - 2.0;
    start.R = s.R + 4.0;
    start.Obstruction = 0.24;
    TIFPupilInfo p;
    for (auto _ : state) {
        p = RefinePupilEdges(img, start, 0.25);
        benchmark::DoNotOptimize(p);
    }
    SetErrors(state, s, p);
}
BENCHMARK(BM_RefinePupilEdges24Mp)->Unit(benchmark::kMillisecond);

// Accuracy across mirror sizes: the frame grows with the mirror.
void BM_DetectPupilBySize(benchmark::State& state) {
    const double r = static_cast<double>(state.range(0));
    const int h = static_cast<int>(std::ceil(2.6 * r + 40));
    const TSynthInterferogram s = Frame(r, h + h / 2, h);
    const TDoubleImage img = RenderInterferogram(s);
    TIFPupilInfo p;
    for (auto _ : state) {
        p = DetectPupil(img, 0.25);
        benchmark::DoNotOptimize(p);
    }
    SetErrors(state, s, p);
}
BENCHMARK(BM_DetectPupilBySize)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Arg(800)
    ->Arg(1500)
    ->Unit(benchmark::kMillisecond);

}  // namespace
