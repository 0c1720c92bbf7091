#include "IFCarrier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "IFUnwrap.h"
#include "VexoTypes.h"

using namespace vexo;

namespace {

struct Synth {
    int w = 300, h = 280;
    double cx = 151.3, cy = 138.6, r = 110;
    double fringesX = 18, fringesY = -7;  // carrier cycles across the diameter
    double noise = 0;
    double obstruction = 0;
};

// Known wavefront phase in radians at pupil coordinates (x right, y down, units of r).
// Defocus, astigmatism and coma of a few radians: a chirp strong enough to spread the sideband.
double gScale = 0.4;
double TruthPhase(double u, double v) {
    const double r2 = u * u + v * v;
    return gScale * (6.0 * (2 * r2 - 1) + 3.0 * (u * u - v * v) + 1.5 * (3 * r2 - 2) * u);
}

TDoubleImage Render(const Synth& s, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, s.noise > 0 ? s.noise : 1);
    TDoubleImage img(s.w, s.h, 0.0);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            double acc = 0;
            // 4 x 4 supersampling gives a soft, sub-pixel exact rim.
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    const double px = x - 0.375 + 0.25 * sx, py = y - 0.375 + 0.25 * sy;
                    const double u = (px - s.cx) / s.r, v = (py - s.cy) / s.r;
                    const double rr = std::hypot(u, v);
                    if (rr > 1 || rr < s.obstruction) {
                        acc += 200;
                        continue;
                    }
                    const double carrier = M_PI * (s.fringesX * u + s.fringesY * v);
                    acc += 2000 + 1500 * std::cos(carrier + TruthPhase(u, v));
                }
            img[y][x] = acc / 16 + (s.noise > 0 ? g(rng) : 0);
        }
    return img;
}

// RMS of (a - b) after removing piston and tilt (least squares over the mask).
double ResidualRms(const TDoubleImage& a, const TDoubleImage& b, const TByteMask& m) {
    TDoubleMatrix ata;
    AllocDoubleMatrix(ata, 3, 3);
    TDoubleVector atb(3, 0.0);
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            if (!m[y][x]) continue;
            const double f[3] = {1.0, double(x), double(y)};
            const double d = a[y][x] - b[y][x];
            for (int i = 0; i < 3; ++i) {
                atb[i] += f[i] * d;
                for (int j = 0; j < 3; ++j) ata[i][j] += f[i] * f[j];
            }
        }
    TDoubleVector c;
    if (!SolveLinear(ata, atb, c)) return 1e9;
    double s2 = 0;
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            if (!m[y][x]) continue;
            const double d = a[y][x] - b[y][x] - (c[0] + c[1] * x + c[2] * y);
            s2 += d * d;
            ++n;
        }
    return std::sqrt(s2 / n);
}

TIFPupilInfo PupilOf(const Synth& s) {
    TIFPupilInfo p;
    p.Valid = true;
    p.CX = s.cx;
    p.CY = s.cy;
    p.R = s.r;
    p.Obstruction = s.obstruction;
    return p;
}

}  // namespace

TEST(CarrierTaper, Shape) {
    EXPECT_EQ(CarrierTaper(0, 10), 1.0);
    EXPECT_EQ(CarrierTaper(7.5, 10), 1.0);
    EXPECT_NEAR(CarrierTaper(8.75, 10), 0.5, 1e-12);
    EXPECT_EQ(CarrierTaper(10, 10), 0.0);
}

