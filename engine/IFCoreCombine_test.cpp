// Combination and grading on wavefronts made directly from coefficient vectors.
#include "IFCoreCombine.h"

#include <gtest/gtest.h>

#include <cmath>

#include "IFCore.h"
#include "IFWavefrontMath.h"
#include "VexoZernike.h"

using namespace vexo;

namespace {

// Kept as a std::string so that adjacent literals followed by + CRLF build one std::string;
// expected lines are searched for with this ending, which also proves that nothing follows the
// text on its line.
const std::string CRLF = "\r\n";

// A wavefront of the coefficients (nm) on an N x N disc, optionally with a central hole.
TIFWavefront MakeWf(const TDoubleVector& coefs, int n = 64, double obstruction = 0.0) {
    // Map and Coefs describe the same surface: the map is summed from the coefficients, and the
    // coefficients are stored as given instead of being fitted. Steps that work on coefficients
    // and steps that average maps can therefore be checked against the same numbers.
    TIFWavefront w;
    w.Valid = true;
    w.N = n;
    w.Map.assign(n, n, 0.0);
    w.Mask.assign(n, n, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Cell centres on the unit disc with y upwards: for n = 64, column 0 gives x = 0.5 /
            // 64 * 2 - 1 = -0.984375 and row 0 gives y = +0.984375. A flipped y would change the
            // sign of the terms that are odd in y.
            const double x = (j + 0.5) / n * 2 - 1, y = 1 - (i + 0.5) / n * 2;
            const double rho = std::hypot(x, y);
            // Cells beyond 0.99 stay out of the mask and keep 0 in the map. With obstruction 0 the
            // second condition never holds, so an odd n keeps its centre cell (rho = 0), while an
            // even n has no cell centred on the axis and comes nearest at rho 0.022 for n = 64.
            if (rho > 0.99 || rho < obstruction) continue;
            w.Mask[i][j] = 1;
            w.Map[i][j] = ZernikeSum(coefs, x, y);
        }
    // The coefficients are padded with zeros to match the 45 terms declared here; Terms and the
    // length of Coefs must agree.
    w.Terms = 45;
    w.Coefs = coefs;
    w.Coefs.resize(45, 0.0);
    return w;
}

// Builds a 45-term vector from (term, value) pairs, zero elsewhere. The index is not checked, so a
// term must lie in 0 to 44; a term given twice keeps its last value.
TDoubleVector Coefs(std::initializer_list<std::pair<int, double>> terms) {
    TDoubleVector c(45, 0.0);
    for (auto [t, v] : terms) c[t] = v;
    return c;
}

// A clean carrier phase: every check passes.
TIFPhaseResult CleanPhase() {
    // The figures lie clear of the grading limits, so a test that changes one field sees the
    // reason of that field alone. The mask has 100 cells, which makes one jump pixel 1 % of the
    // pupil, and 12 fringes over a diameter of 300 px give a period of 25 px.
    TIFPhaseResult p;
    p.Valid = true;
    p.Mask.assign(10, 10, 1);
    p.Fringes = 12;
    p.PupilR = 150;
    p.Contrast = 0.6;
    p.PhaseNoise = 0.05;
    p.Regions = 1;
    return p;
}

// The three vectors run in parallel: index k is the item, its phase and its wavefront. Add extends
// all three together; a test that removes an entry must remove it from each of them, or the later
// entries no longer belong together.
struct Set {
    TIFImageItems items;
    std::vector<TIFPhaseResult> phases;
    std::vector<TIFWavefront> wfs;
    // Without a name the file is called after the number of items present, so the first is
    // img0.png and the fourth img3.png. The expected warnings rely on these names, and on the
    // folder "/data/" being dropped from them.
    void Add(const TIFWavefront& w, double rotation, const std::string& name = "") {
        TIFImageItem it = DefaultImageItem(
            "/data/" + (name.empty() ? "img" + std::to_string(items.size()) + ".png" : name));
        // The rotation is only recorded on the item; the wavefront is not turned here. A caller
        // simulating turned optics passes a wavefront already rotated by the negative angle.
        it.RotationDeg = rotation;
        items.push_back(it);
        phases.push_back(CleanPhase());
        wfs.push_back(w);
    }
};

// Returned by value, so a test may change its copy, as the colour test does with the wavelength,
// without touching the other tests.
TIFOptics Optics() {
    TIFOptics o = DefaultOptics();
    o.TestType = kTestSinglePass;
    return o;
}

// Root sum of squares of the term differences. Starting at 3 and skipping 4 leaves out piston, the
// tilts and defocus, which the default options remove and which say nothing about agreement. A
// vector shorter than 45 terms counts as zero beyond its end.
double Diff(const TDoubleVector& a, const TDoubleVector& b, int from = 3) {
    double ss = 0;
    for (int t = from; t < 45; ++t) {
        if (t == 4) continue;
        const double d = (t < (int)a.size() ? a[t] : 0) - (t < (int)b.size() ? b[t] : 0);
        ss += d * d;
    }
    return std::sqrt(ss);
}

}  // namespace

// The vectors are compared element by element, so the order matters as well as the content: the
// basic terms 0, 1, 2, 4 come first, then astigmatism 3 and 5, coma 7 and 8, and spherical 12.
TEST(IFCoreCombine, RemovedTermsInOrder) {
    TIFAnalysisOptions o = DefaultAnalysisOptions();
    // All three flags are set explicitly in both halves, so the expected lists do not depend on
    // what the defaults say about astigmatism, coma and spherical.
    o.RemoveAstig = o.RemoveComa = o.RemoveSpherical = false;
    EXPECT_EQ(RemovedTerms(o), (TIntArray{0, 1, 2, 4}));
    o.RemoveAstig = o.RemoveComa = o.RemoveSpherical = true;
    EXPECT_EQ(RemovedTerms(o), (TIntArray{0, 1, 2, 4, 3, 5, 7, 8, 12}));
}

TEST(IFCoreCombine, OneWavefrontRotatedBack) {
    const TDoubleVector truth = Coefs({{3, 10}, {5, 25}, {7, -8}, {8, 6}, {12, 20}});
    Set s;
    // The camera sees the optics turned by 30 degrees as the truth rotated by -30; the item's
    // rotation of 30 must undo exactly that. With the wrong sign the astigmatism would end up 60
    // degrees off and the difference below would be far above 0.5 nm.
    s.Add(MakeWf(RotateZernikeCoefs(truth, -30.0)), 30.0);
    TIFResult r;
    const TIFAnalysisOptions o = DefaultAnalysisOptions();
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), o);
    ASSERT_TRUE(r.Valid);
    EXPECT_EQ(r.UsedCount, 1);
    EXPECT_EQ(r.Wavefront.N, 64);
    EXPECT_LT(Diff(r.Wavefront.Coefs, truth), 0.5);
    EXPECT_FALSE(r.StandSeparated);
    // One wavefront has no scatter, so the standard errors are NaN and not 0, which would claim a
    // perfect repeat.
    for (double v : r.CoefSigma) EXPECT_TRUE(std::isnan(v));
    EXPECT_TRUE(std::isnan(r.RmsStdError));
    // A single interferogram lowers the grade by one step to NORMAL even though its phase passes
    // every check. NORMAL puts its reason into the notes of the grade but raises no warning line,
    // hence the empty Warnings further down.
    EXPECT_EQ(r.Reliability, kReliabilityNormal);
    EXPECT_EQ(r.ReliabilityNotes,
              "- single interferogram (average several interferograms with different carrier / "
              "rotation for HIGH)" +
                  CRLF);
    // The advice returned by the single-item rule goes to Notes, apart from the reasons in
    // ReliabilityNotes.
    EXPECT_NE(r.Notes.find("Add interferograms taken at several rotations of the optics." + CRLF),
              std::string::npos);
    EXPECT_EQ(r.Warnings, "");
    // Defaults remove piston, tilt and defocus only: the residual keeps the astigmatism.
    EXPECT_GT(r.RMS, 20.0);
    // The truth's terms give sqrt(100 + 625 + 64 + 36 + 400) = 35 nm RMS, far above the bound of
    // 20. The surface figure is half of the wavefront's for this test type; being a plain
    // division, it is held to 1e-12 while the resampled figures need looser limits.
    EXPECT_NEAR(r.SurfaceRMS, r.RMS / 2, 1e-12);
    EXPECT_GT(r.Strehl, 0.0);
    EXPECT_LT(r.NonZernikeRMS, 1.5);  // the bilinear turn of a 64-cell grid
    // The evaluation of the optics follows the validity of the result: a default-constructed
    // result is not valid and must give an invalid answer.
    const TOpticsResult opt = EvaluateOptics(r, Optics());
    EXPECT_TRUE(opt.Valid);
    EXPECT_FALSE(EvaluateOptics(TIFResult{}, Optics()).Valid);
}

