#include "IFPupil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "IFSynth_test_util.h"
#include "VexoParallel.h"

using namespace vexo;
using namespace vexo::synth;

namespace {

constexpr double kPi = 3.14159265358979323846;

TDoubleImage RowImage(std::vector<double> v) {
    TDoubleImage img(static_cast<int>(v.size()), 1);
    for (size_t i = 0; i < v.size(); ++i) img[0][i] = v[i];
    return img;
}

TDoubleImage Transposed(const TDoubleImage& a) {
    TDoubleImage t(a.height(), a.width());
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) t[x][y] = a[y][x];
    return t;
}

// Deterministic pseudo-random values in [0, 1).
struct TRng {
    std::uint64_t s;
    double Next() { return detail::Uniform01(s); }
};

// Circle points, optionally with radial noise.
void CirclePoints(double cx, double cy, double r, int n, double noise, TDoubleVector& xs, TDoubleVector& ys,
                  std::uint64_t seed = 7) {
    TRng rng{seed};
    for (int i = 0; i < n; ++i) {
        const double th = 2 * kPi * i / n;
        const double rr = r + noise * (rng.Next() + rng.Next() + rng.Next() - 1.5) * 2.0;
        xs.push_back(cx + rr * std::cos(th));
        ys.push_back(cy + rr * std::sin(th));
    }
}

// A realistic scene of radius r: the disc off the image centre by fractions of a pixel,
// twelve carrier fringes across the diameter, noise and a dark background, plus one
// complication per kind.
enum ESceneKind { skPlain, skRealistic, skSpider, skOffCentreShadow, skFringesIntoRim, skCount };
const char* const kSceneNames[skCount] = {"plain", "vignetting+tilt", "obstruction+spider",
                                          "off-centre shadow", "black fringes at rim"};

TSynthInterferogram Scene(double r, int kind) {
    TSynthInterferogram s;
    const int side = static_cast<int>(std::ceil(2.6 * r + 40));
    s.Width = side + side / 3;
    s.Height = side;
    s.CX = s.Width / 2.0 + 0.37 + r * 0.02;
    s.CY = s.Height / 2.0 - 0.61;
    s.R = r + 0.29;
    s.PeriodPx = 2.0 * r / 12.0;
    s.FringeAngleDeg = 28.0;
    s.Contrast = 0.7;
    s.NoiseSigma = 10.0;
    s.Brightness = 1000.0;
    s.Background = 40.0;
    switch (kind) {
        case skRealistic:
            s.NoiseSigma = 30.0;
            s.Vignetting = 0.3;
            s.BackgroundSlopeX = 20.0 / r;
            s.BackgroundSlopeY = -10.0 / r;
            s.Contrast = 0.9;
            s.PhaseAtRimRad = 6.0;
            break;
        case skSpider:
            s.Obstruction = 0.25;
            s.SpiderVanes = 4;
            s.SpiderWidthPx = std::max(2.0, 0.012 * r);
            break;
        case skOffCentreShadow:
            s.Obstruction = 0.3;
            s.ObsDX = 0.05;
            s.ObsDY = -0.03;
            s.Vignetting = 0.2;
            break;
        case skFringesIntoRim:
            // Dark fringes fall to the background level where they meet the rim: the bright
            // region has notches, and rays through them end inside the disc.
            s.PeriodPx = 2.0 * r / 8.0;
            s.Contrast = 1.0;
            s.Background = 0.0;
            s.PhaseAtRimRad = 4.0;
            break;
        default:
            break;
    }
    return s;
}

struct TErrors {
    bool Valid;
    double DCX, DCY, DR, DObs, DObsX, DObsY;
};

TErrors Measure(const TSynthInterferogram& s, const TIFPupilInfo& p) {
    return {p.Valid,           p.CX - s.CX,      p.CY - s.CY, p.R - s.R, p.Obstruction - s.Obstruction,
            p.ObsDX - s.ObsDX, p.ObsDY - s.ObsDY};
}

void ExpectAccurate(const TSynthInterferogram& s, int kind, double centreTol, double radiusTol) {
    const TDoubleImage img = RenderInterferogram(s);
    const TIFPupilInfo p = DetectPupil(img, s.Obstruction);
    const TErrors e = Measure(s, p);
    std::printf(
        "  R %6.1f %-20s centre error (%+.3f, %+.3f) px, radius error %+.3f px, shadow %.4f (true %.4f)\n",
        s.R, kSceneNames[kind], e.DCX, e.DCY, e.DR, p.Obstruction, s.Obstruction);
    ASSERT_TRUE(p.Valid);
    EXPECT_FALSE(p.Manual);
    EXPECT_LT(std::hypot(e.DCX, e.DCY), centreTol) << kSceneNames[kind];
    EXPECT_LT(std::fabs(e.DR), radiusTol) << kSceneNames[kind];
    if (s.Obstruction > 0) {
        EXPECT_LT(std::fabs(e.DObs) * s.R, radiusTol) << "shadow radius, " << kSceneNames[kind];
        EXPECT_LT(std::hypot(e.DObsX, e.DObsY) * s.R, 2 * centreTol)
            << "shadow centre, " << kSceneNames[kind];
    } else {
        EXPECT_EQ(p.Obstruction, 0.0) << kSceneNames[kind];
    }
}

}  // namespace

// ---- primitives ----------------------------------------------------------------------------

TEST(PupilPrimitives, MedianOfSortsTheRangeInPlace) {
    TDoubleVector a{3, 1, 2};
    EXPECT_EQ(MedianOf(a, 3), 2.0);
    EXPECT_EQ(a, (TDoubleVector{1, 2, 3}));
    TDoubleVector b{4, 1, 3, 2};
    EXPECT_EQ(MedianOf(b, 4), 2.5);
    TDoubleVector c{5, 1, 0};
    EXPECT_EQ(MedianOf(c, 2), 3.0);  // only the first two count, and only they are sorted
    EXPECT_EQ(c, (TDoubleVector{1, 5, 0}));
    EXPECT_TRUE(std::isnan(MedianOf(c, 0)));
    EXPECT_TRUE(std::isnan(MedianOf(nullptr, 3)));
}

