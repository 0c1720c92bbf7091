// The frame shift of a PSI series: the largest distance between the centres of the frames whose
// registered circle was accepted.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "IFCore.h"
#include "IFCoreTestSupport.h"

using namespace vexo;
using namespace vexo::testsupport;

namespace {

// The rim is measured on brightness, so fringes that cross it pull the measured circle; faint,
// broad fringes keep that error well below a pixel.
TSyntheticFringes Frame(int k) {
    TSyntheticFringes s;
    s.Width = 260;
    s.Height = 250;
    s.CX = 131.3;
    s.CY = 123.6;
    s.R = 100.0;
    s.CarrierX = 1.0;
    s.CarrierY = 0.5;
    s.Contrast = 0.3;
    s.Coefs = TDoubleVector(15, 0.0);
    s.Coefs[5] = -25;
    s.Coefs[12] = 20;
    s.PhaseStepDeg = 90.0 * k;
    s.Seed = 11 + k;
    return s;
}

}  // namespace

TEST(PsiFrameShift, MovedFrameCountsAndOffRadiusFrameDoesNot) {
    TIFOptics optics = DefaultOptics();
    optics.TestType = kTestSinglePass;
    TIFImageItems items;
    TIntArray all;
    for (int k = 0; k < 5; ++k) {
        TSyntheticFringes s = Frame(k);
        if (k == 2) {  // the camera moved for this frame
            s.CX += 2.5;
            s.CY -= 1.0;
        }
        if (k == 3) {  // a circle 15 % too small is no registration of this mirror
            s.R = 85.0;
            s.CX -= 8.0;
        }
        TIFImageItem it = SyntheticItem(s, "/psi/frame" + std::to_string(k) + ".png");
        it.PsiStepDeg = 90.0 * k;
        items.push_back(it);
        all.push_back(k);
    }
    TIFPhaseResult phase;
    TIFWavefront wf;
    EvaluatePsiSeries(items, all, optics, DefaultAnalysisOptions(), phase, wf);
    EXPECT_NEAR(phase.FrameShiftPx, std::hypot(2.5, 1.0), 0.3) << phase.Error;

    // Without the moved frame the accepted frames agree to a fraction of a pixel.
    items[2].Image = RenderFringes(Frame(2));
    EvaluatePsiSeries(items, all, optics, DefaultAnalysisOptions(), phase, wf);
    EXPECT_LT(phase.FrameShiftPx, 0.5) << phase.Error;
}

TEST(PsiFrameShift, StillNearlyNulledSeriesShowsNoShift) {
    // Few fringes of high contrast on a hard-edged disc: in some frames a dark fringe lies along
    // the rim and the brightness measures a circle several pixels too small and off centre.
    TIFImageItems items;
    TIntArray all;
    for (int k = 0; k < 5; ++k) {
        TIFImageItem it;
        it.File = "/psi/still" + std::to_string(k) + ".png";
        it.Image.assign(200, 200, 8 * 257.0);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x) {
                const double dx = (x - 100.0) / 80.0, dy = (100.0 - y) / 80.0, r2 = dx * dx + dy * dy;
                if (r2 > 1.0) continue;
                const double w = 0.8 * (6 * r2 * r2 - 6 * r2 + 1) + 0.3 * dx;
                it.Image[y][x] =
                    257.0 * std::floor(20 + 200 * (0.5 + 0.45 * std::cos(2 * M_PI * w + k * M_PI / 2)));
            }
        it.Loaded = true;
        it.MaxValue = 65535;
        it.PsiStepDeg = 90.0 * k;
        items.push_back(it);
        all.push_back(k);
    }
    TIFPhaseResult phase;
    TIFWavefront wf;
    EvaluatePsiSeries(items, all, DefaultOptics(), DefaultAnalysisOptions(), phase, wf);
    EXPECT_LT(phase.FrameShiftPx, 1.0) << phase.Error;
}
