// Wavefront map operations at the largest grid (512 x 512): the 45-term Zernike fit of a map,
// the synthesis of a map from its coefficients, and the optical figures (four 512 x 512 FFTs).
#include <benchmark/benchmark.h>

#include <cmath>

#include "IFWavefrontMath.h"
#include "VexoZernike.h"

using namespace vexo;

namespace {

// Times the Zernike and optics routines on synthetic 512 x 512 maps. Disc supplies the aperture
// mask and Coefs the 45 coefficients, from which ZernikeToMap makes the input map for the fit and
// the optical figures. This preparation stays outside the timed loops. The annular basis case cuts
// a central hole into the mask and varies the number of terms instead.
constexpr int kN = 512;

TByteMask Disc(int n) {
    TByteMask m(n, n, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Pixel centres mapped to -1..1, with y pointing up: at n = 512, column 0 gives x =
            // -0.998 and row 0 gives y = +0.998.
            const double x = (j + 0.5) / n * 2 - 1, y = 1 - (i + 0.5) / n * 2;
            if (x * x + y * y <= 1) m[i][j] = 1;
        }
    return m;
}

TDoubleVector Coefs() {
    TDoubleVector c(45);
    // Mixed signs and no zero term, so all 45 terms contribute to the map; c[0] is 20 * sin(0.4),
    // about 7.79.
    for (int j = 0; j < 45; ++j) c[j] = 20.0 * std::sin(1.3 * j + 0.4);
    return c;
}

void BM_FitZernikeOnMap45(benchmark::State& state) {
    const TByteMask mask = Disc(kN);
    const TDoubleImage map = ZernikeToMap(Coefs(), kN, mask);
    TDoubleVector c;
    for (auto _ : state) {
        FitZernikeOnMap(map, mask, 45, c);
        benchmark::DoNotOptimize(c.data());
    }
}
BENCHMARK(BM_FitZernikeOnMap45)->Unit(benchmark::kMillisecond);

void BM_ZernikeToMap45(benchmark::State& state) {
    const TByteMask mask = Disc(kN);
    const TDoubleVector c = Coefs();
    for (auto _ : state) {
        // The map is created in the loop, so its allocation and release are part of the measured
        // time.
        TDoubleImage map = ZernikeToMap(c, kN, mask);
        benchmark::DoNotOptimize(map.data());
    }
}
BENCHMARK(BM_ZernikeToMap45)->Unit(benchmark::kMillisecond);

void BM_ComputeOpticsResult(benchmark::State& state) {
    const TByteMask mask = Disc(kN);
    const TDoubleImage map = ZernikeToMap(Coefs(), kN, mask);
    for (auto _ : state) {
        TOpticsResult o = ComputeOpticsResult(map, mask, 632.8);
        benchmark::DoNotOptimize(o.Strehl);
    }
}
BENCHMARK(BM_ComputeOpticsResult)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_BuildAnnularBasis(benchmark::State& state) {
    TByteMask mask = Disc(kN);
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j) {
            const double x = (j + 0.5) / kN * 2 - 1, y = 1 - (i + 0.5) / kN * 2;
            // Same coordinates as in Disc, so the hole is concentric; radius 0.3 removes about 9 %
            // of the disc's area.
            if (x * x + y * y < 0.3 * 0.3) mask[i][j] = 0;
        }
    TDoubleVector c(static_cast<std::size_t>(state.range(0)));
    for (std::size_t j = 0; j < c.size(); ++j) c[j] = 10.0 * std::cos(0.7 * j);
    TDoubleVector ann;
    for (auto _ : state) {
        BuildAnnularBasis(c, mask, ann);
        benchmark::DoNotOptimize(ann.data());
    }
}
// The argument sets the length of c, so the two runs show how the cost grows from 45 to 120 terms.
BENCHMARK(BM_BuildAnnularBasis)->Arg(45)->Arg(120)->Unit(benchmark::kMillisecond);

}  // namespace
