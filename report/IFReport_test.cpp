/*
 * Checks the report texts, the protocol, the CSV tables and the .wft export and import by
 * comparing strings and re-reading the files written. CocFixture builds one measurement with its
 * results; the protocol tests change a few of its fields, run it through Build and search the text
 * for fragments framed by CR LF, which pins whole lines. The file tests write into a directory of
 * their own and read back with Slurp, ReadWftFile or ImportWftFile. The protocol clock is shared
 * by the whole process, so ReportTest fixes it before a test and restores it afterwards.
 */
#include "IFReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "IFFFT.h"
#include "VexoCalibration.h"
#include "VexoTypes.h"
#include "VexoWft.h"
#include "VexoZernike.h"

using namespace vexo;

namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that CR LF reaches the comparisons unchanged on every platform. A file
// that cannot be opened gives an empty string instead of an error, so a caller that depends on the
// file has to check for that.
std::string Slurp(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Cuts at CR LF only; a lone LF stays inside its line. A last line without its CR LF gets a
// visible mark, so "a\r\nb" gives "a" and "b<no CR LF>" and cannot compare equal to a properly
// ended line. A final CR LF adds no empty element, and empty text gives no lines.
std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find("\r\n", p);
        if (e == std::string::npos) {
            lines.push_back(text.substr(p) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(p, e - p));
        p = e + 2;
    }
    return lines;
}

