// End to end through the engine: synthetic carrier-fringe interferograms of a known wavefront
// are evaluated, combined and graded, and the recovered Zernike terms are held against the truth.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>

#include "IFCore.h"
#include "IFCoreTestSupport.h"
#include "IFSet.h"
#include "IFWavefrontMath.h"

using namespace vexo;
using namespace vexo::testsupport;
namespace fs = std::filesystem;

namespace {

const std::string CRLF = "\r\n";

// Wavefront error of the optics (nm, ANSI unit RMS): astigmatism, coma, trefoil and two orders
// of spherical aberration.
TDoubleVector Truth() {
    // 45 terms are the complete orders 0 to 8. Piston, tilt and defocus (0, 1, 2 and 4) stay zero:
    // they depend on the setup and not on the optics.
    TDoubleVector c(45, 0.0);
    c[3] = -15;
    c[5] = 30;
    c[6] = 8;
    c[7] = 12;
    c[8] = -10;
    c[9] = -6;
    c[12] = 25;
    c[24] = 6;
    return c;
}

// The tests' callbacks refer to their local variables, so none may stay installed for the next
// test, which might evaluate without setting its own.
struct CallbackReset {
    ~CallbackReset() { IFProgressCallback = nullptr; }
};

// The entries of phases and wfs stand at the same positions as the items they belong to.
struct Evaluated {
    std::vector<TIFPhaseResult> phases;
    std::vector<TIFWavefront> wfs;
    TIFResult result;
};

// Takes the items as non-const because the evaluation stores the outline it finds in them.
Evaluated EvaluateAll(TIFImageItems& items, const TIFOptics& optics, const TIFAnalysisOptions& options) {
    Evaluated e;
    e.phases.resize(items.size());
    e.wfs.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A disabled item keeps its empty entries, so the positions still match when the whole set
        // goes to EvaluateMeasurement.
        if (!items[i].Enabled) continue;
        const bool ok = EvaluateInterferogram(items[i], optics, options, e.phases[i], e.wfs[i]);
        EXPECT_TRUE(ok) << items[i].File << ": " << e.phases[i].Error;
    }
    EvaluateMeasurement(e.result, items, e.phases, e.wfs, optics, options);
    return e;
}

TIFOptics SinglePass() {
    TIFOptics o = DefaultOptics();
    o.TestType = kTestSinglePass;
    return o;
}

}  // namespace

TEST(IFCorePipeline, OneInterferogram) {
    CallbackReset reset;
    std::vector<std::string> stages;
    IFProgressCallback = [&](const std::string& s, double) {
        stages.push_back(s);
        return false;
    };
    TSyntheticFringes s;
    s.Coefs = Truth();
    TIFImageItems items{SyntheticItem(s, "/sets/one.png")};
    const Evaluated e = EvaluateAll(items, SinglePass(), DefaultAnalysisOptions());
    // Each stage reports once and in this order; the other tests rely on these names to stop a run
    // or to see that a stage was left out.
    EXPECT_EQ(stages, (std::vector<std::string>{"Pupil", "FFT", "Unwrapping", "Refinement", "Wavefront"}));
    ASSERT_TRUE(e.result.Valid);
    EXPECT_TRUE(items[0].Pupil.Valid);
    EXPECT_FALSE(items[0].Pupil.Manual);
    // The outline was not typed in, so this also tests the detection: the radius must come close
    // to the rendered one, and Manual must stay false.
    EXPECT_NEAR(items[0].Pupil.R, s.R, 2.0);
    const double err = CoefDifferenceRms(e.result.Wavefront.Coefs, Truth(), 45);
    EXPECT_LT(err, 2.0);
    // Puts the reached accuracy into the test's report, so a slow loss of accuracy can be seen
    // while the limit of 2 nm still holds.
    RecordProperty("single_interferogram_error_nm", FormatFixedInv(err, 3));
    EXPECT_EQ(e.result.Reliability, kReliabilityNormal) << e.result.ReliabilityNotes;
    // Compared as a whole, so any further note, such as a failed check, makes the test fail.
    EXPECT_EQ(e.result.ReliabilityNotes,
              "- single interferogram (average several interferograms with different carrier "
              "/ rotation for HIGH)" +
                  CRLF);
    EXPECT_EQ(e.phases[0].StripeAmplitude, 0.0);
    // This test type needs no artificial null, so no map of one may be left behind.
    EXPECT_TRUE(e.wfs[0].NullMap.empty());
    const TOpticsResult o = EvaluateOptics(e.result, SinglePass());
    ASSERT_TRUE(o.Valid);
    // Both figures come from the same wavefront and must agree to rounding. The Marechal value
    // estimates the Strehl ratio from the RMS error alone, so it gets a much wider tolerance.
    EXPECT_NEAR(o.Strehl, e.result.Strehl, 1e-12);
    EXPECT_LT(std::fabs(o.Strehl - e.result.MarechalStrehl), 0.05);
}

