// The map of a rendered interferogram against its known wavefront where the pupil meets the
// edges of what was measured: its centre, its rim, and a mirror running off the camera frame.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "IFCore.h"
#include "IFCoreTestSupport.h"
#include "IFWavefrontMath.h"
#include "VexoWft.h"

using namespace vexo;
using namespace vexo::testsupport;

namespace {

TDoubleVector Truth() {
    TDoubleVector c(45, 0.0);
    c[3] = -15;
    c[5] = 30;
    c[7] = 12;
    c[8] = -10;
    c[12] = 25;
    return c;
}

struct TEvaluated {
    TIFPhaseResult Phase;
    TIFWavefront Wf;
    TIFResult Result;
};

TIFOptics SinglePass(const TSyntheticFringes& s) {
    TIFOptics o = DefaultOptics();
    o.TestType = kTestSinglePass;
    o.WavelengthNm = s.WavelengthNm;
    return o;
}

// One interferogram evaluated with its true outline (as typed by the user) and graded.
TEvaluated EvaluateOne(const TSyntheticFringes& s, const TIFOptics& o) {
    TEvaluated e;
    const TIFAnalysisOptions opt = DefaultAnalysisOptions();
    TIFImageItems items{SyntheticItem(s, "/sets/a.png")};
    items[0].Pupil.Valid = true;
    items[0].Pupil.Manual = true;
    items[0].Pupil.CX = s.CX;
    items[0].Pupil.CY = s.CY;
    items[0].Pupil.R = s.R;
    std::vector<TIFPhaseResult> ph(1);
    std::vector<TIFWavefront> wf(1);
    EXPECT_TRUE(EvaluateInterferogram(items[0], o, opt, ph[0], wf[0])) << ph[0].Error;
    EvaluateMeasurement(e.Result, items, ph, wf, o, opt);
    e.Phase = ph[0];
    e.Wf = wf[0];
    return e;
}

TEvaluated EvaluateOne(const TSyntheticFringes& s) { return EvaluateOne(s, SinglePass(s)); }

double CellX(int j, int n) { return (j + 0.5) / n * 2 - 1; }
double CellY(int i, int n) { return 1 - (i + 0.5) / n * 2; }

// PV of the rendered wavefront error (Zernike terms and turned edge) on the result's cells, with
// piston, tilt and defocus removed as the result removes them.
double TruthPv(const TSyntheticFringes& s, const TIFWavefront& w) {
    TDoubleImage truth(w.N, w.N, 0.0);
    for (int i = 0; i < w.N; ++i)
        for (int j = 0; j < w.N; ++j) {
            if (!w.Mask[i][j]) continue;
            const double x = CellX(j, w.N), y = CellY(i, w.N);
            truth[i][j] = ZernikeSum(s.Coefs, x, y) + SyntheticTurnedEdge(s, std::hypot(x, y));
        }
    TDoubleVector unused;
    RemoveZernikeModes(truth, w.Mask, {0, 1, 2, 4}, unused);
    double pv = 0, rms = 0;
    MapPVAndRMS(truth, w.Mask, pv, rms);
    return pv;
}

}  // namespace