TEST(PupilPrimitives, TrimmedMeanDropsAFifthAtEachEnd) {
    TDoubleVector v{5, 1, 4, 2, 3, 100, 0, 6, 7, 8};
    EXPECT_DOUBLE_EQ(TrimmedMean(v, 10), 4.5);
    EXPECT_EQ(v, (TDoubleVector{0, 1, 2, 3, 4, 5, 6, 7, 8, 100}));
    TDoubleVector small{9, 3, 6};
    EXPECT_DOUBLE_EQ(TrimmedMean(small, 3), 6.0);  // k = 0: the plain mean
    EXPECT_EQ(TrimmedMean(small, 0), 0.0);
}

TEST(PupilPrimitives, BoxBlursOfOneRowAndOneColumn) {
    const TDoubleImage row = RowImage({0, 3, 6});
    const TDoubleImage mean = BoxBlurMean(row, 1);
    const TDoubleImage clamped = BoxBlurClamped(row, 1);
    const double wantMean[3] = {1.5, 3, 4.5}, wantClamped[3] = {1, 3, 5};
    const TDoubleImage meanT = BoxBlurMean(Transposed(row), 1), clampedT = BoxBlurClamped(Transposed(row), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(mean[0][i], wantMean[i], 1e-12);
        EXPECT_NEAR(clamped[0][i], wantClamped[i], 1e-12);
        EXPECT_NEAR(meanT[i][0], wantMean[i], 1e-12);
        EXPECT_NEAR(clampedT[i][0], wantClamped[i], 1e-12);
    }
    EXPECT_TRUE(BoxBlurMean(TDoubleImage(), 2).empty());
    EXPECT_TRUE(BoxBlurClamped(TDoubleImage(), 2).empty());
    EXPECT_TRUE(BoxBlur3(TDoubleImage(), 2).empty());
}

TEST(PupilPrimitives, BoxBlursMatchDirectWindowSums) {
    TRng rng{3};
    TDoubleImage img(37, 23);
    for (double& v : img) v = rng.Next() * 100;
    for (int r : {1, 4, 30}) {
        const TDoubleImage mean = BoxBlurMean(img, r), clamped = BoxBlurClamped(img, r);
        double maxMean = 0, maxClamped = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                // Truncated window: the mean over the rectangle inside the image.
                double s = 0;
                int n = 0;
                for (int j = std::max(0, y - r); j <= std::min(img.height() - 1, y + r); ++j)
                    for (int i = std::max(0, x - r); i <= std::min(img.width() - 1, x + r); ++i)
                        s += img[j][i], ++n;
                maxMean = std::max(maxMean, std::fabs(mean[y][x] - s / n));
                // Clamped window: always (2r + 1)^2 samples, edge cells repeated.
                s = 0;
                for (int j = -r; j <= r; ++j)
                    for (int i = -r; i <= r; ++i)
                        s += img[std::clamp(y + j, 0, img.height() - 1)]
                                [std::clamp(x + i, 0, img.width() - 1)];
                maxClamped = std::max(maxClamped, std::fabs(clamped[y][x] - s / ((2 * r + 1) * (2 * r + 1))));
            }
        EXPECT_LT(maxMean, 1e-9) << "radius " << r;
        EXPECT_LT(maxClamped, 1e-9) << "radius " << r;
    }
    // The threefold blur is the mean blur three times, with radius at least 1.
    const TDoubleImage three = BoxBlur3(img, 0), manual = BoxBlurMean(BoxBlurMean(BoxBlurMean(img, 1), 1), 1);
    EXPECT_EQ(three, manual);
}

TEST(PupilPrimitives, BoxBlursOnBandsGiveTheResultOfOneThread) {
    TRng rng{5};
    TDoubleImage img(900, 700);
    for (double& v : img) v = rng.Next() * 100;
    TDoubleImage blank = img;
    for (int y = 0; y < 700; y += 7) blank[y][(y * 13) % 900] = std::nan("");
    for (const TDoubleImage* src : {&img, &blank})
        for (int r : {1, 6}) {
            TDoubleImage one, many;
            {
                TParallelLimit limit(1);
                one = BoxBlurMean(*src, r);
            }
            {
                TParallelLimit limit(6);
                many = BoxBlurMean(*src, r);
            }
            ASSERT_TRUE(one.sameShape(*src));
            bool same = true;
            for (std::size_t i = 0; i < one.size() && same; ++i)
                same = std::memcmp(&one.data()[i], &many.data()[i], sizeof(double)) == 0;
            EXPECT_TRUE(same) << "radius " << r << (src == &blank ? " with blank cells" : "");
        }
}

