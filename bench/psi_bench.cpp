// A phase-shifted series on camera-sized frames: twelve 24-megapixel frames (6000 x 4000,
// mirror radius 1500 px inside a fringe-less halo, tilt fringes and defocus), evaluated from
// the loaded frames with the outline found automatically to the wavefront. Each stage's time
// comes from the progress reports (a stage runs from its report to the next); "Pupil" is the
// outline on the fringe modulation and "Frame registration" the frames' offsets, the two parts
// whose cost against the whole evaluation matters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "IFCore.h"
#include "IFModel.h"
#include "IFPupilRegister.h"
#include "IFSynth_test_util.h"

using namespace vexo;

namespace {

double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

TIFImageItems RenderSeries(int frames) {
    TIFImageItems items;
    for (int k = 0; k < frames; ++k) {
        synth::TSynthInterferogram s;
        s.Width = 6000;
        s.Height = 4000;
        s.CX = 3010.4;
        s.CY = 1994.7;
        s.R = 1500.0;
        s.PeriodPx = 120.0;
        s.FringeAngleDeg = 30.0;
        s.PhaseAtRimRad = 9.0;
        s.Contrast = 0.6;
        s.PhaseOffsetRad = 2.0 * 3.14159265358979323846 * k / frames;
        s.Brightness = 30000.0;
        s.Background = 600.0;
        s.HaloOuter = 1.25;
        s.HaloLevel = 20000.0;
        s.NoiseSigma = 150.0;
        s.Supersample = 2;
        s.Seed = 900 + k;
        TIFImageItem it = DefaultImageItem("/bench/psi" + std::to_string(k) + ".png");
        it.Image = synth::RenderInterferogram(s);
        it.Loaded = true;
        it.MaxValue = 65535.0;
        it.ChannelUsed = 1;
        items.push_back(std::move(it));
    }
    return items;
}

std::map<std::string, double>* g_stages = nullptr;
std::string g_stage;
double g_since = 0.0;

void StageReport(const std::string& stage) {
    const double now = NowMs();
    if (!g_stage.empty()) (*g_stages)[g_stage] += now - g_since;
    g_stage = stage;
    g_since = now;
}

void BM_PsiSeries12x24Mp(benchmark::State& state) {
    TIFImageItems items = RenderSeries(12);
    TIntArray all;
    for (int k = 0; k < 12; ++k) all.push_back(k);
    TIFOptics optics = DefaultOptics();
    optics.TestType = kTestSinglePass;
    TIFAnalysisOptions options = DefaultAnalysisOptions();
    options.Method = kMethodPsi;
    for (auto _ : state) {
        std::map<std::string, double> stages;
        g_stages = &stages;
        g_stage.clear();
        IFProgressCallback = [](const std::string& stage, double) {
            StageReport(stage);
            return false;
        };
        for (TIFImageItem& it : items) it.Pupil = TIFPupilInfo{};
        TIFPhaseResult phase;
        TIFWavefront wf;
        const double t0 = NowMs();
        const bool ok = EvaluatePsiSeries(items, all, optics, options, phase, wf);
        const double total = NowMs() - t0;
        StageReport("");
        IFProgressCallback = nullptr;
        if (!ok) state.SkipWithError(phase.Error.c_str());
        for (const auto& [name, ms] : stages) state.counters[name + " ms"] = ms;
        state.counters["total ms"] = total;
        const double outlineAndRegistration = stages["Pupil"] + stages["Frame registration"];
        state.counters["outline+registration %"] = 100.0 * outlineAndRegistration / total;
        state.counters["shift px"] = phase.FrameShiftPx;
    }
}

// The frame offsets alone on the same frames, against the true outline.
void BM_FrameOffsets12x24Mp(benchmark::State& state) {
    const TIFImageItems items = RenderSeries(12);
    std::vector<const TDoubleImage*> frames;
    for (const TIFImageItem& it : items) frames.push_back(&it.Image);
    TIFPupilInfo outline;
    outline.Valid = true;
    outline.CX = 3010.4;
    outline.CY = 1994.7;
    outline.R = 1500.0;
    for (auto _ : state) {
        const std::vector<TIFFrameOffset> o = MeasureFrameOffsets(frames, outline);
        state.counters["shift px"] = LargestFrameShift(o);
    }
}

// The outline alone: the stack of the binned frames and the detection on it.
void BM_SeriesOutline12x24Mp(benchmark::State& state) {
    const TIFImageItems items = RenderSeries(12);
    std::vector<const TDoubleImage*> frames;
    for (const TIFImageItem& it : items) frames.push_back(&it.Image);
    for (auto _ : state) {
        const double t0 = NowMs();
        const TIFSeriesStack stack = BuildSeriesStack(frames);
        const double t1 = NowMs();
        std::string check;
        const TIFPupilInfo p = DetectSeriesPupil(stack, 0.0, check);
        state.counters["stack ms"] = t1 - t0;
        state.counters["detection ms"] = NowMs() - t1;
        state.counters["R px"] = p.R;
    }
}

}  // namespace

BENCHMARK(BM_SeriesOutline12x24Mp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FrameOffsets12x24Mp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PsiSeries12x24Mp)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
