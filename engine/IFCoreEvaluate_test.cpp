// Wavefront building and the refinement pass on phase results made directly from a known OPD.
#include <gtest/gtest.h>

#include <cmath>

#include "IFCore.h"
#include "IFCoreCombine.h"
#include "IFCoreInternal.h"
#include "IFCoreTestSupport.h"
#include "IFWavefrontMath.h"
#include "VexoZernike.h"

using namespace vexo;
using namespace vexo::testsupport;

namespace {

const std::string CRLF = "\r\n";
constexpr double kWl = 632.8;

// An unwrapped phase (radians) of OPD(x, y) nm on a crop of 2R + 10 pixels.
TIFPhaseResult PhaseOf(const std::function<double(double, double)>& opd, double r = 80.0) {
    TIFPhaseResult p;
    const int n = static_cast<int>(2 * r) + 10;
    p.Valid = true;
    p.BinFactor = 1;
    p.PupilX = p.PupilY = (n - 1) / 2.0;
    p.PupilR = r;
    p.Mask.assign(n, n, 0);
    p.PupilMask.assign(n, n, 0);
    p.Unwrapped.assign(n, n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double x = (j - p.PupilX) / r, y = (p.PupilY - i) / r;
            p.Unwrapped[i][j] = 2 * M_PI * opd(x, y) / kWl;
            if (std::hypot(x, y) <= 1.0) p.Mask[i][j] = p.PupilMask[i][j] = 1;
        }
    return p;
}

TDoubleVector Truth() {
    TDoubleVector c(45, 0.0);
    c[3] = 12;
    c[5] = -20;
    c[8] = 9;
    c[12] = 30;
    return c;
}

TIFOptics OpticsOf(int testType) {
    TIFOptics o = DefaultOptics();
    o.TestType = testType;
    o.WavelengthNm = kWl;
    o.DiameterMm = 200;
    o.FocalMm = 1000;
    o.RocMm = 2000;
    return o;
}

double Diff(const TDoubleVector& a, const TDoubleVector& b, double scale = 1.0) {
    double ss = 0;
    for (int t = 3; t < 45; ++t) {
        if (t == 4) continue;
        const double d = a[t] - scale * (t < (int)b.size() ? b[t] : 0.0);
        ss += d * d;
    }
    return std::sqrt(ss);
}

}  // namespace

TEST(IFCoreEvaluate, MeanInPupil) {
    TDoubleImage img(10, 8, 1.0);
    for (int c = 0; c < 10; ++c) img[0][c] = 100.0;
    TIFPupilInfo p;
    p.CX = 4;
    p.CY = 4;
    p.R = 2;
    EXPECT_DOUBLE_EQ(MeanInPupil(img, p), 1.0);
    p.CY = 1;  // reaches row 0 (clipped at the top)
    EXPECT_GT(MeanInPupil(img, p), 1.0);
    p.CX = -50;
    EXPECT_DOUBLE_EQ(MeanInPupil(img, p), 0.0);
    EXPECT_DOUBLE_EQ(MeanInPupil(TDoubleImage(), p), 0.0);
}