TEST(PupilPrimitives, SampleImageClampedIsBilinearAndStaysInside) {
    TDoubleImage ramp(6, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) ramp[y][x] = 2.0 * x + 3.0 * y + 0.5 * x * y;
    // Bilinear on a bilinear function is exact.
    EXPECT_NEAR(SampleImageClamped(ramp, 1.3, 2.7), 2 * 1.3 + 3 * 2.7 + 0.5 * 1.3 * 2.7, 1e-12);
    EXPECT_EQ(SampleImageClamped(ramp, -3, -3), ramp[0][0]);
    // The far bounds are W - 1.000001 and H - 1.000001: close to, not exactly, the last cell.
    const double corner = SampleImageClamped(ramp, 5, 4), beyond = SampleImageClamped(ramp, 50, 40);
    EXPECT_NE(corner, ramp[4][5]);
    EXPECT_NEAR(corner, ramp[4][5], 1e-4);
    EXPECT_EQ(corner, beyond);
    EXPECT_EQ(SampleImageClamped(ramp, std::numeric_limits<double>::quiet_NaN(), 0), ramp[0][0]);

    // A frame of one row or one column has no second line to blend with: the sample stays on
    // the only line (reading the row below would leave the image).
    const TDoubleImage row = RowImage({0, 1, 2, 3, 4});
    const TDoubleImage col = Transposed(row);
    struct {
        double x, y, want;
    } cases[] = {{2.5, 0, 2.5}, {2.5, 9, 2.5}, {2.5, -9, 2.5}, {-1, -1, 0}, {1e9, 0.5, 4 - 1e-6}};
    for (const auto& c : cases) {
        EXPECT_NEAR(SampleImageClamped(row, c.x, c.y), c.want, 1e-9) << c.x << ", " << c.y;
        EXPECT_NEAR(SampleImageClamped(col, c.y, c.x), c.want, 1e-9) << c.y << ", " << c.x;
    }
    EXPECT_EQ(SampleImageClamped(TDoubleImage(1, 1, 7.0), 3.3, -2.2), 7.0);
    EXPECT_EQ(SampleImageClamped(TDoubleImage(), 1, 1), 0.0);
}

TEST(PupilPrimitives, Solve3x3PivotsAndRefusesSmallPivots) {
    const T3x3Matrix a{{{0, 2, 1}, {1, -1, 3}, {4, 1, -2}}};
    const T3Vector want{1.5, -2, 0.25};
    T3Vector b{};
    for (int r = 0; r < 3; ++r) b[r] = a[r][0] * want[0] + a[r][1] * want[1] + a[r][2] * want[2];
    T3Vector x{};
    ASSERT_TRUE(Solve3x3(a, b, 1e-300, x));  // zero in the first pivot position: needs the swap
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], want[i], 1e-12);

    EXPECT_FALSE(Solve3x3({{{1, 2, 3}, {2, 4, 6}, {1, 0, 1}}}, {1, 2, 3}, 1e-300, x));
    const T3x3Matrix tiny{{{1e-13, 1, 0}, {0, 1, 1}, {0, 0, 2}}};
    EXPECT_FALSE(Solve3x3(tiny, {1, 1, 1}, 1e-12, x));
    ASSERT_TRUE(Solve3x3(tiny, {1, 1, 1}, 1e-300, x));
    EXPECT_NEAR(x[2], 0.5, 1e-12);
    EXPECT_NEAR(x[1], 0.5, 1e-12);
}

TEST(PupilPrimitives, FitCircleRobustOnCleanPoints) {
    TDoubleVector xs, ys;
    CirclePoints(250.3, 199.7, 100, 11, 0, xs, ys);
    double cx, cy, r;
    EXPECT_FALSE(FitCircleRobust(xs, ys, cx, cy, r));  // 11 points are too few
    xs.clear();
    ys.clear();
    CirclePoints(250.3, 199.7, 100, 720, 0, xs, ys);
    ASSERT_TRUE(FitCircleRobust(xs, ys, cx, cy, r));
    EXPECT_NEAR(cx, 250.3, 1e-9);
    EXPECT_NEAR(cy, 199.7, 1e-9);
    EXPECT_NEAR(r, 100, 1e-9);
    ys.pop_back();
    EXPECT_FALSE(FitCircleRobust(xs, ys, cx, cy, r));  // lists of unequal length
    // Collinear points have no circle.
    TDoubleVector lx, ly;
    for (int i = 0; i < 50; ++i) lx.push_back(i), ly.push_back(2.0 * i);
    EXPECT_FALSE(FitCircleRobust(lx, ly, cx, cy, r));
}

// Points that do not lie on the rim must not move the circle: rays that missed the region
// and ended near the centre, and rays through a dark fringe touching the rim that ended
// well inside it.
TEST(PupilPrimitives, FitCircleRobustIgnoresRaysThatMissedTheRim) {
    struct {
        const char* name;
        double centreShare;  // share of points at the centre
        double notchShare;   // share of points 5 .. 40 px inside the rim
    } cases[] = {{"centre points", 0.35, 0}, {"notches", 0, 0.2}, {"both", 0.2, 0.15}};
    for (const auto& c : cases) {
        TDoubleVector xs, ys;
        CirclePoints(300.4, 210.8, 150, 720, 0.3, xs, ys);
        TRng rng{11};
        const int n = static_cast<int>(xs.size());
        for (int i = 0; i < n; ++i) {
            const double u = rng.Next();
            const double th = 2 * kPi * i / n;
            if (u < c.centreShare) {
                xs[i] = 300.4 - 0.9 * std::cos(th) + rng.Next();
                ys[i] = 210.8 - 0.9 * std::sin(th) + rng.Next();
            } else if (u < c.centreShare + c.notchShare && (i / 30) % 3 == 0) {
                const double rr = 150 - 5 - 35 * rng.Next();
                xs[i] = 300.4 + rr * std::cos(th);
                ys[i] = 210.8 + rr * std::sin(th);
            }
        }
        double cx, cy, r;
        ASSERT_TRUE(FitCircleRobust(xs, ys, cx, cy, r)) << c.name;
        EXPECT_NEAR(cx, 300.4, 0.1) << c.name;
        EXPECT_NEAR(cy, 210.8, 0.1) << c.name;
        EXPECT_NEAR(r, 150, 0.1) << c.name;
    }
}

// A single point thrown far along its ray (a crossing interpolated between nearly equal
// samples) must neither move the circle nor spoil the conditioning of the fit.
TEST(PupilPrimitives, FitCircleRobustSurvivesAFarPoint) {
    TDoubleVector xs, ys;
    CirclePoints(120.5, 80.25, 60, 360, 0.2, xs, ys);
    xs[17] = 1.3e10;
    ys[17] = 6.8e9;
    double cx, cy, r;
    ASSERT_TRUE(FitCircleRobust(xs, ys, cx, cy, r));
    EXPECT_NEAR(cx, 120.5, 0.05);
    EXPECT_NEAR(cy, 80.25, 0.05);
    EXPECT_NEAR(r, 60, 0.05);
}