TEST(CarrierPhase, RecoversKnownWavefrontAndCarrier) {
    struct Case {
        double noise, obstruction;
        double tol;
    } cases[] = {{0, 0, 0.03}, {30, 0, 0.06}, {0, 0.25, 0.04}};
    for (const auto& cs : cases) {
        Synth s;
        s.noise = cs.noise;
        s.obstruction = cs.obstruction;
        TDoubleImage img = Render(s);
        TIFOptics optics;
        TIFAnalysisOptions options;
        TIFPhaseResult res;
        ExtractCarrierPhase(res, img, 65535, PupilOf(s), optics, options);
        ASSERT_TRUE(res.Valid) << res.Error;
        EXPECT_EQ(res.BinFactor, 1);
        // The carrier: fringes across the diameter and their direction (y counted upwards). The
        // aberration moves the spectral peak a little off the nominal carrier.
        EXPECT_NEAR(res.Fringes, std::hypot(s.fringesX, s.fringesY), 1.2);
        EXPECT_NEAR(res.CarrierAngleDeg, std::atan2(-s.fringesY, s.fringesX) * 180 / M_PI, 3.0);
        EXPECT_GT(res.Contrast, 0.5);
        TDoubleImage un;
        TByteMask jm;
        int jp, resid, reg;
        ASSERT_TRUE(UnwrapPhase(res.Phase, res.Modulation, res.Mask, un, jm, jp, resid, reg));
        EXPECT_EQ(reg, 1);
        EXPECT_EQ(jp, 0);
        TDoubleImage truth(un.width(), un.height(), 0.0);
        for (int y = 0; y < un.height(); ++y)
            for (int x = 0; x < un.width(); ++x)
                truth[y][x] = TruthPhase((x - res.PupilX) / res.PupilR, (y - res.PupilY) / res.PupilR);
        // The sideband kept is the one whose phase has the wavefront's own sign.
        EXPECT_LT(ResidualRms(un, truth, res.Mask), cs.tol) << "noise " << cs.noise;
        if (cs.noise > 0) {
            EXPECT_GT(res.IntensityNoise, 0.0);
            EXPECT_GT(res.PhaseNoise, 0.0);
        }

        // Second pass with the smooth truth model: the residual phase is nearly flat.
        TDoubleImage model(un.width(), un.height(), 0.0);
        for (int y = 0; y < un.height(); ++y)
            for (int x = 0; x < un.width(); ++x)
                if (res.PupilMask[y][x])
                    model[y][x] =
                        un[y][x] - 2 * M_PI * (x * res.CarrierBinX + y * res.CarrierBinY) / res.FftSize;
        RefineCarrierPhase(res, model, options);
        EXPECT_TRUE(res.Refined);
    }
}

TEST(CarrierPhase, PureCarrierIsLocatedToAFractionOfABin) {
    gScale = 0;
    Synth s;
    TDoubleImage img = Render(s);
    TIFPhaseResult res;
    ExtractCarrierPhase(res, img, 0, PupilOf(s), TIFOptics(), TIFAnalysisOptions());
    gScale = 0.4;
    ASSERT_TRUE(res.Valid) << res.Error;
    EXPECT_NEAR(res.Fringes, std::hypot(s.fringesX, s.fringesY), 0.25);
    EXPECT_NEAR(res.CarrierAngleDeg, std::atan2(-s.fringesY, s.fringesX) * 180 / M_PI, 1.0);
    EXPECT_FALSE(res.NarrowedWindow);
}

TEST(CarrierPhase, BinningAndFailures) {
    TIFOptics optics;
    TIFAnalysisOptions options;
    TIFPhaseResult res;
    Synth s;
    TDoubleImage img = Render(s);

    TIFPupilInfo p = PupilOf(s);
    p.R = 9.9;
    ExtractCarrierPhase(res, img, 0, p, optics, options);
    EXPECT_EQ(res.Error, "no pupil");
    p = PupilOf(s);
    p.Valid = false;
    ExtractCarrierPhase(res, img, 0, p, optics, options);
    EXPECT_EQ(res.Error, "no pupil");
    for (double bad : {double(NAN), 1e300}) {
        p = PupilOf(s);
        p.R = bad;
        ExtractCarrierPhase(res, img, 0, p, optics, options);
        EXPECT_FALSE(res.Valid);
        EXPECT_TRUE(res.Error == "no pupil" || res.Error == "pupil outside the image") << res.Error;
        p = PupilOf(s);
        p.CX = bad;
        ExtractCarrierPhase(res, img, 0, p, optics, options);
        EXPECT_EQ(res.Error, "pupil outside the image");
    }
    p = PupilOf(s);
    p.CX = -200;
    ExtractCarrierPhase(res, img, 0, p, optics, options);
    EXPECT_EQ(res.Error, "pupil outside the image");

    // A flat disc carries no fringes.
    TDoubleImage flat(200, 200, 100.0);
    p.CX = 100;
    p.CY = 100;
    p.R = 80;
    ExtractCarrierPhase(res, flat, 0, p, optics, options);
    EXPECT_EQ(res.Error, "no carrier fringes found");

    // MaxPupilPx 64 bins a diameter of 220 by 4 (ceil(220/64)).
    options.MaxPupilPx = 10;
    ExtractCarrierPhase(res, img, 0, PupilOf(s), optics, options);
    EXPECT_EQ(res.BinFactor, 4);
    EXPECT_EQ(res.SaturatedFraction, 0.0);
}

