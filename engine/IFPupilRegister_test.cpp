#include "IFPupilRegister.h"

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

namespace {

// A frame of a series for the offsets: the mirror (R 100) moved by (dx, dy), strong fringes at
// the given step, optionally inside a bright fringe-less halo ring out to HaloOuter radii.
TDoubleImage SeriesFrame(double dx, double dy, double step, bool halo, double contrast = 0.8,
                         double haloOuter = 1.3) {
    TSynthInterferogram s;
    s.Width = 300;
    s.Height = 280;
    s.CX = 150.3 + dx;
    s.CY = 139.6 + dy;
    s.R = 100;
    s.PeriodPx = 25;
    s.Contrast = contrast;
    s.PhaseOffsetRad = step;
    s.Brightness = 1000;
    s.Background = 40;
    s.NoiseSigma = 3;
    s.Seed = 10 + static_cast<std::uint64_t>(10 * step);
    if (halo) {
        s.HaloOuter = haloOuter;
        s.HaloLevel = 1300;
    }
    return RenderInterferogram(s);
}

}  // namespace

// Still and moved frames on a black background (measured on the lit area) and inside a bright
// halo (measured on the halo's structure): offsets to a small fraction of a pixel, whatever
// the fringes do at the rim.
TEST(FrameOffsets, StillAndMovedFrames) {
    const double moves[][2] = {{0, 0}, {2.6, -1.4}, {-1.2, 2.1}, {0.4, 2.7}, {1.5, 0.5}};
    for (const bool halo : {false, true}) {
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(std::string(halo ? "halo" : "black") + (moved ? " moved" : " still"));
            std::vector<TDoubleImage> frames;
            for (int k = 0; k < 5; ++k)
                frames.push_back(
                    SeriesFrame(moved ? moves[k][0] : 0.0, moved ? moves[k][1] : 0.0, k * 1.5708, halo));
            const std::vector<TIFFrameOffset> o = MeasureFrameOffsets(
                {&frames[0], &frames[1], &frames[2], &frames[3], &frames[4]}, Outline(150.3, 139.6, 100));
            ASSERT_EQ(o.size(), 5u);
            for (int k = 0; k < 5; ++k) {
                SCOPED_TRACE(k);
                ASSERT_TRUE(o[k].Valid);
                EXPECT_EQ(o[k].OnStatic, halo);
                EXPECT_NEAR(o[k].DX, moved ? moves[k][0] : 0.0, 0.1);
                EXPECT_NEAR(o[k].DY, moved ? moves[k][1] : 0.0, 0.1);
            }
            EXPECT_NEAR(LargestFrameShift(o), moved ? std::hypot(-1.2 - 2.6, 2.1 + 1.4) : 0.0, 0.1);
        }
    }
}

// A halo that changes its size with the steps (a light source that moves) while camera and
// mirror stand still: the halo's parts move apart, not together, and the frame is not
// reported moved, neither on the halo nor on the lit area. The same change in frames whose
// whole scene moved is not reported either; an unchanged frame in the same series is measured.
TEST(FrameOffsets, HaloThatChangesShapeIsNoShift) {
    const double outer[] = {1.3, 1.3, 1.304, 1.297};
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "still");
        std::vector<TDoubleImage> frames;
        for (int k = 0; k < 4; ++k)
            frames.push_back(SeriesFrame(moved && k > 0 ? 1.5 : 0.0, moved && k > 0 ? -0.5 : 0.0, k * 1.5708,
                                         true, 0.8, outer[k]));
        const std::vector<TIFFrameOffset> o =
            MeasureFrameOffsets({&frames[0], &frames[1], &frames[2], &frames[3]}, Outline(150.3, 139.6, 100));
        ASSERT_EQ(o.size(), 4u);
        EXPECT_TRUE(o[0].Valid);
        ASSERT_TRUE(o[1].Valid);
        EXPECT_NEAR(o[1].DX, moved ? 1.5 : 0.0, 0.1);
        EXPECT_NEAR(o[1].DY, moved ? -0.5 : 0.0, 0.1);
        EXPECT_FALSE(o[2].Valid);
        EXPECT_FALSE(o[3].Valid);
        EXPECT_NEAR(LargestFrameShift(o), moved ? std::hypot(1.5, 0.5) : 0.0, 0.1);
    }
}