TEST(PupilPrimitives, OtsuThreshold) {
    EXPECT_EQ(OtsuThreshold(TDoubleImage(40, 30, 5.0)), 5.0);  // equal percentiles
    EXPECT_EQ(OtsuThreshold(TDoubleImage()), 0.0);
    TDoubleImage two(40, 30, 0.0);
    for (int y = 0; y < 30; ++y)
        for (int x = 20; x < 40; ++x) two[y][x] = 100;
    const double t = OtsuThreshold(two);
    EXPECT_GT(t, 0.0);
    EXPECT_LT(t, 100.0);
}

TEST(PupilPrimitives, RemoveDarkTiltFlattensTheBackgroundOnly) {
    const int w = 300, h = 200;
    TDoubleImage img(w, h);
    auto tilt = [&](int x, int y) { return 0.05 * (x - (w - 1) / 2.0) - 0.03 * (y - (h - 1) / 2.0); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img[y][x] = (std::hypot(x - 150, y - 100) < 60 ? 1000.0 : 10.0) + tilt(x, y);
    RemoveDarkTilt(img, 500);
    for (int y = 0; y < h; y += 7)
        for (int x = 0; x < w; x += 7) {
            const double want =
                std::hypot(x - 150, y - 100) < 60 ? 1000.0 : 10.0;  // level at the centre kept
            ASSERT_NEAR(img[y][x], want, 1e-9) << x << ", " << y;
        }
    // Fewer than 100 dark samples: nothing is fitted.
    TDoubleImage small(9, 9);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) small[y][x] = x;
    const TDoubleImage before = small;
    RemoveDarkTilt(small, 100);
    EXPECT_EQ(small, before);
    TDoubleImage empty;
    RemoveDarkTilt(empty, 1);
    EXPECT_TRUE(empty.empty());
}

// ---- detection stages --------------------------------------------------------------------

TEST(PupilDetection, FringePeriodFromTheSpectrum) {
    auto fringes = [](int w, int h, double period, bool vertical) {
        TDoubleImage img(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                img[y][x] = 100 + 50 * std::cos(2 * kPi * (vertical ? x : y) / period);
        return img;
    };
    EXPECT_DOUBLE_EQ(EstimateFringePeriod(fringes(512, 512, 16, true)), 16.0);
    EXPECT_DOUBLE_EQ(EstimateFringePeriod(fringes(512, 512, 32, false)), 32.0);
    // Binned by 2 before the transform: the period is still in input pixels.
    EXPECT_DOUBLE_EQ(EstimateFringePeriod(fringes(1024, 1024, 32, true)), 32.0);
    EXPECT_EQ(EstimateFringePeriod(fringes(512, 512, 200, true)), 0.0);  // above a quarter of the side
    EXPECT_EQ(EstimateFringePeriod(fringes(31, 200, 8, true)), 0.0);     // too small
    EXPECT_EQ(EstimateFringePeriod(TDoubleImage(100, 100, 5.0)), 0.0);   // nothing but the mean
}

TEST(PupilDetection, BrightAndModulationDiscs) {
    TSynthInterferogram s;
    s.Width = 400;
    s.Height = 300;
    s.CX = 190.3;
    s.CY = 160.8;
    s.R = 90.4;
    s.PeriodPx = 0;
    const TDoubleImage disc = RenderInterferogram(s);
    const TIFPupilInfo b = FindBrightDisc(BoxBlur3(disc, 3));
    ASSERT_TRUE(b.Valid);
    EXPECT_NEAR(b.CX, s.CX, 0.3);
    EXPECT_NEAR(b.CY, s.CY, 0.3);
    EXPECT_NEAR(b.R, s.R, 3.0);  // the quarter-level crossing of a blurred rim lies outside it
    // As a modulation image: the region of strong values.
    const TIFPupilInfo m = FindModulationDisc(disc);
    ASSERT_TRUE(m.Valid);
    EXPECT_NEAR(m.CX, s.CX, 0.5);
    EXPECT_NEAR(m.CY, s.CY, 0.5);
    EXPECT_NEAR(m.R, s.R, 1.0);

    // Too small regions are not considered: a bright disc below 50 pixels, a modulated one
    // below 200.
    s.R = 3.5;
    EXPECT_FALSE(FindBrightDisc(RenderInterferogram(s)).Valid);
    s.R = 7.5;
    EXPECT_FALSE(FindModulationDisc(RenderInterferogram(s)).Valid);
    EXPECT_FALSE(FindBrightDisc(TDoubleImage(15, 100, 1.0)).Valid);
    EXPECT_FALSE(FindBrightDisc(TDoubleImage(100, 100, 1.0)).Valid);
    EXPECT_FALSE(FindModulationDisc(TDoubleImage(100, 15, 1.0)).Valid);
}

// Rays from the centroid of a region that does not surround it (an annulus with a gap)
// never meet the region along the gap; they must not add points to the circle fit.
TEST(PupilDetection, ModulationDiscIgnoresRaysThatMissTheRegion) {
    const double cx = 200.4, cy = 150.7, r = 100.2;
    TDoubleImage m(400, 300, 0.0);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 400; ++x) {
            const double d = std::hypot(x - cx, y - cy), th = std::atan2(y - cy, x - cx);
            if (d <= r && d >= 0.45 * r && std::fabs(th) > kPi / 5) m[y][x] = 1.0;
        }
    const TIFPupilInfo p = FindModulationDisc(m);
    ASSERT_TRUE(p.Valid);
    EXPECT_NEAR(p.CX, cx, 0.3);
    EXPECT_NEAR(p.CY, cy, 0.3);
    // Otsu's level of a two-valued image sits just above 0: the crossing is found about a
    // pixel outside the last cell of the region.
    EXPECT_GT(p.R, r);
    EXPECT_LT(p.R, r + 1.2);
}

