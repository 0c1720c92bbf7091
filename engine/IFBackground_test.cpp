#include "IFBackground.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "VexoParallel.h"

using namespace vexo;

namespace {

TIFPupilInfo Pupil(double cx, double cy, double r) {
    TIFPupilInfo p;
    p.Valid = true;
    p.CX = cx;
    p.CY = cy;
    p.R = r;
    return p;
}

// Background with noise, a bright pupil with fringes, and a column offset per column.
TDoubleImage Frame(int w, int h, const TIFPupilInfo& p, double (*colOffset)(int, int), unsigned seed = 5) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 2.0);
    TDoubleImage img(w, h, 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - p.CX, y - p.CY);
            double v = 100 + 0.02 * x + 0.01 * y;  // a gentle brightness tilt
            if (d <= p.R) v += 1000 + 800 * std::cos(0.4 * x);
            img[y][x] = v + g(rng) + colOffset(x, y);
        }
    return img;
}

// RMS over the background of the difference between neighbouring columns' medians.
double EvenOddAmplitude(const TDoubleImage& img, const TIFPupilInfo& p) {
    double s = 0;
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x + 1 < img.width(); x += 2) {
            if (std::hypot(x - p.CX, y - p.CY) < 1.2 * p.R || !std::isfinite(img[y][x] - img[y][x + 1]))
                continue;
            s += img[y][x] - img[y][x + 1];
            ++n;
        }
    return s / n / 2;  // half the even-odd difference: the offset's amplitude
}

}  // namespace

TEST(Stripes, EvenOddColumnOffsetIsRemovedNotInverted) {
    const TIFPupilInfo p = Pupil(200, 150, 80);
    auto evenOdd = [](int x, int) { return x % 2 == 0 ? 6.0 : -6.0; };
    TDoubleImage img = Frame(400, 300, p, evenOdd);
    ASSERT_NEAR(EvenOddAmplitude(img, p), 6.0, 0.3);
    double colRms = -1, rowRms = -1;
    ASSERT_TRUE(RemoveBackgroundStripes(img, p, colRms, rowRms));
    EXPECT_GT(colRms, 4.0);
    EXPECT_EQ(rowRms, 0.0);
    const double left = EvenOddAmplitude(img, p);
    EXPECT_LT(std::fabs(left), 1.0) << "stripes left at " << left << " (a median window would give -6)";
}

TEST(Stripes, UnmeasurableOrInconsistentStripesStay) {
    auto evenOdd = [](int x, int) { return x % 2 == 0 ? 6.0 : -6.0; };
    auto none = [](int, int) { return 0.0; };
    auto oneSide = [](int x, int y) { return y < 150 ? (x % 2 == 0 ? 6.0 : -6.0) : 0.0; };
    struct Case {
        const char* name;
        TIFPupilInfo pupil;
        double (*offset)(int, int);
    } cases[] = {
        {"invalid pupil", TIFPupilInfo{}, +evenOdd},
        {"pupil covering the frame", Pupil(200, 150, 400), +evenOdd},
        {"no stripes", Pupil(200, 150, 80), +none},
        {"stripes above the pupil only", Pupil(200, 150, 80), +oneSide},
    };
    for (const auto& c : cases) {
        TDoubleImage img = Frame(400, 300, c.pupil.Valid ? c.pupil : Pupil(200, 150, 80), c.offset);
        const TDoubleImage before = img;
        double colRms = -1, rowRms = -1;
        EXPECT_FALSE(RemoveBackgroundStripes(img, c.pupil, colRms, rowRms)) << c.name;
        EXPECT_EQ(colRms, 0.0) << c.name;
        EXPECT_EQ(rowRms, 0.0) << c.name;
        EXPECT_TRUE(img == before) << c.name;
    }
}

TEST(Stripes, NoiseAndProfileFigures) {
    const TIFPupilInfo p = Pupil(200, 150, 80);
    auto none = [](int, int) { return 0.0; };
    TDoubleImage img = Frame(400, 300, p, none);
    // Gaussian noise of sigma 2 per pixel.
    EXPECT_NEAR(BackgroundNoiseSigma(img, p, true), 2.0, 0.2);
    EXPECT_NEAR(BackgroundNoiseSigma(img, p, false), 2.0, 0.2);
    TDoubleImage tiny(3, 3, 0.0);
    EXPECT_TRUE(std::isnan(BackgroundNoiseSigma(tiny, p, true)));

    TDoubleVector profile;
    int used = 0;
    BackgroundLineProfile(img, Pupil(200, 150, 400), true, profile, used, 0);
    EXPECT_EQ(used, 0) << "no line with 30 background values";
    BackgroundLineProfile(img, p, true, profile, used, 0);
    EXPECT_EQ(used, 400);
    EXPECT_EQ(profile.size(), 400u);
}

