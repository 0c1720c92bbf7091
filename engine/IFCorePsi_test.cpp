// Phase-shifted series and imported .wft wavefronts through the engine.
#include <gtest/gtest.h>

#include <filesystem>

#include "IFCore.h"
#include "IFCoreTestSupport.h"
#include "IFWavefrontMath.h"
#include "VexoWft.h"

using namespace vexo;
using namespace vexo::testsupport;
namespace fs = std::filesystem;

namespace {

const std::string CRLF = "\r\n";

TDoubleVector Truth() {
    TDoubleVector c(45, 0.0);
    c[3] = 14;
    c[5] = -22;
    c[7] = 9;
    c[9] = -7;
    c[12] = 18;
    return c;
}

TIFOptics SinglePass() {
    TIFOptics o = DefaultOptics();
    o.TestType = kTestSinglePass;
    return o;
}

// Frames of one series: no carrier worth the name, the reference stepped by StepDeg.
// A few tilt fringes let the step estimate see every phase.
TIFImageItems Series(int frames, double stepDeg, bool enterSteps, double tiltFringes = 1.5) {
    TIFImageItems items;
    for (int k = 0; k < frames; ++k) {
        TSyntheticFringes s;
        s.Coefs = Truth();
        s.CarrierX = tiltFringes;
        s.CarrierY = -0.5 * tiltFringes;
        s.PhaseStepDeg = k * stepDeg;
        s.Seed = 100 + k;
        TIFImageItem it = SyntheticItem(s, "/psi/f" + std::to_string(k) + ".png");
        if (enterSteps) it.PsiStepDeg = k * stepDeg;  // the frame's reference phase
        items.push_back(it);
    }
    return items;
}

TIntArray All(const TIFImageItems& items) {
    TIntArray a;
    for (int i = 0; i < static_cast<int>(items.size()); ++i) a.push_back(i);
    return a;
}

}  // namespace

TEST(IFCorePsi, GroupPsiSeries) {
    TIFImageItems items;
    for (int g : {2, 1, 2, 3, 1}) {
        items.push_back(DefaultImageItem("/a/x.png"));
        items.back().Group = g;
    }
    EXPECT_EQ(GroupPsiSeries(items), (TIntArrays{{0, 2}, {1, 4}, {3}}));
    items[2].Enabled = false;
    items[4].File = "/a/w.WFT";
    EXPECT_EQ(GroupPsiSeries(items), (TIntArrays{{0}, {1}, {3}}));
    EXPECT_TRUE(GroupPsiSeries({}).empty());
}

TEST(IFCorePsi, SeriesThatCannotBeEvaluated) {
    TIFImageItems items = Series(3, 90, true);
    TIFPhaseResult ph;
    TIFWavefront wf;
    EXPECT_FALSE(EvaluatePsiSeries(items, {0, 1}, SinglePass(), DefaultAnalysisOptions(), ph, wf));
    EXPECT_EQ(ph.Error, "PSI needs at least 3 frames (used interferograms)");
    EXPECT_TRUE(ph.IsPsi);
    EXPECT_EQ(ph.PsiFrames, 2);
    items[1].Loaded = false;
    EXPECT_FALSE(EvaluatePsiSeries(items, All(items), SinglePass(), DefaultAnalysisOptions(), ph, wf));
    EXPECT_EQ(ph.Error, "f1.png: image not loaded");
    items[1].Loaded = true;
    items[2].Image = TDoubleImage(100, 100, 1.0);
    EXPECT_FALSE(EvaluatePsiSeries(items, All(items), SinglePass(), DefaultAnalysisOptions(), ph, wf));
    EXPECT_EQ(ph.Error, "the PSI frames differ in size");
}

