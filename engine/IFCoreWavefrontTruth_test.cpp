// The map of a rendered interferogram against its known wavefront where the pupil meets the
// edges of what was measured: its centre, and a mirror running off the camera frame.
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

// One interferogram evaluated with its true outline (as typed by the user) and graded.
TEvaluated EvaluateOne(const TSyntheticFringes& s) {
    TEvaluated e;
    TIFOptics o = DefaultOptics();
    o.TestType = kTestSinglePass;
    o.WavelengthNm = s.WavelengthNm;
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

double CellX(int j, int n) { return (j + 0.5) / n * 2 - 1; }
double CellY(int i, int n) { return 1 - (i + 0.5) / n * 2; }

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