TEST(CarrierPhase, ModulationMaskMedianIsUpperMiddle) {
    TIFPhaseResult res;
    res.Mask.assign(20, 10, 1);
    res.Modulation.assign(20, 10, 1.0);
    for (int x = 0; x < 20; ++x) res.Modulation[0][x] = 0.2;
    TByteMask ref(20, 10, 1);
    ApplyModulationMask(res, ref, 0.2);  // 0.2 * median 1.0: a value equal to the limit stays
    EXPECT_EQ(res.RemovedFraction, 0.0);
    ApplyModulationMask(res, ref, 0.5);
    EXPECT_NEAR(res.RemovedFraction, 0.1, 1e-12);
    EXPECT_EQ(res.Mask[0][3], 0);
    TByteMask few(20, 10, 0);
    for (int x = 0; x < 20; ++x) few[1][x] = 1;
    res.Mask.assign(20, 10, 1);
    ApplyModulationMask(res, few, 0.5);  // fewer than 100 reference cells: unchanged
    EXPECT_EQ(res.RemovedFraction, 0.0);
    // An even count of halves 1 and 2: the upper middle is 2 (a mean of the middle two, 1.5,
    // would put the limit 0.6 * 1.5 below the lower half and remove nothing).
    res.Mask.assign(20, 10, 1);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) res.Modulation[y][x] = y < 5 ? 1.0 : 2.0;
    ApplyModulationMask(res, ref, 0.6);
    EXPECT_DOUBLE_EQ(res.RemovedFraction, 0.5);
    // NaN modulations stay out of the median and leave the mask: 20 NaN among 200 values
    // would otherwise break the sort, and a NaN compared with the limit is never "below" it.
    res.Mask.assign(20, 10, 1);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) res.Modulation[y][x] = y == 0 ? std::nan("") : (y < 5 ? 1.0 : 2.0);
    ApplyModulationMask(res, ref, 0.6);  // upper median of 80 ones and 100 twos: 2
    EXPECT_DOUBLE_EQ(res.RemovedFraction, 0.5);
    for (int x = 0; x < 20; ++x) EXPECT_EQ(res.Mask[0][x], 0);
    for (int x = 0; x < 20; ++x) EXPECT_EQ(res.Mask[9][x], 1);
}

// The noise floor is the upper middle sample (not the mean of the middle two): half of the
// sampled bins hold power 1, the other half power 4.
TEST(CarrierSpectrum, NoiseFloorIsTheUpperMiddleSample) {
    const int n = 64;
    TComplexImage s;
    AllocComplexImage(s, n, n);
    for (int iy = 0; iy < n; ++iy)
        for (int ix = 0; ix < n; ++ix) {
            const int fy = iy <= n / 2 ? iy : iy - n, fx = ix <= n / 2 ? ix : ix - n;
            s.Re[iy][ix] = (fy > 0 || (fy == 0 && fx > 0)) ? 2.0 : 1.0;
        }
    // Sampled: every second bin with |f| < 31 per axis (31 x 31), less the zero frequency.
    EXPECT_EQ(SpectrumNoiseFloor(s, n, 0, 0, 0.5, 0.5), 4.0);
    EXPECT_EQ(SpectrumNoiseFloor(s, n, 0, 0, 50.0, 0.5), 0.0);  // no sample away from zero: unmeasured
}

