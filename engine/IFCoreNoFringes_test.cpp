// Interferograms without usable fringes (a blank image, noise, fringes too faint) fail with
// their reason instead of giving a wavefront, and a set averages only the items that have one.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "IFCore.h"
#include "IFCoreTestSupport.h"

using namespace vexo;
using namespace vexo::testsupport;

namespace {

// The engine's notes end their lines this way on every platform, so the expected texts are built
// with it.
const std::string CRLF = "\r\n";

// Serves both as the wavefront to render and as the truth that the averaged result is held
// against.
TSyntheticFringes Mirror() {
    TSyntheticFringes s;
    s.Coefs.assign(45, 0.0);
    s.Coefs[5] = 30;
    s.Coefs[7] = 10;
    s.Coefs[12] = 25;
    return s;
}

TIFOptics SinglePass() {
    TIFOptics o = DefaultOptics();
    o.TestType = kTestSinglePass;
    return o;
}

// The item with its outline typed in at the rendered pupil.
TIFImageItem Typed(TIFImageItem item, const TSyntheticFringes& s) {
    // Starting from an empty outline clears whatever the item carried. With Manual set the
    // evaluation takes the outline as given, so a frame fails because of its fringes and not
    // because no outline was found.
    item.Pupil = TIFPupilInfo{};
    item.Pupil.Valid = true;
    item.Pupil.Manual = true;
    item.Pupil.CX = s.CX;
    item.Pupil.CY = s.CY;
    item.Pupil.R = s.R;
    return item;
}

// A blank grey frame: the pupil's brightness without fringes, with the camera's noise.
TIFImageItem BlankFrame(const std::string& name) {
    TSyntheticFringes s = Mirror();
    s.Contrast = 0.0;
    return Typed(SyntheticItem(s, name), s);
}

// 8-bit uniform noise over the whole frame; its outline is left to the detection.
TIFImageItem NoiseFrame(const std::string& name) {
    // The rendering supplies the frame's size and its loaded state; every pixel is then
    // overwritten. The fixed seed repeats the same noise in each run.
    TIFImageItem item = SyntheticItem(Mirror(), name);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0, 255);
    for (double& v : item.Image) v = std::nearbyint(u(rng));
    // Set to match the new pixel range of 0 to 255, since the item was rendered on another scale.
    item.MaxValue = 255;
    return item;
}

// A phase whose spectrum holds power only at the carrier (4, 0) and at right angles to it.
TIFPhaseResult PhaseWithPeak(double atCarrier, double across) {
    TIFPhaseResult p;
    p.Valid = true;
    p.FftSize = 16;
    // Zero frequency sits at the centre, row 8 and column 8. The carrier (4, 0) is therefore
    // [8][12], and the bin at right angles to it, (0, 4), is [12][8]. The spectrum holds log1p of
    // the power, so the figures are passed in as plain power.
    p.Spectrum.assign(16, 16, 0.0);
    p.CarrierBinX = 4;
    p.CarrierBinY = 0;
    p.Spectrum[8][12] = std::log1p(atCarrier);
    p.Spectrum[12][8] = std::log1p(across);
    // Both lie within the limits, so a case fails for the value it changes and for nothing else.
    p.PhaseNoise = 0.1;
    p.Contrast = 0.5;
    return p;
}

}  // namespace

TEST(IFCoreNoFringes, UnusablePhaseFigures) {
    // 250 at the carrier over 2.5 across gives 100. An empty result has no spectrum to look at and
    // gives 0 instead of failing.
    EXPECT_NEAR(CarrierPeakContrast(PhaseWithPeak(250, 2.5)), 100.0, 1e-9);
    EXPECT_EQ(CarrierPeakContrast(TIFPhaseResult{}), 0.0);
    const std::string noPeak =
        "no carrier fringes: the spectrum shows no peak at a carrier frequency (a blank image or fringes too "
        "faint) - check the image and its outline";
    // The cases stand close to either side of each limit: peak contrast 99.5 fails and 100.5
    // passes, phase noise 0.6 passes and 0.61 fails, contrast 0.04 passes and 0.039 fails. Phase
    // noise of NaN means not measured and is no reason to refuse the item.
    struct Case {
        const char* what;
        double peak, noise, contrast;
        std::string error;
    } cases[] = {
        {"usable", 100.5, 0.1, 0.5, ""},
        {"peak below", 99.5, 0.1, 0.5, noPeak},
        {"noise at the limit", 1000, 0.6, 0.5, ""},
        {"noisy", 1000, 0.61, 0.5,
         "no usable fringes: the carrier peak does not stand out of the noise (phase noise 0.61 rad) - check "
         "the image and its outline"},
        {"noise not measured", 1000, std::nan(""), 0.5, ""},
        {"contrast at the limit", 1000, 0.1, 0.04, ""},
        {"faint", 1000, 0.1, 0.039, "fringe contrast 0.039 is too low to evaluate (at least 0.04 needed)"},
    };
    for (const Case& c : cases) {
        // With a power of 1 across the carrier, the peak in the table is the peak contrast itself.
        TIFPhaseResult p = PhaseWithPeak(c.peak, 1.0);
        p.PhaseNoise = c.noise;
        p.Contrast = c.contrast;
        EXPECT_EQ(FringeCheckError(p), c.error) << c.what;
    }
}