TEST(IFCorePipeline, AutocollimationHalvesTheOpd) {
    TSyntheticFringes s;
    s.Coefs = Truth();
    s.TestFactor = 0.5;  // the light meets the optics twice: one wave of OPD is half a wave of error
    s.CarrierX = 12;
    s.CarrierY = -9;
    TIFImageItems items{SyntheticItem(s, "/sets/ac.png")};
    TIFOptics o = DefaultOptics();
    // Without the halving every term would come out doubled, 60 nm instead of 30 nm for term 5,
    // and the difference would be as large as the truth itself: the root of its summed squares,
    // about 46 nm, against the limit of 2 nm.
    o.TestType = kTestAutocollimation;
    const Evaluated e = EvaluateAll(items, o, DefaultAnalysisOptions());
    ASSERT_TRUE(e.result.Valid);
    const double err = CoefDifferenceRms(e.result.Wavefront.Coefs, Truth(), 45);
    EXPECT_LT(err, 2.0);
    RecordProperty("autocollimation_error_nm", FormatFixedInv(err, 3));
}

TEST(IFCorePipeline, ThreeRotationsWithStandAstigmatism) {
    TIFImageItems items;
    // The stand's astigmatism stays put while that of the optics turns with the mirror.
    // Astigmatism repeats after half a turn, so it turns at twice the angle: 0, 240 and 480
    // degrees, the last equal to 120. Three such directions cancel in the mean, which is what lets
    // the two parts be told apart.
    for (double rot : {0.0, 120.0, 240.0}) {
        TSyntheticFringes s;
        s.Coefs = Truth();
        s.RotationDeg = rot;
        s.StandAstig0 = 35;
        s.StandAstig45 = -20;
        // Seeds 11, 131 and 251, so that the noise differs between the frames and averages down.
        s.Seed = 11 + static_cast<unsigned>(rot);
        items.push_back(SyntheticItem(s, "/sets/rot" + std::to_string(static_cast<int>(rot)) + ".png"));
    }
    const Evaluated e = EvaluateAll(items, SinglePass(), DefaultAnalysisOptions());
    ASSERT_TRUE(e.result.Valid);
    EXPECT_EQ(e.result.UsedCount, 3);
    ASSERT_TRUE(e.result.StandSeparated);
    // The stand's share must come back as rendered, and the share of the optics must equal terms 5
    // and 3 of the truth with nothing of the stand left in it.
    EXPECT_NEAR(e.result.StandAstig0, 35, 1.5);
    EXPECT_NEAR(e.result.StandAstig45, -20, 1.5);
    EXPECT_NEAR(e.result.OpticsAstig0, Truth()[5], 1.5);
    EXPECT_NEAR(e.result.OpticsAstig45, Truth()[3], 1.5);
    const double err = CoefDifferenceRms(e.result.Wavefront.Coefs, Truth(), 45);
    EXPECT_LT(err, 2.0);
    RecordProperty("three_rotations_error_nm", FormatFixedInv(err, 3));
    // Several rotations lift the grade above that of a single interferogram, and the one note
    // shows that no check objected.
    EXPECT_EQ(e.result.Reliability, kReliabilityHigh) << e.result.ReliabilityNotes;
    EXPECT_EQ(e.result.ReliabilityNotes, "- all checks passed" + CRLF);
    EXPECT_NE(e.result.Notes.find("Astigmatism of the stand / interferometer "), std::string::npos);
    EXPECT_EQ(e.result.Warnings, "");
}