TEST(CarrierSpectrum, SidebandEnergyRadius) {
    const int n = 64, kx = 10, ky = 4;
    const double l = 8;
    TComplexImage s;
    AllocComplexImage(s, n, n);
    s.Re[ky][kx] = 3;  // all the excess energy at the carrier itself: the first of 64 rings
    EXPECT_DOUBLE_EQ(SidebandEnergyRadius(s, n, kx, ky, l, 0.0, 0.95), l / 64);
    s.Re[ky][kx + 4] = 10;  // most of it 4 bins out (ring trunc(64 * 4 / 8) = 32)
    EXPECT_DOUBLE_EQ(SidebandEnergyRadius(s, n, kx, ky, l, 0.0, 0.95), 33.0 / 64 * l);
    EXPECT_DOUBLE_EQ(SidebandEnergyRadius(s, n, kx, ky, l, 0.0, 0.05), l / 64);
    // A floor above the mean power leaves no excess: the whole radius.
    EXPECT_EQ(SidebandEnergyRadius(s, n, kx, ky, l, 5.0, 0.95), l);
}

// Window radii: the filter ratio is clamped to 0.1 .. 0.95, the sideband radius to at least
// 2 bins and the low cut to at least 1.5 bins; without the adaptive narrowing they stay so.
TEST(CarrierPhase, WindowRadiiAreClamped) {
    gScale = 0;
    struct Case {
        double fringesX, filterRel, dcRadius;
        double wantRel;  // expected sideband radius / carrier distance, 0: the 2-bin floor
    } cases[] = {{18, 1.5, 3.0, 0.95}, {18, 0.05, 0.01, 0.1}, {6, 0.1, 3.0, 0.0}, {18, 0.6, 3.0, 0.6}};
    for (const auto& c : cases) {
        Synth s;
        s.fringesX = c.fringesX;
        s.fringesY = 0;
        TIFAnalysisOptions options;
        options.FilterRel = c.filterRel;
        options.DCRadius = c.dcRadius;
        options.AdaptiveFilter = false;
        options.ExtrapolateIter = 0;
        TIFPhaseResult res;
        ExtractCarrierPhase(res, Render(s), 0, PupilOf(s), TIFOptics(), options);
        ASSERT_TRUE(res.Valid) << res.Error;
        const double k = std::hypot(double(res.CarrierBinX), double(res.CarrierBinY));
        EXPECT_DOUBLE_EQ(res.SidebandRadius, c.wantRel > 0 ? c.wantRel * k : 2.0) << c.filterRel;
        EXPECT_DOUBLE_EQ(res.LowCut, std::max(res.FftSize * c.dcRadius / (2 * res.PupilR), 1.5));
        EXPECT_FALSE(res.NarrowedWindow);
    }
    gScale = 0.4;
}

// Without extrapolation the spectrum shown (and filtered) is the one of the crop itself.
TEST(CarrierPhase, NoExtrapolationFiltersTheCropSpectrum) {
    Synth s;
    const TDoubleImage img = Render(s);
    for (int iter : {0, -3, 12}) {
        TIFAnalysisOptions options;
        options.ExtrapolateIter = iter;
        TIFPhaseResult res;
        ExtractCarrierPhase(res, img, 0, PupilOf(s), TIFOptics(), options);
        ASSERT_TRUE(res.Valid) << res.Error;
        const int n = res.FftSize;
        int cells = 0;
        for (int y = 0; y < res.PupilMask.height(); ++y)
            for (int x = 0; x < res.PupilMask.width(); ++x) cells += res.PupilMask[y][x];
        TComplexImage z;
        EmbedInComplexImage(z, res.Crop, n, n, 0, 0);
        Fft2D(z, false);
        double maxDiff = 0;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const double p = z.Re[y][x] * z.Re[y][x] + z.Im[y][x] * z.Im[y][x];
                const double want = std::log(1 + p / (double(cells) * cells));
                maxDiff = std::max(maxDiff, std::fabs(res.Spectrum[(y + n / 2) % n][(x + n / 2) % n] - want));
            }
        if (iter <= 0)
            EXPECT_LT(maxDiff, 1e-9) << iter;
        else
            EXPECT_GT(maxDiff, 0.1) << "the extrapolated fringes change the spectrum";
    }
}