TEST(PupilDetection, RefineRimOnBrightnessMovesToTheRim) {
    TSynthInterferogram s;
    s.Width = 400;
    s.Height = 300;
    s.CX = 200.6;
    s.CY = 150.2;
    s.R = 100.3;
    s.PeriodPx = 0;
    s.Background = 100;
    const TDoubleImage g = BoxBlur3(RenderInterferogram(s), 2);
    TIFPupilInfo start;
    start.Valid = true;
    start.CX = 202.5;
    start.CY = 148.9;
    start.R = 98.0;
    start.Obstruction = 0.123;  // fields other than the circle are kept
    double step = 0;
    const TIFPupilInfo r = RefineRimOnBrightness(g, start, 2, 0, true, step);
    EXPECT_NEAR(r.CX, s.CX, 0.1);
    EXPECT_NEAR(r.CY, s.CY, 0.1);
    EXPECT_NEAR(r.R, s.R, 0.2);
    EXPECT_EQ(r.Obstruction, 0.123);
    EXPECT_NEAR(step, 0.9, 0.02);  // (1000 - 100) / 1000
    // No rim to measure: the circle stays, the step is 0.
    const TIFPupilInfo flat = RefineRimOnBrightness(TDoubleImage(400, 300, 5.0), start, 2, 0, true, step);
    EXPECT_EQ(flat.CX, start.CX);
    EXPECT_EQ(flat.R, start.R);
    EXPECT_EQ(step, 0.0);
}

TEST(PupilDetection, PupilsAgreeWithinTolerance) {
    TIFPupilInfo a, b;
    a.Valid = b.Valid = true;
    a.CX = 100;
    a.CY = 100;
    a.R = 50;
    b = a;
    b.R = 55;  // 5 of 55 = 9 %
    EXPECT_TRUE(PupilsAgree(a, b, 0.1));
    EXPECT_FALSE(PupilsAgree(a, b, 0.09));
    b.R = 50;
    b.CX = 106;
    EXPECT_FALSE(PupilsAgree(a, b, 0.1));
    b.CX = 104;
    EXPECT_TRUE(PupilsAgree(a, b, 0.1));
    b.Valid = false;
    EXPECT_FALSE(PupilsAgree(a, b, 0.5));
}

namespace {

// BlurredShadowRadius written out on the whole square image, for comparison.
double BlurredShadowRadiusLiteral(double r, int b) {
    const int h = static_cast<int>(std::ceil(2.0 * (3 * b + 2) + r + 4));
    TDoubleImage img(2 * h + 1, 2 * h + 1);
    for (int y = 0; y <= 2 * h; ++y)
        for (int x = 0; x <= 2 * h; ++x) img[y][x] = std::clamp(std::hypot(x - h, y - h) - r + 0.5, 0.0, 1.0);
    const TDoubleImage g = BoxBlur3(img, b);
    std::vector<double> q(h + 1);
    for (int k = 0; k <= h; ++k) q[k] = (g[h][h + k] + g[h][h - k] + g[h + k][h] + g[h - k][h]) / 4;
    double up = 1, measured = r;
    for (int it = 0; it < 2; ++it) {
        const double lc = (q[0] + up) / 2;
        for (int k = 1; k <= h; ++k)
            if (q[k] >= lc) {
                measured = (lc - q[k - 1]) / std::max(q[k] - q[k - 1], 1e-12) + k - 1;
                break;
            }
        up = q[std::min(static_cast<int>(std::nearbyint(3 * b + measured + 2)), h)];
    }
    return measured;
}

}  // namespace

TEST(PupilDetection, BlurredShadowRadiusOfAnIdealDisc) {
    for (auto [r, b] : {std::pair{30.0, 3}, {12.5, 5}, {61.3, 10}, {4.0, 1}})
        EXPECT_NEAR(BlurredShadowRadius(r, b), BlurredShadowRadiusLiteral(r, b), 1e-9) << r << ", " << b;
    // Without blur the crossing is the disc edge itself (within the half-pixel rendering).
    EXPECT_NEAR(BlurredShadowRadius(40, 1), 40, 0.6);
    // Absurd radii are returned uncorrected instead of rendering an enormous disc.
    EXPECT_EQ(BlurredShadowRadius(1e12, 3), 1e12);
    EXPECT_TRUE(std::isnan(BlurredShadowRadius(std::numeric_limits<double>::quiet_NaN(), 3)));
}

TEST(PupilDetection, ObstructionFromProfile) {
    TSynthInterferogram s;
    s.Width = 300;
    s.Height = 300;
    s.CX = 150.2;
    s.CY = 149.7;
    s.R = 120;
    s.PeriodPx = 0;
    s.Obstruction = 0.3;
    const TDoubleImage img = RenderInterferogram(s);
    TIFPupilInfo p;
    p.Valid = true;
    p.CX = s.CX;
    p.CY = s.CY;
    p.R = s.R;
    double plateau = 0;
    EXPECT_NEAR(ObstructionFromProfile(img, p, 0.5, 1, plateau), 0.3, 0.01);
    EXPECT_NEAR(plateau, 1000, 1e-9);
    // A centre that is not dark enough, a shadow below 6 % of the radius, a small pupil.
    EXPECT_EQ(ObstructionFromProfile(img, p, 0.01, 1, plateau), 0.0);
    s.Obstruction = 0.04;
    EXPECT_EQ(ObstructionFromProfile(RenderInterferogram(s), p, 0.5, 1, plateau), 0.0);
    p.R = 19.9;
    EXPECT_EQ(ObstructionFromProfile(img, p, 0.5, 1, plateau), 0.0);
    EXPECT_EQ(plateau, 0.0);
    p.R = 120;
    p.Valid = false;
    EXPECT_EQ(ObstructionFromProfile(img, p, 0.5, 1, plateau), 0.0);
    p.Valid = true;
    EXPECT_EQ(ObstructionOnRays(img, p, 0, 10), 0.0);
    EXPECT_EQ(ObstructionOnRays(img, p, 0.3, 0), 0.0);
}

