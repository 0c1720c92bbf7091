// Phase-shifted series and imported .wft wavefronts through the engine.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <filesystem>

#include "IFCore.h"
#include "IFCoreTestSupport.h"
#include "IFPupil.h"
#include "IFPupilRegister.h"
#include "IFSynth_test_util.h"
#include "IFWavefrontMath.h"
#include "VexoWft.h"

using namespace vexo;
using namespace vexo::testsupport;
namespace fs = std::filesystem;

namespace {

// Note texts are compared whole below, so the line end is part of what the tests expect.
const std::string CRLF = "\r\n";

// Terms 0 to 2 stay zero, so the comparisons over 45 terms also expect the evaluation to have
// taken out the tilt that Series adds as its carrier.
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
        // The phase is counted from frame 0, not from the frame before: five frames at 90 degrees
        // stand at 0, 90, 180, 270 and 360. PsiStepDeg must follow the same rule, because the
        // evaluation passes it on as each frame's step without summing.
        s.PhaseStepDeg = k * stepDeg;
        s.Seed = 100 + k;
        TIFImageItem it = SyntheticItem(s, "/psi/f" + std::to_string(k) + ".png");
        if (enterSteps) it.PsiStepDeg = k * stepDeg;  // the frame's reference phase
        items.push_back(it);
    }
    return items;
}

// The order matters: the first index names the frame whose outline, MaxValue and optical settings
// stand for the whole series.
TIntArray All(const TIFImageItems& items) {
    TIntArray a;
    for (int i = 0; i < static_cast<int>(items.size()); ++i) a.push_back(i);
    return a;
}

}  // namespace

// Series come out in the order in which their group number first appears, not sorted by it: groups
// 2, 1, 2, 3, 1 give {0, 2}, {1, 4}, {3}.
TEST(IFCorePsi, GroupPsiSeries) {
    TIFImageItems items;
    for (int g : {2, 1, 2, 3, 1}) {
        items.push_back(DefaultImageItem("/a/x.png"));
        items.back().Group = g;
    }
    EXPECT_EQ(GroupPsiSeries(items), (TIntArrays{{0, 2}, {1, 4}, {3}}));
    // A disabled item and a .wft item are both left out, but their groups live on through the
    // remaining frame. The upper-case extension checks that wavefront files are recognised
    // whatever their case.
    items[2].Enabled = false;
    items[4].File = "/a/w.WFT";
    EXPECT_EQ(GroupPsiSeries(items), (TIntArrays{{0}, {1}, {3}}));
    EXPECT_TRUE(GroupPsiSeries({}).empty());
}

// EvaluatePsiSteps checks the frame count, then the indices, then loading, then size, and stops at
// the first failure. Each case therefore has to pass the checks that come before the one it is
// meant to reach.
TEST(IFCorePsi, SeriesThatCannotBeEvaluated) {
    TIFImageItems items = Series(3, 90, true);
    TIFPhaseResult ph;
    TIFWavefront wf;
    EXPECT_FALSE(EvaluatePsiSeries(items, {0, 1}, SinglePass(), DefaultAnalysisOptions(), ph, wf));
    EXPECT_EQ(ph.Error, "PSI needs at least 3 frames (used interferograms)");
    // The series type and frame count are set before the count is checked, so a refused series
    // still reports them.
    EXPECT_TRUE(ph.IsPsi);
    EXPECT_EQ(ph.PsiFrames, 2);
    items[1].Loaded = false;
    EXPECT_FALSE(EvaluatePsiSeries(items, All(items), SinglePass(), DefaultAnalysisOptions(), ph, wf));
    EXPECT_EQ(ph.Error, "f1.png: image not loaded");
    // Without this the loading check would answer again and the size comparison would never be
    // reached.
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
    // An outline far from the series outline shows two things at once: sharing leaves a hand-set
    // outline alone, and the phase is computed with the first frame's outline only, since a radius
    // of 50 would spoil the recovered terms.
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
    // There is one slot per item, but a series puts its result in the slot of its first frame; the
    // other four stay at their defaults.
    std::vector<TIFWavefront> wfs(5);
    phases[0] = ph;
    wfs[0] = wf;
    TIFResult r;
    EvaluateMeasurement(r, items, phases, wfs, SinglePass(), DefaultAnalysisOptions());
    ASSERT_TRUE(r.Valid);
    EXPECT_EQ(r.Reliability, kReliabilityNormal) << r.ReliabilityNotes;
    // Comparing the whole text means that an additional remark, such as one about a frame shift or
    // a doubtful outline, fails the test too.
    EXPECT_EQ(r.ReliabilityNotes,
              "- single PSI series (average several series with different rotation for HIGH)" + CRLF);
}