// The spread of a pair of rotations is |sin| of their difference and must exceed 0.5: 90 degrees
// gives 1 and 45 gives 0.71, but 20 gives 0.34. A turn of 180 degrees gives 0, because astigmatism
// looks the same after half a turn and cannot be told from that of the stand.
TEST(IFCoreCombine, StandAstigmatismSeparation) {
    const TDoubleVector optics = Coefs({{5, 30}, {3, -12}, {12, 15}});
    struct Case {
        double r1;
        bool separated;
    } cases[] = {{90, true}, {45, true}, {180, false}, {20, false}};
    for (const Case& c : cases) {
        Set s;
        for (double rot : {0.0, c.r1}) {
            // The optics' part turns with the item, while the 40 nm added afterwards stay at the
            // same place in the camera for both rotations. Adding them before the rotation would
            // make them part of the optics.
            TDoubleVector cam = RotateZernikeCoefs(optics, -rot);
            cam[5] += 40;  // the stand, fixed in the camera
            s.Add(MakeWf(cam), rot);
        }
        TIFResult r;
        EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
        ASSERT_TRUE(r.Valid);
        EXPECT_EQ(r.StandSeparated, c.separated) << c.r1;
        const bool noted =
            r.Notes.find(
                "Astigmatism of the stand not separated: the rotations of the optics must differ "
                "(best by 90 deg, e.g. 0 / 90 / 45 / 135 deg)." +
                CRLF) != std::string::npos;
        // The note must appear exactly when the separation fails; a run that separates and still
        // complains would fail here.
        EXPECT_EQ(noted, !c.separated) << c.r1;
        if (c.separated) {
            // The figure at 0 degrees belongs to term 5 and the one at 45 degrees to term 3, for
            // the stand as for the optics.
            EXPECT_NEAR(r.StandAstig0, 40, 0.5);
            EXPECT_NEAR(r.StandAstig45, 0, 0.5);
            EXPECT_NEAR(r.OpticsAstig0, 30, 0.5);
            EXPECT_NEAR(r.OpticsAstig45, -12, 0.5);
            // Two wavefronts give four equations for four unknowns, so the fit is exact and no
            // residual can be stated.
            EXPECT_TRUE(std::isnan(r.StandFitResidual));
            // The averaged wavefront keeps the optics' astigmatism alone: the stand's share has
            // been subtracted from the map, not merely reported.
            EXPECT_NEAR(r.Wavefront.Coefs[5], 30, 0.5);
            EXPECT_NEAR(r.Wavefront.Coefs[3], -12, 0.5);
            // The 32.3 nm are hypot(30, -12). The stand's direction is 0 degrees because its term
            // 3 part is zero and its term 5 part positive.
            EXPECT_NE(
                r.Notes.find(
                    "Astigmatism of the stand / interferometer 40.0 nm RMS at 0 deg subtracted (fit of 2 "
                    "rotations; astigmatism of the optics 32.3 nm RMS)." +
                    CRLF),
                std::string::npos)
                << r.Notes;
            EXPECT_EQ(r.Reliability, kReliabilityHigh);
            EXPECT_EQ(r.ReliabilityNotes, "- all checks passed" + CRLF);
        }
    }
}

TEST(IFCoreCombine, SignAgreementFlipsTheMinority) {
    const TDoubleVector w = Coefs({{3, 10}, {5, 25}, {7, -18}, {8, 6}, {12, 30}});
    TDoubleVector neg = w;
    for (double& v : neg) v = -v;
    TIFAnalysisOptions o = DefaultAnalysisOptions();
    // Four wavefronts are enough for the outlier test, so it is switched off to leave the sign
    // agreement as the only step that can change the outcome.
    o.RejectOutliers = false;
    {
        Set s;  // 4 wavefronts, two inverted: 2 x 2 is not more than 4, so those two flip
        s.Add(MakeWf(w), 0);
        s.Add(MakeWf(neg), 0);
        s.Add(MakeWf(w), 0);
        s.Add(MakeWf(neg), 0);
        TIFResult r;
        EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), o);
        ASSERT_TRUE(r.Valid);
        // The average must be w itself. Had the two inverted wavefronts been averaged as they
        // came, the sum would cancel to about zero.
        EXPECT_LT(Diff(r.Wavefront.Coefs, w), 0.5);
        EXPECT_EQ(r.Warnings.find("img0.png: wavefront inverted"), std::string::npos);
        EXPECT_NE(r.Warnings.find(
                      "img1.png: wavefront inverted to agree with the other interferograms (carrier in the "
                      "opposite direction) - check the sign of the result." +
                      CRLF),
                  std::string::npos);
        EXPECT_NE(r.Warnings.find("img3.png: wavefront inverted"), std::string::npos);
    }
    {
        Set s;  // three of four marked: the marks invert, wavefront 0 flips instead
        s.Add(MakeWf(neg), 0);
        s.Add(MakeWf(w), 0);
        s.Add(MakeWf(w), 0);
        s.Add(MakeWf(w), 0);
        TIFResult r;
        EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), o);
        ASSERT_TRUE(r.Valid);
        // The result keeps the sign of the three, although the first wavefront is the one the
        // others are compared with; being first gives no priority over the majority.
        EXPECT_LT(Diff(r.Wavefront.Coefs, w), 0.5);
        EXPECT_NE(r.Warnings.find("img0.png: wavefront inverted"), std::string::npos);
        EXPECT_EQ(r.Warnings.find("img1.png: wavefront inverted"), std::string::npos);
    }
    {
        // The null is added back for the comparison and stays subtracted after the flip.
        Set s;
        // Both wavefronts hold residuals after a null of 200 nm in term 12. For a the residual is
        // 30 and the full value 230; for b the full value is -230 and the residual -430.
        TIFWavefront a = MakeWf(w), b = MakeWf(w);
        const TDoubleVector nullc = Coefs({{12, 200}});
        // Map and coefficients of the null are set together, since the comparison works on
        // coefficients while the average is taken from maps.
        for (TIFWavefront* x : {&a, &b}) {
            x->NullMap = ZernikeToMap(nullc, 64, x->Mask);
            x->NullCoefs = nullc;
        }
        // b was measured with the opposite sign: full = -(w + null), null subtracted again.
        for (int i = 0; i < 64; ++i)
            for (int j = 0; j < 64; ++j) b.Map[i][j] = -(b.Map[i][j] + b.NullMap[i][j]) - b.NullMap[i][j];
        // The same change as in the map, term by term. For term 12 this is -(30 + 200) - 200 =
        // -430. Flipping must restore 230 - 200 = 30; merely negating the residual would give 430.
        for (int t = 0; t < 45; ++t) b.Coefs[t] = -(w[t] + nullc[t]) - nullc[t];
        s.Add(a, 0);
        s.Add(b, 0);
        TIFResult r;
        EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), o);
        ASSERT_TRUE(r.Valid);
        EXPECT_LT(Diff(r.Wavefront.Coefs, w), 0.5);
        EXPECT_NE(r.Warnings.find("img1.png: wavefront inverted"), std::string::npos);
    }
}