// Gives a test a fixed protocol time and an empty directory named after the test, so that tests of
// this class do not see each other's files.
class ReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Month, day, hour and minute all have one digit, so a change in zero padding would alter
        // the date line.
        SetProtocolClock([] { return TProtocolTime{2026, 3, 7, 9, 5}; });
        dir_ = fs::path(::testing::TempDir()) /
               ("ifreport_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an aborted earlier run may have left; for a directory that does not exist
        // this does nothing.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The empty function brings back the system time. Without it the fixed time would stay in
        // force for later tests in the same process.
        SetProtocolClock({});
        fs::remove_all(dir_);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// A disc mask of side n, optionally with a round hole of radius hole centred at (hx, hy).
TByteMask DiscMask(int n, double hole = 0, double hx = 0, double hy = 0) {
    TByteMask m(n, n, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Cell centres on the unit disc with row 0 at the top and y up: for n = 64, cell (0,
            // 0) lies at x = -0.984, y = 0.984. With hole = 0 the second condition holds for every
            // cell, so the disc stays full.
            double x = (j + 0.5) / n * 2 - 1, y = 1 - (i + 0.5) / n * 2;
            if (std::hypot(x, y) <= 1 && std::hypot(x - hx, y - hy) >= hole) m[i][j] = 1;
        }
    return m;
}

// The measurement, per-item results and combined result of the expected protocol file.
struct TFixture {
    // phases and wavefronts share the index of m.Images, whereas the Item arrays of r are parallel
    // to r.ItemIndex.
    TIFMeasurement m = DefaultMeasurement();
    std::vector<TIFPhaseResult> phases;
    std::vector<TIFWavefront> wavefronts;
    TIFResult r;
    TOpticsResult optics;
};

// Three items cover the main row types: a measured image, an image whose evaluation failed, and a
// disabled imported wavefront. The result is that of a mirror at the centre of curvature with two
// interferograms averaged. Many expected strings below are derived from these numbers, and so is
// the expected protocol file, so a changed value has to be followed up in both.
TFixture CocFixture() {
    TFixture f;
    TIFOptics& o = f.m.Optics;
    o.Title = "Test mirror 200/1200";
    o.DiameterMm = 200;
    o.FocalMm = 1200;
    o.RocMm = 2400;
    o.ConicTarget = -1;
    o.ObstructionRatio = 0.2;
    o.TestType = 1;
    o.ArtificialNull = true;
    o.BathCorrection = true;
    o.BeamSepMm = 5;
    o.BeamAngleDeg = 30;
    f.m.Options.ZernikeOrder = 4;
    f.m.Options.SmoothPx = 1.5;
    f.m.Options.RemoveAstig = true;
    f.m.Dark.Enabled = true;
    f.m.Dark.File = "/data/darks/dark1.fits";
    f.m.Dark.Files[vckDark] = {"/data/darks/dark2.fits", "/data/darks/dark3.fits"};
    f.m.Dark.Files[vckFlat] = {"/data/flats/flat1.fits"};

    TIFImageItem a = DefaultImageItem("/data/ifg/img_000.png");
    a.Pupil = {true, 512.3, 400.5, 300, 0.2, 0.01, -0.02, true};
    // A path with backslashes: the protocol has to shorten it to img_090.png, just as it does with
    // the slashes of the first item.
    TIFImageItem b = DefaultImageItem("C:\\sets\\img_090.png");
    b.RotationDeg = 90;
    b.Pupil = {true, 100, 200, 50, 0, 0, 0, false};
    TIFImageItem c = DefaultImageItem("/data/ifg/mirror.wft");
    c.Enabled = false;
    c.RotationDeg = 180;
    f.m.Images = {a, b, c};

    f.phases.resize(3);
    TIFPhaseResult& pa = f.phases[0];
    pa.Valid = true;
    pa.Fringes = 12.34;
    pa.Contrast = 0.456;
    pa.JumpPixels = 3;
    pa.PhaseNoise = 0.1;
    pa.RemovedFraction = 0.012;
    pa.StripeAmplitude = 0.013;
    pa.NarrowedWindow = true;
    // Valid is not set for this entry; the error text stands in place of measured values.
    f.phases[1].Error = "no carrier found";
    TIFPhaseResult& pc = f.phases[2];
    pc.Valid = true;
    pc.ImportedWft = true;
    // An imported wavefront has no fringes to measure, and NaN is the mark for a missing value
    // that prints as "-".
    pc.Fringes = NAN;
    pc.Contrast = NAN;
    pc.PhaseNoise = NAN;

    f.wavefronts.resize(3);
    f.wavefronts[0].Valid = true;
    // Chosen for easy RMS values: with terms 0 to 5 removed, 3 and 4 are left and give 5. In the
    // third wavefront 6 and 8 are left and give 10.
    f.wavefronts[0].Coefs = {10, 5, 5, 7, 8, 9, 3, 4};
    f.wavefronts[2].Valid = true;
    f.wavefronts[2].Inverted = true;
    f.wavefronts[2].AutoInverted = true;
    f.wavefronts[2].Coefs = {0, 1, 1, 1, 1, 1, 6, 8};

    TIFResult& r = f.r;
    r.Valid = true;
    r.Wavefront.Valid = true;
    r.Wavefront.N = 64;
    r.Wavefront.Mask = DiscMask(64);
    // Radial order 4 has 5 x 6 / 2 = 15 terms; the flags, coefficients and sigmas below have this
    // length too.
    r.Wavefront.Terms = 15;
    r.Wavefront.Notes = "Smoothed.\r\n";
    r.RemovedFlags = {true,  true,  true,  true,  true,  true,  false, false,
                      false, false, false, false, false, false, false};
    r.PV = 123.456;
    r.RMS = 23.45;
    r.ZernikePV = 110.04;
    r.ZernikeRMS = 21.5;
    r.NonZernikeRMS = 5.24;
    // All coefficients differ from each other, and so do the sigmas, so a row that takes the wrong
    // element shows up in the text. Term 4, for example, must print 1.97 and 0.41.
    r.ShownCoefs = {0.5,  -2.53, -1.03, 0.47,  1.97,  3.47,  4.97, 6.47,
                    7.97, 9.47,  10.97, 12.47, 13.97, 15.47, 16.97};
    r.ShownCoefSigma = {0.013, 0.113, 0.213, 0.313, 0.413, 0.513, 0.613, 0.713,
                        0.813, 0.913, 1.013, 1.113, 1.213, 1.313, 1.413};
    r.Strehl = 0.912;
    r.MarechalStrehl = 0.897;
    r.SurfacePV = 61.7;
    r.SurfaceRMS = 11.7;
    // Against the target conic of -1 this gives the 95.0 % of the correction line.
    r.BestFitConic = -0.95;
    r.Reliability = 2;
    r.ReliabilityNotes = "- all checks passed\r\n";
    r.Warnings = "Only two interferograms.\r\nSecond warning.\r\n\r\n";
    r.Notes = "Stand astigmatism separated.\r\n";
    r.UsedCount = 2;
    r.RmsStdError = 1.26;
    // The second entry of the Item arrays belongs to Images[2], not Images[1]: the failed image
    // has no entry. These arrays must keep equal lengths when a test shortens them.
    r.ItemIndex = {0, 2};
    r.ItemUsed = {true, false};
    r.ItemRotationDeg = {0, 180};
    r.ItemRms = {22.1, 30.55};
    r.ItemAstig0 = {3.5, -4.26};
    r.ItemAstig45 = {1, 2};
    r.StandSeparated = true;
    r.StandAstig0 = 3;
    r.StandAstig45 = 4;
    r.OpticsAstig0 = -1;
    r.OpticsAstig45 = 0;
    r.StandFitResidual = 0.74;
    f.optics.Valid = true;
    f.optics.AiryRadiusPx = 3.456;
    return f;
}

// Passes a fixed version, so that with the fixed clock the text varies between machines only in
// the FFT engine names.
std::string Build(const TFixture& f) {
    return BuildProtocolText(f.m, f.phases, f.wavefronts, f.r, f.optics, "1.2.3.4");
}

}  // namespace

TEST(ReportTexts, ShortTexts) {
    EXPECT_EQ(FloatOrDash(NAN, 2), "-");
    EXPECT_EQ(FloatOrDash(-INFINITY, 2), "-");
    EXPECT_EQ(FloatOrDash(1.0 / 3, 3), "0.333");
    // A tiny negative value must not print as "-0.00".
    EXPECT_EQ(FloatOrDash(-2.5e-7, 2), "0.00");

    // Zero and negative values count as a perfect wavefront and give "lambda/inf", while a missing
    // value or a missing wavelength gives a dash.
    EXPECT_EQ(LambdaFractionText(0, 632.8), "lambda/inf");
    EXPECT_EQ(LambdaFractionText(-1, 632.8), "lambda/inf");
    EXPECT_EQ(LambdaFractionText(NAN, 632.8), "-");
    EXPECT_EQ(LambdaFractionText(20, 0), "-");
    EXPECT_EQ(LambdaFractionText(20, NAN), "-");
    EXPECT_EQ(LambdaFractionText(31.64, 632.8), "lambda/20.0");

    TIFResult r;
    r.Strehl = 0.8123;
    r.RMS = 31.64;
    r.ZernikePV = NAN;
    // The missing PV puts dashes on its own line only. The fraction is 632.8 / 31.64 = 20.0, with
    // the default wavelength.
    EXPECT_EQ(ResultSummaryText(r, DefaultOptics()),
              "Strehl 0.812\r\nRMS 31.6 nm (lambda/20.0)\r\nPV (Zernike part) - nm (-)");

    r.Valid = true;
    r.Reliability = 1;
    r.ReliabilityNotes = "- a\r\n- b\r\n";
    // The "- " in front of the notes is dropped and the lines are joined with "; ", with no
    // separator left over from the last CR LF.
    EXPECT_EQ(ReliabilityLine(r), "Reliability LIMITED: a; b");
    r.Reliability = 0;
    r.ReliabilityNotes = "- only one\r\n";
    EXPECT_EQ(ReliabilityLine(r), "Reliability LOW: only one");
    for (int level : {2, 3}) {
        r.Reliability = level;
        EXPECT_EQ(ReliabilityLine(r), "");
    }
    r.Reliability = 1;
    // The level is still 1 here, so the empty text comes from the invalid result alone.
    r.Valid = false;
    EXPECT_EQ(ReliabilityLine(r), "");

    // Term 0, the piston of 100, is left out even without flags: sqrt(9 + 16) = 5.
    EXPECT_DOUBLE_EQ(RmsOfKeptTerms({100, 3, 4}, {}), 5);
    // Term 2 is flagged as removed, and term 3 lies beyond the three flags and so counts as kept:
    // sqrt(3^2 + 12^2).
    EXPECT_DOUBLE_EQ(RmsOfKeptTerms({100, 3, 4, 12}, {true, false, true}), std::sqrt(9.0 + 144));
    EXPECT_EQ(RmsOfKeptTerms({}, {}), 0);

    TIFOptics o;
    o.TestType = 0;
    EXPECT_EQ(TestTypeText(o), "autocollimation with a flat mirror (double pass, wavefront = OPD / 2)");
    o.TestType = 1;
    EXPECT_EQ(TestTypeText(o),
              "mirror at the centre of curvature (OPD = 2 x surface; wavefront at the focus = OPD)");
    // A value outside 0 and 1 is described as single pass, so an unknown test type still gets a
    // text.
    o.TestType = 7;
    EXPECT_EQ(TestTypeText(o), "single pass (wavefront = OPD)");
}

TEST_F(ReportTest, WholeProtocolEqualsExpectedFile) {
    std::string expected = Slurp(std::string(VEXO_TEST_DATA_DIR) + "/protocol_coc.txt");
    // Slurp returns "" for a missing file; the search for the marker would then find nothing and
    // the replace would throw instead of giving a clear failure.
    ASSERT_FALSE(expected.empty());
    // The FFT engines named depend on the libraries of the machine.
    expected.replace(expected.find("@FFT@"), 5, FftEngineDescription());
    const std::string got = Build(CocFixture());
    const auto e = SplitCrLf(expected), g = SplitCrLf(got);
    // Stops at the first differing line and names it, as one inserted line would make all later
    // ones differ. The loop covers only the common length; the count and the full comparison after
    // it catch missing or additional lines.
    for (size_t i = 0; i < std::min(e.size(), g.size()); ++i) ASSERT_EQ(g[i], e[i]) << "line " << i + 1;
    EXPECT_EQ(g.size(), e.size());
    EXPECT_EQ(got, expected);
}

// Each block starts again from CocFixture, so the changes of one variant do not reach the next.
// The blocks cover other test arrangements, phase shifting and missing per-item data.
TEST_F(ReportTest, ProtocolVariants) {
    // Autocollimation without title, diameter 0, invalid result: the protocol stops after the
    // interferogram table.
    TFixture f = CocFixture();
    f.m.Optics.Title.clear();
    f.m.Optics.TestType = 0;
    f.m.Optics.DiameterMm = 0;
    f.r.Valid = false;
    // With no flags in the result, the table of interferograms falls back to a default set of
    // removed terms.
    f.r.RemovedFlags.clear();
    std::string p = Build(f);
    EXPECT_EQ(p.find("Optics: "), std::string::npos);
    EXPECT_NE(
        p.find(
            "\r\nAperture: 0.00 mm, central obstruction 20.0 % (entered)\r\nFocal length: 1200.00 mm\r\n"
            "Bath astigmatism subtracted: beam separation 5.00 mm at 30.0 deg (system as one mirror of the "
            "focal length)\r\nWavelength"),
        std::string::npos);
    // Autocollimation lists the focal length instead of the radius of curvature; both are set in
    // the fixture, so the test type alone decides.
    EXPECT_EQ(p.find("Radius of curvature"), std::string::npos);
    const std::string tail = "imported wavefront (.wft)\r\n\r\nRESULTS: not available\r\n";
    // Comparing the end of the text, instead of searching in it, proves that nothing follows the
    // "not available" line.
    EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
    // Without removed flags the RMS column leaves out terms 0, 1, 2 and 4, but keeps
    // astigmatism 45 (term 3): item 1 has sqrt(7^2 + 9^2 + 3^2 + 4^2) = 12.4.
    EXPECT_NE(p.find("\t12.4\t10.1\t1.2\t"), std::string::npos) << p;

    // Single pass, PSI method with its block and the dark-frame line.
    f = CocFixture();
    f.m.Optics.TestType = 2;
    f.m.Options.Method = 1;
    f.m.Options.RemoveStripes = false;
    f.m.Options.AdaptiveFilter = false;
    f.m.Options.MinContrastRel = 0;
    f.m.Options.SmoothPx = 0;
    // Only the second image gets a step; the first keeps its default, to show how a missing step
    // is printed.
    f.m.Images[1].PsiStepDeg = 90;
    // Clears the file lists but leaves Dark.File set, so the single file dark1.fits must still be
    // named.
    f.m.Dark.Files = {};
    f.phases[1].Valid = true;
    f.phases[1].Error.clear();
    f.phases[1].IsPsi = true;
    f.phases[1].PsiFrames = 3;
    f.phases[1].MethodText = "least squares";
    // A step that was not entered prints as "?" in this list, not as the dash used for missing
    // values elsewhere.
    f.phases[1].StepsGiven = {NAN, 90, 180};
    f.phases[1].StepsEstimated = {0, 91.26, 181.5};
    f.phases[1].AiaConverged = false;
    f.phases[1].StepScale = 1.0123;
    f.phases[1].StepRmsDeg = 0.44;
    f.phases[1].FrameShiftPx = 0.31;
    f.phases[1].FrameShiftFrames = 3;
    p = Build(f);
    EXPECT_EQ(p.find("Focal length"), std::string::npos);
    EXPECT_EQ(p.find("Radius of curvature"), std::string::npos);
    EXPECT_EQ(p.find("Surface PV"), std::string::npos);
    EXPECT_NE(
        p.find(
            "\r\nMethod: phase shifting (PSI) - the used images in the order of the list are one series\r\n"
            "PSI: 3 frames, least squares\r\n"
            "PSI steps entered [deg]: ? 90.0 180.0\r\n"
            "PSI steps estimated (AIA) [deg]: 0.0 91.3 181.5 (not converged)\r\n"
            "Phase shifter: real / entered steps 1.012, residual 0.4 deg RMS\r\n"
            "Largest shift of the pupil between the frames: 0.3 px\r\n"
            "Rim excluded 1.0 %\r\n"),
        std::string::npos)
        << p;
    // Order 4 gives (4 + 1) x (4 + 2) / 2 = 15 modes. Smoothing is 0 here, and the line carries no
    // addition.
    EXPECT_NE(p.find("\r\nZernike fit: radial order 4 (15 modes)\r\n"), std::string::npos);
    EXPECT_NE(p.find("\r\nDark frame: dark1.fits\r\nNoise and contrast: no contrast mask\r\n"),
              std::string::npos);
    // The two numbers after "yes" are the rotation and the PSI step. The first image has no step
    // and shows "?"; without PSI the same column holds a dash, as the last block checks.
    EXPECT_NE(p.find("\r\n1\timg_000.png\tyes\t0.0\t?\t"), std::string::npos);
    EXPECT_NE(p.find("\r\n2\timg_090.png\tyes\t90.0\t90.0\t"), std::string::npos);

    // Frames whose position could not be measured are counted, and a shift needs two of them.
    const std::pair<int, const char*> measured[] = {
        {2,
         "Largest shift of the pupil between the frames: 0.3 px (1 of 3 frames could not be measured)\r\n"},
        {1,
         "Largest shift of the pupil between the frames: not measured (2 of 3 frames could not be "
         "measured)\r\n"},
    };
    // FrameShiftPx stays at 0.31 throughout, so the text depends on the frame count alone: 2 of 3
    // frames still give a shift, while 1 of 3 gives "not measured".
    for (const auto& [frames, line] : measured) {
        f.phases[1].FrameShiftFrames = frames;
        p = Build(f);
        EXPECT_NE(p.find(line), std::string::npos) << p;
    }

    // No per-item results at all, and no wavelength: dashes, never a crash.
    f = CocFixture();
    f.m.Optics.WavelengthNm = NAN;
    f.m.Images[0].Invert = true;
    // Covers the three ways data can be absent: no phase results at all, a wavefront that is
    // present but invalid, and a list of wavefronts shorter than the images.
    f.phases.clear();
    f.wavefronts.resize(1);
    f.wavefronts[0].Valid = false;
    p = Build(f);
    EXPECT_NE(p.find("\r\nWavelength: - nm\r\n"), std::string::npos);
    // The pupil comes from the item itself and is printed without any phase result. Its hole
    // offsets are fractions of the radius: 0.01 x 300 = 3.0 px and -0.02 x 300 = -6.0 px.
    EXPECT_NE(p.find("\r\n1\timg_000.png\tyes\t0.0\t-\tyes\t512.3, 400.5, 300.0 (entered)\t"
                     "0.200 (off the centre 3.0, -6.0 px)\t-\t-\t-\t-\t-\t-\r\n"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("\r\n3\tmirror.wft\tno\t180.0\t-\tno\t-\t-\t-\t-\t-\t-\t-\t-\r\n"), std::string::npos);
    // 23.45 prints as 23.4 because the nearest double lies just below it. Without a wavelength
    // only the lambda fraction and the waves become dashes; the value in nm stays.
    EXPECT_NE(p.find("\r\nWavefront RMS: 23.4 nm (-, - waves)\r\n"), std::string::npos);
    EXPECT_NE(p.find("\r\n2\t0\tDefocus\t1.97\t0.41\t-\t4\tremoved\r\n"), std::string::npos);
}

TEST_F(ReportTest, CalibrationNotAppliedIsListed) {
    TFixture f = CocFixture();
    EXPECT_EQ(Build(f).find("NOT applied"), std::string::npos);
    // The error is stored per image, and the protocol line gives the number of images concerned
    // together with the reason.
    f.m.Images[1].CalibrationError = "the dark frame has a different size (32 x 48, image 64 x 48)";
    const std::string p = Build(f);
    EXPECT_NE(
        p.find("\r\nCalibration frames NOT applied to 1 interferogram(s): the dark frame has a different "
               "size (32 x 48, image 64 x 48)\r\n"),
        std::string::npos)
        << p;
    // The image still holds its error; with calibration switched off there is nothing that could
    // have been applied, so the line must vanish.
    f.m.Dark.Enabled = false;
    EXPECT_EQ(Build(f).find("NOT applied"), std::string::npos);
}

TEST_F(ReportTest, OneInterferogramHasNoAveragingAndNoSigma) {
    TFixture f = CocFixture();
    // ShownCoefSigma stays filled, so the dashes expected in the sigma column follow from the
    // count of 1 and not from missing numbers.
    f.r.UsedCount = 1;
    f.r.RmsStdError = NAN;
    // The Item arrays are cut to one entry together, since they are read in parallel.
    f.r.ItemIndex = {0};
    f.r.ItemUsed = {true};
    f.r.ItemRotationDeg = {0};
    f.r.ItemRms = {22.1};
    f.r.ItemAstig0 = {3.5};
    f.r.ItemAstig45 = {1};
    f.r.StandSeparated = false;
    const std::string p = Build(f);
    EXPECT_EQ(p.find("AVERAGING"), std::string::npos);
    EXPECT_EQ(p.find("Standard error of RMS"), std::string::npos);
    // The Airy radius follows the result lines directly.
    EXPECT_NE(
        p.find("\r\nCorrection (fitted / target conic): 95.0 %\r\nPSF: Airy radius 3.46 PSF pixels\r\n"),
        std::string::npos)
        << p;
    const auto lines = SplitCrLf(p);
    const auto head =
        std::find(lines.begin(), lines.end(), "n\tm\tterm\tcoef [nm]\tsigma [nm]\twaves\tFringe Z\tnote");
    ASSERT_NE(head, lines.end());
    int rows = 0;
    // The table ends at an empty line or at the note in brackets that may follow it. The test for
    // an empty line has to come before the access to the first character.
    for (auto it = head + 1; it != lines.end() && !it->empty() && (*it)[0] != '('; ++it, ++rows) {
        std::vector<std::string> cells;
        std::stringstream ss(*it);
        for (std::string c; std::getline(ss, c, '\t');) cells.push_back(c);
        // Rows of kept terms have seven cells; the eighth, "removed", is present only for removed
        // terms.
        ASSERT_GE(cells.size(), 7u) << *it;
        EXPECT_EQ(cells[4], "-") << *it;
    }
    EXPECT_EQ(rows, 14);  // terms 1..14 of radial order 4, piston not listed
}

TEST_F(ReportTest, CircleModeNoteFollowsObstruction) {
    const std::string note =
        "\r\n(Circle Zernike modes fitted on the annular pupil; on an annulus they are not orthogonal.)\r\n";
    struct Case {
        // The obstruction ratio entered with the optics; a negative one counts as none.
        double entered;
        int n;
        // Radius of the hole cut into the mask. It is independent of the entered ratio, as either
        // of the two alone must bring up the note.
        double hole;
        bool printed;
    };
    // A full disc below 72 cells across still reports the radius of its centre cells.
    for (const Case& c : {Case{0, 64, 0, true}, Case{0, 128, 0, false}, Case{-0.1, 128, 0, false},
                          Case{0, 128, 0.3, true}, Case{0.2, 128, 0, true}}) {
        // In a full disc the innermost cell centres lie at sqrt(2) / n from the middle: 0.022 for
        // 64 cells, which still counts as a hole, and 0.011 for 128, which does not.
        TFixture f = CocFixture();
        f.m.Optics.ObstructionRatio = c.entered;
        f.r.Wavefront.N = c.n;
        f.r.Wavefront.Mask = DiscMask(c.n, c.hole);
        EXPECT_EQ(Build(f).find(note) != std::string::npos, c.printed)
            << c.entered << " " << c.n << " " << c.hole;
    }
}

// The ANSI table's header names the angle its sine terms are counted with, and that angle is
// the model's: a positive Tilt Y coefficient lowers the wavefront at the top of the map (y up),
// which holds for theta = atan2(-y, x), clockwise as shown, and not for the counter-clockwise one.
TEST_F(ReportTest, AnsiTableNamesTheClockwiseAngleItsTermsUse) {
    // Ties the header text to the model: at x = 0, y = 0.5 the clockwise angle is -90 deg, so Tilt
    // Y, 2 r sin(theta), is -1. If the model's sign changed, this would fail before the text is
    // looked at.
    ASSERT_LT(ZernikeValue(1, 0.0, 0.5), 0.0);
    TFixture f = CocFixture();
    f.r.ShownCoefs.assign(15, 0.0);
    f.r.ShownCoefs[1] = 1;
    const std::string p = Build(f);
    EXPECT_NE(p.find("\r\nZERNIKE COEFFICIENTS (n, m: ANSI order, unit RMS (Noll normalisation), m > 0 cos, "
                     "m < 0 sin,\r\nangle clockwise from x, y up (theta = atan2(-y, x)); circle fit; "
                     "wavefront error, all modes) [nm]\r\n"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("\r\n1\t-1\tTilt Y\t1.00\t"), std::string::npos);
    // An annular obstruction changes the description of the modes, but the angle convention must
    // stay the same.
    f.r.AnnularObstruction = 0.3;
    EXPECT_NE(Build(f).find("\r\nangle clockwise from x, y up (theta = atan2(-y, x)); ANNULAR modes "
                            "orthonormal on the pupil with the obstruction 0.300; wavefront error"),
              std::string::npos);
    EXPECT_EQ(Build(f).find("counter-clockwise"), std::string::npos);
}

TEST_F(ReportTest, FringeTableTakesElementFMinusOne) {
    TFixture f = CocFixture();
    f.m.Options.ShowFringe = true;
    // ShownCoefs is in ANSI order and normalised to unit RMS, so the Fringe table has to look up
    // each element by (n, m) and rescale it. Two nonzero terms are enough to show both steps.
    f.r.ShownCoefs.assign(15, 0.0);
    f.r.ShownCoefs[1] = 1;    // Tilt Y: Fringe Z3 = -2 (normalisation 2, sine sign reversed)
    f.r.ShownCoefs[12] = 10;  // spherical: Fringe Z9 = 10 sqrt(5)
    f.r.AnnularObstruction = 0.3;
    const std::string p = Build(f);
    // Tilt Y becomes 1 x -2 = -2.00 nm, or -2 / 632.8 = -0.0032 waves. The rows follow the Fringe
    // numbers, so Tilt X comes before Tilt Y, the reverse of the ANSI order.
    EXPECT_NE(
        p.find("rim; angle counter-clockwise from x, y up; ANNULAR modes (obstruction 0.300), wavefront "
               "error, all modes) [nm]\r\nZ\tn\tm\tterm\tcoef [nm]\twaves\tnote\r\n"
               "1\t0\t0\tPiston\t0.00\t0.0000\tremoved\r\n"
               "2\t1\t1\tTilt X\t0.00\t0.0000\tremoved\r\n"
               "3\t1\t-1\tTilt Y\t-2.00\t-0.0032\tremoved\r\n"),
        std::string::npos)
        << p;
    // 10 x sqrt(5) = 22.36 nm, and 22.36 / 632.8 = 0.0353 waves. Term 12 is not removed, so the
    // row ends without a note.
    EXPECT_NE(p.find("\r\n9\t4\t0\tSpherical aberration\t22.36\t0.0353\r\n"), std::string::npos);
    // Terms up to radial order 4 only: Z17 (4,4) and Z18 (4,-4) are in, Z14 (5,1) is not.
    EXPECT_NE(p.find("\r\n18\t4\t-4\tZ(4,-4)\t"), std::string::npos);
    // Fringe numbers do not rise with the radial order, so missing terms must be skipped one by
    // one; stopping at the first missing one would lose Z17 and Z18.
    EXPECT_EQ(p.find("\r\n14\t5\t1\t"), std::string::npos);
    EXPECT_EQ(p.find("\r\n37\t"), std::string::npos);
    EXPECT_NE(p.find("circle modes.)\r\n\r\nMETHOD\r\n"), std::string::npos);

    // With all 37 Fringe terms present, Z37 is the last row and nothing reads past the end.
    f.r.Wavefront.Terms = 120;
    // 120 terms are radial order 14, which includes (12, 0) at index (12 x 14 + 0) / 2 = 84. It
    // becomes sqrt(13) = 3.61 nm. The flags still have 15 entries, so this row also shows that a
    // term beyond them counts as kept.
    f.r.ShownCoefs.assign(120, 0.0);
    f.r.ShownCoefs[84] = 1;  // (12, 0)
    const std::string q = Build(f);
    EXPECT_NE(q.find("\r\n37\t12\t0\tZ(12,0)\t3.61\t0.0057\r\n"), std::string::npos);
}

TEST_F(ReportTest, ZernikeCsvTables) {
    TFixture f = CocFixture();
    // As in the protocol, one interferogram gives dashes for sigma although the sigmas are filled.
    f.r.UsedCount = 1;
    // Terms limits the table to radial order 2, while the flags and sigmas keep their 15 entries.
    f.r.Wavefront.Terms = 6;
    f.r.ShownCoefs = {1, 1, 0, 0, 2, 0};
    ExportZernikeCsv(Path("a.csv"), f.r, f.m.Optics, false);
    EXPECT_EQ(Slurp(Path("a.csv")),
              "# ANSI Zernike coefficients (unit RMS), wavefront error, lambda 632.8 nm, angle clockwise "
              "from x, y up (theta = atan2(-y, x))\r\n"
              "index;n;m;term;nm;sigma_nm;waves;fringe_Z;removed\r\n"
              "0;0;0;Piston;1.000;-;0.00158;1;yes\r\n"
              "1;1;-1;Tilt Y;1.000;-;0.00158;3;yes\r\n"
              "2;1;1;Tilt X;0.000;-;0.00000;2;yes\r\n"
              "3;2;-2;Astigmatism 45 deg;0.000;-;0.00000;6;yes\r\n"
              "4;2;0;Defocus;2.000;-;0.00316;4;yes\r\n"
              "5;2;2;Astigmatism 0 deg;0.000;-;0.00000;5;yes\r\n");
    // With two interferograms the sigma column must be filled, which the ANSI export further down
    // checks.
    f.r.UsedCount = 2;
    f.r.AnnularObstruction = 0.25;
    // Term 1 is now kept, so the ANSI table must show "no" for Tilt Y.
    f.r.RemovedFlags = {true, false};
    ExportZernikeCsv(Path("f.csv"), f.r, f.m.Optics, true);
    // Defocus is 2 x sqrt(3) = 3.464 nm, or 3.464 / 632.8 = 0.00547 waves. The Fringe table has
    // neither a sigma nor a removed column, so the changed flags do not show here.
    EXPECT_EQ(Slurp(Path("f.csv")),
              "# Fringe / Wyant Zernike coefficients (unnormalised), wavefront error, lambda 632.8 nm, angle "
              "counter-clockwise from x, y up (theta = atan2(y, x)), annular modes (obstruction 0.250)\r\n"
              "Z;n;m;term;nm;waves\r\n"
              "1;0;0;Piston;1.000;0.00158\r\n"
              "2;1;1;Tilt X;0.000;0.00000\r\n"
              "3;1;-1;Tilt Y;-2.000;-0.00316\r\n"
              "4;2;0;Defocus;3.464;0.00547\r\n"
              "5;2;2;Astigmatism 0 deg;0.000;0.00000\r\n"
              "6;2;-2;Astigmatism 45 deg;0.000;0.00000\r\n");
    ExportZernikeCsv(Path("s.csv"), f.r, f.m.Optics, false);
    EXPECT_NE(Slurp(Path("s.csv")).find("\r\n1;1;-1;Tilt Y;1.000;0.113;0.00158;3;no\r\n"), std::string::npos);

    f.r.Valid = false;
    try {
        ExportZernikeCsv(Path("x.csv"), f.r, f.m.Optics, false);
        FAIL() << "no exception";
    } catch (const EVexoError& e) {
        EXPECT_STREQ(e.what(), "No result to export.");
    }
    // The result must be checked before the file is opened, or a refused export would leave an
    // empty file or destroy an existing one.
    EXPECT_FALSE(fs::exists(Path("x.csv")));
}

TEST_F(ReportTest, WftExportEstimatesTheHoleAndKeys) {
    const int n = 128;
    TFixture f = CocFixture();
    f.r.Wavefront.N = n;
    // The map must have the size of the mask; its zeros are enough, since only the header values
    // are examined.
    AllocDoubleImage(f.r.ResidualMap, n, n, 0.0);
    struct Case {
        // The hole cut into the mask; the fields on the next line are the ratio and offsets
        // expected from the file and the tolerance of the ratio.
        double hole, hx, hy;
        double ratio, ox, oy, tol;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0},         // valid centre: no obstruction
        {0.3, 0, 0, 0.3, 0, 0, 0.02},  // central hole
        {0.3, 0.05, 0, 0.3, 0.05, 0, 0.02},
        {0.3, 0, -0.1, 0.3, 0, -0.1, 0.02},  // y up: a hole below the centre
        {0.04, 0, 0, 0, 0, 0, 0},            // too small to count
    };
    // The hole of 0.04 is only 0.04 x 64 = 2.56 cells in radius, which the estimate has to ignore.
    for (const Case& c : cases) {
        f.r.Wavefront.Mask = DiscMask(n, c.hole, c.hx, c.hy);
        ExportWftFile(Path("e.wft"), f.r, f.m.Optics);
        std::string err;
        TVexoWftData d;
        ReadWftFile(err, Path("e.wft"), 0, 0, d);
        ASSERT_EQ(err, "");
        if (c.ratio == 0) {
            EXPECT_EQ(d.ObstructionRatio, 0) << c.hole;
            // Without an obstruction the key is left out altogether, not written as 0.
            EXPECT_EQ(Slurp(Path("e.wft")).find("obstruction"), std::string::npos);
        } else {
            EXPECT_NEAR(d.ObstructionRatio, c.ratio, c.tol) << c.hole;
            EXPECT_NEAR(d.ObsOffsetX, c.ox, 0.01) << c.hx;
            EXPECT_NEAR(d.ObsOffsetY, c.oy, 0.01) << c.hy;
        }
    }
    // A hole that runs out to the rim is filled only up to radius 0.9, its centre stays inside.
    TByteMask m = DiscMask(n, 0.2);
    // The slot is 8 columns wide, from x = -0.055 to 0.055, and joins the central hole to the area
    // outside the disc. An unlimited fill would spread around the mirror through it.
    for (int i = 0; i < n; ++i)
        for (int j = n / 2 - 4; j < n / 2 + 4; ++j)
            if (i > n / 2) m[i][j] = 0;  // a slot from the centre down to the rim
    f.r.Wavefront.Mask = m;
    ExportWftFile(Path("slot.wft"), f.r, f.m.Optics);
    std::string err;
    TVexoWftData d;
    ReadWftFile(err, Path("slot.wft"), 0, 0, d);
    ASSERT_EQ(err, "");
    // The slot pulls the centre of the hole downwards, hence a negative offset with y up.
    EXPECT_LT(d.ObsOffsetY, 0);
    EXPECT_GT(d.ObsOffsetY, -0.9);

    // ROC and the no-null marker follow the test arrangement.
    struct Keys {
        int test;
        bool null;
        const char* roc;
        bool marker;
    };
    // With the fixture's 1200, twice the focal length would equal the radius of 2400 and the two
    // sources could not be told apart. Now 2 x 1100 = 2200 differs from it.
    f.m.Optics.FocalMm = 1100;
    // Only the centre-of-curvature test uses the entered radius, and the marker is missing only
    // there and only without the artificial null.
    for (const Keys& k :
         {Keys{1, false, "ROC 2400.0000000000\r\n", false}, Keys{1, true, "ROC 2400.0000000000\r\n", true},
          Keys{0, false, "ROC 2200.0000000000\r\n", true}, Keys{2, true, "ROC 2200.0000000000\r\n", true}}) {
        f.m.Optics.TestType = k.test;
        f.m.Optics.ArtificialNull = k.null;
        ExportWftFile(Path("k.wft"), f.r, f.m.Optics);
        const std::string t = Slurp(Path("k.wft"));
        EXPECT_NE(t.find(k.roc), std::string::npos) << k.test;
        EXPECT_NE(t.find("DIAM 200.0000000000\r\n"), std::string::npos);
        EXPECT_NE(t.find("Lambda 632.8000000000\r\n"), std::string::npos);
        EXPECT_EQ(t.find("Do Not use null1") != std::string::npos, k.marker) << k.test << k.null;
    }

    for (bool valid : {false, true}) {
        // Works on a copy, as the two passes test different causes: an invalid result, and a valid
        // one whose map is empty.
        TIFResult r = f.r;
        r.Valid = valid;
        if (valid) r.ResidualMap = {};
        try {
            ExportWftFile(Path("n.wft"), r, f.m.Optics);
            // Records the failure without leaving the test, so the second case still runs.
            ADD_FAILURE() << "no exception";
        } catch (const EVexoError& e) {
            EXPECT_STREQ(e.what(), "No result to export.");
        }
    }
}

TEST_F(ReportTest, WftImportFillsWavefront) {
    TDoubleImage map;
    const int n = 80;
    AllocDoubleImage(map, n, n, 0.0);
    TByteMask mask = DiscMask(n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double x = (j + 0.5) / n * 2 - 1, y = 1 - (i + 0.5) / n * 2;
            // Term 4, defocus with unit RMS, scaled to 50 nm: the fit of the import must return 50
            // in Coefs[4] and nothing has to be known about the file's own units.
            if (mask[i][j]) map[i][j] = 50 * std::sqrt(3.0) * (2 * (x * x + y * y) - 1);
        }
    WriteWftFile(Path("in.wft"), map, mask, 500, 150, 3000, 0.2, 0, 0, true);
    std::string err;
    TIFWftData d;
    ImportWftFile(err, Path("in.wft"), 0, 0, d);
    ASSERT_EQ(err, "");
    EXPECT_TRUE(d.Wavefront.Valid);
    EXPECT_EQ(d.Wavefront.N, 80);
    // Order 2 has 3 x 4 / 2 = 6 terms.
    EXPECT_EQ(d.Wavefront.Terms, 6);  // order 0 asks for order 2 here
    ASSERT_EQ(d.Wavefront.Coefs.size(), 6u);
    EXPECT_NEAR(d.Wavefront.Coefs[4], 50, 1e-3);
    EXPECT_EQ(d.Wavefront.Notes, "Imported from in.wft\r\n");
    ImportWftFile(err, Path("in.wft"), 0, 1, d);  // order 1 is raised to 2 as well
    ASSERT_EQ(err, "");
    EXPECT_EQ(d.Wavefront.Terms, 6);
    // The same d is filled again and again, so an import has to replace the earlier contents, not
    // add to them.
    ImportWftFile(err, Path("in.wft"), 0, 0, d);
    EXPECT_TRUE(d.Wavefront.Map.sameShape(80, 80));
    EXPECT_TRUE(d.Wavefront.Mask.sameShape(80, 80));
    EXPECT_FALSE(d.Wavefront.Inverted);
    EXPECT_TRUE(d.Wavefront.NullMap.empty());
    EXPECT_DOUBLE_EQ(d.LambdaNm, 500);
    EXPECT_DOUBLE_EQ(d.DiamMm, 150);
    EXPECT_DOUBLE_EQ(d.RocMm, 3000);
    EXPECT_NEAR(d.ObstructionRatio, 0.2, 1e-9);
    EXPECT_EQ(d.FileWidth, 80);
    EXPECT_EQ(d.FileHeight, 80);

    // A failed read leaves an invalid wavefront and the header values read so far.
    std::ofstream(Path("bad.wft"), std::ios::binary) << "8\r\n8\r\n0\r\n";
    // d still holds the valid wavefront of the previous import; the checks after this call
    // therefore show that a failure clears the flag and the notes.
    ImportWftFile(err, Path("bad.wft"), 0, 8, d);
    EXPECT_EQ(err, "not a .wft file (size)");
    EXPECT_FALSE(d.Wavefront.Valid);
    EXPECT_TRUE(d.Wavefront.Notes.empty());
    // A missing file is reported through the error text, not by an exception as in the exports.
    ImportWftFile(err, Path("none.wft"), 0, 8, d);
    EXPECT_EQ(err, "file not found");
    EXPECT_FALSE(d.Wavefront.Valid);
}

TEST(ReportTexts, ImageOpenFilterIsPassedThrough) {
    EXPECT_EQ(ImageOpenFilter("Images (*.png *.fits)"), "Images (*.png *.fits)");
}