// ---- edge refinement ---------------------------------------------------------------------

TEST(PupilEdges, SearchAndProfileLimits) {
    TDoubleImage img(200, 200, 1.0);
    const TEdgeSearchResult e = EdgeSearch(img, 100, 100, 50, 50, 4, 1, 1, 360);
    EXPECT_FALSE(e.Valid);
    EXPECT_EQ(e.Score, -std::numeric_limits<double>::max());
    TDoubleVector prof;
    EXPECT_FALSE(RadialEdgeProfile(img, 100, 100, 10, 6, 1, 360, prof));  // m = 2 < 3
    EXPECT_TRUE(RadialEdgeProfile(img, 100, 100, 10, 40, 1, 360, prof));
    EXPECT_EQ(prof.size(), 36u);
    // At a corner only a quarter of the sectors see their rays inside.
    EXPECT_FALSE(RadialEdgeProfile(img, 2, 2, 10, 40, 1, 360, prof));
}

TEST(PupilEdges, EdgeSearchFindsAStepBetweenSamples) {
    TSynthInterferogram s;
    s.Width = 200;
    s.Height = 200;
    s.CX = 100.4;
    s.CY = 99.3;
    s.R = 60.3;
    s.PeriodPx = 0;
    const TDoubleImage img = BoxBlurMean(BoxBlurMean(RenderInterferogram(s), 1), 1);
    const TEdgeSearchResult e = EdgeSearch(img, 100, 100, 50, 70, 2, 0.5, +1, 720);
    ASSERT_TRUE(e.Valid);
    EXPECT_EQ(e.CX, 100.5);
    EXPECT_EQ(e.CY, 99.5);
    EXPECT_NEAR(e.R, 60.3, 0.15);
    EXPECT_GT(e.Prominence, 2.5);
    EXPECT_NEAR(e.Score, 960 / 2.0, 100);  // a step of 960 spread over a few samples
    // The same step seen as a rising edge has no positive peak.
    const TEdgeSearchResult rising = EdgeSearch(img, 100, 100, 50, 70, 0, 1, -1, 720);
    EXPECT_LT(rising.Score, 1.0);
}

TEST(PupilEdges, RefinePupilEdgesKeepsWhatItCannotMeasure) {
    TSynthInterferogram s = Scene(150, skSpider);
    const TDoubleImage img = RenderInterferogram(s);
    TIFPupilInfo p;
    EXPECT_FALSE(RefinePupilEdges(img, p, 0.25).Valid);  // invalid stays invalid
    p.Valid = true;
    p.CX = s.CX + 1.5;
    p.CY = s.CY - 1.0;
    p.R = s.R + 2.0;
    p.Obstruction = 0.0;
    p.Manual = true;
    // The known ratio starts the shadow search when none was measured.
    TIFPupilInfo r = RefinePupilEdges(img, p, 0.25);
    EXPECT_TRUE(r.Valid);
    EXPECT_TRUE(r.Manual);
    EXPECT_NEAR(r.CX, s.CX, 0.35);
    EXPECT_NEAR(r.CY, s.CY, 0.35);
    EXPECT_NEAR(r.R, s.R, 0.2);
    EXPECT_NEAR(r.Obstruction, 0.25, 0.003);
    // Below 0.05 the known ratio starts nothing.
    r = RefinePupilEdges(img, p, 0.04);
    EXPECT_EQ(r.Obstruction, 0.0);
    EXPECT_EQ(r.ObsDX, 0.0);
    // Radius below 20 pixels, or too little of the pupil inside the image: unchanged.
    TIFPupilInfo small = p;
    small.R = 19.5;
    r = RefinePupilEdges(img, small, 0.25);
    EXPECT_EQ(r.CX, small.CX);
    EXPECT_EQ(r.R, small.R);
    TIFPupilInfo corner = p;
    corner.CX = -0.7 * p.R;
    corner.CY = -0.7 * p.R;
    r = RefinePupilEdges(img, corner, 0.25);
    EXPECT_EQ(r.CX, corner.CX);
    EXPECT_EQ(r.CY, corner.CY);
    EXPECT_EQ(r.R, corner.R);
}

// A rejected shadow edge keeps the ratio the detection measured; a rejected rim keeps the circle.
TEST(PupilEdges, RejectedEdgesKeepTheInput) {
    TSynthInterferogram s = Scene(150, skPlain);  // no shadow at all
    s.PeriodPx = 0;
    const TDoubleImage img = RenderInterferogram(s);
    TIFPupilInfo p;
    p.Valid = true;
    p.CX = s.CX;
    p.CY = s.CY;
    p.R = s.R;
    p.Obstruction = 0.3;
    p.ObsDX = 0.01;
    const TIFPupilInfo r = RefinePupilEdges(img, p, 0);
    EXPECT_EQ(r.Obstruction, 0.3);
    EXPECT_EQ(r.ObsDX, 0.01);
    EXPECT_NEAR(r.R, s.R, 0.2);
    // A flat frame has no rim: everything stays.
    const TIFPupilInfo flat = RefinePupilEdges(TDoubleImage(s.Width, s.Height, 500.0), p, 0.3);
    EXPECT_EQ(flat.CX, p.CX);
    EXPECT_EQ(flat.CY, p.CY);
    EXPECT_EQ(flat.R, p.R);
    EXPECT_EQ(flat.Obstruction, 0.3);
}