// The odd wavefront differs by 40 nm in term 7 alone. The other distances from the median are 1, 0
// and 1, so the median distance is 1, the limit 3 + 4.4478 = 7.45 nm, and the floor raises it to
// the 10.0 nm seen in the warning.
TEST(IFCoreCombine, OutlierRejection) {
    const TDoubleVector w = Coefs({{5, 20}, {7, 10}, {12, 15}});
    TDoubleVector off = w;
    off[7] += 40;
    Set s;
    for (int k = 0; k < 3; ++k) {
        TDoubleVector v = w;
        // Term 8 takes -1, 0 and 1, whose mean is zero, so the average of the three still equals
        // w.
        v[8] = k - 1.0;  // a little scatter
        s.Add(MakeWf(v), 0);
    }
    s.Add(MakeWf(off), 0, "odd.png");
    TIFResult r;
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
    ASSERT_TRUE(r.Valid);
    EXPECT_EQ(r.RejectedItems, (TIntArray{3}));
    EXPECT_EQ(r.UsedCount, 3);
    // A rejected wavefront keeps its place in the per-item arrays with false, and RejectedItems
    // names its index; only the average and UsedCount do without it.
    EXPECT_EQ(r.ItemUsed, (TBoolArray{true, true, true, false}));
    EXPECT_NE(
        r.Warnings.find("odd.png: rejected - differs from the others by 40.0 nm RMS (limit 10.0 nm)." + CRLF),
        std::string::npos)
        << r.Warnings;
    EXPECT_LT(Diff(r.Wavefront.Coefs, w), 0.5);
    // Three wavefronts are never tested.
    s.items.pop_back(), s.phases.pop_back(), s.wfs.pop_back();
    // The set holds three entries again, so this one becomes the fourth; erasing the first from
    // all three vectors then leaves two good wavefronts and the odd one.
    s.Add(MakeWf(off), 0);
    s.items.erase(s.items.begin());
    s.phases.erase(s.phases.begin());
    s.wfs.erase(s.wfs.begin());
    // The result of the first run is passed in again: its rejected item must be gone afterwards,
    // so the evaluation may not add to what the result already holds.
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
    EXPECT_TRUE(r.RejectedItems.empty());
    EXPECT_EQ(r.UsedCount, 3);
    // Scatter figures over the used wavefronts.
    EXPECT_FALSE(std::isnan(r.CoefSigma[7]));
    // With three used wavefronts the scatter has a value, in contrast to the NaN of a single one.
    EXPECT_FALSE(std::isnan(r.RmsStdError));
}

TEST(IFCoreCombine, ColourWarningsAndNotes) {
    // A null text means that no colour warning may appear. Channel 3 counts as green and 2 as red;
    // 580 nm lies between the two lasers and is accepted for both.
    struct Case {
        int channel;
        double wl;
        const char* text;
    } cases[] = {
        {3, 632.8,
         "a.png: the fringes are green but the wavelength is 632.8 nm - check it (green laser 532 nm)."},
        {2, 532.0,
         "a.png: the fringes are red but the wavelength is 532.0 nm - check it (HeNe 632.8 nm, red "
         "diode 635 - 650 nm)."},
        {2, 580.0, nullptr},
        {3, 580.0, nullptr}};
    for (const Case& c : cases) {
        Set s;
        TIFWavefront w = MakeWf(Coefs({{5, 10}}));
        // A wavefront carries its notes without a name and with their own line end; the
        // combination puts the file name in front.
        w.Notes = "Wavefront inverted (manual setting)." + CRLF;
        w.AutoInverted = true;
        s.Add(w, 0, "a.png");
        // The colour is judged from the item's record of the channel used, against the wavelength
        // of the optics, so both are set here while the wavefront stays the same in all four
        // cases.
        s.items[0].Loaded = true;
        s.items[0].ChannelUsed = c.channel;
        TIFOptics o = Optics();
        o.WavelengthNm = c.wl;
        TIFResult r;
        EvaluateMeasurement(r, s.items, s.phases, s.wfs, o, DefaultAnalysisOptions());
        ASSERT_TRUE(r.Valid);
        // Checks both directions: the warning is present when a text is expected and absent when
        // none is.
        EXPECT_EQ(r.Warnings.find("fringes are") != std::string::npos, c.text != nullptr);
        if (c.text) {
            EXPECT_NE(r.Warnings.find(std::string(c.text) + CRLF), std::string::npos) << r.Warnings;
        }
        // The automatic inversion is warned about in all four cases, whatever the colour; the
        // manual one is only a note.
        EXPECT_NE(r.Warnings.find(
                      "a.png: wavefront inverted automatically (sign of the spherical term) - check." + CRLF),
                  std::string::npos);
        // Position 0 means that the item's own notes stand before any note about the result as a
        // whole.
        EXPECT_EQ(r.Notes.find("a.png: Wavefront inverted (manual setting)." + CRLF), 0u);
    }
}

TEST(IFCoreCombine, GradedOnTheAveragedItemsOnly) {
    const TDoubleVector w = Coefs({{5, 20}, {12, 15}});
    Set s;
    s.Add(MakeWf(w), 0);
    // Two rotations 90 degrees apart let the stand be separated and show the same optics w, so
    // that nothing but the third item could lower the grade.
    s.Add(MakeWf(RotateZernikeCoefs(w, -90)), 90);
    // An unticked item with a poor phase: the window passes its wavefront as not valid.
    s.Add(MakeWf(w), 45);
    // The item is switched off and its wavefront marked not valid, but its phase stays valid with
    // poor figures. Either 2.5 fringes or contrast 0.05 would make the result LOW if the grading
    // looked at phases that were not averaged.
    s.items[2].Enabled = false;
    s.wfs[2].Valid = false;
    s.phases[2].Fringes = 2.5;
    s.phases[2].Contrast = 0.05;
    TIFResult r;
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
    ASSERT_TRUE(r.Valid);
    EXPECT_EQ(r.Reliability, kReliabilityHigh) << r.ReliabilityNotes;
    EXPECT_EQ(r.ReliabilityNotes, "- all checks passed" + CRLF);

    // An enabled item whose evaluation failed lowers HIGH to LIMITED and is listed.
    s.items[2].Enabled = true;
    // A default phase is not valid and carries no figures, so the only thing left to report is the
    // error text. The wavefront is still marked not valid from above.
    s.phases[2] = TIFPhaseResult{};
    s.phases[2].Error = "mirror outline not found - enter it manually";
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
    ASSERT_TRUE(r.Valid);
    // A failed item costs the grade down to LIMITED although the two averaged wavefronts are as
    // good as before: the user meant to include it.
    EXPECT_EQ(r.Reliability, kReliabilityLimited);
    EXPECT_NE(
        r.Warnings.find("img2.png: not evaluated - mirror outline not found - enter it manually" + CRLF),
        std::string::npos);
    EXPECT_NE(r.Warnings.find("Reliability LIMITED: 1 interferogram(s) in use not evaluated." + CRLF),
              std::string::npos);
    // The reason replaces "all checks passed", which may stand only when no other reason was
    // noted.
    EXPECT_EQ(r.ReliabilityNotes, "- 1 interferogram(s) in use not evaluated" + CRLF);
}