// The carrier choice: the weighted peak (frequency squared times power) unless it holds less
// than a tenth of the strongest peak's power, then a sub-harmonic at a third, else at a half
// of it when that holds at least half the weighted peak's power.
TEST(CarrierPhase, CarrierChoiceAndSubHarmonics) {
    struct Component {
        double cpp, amp;  // cycles per pixel along x, relative amplitude
    };
    struct Case {
        const char* name;
        std::vector<Component> parts;
        double wantCpp;
    } cases[] = {
        {"a third holds enough power", {{0.04, 1}, {0.12, 0.8}}, 0.04},
        {"a half holds enough power", {{0.04, 1}, {0.08, 0.8}}, 0.04},
        {"the third is tried before the half", {{0.05, 1}, {0.075, 1}, {0.15, 1}}, 0.05},
        {"a sub-harmonic below half the power", {{0.04, 1}, {0.12, 2}}, 0.12},
        {"a weighted peak below a tenth of the strongest", {{0.03, 1}, {0.24, 0.2}}, 0.03},
    };
    Synth geo;
    for (const auto& c : cases) {
        TDoubleImage img(geo.w, geo.h, 100.0);
        for (int y = 0; y < geo.h; ++y)
            for (int x = 0; x < geo.w; ++x) {
                if (std::hypot(x - geo.cx, y - geo.cy) > geo.r) continue;
                double v = 1000;
                for (const Component& p : c.parts) v += 300 * p.amp * std::cos(2 * M_PI * p.cpp * x);
                img[y][x] = v;
            }
        TIFAnalysisOptions options;
        options.ExtrapolateIter = 0;
        TIFPhaseResult res;
        ExtractCarrierPhase(res, img, 0, PupilOf(geo), TIFOptics(), options);
        ASSERT_TRUE(res.Valid) << c.name << ": " << res.Error;
        EXPECT_NEAR(res.CarrierBinX, c.wantCpp * res.FftSize, 1.0) << c.name << ", N = " << res.FftSize;
        EXPECT_LE(std::abs(res.CarrierBinY), 1) << c.name;
    }
}

// Blank (NaN or infinite) pixels inside the pupil: they stay out of the mean and the mask and
// are filled by the extrapolation; the phase elsewhere is that of the clean image.
TEST(CarrierPhase, BlankPixelsLeaveTheMask) {
    Synth s;
    const TDoubleImage clean = Render(s);
    TDoubleImage img = clean;
    const int cells[][2] = {{150, 140}, {151, 140}, {120, 100}, {180, 170}};
    for (const auto& c : cells) img[c[1]][c[0]] = std::nan("");
    img[110][190] = std::numeric_limits<double>::infinity();
    TIFPhaseResult ref, res;
    ExtractCarrierPhase(ref, clean, 0, PupilOf(s), TIFOptics(), TIFAnalysisOptions());
    ExtractCarrierPhase(res, img, 0, PupilOf(s), TIFOptics(), TIFAnalysisOptions());
    ASSERT_TRUE(res.Valid) << res.Error;
    ASSERT_TRUE(ref.Valid) << ref.Error;
    EXPECT_EQ(res.Mask[110 - res.CropY][190 - res.CropX], 0);
    for (const auto& c : cells) EXPECT_EQ(res.Mask[c[1] - res.CropY][c[0] - res.CropX], 0);
    EXPECT_TRUE(std::isfinite(res.CropMean));
    EXPECT_NEAR(res.CropMean, ref.CropMean, 1.0);
    EXPECT_TRUE(std::isfinite(res.Contrast));
    double maxDiff = 0;
    int nonFinite = 0;
    for (int y = 0; y < res.Mask.height(); ++y)
        for (int x = 0; x < res.Mask.width(); ++x) {
            if (!res.Mask[y][x]) continue;
            nonFinite += !std::isfinite(res.Phase[y][x]) || !std::isfinite(res.Modulation[y][x]);
            if (ref.Mask[y][x])
                maxDiff = std::max(maxDiff, std::fabs(WrapPhase(res.Phase[y][x] - ref.Phase[y][x])));
        }
    EXPECT_EQ(nonFinite, 0);
    EXPECT_LT(maxDiff, 0.1);
    TDoubleImage un;
    TByteMask jm;
    int jp, resid, reg;
    ASSERT_TRUE(UnwrapPhase(res.Phase, res.Modulation, res.Mask, un, jm, jp, resid, reg));
    EXPECT_EQ(jp, 0);
}