TEST(IFCoreEvaluate, TestFactorAndNotes) {
    const TDoubleVector truth = Truth();
    TIFImageItem item = DefaultImageItem("/x/a.png");
    const TIFAnalysisOptions opt = DefaultAnalysisOptions();
    // Single pass: the OPD is the wavefront error; the Bath correction never applies.
    TIFOptics sp = OpticsOf(kTestSinglePass);
    sp.BathCorrection = true;
    sp.BeamSepMm = 10;
    TIFPhaseResult ph = PhaseOf([&](double x, double y) { return ZernikeSum(truth, x, y); });
    TIFWavefront wf;
    ASSERT_TRUE(BuildWavefront(item, sp, opt, ph, wf));
    EXPECT_TRUE(wf.Valid);
    EXPECT_EQ(wf.N, 160);
    EXPECT_EQ(wf.Terms, 45);
    EXPECT_LT(Diff(wf.Coefs, truth), 0.2);
    EXPECT_EQ(wf.Notes, "");
    EXPECT_TRUE(wf.NullMap.empty());

    // Autocollimation: one wave of OPD is half a wave of wavefront error; the Bath astigmatism of
    // the focal length is subtracted (-s^2 D^2 / (32 sqrt(6) f^3) on term 5: the path is shorter
    // along the separation), and its PV s^2 D^2 / (16 f^3) is noted.
    TIFOptics ac = OpticsOf(kTestAutocollimation);
    ac.BathCorrection = true;
    ac.BeamSepMm = 10;
    ASSERT_TRUE(BuildWavefront(item, ac, opt, ph, wf));
    const double bathF = -10.0 * 10.0 * 200.0 * 200.0 / (32.0 * std::sqrt(6.0) * 1e9) * 1e6;  // -51.03 nm
    TDoubleVector expected = truth;
    expected[5] -= bathF;
    for (double& v : expected) v *= 0.5;
    EXPECT_LT(Diff(wf.Coefs, expected), 0.2);
    EXPECT_EQ(wf.Notes, "Bath astigmatism 250.0 nm PV OPD subtracted (beam separation 10.0 mm)." + CRLF);
    ASSERT_FALSE(wf.NullMap.empty());
    EXPECT_NEAR(wf.NullCoefs[5], 0.5 * bathF, 0.1);
    EXPECT_NEAR(wf.NullCoefs[3], 0.0, 0.1);

    // At the centre of curvature the radius of curvature (2000 mm, not the focal length) counts,
    // and the direction of the separation (30 degrees counter-clockwise) turns the astigmatism.
    TIFOptics coc = OpticsOf(kTestCentreOfCurvature);
    coc.ConicTarget = 0.0;
    coc.BathCorrection = true;
    coc.BeamSepMm = 10;
    coc.BeamAngleDeg = 30;
    ASSERT_TRUE(BuildWavefront(item, coc, opt, ph, wf));
    const double bathR = bathF / 8.0;
    expected = truth;
    expected[5] -= bathR * 0.5;
    expected[3] -= -bathR * std::sqrt(3.0) / 2.0;
    EXPECT_LT(Diff(wf.Coefs, expected), 0.2);
    EXPECT_NEAR(wf.NullCoefs[5], bathR * 0.5, 0.05);
    EXPECT_NEAR(wf.NullCoefs[3], -bathR * std::sqrt(3.0) / 2.0, 0.05);
    EXPECT_EQ(wf.Notes, "Bath astigmatism 31.2 nm PV OPD subtracted (beam separation 10.0 mm)." + CRLF);

    // A sphere at the centre of curvature: no null, no null note.
    TIFOptics sphere = OpticsOf(kTestCentreOfCurvature);
    sphere.ConicTarget = 0.0;
    ASSERT_TRUE(BuildWavefront(item, sphere, opt, ph, wf));
    EXPECT_TRUE(wf.NullMap.empty());
    EXPECT_EQ(wf.Notes, "");
    EXPECT_LT(Diff(wf.Coefs, truth), 0.2);

    // Inverted by hand.
    item.Invert = true;
    ASSERT_TRUE(BuildWavefront(item, sp, opt, ph, wf));
    EXPECT_TRUE(wf.Inverted);
    EXPECT_FALSE(wf.AutoInverted);
    EXPECT_EQ(wf.Notes, "Wavefront inverted (manual setting)." + CRLF);
    EXPECT_LT(Diff(wf.Coefs, truth, -1.0), 0.2);

    // An invalid phase gives no wavefront.
    TIFPhaseResult bad;
    EXPECT_FALSE(BuildWavefront(item, sp, opt, bad, wf));
    EXPECT_EQ(bad.Error, "no wavefront map");
    EXPECT_FALSE(wf.Valid);
}

