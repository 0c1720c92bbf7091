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

// 12 iterations of the projection = 24 transforms plus the windowing and re-imposition.
void BM_Projection12(benchmark::State& state) {
    Setup(state);
    const int n = state.range(1);
    TComplexImage z, ref;
    AllocComplexImage(z, n, n);
    AllocComplexImage(ref, 812, 812);
    TDoubleImage window(n, n, 1.0);
    TByteMask mask(812, 812, 1);
    for (auto _ : state) {
        FftProject(z, window, ref, mask, 12, 1);
        benchmark::DoNotOptimize(z.Re.data());
    }
    SetOwnFftEngineOnly(false);
}

}  // namespace

// Argument 0: own radix-2 engine (N = 1024), 1: FFTW when it loads (N = 1280).
BENCHMARK(BM_ExtractCarrierPhase)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardFft)->Args({0, 1024})->Args({1, 1280})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Projection12)->Args({0, 1024})->Args({1, 1280})->Unit(benchmark::kMillisecond);
