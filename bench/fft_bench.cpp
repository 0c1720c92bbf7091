// Forward + inverse 2-D complex double FFT of square images: the radix-2 engine on one thread
// and on all cores, FFTW through the engine's binding (with its copies in and out of FFTW's
// buffer), and FFTW's own execute on a plan of the same size and thread count. The binding's
// measured plans are waited for (a size without wisdom starts on an estimated plan).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "IFFFT.h"
#include "VexoDynLib.h"

using namespace vexo;

namespace {

const int Sizes[] = {512, 1024, 1280, 2048, 4096};

TComplexImage RandomImage(int n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    TComplexImage z;
    AllocComplexImage(z, n, n);
    for (auto& v : z.Re) v = u(rng);
    for (auto& v : z.Im) v = u(rng);
    return z;
}

void RunEngine(benchmark::State& state, bool own, int threads) {
    const int n = static_cast<int>(state.range(0));
    if (own && !IsPowerOfTwo(n)) {
        state.SkipWithError("the radix-2 engine needs a power of two");
        return;
    }
    if (!own && !FftwAvailable()) {
        state.SkipWithError("FFTW not installed");
        return;
    }
    SetOwnFftEngineOnly(own);
    TComplexImage z = RandomImage(n);
    // Planning happens once per size and is not part of the figure.
    TryFft2D(z, false, threads);
    TryFft2D(z, true, threads);
    if (!own) WaitForFftwMeasuring(600000);
    for (auto _ : state) {
        TryFft2D(z, false, threads);
        TryFft2D(z, true, threads);
        benchmark::DoNotOptimize(z.Re.data());
    }
    SetOwnFftEngineOnly(false);
    state.counters["threads"] = threads > 0 ? threads : DefaultFftThreads();
}

void BM_Radix2OneThread(benchmark::State& state) { RunEngine(state, true, 1); }
void BM_Radix2AllCores(benchmark::State& state) { RunEngine(state, true, 0); }
void BM_FftwBinding(benchmark::State& state) { RunEngine(state, false, 0); }

// FFTW called directly: the wisdom the binding gathered makes the planner pick the same plan.
void BM_FftwOwnExecute(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    if (!FftwAvailable()) {
        state.SkipWithError("FFTW not installed");
        return;
    }
    static TDynLib lib, threadsLib;
    std::string error;
    if (!lib.IsOpen()) lib.Open({"libfftw3.so.3"}, error);
    if (!threadsLib.IsOpen()) threadsLib.Open({"libfftw3_threads.so.3"}, error);
    using PlanFn = void* (*)(int, int, double*, double*, int, unsigned);
    auto fmalloc = lib.Symbol<void* (*)(std::size_t)>("fftw_malloc");
    auto ffree = lib.Symbol<void (*)(void*)>("fftw_free");
    auto plan2d = lib.Symbol<PlanFn>("fftw_plan_dft_2d");
    auto execute = lib.Symbol<void (*)(void*, double*, double*)>("fftw_execute_dft");
    auto destroy = lib.Symbol<void (*)(void*)>("fftw_destroy_plan");
    auto nthreads = threadsLib.Symbol<void (*)(int)>("fftw_plan_with_nthreads");
    // Plan through the binding first so both share wisdom and thread count.
    TComplexImage z = RandomImage(n);
    TryFft2D(z, false, 0);
    TryFft2D(z, true, 0);
    WaitForFftwMeasuring(600000);
    const std::size_t count = static_cast<std::size_t>(n) * n;
    auto* buf = static_cast<double*>(fmalloc(count * 2 * sizeof(double)));
    if (nthreads) nthreads(DefaultFftThreads());
    void* fwd = plan2d(n, n, buf, buf, -1, 0);
    void* bwd = plan2d(n, n, buf, buf, 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        buf[2 * i] = z.Re.data()[i];
        buf[2 * i + 1] = z.Im.data()[i];
    }
    for (auto _ : state) {
        execute(fwd, buf, buf);
        execute(bwd, buf, buf);
        benchmark::DoNotOptimize(buf);
    }
    destroy(fwd);
    destroy(bwd);
    ffree(buf);
    state.counters["threads"] = DefaultFftThreads();
}

void SizeArgs(benchmark::internal::Benchmark* b) {
    for (int n : Sizes) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Radix2OneThread)->Apply(SizeArgs);
BENCHMARK(BM_Radix2AllCores)->Apply(SizeArgs);
BENCHMARK(BM_FftwBinding)->Apply(SizeArgs);
BENCHMARK(BM_FftwOwnExecute)->Apply(SizeArgs);