// A mirror of 400 px radius is registered on frames binned by 2; the offsets come in camera
// pixels.
TEST(FrameOffsets, LargeMirrorIsBinned) {
    const double moves[][2] = {{0, 0}, {2.6, -1.4}, {-1.3, 2.2}};
    for (const bool halo : {false, true}) {
        SCOPED_TRACE(halo ? "halo" : "black");
        std::vector<TDoubleImage> frames;
        for (int k = 0; k < 3; ++k) {
            TSynthInterferogram s;
            s.Width = 1200;
            s.Height = 1120;
            s.CX = 601.3 + moves[k][0];
            s.CY = 558.6 + moves[k][1];
            s.R = 400;
            s.PeriodPx = 40;
            s.Contrast = 0.8;
            s.PhaseOffsetRad = 2.1 * k;
            s.Background = 40;
            s.NoiseSigma = 3;
            s.Seed = 70 + k;
            s.Supersample = 2;
            if (halo) {
                s.HaloOuter = 1.3;
                s.HaloLevel = 1300;
            }
            frames.push_back(RenderInterferogram(s));
        }
        const std::vector<TIFFrameOffset> o =
            MeasureFrameOffsets({&frames[0], &frames[1], &frames[2]}, Outline(601.3, 558.6, 400));
        ASSERT_EQ(o.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            ASSERT_TRUE(o[k].Valid);
            EXPECT_EQ(o[k].OnStatic, halo);
            EXPECT_NEAR(o[k].DX, moves[k][0], 0.15);
            EXPECT_NEAR(o[k].DY, moves[k][1], 0.15);
        }
    }
}

// Nothing to measure: no outline, frames of different sizes, dark fringes that reach the
// background (the lit area follows them), a frame without any structure.
TEST(FrameOffsets, WhatCannotBeMeasured) {
    const TDoubleImage a = SeriesFrame(0, 0, 0, false), b = SeriesFrame(0, 0, 1.5708, false);
    TIFPupilInfo invalid = Outline(150.3, 139.6, 100);
    invalid.Valid = false;
    EXPECT_TRUE(MeasureFrameOffsets({&a, &b}, invalid).empty());
    const TDoubleImage small(200, 200, 40.0);
    EXPECT_TRUE(MeasureFrameOffsets({&a, &small}, Outline(150.3, 139.6, 100)).empty());

    const TDoubleImage c = SeriesFrame(0, 0, 0, false, 1.0), d = SeriesFrame(1.0, 0, 1.5708, false, 1.0);
    std::vector<TIFFrameOffset> o = MeasureFrameOffsets({&c, &d}, Outline(150.3, 139.6, 100));
    ASSERT_EQ(o.size(), 2u);
    EXPECT_FALSE(o[0].Valid);
    EXPECT_FALSE(o[1].Valid);
    EXPECT_EQ(LargestFrameShift(o), 0.0);

    // A frame without structure and a frame of blank (not-a-number) pixels are left out, the
    // others are measured.
    const TDoubleImage flat(300, 280, 500.0), blank(300, 280, std::nan(""));
    o = MeasureFrameOffsets({&a, &flat, &b, &blank}, Outline(150.3, 139.6, 100));
    ASSERT_EQ(o.size(), 4u);
    EXPECT_TRUE(o[0].Valid);
    EXPECT_FALSE(o[1].Valid);
    EXPECT_TRUE(o[2].Valid);
    EXPECT_FALSE(o[3].Valid);
}