TEST(IFCoreNoFringes, FramesWithoutUsableFringesFail) {
    TSyntheticFringes faint = Mirror(), weak = Mirror(), noisy = Mirror();
    // One contrast below and one above the limit of 0.04, here measured from rendered pixels
    // instead of typed into a phase result.
    faint.Contrast = 0.02;
    weak.Contrast = 0.05;
    noisy.Noise = 20000;  // far more noise than any camera: the carrier still stands out
    struct Case {
        const char* what;
        TIFImageItem item;
        // Empty where the evaluation must succeed. Otherwise it holds just the start of the
        // message, because the figures that follow are measured and may vary a little.
        std::string errorStart;
    } cases[] = {
        {"blank", BlankFrame("blank.png"), "no carrier fringes"},
        {"noise", NoiseFrame("noise.png"), "no carrier fringes"},
        {"contrast 0.02", Typed(SyntheticItem(faint, "f.png"), faint), "fringe contrast 0.0"},
        {"contrast 0.05", Typed(SyntheticItem(weak, "w.png"), weak), ""},
        {"noisy", Typed(SyntheticItem(noisy, "n.png"), noisy), ""},
    };
    for (Case& c : cases) {
        TIFPhaseResult phase;
        TIFWavefront wf;
        const bool ok = EvaluateInterferogram(c.item, SinglePass(), DefaultAnalysisOptions(), phase, wf);
        EXPECT_EQ(ok, c.errorStart.empty()) << c.what << ": " << phase.Error;
        EXPECT_EQ(phase.Valid, ok) << c.what;
        // rfind from position 0 tests whether the message begins with errorStart. An empty start
        // matches any message, so for the good frames the checks of ok and Valid carry the test.
        EXPECT_EQ(phase.Error.rfind(c.errorStart, 0), 0u) << c.what << ": " << phase.Error;
        EXPECT_EQ(wf.Valid, ok) << c.what;
    }
}

TEST(IFCoreNoFringes, SetOfThreeAveragesOnlyTheFramesWithFringes) {
    for (const bool noise : {false, true}) {
        TIFImageItems items;
        for (double rot : {0.0, 90.0}) {
            TSyntheticFringes s = Mirror();
            s.RotationDeg = rot;
            // Seeds 3 and 93 give the two good frames different noise.
            s.Seed = 3 + static_cast<unsigned>(rot);
            items.push_back(SyntheticItem(s, "/sets/rot" + std::to_string(static_cast<int>(rot)) + ".png"));
        }
        items.push_back(noise ? NoiseFrame("/sets/odd.png") : BlankFrame("/sets/odd.png"));
        items.back().RotationDeg = 45;
        std::vector<TIFPhaseResult> phases(3);
        std::vector<TIFWavefront> wfs(3);
        // The return value is not checked in the loop because the third item is meant to fail; its
        // empty wavefront and its reason go into the measurement with the others.
        for (int i = 0; i < 3; ++i)
            EvaluateInterferogram(items[i], SinglePass(), DefaultAnalysisOptions(), phases[i], wfs[i]);
        EXPECT_FALSE(wfs[2].Valid);
        TIFResult r;
        EvaluateMeasurement(r, items, phases, wfs, SinglePass(), DefaultAnalysisOptions());
        ASSERT_TRUE(r.Valid);
        EXPECT_EQ(r.UsedCount, 2) << noise;
        // The result names the averaged items by their position in the set, so the odd frame at
        // position 2 must be absent.
        EXPECT_EQ(r.ItemIndex, (TIntArray{0, 1}));
        EXPECT_LT(CoefDifferenceRms(r.Wavefront.Coefs, Mirror().Coefs, 45), 3.0) << noise;
        // The warning joins the file name without its folder to the reason kept in the item's
        // phase result.
        EXPECT_NE(r.Warnings.find("odd.png: not evaluated - no carrier fringes: "), std::string::npos)
            << r.Warnings;
        // Two good frames are not enough for a better grade while an item in use has failed.
        EXPECT_EQ(r.Reliability, kReliabilityLimited);
        EXPECT_NE(r.ReliabilityNotes.find("- 1 interferogram(s) in use not evaluated" + CRLF),
                  std::string::npos);
    }
}