// A hand-set outline on a frame of a single row or column: every sampling routine must stay
// inside the frame.
TEST(PupilEdges, SingleRowAndColumnFramesWithAHandSetOutline) {
    for (bool asRow : {true, false}) {
        TDoubleImage line(asRow ? 1500 : 1, asRow ? 1 : 1500);
        for (size_t i = 0; i < line.size(); ++i) line.data()[i] = (i > 250 && i < 1250) ? 1000.0 : 10.0;
        TIFPupilInfo p;
        p.Valid = true;
        p.Manual = true;
        p.CX = asRow ? 750 : 0;
        p.CY = asRow ? 0 : 750;
        p.R = 500;
        p.Obstruction = 0.3;
        const TIFPupilInfo r = RefinePupilEdges(line, p, 0.3);
        EXPECT_TRUE(r.Valid);
        EXPECT_EQ(r.R, p.R);
        double step = 0;
        const TIFPupilInfo rim = RefineRimOnBrightness(line, p, 4, 0.3, true, step);
        EXPECT_EQ(rim.R, p.R);  // two rim points are no circle
        double plateau = 0;
        EXPECT_EQ(ObstructionFromProfile(line, p, 0.5, 2, plateau), 0.0);
        EXPECT_GE(ObstructionOnRays(line, p, 0.3, 1.0), 0.0);
        TDoubleVector prof;
        EXPECT_FALSE(RadialEdgeProfile(line, p.CX, p.CY, 450, 200, 1, 720, prof));
        EXPECT_FALSE(EdgeSearch(line, p.CX, p.CY, 450, 550, 3, 1, 1, 720).Valid);
        EXPECT_FALSE(DetectPupil(line, 0.3).Valid);
    }
}

// ---- whole detection ---------------------------------------------------------------------

TEST(PupilDetect, TooSmallOrFeaturelessImagesGiveNoOutline) {
    const TIFPupilInfo none = DetectPupil(TDoubleImage(15, 200, 100.0), 0);
    EXPECT_FALSE(none.Valid);
    EXPECT_EQ(none.CX, 0.0);
    EXPECT_EQ(none.R, 0.0);
    EXPECT_FALSE(DetectPupil(TDoubleImage(200, 15, 100.0), 0).Valid);
    EXPECT_FALSE(DetectPupil(TDoubleImage(300, 200, 100.0), 0).Valid);
    EXPECT_FALSE(DetectPupil(TDoubleImage(), 0).Valid);
}

TEST(PupilDetect, NonFinitePixelsDoNotBreakTheSearch) {
    TSynthInterferogram s = Scene(120, skPlain);
    TDoubleImage img = RenderInterferogram(s);
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 20; ++x)
            img[y][x] = (x + y) % 2 ? std::numeric_limits<double>::quiet_NaN()
                                    : std::numeric_limits<double>::infinity();
    const TIFPupilInfo p = DetectPupil(img, 0);  // must return; a result is a bonus
    if (p.Valid) {
        EXPECT_TRUE(std::isfinite(p.CX) && std::isfinite(p.R));
    }
}

// Accuracy of the whole detection on synthetic interferograms of known outline.
TEST(PupilDetect, AccuracyOnSyntheticInterferograms) {
    for (double r : {100.0, 200.0, 400.0})
        for (int kind = 0; kind < skCount; ++kind) ExpectAccurate(Scene(r, kind), kind, 0.35, 0.15);
}

// The mean of a PSI series shows no fringes: the shadow is not measured on profiles then,
// but the refinement finds it from the known obstruction ratio.
TEST(PupilDetect, WithoutFringesTheShadowComesFromTheKnownRatio) {
    TSynthInterferogram s = Scene(200, skOffCentreShadow);
    s.PeriodPx = 0;
    const TDoubleImage img = RenderInterferogram(s);
    const TIFPupilInfo hinted = DetectPupil(img, 0.3);
    ASSERT_TRUE(hinted.Valid);
    EXPECT_LT(std::hypot(hinted.CX - s.CX, hinted.CY - s.CY), 0.3);
    EXPECT_NEAR(hinted.R, s.R, 0.15);
    EXPECT_NEAR(hinted.Obstruction * s.R, s.Obstruction * s.R, 0.3);
    EXPECT_NEAR(hinted.ObsDX * s.R, s.ObsDX * s.R, 0.6);
    EXPECT_NEAR(hinted.ObsDY * s.R, s.ObsDY * s.R, 0.6);
    const TIFPupilInfo unhinted = DetectPupil(img, 0);
    ASSERT_TRUE(unhinted.Valid);
    EXPECT_EQ(unhinted.Obstruction, 0.0);
}

// Fringes on a background as bright as the mirror: no bright disc, so the modulation disc
// leads and its rim is measured on the modulation, which the blur widens by a few percent;
// the centre stays exact.
TEST(PupilDetect, ModulationLeadsWhenTheBackgroundIsAsBright) {
    TSynthInterferogram s = Scene(200, skPlain);
    s.Background = s.Brightness;
    const TIFPupilInfo p = DetectPupil(RenderInterferogram(s), 0);
    ASSERT_TRUE(p.Valid);
    EXPECT_LT(std::hypot(p.CX - s.CX, p.CY - s.CY), 0.3);
    EXPECT_GT(p.R, s.R - 1.0);
    EXPECT_LT(p.R, 1.07 * s.R);
}

// A large frame: searched at factor 4 (4000 x 3000 -> 1000 x 750), refined at factor 3, the
// outline returned in full-image pixels. The refinement grid of half a refinement pixel
// (1.5 camera pixels) bounds the centre error.
TEST(PupilDetect, LargeFrameIsBinnedAndMappedBack) {
    TSynthInterferogram s = Scene(1100, skSpider);
    s.Width = 4000;
    s.Height = 3000;
    s.CX = 2011.37;
    s.CY = 1488.61;
    ExpectAccurate(s, skSpider, 0.8, 0.25);
}

