#include "IFPsi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "IFSynth_test_util.h"
#include "IFUnwrap.h"

using namespace vexo;
using namespace vexo::synth;

namespace {

constexpr double kPi = 3.14159265358979323846;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The true wavefront phase of the series: a few tilt fringes (the AIA needs phase variety)
// and low-order aberrations, in radians at a point of the disc.
struct TPsiScene {
    int Width = 150;
    int Height = 136;
    double CX = 74.3;
    double CY = 67.6;
    double R = 54.0;
    double TiltFringes = 3.0;  // across the diameter
    double Brightness = 1000.0;
    double Contrast = 0.6;
    double Noise = 2.0;

    double Phi(double x, double y) const {
        const double dx = (x - CX) / R, dy = (y - CY) / R;
        const double rho2 = dx * dx + dy * dy;
        return kPi * TiltFringes * (0.8 * dx + 0.6 * dy) + 2.5 * (2 * rho2 - 1) + 1.2 * (dx * dx - dy * dy) +
               0.7 * (3 * rho2 - 2) * dx;
    }

    TDoubleImage Frame(double stepRad, std::uint64_t seed) const {
        TSynthInterferogram s;
        s.Width = Width;
        s.Height = Height;
        s.CX = CX;
        s.CY = CY;
        s.R = R;
        s.Brightness = Brightness;
        s.Contrast = Contrast;
        s.Background = 30.0;
        s.NoiseSigma = Noise;
        s.Seed = seed;
        s.Supersample = 4;
        s.Phase = [this, stepRad](double x, double y, double, double) { return Phi(x, y) + stepRad; };
        return RenderInterferogram(s);
    }

    std::vector<TDoubleImage> Frames(const std::vector<double>& stepsDeg) const {
        std::vector<TDoubleImage> f;
        for (std::size_t k = 0; k < stepsDeg.size(); ++k)
            f.push_back(Frame(stepsDeg[k] * kPi / 180.0, 100 + k));
        return f;
    }

    TIFPupilInfo Pupil() const {
        TIFPupilInfo p;
        p.Valid = true;
        p.CX = CX;
        p.CY = CY;
        p.R = R;
        return p;
    }
};

// RMS over the pupil cells of the recovered phase minus the truth, after the best constant.
double PhaseErrorRms(const TIFPhaseResult& res, const TPsiScene& sc) {
    double sc0 = 0, ss0 = 0;
    std::vector<double> d;
    for (int y = 0; y < res.Phase.height(); ++y)
        for (int x = 0; x < res.Phase.width(); ++x) {
            if (!res.PupilMask[y][x]) continue;
            const double f = res.BinFactor;
            const double px = (f - 1) / 2 + f * (res.CropX + x), py = (f - 1) / 2 + f * (res.CropY + y);
            const double v = WrapPhase(res.Phase[y][x] - sc.Phi(px, py));
            d.push_back(v);
            sc0 += std::cos(v);
            ss0 += std::sin(v);
        }
    const double c = std::atan2(ss0, sc0);
    double s2 = 0;
    for (double v : d) s2 += WrapPhase(v - c) * WrapPhase(v - c);
    return d.empty() ? 1e9 : std::sqrt(s2 / d.size());
}

TIFPhaseResult RunPsi(const std::vector<TDoubleImage>& frames, const std::vector<double>& steps,
                      const TIFPupilInfo& pupil, double saturation = 0.0) {
    TIFPhaseResult res;
    ComputePsiPhase(res, frames, saturation, steps, pupil, TIFOptics{}, TIFAnalysisOptions{});
    return res;
}

}  // namespace

