#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "IFPupil.h"
#include "IFSynth_test_util.h"

using namespace vexo;
using namespace vexo::synth;

namespace {

// One PSI frame: the mirror at (cx, cy) with tilt fringes (by default about one, faint) at the
// given phase step.
TDoubleImage Frame(double cx, double cy, double r, double step, double brightness = 1000,
                   double background = 40, double contrast = 0.3, double period = 150) {
    TSynthInterferogram s;
    s.Width = 220;
    s.Height = 200;
    s.CX = cx;
    s.CY = cy;
    s.R = r;
    s.PeriodPx = period;
    s.Contrast = contrast;
    s.PhaseOffsetRad = step;
    s.Brightness = brightness;
    s.Background = background;
    s.NoiseSigma = 2;
    return RenderInterferogram(s);
}

TIFPupilInfo Outline(double cx, double cy, double r) {
    TIFPupilInfo p;
    p.Valid = true;
    p.CX = cx;
    p.CY = cy;
    p.R = r;
    p.Obstruction = 0.0;
    return p;
}

}  // namespace

// Frames moved by a few pixels are measured where they are, to a fraction of a pixel.
TEST(FrameRegistration, ShiftedFramesAreFound) {
    const TIFPupilInfo series = Outline(108.3, 99.6, 70.0);
    const double shifts[][2] = {{0, 0}, {2.6, -1.4}, {-3.2, 2.1}, {0.4, 3.7}};
    for (double contrast : {0.0, 0.3}) {
        const double tol = contrast > 0 ? 0.2 : 0.05;
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            const double cx = series.CX + shifts[k][0], cy = series.CY + shifts[k][1];
            const TIFPupilInfo p =
                RegisterFramePupil(Frame(cx, cy, 70.0, 1.7 * k, 1000, 40, contrast), series);
            ASSERT_TRUE(p.Valid);
            EXPECT_NEAR(p.CX, cx, tol);
            EXPECT_NEAR(p.CY, cy, tol);
            EXPECT_NEAR(p.R, 70.0, tol);
        }
    }
}

// Strong fringes that meet the rim at another phase in every frame: frames that stood still
// are registered where they are, so a still series shows no shift.
TEST(FrameRegistration, StrongFringesDoNotMoveTheCircle) {
    const TIFPupilInfo series = Outline(108.3, 99.6, 70.0);
    const double cx = 109.1, cy = 98.7;
    double lo = 1e9, hi = -1e9;
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const TIFPupilInfo p =
            RegisterFramePupil(Frame(cx, cy, 70.0, k * 3.14159265358979 / 2, 1000, 40, 0.8, 25), series);
        ASSERT_TRUE(p.Valid);
        EXPECT_NEAR(p.CX, cx, 0.4);
        EXPECT_NEAR(p.CY, cy, 0.4);
        EXPECT_NEAR(p.R, 70.0, 0.4);
        lo = std::min(lo, p.CX);
        hi = std::max(hi, p.CX);
    }
    EXPECT_LT(hi - lo, 0.6);
}

TEST(FrameRegistration, KeepsTheOutlinesOtherFields) {
    TIFPupilInfo series = Outline(108.3, 99.6, 70.0);
    series.Obstruction = 0.2;
    series.ObsDX = 0.01;
    series.ObsDY = -0.02;
    series.Manual = true;
    TSynthInterferogram s;
    s.Width = 220;
    s.Height = 200;
    s.CX = 109.5;
    s.CY = 99.0;
    s.R = 70;
    s.Obstruction = 0.2;
    s.PeriodPx = 150;
    s.Contrast = 0.3;
    const TIFPupilInfo p = RegisterFramePupil(RenderInterferogram(s), series);
    ASSERT_TRUE(p.Valid);
    EXPECT_NEAR(p.CX, 109.5, 0.2);
    EXPECT_NEAR(p.CY, 99.0, 0.2);
    EXPECT_EQ(p.Obstruction, 0.2);
    EXPECT_EQ(p.ObsDX, 0.01);
    EXPECT_EQ(p.ObsDY, -0.02);
    EXPECT_TRUE(p.Manual);
}

// No registration: an invalid outline, a faint rim (even though the circle moved), a frame
// without a rim, and outlines that are not numbers.
TEST(FrameRegistration, InvalidCases) {
    const TIFPupilInfo series = Outline(108.3, 99.6, 70.0);
    TIFPupilInfo invalid = series;
    invalid.Valid = false;
    const TDoubleImage frame = Frame(110, 98, 70, 0);
    TIFPupilInfo p = RegisterFramePupil(frame, invalid);
    EXPECT_FALSE(p.Valid);
    EXPECT_EQ(p.CX, 0.0);
    EXPECT_EQ(p.R, 0.0);

    // Rim step about 5 % of the inner brightness.
    p = RegisterFramePupil(Frame(110, 98, 70, 0, 1000, 950), series);
    EXPECT_FALSE(p.Valid);
    EXPECT_NEAR(p.CX, 110, 0.5);  // measured, but not trusted

    p = RegisterFramePupil(TDoubleImage(220, 200, 500.0), series);
    EXPECT_FALSE(p.Valid);

    TIFPupilInfo nan = series;
    nan.CX = std::nan("");
    EXPECT_FALSE(RegisterFramePupil(frame, nan).Valid);
    EXPECT_FALSE(RegisterFramePupil(TDoubleImage(), series).Valid);
}