TEST(IFCorePipeline, ParaboloidAtTheCentreOfCurvature) {
    TIFOptics o = DefaultOptics();
    o.TestType = kTestCentreOfCurvature;
    // A conic of -1 is a paraboloid. Tested at its centre of curvature it shows strong spherical
    // aberration even when perfect, and the evaluation has to subtract that part as an artificial
    // null.
    o.ConicTarget = -1.0;
    o.DiameterMm = 150;
    o.RocMm = 2000;
    // A single interferogram does not tell which way the phase runs. The second pass renders it
    // reversed, and the engine has to notice this from the spherical term and turn the wavefront
    // round.
    for (double sign : {1.0, -1.0}) {
        TSyntheticFringes s;
        s.Coefs = Truth();
        s.NullConic = -1.0;
        // Rendered with the same radius of curvature and diameter as given to the evaluation; any
        // mismatch would stay in the result as an error of the null.
        s.NullRocMm = o.RocMm;
        s.NullDiameterMm = o.DiameterMm;
        s.CarrierX = 30;  // the null's slope needs a carrier well above it
        s.CarrierY = 8;
        s.PhaseSign = sign;
        TIFImageItems items{SyntheticItem(s, "/sets/coc.png")};
        const Evaluated e = EvaluateAll(items, o, DefaultAnalysisOptions());
        ASSERT_TRUE(e.result.Valid) << sign;
        const double err = CoefDifferenceRms(e.result.Wavefront.Coefs, Truth(), 45);
        EXPECT_LT(err, 2.0) << sign;
        RecordProperty(sign > 0 ? "coc_null_error_nm" : "coc_null_flipped_error_nm", FormatFixedInv(err, 3));
        // Turned round for the reversed phase and left alone for the other one; the error limit
        // above is the same for both.
        EXPECT_EQ(e.wfs[0].AutoInverted, sign < 0);
        EXPECT_FALSE(e.wfs[0].NullMap.empty());
        EXPECT_NE(e.wfs[0].Notes.find("Artificial null of the conic -1.000 subtracted"), std::string::npos);
        if (sign < 0) {
            // Position 0: the inversion must be the first of the notes.
            EXPECT_EQ(e.wfs[0].Notes.find("Wavefront inverted automatically: spherical term "), 0u)
                << e.wfs[0].Notes;
            EXPECT_NE(e.result.Warnings.find(
                          "coc.png: wavefront inverted automatically (sign of the spherical term) - "
                          "check." +
                          CRLF),
                      std::string::npos);
        }
        // The best-fit conic: the target moved by the truth's share of the null's change per unit
        // of conic (both without piston, tilt and defocus), projected on the result's cells.
        const TIFWavefront& rw = e.result.Wavefront;
        TDoubleImage dn(rw.N, rw.N, 0.0), w(rw.N, rw.N, 0.0);
        for (int i = 0; i < rw.N; ++i)
            for (int j = 0; j < rw.N; ++j) {
                if (!rw.Mask[i][j]) continue;
                // Cell centres mapped to the unit circle, with y pointing up while the rows run
                // down. For N = 4 the first column gives x = -0.75 and the first row y = 0.75.
                const double x = (j + 0.5) / rw.N * 2 - 1, y = 1 - (i + 0.5) / rw.N * 2;
                // The distance from the axis in mm, at most 75 at the edge of the 150 mm mirror.
                const double h = std::hypot(x, y) * o.DiameterMm / 2;
                // The conic goes from -1 to 0, a step of exactly one, so the difference is the
                // change per unit of conic.
                dn[i][j] = ConicNullOpdNm(0.0, o.RocMm, h) - ConicNullOpdNm(-1.0, o.RocMm, h);
                w[i][j] = ZernikeSum(Truth(), x, y);
            }
        TDoubleVector unused;
        // Piston, tilt and defocus are taken out of both maps. They can be set by alignment and
        // focus, and would otherwise pull on the fitted conic.
        RemoveZernikeModes(dn, rw.Mask, {0, 1, 2, 4}, unused);
        RemoveZernikeModes(w, rw.Mask, {0, 1, 2, 4}, unused);
        double ss = 0, sp = 0;
        for (int i = 0; i < rw.N; ++i)
            for (int j = 0; j < rw.N; ++j)
                if (rw.Mask[i][j]) ss += dn[i][j] * dn[i][j], sp += dn[i][j] * w[i][j];
        // sp / ss is the least-squares factor k that makes k * dn fit w best. If w were 0.1 * dn,
        // the factor would be 0.1 and the best-fit conic -0.9.
        EXPECT_NEAR(e.result.BestFitConic, -1.0 + sp / ss, 0.01);
        EXPECT_NE(e.result.Notes.find("Pupil outline: an error of 1 % of the pupil radius"),
                  std::string::npos);
    }
}