TEST(IFCoreEvaluate, ArtificialNullAndAutomaticInversion) {
    const TDoubleVector truth = Truth();
    TIFOptics coc = OpticsOf(kTestCentreOfCurvature);
    coc.ConicTarget = -1.0;
    const double d = coc.DiameterMm, roc = coc.RocMm;
    auto opd = [&](double sign) {
        return [=, &truth](double x, double y) {
            return sign * (ZernikeSum(truth, x, y) + ConicNullOpdNm(-1.0, roc, std::hypot(x, y) * d / 2));
        };
    };
    TIFImageItem item = DefaultImageItem("/x/a.png");
    const TIFAnalysisOptions opt = DefaultAnalysisOptions();
    TIFPhaseResult ph = PhaseOf(opd(1.0));
    TIFWavefront wf;
    ASSERT_TRUE(BuildWavefront(item, coc, opt, ph, wf));
    EXPECT_FALSE(wf.AutoInverted);
    EXPECT_LT(Diff(wf.Coefs, truth), 0.3);
    const double k = SphericalTermOfMap(ArtificialNullMap(wf.N, wf.Mask, -1.0, roc, d), wf.Mask);
    EXPECT_GT(std::fabs(k), 20.0);
    EXPECT_EQ(wf.Notes, "Artificial null of the conic -1.000 subtracted (spherical term " +
                            FormatFixedInv(k, 0) + " nm OPD)." + CRLF);
    ASSERT_FALSE(wf.NullMap.empty());
    EXPECT_NEAR(wf.NullCoefs[12], k, 0.5);

    // The phase with the opposite sign is turned back automatically.
    TIFPhaseResult neg = PhaseOf(opd(-1.0));
    ASSERT_TRUE(BuildWavefront(item, coc, opt, neg, wf));
    EXPECT_TRUE(wf.AutoInverted);
    EXPECT_TRUE(wf.Inverted);
    EXPECT_LT(Diff(wf.Coefs, truth), 0.3);
    EXPECT_EQ(wf.Notes.rfind("Wavefront inverted automatically: spherical term -", 0), 0u) << wf.Notes;
    // Never when inverted by hand, nor with the option off.
    item.Invert = true;
    ASSERT_TRUE(BuildWavefront(item, coc, opt, ph, wf));
    EXPECT_FALSE(wf.AutoInverted);
    item.Invert = false;
    TIFAnalysisOptions off = opt;
    off.AutoInvert = false;
    ASSERT_TRUE(BuildWavefront(item, coc, off, neg, wf));
    EXPECT_FALSE(wf.AutoInverted);
    // Without the artificial null nothing is subtracted.
    TIFOptics noNull = coc;
    noNull.ArtificialNull = false;
    ASSERT_TRUE(BuildWavefront(item, noNull, opt, ph, wf));
    EXPECT_TRUE(wf.NullMap.empty());

    // Spherical term of a map.
    TDoubleVector c12(13, 0.0);
    c12[12] = 7.0;
    c12[4] = 50.0;
    const TDoubleImage m = ZernikeToMap(c12, 64, TByteMask(64, 64, 1));
    EXPECT_NEAR(SphericalTermOfMap(m, TByteMask(64, 64, 1)), 7.0, 1e-6);
    EXPECT_EQ(SphericalTermOfMap(m, TByteMask(64, 64, 0)), 0.0);
}

TEST(IFCoreEvaluate, RefinePhaseEdges) {
    TIFAnalysisOptions opt = DefaultAnalysisOptions();
    // Fewer than 100 mask cells: nothing happens.
    TIFPhaseResult small = PhaseOf([](double x, double) { return 100 * x; }, 5.0);
    small.Mask.assign(small.Mask.width(), small.Mask.height(), 0);
    for (int i = 0; i < 99; ++i) small.Mask.data()[i] = 1;
    const TIFPhaseResult before = small;
    RefinePhase(small, opt);
    EXPECT_EQ(small.Unwrapped, before.Unwrapped);
    EXPECT_EQ(small.Mask, before.Mask);
    EXPECT_FALSE(small.Refined);

    // A second unwrapping that cannot run (its mask comes back empty) restores the phase, the
    // modulation and the mask together, so they still belong to the unwrapped phase.
    TIFPhaseResult p = PhaseOf([](double x, double y) { return 300 * x * x - 150 * y; }, 40.0);
    const int n = p.Unwrapped.width();
    p.Phase.assign(n, n, 0.0);
    for (std::size_t i = 0; i < p.Phase.size(); ++i) p.Phase.data()[i] = WrapPhase(p.Unwrapped.data()[i]);
    p.Modulation.assign(n, n, 0.5);
    p.Background.assign(n, n, 1000.0);
    p.Crop.assign(n, n, 1000.0);
    p.FftSize = 128;
    p.SidebandRadius = 10;
    p.CarrierBinX = 20;
    p.MaskCopy.assign(n, n, 0);
    p.Contrast = 0.5;
    const TIFPhaseResult saved = p;
    RefinePhase(p, opt);
    EXPECT_EQ(p.Phase, saved.Phase);
    EXPECT_EQ(p.Modulation, saved.Modulation);
    EXPECT_EQ(p.Mask, saved.Mask);
    EXPECT_EQ(p.Unwrapped, saved.Unwrapped);
    EXPECT_EQ(p.Contrast, saved.Contrast);
    EXPECT_EQ(p.Refined, saved.Refined);

    // Without the crop of its first demodulation the fringes cannot be demodulated against the
    // model; unwrapping the old wrapped phase as if it were the residual would add the phase to
    // the model a second time.
    for (const bool wasRefined : {false, true}) {
        TIFPhaseResult q = PhaseOf([](double x, double y) { return 300 * x * x - 150 * y; }, 40.0);
        q.Phase.assign(n, n, 0.0);
        for (std::size_t i = 0; i < q.Phase.size(); ++i) q.Phase.data()[i] = WrapPhase(q.Unwrapped.data()[i]);
        q.Modulation.assign(n, n, 0.5);
        q.Refined = wasRefined;
        const TIFPhaseResult kept = q;
        RefinePhase(q, opt);
        EXPECT_EQ(q.Unwrapped, kept.Unwrapped) << wasRefined;
        EXPECT_EQ(q.Phase, kept.Phase) << wasRefined;
        EXPECT_EQ(q.Mask, kept.Mask) << wasRefined;
        EXPECT_EQ(q.Refined, wasRefined);
    }
}

