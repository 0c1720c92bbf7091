// A phase-shifted series photographed with a real Bath interferometer, through the engine as a
// user runs it: loaded in one colour plane, outline found automatically, steps estimated, graded.
// The figures are checked against an independent evaluation of the same photographs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "IFCore.h"
#include "IFPsi.h"
#include "IFPupil.h"
#include "IFPupilRegister.h"
#include "VexoTypes.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

fs::path RealSeriesDir() { return fs::path(VEXO_SOURCE_DIR) / ".." / "shared" / "realdata" / "psi-6frames"; }

// The six frames loaded as the user loads them (channel automatic, one plane for the series).
bool LoadRealSeries(TIFImageItems& items, TIntArray& series) {
    const fs::path dir = RealSeriesDir();
    for (int k = 0; k < 6; ++k) {
        const fs::path file = dir / ("Image" + std::to_string(2282 + k) + ".jpg");
        TIFImageItem it = DefaultImageItem(fs::absolute(file).string());
        std::string err;
        LoadImageItem(err, it, 0, TVexoCalibMasters{});
        EXPECT_EQ(err, "") << file.string();
        if (!err.empty()) return false;
        items.push_back(it);
        series.push_back(k);
    }
    LoadPsiSeries(items, series, DefaultAnalysisOptions().Channel, TVexoCalibMasters{});
    return true;
}

TIFPupilInfo ReferenceOutline() {
    TIFPupilInfo p;
    p.Valid = true;
    p.CX = 394.2;
    p.CY = 301.3;
    p.R = 284.5;
    return p;
}

// RMS residual of the per-pixel sinusoid fit (steps estimated) over the mirror, with frame k
// sampled at its position moved by Scale times its offset, rounded to whole pixels (no
// interpolation smooths the noise).
double PsiResidualRms(const std::vector<const TDoubleImage*>& frames, const std::vector<TIFFrameOffset>& o,
                      double scale) {
    const TIFPupilInfo p = ReferenceOutline();
    const std::size_t n = frames.size();
    std::vector<TDoubleVector> samples(n), sub(n);
    for (std::size_t k = 0; k < n; ++k) {
        const int ox = static_cast<int>(std::nearbyint(scale * o[k].DX)),
                  oy = static_cast<int>(std::nearbyint(scale * o[k].DY));
        const TDoubleImage& f = *frames[k];
        for (int y = 0; y < f.height(); ++y)
            for (int x = 0; x < f.width(); ++x) {
                if (std::hypot(x - p.CX, y - p.CY) > 0.97 * p.R) continue;
                samples[k].push_back(
                    f[std::clamp(y + oy, 0, f.height() - 1)][std::clamp(x + ox, 0, f.width() - 1)]);
            }
        for (std::size_t i = 0; i < samples[k].size(); i += 4) sub[k].push_back(samples[k][i]);
    }
    TDoubleVector steps(n);
    for (std::size_t k = 0; k < n; ++k) steps[k] = 1.3 * k;
    int iterations = 0;
    T3x3Matrix inv{};
    if (!EstimatePsiSteps(sub, steps, iterations) || !InverseNormalMatrix(steps, inv)) return 1e9;
    double ss = 0.0;
    for (std::size_t i = 0; i < samples[0].size(); ++i) {
        double a0 = 0.0, a1 = 0.0, a2 = 0.0;
        FitPixelSinusoid(samples, static_cast<int>(i), steps, inv, a0, a1, a2);
        for (std::size_t k = 0; k < n; ++k) {
            const double r = samples[k][i] - a0 - a1 * std::cos(steps[k]) - a2 * std::sin(steps[k]);
            ss += r * r;
        }
    }
    return std::sqrt(ss / (n * samples[0].size()));
}

TIFOptics RealOptics() {
    TIFOptics o = DefaultOptics();
    o.WavelengthNm = 654.0;
    o.DiameterMm = 152.2;
    o.RocMm = 1215.0;
    o.FocalMm = 1215.0 / 2.0;
    o.ConicTarget = -1.0;
    o.TestType = kTestCentreOfCurvature;
    o.ArtificialNull = true;
    // The reference figures are without the Bath astigmatism correction (with it, term 5 moves
    // by the geometric 32.3 nm).
    o.BathCorrection = false;
    o.BeamSepMm = 14.0;
    o.BeamAngleDeg = 0.0;
    return o;
}

}  // namespace

