/*
 * Pins the default values of the measurement records, the count of enabled images, the
 * independence of copied records, and the text and factor given for each test type and reliability
 * grade. Each test builds its own records in memory, so the tests share no state and run in any
 * order. Expected values are written as plain numbers and strings, so changing a default, a
 * constant's number or a key fails here.
 */
#include "IFModel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vexo;

TEST(IFModel, OpticsAndOptionsDefaults) {
    const TIFOptics o = DefaultOptics();
    EXPECT_EQ(o.Title, "");
    EXPECT_EQ(o.DiameterMm, 200.0);
    EXPECT_EQ(o.FocalMm, 1000.0);
    EXPECT_EQ(o.RocMm, 2000.0);
    EXPECT_EQ(o.ConicTarget, -1.0);
    EXPECT_EQ(o.ObstructionRatio, 0.0);
    // Exact comparison is sound here because the same literal, 632.8, sits in the header and
    // converts to the same double.
    EXPECT_EQ(o.WavelengthNm, 632.8);
    EXPECT_EQ(o.TestType, 0);
    EXPECT_TRUE(o.ArtificialNull);
    EXPECT_FALSE(o.BathCorrection);
    EXPECT_EQ(o.BeamSepMm, 0.0);
    EXPECT_EQ(o.BeamAngleDeg, 0.0);

    const TIFAnalysisOptions a = DefaultAnalysisOptions();
    EXPECT_EQ(a.Method, 0);
    EXPECT_EQ(a.ZernikeOrder, 8);
    EXPECT_EQ(a.MaxPupilPx, 800);
    EXPECT_EQ(a.DCRadius, 3.0);
    EXPECT_EQ(a.FilterRel, 0.6);
    EXPECT_EQ(a.ExtrapolateIter, 12);
    EXPECT_TRUE(a.Refine);
    EXPECT_EQ(a.EdgeMaskPct, 1.0);
    EXPECT_FALSE(a.RemoveComa);
    EXPECT_FALSE(a.RemoveAstig);
    EXPECT_FALSE(a.RemoveSpherical);
    EXPECT_TRUE(a.AutoInvert);
    EXPECT_EQ(a.SmoothPx, 0.0);
    EXPECT_EQ(a.Channel, 0);
    EXPECT_FALSE(a.ShowFringe);
    EXPECT_TRUE(a.AnnularZernike);
    EXPECT_TRUE(a.RemoveStandAstig);
    EXPECT_TRUE(a.RejectOutliers);
    EXPECT_TRUE(a.AutoSignAgreement);
    EXPECT_TRUE(a.RemoveStripes);
    EXPECT_TRUE(a.AdaptiveFilter);
    EXPECT_EQ(a.MinContrastRel, 0.35);
}

TEST(IFModel, ItemAndMeasurementDefaults) {
    // The path is only stored as text, so no such file has to exist.
    const TIFImageItem it = DefaultImageItem("/data/a.fits");
    EXPECT_EQ(it.File, "/data/a.fits");
    EXPECT_TRUE(it.Enabled);
    EXPECT_EQ(it.RotationDeg, 0.0);
    EXPECT_FALSE(it.Invert);
    // NaN is unequal even to itself, so EXPECT_EQ against kIFNaN would fail; the same holds for
    // BestFitConic and RmsStdError below.
    EXPECT_TRUE(std::isnan(it.PsiStepDeg));
    EXPECT_EQ(it.Group, 1);
    EXPECT_FALSE(it.Pupil.Valid);
    EXPECT_FALSE(it.Pupil.Manual);
    EXPECT_EQ(it.Pupil.R, 0.0);
    EXPECT_FALSE(it.Loaded);
    EXPECT_TRUE(it.Image.empty());
    EXPECT_TRUE(it.Mask.empty());
    EXPECT_EQ(it.MaxValue, 0.0);
    EXPECT_EQ(it.ChannelUsed, 0);
    EXPECT_EQ(it.Info, "");
    EXPECT_EQ(it.Error, "");

    const TIFMeasurement m = DefaultMeasurement();
    EXPECT_TRUE(m.Images.empty());
    EXPECT_FALSE(m.Dark.Enabled);
    EXPECT_EQ(m.Dark.File, "");
    EXPECT_EQ(CalibFileCount(m.Dark.Files), 0);
    EXPECT_FALSE(m.Dark.Masters.Valid);
    EXPECT_FALSE(m.Dark.Masters.HasDark);
    EXPECT_EQ(UsedImageCount(m), 0);
    EXPECT_EQ(m.Optics.WavelengthNm, 632.8);
    EXPECT_EQ(m.Options.ZernikeOrder, 8);

    // The result records have no Default function; their member initialisers are checked directly.
    const TIFResult r;
    EXPECT_FALSE(r.Valid);
    EXPECT_TRUE(std::isnan(r.BestFitConic));
    EXPECT_TRUE(std::isnan(r.RmsStdError));
    EXPECT_EQ(r.Reliability, 0);
    EXPECT_EQ(r.PV, 0.0);
    const TIFPhaseResult p;
    EXPECT_FALSE(p.Valid);
    EXPECT_EQ(p.BinFactor, 0);
    EXPECT_EQ(p.StepScale, 0.0);
    const TIFWavefront w;
    EXPECT_FALSE(w.Valid);
    EXPECT_EQ(w.N, 0);
}