TEST(IFCoreCombine, FailedResampleIsLeftOutWithAWarning) {
    Set s;
    const TDoubleVector w = Coefs({{5, 20}, {12, 15}});
    // The larger grid, 96, becomes the common one, so it is the 48-cell wavefront that has to be
    // converted.
    s.Add(MakeWf(w, 96), 0);
    TIFWavefront tiny = MakeWf(w, 48);
    tiny.Mask.assign(48, 48, 0);  // nothing to refit on the common grid
    // Two valid cells cannot determine the terms of a fit, so the conversion fails. Map and
    // coefficients of this wavefront are still good; the mask alone decides.
    tiny.Mask[24][24] = tiny.Mask[24][25] = 1;
    s.Add(tiny, 0, "tiny.png");
    TIFResult r;
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
    ASSERT_TRUE(r.Valid);
    EXPECT_EQ(r.UsedCount, 1);
    // A wavefront left out at this stage does not appear in the per-item arrays at all, unlike a
    // rejected outlier, which stays there marked as not used.
    EXPECT_EQ(r.ItemIndex, (TIntArray{0}));
    EXPECT_NE(r.Warnings.find("tiny.png: left out - "), std::string::npos) << r.Warnings;
    EXPECT_LT(Diff(r.Wavefront.Coefs, w), 0.5);
    // Nothing valid: no result and no text.
    s.wfs[0].Valid = false;
    s.wfs[1].Valid = false;
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
    EXPECT_FALSE(r.Valid);
    EXPECT_EQ(r.Warnings, "");
    EXPECT_TRUE(std::isnan(r.BestFitConic));
}

TEST(IFCoreCombine, ReliabilityRules) {
    const TDoubleVector w = Coefs({{5, 20}, {12, 15}});
    // Calls the final step directly on a result built by hand, so that the number of used
    // wavefronts and the phases can be chosen independently. With used = 1 the single-item reason
    // is added; with 2 it stays away and the per-phase rules show alone.
    auto grade = [&](std::vector<TIFPhaseResult> phases, int used,
                     TIFAnalysisOptions o = DefaultAnalysisOptions()) {
        TIFResult r;
        r.Valid = true;
        r.Wavefront = MakeWf(w);
        r.UsedCount = used;
        // NaN standard errors do not count in the scatter, so the rule about disagreeing
        // interferograms stays silent in these cases.
        r.CoefSigma.assign(45, std::nan(""));
        FinishResult(r, phases, Optics(), o);
        return r;
    };
    // Edges that raise nothing: exactly 8 fringes, contrast 0.2, 2 % saturated.
    TIFPhaseResult edge = CleanPhase();
    edge.Fringes = 8;
    edge.Contrast = 0.2;
    edge.SaturatedFraction = 0.02;
    TIFResult r = grade({edge, CleanPhase()}, 2);
    EXPECT_EQ(r.Reliability, kReliabilityHigh);
    EXPECT_EQ(r.ReliabilityNotes, "- all checks passed" + CRLF);
    EXPECT_EQ(r.Warnings, "");

    // One interferogram with 5 fringes: LIMITED with one warning line.
    TIFPhaseResult five = CleanPhase();
    five.Fringes = 5;
    // Two rules apply: the single item lowers the grade to NORMAL and the 5 fringes lower it to
    // LIMITED. The lower level wins, and both reasons are listed in the order in which they were
    // noted.
    r = grade({five}, 1);
    EXPECT_EQ(r.Reliability, kReliabilityLimited);
    EXPECT_EQ(r.Warnings,
              "Reliability LIMITED: single interferogram (average several interferograms with different "
              "carrier / rotation for HIGH); 5.0 carrier fringes across the pupil (at least 8 recommended)" +
                  CRLF);

    // A single imported wavefront: its reason loses the inner dash in the warning; it is
    // exempt from the per-phase rules.
    TIFPhaseResult wft;
    // The figures an import does not have are NaN, and the 90 % saturation would make the result
    // LOW if the per-phase rules were applied to it. LIMITED at the end shows that they were not.
    wft.Valid = true;
    wft.ImportedWft = true;
    wft.Fringes = wft.Contrast = wft.PhaseNoise = std::nan("");
    wft.SaturatedFraction = 0.9;
    // Two phases go with one used wavefront: the import comes first and supplies the single-item
    // reason, the second supplies the fringe reason.
    r = grade({wft, five}, 1);
    EXPECT_EQ(r.ReliabilityNotes,
              "- single imported wavefront (.wft) - the quality of its evaluation is not known" + CRLF +
                  "- 5.0 carrier fringes across the pupil (at least 8 recommended)" + CRLF);
    EXPECT_EQ(r.Warnings,
              "Reliability LIMITED: single imported wavefront (.wft) the quality of its evaluation is not "
              "known; 5.0 carrier fringes across the pupil (at least 8 recommended)" +
                  CRLF);

    // The table of per-phase rules, one phase at a time next to a clean one.
    struct Rule {
        // Changes the fields of one rule on a clean phase. The expected reason is compared with
        // the whole of the notes, so a set-up that triggers a second rule fails the test.
        std::function<void(TIFPhaseResult&)> set;
        // 0 is LOW, 1 LIMITED and 2 NORMAL.
        int level;
        std::string reason;
    };
    // Refinement is on in the table below; this copy serves the check of separate regions after
    // it.
    TIFAnalysisOptions noRefine = DefaultAnalysisOptions();
    noRefine.Refine = false;
    // Several texts convert the figure: phase noise of 0.5 rad is 2 pi / 0.5 = 12.6, shown as
    // lambda/13, and 0.2 rad gives 31.4, shown as lambda/31. Jump pixels are counted against the
    // mask: 2 of 100 cells are 2.0 %, which is LOW.
    const std::vector<Rule> rules = {
        {[](TIFPhaseResult& p) { p.JumpPixels = 2; }, 0, "unwrapping errors in 2.0 % of the pupil"},
        {[](TIFPhaseResult& p) {
             // One pixel of 20 x 20 = 400 cells is 0.25 %, which gives LIMITED and a percentage
             // with two decimals.
             p.JumpPixels = 1;
             p.Mask.assign(20, 20, 1);
         },
         1, "unwrapping errors in 0.25 % of the pupil"},
        {[](TIFPhaseResult& p) {
             // One pixel of 10000 cells is 0.01 %: the text names the number of pixels instead of
             // a share, and the grade falls only to NORMAL.
             p.JumpPixels = 1;
             p.Mask.assign(100, 100, 1);
         },
         2, "1 pixels at unwrapping discontinuities"},
        {[](TIFPhaseResult& p) { p.Fringes = 3.5; }, 0,
         "only 3.5 carrier fringes across the pupil (at least 8 recommended)"},
        {[](TIFPhaseResult& p) {
             // 60 fringes over a diameter of 2 x 80 = 160 px have a period of 2.67 px, below the
             // limit of 3.
             p.Fringes = 60;
             p.PupilR = 80;
         },
         1, "fringes too dense for the image resolution (period < 3 px)"},
        {[](TIFPhaseResult& p) { p.PhaseNoise = 0.5; }, 0,
         "very noisy: phase noise 0.50 rad (lambda/13 OPD)"},
        {[](TIFPhaseResult& p) { p.PhaseNoise = 0.2; }, 1, "noisy: phase noise 0.20 rad (lambda/31 OPD)"},
        {[](TIFPhaseResult& p) { p.RemovedFraction = 0.35; }, 0,
         "35 % of the pupil without fringes (dust, shadow, low contrast) left out"},
        {[](TIFPhaseResult& p) { p.RemovedFraction = 0.15; }, 1,
         "15 % of the pupil without fringes (dust, shadow, low contrast) left out"},
        {[](TIFPhaseResult& p) { p.Contrast = 0.05; }, 0, "very low fringe contrast 0.05"},
        {[](TIFPhaseResult& p) { p.Contrast = 0.15; }, 1, "low fringe contrast 0.15"},
        {[](TIFPhaseResult& p) { p.SaturatedFraction = 0.25; }, 0, "25 % of the pupil saturated"},
        {[](TIFPhaseResult& p) { p.SaturatedFraction = 0.05; }, 1, "5.0 % of the pupil saturated"},
        {[](TIFPhaseResult& p) {
             // A PSI phase is judged by further fields, so each PSI case sets them all to harmless
             // values except its own: as many measured frame positions as frames, a converged
             // estimate and a step scale of 1.
             p.IsPsi = true;
             p.PsiFrames = 3;
             p.FrameShiftFrames = 3;
             p.AiaConverged = true;
             p.StepScale = 1;
         },
         1, "only 3 PSI frames (3-step PSI is sensitive to step errors and vibration)"},
        {[](TIFPhaseResult& p) {
             // With the estimate not converged nothing can be said about the steps, so this is the
             // only reason even though no step scale is set.
             p.IsPsi = true;
             p.PsiFrames = 5;
             p.FrameShiftFrames = 5;
             p.AiaConverged = false;
         },
         1, "the PSI steps could not be checked (estimate not converged)"},
        {[](TIFPhaseResult& p) {
             p.IsPsi = true;
             p.PsiFrames = 5;
             p.FrameShiftFrames = 5;
             p.AiaConverged = true;
             p.StepScale = 1.2;
         },
         1, "the phase shifter is miscalibrated: real steps 120 % of the entered ones"},
        {[](TIFPhaseResult& p) {
             // With a step scale of NaN the miscalibration rule stays silent, and the irregularity
             // of the steps is reported on its own.
             p.IsPsi = true;
             p.PsiFrames = 5;
             p.FrameShiftFrames = 5;
             p.AiaConverged = true;
             p.StepScale = std::nan("");
             p.StepRmsDeg = 12;
         },
         1, "irregular PSI steps (12.0 deg RMS from the entered ones)"},
        {[](TIFPhaseResult& p) {
             // A shift of 4 px is LOW and one of 2 px, in the next case, LIMITED; the larger shift
             // replaces the milder text instead of adding to it.
             p.IsPsi = true;
             p.PsiFrames = 5;
             p.FrameShiftFrames = 5;
             p.AiaConverged = true;
             p.StepScale = 1;
             p.FrameShiftPx = 4;
         },
         0, "the PSI frames are shifted by 4.0 px (camera or optics moved)"},
        {[](TIFPhaseResult& p) {
             p.IsPsi = true;
             p.PsiFrames = 5;
             p.FrameShiftFrames = 5;
             p.AiaConverged = true;
             p.StepScale = 1;
             p.FrameShiftPx = 2;
         },
         1, "the PSI frames are shifted by 2.0 px"},
        {[](TIFPhaseResult& p) {
             // Positions were measured for 2 of 5 frames, so 3 are named as unknown. Nothing is
             // known to be wrong, hence only NORMAL.
             p.IsPsi = true;
             p.PsiFrames = 5;
             p.FrameShiftFrames = 2;
             p.AiaConverged = true;
             p.StepScale = 1;
         },
         2,
         "the position of 3 of 5 PSI frames could not be measured (a camera that moved there would go "
         "unnoticed)"},
    };
    for (const Rule& rule : rules) {
        TIFPhaseResult p = CleanPhase();
        rule.set(p);
        // The changed phase comes second, behind a clean one, so a rule that looked at the first
        // phase alone would be missed. Two used wavefronts keep the single-item reason away.
        r = grade({CleanPhase(), p}, 2);
        EXPECT_EQ(r.Reliability, rule.level) << rule.reason;
        EXPECT_EQ(r.ReliabilityNotes, "- " + rule.reason + CRLF) << rule.reason;
    }
    // Separate regions count only without the refinement (or for PSI).
    TIFPhaseResult regions = CleanPhase();
    regions.Regions = 3;
    EXPECT_EQ(grade({regions, CleanPhase()}, 2).Reliability, kReliabilityHigh);
    // The same three regions that left the grade HIGH with the refinement make it LOW without it.
    r = grade({regions, CleanPhase()}, 2, noRefine);
    EXPECT_EQ(r.Reliability, kReliabilityLow);
    EXPECT_EQ(r.ReliabilityNotes,
              "- the pupil falls apart into 3 regions unwrapped separately - their relative phase "
              "is not known (switch the refinement on or fix the mask)" +
                  CRLF);
    EXPECT_EQ(
        r.Warnings.rfind("Reliability LOW: the pupil falls apart into 3 regions unwrapped separately their "
                         "relative phase",
                         0),
        0u)
        << r.Warnings;
    // Interferograms that disagree.
    TIFResult d;
    d.Valid = true;
    d.Wavefront = MakeWf(Coefs({{12, 4}}));
    d.UsedCount = 4;
    d.CoefSigma.assign(45, 0.0);
    // The scatter is sqrt(4) x 8 = 16 nm, which exceeds the 4 nm of the wavefront itself. The
    // other standard errors are 0, so term 7 alone makes up the figure.
    d.CoefSigma[7] = 8;
    // One phase is passed for four used wavefronts: the single-item rule goes by UsedCount and not
    // by the number of phases.
    FinishResult(d, {CleanPhase()}, Optics(), DefaultAnalysisOptions());
    EXPECT_EQ(d.Reliability, kReliabilityLimited);
    EXPECT_EQ(d.ReliabilityNotes, "- interferograms disagree (scatter 16.0 nm RMS)" + CRLF);
}