TEST(PsiRealSeries, AutomaticOutlineRegistrationAndTermsAgreeWithTheReference) {
    const fs::path dir = RealSeriesDir();
    if (!fs::is_directory(dir)) GTEST_SKIP() << "real photographs not found at " << dir.string();
    TIFImageItems items;
    TIntArray series;
    ASSERT_TRUE(LoadRealSeries(items, series));
    TIFAnalysisOptions options = DefaultAnalysisOptions();
    options.Method = kMethodPsi;
    const TIFOptics optics = RealOptics();
    for (const TIFImageItem& it : items) EXPECT_EQ(it.ChannelUsed, items[0].ChannelUsed) << it.File;

    std::vector<TIFPhaseResult> phases(items.size());
    std::vector<TIFWavefront> wfs(items.size());
    ASSERT_TRUE(EvaluatePsiSeries(items, series, optics, options, phases[0], wfs[0])) << phases[0].Error;
    const TIFPupilInfo& p = items[0].Pupil;
    std::cout << "outline " << FormatFixedInv(p.CX, 2) << ", " << FormatFixedInv(p.CY, 2) << " / "
              << FormatFixedInv(p.R, 2) << " px, shift " << FormatFixedInv(phases[0].FrameShiftPx, 3)
              << " px, " << phases[0].MethodText << "\n";
    EXPECT_FALSE(p.Manual);
    EXPECT_LT(std::hypot(p.CX - 394.2, p.CY - 301.3), 1.5);
    EXPECT_NEAR(p.R, 284.5, 1.5);
    // The frames of this set did move, by up to about 1.5 px (the halo's structure and the
    // mirror's own fit agree on it, see below): a LIMITED grade for it, never "camera or optics
    // moved".
    EXPECT_GT(phases[0].FrameShiftPx, 1.0);
    EXPECT_LT(phases[0].FrameShiftPx, 2.0);
    RecordProperty("real_psi_frame_shift_px", FormatFixedInv(phases[0].FrameShiftPx, 2));
    EXPECT_EQ(phases[0].OutlineCheck, "");

    TIFResult r;
    EvaluateMeasurement(r, items, phases, wfs, optics, options);
    ASSERT_TRUE(r.Valid);
    const int terms[] = {3, 5, 7, 8, 12};
    const double reference[] = {9.8, -19.4, 33.6, -23.1, -55.0};
    double ss = 0.0;
    for (int i = 0; i < 5; ++i) {
        const double c = r.Wavefront.Coefs[terms[i]];
        std::cout << "term " << terms[i] << ": " << FormatFixedInv(c, 2) << " nm (reference "
                  << FormatFixedInv(reference[i], 1) << ")\n";
        ss += (c - reference[i]) * (c - reference[i]);
    }
    const double rms = std::sqrt(ss / 5);
    std::cout << "terms vs reference " << FormatFixedInv(rms, 2) << " nm RMS; Zernike RMS "
              << FormatFixedInv(r.ZernikeRMS, 1) << " nm; grade " << ReliabilityName(r.Reliability) << "\n"
              << r.ReliabilityNotes;
    EXPECT_LT(rms, 2.0);
    EXPECT_EQ(r.ReliabilityNotes.find("outline"), std::string::npos) << r.ReliabilityNotes;
    // One pupil: no speck at the rim unwrapped on its own.
    EXPECT_EQ(phases[0].Regions, 1);
    EXPECT_EQ(r.ReliabilityNotes.find("regions"), std::string::npos) << r.ReliabilityNotes;
    EXPECT_EQ(r.ReliabilityNotes.find("camera or optics moved"), std::string::npos) << r.ReliabilityNotes;
    EXPECT_LT(r.PV, 2.0 * r.ZernikePV) << "map PV " << r.PV << " nm, Zernike PV " << r.ZernikePV << " nm";
    RecordProperty("real_psi_terms_rms_nm", FormatFixedInv(rms, 2));
}

// The offsets the registration measures on the real frames are the frames' own: sampling each
// frame at its measured offset fits the series' sinusoid better than leaving the frames as they
// are, and much better than the opposite offsets. A frame moved by a known whole or fractional
// number of pixels is found moved by that amount.
TEST(PsiRealSeries, RegistrationFindsTheFramesOwnOffsets) {
    if (!fs::is_directory(RealSeriesDir()))
        GTEST_SKIP() << "real photographs not found at " << RealSeriesDir().string();
    TIFImageItems items;
    TIntArray series;
    ASSERT_TRUE(LoadRealSeries(items, series));
    std::vector<const TDoubleImage*> frames;
    for (const TIFImageItem& it : items) frames.push_back(&it.Image);
    const std::vector<TIFFrameOffset> o = MeasureFrameOffsets(frames, ReferenceOutline());
    ASSERT_EQ(o.size(), frames.size());
    for (const TIFFrameOffset& f : o) {
        EXPECT_TRUE(f.Valid);
        EXPECT_TRUE(f.OnStatic);  // the halo carries the structure
        std::cout << "offset " << FormatFixedInv(f.DX, 2) << ", " << FormatFixedInv(f.DY, 2) << " px\n";
    }
    const double still = PsiResidualRms(frames, o, 0.0), registered = PsiResidualRms(frames, o, 1.0),
                 opposite = PsiResidualRms(frames, o, -1.0);
    std::cout << "sinusoid residual: frames as they are " << FormatFixedInv(still, 2) << ", at the offsets "
              << FormatFixedInv(registered, 2) << ", at the opposite offsets " << FormatFixedInv(opposite, 2)
              << "\n";
    EXPECT_LT(registered, 0.95 * still);
    EXPECT_LT(still, 0.95 * opposite);

    // Frame 3 moved by (2, -1) whole pixels, and by (1.5, -0.5) as the mean of four whole moves.
    const TDoubleImage& f3 = items[3].Image;
    const int w = f3.width(), h = f3.height();
    auto at = [&](int x, int y) { return f3[std::clamp(y, 0, h - 1)][std::clamp(x, 0, w - 1)]; };
    TDoubleImage whole(w, h), half(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            whole[y][x] = at(x - 2, y + 1);
            half[y][x] = 0.25 * (at(x - 1, y) + at(x - 2, y) + at(x - 1, y + 1) + at(x - 2, y + 1));
        }
    const double moves[][2] = {{2.0, -1.0}, {1.5, -0.5}};
    const TDoubleImage* moved[] = {&whole, &half};
    for (int m = 0; m < 2; ++m) {
        SCOPED_TRACE(m);
        std::vector<const TDoubleImage*> f = frames;
        f[3] = moved[m];
        const std::vector<TIFFrameOffset> om = MeasureFrameOffsets(f, ReferenceOutline());
        ASSERT_EQ(om.size(), f.size());
        ASSERT_TRUE(om[3].Valid);
        EXPECT_NEAR(om[3].DX - o[3].DX, moves[m][0], 0.2);
        EXPECT_NEAR(om[3].DY - o[3].DY, moves[m][1], 0.2);
    }
}