// Which lines a profile uses: more than 29 background values on both sides together, more
// than 14 on one side, and more than 4 usable lines within +-15 for the detrending. The pupil
// lies far off the frame, so every pixel is background.
TEST(Stripes, LineProfileUsableAndUsedLines) {
    struct Case {
        int w, h;
        double cy;  // the side boundary of a column
        int side;
        int wantUsed;
    } cases[] = {
        {8, 30, 0, 0, 8},    {8, 29, 0, 0, 0},   // 30 values per column, 29 too few
        {8, 40, 14, 1, 8},   {8, 40, 13, 1, 0},  // rows 0 .. 14 are 15 values; 0 .. 13 are 14
        {8, 40, 24.5, 2, 8}, {8, 40, 25, 2, 0},  // rows 25 .. 39 are 15; 26 .. 39 are 14
        {5, 30, 0, 0, 5},    {4, 30, 0, 0, 0},   // 5 usable lines in reach, 4 too few
    };
    for (const auto& c : cases) {
        TDoubleImage img(c.w, c.h, 0.0);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) img[y][x] = 10.0 * x;
        TDoubleVector profile;
        int used = -1;
        const double rms = BackgroundLineProfile(img, Pupil(-1e5, c.cy, 1.0), true, profile, used, c.side);
        EXPECT_EQ(used, c.wantUsed) << c.w << "x" << c.h << " side " << c.side << " at " << c.cy;
        ASSERT_EQ(profile.size(), static_cast<std::size_t>(c.w));
        if (c.wantUsed == 0) {
            EXPECT_EQ(rms, 0.0);
            for (double v : profile) EXPECT_EQ(v, 0.0);
        }
    }
    // Five lines at 0, 10, .. 40: each is detrended against the mean of the middle three (the
    // trimmed mean drops one at each end), 20.
    TDoubleImage img(5, 30, 0.0);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 5; ++x) img[y][x] = 10.0 * x;
    TDoubleVector profile;
    int used = 0;
    BackgroundLineProfile(img, Pupil(-1e5, 0, 1.0), true, profile, used, 0);
    for (int x = 0; x < 5; ++x) EXPECT_DOUBLE_EQ(profile[x], 10.0 * x - 20.0) << x;
}

// A pupil spanning most of the width leaves fewer than a quarter of the columns 30 background
// values: no column correction, while the rows, with background at both ends, are still
// measured and corrected.
TEST(Stripes, RowsAreJudgedWithoutTheColumns) {
    const TIFPupilInfo p = Pupil(300, 150, 240);
    // Row offsets only: the horizontal differences that set the rows' noise limit would see
    // column offsets as noise.
    auto rows = [](int, int y) { return y % 2 == 0 ? 6.0 : -6.0; };
    TDoubleImage img = Frame(600, 300, p, rows);
    auto rowAmplitude = [&](const TDoubleImage& im) {
        double s = 0;
        int n = 0;
        for (int y = 0; y + 1 < im.height(); y += 2)
            for (int x = 0; x < im.width(); ++x) {
                if (std::hypot(x - p.CX, y - p.CY) < 1.2 * p.R) continue;
                s += im[y][x] - im[y + 1][x];
                ++n;
            }
        return s / n / 2;
    };
    ASSERT_NEAR(rowAmplitude(img), 6.0, 0.5);
    double colRms = -1, rowRms = -1;
    EXPECT_TRUE(RemoveBackgroundStripes(img, p, colRms, rowRms));
    EXPECT_EQ(colRms, 0.0);
    EXPECT_GT(rowRms, 4.0);
    EXPECT_LT(std::fabs(rowAmplitude(img)), 1.0);
    TDoubleVector profile;
    int used = 0;
    BackgroundLineProfile(img, p, true, profile, used, 0);
    EXPECT_LT(used, 600 / 4);
}