TEST(CarrierPhase, RefinementAgainstTheTruthIsFlatUpToTheRim) {
    // Demodulated against the true phase, the residual is zero everywhere: at the rim too, where
    // the steep defocus moves the local fringe frequency half way to the sideband's edge and a
    // filtered spectrum leaks the background and the conjugate term into the phase.
    gScale = 1.0;
    Synth s;
    TDoubleImage img = Render(s);
    TIFAnalysisOptions options;
    TIFPhaseResult res;
    ExtractCarrierPhase(res, img, 0, PupilOf(s), TIFOptics(), options);
    const int w = res.Crop.width(), h = res.Crop.height();
    TDoubleImage model(w, h, 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double u = (x + res.CropX - s.cx) / s.r, v = (y + res.CropY - s.cy) / s.r;
            model[y][x] = M_PI * (s.fringesX * u + s.fringesY * v) + TruthPhase(u, v) -
                          2 * M_PI * (x * res.CarrierBinX + y * res.CarrierBinY) / res.FftSize;
        }
    gScale = 0.4;
    ASSERT_TRUE(res.Valid) << res.Error;
    RefineCarrierPhase(res, model, options);
    ASSERT_TRUE(res.Refined);
    double rimMax = 0, innerMax = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!res.Mask[y][x]) continue;
            const double rho = std::hypot(x - res.PupilX, y - res.PupilY) / res.PupilR;
            double& m = rho > 0.9 ? rimMax : innerMax;
            m = std::max(m, std::fabs(std::remainder(res.Phase[y][x], 2 * M_PI)));
        }
    EXPECT_LT(innerMax, 0.003);
    EXPECT_LT(rimMax, 0.005);
}

TEST(WindowSums, ThreeClippedBoxesEachWayOnEveryImage) {
    // Integer cells keep every sum exact, so the direct clipped box sums, one pass after the
    // other, must give the same numbers. Widths below, at and across the column blocks.
    struct Case {
        int w, h, half, images;
    } cases[] = {{1, 1, 2, 1}, {7, 3, 2, 2}, {16, 40, 3, 3}, {37, 29, 5, 11}, {203, 150, 4, 11}};
    for (const auto& cs : cases) {
        std::mt19937 rng(cs.w * 131 + cs.h);
        std::uniform_int_distribution<int> cell(-20, 20);
        std::vector<TDoubleImage> images(cs.images, TDoubleImage(cs.w, cs.h, 0.0));
        for (auto& img : images)
            for (double& v : img) v = cell(rng);
        std::vector<TDoubleImage> expected = images;
        for (auto& img : expected) {
            for (int pass = 0; pass < 6; ++pass) {
                const bool rows = pass < 3;
                TDoubleImage out(cs.w, cs.h, 0.0);
                for (int y = 0; y < cs.h; ++y)
                    for (int x = 0; x < cs.w; ++x)
                        for (int d = -cs.half; d <= cs.half; ++d) {
                            const int yy = rows ? y : y + d, xx = rows ? x + d : x;
                            if (yy >= 0 && yy < cs.h && xx >= 0 && xx < cs.w) out[y][x] += img[yy][xx];
                        }
                img = std::move(out);
            }
        }
        WindowSums(images, cs.half);
        for (int k = 0; k < cs.images; ++k)
            ASSERT_TRUE(std::equal(images[k].begin(), images[k].end(), expected[k].begin()))
                << cs.w << "x" << cs.h << " image " << k;
    }
    std::vector<TDoubleImage> none;
    WindowSums(none, 3);
    EXPECT_TRUE(none.empty());
}