TEST(IFCoreCombine, ConicAndAnnularFigures) {
    TIFOptics coc = DefaultOptics();
    coc.TestType = kTestCentreOfCurvature;
    coc.ConicTarget = 0.0;  // a sphere: the change of the null per unit of conic still exists
    coc.RocMm = 2000;
    coc.DiameterMm = 200;
    TIFResult r;
    r.Valid = true;
    // Astigmatism alone has no part that a change of the conic could describe, so the best-fit
    // conic stays at the target 0.
    r.Wavefront = MakeWf(Coefs({{5, 3}}));
    r.UsedCount = 1;
    FinishResult(r, {CleanPhase()}, coc, DefaultAnalysisOptions());
    EXPECT_NEAR(r.BestFitConic, 0.0, 0.01);
    EXPECT_NE(
        r.Notes.find(
            "Pupil outline: an error of 1 % of the pupil radius changes the best fit conic by 0.000 and "
            "the spherical term by 0.0 nm (artificial null ~ D^4) - check the outline." +
            CRLF),
        std::string::npos)
        << r.Notes;
    // A paraboloid measured against a sphere's null: the best-fit conic shows it.
    TIFResult p;
    p.Valid = true;
    p.Wavefront = MakeWf(Coefs({}));
    p.UsedCount = 1;
    // The difference between a paraboloid and the sphere the optics ask for, on the same grid and
    // mask and for the same radius of curvature and diameter.
    const TDoubleImage dn = ArtificialNullMap(64, p.Wavefront.Mask, -1.0, 2000, 200);
    p.Wavefront.Map = dn;
    // The map has been replaced, so the coefficients must be fitted anew; those from MakeWf are
    // zero and would contradict it.
    FitZernikeOnMap(p.Wavefront.Map, p.Wavefront.Mask, 45, p.Wavefront.Coefs);
    FinishResult(p, {CleanPhase()}, coc, DefaultAnalysisOptions());
    EXPECT_NEAR(p.BestFitConic, -1.0, 0.01);

    // Annular coefficients only from an obstruction of 0.1 on.
    for (double obs : {0.09, 0.3}) {
        // 0.09 lies just below the limit and 0.3 well above it. The hole is known only from the
        // mask, in whole cells, which is why 0.3 is checked with a tolerance of 0.03.
        TIFResult a;
        a.Valid = true;
        a.Wavefront = MakeWf(Coefs({{5, 10}, {12, 20}}), 96, obs);
        a.UsedCount = 1;
        a.CoefSigma.assign(45, 1.0);
        FinishResult(a, {CleanPhase()}, Optics(), DefaultAnalysisOptions());
        if (obs < 0.1) {
            EXPECT_EQ(a.AnnularObstruction, 0.0);
            // Below the limit the shown coefficients are an unchanged copy, so exact equality is
            // asked for.
            EXPECT_EQ(a.ShownCoefs, a.Wavefront.Coefs);
            EXPECT_EQ(a.ShownCoefSigma.size(), 45u);
        } else {
            EXPECT_NEAR(a.AnnularObstruction, 0.3, 0.03);
            EXPECT_NE(a.ShownCoefs, a.Wavefront.Coefs);
            // The standard errors belong to the circular coefficients. Once annular ones are
            // shown, the array is emptied instead of being paired with terms it does not describe.
            EXPECT_TRUE(a.ShownCoefSigma.empty());
        }
    }
}

