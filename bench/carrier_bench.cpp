// Carrier-fringe phase extraction of one interferogram at MaxPupilPx 800, by stage: the
// whole extraction, the plain forward FFT of its size, and the fringe extrapolation alone
// (which should cost no more than its FFTs plus 20 %).
#include <benchmark/benchmark.h>

#include <cmath>

#include "IFCarrier.h"
#include "IFFFT.h"

using namespace vexo;

namespace {

TDoubleImage Interferogram(int size, double r) {
    TDoubleImage img(size, size, 150.0);
    const double c = size / 2.0;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double u = (x - c) / r, v = (y - c) / r, rr = u * u + v * v;
            if (rr <= 1) img[y][x] = 2000 + 1500 * std::cos(M_PI * (30 * u - 11 * v) + 2 * (2 * rr - 1));
        }
    return img;
}

void Setup(const benchmark::State& state) { SetOwnFftEngineOnly(state.range(0) == 0); }

void BM_ExtractCarrierPhase(benchmark::State& state) {
    Setup(state);
    TDoubleImage img = Interferogram(860, 400);
    TIFPupilInfo p;
    p.Valid = true;
    p.CX = p.CY = 430;
    p.R = 400;
    TIFAnalysisOptions options;
    TIFPhaseResult res;
    for (auto _ : state) {
        ExtractCarrierPhase(res, img, 0, p, TIFOptics(), options);
        benchmark::DoNotOptimize(res.Phase.data());
    }
    state.counters["N"] = res.FftSize;
    SetOwnFftEngineOnly(false);
}

void BM_ForwardFft(benchmark::State& state) {
    Setup(state);
    const int n = state.range(1);
    TComplexImage z;
    AllocComplexImage(z, n, n);
    for (auto _ : state) {
        Fft2D(z, false);
        benchmark::DoNotOptimize(z.Re.data());
    }
    SetOwnFftEngineOnly(false);
}

// A radial window like the refinement's and a disc mask of the crop's size.
struct TProjectionCase {
    TComplexImage Z, Ref;
    TDoubleImage Window;
    TByteMask Mask;
};

TProjectionCase ProjectionCase(int n, bool complexField) {
    TProjectionCase p;
    const int crop = 812;
    AllocComplexImage(p.Z, n, n);
    AllocComplexImage(p.Ref, crop, crop);
    p.Mask.assign(crop, crop, 0);
    for (int y = 0; y < crop; ++y)
        for (int x = 0; x < crop; ++x) {
            const double u = x - crop / 2.0, v = y - crop / 2.0;
            if (u * u + v * v > 400.0 * 400.0) continue;
            p.Mask[y][x] = 1;
            p.Ref.Re[y][x] = std::cos(0.3 * x - 0.1 * y);
            if (complexField) p.Ref.Im[y][x] = std::sin(0.3 * x - 0.1 * y);
        }
    p.Window.assign(n, n, 0.0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int fx = x <= n / 2 ? x : x - n, fy = y <= n / 2 ? y : y - n;
            p.Window[y][x] = CarrierTaper(std::hypot(double(fx), double(fy)), 60.0);
        }
    for (int y = 0; y < crop; ++y)
        for (int x = 0; x < crop; ++x) {
            p.Z.Re[y][x] = p.Ref.Re[y][x];
            p.Z.Im[y][x] = p.Ref.Im[y][x];
        }
    return p;
}

// 12 iterations of the projection = 24 transforms plus the windowing and re-imposition: a real
// field (the extraction's extrapolation, flags 1) or a complex one (the refinement, flags 2).
void RunProjection12(benchmark::State& state, bool complexField) {
    Setup(state);
    const int n = state.range(1);
    const TProjectionCase p = ProjectionCase(n, complexField);
    TComplexImage z = p.Z;
    FftProject(z, p.Window, p.Ref, p.Mask, 1, complexField ? 2 : 1);  // plans, not part of the figure
    if (state.range(0) != 0) WaitForFftwMeasuring(600000);
    for (auto _ : state) {
        state.PauseTiming();
        z = p.Z;
        state.ResumeTiming();
        FftProject(z, p.Window, p.Ref, p.Mask, 12, complexField ? 2 : 1);
        benchmark::DoNotOptimize(z.Re.data());
    }
    SetOwnFftEngineOnly(false);
}

void BM_Projection12(benchmark::State& state) { RunProjection12(state, false); }
void BM_Projection12Complex(benchmark::State& state) { RunProjection12(state, true); }

}  // namespace

// Argument 0: own radix-2 engine (N = 1024), 1: FFTW when it loads (N = 1280).
BENCHMARK(BM_ExtractCarrierPhase)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForwardFft)->Args({0, 1024})->Args({1, 1280})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Projection12)->Args({0, 1024})->Args({1, 1280})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Projection12Complex)
    ->Args({0, 1024})
    ->Args({1, 1280})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