TEST(IFModel, UsedImageCountCountsEnabledItems) {
    TIFMeasurement m = DefaultMeasurement();
    m.Images = {DefaultImageItem("a"), DefaultImageItem("b"), DefaultImageItem("c")};
    // Disabling the middle item gives 3 - 1 = 2, and also shows that counting goes on past a
    // disabled item.
    m.Images[1].Enabled = false;
    EXPECT_EQ(UsedImageCount(m), 2);
}

TEST(IFModel, RecordsAreIndependentValues) {
    TIFMeasurement a = DefaultMeasurement();
    a.Images.push_back(DefaultImageItem("x"));
    AllocDoubleImage(a.Images[0].Image, 4, 3, 1.0);
    // The copy has to be taken before the writes below; a shared pixel buffer would then show 7.0
    // in the first record too.
    TIFMeasurement b = a;
    // Indexed row first: row 1, column 2 of an image 4 wide and 3 high.
    b.Images[0].Image[1][2] = 7.0;
    b.Images[0].File = "y";
    EXPECT_EQ(a.Images[0].Image[1][2], 1.0);
    EXPECT_EQ(a.Images[0].File, "x");

    TDoubleImage img;
    AllocDoubleImage(img, 5, 2, 3.0);
    TDoubleImage copy = CopyDoubleImage(img);
    copy[0][0] = -1.0;
    EXPECT_EQ(img[0][0], 3.0);
    EXPECT_EQ(copy.width(), 5);
    EXPECT_EQ(copy.height(), 2);
    EXPECT_TRUE(CopyDoubleImage(TDoubleImage{}).empty());
}

TEST(IFModel, NamesAndKeys) {
    struct Case {
        int v;
        const char* name;
        const char* key;
        double factor;
    };
    // The last two rows hold numbers outside 0 to 2, where the name falls back to single pass but
    // the key to autocollimation.
    const Case cases[] = {
        {0, "Autocollimation (double pass)", "autocollimation", 0.5},
        {1, "Centre of curvature", "coc", 1.0},
        {2, "Single pass", "singlepass", 1.0},
        {5, "Single pass", "autocollimation", 1.0},
        {-1, "Single pass", "autocollimation", 1.0},
    };
    for (const Case& c : cases) {
        // Adds the test type to a failure message, since the rows share the same lines.
        SCOPED_TRACE(c.v);
        EXPECT_EQ(TestTypeName(c.v), c.name);
        EXPECT_EQ(TestTypeKey(c.v), c.key);
        EXPECT_EQ(TestFactor(c.v), c.factor);
    }
    EXPECT_EQ(TestTypeFromKey("coc"), 1);
    EXPECT_EQ(TestTypeFromKey("COC"), 1);
    EXPECT_EQ(TestTypeFromKey("SinglePass"), 2);
    EXPECT_EQ(TestTypeFromKey("autocollimation"), 0);
    EXPECT_EQ(TestTypeFromKey(""), 0);
    // The displayed name is not a key: its space prevents a match, so it falls back to 0.
    EXPECT_EQ(TestTypeFromKey("Single pass"), 0);
    // Keys are not trimmed, so a leading space is enough to miss "coc".
    EXPECT_EQ(TestTypeFromKey(" coc"), 0);

    EXPECT_EQ(ReliabilityName(0), "LOW");
    EXPECT_EQ(ReliabilityName(1), "LIMITED");
    EXPECT_EQ(ReliabilityName(2), "NORMAL");
    EXPECT_EQ(ReliabilityName(3), "HIGH");
    // Grades above or below the known range drop to the lowest one, never to a better one.
    EXPECT_EQ(ReliabilityName(7), "LOW");
    EXPECT_EQ(ReliabilityName(-1), "LOW");
}
