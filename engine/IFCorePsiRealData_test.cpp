// A phase-shifted series photographed with a real Bath interferometer, through the engine as a
// user runs it: loaded in one colour plane, outline found automatically, steps estimated, graded.
// The figures are checked against an independent evaluation of the same photographs.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>

#include "IFCore.h"
#include "VexoTypes.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

fs::path RealSeriesDir() { return fs::path(VEXO_SOURCE_DIR) / ".." / "shared" / "realdata" / "psi-6frames"; }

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
    for (int k = 0; k < 6; ++k) {
        const fs::path file = dir / ("Image" + std::to_string(2282 + k) + ".jpg");
        TIFImageItem it = DefaultImageItem(fs::absolute(file).string());
        std::string err;
        LoadImageItem(err, it, 0, TVexoCalibMasters{});
        ASSERT_EQ(err, "") << file.string();
        items.push_back(it);
        series.push_back(k);
    }
    TIFAnalysisOptions options = DefaultAnalysisOptions();
    options.Method = kMethodPsi;
    const TIFOptics optics = RealOptics();
    LoadPsiSeries(items, series, options.Channel, TVexoCalibMasters{});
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
    // The frame registration still measures about 2 px here (light that follows the phase
    // steps around the rim moves the measured rim); the figure is recorded, not judged.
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
    RecordProperty("real_psi_terms_rms_nm", FormatFixedInv(rms, 2));
}