// ---- the combination's rules one by one -------------------------------------------------------

namespace {

// A coefficient vector of 10 terms from (term, value) pairs.
TDoubleVector Vec(std::initializer_list<std::pair<int, double>> terms) {
    // Ten terms match the term count of 10 that most of the step tests pass on. The index is not
    // checked and must lie in 0 to 9.
    TDoubleVector c(10, 0.0);
    for (auto [t, v] : terms) c[t] = v;
    return c;
}

}  // namespace

TEST(IFCoreCombineSteps, TermSelection) {
    TIFAnalysisOptions o = DefaultAnalysisOptions();
    o.RemoveComa = true;
    // Eight common terms give flags for terms 0 to 7, so of the two coma terms 7 and 8 only 7 is
    // removed.
    TIFTermSelection sel = CommonTermSelection(8, o);
    // Piston, tilts, defocus and coma removed; astigmatism left to the stand separation; term 8
    // lies beyond the flags of 8 common terms.
    const bool expected[] = {false, false, false, false, false, false, true, false, true, true};
    // Runs past the end of the flags on purpose: asking about terms 8 and 9 must be allowed.
    for (std::size_t t = 0; t < 10; ++t) EXPECT_EQ(sel.Included(t), expected[t]) << t;
    // Without the separation of the stand, astigmatism is compared like any other term, since the
    // default options do not remove it.
    o.RemoveStandAstig = false;
    sel = CommonTermSelection(8, o);
    EXPECT_TRUE(sel.Included(3));
    EXPECT_TRUE(sel.Included(5));
    // A term beyond the flags counts as not removed.
    EXPECT_TRUE(sel.Included(8));
    // Correlation over the included terms only: defocus and piston do not count.
    EXPECT_DOUBLE_EQ(CoefCorrelation(Vec({{0, 5}, {4, 9}, {6, 1}}), Vec({{0, -5}, {4, -9}, {6, 2}}), sel),
                     1.0);
    // Term 7 is removed in this selection, so the second vector has no weight among the included
    // terms. The answer is the defined 0, where a plain quotient would divide by zero.
    EXPECT_DOUBLE_EQ(CoefCorrelation(Vec({{6, 1}}), Vec({{7, 1}}), sel), 0.0);
    EXPECT_DOUBLE_EQ(CoefCorrelation(Vec({}), Vec({{7, 1}}), sel), 0.0);
    // Term 9 lies beyond the flags and counts: (-9 - 16) / (5 x 5) = -1.
    EXPECT_DOUBLE_EQ(CoefCorrelation(Vec({{6, 3}, {9, 4}}), Vec({{6, -3}, {9, -4}}), sel), -1.0);
}

TEST(IFCoreCombineSteps, SignFlipMarks) {
    const TIFTermSelection sel = CommonTermSelection(10, DefaultAnalysisOptions());
    // Terms 6, 7 and 9 all take part under the default options; astigmatism would be skipped and
    // could not decide the sign.
    const TDoubleVector w = Vec({{6, 10}, {7, -20}, {9, 5}});
    TDoubleVector n = w;
    for (double& v : n) v = -v;
    // The limit is -0.5, not included. (1) against (-1, 1, 1, 1) gives -1 / 2 = -0.5 and stays
    // unmarked; with -1.01 the quotient is -1.01 / 2.005 = -0.504 and the vector is marked.
    struct Case {
        std::vector<TDoubleVector> full;
        // For n, w, w, w the marks are first 0, 1, 1, 1; 2 x 3 is more than 4, so they invert.
        // This needs a marked vector to enter the running sum with its sign changed: added as it
        // is, the first w would cancel n and the next would be compared with zero.
        std::vector<bool> marks;
    } cases[] = {
        {{w}, {false}},
        {{w, n}, {false, true}},  // 2 x 1 is not more than 2
        {{w, n, w, n}, {false, true, false, true}},
        {{n, w, w, w}, {true, false, false, false}},  // three marked: the majority keeps its sign
        {{w, n, n}, {true, false, false}},
        // Correlation exactly -0.5 is not below -0.5; just below is.
        {{Vec({{6, 1}}), Vec({{6, -1}, {7, 1}, {8, 1}, {9, 1}})}, {false, false}},
        {{Vec({{6, 1}}), Vec({{6, -1.01}, {7, 1}, {8, 1}, {9, 1}})}, {false, true}},
        // Only the defocus differs: it takes no part.
        {{Vec({{4, 50}, {6, 1}}), Vec({{4, -50}, {6, 1}})}, {false, false}},
        // Compared with the running sum: the third opposes the first alone, not the first two.
        {{Vec({{6, 10}}), Vec({{7, 10}}), Vec({{6, -10}, {7, 6}})}, {false, false, false}},
    };
    // In the last case the third vector gives -0.86 against the first alone but -40 / (14.14 x
    // 11.66) = -0.24 against the sum of the first two, so it stays unmarked.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(SignFlipMarks(cases[i].full, sel), cases[i].marks) << i;
}

TEST(IFCoreCombineSteps, OutlierLimitAndGuard) {
    const TIFTermSelection sel = CommonTermSelection(10, DefaultAnalysisOptions());
    auto set = [](std::initializer_list<double> coma) {
        std::vector<TDoubleVector> v;
        // Defocus differs a hundred times more than coma; if it took part, the distances and the
        // limit would be far from the expected ones.
        for (double c : coma) v.push_back(Vec({{7, c}, {4, 100.0 * c}}));  // defocus takes no part
        return v;
    };
    struct Case {
        const char* what;
        std::vector<TDoubleVector> coefs;
        double limit;
        std::vector<bool> rejected;
    } cases[] = {
        // Median 1, distances 5 3 1 1 3 16: their median 3 gives 3 + 4.4478 x 3 = 16.3434 nm.
        {"scaled, just inside",
         set({-4, -2, 0, 2, 4, 17.0}),
         16.3434,
         {false, false, false, false, false, false}},
        {"scaled, just outside",
         set({-4, -2, 0, 2, 4, 17.6}),
         16.3434,
         {false, false, false, false, false, true}},
        // Median distance 0.5: 5.22 nm raised to the 10 nm floor.
        {"floor, inside", set({0, 0.5, -0.5, 0, 9.5}), 10.0, {false, false, false, false, false}},
        {"floor, outside", set({0, 0.5, -0.5, 0, 10.5}), 10.0, {false, false, false, false, true}},
        // Only two lie within the limit: nothing is rejected.
        {"two agree", set({0, 1, 30}), 10.0, {false, false, false}},
        {"three agree", set({0, 1, 0.5, 30}), 10.0, {false, false, false, true}},
    };
    for (const Case& c : cases) {
        // The test itself accepts three vectors, as the case "two agree" shows; the minimum of
        // four wavefronts is kept by RejectOutliers.
        const TIFOutlierTest o = TestOutliers(c.coefs, 10, sel);
        EXPECT_NEAR(o.Limit, c.limit, 1e-9) << c.what;
        EXPECT_EQ(o.Rejected, c.rejected) << c.what;
    }
    const TIFOutlierTest o = TestOutliers(set({-4, -2, 0, 2, 4, 17.6}), 10, sel);
    // Distances from the median coma of 1, in the order of the input and not sorted, so that index
    // k still belongs to wavefront k.
    const double distances[] = {5, 3, 1, 1, 3, 16.6};
    ASSERT_EQ(o.Distances.size(), 6u);
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(o.Distances[k], distances[k], 1e-12) << k;
}