// Entered steps: the formula follows the steps and the phase is the truth up to a constant.
TEST(PsiPhase, EnteredStepsRecoverThePhase) {
    const TPsiScene sc;
    struct TCase {
        std::vector<double> True, Entered;
        std::string Method;
    };
    const std::vector<TCase> cases = {
        {{0, 90, 180, 270, 360}, {0, 90, 180, 270, 360}, "Hariharan 5-frame (90 deg)"},
        {{0, 90.5, 180.5, 270, 359.5}, {0, 90.5, 180.5, 270, 359.5}, "Hariharan 5-frame (90 deg)"},
        {{0, 90, 180, 270}, {0, 90, 180, 270}, "least squares, 4 known steps"},
        {{0, 90, 180, 270, 362}, {0, 90, 180, 270, 362}, "least squares, 5 known steps"},
        {{0, 70, 155, 230, 300, 20}, {0, 70, 155, 230, 300, 20}, "least squares, 6 known steps"},
        {{0, 120, 240}, {0, 120, 240}, "least squares, 3 known steps"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Method + " " + std::to_string(c.True.size()));
        const TIFPhaseResult res = RunPsi(sc.Frames(c.True), c.Entered, sc.Pupil());
        ASSERT_TRUE(res.Valid) << res.Error;
        EXPECT_TRUE(res.IsPsi);
        EXPECT_EQ(res.PsiFrames, static_cast<int>(c.True.size()));
        EXPECT_EQ(res.MethodText, c.Method);
        EXPECT_EQ(res.BinFactor, 1);
        EXPECT_LT(PhaseErrorRms(res, sc), 0.02);
        EXPECT_NEAR(res.Contrast, sc.Contrast, 0.05);
        EXPECT_TRUE(std::isnan(res.Fringes));
        EXPECT_TRUE(std::isnan(res.CarrierAngleDeg));
        // The AIA checks the entered steps: they are right, so scale 1 and a tiny RMS.
        ASSERT_TRUE(res.AiaConverged);
        EXPECT_NEAR(res.StepScale, 1.0, 0.01);
        EXPECT_LT(res.StepRmsDeg, 0.5);
        ASSERT_EQ(res.StepsGiven.size(), c.True.size());
        EXPECT_EQ(res.StepsGiven[1], c.Entered[1]);
        // Noise figures need a fourth frame; the synthetic sigma is known.
        if (c.True.size() >= 4) {
            EXPECT_NEAR(res.IntensityNoise, sc.Noise / sc.Brightness, 0.4 * sc.Noise / sc.Brightness);
            EXPECT_GT(res.PhaseNoise, 0.0);
            EXPECT_LT(res.PhaseNoise, 0.02);
        } else {
            EXPECT_TRUE(std::isnan(res.IntensityNoise));
            EXPECT_TRUE(std::isnan(res.PhaseNoise));
        }
    }
}