TEST(IFCorePipeline, HandSetOutlineIsNotDetectedAgain) {
    CallbackReset reset;
    std::vector<std::string> stages;
    IFProgressCallback = [&](const std::string& s, double) {
        stages.push_back(s);
        return false;
    };
    TSyntheticFringes s;
    s.Coefs = Truth();
    TIFImageItem item = SyntheticItem(s, "/sets/hand.png");
    item.Pupil.Valid = true;
    item.Pupil.Manual = true;
    item.Pupil.CX = s.CX;
    item.Pupil.CY = s.CY;
    item.Pupil.R = s.R;
    // Kept as a copy because the evaluation can write to the item's outline.
    const TIFPupilInfo before = item.Pupil;
    TIFImageItems items{item};
    const Evaluated e = EvaluateAll(items, SinglePass(), DefaultAnalysisOptions());
    ASSERT_TRUE(e.result.Valid);
    // The first report is "FFT", so the detection did not run at all. The outline is then compared
    // exactly, as even a small refinement of a typed outline would be wrong.
    EXPECT_EQ(stages.front(), "FFT");
    EXPECT_EQ(items[0].Pupil.CX, before.CX);
    EXPECT_EQ(items[0].Pupil.R, before.R);
    EXPECT_TRUE(items[0].Pupil.Manual);
    const double err = CoefDifferenceRms(e.result.Wavefront.Coefs, Truth(), 45);
    EXPECT_LT(err, 2.0);
    RecordProperty("hand_outline_error_nm", FormatFixedInv(err, 3));
}

TEST(IFCorePipeline, StopAtEveryStageLeavesNothingHalfBuilt) {
    CallbackReset reset;
    TSyntheticFringes s;
    s.Coefs = Truth();
    const TIFImageItem fresh = SyntheticItem(s, "/sets/stop.png");
    for (const std::string stage : {"Pupil", "FFT", "Unwrapping", "Refinement", "Wavefront"}) {
        // Returning true asks for the stop. The comparison picks one stage, so the run gets
        // through the stages before it.
        IFProgressCallback = [&](const std::string& st, double) { return st == stage; };
        // A new copy for each stage: an outline found in an earlier pass stays in the item and
        // would change where the next pass starts from.
        TIFImageItem item = fresh;
        TIFPhaseResult phase;
        TIFWavefront wf;
        // Leftovers of an earlier evaluation. They must be gone after a stop, or the caller would
        // take the old wavefront for the new one.
        phase.Error = "old";
        wf.Valid = true;
        // A stop is thrown and not returned as false, so callers can tell it from an item that
        // failed.
        EXPECT_THROW(EvaluateInterferogram(item, SinglePass(), DefaultAnalysisOptions(), phase, wf),
                     EIFStopped)
            << stage;
        EXPECT_FALSE(phase.Valid) << stage;
        EXPECT_TRUE(phase.Phase.empty()) << stage;
        EXPECT_TRUE(phase.Error.empty()) << stage;
        EXPECT_FALSE(wf.Valid) << stage;
        EXPECT_TRUE(wf.Map.empty()) << stage;
        // The stage is reported before its work begins: a stop at "Pupil" comes before the outline
        // is found, a stop at "FFT" after it.
        EXPECT_EQ(item.Pupil.Valid, stage != "Pupil") << stage;  // a found outline stays in the item
        EXPECT_FALSE(IFEngineRunning());
    }
}