TEST(IFCorePsi, FiveStepSeriesRecoversTheTruth) {
    TIFImageItems items = Series(5, 90, true);
    // A hand-set outline on the first frame is the series outline and goes to the others.
    items[0].Pupil.Valid = items[0].Pupil.Manual = true;
    items[0].Pupil.CX = 262.3;
    items[0].Pupil.CY = 247.6;
    items[0].Pupil.R = 200;
    TIFPupilInfo own;
    own.Valid = own.Manual = true;
    own.CX = own.CY = 100;
    own.R = 50;
    items[3].Pupil = own;
    TIFPhaseResult ph;
    TIFWavefront wf;
    ASSERT_TRUE(EvaluatePsiSeries(items, All(items), SinglePass(), DefaultAnalysisOptions(), ph, wf))
        << ph.Error;
    EXPECT_TRUE(ph.IsPsi);
    EXPECT_EQ(ph.PsiFrames, 5);
    EXPECT_LT(ph.FrameShiftPx, 1.0);
    EXPECT_EQ(items[1].Pupil.R, 200);
    EXPECT_FALSE(items[1].Pupil.Manual);
    EXPECT_EQ(items[3].Pupil.R, 50);  // its own hand-set outline stays
    const double err = CoefDifferenceRms(wf.Coefs, Truth(), 45);
    EXPECT_LT(err, 2.0);
    RecordProperty("psi_five_step_error_nm", FormatFixedInv(err, 3));
    // Graded as a single PSI series.
    std::vector<TIFPhaseResult> phases(5);
    std::vector<TIFWavefront> wfs(5);
    phases[0] = ph;
    wfs[0] = wf;
    TIFResult r;
    EvaluateMeasurement(r, items, phases, wfs, SinglePass(), DefaultAnalysisOptions());
    ASSERT_TRUE(r.Valid);
    EXPECT_EQ(r.Reliability, kReliabilityNormal) << r.ReliabilityNotes;
    EXPECT_EQ(r.ReliabilityNotes,
              "- single PSI series (average several series with different rotation for HIGH)" + CRLF);
}

TEST(IFCorePsi, UnknownStepsAreEstimated) {
    TIFImageItems items = Series(5, 75, false, 6.0);
    TIFPhaseResult ph;
    TIFWavefront wf;
    ASSERT_TRUE(EvaluatePsiSeries(items, All(items), SinglePass(), DefaultAnalysisOptions(), ph, wf))
        << ph.Error;
    EXPECT_TRUE(items[0].Pupil.Valid);  // detected on the mean frame
    EXPECT_FALSE(items[0].Pupil.Manual);
    EXPECT_LT(CoefDifferenceRms(wf.Coefs, Truth(), 45), 2.0) << ph.MethodText;
    EXPECT_EQ(ph.StepsEstimated.size(), 5u);
}

TEST(IFCorePsi, ImportedWavefront) {
    TIFImageItem item = DefaultImageItem("/w/a.wft");
    TIFPhaseResult ph;
    TIFWavefront wf;
    item.Image.assign(7, 7, 0.0);
    item.Mask.assign(7, 7, 1);
    EXPECT_FALSE(ImportWftWavefront(item, DefaultAnalysisOptions(), ph, wf));
    EXPECT_EQ(ph.Error, "wavefront not loaded");

    // A .wft file of the truth read back as an item and evaluated.
    const fs::path dir = fs::path(VEXO_BINARY_DIR) / "ifcore-psi-test";
    fs::create_directories(dir);
    const int n = 128;
    TByteMask mask(n, n, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double x = (j + 0.5) / n * 2 - 1, y = 1 - (i + 0.5) / n * 2;
            if (std::hypot(x, y) <= 1) mask[i][j] = 1;
        }
    const std::string file = (dir / "truth.wft").string();
    WriteWftFile(file, ZernikeToMap(Truth(), n, mask), mask, 632.8, 200, 2000, 0, 0, 0, false);
    TIFImageItem w = DefaultImageItem(file);
    std::string err;
    LoadImageItem(err, w, 0, TVexoCalibMasters{});
    ASSERT_EQ(err, "");
    ASSERT_TRUE(w.Loaded);
    ASSERT_TRUE(EvaluateInterferogram(w, SinglePass(), DefaultAnalysisOptions(), ph, wf)) << ph.Error;
    EXPECT_TRUE(ph.ImportedWft);
    EXPECT_TRUE(std::isnan(ph.Fringes));
    EXPECT_EQ(wf.Notes,
              "Wavefront imported (.wft) - taken as the wavefront error, without the artificial null and the "
              "factor of the test." +
                  CRLF);
    EXPECT_LT(CoefDifferenceRms(wf.Coefs, Truth(), 45), 2.0);
    TIFResult r;
    EvaluateMeasurement(r, {w}, {ph}, {wf}, SinglePass(), DefaultAnalysisOptions());
    ASSERT_TRUE(r.Valid);
    EXPECT_EQ(r.Reliability, kReliabilityNormal);
    EXPECT_EQ(r.ReliabilityNotes,
              "- single imported wavefront (.wft) - the quality of its evaluation is not known" + CRLF);
    // Inverted by hand: no other correction applies.
    w.Invert = true;
    ASSERT_TRUE(ImportWftWavefront(w, DefaultAnalysisOptions(), ph, wf));
    EXPECT_TRUE(wf.Inverted);
    EXPECT_NE(wf.Notes.find("Wavefront inverted (manual setting)." + CRLF), std::string::npos);
    EXPECT_NEAR(wf.Coefs[5], -Truth()[5], 2.0);
}