TEST(IFCoreEvaluate, ItemsThatCannotBeEvaluated) {
    TIFImageItem item = DefaultImageItem("/x/a.png");
    TIFPhaseResult ph;
    TIFWavefront wf;
    EXPECT_FALSE(EvaluateInterferogram(item, DefaultOptics(), DefaultAnalysisOptions(), ph, wf));
    EXPECT_EQ(ph.Error, "image not loaded");
    // No outline in a flat picture.
    item.Loaded = true;
    item.Image.assign(200, 150, 1000.0);
    EXPECT_FALSE(EvaluateInterferogram(item, DefaultOptics(), DefaultAnalysisOptions(), ph, wf));
    EXPECT_EQ(ph.Error, "mirror outline not found - enter it manually");
    EXPECT_FALSE(item.Pupil.Valid);
    EXPECT_FALSE(item.Pupil.Manual);
}

TEST(IFCoreEvaluate, UnwrappingIslandIsGradedLow) {
    // A mirror of 200 px radius whose phase has an area of 10 px radius near the rim unwrapped
    // three fringes high (+1.9 um OPD), bounded by 109 jump pixels: fewer than 0.1 % of the pupil.
    const TDoubleVector truth = Truth();
    auto island = [](double x, double y) { return std::hypot(x - 0.9, y) < 0.05; };
    struct Case {
        const char* what;
        bool withIsland;
        int jumpPixels;
        bool flagged;
    } cases[] = {{"island", true, 109, true},
                 {"island without jump pixels", true, 0, false},
                 {"clean", false, 109, false}};
    const TIFImageItem item = DefaultImageItem("/x/a.png");
    TIFAnalysisOptions opt = DefaultAnalysisOptions();
    for (const Case& c : cases) {
        TIFPhaseResult ph = PhaseOf(
            [&](double x, double y) {
                return ZernikeSum(truth, x, y) + (c.withIsland && island(x, y) ? 3 * kWl : 0.0);
            },
            200.0);
        ph.Fringes = 20;
        ph.Contrast = 0.6;
        ph.Regions = 1;
        ph.JumpPixels = c.jumpPixels;
        TIFWavefront wf;
        ASSERT_TRUE(BuildWavefront(item, OpticsOf(kTestSinglePass), opt, ph, wf));
        if (c.withIsland) {
            EXPECT_GT(ph.NonModalRms, 40.0) << c.what;
            EXPECT_GT(ph.NonModalRms, 0.3 * ph.MapRms) << c.what;
        } else {
            EXPECT_LT(ph.NonModalRms, 1.0) << c.what;
        }
        TIFGrade g;
        GradePhase(g, ph, opt);
        EXPECT_EQ(g.Level,
                  c.flagged ? kReliabilityLow : (c.jumpPixels > 0 ? kReliabilityNormal : kReliabilityHigh))
            << c.what << g.Reasons;
        EXPECT_EQ(g.Reasons.find("- the map departs from its Zernike fit by ") != std::string::npos,
                  c.flagged)
            << c.what << g.Reasons;
    }
}

TEST(IFCoreEvaluate, NonModalRuleLimits) {
    // Both limits are strict: 20 nm and 30 % of the map's RMS.
    struct Case {
        double nonModal, mapRms;
        int jumps;
        bool flagged;
    } cases[] = {{21, 60, 5, true},    {20, 60, 5, false}, {21, 69.9, 5, true},
                 {21, 70.1, 5, false}, {21, 60, 0, false}, {std::nan(""), 60, 5, false}};
    for (const Case& c : cases) {
        TIFPhaseResult ph;
        ph.Valid = true;
        ph.Mask.assign(100, 100, 1);
        ph.Fringes = 20;
        ph.Contrast = 0.6;
        ph.PupilR = 100;
        ph.JumpPixels = c.jumps;
        ph.NonModalRms = c.nonModal;
        ph.MapRms = c.mapRms;
        TIFGrade g;
        GradePhase(g, ph, DefaultAnalysisOptions());
        const std::string expected =
            IFText(
                "- the map departs from its Zernike fit by %.0f nm RMS of %.0f nm (an area unwrapped a "
                "fringe "
                "or more off, e.g. where fringes close near the rim) - correct the outline or the mask, or "
                "leave this interferogram out",
                {c.nonModal, c.mapRms}) +
            CRLF;
        EXPECT_EQ(g.Reasons.find(expected) != std::string::npos, c.flagged)
            << c.nonModal << " " << c.mapRms << g.Reasons;
    }
}