// NaN cells (a float frame's blank margin, a dead pixel) stay out of the medians. They broke
// the sort: the stripe profile turned NaN and was subtracted from whole columns and rows,
// pupil included.
TEST(Stripes, NaNCellsStayOutOfTheMeasurement) {
    const TIFPupilInfo p = Pupil(200, 150, 80);
    auto evenOdd = [](int x, int) { return x % 2 == 0 ? 6.0 : -6.0; };
    auto none = [](int, int) { return 0.0; };
    struct Case {
        double (*offset)(int, int);
        int nanColumns;
        bool stripes;
    } cases[] = {{+evenOdd, 1, true}, {+evenOdd, 10, true}, {+none, 1, false}, {+none, 10, false}};
    for (const auto& c : cases) {
        TDoubleImage img = Frame(400, 300, p, c.offset);
        for (int y = 0; y < 300; ++y)
            for (int x = 400 - c.nanColumns; x < 400; ++x) img[y][x] = std::nan("");
        img[5][5] = std::nan("");
        img[290][20] = std::numeric_limits<double>::infinity();
        const TDoubleImage before = img;
        EXPECT_NEAR(BackgroundNoiseSigma(img, p, true), 2.0, 0.2) << c.nanColumns;
        if (!c.stripes) {
            EXPECT_NEAR(BackgroundNoiseSigma(img, p, false), 2.0, 0.2) << c.nanColumns;
        }
        double colRms = -1, rowRms = -1;
        EXPECT_EQ(RemoveBackgroundStripes(img, p, colRms, rowRms), c.stripes) << c.nanColumns;
        EXPECT_TRUE(std::isfinite(colRms) && std::isfinite(rowRms)) << colRms << " " << rowRms;
        int changedKind = 0;
        for (std::size_t i = 0; i < img.size(); ++i)
            changedKind += std::isfinite(img.data()[i]) != std::isfinite(before.data()[i]);
        EXPECT_EQ(changedKind, 0) << c.nanColumns << " NaN columns";
        EXPECT_LT(std::fabs(EvenOddAmplitude(img, p)), 1.0) << c.nanColumns;
    }
}

// The variant that leaves the image alone: no copy without stripes, the in-place result with
// them, and the same figures whether its passes run on one thread or several.
TEST(Stripes, CleanedCopyOnlyWhenStripesAreRemoved) {
    const TIFPupilInfo p = Pupil(600, 450, 240);
    auto evenOdd = [](int x, int y) { return (x % 2 == 0 ? 6.0 : -6.0) + (y % 2 == 0 ? 4.0 : -4.0); };
    auto none = [](int, int) { return 0.0; };
    for (bool striped : {false, true}) {
        const TDoubleImage img = Frame(1200, 900, p, striped ? +evenOdd : +none);
        TDoubleImage inPlace = img;
        double colIn = -1, rowIn = -1;
        const bool removedIn = RemoveBackgroundStripes(inPlace, p, colIn, rowIn);
        TDoubleImage cleaned(3, 3, 1.0);
        double col = -1, row = -1;
        const bool removed = RemoveBackgroundStripes(img, p, cleaned, col, row);
        EXPECT_EQ(removed, striped);
        EXPECT_EQ(removedIn, removed);
        EXPECT_EQ(col, colIn);
        EXPECT_EQ(row, rowIn);
        if (striped) {
            EXPECT_GT(col, 4.0);
            EXPECT_GT(row, 1.0);
            EXPECT_TRUE(cleaned == inPlace);
        } else {
            EXPECT_TRUE(cleaned.empty()) << "no copy when nothing is removed";
            EXPECT_TRUE(inPlace == img);
        }
        TDoubleVector profOne, profMany;
        int usedOne = 0, usedMany = 0;
        double rmsOne = 0, rmsMany = 0;
        for (bool columns : {true, false}) {
            {
                TParallelLimit limit(1);
                rmsOne = BackgroundLineProfile(img, p, columns, profOne, usedOne, 0);
            }
            {
                TParallelLimit limit(5);
                rmsMany = BackgroundLineProfile(img, p, columns, profMany, usedMany, 0);
            }
            EXPECT_EQ(rmsMany, rmsOne);
            EXPECT_EQ(usedMany, usedOne);
            EXPECT_EQ(profMany, profOne);
        }
    }
}