// Entered steps that are wrong by a common scale are reported through the AIA's figures.
TEST(PsiPhase, MiscalibratedStepsShowInTheStepScale) {
    const TPsiScene sc;
    const std::vector<double> truth = {0, 80, 160, 240, 320};
    const TIFPhaseResult res = RunPsi(sc.Frames(truth), {0, 90, 180, 270, 360}, sc.Pupil());
    ASSERT_TRUE(res.Valid) << res.Error;
    EXPECT_EQ(res.MethodText, "Hariharan 5-frame (90 deg)");
    ASSERT_TRUE(res.AiaConverged);
    EXPECT_NEAR(res.StepScale, 80.0 / 90.0, 0.01);
    ASSERT_EQ(res.StepsEstimated.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(res.StepsEstimated[i], truth[i], 0.5) << i;
}

// Steps not entered (all, or those after the third frame) are estimated by the AIA.
TEST(PsiPhase, UnknownStepsAreEstimated) {
    const TPsiScene sc;
    const std::vector<double> truth = {0, 75, 160, 250, 325, 40};
    const std::vector<TDoubleImage> frames = sc.Frames(truth);
    const std::vector<std::vector<double>> entered = {
        {},
        {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
        {0, 90, 180},
    };
    for (const auto& e : entered) {
        SCOPED_TRACE(e.size());
        const TIFPhaseResult res = RunPsi(frames, e, sc.Pupil());
        ASSERT_TRUE(res.Valid) << res.Error;
        EXPECT_TRUE(res.AiaConverged);
        EXPECT_EQ(res.MethodText,
                  "AIA (unknown steps), 6 frames, " + std::to_string(res.AiaIterations) + " iterations");
        ASSERT_EQ(res.StepsEstimated.size(), truth.size());
        for (std::size_t i = 0; i < truth.size(); ++i)
            EXPECT_NEAR(WrapPhase((res.StepsEstimated[i] - truth[i]) * kPi / 180.0) * 180.0 / kPi, 0.0, 0.5)
                << i;
        EXPECT_LT(PhaseErrorRms(res, sc), 0.02);
        EXPECT_TRUE(std::isnan(res.StepScale));
        EXPECT_TRUE(std::isnan(res.StepRmsDeg));
        ASSERT_EQ(res.StepsGiven.size(), 6u);
        EXPECT_TRUE(std::isnan(res.StepsGiven[5]));
        if (e.size() == 3) {
            EXPECT_EQ(res.StepsGiven[2], 180.0);
        }
    }
}

TEST(PsiPhase, FailuresCarryTheirMessages) {
    TPsiScene sc;
    const std::vector<TDoubleImage> five = sc.Frames({0, 90, 180, 270, 360});
    auto msg = [](const TIFPhaseResult& r) {
        EXPECT_FALSE(r.Valid);
        EXPECT_TRUE(r.IsPsi);
        return r.Error;
    };
    EXPECT_EQ(msg(RunPsi({five[0], five[1]}, {0, 90}, sc.Pupil())), "PSI needs at least 3 frames");
    {
        std::vector<TDoubleImage> mixed = {TDoubleImage(100, 100, 1.0), TDoubleImage(100, 101, 1.0),
                                           TDoubleImage(100, 100, 1.0)};
        TIFPupilInfo p = sc.Pupil();
        p.CX = p.CY = 50;
        p.R = 30;
        EXPECT_EQ(msg(RunPsi(mixed, {}, p)), "the PSI frames differ in size");
    }
    TIFPupilInfo small = sc.Pupil();
    small.R = 9.9;
    EXPECT_EQ(msg(RunPsi(five, {}, small)), "no pupil");
    TIFPupilInfo invalid = sc.Pupil();
    invalid.Valid = false;
    EXPECT_EQ(msg(RunPsi(five, {}, invalid)), "no pupil");
    TIFPupilInfo outside = sc.Pupil();
    outside.CX = -60;
    EXPECT_EQ(msg(RunPsi(five, {}, outside)), "pupil outside the image");
    outside.CX = kNaN;
    EXPECT_EQ(msg(RunPsi(five, {}, outside)), "pupil outside the image");

    const std::vector<TDoubleImage> same = sc.Frames({0, 0, 0});
    EXPECT_EQ(msg(RunPsi(same, {0, 0, 0}, sc.Pupil())), "the PSI steps are not distinct");

    // Without tilt fringes and without aberration every pixel is in phase: nothing tells the
    // steps apart from the phase.
    std::vector<TDoubleImage> inPhase;
    for (int k = 0; k < 5; ++k) {
        TSynthInterferogram s;
        s.Width = sc.Width;
        s.Height = sc.Height;
        s.CX = sc.CX;
        s.CY = sc.CY;
        s.R = sc.R;
        s.NoiseSigma = 1.0;
        s.Seed = 7 + k;
        s.Phase = [k](double, double, double, double) { return k * kPi / 2; };
        inPhase.push_back(RenderInterferogram(s));
    }
    const TIFPhaseResult r = RunPsi(inPhase, {}, sc.Pupil());
    EXPECT_EQ(msg(r),
              "the unknown PSI steps could not be estimated (too few tilt fringes or frames not consistent) "
              "- enter "
              "the steps");
    EXPECT_FALSE(r.AiaConverged);
    EXPECT_EQ(r.StepsEstimated.size(), 5u);  // figures set before the failure stay
}

// Saturation, a dark cell and absurd entered steps: measured, zero, and no hang.
TEST(PsiPhase, SaturationDarkCellsAndAbsurdSteps) {
    const TPsiScene sc;
    std::vector<TDoubleImage> frames = sc.Frames({0, 90, 180, 270});
    const int cx = 84, cy = 68;    // off the centre, which the shadow margin leaves out
    frames[2][cy][cx] = 4095;      // saturated in one frame only: one cell
    frames[0][cy + 5][cx] = 5000;  // and another
    for (auto& f : frames) f[cy - 5][cx] = 0.0;
    TIFPhaseResult res = RunPsi(frames, {0, 90, 180, 270}, sc.Pupil(), 4096);
    ASSERT_TRUE(res.Valid) << res.Error;
    int n = 0;
    for (int y = 0; y < res.PupilMask.height(); ++y)
        for (int x = 0; x < res.PupilMask.width(); ++x) n += res.PupilMask[y][x] != 0;
    EXPECT_DOUBLE_EQ(res.SaturatedFraction, 2.0 / n) << res.SaturatedFraction * n;
    EXPECT_EQ(res.Modulation[cy - 5 - res.CropY][cx - res.CropX], 0.0);
    EXPECT_EQ(res.Mask[cy - 5 - res.CropY][cx - res.CropX], 0);  // and falls out of the mask

    res = RunPsi(frames, {0, 90, 180, 270}, sc.Pupil(), 0.0);
    EXPECT_EQ(res.SaturatedFraction, 0.0);

    res = RunPsi(frames, {0, 1e300, -1e300, 270}, sc.Pupil());
    EXPECT_EQ(res.PsiFrames, 4);
    frames.push_back(sc.Frame(2 * kPi, 104));
    res = RunPsi(frames, {0, std::numeric_limits<double>::infinity(), 180, 270, 360}, sc.Pupil());
    EXPECT_EQ(res.MethodText.rfind("AIA", 0), 0u) << res.MethodText;  // infinite: not entered
}

// Unknown steps need five frames: with three or four the AIA reaches a fixed point with wrong
// steps (three: the starting guess itself), which must not pass as an estimate.
TEST(PsiPhase, UnknownStepsNeedFiveFrames) {
    const TPsiScene sc;
    const std::string aiaError =
        "the unknown PSI steps could not be estimated (too few tilt fringes or frames not consistent) - "
        "enter the "
        "steps";
    struct TCase {
        std::vector<double> True, Entered;
        bool valid;
    } cases[] = {
        {{0, 100, 190}, {}, false},
        {{0, 70, 150, 230}, {}, false},
        {{0, 70, 150, 230}, {0, 70, kNaN, 230}, false},
        {{0, 70, 150, 230}, {0, 70, 150, 230}, true},  // entered steps need no estimate
        {{0, 70, 150, 230, 300}, {}, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.True.size()) + " frames, " + std::to_string(c.Entered.size()) +
                     " entered");
        const TIFPhaseResult res = RunPsi(sc.Frames(c.True), c.Entered, sc.Pupil());
        EXPECT_EQ(res.Valid, c.valid) << res.Error;
        if (c.valid) {
            EXPECT_LT(PhaseErrorRms(res, sc), 0.02);
        } else {
            EXPECT_EQ(res.Error, aiaError);
            EXPECT_FALSE(res.AiaConverged);
            EXPECT_EQ(res.StepsEstimated.size(), c.True.size());  // the figures stay
        }
    }
}

// A large pupil is binned like the carrier method: at most MaxPupilPx across.
TEST(PsiPhase, LargePupilIsBinned) {
    TPsiScene sc;
    sc.Width = 300;
    sc.Height = 280;
    sc.CX = 150.2;
    sc.CY = 139.7;
    sc.R = 120;
    TIFAnalysisOptions opt;
    opt.MaxPupilPx = 100;
    TIFPhaseResult res;
    ComputePsiPhase(res, sc.Frames({0, 90, 180, 270}), 0.0, {0, 90, 180, 270}, sc.Pupil(), TIFOptics{}, opt);
    ASSERT_TRUE(res.Valid) << res.Error;
    EXPECT_EQ(res.BinFactor, 3);
    EXPECT_NEAR(res.PupilR, 40.0, 1e-12);
    EXPECT_LT(PhaseErrorRms(res, sc), 0.1);
}

TEST(PsiPhase, NormalMatrixAndPixelFit) {
    T3x3Matrix inv;
    EXPECT_FALSE(InverseNormalMatrix({0, 0, 0}, inv));
    EXPECT_FALSE(InverseNormalMatrix({0, 2 * kPi, 4 * kPi, 0}, inv));  // one step modulo 2 pi
    EXPECT_FALSE(InverseNormalMatrix({0.3, 0.3 + 2 * kPi}, inv));
    const TDoubleVector d = {0.1, 1.3, 2.0, 4.0};
    ASSERT_TRUE(InverseNormalMatrix(d, inv));
    // Exact sinusoid samples give the exact coefficients back.
    const double A = 500, B = 200, phi = 0.7;
    std::vector<TDoubleVector> samples(d.size(), TDoubleVector(2));
    for (std::size_t i = 0; i < d.size(); ++i) {
        samples[i][0] = 1.0;
        samples[i][1] = A + B * std::cos(phi + d[i]);
    }
    double a0, a1, a2;
    FitPixelSinusoid(samples, 1, d, inv, a0, a1, a2);
    EXPECT_NEAR(a0, A, 1e-9);
    EXPECT_NEAR(a1, B * std::cos(phi), 1e-9);
    EXPECT_NEAR(a2, -B * std::sin(phi), 1e-9);
    FitPixelSinusoid(samples, 0, d, inv, a0, a1, a2);
    EXPECT_NEAR(a0, 1.0, 1e-12);
    EXPECT_NEAR(std::hypot(a1, a2), 0.0, 1e-12);
}

TEST(PsiPhase, StepEstimateNeedsEnoughSamplesAndFrames) {
    std::vector<TDoubleVector> samples(4, TDoubleVector(49, 1.0));
    TDoubleVector d = {0, 1, 2, 3};
    int it = -1;
    EXPECT_FALSE(EstimatePsiSteps(samples, d, it));
    EXPECT_EQ(it, 0);
    EXPECT_EQ(d, (TDoubleVector{0, 1, 2, 3}));
    std::vector<TDoubleVector> two(2, TDoubleVector(500, 1.0));
    TDoubleVector d2 = {0, 1};
    EXPECT_FALSE(EstimatePsiSteps(two, d2, it));

    // Exact samples of spread phases: the steps come back relative to frame 0. (Four frames
    // would not do: through four points on the step circle pass a family of ellipses, each an
    // exact solution of the per-pixel and per-frame fits.)
    const TDoubleVector truth = {0.4, 1.5, 2.9, 4.1, 5.0};
    std::vector<TDoubleVector> s(truth.size(), TDoubleVector(300));
    for (int p = 0; p < 300; ++p) {
        const double phi = 0.05 * p + 0.3 * std::sin(0.11 * p);
        for (std::size_t i = 0; i < truth.size(); ++i) s[i][p] = 100 + 40 * std::cos(phi + truth[i]);
    }
    TDoubleVector est = {0, kPi / 2, kPi, 1.5 * kPi, 2 * kPi};
    ASSERT_TRUE(EstimatePsiSteps(s, est, it));
    EXPECT_GT(it, 1);
    EXPECT_LE(it, 60);
    for (std::size_t i = 0; i < truth.size(); ++i) EXPECT_NEAR(est[i], truth[i] - truth[0], 1e-4) << i;
}

// A blank (NaN) pixel in one frame: that cell leaves the mask, and neither the contrast, the
// noise figures nor the unwrapped phase turn NaN.
TEST(PsiPhase, BlankPixelLeavesTheMask) {
    const TPsiScene sc;
    std::vector<TDoubleImage> frames = sc.Frames({0, 90, 180, 270, 360});
    const int cx = 80, cy = 60;
    frames[2][cy][cx] = kNaN;
    frames[4][cy + 3][cx] = std::numeric_limits<double>::infinity();
    for (const double minContrast : {0.35, 0.0}) {
        for (const bool entered : {true, false}) {
            SCOPED_TRACE(std::to_string(minContrast) + (entered ? " entered" : " unknown"));
            TIFAnalysisOptions opt;
            opt.MinContrastRel = minContrast;
            TIFPhaseResult res;
            ComputePsiPhase(res, frames, 0.0, entered ? TDoubleVector{0, 90, 180, 270, 360} : TDoubleVector{},
                            sc.Pupil(), TIFOptics{}, opt);
            ASSERT_TRUE(res.Valid) << res.Error;
            EXPECT_TRUE(std::isfinite(res.Contrast));
            EXPECT_TRUE(std::isfinite(res.IntensityNoise));
            EXPECT_TRUE(std::isfinite(res.PhaseNoise));
            EXPECT_EQ(res.Mask[cy - res.CropY][cx - res.CropX], 0);
            EXPECT_EQ(res.Mask[cy + 3 - res.CropY][cx - res.CropX], 0);
            EXPECT_EQ(res.PupilMask[cy - res.CropY][cx - res.CropX], 1);  // the disc itself stays
            TDoubleImage un;
            TByteMask jm;
            int jp = 0, residues = 0, regions = 0;
            ASSERT_TRUE(UnwrapPhase(res.Phase, res.Modulation, res.Mask, un, jm, jp, residues, regions));
            int nonFinite = 0;
            for (int y = 0; y < un.height(); ++y)
                for (int x = 0; x < un.width(); ++x) nonFinite += res.Mask[y][x] && !std::isfinite(un[y][x]);
            EXPECT_EQ(nonFinite, 0);
            TIFPhaseResult inMask = res;
            inMask.PupilMask = res.Mask;
            EXPECT_LT(PhaseErrorRms(inMask, sc), 0.02);
        }
    }
}

// Cells without fringes (dust, a worn rim) that cut a speck off the pupil take the speck out of
// the mask: unwrapped on its own it would sit at an unknown multiple of 2 pi. A band that
// splits the pupil into two large parts leaves both.
TEST(PsiPhase, SpecksCutOffThePupilLeaveTheMask) {
    const TPsiScene sc;
    struct TCase {
        const char* name;
        bool ring;  // a fringe-less ring around a speck, else a fringe-less band across the pupil
        int regions;
    };
    const TCase cases[] = {{"speck", true, 1}, {"band", false, 2}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TDoubleImage> frames = sc.Frames({0, 90, 180, 270, 360});
        const int sx = 110, sy = 70;  // the speck's centre, 0.67 radii from the pupil's
        for (TDoubleImage& f : frames)
            for (int y = 0; y < f.height(); ++y)
                for (int x = 0; x < f.width(); ++x) {
                    const double d = std::hypot(x - sx, y - sy);
                    const bool dead = c.ring ? (d >= 3.0 && d <= 5.0) : std::abs(x - 74) <= 1;
                    if (dead && std::hypot(x - sc.CX, y - sc.CY) < sc.R) f[y][x] = 900.0;
                }
        const TIFPhaseResult res = RunPsi(frames, {0, 90, 180, 270, 360}, sc.Pupil());
        ASSERT_TRUE(res.Valid) << res.Error;
        EXPECT_EQ(res.Mask[sy - res.CropY][sx - res.CropX], c.ring ? 0 : 1);
        EXPECT_EQ(res.PupilMask[sy - res.CropY][sx - res.CropX], 1);
        TDoubleImage un;
        TByteMask jm;
        int jp = 0, residues = 0, regions = 0;
        ASSERT_TRUE(UnwrapPhase(res.Phase, res.Modulation, res.Mask, un, jm, jp, residues, regions));
        EXPECT_EQ(regions, c.regions);
    }
}
