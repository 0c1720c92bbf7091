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
    // The camera of this set stood still (the structure outside the mirror shows at most 0.1 px);
    // the halo around the mirror changes with the steps, and that is no shift.
    EXPECT_LT(phases[0].FrameShiftPx, 0.3);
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
    EXPECT_EQ(r.ReliabilityNotes.find("shifted"), std::string::npos) << r.ReliabilityNotes;
    // Frames whose surroundings changed are not measured, and the grade says so.
    EXPECT_EQ(r.ReliabilityNotes.find("frames could not be measured") != std::string::npos,
              phases[0].FrameShiftFrames < phases[0].PsiFrames)
        << r.ReliabilityNotes;
    EXPECT_LT(r.PV, 2.0 * r.ZernikePV) << "map PV " << r.PV << " nm, Zernike PV " << r.ZernikePV << " nm";
    RecordProperty("real_psi_terms_rms_nm", FormatFixedInv(rms, 2));
}

// The halo of these frames changes its brightness and shape from step to step, and its parts
// read different "shifts" of up to a pixel or more: no frame is reported moved. A frame that
// did move, by a known whole or fractional number of pixels against the same frame unmoved, is
// found moved by that amount.
TEST(PsiRealSeries, RegistrationReportsOnlyWhatTheCameraDid) {
    if (!fs::is_directory(RealSeriesDir()))
        GTEST_SKIP() << "real photographs not found at " << RealSeriesDir().string();
    TIFImageItems items;
    TIntArray series;
    ASSERT_TRUE(LoadRealSeries(items, series));
    std::vector<const TDoubleImage*> frames;
    for (const TIFImageItem& it : items) frames.push_back(&it.Image);
    const std::vector<TIFFrameOffset> o = MeasureFrameOffsets(frames, ReferenceOutline());
    ASSERT_EQ(o.size(), frames.size());
    for (const TIFFrameOffset& f : o)
        std::cout << "offset " << (f.Valid ? "" : "(not measured) ") << FormatFixedInv(f.DX, 2) << ", "
                  << FormatFixedInv(f.DY, 2) << " px\n";
    EXPECT_LT(LargestFrameShift(o), 0.3);

    // Frame 3 moved by (2, -1) and (-3, 1) whole pixels, and by (1.5, -0.5) as the mean of four
    // whole moves.
    const TDoubleImage& f3 = items[3].Image;
    const int w = f3.width(), h = f3.height();
    auto at = [&](int x, int y) { return f3[std::clamp(y, 0, h - 1)][std::clamp(x, 0, w - 1)]; };
    TDoubleImage whole(w, h), back(w, h), half(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            whole[y][x] = at(x - 2, y + 1);
            back[y][x] = at(x + 3, y - 1);
            half[y][x] = 0.25 * (at(x - 1, y) + at(x - 2, y) + at(x - 1, y + 1) + at(x - 2, y + 1));
        }
    const double moves[][2] = {{2.0, -1.0}, {-3.0, 1.0}, {1.5, -0.5}};
    const std::vector<TIFFrameOffset> om =
        MeasureFrameOffsets({&f3, &whole, &back, &half}, ReferenceOutline());
    ASSERT_EQ(om.size(), 4u);
    ASSERT_TRUE(om[0].Valid);
    for (int m = 0; m < 3; ++m) {
        SCOPED_TRACE(m);
        ASSERT_TRUE(om[m + 1].Valid);
        EXPECT_TRUE(om[m + 1].OnStatic);
        EXPECT_NEAR(om[m + 1].DX - om[0].DX, moves[m][0], 0.2);
        EXPECT_NEAR(om[m + 1].DY - om[0].DY, moves[m][1], 0.2);
        std::cout << "moved frame found at " << FormatFixedInv(om[m + 1].DX, 3) << ", "
                  << FormatFixedInv(om[m + 1].DY, 3) << " px\n";
    }
}