TEST(IFCoreCombineSteps, OutliersNeedFourWavefronts) {
    // The scaled limit through the whole combination: five wavefronts whose coma scatters by a
    // few nm keep one 16.0 nm off and reject one 16.6 nm off.
    for (double off : {17.0, 17.6}) {
        Set s;
        for (double c : {-4.0, -2.0, 0.0, 2.0, 4.0, off})
            s.Add(MakeWf(Coefs({{5, 20}, {7, c}, {12, 30}})), 0);
        TIFResult r;
        EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
        ASSERT_TRUE(r.Valid);
        // 17.3 merely tells the two runs apart: 17.0 lies 16.0 nm from the median 1 and 17.6 lies
        // 16.6 nm from it, on either side of the limit of 16.3434 nm.
        if (off < 17.3) {
            EXPECT_TRUE(r.RejectedItems.empty()) << r.Warnings;
        } else {
            EXPECT_EQ(r.RejectedItems, (TIntArray{5}));
            EXPECT_NE(
                r.Warnings.find(
                    "img5.png: rejected - differs from the others by 16.6 nm RMS (limit 16.3 nm)." + CRLF),
                std::string::npos)
                << r.Warnings;
        }
    }
    // Three wavefronts are never tested, however far one lies.
    std::vector<TIFCombinedWavefront> ws(3);
    // Coefficients are all the outlier test needs; maps and masks stay empty.
    for (int k = 0; k < 3; ++k) ws[k].Coefs = Vec({{7, k == 2 ? 300.0 : 0.0}});
    TIFResult r;
    RejectOutliers(ws, 10, CommonTermSelection(10, DefaultAnalysisOptions()), r);
    EXPECT_TRUE(r.RejectedItems.empty());
    EXPECT_TRUE(ws[2].Used);
}

TEST(IFCoreCombineSteps, StandAstigmatismFit) {
    // Optics astigmatism (30, -12) turning with the optics, stand (40, 5) fixed in the camera.
    auto measure = [](const TDoubleVector& rotations, double noise) {
        // The noise goes to term 5 of the first wavefront only, so that the measurements
        // contradict each other and cannot be absorbed by the stand or the optics.
        TDoubleVector a0, a45;
        for (std::size_t k = 0; k < rotations.size(); ++k) {
            TDoubleVector cam = RotateZernikeCoefs(Vec({{5, 30}, {3, -12}}), -rotations[k]);
            a0.push_back(cam[5] + 40 + (k == 0 ? noise : 0.0));
            a45.push_back(cam[3] + 5);
        }
        return std::make_pair(a0, a45);
    };
    struct Case {
        TDoubleVector rotations;
        // The largest |sin| over all pairs: for 0, 10 and 120 degrees it comes from the 110
        // degrees between the last two, sin 110 = sin 70 = 0.94, and not from the widest
        // difference, sin 120 = 0.87.
        double spread;
        bool separated;
    } cases[] = {{{0, 90}, 1.0, true},
                 {{0, 45}, std::sqrt(0.5), true},
                 {{0, 180}, 0.0, false},
                 {{0, 20}, std::sin(20 * 3.14159265358979323846 / 180), false},
                 {{0, 35}, std::sin(35 * 3.14159265358979323846 / 180), true},
                 {{0, 10, 120}, std::sin(70 * 3.14159265358979323846 / 180), true}};
    for (const Case& c : cases) {
        const auto [a0, a45] = measure(c.rotations, 0.0);
        const TIFStandFit f = FitStandAstigmatism(c.rotations, a0, a45);
        EXPECT_NEAR(f.Spread, c.spread, 1e-12) << c.rotations.back();
        EXPECT_EQ(f.Separated, c.separated) << c.rotations.back();
        if (!c.separated) continue;
        EXPECT_NEAR(f.Stand0, 40, 1e-9);
        EXPECT_NEAR(f.Stand45, 5, 1e-9);
        EXPECT_NEAR(f.Optics0, 30, 1e-9);
        EXPECT_NEAR(f.Optics45, -12, 1e-9);
        if (c.rotations.size() < 3)
            EXPECT_TRUE(std::isnan(f.Residual));
        else
            EXPECT_NEAR(f.Residual, 0.0, 1e-9);
    }
    // Three rotations with 3 nm more on one term 5: the fit leaves a residual over 2u - 4 = 2
    // degrees of freedom.
    const auto [a0, a45] = measure({0, 45, 90}, 3.0);
    // Three wavefronts give six equations for four unknowns. The fit spreads the 3 nm over them,
    // so the residual is clearly above zero but smaller than the error put in.
    const TIFStandFit f = FitStandAstigmatism({0, 45, 90}, a0, a45);
    ASSERT_TRUE(f.Separated);
    EXPECT_GT(f.Residual, 0.5);
    EXPECT_LT(f.Residual, 3.0);
}

TEST(IFCoreCombineSteps, AverageOnCommonCells) {
    // The map has the value v in every cell, also outside the mask, so an average that overlooked
    // a mask would show up as a value other than 0 there.
    auto wf = [](double v, std::initializer_list<std::pair<int, int>> cells, bool used = true) {
        TIFCombinedWavefront c;
        c.Map.assign(3, 3, v);
        c.Mask.assign(3, 3, 0);
        for (auto [r, col] : cells) c.Mask[r][col] = 1;
        c.Used = used;
        return c;
    };
    // The first two share the cells (1,1) and (2,2), with the mean (2 + 6) / 2 = 4. The third is
    // not used: if it counted, the mean would be 36 and the common area would shrink to the centre
    // cell.
    std::vector<TIFCombinedWavefront> ws = {wf(2, {{0, 0}, {1, 1}, {2, 2}}), wf(6, {{1, 1}, {2, 2}, {0, 2}}),
                                            wf(100, {{1, 1}}, false)};
    TIFResult r;
    // An empty coefficient vector stands for a stand that was not separated, so nothing is
    // subtracted.
    AverageWavefronts(ws, 3, {}, r);
    EXPECT_EQ(r.UsedCount, 2);
    EXPECT_TRUE(r.Wavefront.Valid);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const bool common = (i == 1 && j == 1) || (i == 2 && j == 2);
            EXPECT_EQ(r.Wavefront.Mask[i][j], common ? 1 : 0) << i << j;
            EXPECT_EQ(r.Wavefront.Map[i][j], common ? 4.0 : 0.0) << i << j;
        }
}

TEST(IFCoreCombineSteps, ItemRmsAndStandardError) {
    const TByteMask disc = MakeWf(Coefs({}), 33).Mask;  // a centre cell: not obstructed
    const TDoubleVector v = Vec({{0, 100}, {1, 50}, {3, 3}, {4, 60}, {5, 4}, {7, 12}, {9, 9}});
    // Astigmatism is not among the removed terms here; whether it counts is decided by the stand
    // flag of each case alone.
    TBoolArray removed(10, false);
    removed[0] = removed[1] = removed[2] = removed[4] = true;
    // With the stand separated terms 7 and 9 remain, hypot(12, 9) = 15; a term count of 8 cuts off
    // term 9 and leaves 12; a count of 1 leaves no term at all and gives 0, not NaN.
    struct Case {
        std::size_t nt;
        bool stand;
        double rms;
    } cases[] = {
        {10, false, std::sqrt(9.0 + 16 + 144 + 81)}, {10, true, 15.0}, {8, true, 12.0}, {1, false, 0.0}};
    for (const Case& c : cases) EXPECT_NEAR(ItemRmsOf(v, disc, c.nt, removed, c.stand), c.rms, 1e-12) << c.nt;

    EXPECT_NEAR(StdErrorOfMean({1, 2, 3}), std::sqrt(1.0 / 3.0), 1e-15);
    // The mean is 11 and the squared deviations add up to 12; 12 / 3 = 4 gives a standard
    // deviation of 2, and 2 / sqrt(4) = 1. Dividing by the count instead of the count less one
    // would give 0.87.
    EXPECT_NEAR(StdErrorOfMean({10, 10, 10, 14}), 1.0, 1e-15);
    EXPECT_TRUE(std::isnan(StdErrorOfMean({5})));
    EXPECT_TRUE(std::isnan(StdErrorOfMean({})));
}