TEST(IFCorePsi, UnknownStepsAreEstimated) {
    // The true phases are 0, 75, 150, 225 and 300 degrees, but they are not entered in the items.
    // Six tilt fringes instead of 1.5 give the estimate a wider spread of phases to work on.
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
    // One pixel below the smallest accepted side of 8; the mask has the same shape, so the size
    // alone causes the refusal.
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
            // Pixel centres are mapped to the unit circle with y pointing up: for n = 128, column
            // 0 gives x = -0.996 and row 0 gives y = +0.996.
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
    // Quantities that only fringes can supply are set to NaN on import. NaN is unequal even to
    // itself, so isnan is needed here.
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
    // The import negates its own copy of the map, so the item keeps the values read from the file,
    // and term 5 turns from -22 to about +22.
    ASSERT_TRUE(ImportWftWavefront(w, DefaultAnalysisOptions(), ph, wf));
    EXPECT_TRUE(wf.Inverted);
    EXPECT_NE(wf.Notes.find("Wavefront inverted (manual setting)." + CRLF), std::string::npos);
    EXPECT_NEAR(wf.Coefs[5], -Truth()[5], 2.0);
}

namespace {

// Frames of a mirror (R 120 at 201.3, 178.6) inside a fringe-less halo ring out to 1.3 radii that
// is brighter than the mirror's mean: the mean frame shows the halo's disc.
TIFImageItems HaloSeries() {
    TIFImageItems items;
    for (int k = 0; k < 5; ++k) items.push_back(HaloPsiFrame(k));
    return items;
}

}  // namespace

TEST(IFCorePsi, BrightHaloIsNotTakenForTheMirror) {
    TIFImageItems items = HaloSeries();
    TIFPhaseResult ph;
    TIFWavefront wf;
    ASSERT_TRUE(EvaluatePsiSeries(items, All(items), SinglePass(), DefaultAnalysisOptions(), ph, wf))
        << ph.Error;
    const TIFPupilInfo& p = items[0].Pupil;
    EXPECT_LT(std::hypot(p.CX - 201.3, p.CY - 178.6), 1.0);
    EXPECT_NEAR(p.R, 120.0, 1.0);
    EXPECT_EQ(ph.OutlineCheck, "");
    // The mean frame alone takes the halo for the mirror.
    std::vector<const TDoubleImage*> frames;
    for (const TIFImageItem& it : items) frames.push_back(&it.Image);
    const TIFSeriesStack stack = BuildSeriesStack(frames);
    // The halo ends at 1.3 * 120 = 156 px, so a radius above 140 can only come from its edge and
    // not from the rim at 120. This shows that the series above really needs the modulation to
    // find the mirror.
    EXPECT_GT(DetectPupil(stack.Mean, 0.0).R, 140.0);
}