TEST(IFCorePipeline, MissingOrCorruptItemFailsThatItemOnly) {
    const fs::path dir = fs::path(VEXO_BINARY_DIR) / "ifcore-pipeline-test" / "files";
    // Cleared first, so that no file from an earlier run can stand where one is meant to be
    // missing.
    fs::remove_all(dir);
    fs::create_directories(dir);
    TSyntheticFringes s;
    s.Coefs = Truth();
    const TDoubleImage img = RenderFringes(s);
    QImage q(img.width(), img.height(), QImage::Format_Grayscale16);
    for (int r = 0; r < img.height(); ++r) {
        auto* line = reinterpret_cast<quint16*>(q.scanLine(r));
        for (int c = 0; c < img.width(); ++c) line[c] = static_cast<quint16>(img[r][c]);
    }
    ASSERT_TRUE(q.save(QString::fromStdString((dir / "good.png").string()), "PNG"));
    // A correct PNG signature with rubbish after it: the file looks like a PNG by its first bytes,
    // and the failure comes when it is decoded.
    std::ofstream(dir / "corrupt.png", std::ios::binary) << "\x89PNG\r\n\x1a\n garbage";
    TIFMeasurement m = DefaultMeasurement();
    m.Optics = SinglePass();
    for (const char* n : {"good.png", "missing.png", "corrupt.png"})
        m.Images.push_back(DefaultImageItem((dir / n).string()));
    std::string err;
    // The masters have to be prepared before any image is loaded, since LoadImageItem takes them.
    // A measurement without dark frames is no error.
    PrepareDarkMasters(err, m);
    EXPECT_EQ(err, "");
    std::vector<TIFPhaseResult> phases(3);
    std::vector<TIFWavefront> wfs(3);
    for (int i = 0; i < 3; ++i) {
        LoadImageItem(err, m.Images[i], m.Options.Channel, m.Dark.Masters);
        if (!err.empty()) {
            // The load error takes the place of the evaluation's own error, which is where
            // EvaluateMeasurement finds the reason for its warning.
            phases[i].Error = err;
            continue;
        }
        EXPECT_TRUE(EvaluateInterferogram(m.Images[i], m.Optics, m.Options, phases[i], wfs[i]))
            << phases[i].Error;
    }
    EXPECT_TRUE(m.Images[0].Loaded);
    EXPECT_FALSE(m.Images[1].Loaded);
    EXPECT_FALSE(m.Images[2].Loaded);
    EXPECT_FALSE(m.Images[2].Error.empty());
    TIFResult r;
    EvaluateMeasurement(r, m.Images, phases, wfs, m.Optics, m.Options);
    ASSERT_TRUE(r.Valid);
    // The two bad files neither stop the measurement nor enter the average, but they lower its
    // grade and are each named in the warnings.
    EXPECT_EQ(r.UsedCount, 1);
    EXPECT_LT(CoefDifferenceRms(r.Wavefront.Coefs, Truth(), 45), 2.0);
    EXPECT_EQ(r.Reliability, kReliabilityLimited);
    EXPECT_NE(r.Warnings.find("missing.png: not evaluated - "), std::string::npos) << r.Warnings;
    EXPECT_NE(r.Warnings.find("corrupt.png: not evaluated - "), std::string::npos) << r.Warnings;
    EXPECT_NE(r.ReliabilityNotes.find("- 2 interferogram(s) in use not evaluated" + CRLF), std::string::npos);
    // An item that is not loaded is refused as such and left as it was.
    TIFImageItem notLoaded = DefaultImageItem((dir / "good.png").string());
    TIFPhaseResult p;
    TIFWavefront w;
    // Refused with a return value and a message, not with an exception, and before the outline is
    // looked for.
    EXPECT_FALSE(EvaluateInterferogram(notLoaded, m.Optics, m.Options, p, w));
    EXPECT_EQ(p.Error, "image not loaded");
    EXPECT_FALSE(notLoaded.Pupil.Valid);
}

// The bundled example set, read from its files as the program reads it, against the truth
// that tools/make-example-set.py states.
TEST(IFCorePipeline, BundledExampleSet) {
    const std::string file = std::string(VEXO_SOURCE_DIR) + "/examples/mirror150.ifset";
    TIFMeasurement m;
    std::string err;
    ASSERT_TRUE(LoadMeasurement(file, m, err)) << err;
    ASSERT_EQ(m.Images.size(), 3u);
    EXPECT_EQ(m.Optics.TestType, kTestCentreOfCurvature);
    // The same order as for a set typed in by hand: masters, then each image, then its evaluation,
    // then the measurement over all of them.
    PrepareDarkMasters(err, m);
    ASSERT_EQ(err, "");
    std::vector<TIFPhaseResult> phases(m.Images.size());
    std::vector<TIFWavefront> wfs(m.Images.size());
    for (std::size_t i = 0; i < m.Images.size(); ++i) {
        LoadImageItem(err, m.Images[i], m.Options.Channel, m.Dark.Masters);
        // ASSERT here, unlike in the test above: each file of the set has to load and evaluate, or
        // the comparison with the truth has no meaning.
        ASSERT_EQ(err, "") << m.Images[i].File;
        ASSERT_TRUE(EvaluateInterferogram(m.Images[i], m.Optics, m.Options, phases[i], wfs[i]))
            << phases[i].Error;
    }
    TIFResult r;
    EvaluateMeasurement(r, m.Images, phases, wfs, m.Optics, m.Options);
    ASSERT_TRUE(r.Valid);
    // The values of the example's own mirror, which differ from Truth().
    TDoubleVector truth(45, 0.0);
    truth[3] = -12;
    truth[5] = 28;
    truth[7] = 10;
    truth[8] = -8;
    truth[9] = 6;
    truth[12] = 22;
    truth[24] = -5;
    const double e = CoefDifferenceRms(r.Wavefront.Coefs, truth, 45);
    EXPECT_LT(e, 2.0);
    RecordProperty("example_set_error_nm", FormatFixedInv(e, 3));
    ASSERT_TRUE(r.StandSeparated);
    // The stand's 25 nm must not be mixed up with the mirror's own 28 nm in term 5, which lies
    // close to it. The tolerance of 1.5 nm keeps the two apart.
    EXPECT_NEAR(r.StandAstig0, 25, 1.5);
    EXPECT_NEAR(r.StandAstig45, 0, 1.5);
    EXPECT_EQ(r.Reliability, kReliabilityHigh) << r.ReliabilityNotes;
}