TEST(IFCoreCombineSteps, GradeParts) {
    // The warning line joins the reasons without their dashes.
    EXPECT_EQ(ReliabilityWarning(kReliabilityLow, "- a - b" + CRLF + "- c" + CRLF),
              "Reliability LOW: a b; c" + CRLF);
    // The scatter: sqrt(used) x the root sum of squares of the standard errors of the terms kept.
    TIFResult r;
    r.UsedCount = 4;
    // Terms 3, 5 and 6 are kept. The NaN of term 5 is skipped, leaving hypot(3, 4) = 5, times
    // sqrt(4) = 10; the 50s on the removed terms would show at once if they counted.
    r.RemovedFlags = {true, true, true, false, true, false, false};
    r.CoefSigma = {50, 50, 50, 3, 50, std::nan(""), 4};
    EXPECT_NEAR(ResultScatter(r), 2.0 * 5.0, 1e-12);
    // The running grade only falls and keeps its reasons in order.
    TIFGrade g;
    // LIMITED comes first, so the later NORMAL and HIGH must not raise the level again, though the
    // second reason is still recorded. An empty text adds no line.
    g.Note(kReliabilityLimited, "first");
    g.Note(kReliabilityNormal, "second");
    g.Note(kReliabilityHigh, "");
    EXPECT_EQ(g.Level, kReliabilityLimited);
    EXPECT_EQ(g.Reasons, "- first" + CRLF + "- second" + CRLF);
    TIFGrade single;
    EXPECT_EQ(GradeSingleItem(single, {CleanPhase()}),
              "Add interferograms taken at several rotations of the optics.");
    EXPECT_EQ(single.Level, kReliabilityNormal);
}

TEST(IFCoreCombineSteps, RmsStandardErrorFromWhatTheResultReports) {
    // Three wavefronts in the frame of the optics: the optics' astigmatism 30 nm and coma of 10,
    // 12 and 14 nm, each with the stand's 40 nm of astigmatism as it shows at its rotation.
    const TByteMask disc = MakeWf(Coefs({}), 33).Mask;
    std::vector<TIFCombinedWavefront> ws;
    const double coma[] = {10, 12, 14}, rotation[] = {0, 45, 90};
    for (int k = 0; k < 3; ++k) {
        TIFCombinedWavefront c;
        c.Item = k;
        c.Rotation = rotation[k];
        c.Mask = disc;
        c.Coefs = Vec({{5, 30}, {7, coma[k]}});
        // In the frame of the optics the stand's astigmatism turns with the item: +40 in term 5 at
        // 0 degrees, all of it in term 3 at 45, and -40 in term 5 at 90.
        const TDoubleVector stand = RotateZernikeCoefs(Vec({{5, 40}}), rotation[k]);
        for (int t = 0; t < 10; ++t) c.Coefs[t] += stand[t];
        ws.push_back(c);
    }
    TIFResult r;
    // Sets by hand what averaging and the stand separation would have left in the result, since
    // the scatter figures are computed from it.
    r.UsedCount = 3;
    r.Wavefront.Terms = 10;
    r.StandSeparated = true;
    r.StandAstig0 = 40;
    const TIFTermSelection sel = CommonTermSelection(10, DefaultAnalysisOptions());
    ComputeScatterFigures(ws, 10, sel.Removed, r);
    // The per-item RMS leaves astigmatism out (as labelled); the standard error of the RMS is
    // that of the RMS the result reports, astigmatism of the optics included.
    for (int k = 0; k < 3; ++k) {
        // ItemRms leaves out astigmatism altogether once the stand is separated, so only the coma
        // remains. ReportedItemRms takes off just the stand's share and keeps the optics' 30 nm:
        // 31.6, 32.3 and 33.1 nm.
        EXPECT_NEAR(r.ItemRms[k], coma[k], 1e-9) << k;
        EXPECT_NEAR(ReportedItemRms(ws[k], 10, sel.Removed, r), std::hypot(30.0, coma[k]), 1e-9) << k;
    }
    EXPECT_NEAR(r.RmsStdError,
                StdErrorOfMean({std::hypot(30.0, 10.0), std::hypot(30.0, 12.0), std::hypot(30.0, 14.0)}),
                1e-9);
    // The spread of term 5 over the rotations comes from the stand and not from noise, so no
    // standard error is given for it. Coma is unaffected: a standard deviation of 2 over sqrt(3)
    // is 1.15 nm.
    EXPECT_TRUE(std::isnan(r.CoefSigma[5]));
    EXPECT_NEAR(r.CoefSigma[7], StdErrorOfMean({10, 12, 14}), 1e-9);
}

TEST(IFCoreCombine, CalibrationNotAppliedIsWarnedAndLimitsTheGrade) {
    const TDoubleVector w = Coefs({{5, 20}, {12, 15}});
    Set s;
    s.Add(MakeWf(w), 0);
    s.Add(MakeWf(RotateZernikeCoefs(w, -90)), 90, "dark.png");
    TIFResult r;
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
    // The starting point must be HIGH, otherwise the fall to LIMITED below would prove nothing
    // about the calibration.
    ASSERT_EQ(r.Reliability, kReliabilityHigh);
    s.items[1].CalibrationError = "the dark frame has a different size (32 x 48, image 64 x 48)";
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
    ASSERT_TRUE(r.Valid);
    // The wavefront is still averaged; the missing calibration costs the grade, not the
    // measurement.
    EXPECT_EQ(r.UsedCount, 2);
    EXPECT_EQ(r.Reliability, kReliabilityLimited);
    EXPECT_NE(r.Warnings.find(
                  "dark.png: calibration frames not applied - the dark frame has a different size (32 x "
                  "48, image 64 x 48)" +
                  CRLF),
              std::string::npos)
        << r.Warnings;
    EXPECT_NE(
        r.Warnings.find("Reliability LIMITED: calibration frames not applied to 1 interferogram(s)." + CRLF),
        std::string::npos);
    // The hint in brackets stands only in the notes, while the warning line ends after the count.
    EXPECT_EQ(r.ReliabilityNotes,
              "- calibration frames not applied to 1 interferogram(s) (check their size and colour)" + CRLF);
    // A LOW result stays LOW and gains the reason.
    s.phases[0].Contrast = 0.05;
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
    EXPECT_EQ(r.Reliability, kReliabilityLow);
    // The notes are searched and not compared, because the reason of the low contrast stands there
    // too.
    EXPECT_NE(r.ReliabilityNotes.find("- calibration frames not applied to 1 interferogram(s)"),
              std::string::npos);
    // No second grade line may be added: a LIMITED line beside a LOW grade would contradict it.
    EXPECT_EQ(r.Warnings.find("Reliability LIMITED"), std::string::npos);
    // An unticked item's calibration says nothing about the result.
    s.phases[0].Contrast = 0.6;
    // The error text stays on the item. Its wavefront is no longer averaged, and that alone must
    // silence the warning.
    s.items[1].Enabled = false;
    s.wfs[1].Valid = false;
    EvaluateMeasurement(r, s.items, s.phases, s.wfs, Optics(), DefaultAnalysisOptions());
    EXPECT_EQ(r.Warnings.find("calibration frames not applied"), std::string::npos);
}