TEST(IFCoreWavefrontTruth, TheCentreOfAnUnobstructedPupilIsMeasured) {
    // Centre on a pixel (the pixel nearest the centre was masked), and between four pixels; a
    // grid of 128 cells, where a missing centre cell made the obstruction estimate non-zero.
    for (double offset : {0.0, 0.5, 0.3}) {
        SCOPED_TRACE(offset);
        TSyntheticFringes s;
        s.Width = 180;
        s.Height = 170;
        s.CX = 90 + offset;
        s.CY = 84 + offset;
        s.R = 64;
        s.Coefs = Truth();
        s.Noise = 20;
        const TEvaluated e = EvaluateOne(s);
        ASSERT_TRUE(e.Result.Valid);
        const TIFWavefront& w = e.Result.Wavefront;
        ASSERT_EQ(w.N, 128);
        int missing = 0;
        for (int i = 0; i < w.N; ++i)
            for (int j = 0; j < w.N; ++j)
                if (std::hypot(CellX(j, w.N), CellY(i, w.N)) < 0.9 && w.Mask[i][j] == 0) ++missing;
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(EstimateObstructionRatio(w.Mask), 0.0);
        EXPECT_EQ(e.Wf.OutsideFraction, 0.0);
        // The .wft export holds wavefront at the centre, no zeros there, and no obstruction.
        const std::string file =
            (std::filesystem::temp_directory_path() / ("centre-" + std::to_string(offset) + ".wft")).string();
        WriteWftFile(file, e.Result.ResidualMap, w.Mask, s.WavelengthNm, 150, 0,
                     EstimateObstructionRatio(w.Mask), 0, 0, true);
        std::string error;
        TVexoWftData back;
        ReadWftFile(error, file, w.N, 0, back);
        std::filesystem::remove(file);
        ASSERT_EQ(error, "");
        ASSERT_EQ(back.N, w.N);
        EXPECT_EQ(back.ObstructionRatio, 0.0);
        for (int i = w.N / 2 - 2; i < w.N / 2 + 2; ++i)
            for (int j = w.N / 2 - 2; j < w.N / 2 + 2; ++j) {
                EXPECT_NE(back.Mask[i][j], 0) << i << "," << j;
                EXPECT_NEAR(back.Map[i][j], e.Result.ResidualMap[i][j], 0.5) << i << "," << j;
            }
        EXPECT_EQ(e.Result.ReliabilityNotes.find("camera frame"), std::string::npos);
    }
}

TEST(IFCoreWavefrontTruth, AMirrorCutByTheFrameEdgeIsMappedWhereMeasuredAndGraded) {
    // The right edge of the frame cuts the mirror at x = 0.79 of its radius: 5.3 % of the disc
    // inside the rim margin (1 %) lies beyond it.
    TSyntheticFringes s;
    s.Width = 220;
    s.Height = 230;
    s.CX = 140;
    s.CY = 114;
    s.R = 100;
    s.Coefs = Truth();
    s.Noise = 20;
    const double d = (s.Width - 1 - s.CX) / s.R;
    const double dm = d / 0.99;
    const double cut = (std::acos(dm) - dm * std::sqrt(1 - dm * dm)) / M_PI;
    const TEvaluated e = EvaluateOne(s);
    ASSERT_TRUE(e.Result.Valid);
    EXPECT_NEAR(e.Wf.OutsideFraction, cut, 0.003);
    EXPECT_NEAR(e.Phase.OutsideFraction, e.Wf.OutsideFraction, 1e-12);
    // No cell beyond the frame, and the cells that were measured follow the truth.
    const TIFWavefront& w = e.Result.Wavefront;
    TDoubleImage truth(w.N, w.N, 0.0);
    int beyond = 0, inside = 0;
    for (int i = 0; i < w.N; ++i)
        for (int j = 0; j < w.N; ++j) {
            if (!w.Mask[i][j]) continue;
            const double x = CellX(j, w.N), y = CellY(i, w.N);
            if (x > d + 1e-9) ++beyond;
            ++inside;
            truth[i][j] = ZernikeSum(Truth(), x, y);
        }
    EXPECT_EQ(beyond, 0);
    EXPECT_GT(inside, 0);
    TDoubleVector unused;
    RemoveZernikeModes(truth, w.Mask, {0, 1, 2, 4}, unused);
    double ss = 0;
    for (int i = 0; i < w.N; ++i)
        for (int j = 0; j < w.N; ++j)
            if (w.Mask[i][j])
                ss += (e.Result.ResidualMap[i][j] - truth[i][j]) * (e.Result.ResidualMap[i][j] - truth[i][j]);
    EXPECT_LT(std::sqrt(ss / inside), 3.0);
    // The grade and the notes say it, with the share.
    const std::string said =
        FormatFixedInv(100 * e.Wf.OutsideFraction, 1) + " % of the mirror lies outside the camera frame";
    EXPECT_NE(e.Result.ReliabilityNotes.find("- " + said +
                                             " (not measured there - centre the mirror in the picture)"),
              std::string::npos)
        << e.Result.ReliabilityNotes;
    EXPECT_LE(e.Result.Reliability, 1);
    EXPECT_NE(e.Result.Warnings.find(said), std::string::npos) << e.Result.Warnings;
    EXPECT_NE(
        e.Result.Notes.find("a.png: " + said + ": no wavefront there, the Zernike fit extrapolates it."),
        std::string::npos)
        << e.Result.Notes;
}

