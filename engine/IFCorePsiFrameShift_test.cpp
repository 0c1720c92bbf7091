// The frame shift of a PSI series: the largest distance between the positions of the frames,
// measured on what the fringes do not move (the structure around the mirror, or the lit area
// of the mirror on a black background).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "IFCore.h"
#include "IFCoreTestSupport.h"
#include "IFSynth_test_util.h"

using namespace vexo;
using namespace vexo::testsupport;

namespace {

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

// A paraboloid at its centre of curvature without the artificial null: dozens of strong
// fringes, each frame meeting the rim at another phase. N frames, steps of 360 / N degrees.
TSyntheticFringes NulledFrame(int k, int n) {
    TSyntheticFringes s;
    s.Width = 350;
    s.Height = 340;
    s.CX = 163.4;
    s.CY = 158.7;
    s.R = 140.0;
    s.CarrierX = 3.0;
    s.CarrierY = -2.0;
    s.Contrast = 0.85;
    s.Coefs = TDoubleVector(15, 0.0);
    s.Coefs[7] = 30;
    s.NullConic = -1.0;
    s.NullRocMm = 1215.0;
    s.NullDiameterMm = 152.2;
    s.WavelengthNm = 654.0;
    s.PhaseStepDeg = 360.0 * k / n;
    s.Seed = 31 + k;
    return s;
}

TIFImageItems NulledSeries(int n, int movedFrame, double dx, double dy) {
    TIFImageItems items;
    for (int k = 0; k < n; ++k) {
        TSyntheticFringes s = NulledFrame(k, n);
        if (k == movedFrame) {
            s.CX += dx;
            s.CY += dy;
        }
        TIFImageItem it = SyntheticItem(s, "/psi/null" + std::to_string(k) + ".png");
        it.PsiStepDeg = s.PhaseStepDeg;
        items.push_back(it);
    }
    return items;
}

TIntArray All(const TIFImageItems& items) {
    TIntArray all;
    for (int k = 0; k < static_cast<int>(items.size()); ++k) all.push_back(k);
    return all;
}

// The series' frame shift; Unmeasured is how many frames must be left unmeasured (in these
// series every other frame moves with its whole scene and is measured).
double SeriesShift(TIFImageItems& items, const TIFOptics& optics, int unmeasured = 0) {
    TIFPhaseResult phase;
    TIFWavefront wf;
    EvaluatePsiSeries(items, All(items), optics, DefaultAnalysisOptions(), phase, wf);
    EXPECT_EQ(phase.Error, "");
    EXPECT_EQ(phase.PsiFrames - phase.FrameShiftFrames, unmeasured);
    return phase.FrameShiftPx;
}

TIFOptics SinglePass() {
    TIFOptics optics = DefaultOptics();
    optics.TestType = kTestSinglePass;
    return optics;
}

}  // namespace

TEST(PsiFrameShift, MovedFrameCountsAndOffRadiusFrameDoesNot) {
    TIFImageItems items;
    for (int k = 0; k < 5; ++k) {
        TSyntheticFringes s = Frame(k);
        if (k == 2) {  // the camera moved for this frame
            s.CX += 2.5;
            s.CY -= 1.0;
        }
        if (k == 3) {  // a disc 15 % too small is no picture of this mirror
            s.R = 85.0;
            s.CX -= 8.0;
        }
        TIFImageItem it = SyntheticItem(s, "/psi/frame" + std::to_string(k) + ".png");
        it.PsiStepDeg = 90.0 * k;
        items.push_back(it);
    }
    EXPECT_NEAR(SeriesShift(items, SinglePass(), 1), std::hypot(2.5, 1.0), 0.2);

    // Without the moved frame the frames agree to a small fraction of a pixel.
    items[2].Image = RenderFringes(Frame(2));
    EXPECT_LT(SeriesShift(items, SinglePass(), 1), 0.3);
}

TEST(PsiFrameShift, StillNearlyNulledSeriesShowsNoShift) {
    // Few fringes of high contrast on a hard-edged disc: in some frames a dark fringe lies along
    // the rim, which made the brightness measure a circle several pixels too small and off
    // centre.
    TIFImageItems items;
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
    }
    EXPECT_LT(SeriesShift(items, DefaultOptics()), 0.3);
}

// Still series of 5 and 12 frames with dozens of strong fringes (the artificial null left in
// the picture) report no shift; a frame moved by 1 to 3 pixels is found to 0.2 pixels.
TEST(PsiFrameShift, StrongFringesOnABlackBackground) {
    for (int n : {5, 12}) {
        SCOPED_TRACE(n);
        TIFImageItems items = NulledSeries(n, -1, 0.0, 0.0);
        EXPECT_LT(SeriesShift(items, SinglePass()), 0.3);
    }
    const double moves[][2] = {{1.0, 0.0}, {-1.4, 1.7}, {0.6, -2.9}};
    for (const auto& m : moves) {
        SCOPED_TRACE(m[0]);
        TIFImageItems items = NulledSeries(12, 7, m[0], m[1]);
        EXPECT_NEAR(SeriesShift(items, SinglePass()), std::hypot(m[0], m[1]), 0.2);
    }
}

// Inside a bright fringe-less halo the mirror's rim hardly shows in a frame; the halo's own
// edge registers the frames, still or moved.
TEST(PsiFrameShift, BrightHaloRegistersTheFrames) {
    TIFImageItems items;
    for (int k = 0; k < 5; ++k) items.push_back(HaloPsiFrame(k, 0.0, 0.0));
    EXPECT_LT(SeriesShift(items, SinglePass()), 0.3);
    items[3] = HaloPsiFrame(3, 2.2, -0.9);
    EXPECT_NEAR(SeriesShift(items, SinglePass()), std::hypot(2.2, 0.9), 0.2);
}