TEST(IFCorePsi, DoubtfulOutlineIsGraded) {
    TIFImageItems items = HaloSeries();
    std::vector<const TDoubleImage*> frames;
    for (const TIFImageItem& it : items) frames.push_back(&it.Image);
    const TIFSeriesStack stack = BuildSeriesStack(frames);
    TIFPupilInfo p;
    p.Valid = true;
    p.CX = 201.3;
    p.CY = 178.6;
    p.R = 120.0;
    EXPECT_EQ(SeriesOutlineCheck(stack, p), "");
    p.R = 150.0;  // the halo's disc
    const std::string far = SeriesOutlineCheck(stack, p);
    // The true rim lies 150 - 120 = 30 px inside this outline. Only the leading digit is matched,
    // which leaves the measured distance some room.
    EXPECT_NE(far.find("the fringes stop 3"), std::string::npos) << far;
    EXPECT_NE(far.find("check the outline"), std::string::npos) << far;
    // A series without fringes at all: the fringes stop nowhere.
    const TIFSeriesStack flat = BuildSeriesStack({&items[0].Image, &items[0].Image, &items[0].Image});
    // The same frame three times has no change from step to step, so even the correct radius can
    // be neither confirmed nor doubted.
    p.R = 120.0;
    EXPECT_EQ(SeriesOutlineCheck(flat, p), "");  // no modulation: nothing to judge by

    // The reason reaches the grade.
    TIFPhaseResult ph;
    TIFWavefront wf;
    items[0].Pupil = TIFPupilInfo{};
    ASSERT_TRUE(EvaluatePsiSeries(items, All(items), SinglePass(), DefaultAnalysisOptions(), ph, wf))
        << ph.Error;
    // The automatic outline of this series raises no doubt, so the text is put in by hand; what is
    // tested is its way from the phase result into the grade and the notes.
    ph.OutlineCheck = far;
    std::vector<TIFPhaseResult> phases(items.size());
    std::vector<TIFWavefront> wfs(items.size());
    phases[0] = ph;
    wfs[0] = wf;
    TIFResult r;
    EvaluateMeasurement(r, items, phases, wfs, SinglePass(), DefaultAnalysisOptions());
    ASSERT_TRUE(r.Valid);
    EXPECT_EQ(r.Reliability, kReliabilityLimited) << r.ReliabilityNotes;
    EXPECT_NE(r.ReliabilityNotes.find("- " + far + CRLF), std::string::npos) << r.ReliabilityNotes;
}

TEST(IFCorePsi, SeriesIsLoadedFromOneColourPlane) {
    const fs::path dir = fs::path(VEXO_BINARY_DIR) / "ifcore-psi-test";
    fs::create_directories(dir);
    TIFImageItems items;
    for (int k = 0; k < 3; ++k) {
        // The first frame is strongest in red, the others in green.
        QImage img(64, 48, QImage::Format_RGB32);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                // v stays within 0 to 199, so v + 40 reaches at most 239 and fits in 8 bits, while
                // the weaker plane stays below 50.
                const int v = (x * 4 + y * 3 + 20 * k) % 200;
                img.setPixelColor(x, y, k == 0 ? QColor(v + 40, v / 4, 10) : QColor(v / 4, v + 40, 10));
            }
        const std::string file = (dir / ("plane" + std::to_string(k) + ".png")).string();
        ASSERT_TRUE(img.save(QString::fromStdString(file)));
        items.push_back(DefaultImageItem(file));
    }
    std::string err;
    LoadImageItem(err, items[2], 0, TVexoCalibMasters{});  // loaded earlier on its own: green
    ASSERT_EQ(items[2].ChannelUsed, 3);
    // Frame 0 is loaded with automatic choice and settles on plane 2. Frame 1 is then loaded in
    // plane 2, and frame 2, already loaded in plane 3, is loaded again because its plane differs.
    LoadPsiSeries(items, All(items), 0, TVexoCalibMasters{});
    for (const TIFImageItem& it : items) {
        EXPECT_TRUE(it.Loaded) << it.Error;
        EXPECT_EQ(it.ChannelUsed, 2) << it.File;
    }
    // A channel chosen by hand is every frame's.
    for (TIFImageItem& it : items) it.Loaded = false;
    // The frames had to be marked as not loaded first: with a channel given by hand, LoadPsiSeries
    // skips frames that are already loaded, and they would have stayed in plane 2.
    LoadPsiSeries(items, All(items), 4, TVexoCalibMasters{});
    for (const TIFImageItem& it : items) EXPECT_EQ(it.ChannelUsed, 4) << it.File;
}