TEST(IFCoreWavefrontTruth, TheMapPvAtTheRimFollowsTheTruth) {
    // The map's PV (what result.ini reports as PvNm) against the rendered wavefront: an ordinary
    // mirror, and two conics at the centre of curvature seen against their artificial null with
    // the defocus that balances it (the steep phase at the rim moves the local fringe frequency
    // far from the carrier). The rim used to lift the PV by 4 to 25 %.
    struct TCase {
        const char* Name;
        double Conic;
        double FNumber;  // 0: a single pass without null
        double Carrier;  // fringes across the diameter along x
        double Radius;   // pupil radius in pixels
    };
    const TCase cases[] = {
        {"ordinary", 0.0, 0.0, 14.0, 200.0},
        {"ordinary, small pupil", 0.0, 0.0, 14.0, 100.0},
        {"f/4 paraboloid with the null", -1.0, 4.0, 40.0, 200.0},
        {"-0.9 conic f/3 with the null", -0.9, 3.0, 80.0, 200.0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TSyntheticFringes s;
        s.Coefs = Truth();
        s.Coefs[24] = 6;
        s.CarrierX = c.Carrier;
        s.CarrierY = 0.3 * c.Carrier;
        s.R = c.Radius;
        s.Width = static_cast<int>(2.6 * c.Radius);
        s.Height = static_cast<int>(2.5 * c.Radius);
        s.CX = 1.31 * c.Radius + 0.3;
        s.CY = 1.24 * c.Radius - 0.4;
        TIFOptics o = SinglePass(s);
        if (c.FNumber > 0) {
            o.TestType = kTestCentreOfCurvature;
            o.ConicTarget = c.Conic;
            o.DiameterMm = 150;
            o.RocMm = 2 * c.FNumber * o.DiameterMm;
            s.NullConic = c.Conic;
            s.NullRocMm = o.RocMm;
            s.NullDiameterMm = o.DiameterMm;
            // The null is about W rho^4 (W = -K h^4 / (4 R^3) at the rim h); -W rho^2 balances it.
            const double w = -c.Conic * std::pow(o.DiameterMm / 2, 4) / (4 * std::pow(o.RocMm, 3)) * 1e6;
            s.Coefs[4] = -w / (2 * std::sqrt(3.0));
        }
        const TEvaluated e = EvaluateOne(s, o);
        ASSERT_TRUE(e.Result.Valid);
        const double truthPv = TruthPv(s, e.Result.Wavefront);
        EXPECT_NEAR(e.Result.PV, truthPv, 0.02 * truthPv);
        TDoubleVector expected = s.Coefs;
        EXPECT_LT(CoefDifferenceRms(e.Result.Wavefront.Coefs, expected, 45), 0.5);
        RecordProperty(std::string(c.Name) + " map PV / truth", FormatFixedInv(e.Result.PV / truthPv, 4));
    }
}

TEST(IFCoreWavefrontTruth, ATurnedEdgeShowsInTheMapPv) {
    // A nearly flat mirror whose wavefront error falls by 80 nm over the outer tenth of the
    // radius (30 fringes, enough to resolve it): the PV is mostly the edge's, and the map keeps
    // it (the rim is measured, not smoothed over by the fit); without the edge the map's PV is
    // well below.
    TSyntheticFringes s;
    s.Coefs.assign(45, 0.0);
    s.Coefs[5] = 10;
    s.Coefs[12] = 5;
    s.CarrierX = 30;
    s.CarrierY = 10;
    s.TurnedEdgeNm = 80;
    s.TurnedEdgeFrom = 0.9;
    const TEvaluated e = EvaluateOne(s);
    ASSERT_TRUE(e.Result.Valid);
    const double truthPv = TruthPv(s, e.Result.Wavefront);
    EXPECT_NEAR(e.Result.PV, truthPv, 0.05 * truthPv);
    RecordProperty("turned edge map PV / truth", FormatFixedInv(e.Result.PV / truthPv, 4));
    s.TurnedEdgeNm = 0;
    const TEvaluated flat = EvaluateOne(s);
    ASSERT_TRUE(flat.Result.Valid);
    EXPECT_LT(flat.Result.PV, e.Result.PV - 25);
}