// On a flat image every profile is 0, so the ties decide: the first centre of the grid (rows
// outer, both from -k), the first radius in range, and no parabola shift on a flat peak. The
// grid half-width k is rounded half to even, and the levels of the coarse-to-fine search
// follow their schedule (each level starts at the first centre of its grid).
TEST(PupilEdges, TiesAndGridScheduleOnAFlatImage) {
    const TDoubleImage img(400, 400, 100.0);
    struct Case {
        double search, step;
        double wantOffset;  // first centre = (200 - offset, 190 - offset)
    } cases[] = {{2, 1, 2}, {2.5, 1, 2}, {3.5, 1, 4}, {0, 1, 0}};
    for (const auto& c : cases) {
        const TEdgeSearchResult e = EdgeSearch(img, 200, 190, 50, 60, c.search, c.step, +1, 360);
        ASSERT_TRUE(e.Valid) << c.search;
        EXPECT_EQ(e.Score, 0.0);
        EXPECT_EQ(e.CX, 200 - c.wantOffset) << c.search;
        EXPECT_EQ(e.CY, 190 - c.wantOffset) << c.search;
        EXPECT_EQ(e.R, 50.0);  // rs = 48.5, the first radius rs + 0.5 (j + 2) >= 50 at j = 1
        EXPECT_EQ(e.Prominence, 0.0);
    }
    // Without a half copy: step clamp(40 / 5) = 8 over +-5 steps (-40), then the levels of
    // search 8, 8/3 and 8/9 with sub-steps 8/3, 8/9 and 0.5 (-8, -8/3, -1).
    TEdgeSearchResult e = RefineEdge(img, TDoubleImage(), 200, 200, 50, 60, 40, +1);
    ASSERT_TRUE(e.Valid);
    EXPECT_NEAR(e.CX, 200 - 40 - 8 - 8.0 / 3 - 1, 1e-9);
    EXPECT_NEAR(e.CY, e.CX, 1e-12);
    // With a half copy: step 5 over +-20 half-pixels (9 x 9 centres: -40 in full pixels), then
    // full-resolution levels of search 10, 10/3 and 10/9 with sub-steps 10/3, 10/9 and 0.5.
    e = RefineEdge(img, BinImage(img, 2), 200, 200, 50, 60, 40, +1);
    ASSERT_TRUE(e.Valid);
    EXPECT_NEAR(e.CX, 200 - 40 - 10 - 10.0 / 3 - 1, 1e-9);
    EXPECT_NEAR(e.R, 50.0, 1e-12);
}

// Blank (NaN or infinite) cells: each pass of the mean blur averages the finite cells of its
// window (prefix sums would carry a NaN on to the rest of the row and column); a window
// without finite cells stays NaN.
TEST(PupilPrimitives, BoxBlurMeanSkipsBlankCells) {
    TRng rng{5};
    TDoubleImage img(37, 23);
    for (double& v : img) v = rng.Next() * 100;
    img[2][3] = std::numeric_limits<double>::quiet_NaN();
    img[15][30] = std::numeric_limits<double>::infinity();
    for (int y = 0; y < 23; ++y) img[y][36] = std::numeric_limits<double>::quiet_NaN();
    for (int r : {1, 4}) {
        const TDoubleImage out = BoxBlurMean(img, r);
        TDoubleImage rows(37, 23);
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x) {
                double s = 0;
                int n = 0;
                for (int i = std::max(0, x - r); i <= std::min(36, x + r); ++i)
                    if (std::isfinite(img[y][i])) s += img[y][i], ++n;
                rows[y][x] = n > 0 ? s / n : std::numeric_limits<double>::quiet_NaN();
            }
        double maxDiff = 0;
        int blank = 0;
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x) {
                double s = 0;
                int n = 0;
                for (int j = std::max(0, y - r); j <= std::min(22, y + r); ++j)
                    if (std::isfinite(rows[j][x])) s += rows[j][x], ++n;
                if (!std::isfinite(out[y][x]))
                    ++blank;
                else
                    maxDiff = std::max(maxDiff, std::fabs(out[y][x] - s / n));
            }
        EXPECT_EQ(blank, 0) << "radius " << r;
        EXPECT_LT(maxDiff, 1e-9) << "radius " << r;
    }
    TDoubleImage nan(5, 5, std::numeric_limits<double>::quiet_NaN());
    nan[0][0] = 1.0;
    const TDoubleImage out = BoxBlurMean(nan, 1);
    EXPECT_EQ(out[1][1], 1.0);
    EXPECT_TRUE(std::isnan(out[3][3]));
}

// Blank pixels of a float frame (a NaN corner pixel, a NaN margin, an infinite or NaN cell
// in the pupil) must not cost the outline: one NaN near the top-left blanked the blurred image.
TEST(PupilDetect, BlankPixelsKeepTheOutline) {
    const TSynthInterferogram s = Scene(120, skSpider);
    const TDoubleImage clean = RenderInterferogram(s);
    enum { kCorner, kMargin, kInPupil };
    for (int kind : {kCorner, kMargin, kInPupil}) {
        TDoubleImage img = clean;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (kind == kCorner) img[5][5] = nan;
        if (kind == kMargin)
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < 10; ++x) img[y][x] = nan;
        if (kind == kInPupil) {
            img[static_cast<int>(s.CY) + 50][static_cast<int>(s.CX)] =
                std::numeric_limits<double>::infinity();
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 3; ++x)
                    img[static_cast<int>(s.CY) - 60 + y][static_cast<int>(s.CX) + 20 + x] = nan;
        }
        const TIFPupilInfo p = DetectPupil(img, 0);
        ASSERT_TRUE(p.Valid) << kind;
        EXPECT_NEAR(p.CX, s.CX, 0.5) << kind;
        EXPECT_NEAR(p.CY, s.CY, 0.5) << kind;
        EXPECT_NEAR(p.R, s.R, 0.3) << kind;
        EXPECT_NEAR(p.Obstruction, s.Obstruction, 0.01) << kind;
    }
}
