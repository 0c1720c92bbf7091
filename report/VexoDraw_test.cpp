#include "VexoDraw.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "VexoDrawInternal.h"
#include "VexoZernike.h"

using namespace vexo;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

QApplication& App() {
    static int argc = 1;
    static char name[] = "VexoDraw_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}

// Every drawing lands in Shown (the hook keeps a copy, as the zoomer does).
class DrawTest : public ::testing::Test {
  protected:
    QApplication& AppRef = App();  // before any widget member

    void SetUp() override {
        PictureHook = [this](TPictureControl&, TBitmap& bmp, bool direct) {
            Shown = bmp;
            LastDirect = direct;
            ++Calls;
        };
    }
    void TearDown() override { PictureHook = nullptr; }

    TPictureControl& Control(int w, int h) {
        Ctl.resize(w, h);
        return Ctl;
    }
    QRgb Px(int x, int y) const { return Shown.pixel(x, y) & 0xFFFFFF; }
    static QRgb Rgb(int r, int g, int b) { return qRgb(r, g, b) & 0xFFFFFF; }
    static QRgb Rgb(TColor c) { return Rgb(ColorRed(c), ColorGreen(c), ColorBlue(c)); }
    int CountPixels(const QRect& r, QRgb c) const {
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                if (Px(x, y) == c) ++n;
        return n;
    }
    int CountNonWhite(const QRect& r) const {
        return r.width() * r.height() - CountPixels(r, Rgb(255, 255, 255));
    }

    TPictureControl Ctl;
    QImage Shown;
    bool LastDirect = true;
    int Calls = 0;
};

// Left edge of a graph's plot area: the width of "-00000.0" in the tick font plus 14.
int GraphLeft() {
    QImage probe(10, 10, QImage::Format_RGB32);
    QPainter p(&probe);
    p.setFont(draw_detail::ArialFont(8));
    return p.fontMetrics().horizontalAdvance(QStringLiteral("-00000.0")) + 14;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TEST(VexoDrawTicks, NiceStepsAndLabels) {
    struct {
        double span;
        int count;
        double step;
    } steps[] = {{7, 2, 5},      {0, 3, 1}, {-4, 3, 1}, {10, 5, 2},
                 {0.35, 5, 0.1}, {1, 1, 1}, {3, 1, 5},  {140, 0, 200}};
    for (const auto& s : steps)
        EXPECT_DOUBLE_EQ(NiceTickStep(s.span, s.count), s.step) << s.span << " " << s.count;
    EXPECT_EQ(NiceTickStep(kNaN, 3), 1.0);

    EXPECT_EQ(TickLabel(0.1 + 0.2, 0.1), "0.3");
    EXPECT_EQ(TickLabel(1e-9, 0.5), "0.0");
    EXPECT_EQ(TickLabel(-1e-9, 0.5), "0.0");
    EXPECT_EQ(TickLabel(1000, 200), "1000");
    EXPECT_EQ(TickLabel(-0.25, 0.05), "-0.25");
    EXPECT_EQ(TickLabel(1.0, 1e-9), "1.000000");  // at most 6 decimals
    EXPECT_EQ(CeilValue(-1.5), -1.0);
    EXPECT_EQ(CeilValue(2.0), 2.0);
    EXPECT_TRUE(IsFiniteValue(1.0));
    EXPECT_FALSE(IsFiniteValue(kNaN));
    EXPECT_FALSE(IsFiniteValue(-std::numeric_limits<double>::infinity()));
}

// A short axis asks for two ticks; the ladder's step can then leave only "0" in the range.
TEST(VexoDrawTicks, ShortAxisGetsFinerStepsWhileLabelsKeepApart) {
    const auto fixedGap = [](double gap) {
        return [gap](const std::vector<double>&, double) { return gap; };
    };
    struct Case {
        double vmin, vmax;
        int wanted, pixels;
        double gap;
        double step;
        std::size_t count;
    };
    for (const Case c : {
             Case{-0.448, 0.448, 2, 94, 18, 0.2, 5},  // plain step 0.5 holds only 0
             Case{-0.448, 0.448, 2, 40, 18, 0.5, 1},  // too short for finer labels: unchanged
             Case{-0.3, 0.3, 2, 94, 18, 0.2, 3},      // plain 0.5 -> 0.2 gives three
             Case{0, 10, 5, 400, 18, 2, 6},           // enough ticks already: unchanged
             Case{-1.07, 1.07, 2, 60, 25, 1, 3},      // 2 -> 1 gives -1, 0, 1 at 28 px
             Case{-1.07, 1.07, 2, 45, 25, 2, 1},      // 1 would be 21 px apart: unchanged
         }) {
        double plain = 0, step = 0;
        const auto ticks =
            draw_detail::ReadableTickValues(c.vmin, c.vmax, c.wanted, c.pixels, fixedGap(c.gap), step);
        draw_detail::TickValues(c.vmin, c.vmax, c.wanted, plain);
        EXPECT_DOUBLE_EQ(step, c.step) << c.vmin << ".." << c.vmax << " over " << c.pixels;
        EXPECT_EQ(ticks.size(), c.count) << c.vmin << ".." << c.vmax << " over " << c.pixels;
        if (ticks.size() >= 2) {
            EXPECT_GE(c.pixels * step / (c.vmax - c.vmin), c.gap);
        }
        EXPECT_LE(step, plain);
    }
}

TEST(VexoDrawColours, MapsAtKnownValues) {
    struct {
        int map;
        double v;
        int r, g, b;
    } cases[] = {
        {0, 0.0, 0, 0, 255},    {0, 0.125, 0, 128, 255}, {0, 0.25, 0, 255, 255},  {0, 0.5, 0, 255, 0},
        {0, 0.75, 255, 255, 0}, {0, 1.0, 255, 0, 0},     {0, -3.0, 0, 0, 255},    {0, 9.0, 255, 0, 0},
        {0, kNaN, 0, 0, 255},   {1, 0.0, 33, 64, 153},   {1, 0.5, 255, 255, 255}, {1, 1.0, 166, 25, 31},
        {2, 0.0, 0, 0, 0},      {2, 0.5, 128, 128, 128}, {2, 1.0, 255, 255, 255}, {2, 1.5, 255, 255, 255},
        {7, 0.5, 0, 255, 0},    {-1, 1.0, 255, 0, 0},
    };
    for (const auto& c : cases) {
        const TColor col = ColorMapColor(c.map, c.v);
        EXPECT_EQ(col, RgbColor(c.r, c.g, c.b)) << "map " << c.map << " v " << c.v << ": " << ColorRed(col)
                                                << "," << ColorGreen(col) << "," << ColorBlue(col);
    }
    EXPECT_EQ(RgbColor(1, 2, 3), 0x030201);  // red in the low byte
    EXPECT_EQ(ColorToFPColor(RgbColor(10, 20, 30)) & 0xFFFFFF, qRgb(10, 20, 30) & 0xFFFFFF);
    const QImage img = NewRgbIntfImage(7, 5);
    EXPECT_EQ(img.size(), QSize(7, 5));
}

// ---------------------------------------------------------------------------------------------

TEST_F(DrawTest, NewBitmapHasControlSizeAtLeast40) {
    auto big = NewPictureBitmap(Control(123, 77));
    EXPECT_EQ(big->size(), QSize(123, 77));
    EXPECT_EQ(big->pixel(60, 40) & 0xFFFFFF, Rgb(255, 255, 255));
    auto small = NewPictureBitmap(Control(10, 90));
    EXPECT_EQ(small->size(), QSize(40, 90));
}

TEST_F(DrawTest, ShowPictureWithoutHookFillsControl) {
    PictureHook = nullptr;
    auto bmp = NewPictureBitmap(Control(50, 60));
    bmp->setPixel(3, 4, qRgb(1, 2, 3));
    ShowPicture(Ctl, std::move(bmp), false);
    EXPECT_EQ(Ctl.Picture().size(), QSize(50, 60));
    EXPECT_EQ(Ctl.Picture().pixel(3, 4) & 0xFFFFFF, Rgb(1, 2, 3));
}

// The bitmap is freed after the hook returns and also when it throws: a copy the hook kept is
// then the only owner of the pixels.
TEST_F(DrawTest, ShowPictureFreesBitmapAlsoWhenHookThrows) {
    QImage kept;
    bool keptShared = false;
    PictureHook = [&](TPictureControl&, TBitmap& bmp, bool) {
        kept = bmp;  // implicitly shared with the bitmap while it lives
        keptShared = !kept.isDetached();
        throw std::runtime_error("hook failed");
    };
    EXPECT_THROW(DrawMessagePicture(Control(80, 50), "hello"), std::runtime_error);
    EXPECT_TRUE(keptShared);
    EXPECT_TRUE(kept.isDetached());
    EXPECT_EQ(kept.size(), QSize(80, 50));

    PictureHook = [&](TPictureControl&, TBitmap& bmp, bool) { kept = bmp; };
    DrawMessagePicture(Ctl, "again");
    EXPECT_TRUE(kept.isDetached());
}

TEST_F(DrawTest, MessagePictureIsGreyTextAtTopLeft) {
    DrawMessagePicture(Control(200, 100), "No data yet");
    ASSERT_EQ(Calls, 1);
    EXPECT_FALSE(LastDirect);
    EXPECT_GT(CountNonWhite(QRect(8, 8, 100, 16)), 10);
    EXPECT_EQ(CountNonWhite(QRect(0, 0, 200, 8)), 0);
    EXPECT_EQ(CountNonWhite(QRect(0, 30, 200, 70)), 0);
}

// ---------------------------------------------------------------------------------------------

TEST_F(DrawTest, GraphWithoutDataShowsOnlyTheMessage) {
    TGraphSeriesArray series{MakeGraphSeries({}, {}, RgbColor(255, 0, 0), 0, "a"),
                             MakeGraphSeries({1, 2}, {kNaN, kNaN}, RgbColor(255, 0, 0), 1, "b")};
    DrawGraph(Control(300, 200), series, InitGraphOptions("Profile", "x", "y"));
    ASSERT_EQ(Calls, 1);
    EXPECT_GT(CountNonWhite(QRect(8, 8, 120, 16)), 10);
    EXPECT_EQ(CountNonWhite(QRect(0, 30, 300, 170)), 0);  // no frame, no legend
}

// A line at y = 5 of a curve between 5 and 7 with the zero included: range -0.42..7.42.
TEST_F(DrawTest, GraphRangeIncludesZeroWithPadding) {
    const TColor red = RgbColor(255, 0, 0);
    TGraphSeriesArray series{MakeGraphSeries({0, 10}, {5, 5}, red, 0, ""),
                             MakeGraphSeries({0, 10}, {7, 7}, RgbColor(0, 0, 255), 0, "")};
    DrawGraph(Control(400, 300), series, InitGraphOptions("T", "x", "y"));
    const int left = GraphLeft(), right = 390, top = 22, bottom = 266;
    const int row5 = bottom - static_cast<int>(std::nearbyint((bottom - top) * (5 + 0.42) / 7.84));
    const int row0 = bottom - static_cast<int>(std::nearbyint((bottom - top) * 0.42 / 7.84));
    const int mid = (left + right) / 2 + 5;
    EXPECT_EQ(Px(mid, row5), Rgb(255, 0, 0));
    EXPECT_EQ(Px(mid, row0), Rgb(128, 128, 128));                 // the zero line
    EXPECT_EQ(Px(left, (top + bottom) / 2), Rgb(128, 128, 128));  // frame
    EXPECT_EQ(Px(right, (top + bottom) / 2), Rgb(128, 128, 128));
}

// A cross-section at the size the default window gives it: several labelled y ticks, not a
// lone "0" (one grid line per tick; the zero line covers the one at 0).
TEST_F(DrawTest, SmallGraphHasSeveralYTicks) {
    TGraphSeriesArray series{MakeGraphSeries({-1, 0, 1}, {-0.4, 0.1, 0.4}, RgbColor(255, 0, 0), 0, "")};
    DrawGraph(Control(300, 150), series, InitGraphOptions("Cross-section", "radius", "waves"));
    const int col = 300 - 12;
    int gridRows = 0;
    for (int y = 23; y < 150 - 34; ++y)
        if (Px(col, y) == Rgb(232, 232, 232)) ++gridRows;
    EXPECT_GE(gridRows, 2);
    // Labels to the left of the plot at different rows.
    EXPECT_GT(CountNonWhite(QRect(0, 22, GraphLeft() - 4, 30)), 0);
    EXPECT_GT(CountNonWhite(QRect(0, 150 - 34 - 30, GraphLeft() - 4, 30)), 0);
}

// A single point is widened by 1 on both axes, then padded by 6 % on y: x -1..1, y 2..4 -> 1.88..4.12.
TEST_F(DrawTest, GraphSinglePointIsWidened) {
    TGraphSeriesArray series{MakeGraphSeries({0}, {3}, RgbColor(0, 160, 0), 1, "")};
    TGraphOptions o = InitGraphOptions("One", "x", "y");
    o.IncludeZeroY = false;
    DrawGraph(Control(400, 300), series, o);
    const int left = GraphLeft(), right = 390, top = 22, bottom = 266;
    const int col = left + static_cast<int>(std::nearbyint((right - left) * 0.5));
    const int row = bottom - static_cast<int>(std::nearbyint((bottom - top) * (3 - 1.88) / 2.24));
    EXPECT_EQ(Px(col, row), Rgb(0, 160, 0));
    EXPECT_EQ(CountPixels(QRect(col - 3, row - 3, 7, 7), Rgb(0, 160, 0)),
              CountPixels(QRect(0, 0, 400, 300), Rgb(0, 160, 0)));
}

TEST_F(DrawTest, GraphNaNBreaksLinesAndSkipsPoints) {
    const TColor red = RgbColor(255, 0, 0), blue = RgbColor(0, 0, 255);
    TGraphSeriesArray series{MakeGraphSeries({0, 1, 2, 3, 4}, {1, 1, kNaN, 1, 1}, red, 0, ""),
                             MakeGraphSeries({0, 1, 2, 3, 4}, {3, kNaN, 3, 3, 3}, blue, 1, "")};
    TGraphOptions o = InitGraphOptions("Gaps", "x", "y");
    o.FixedY = true;
    o.YMin = 0;
    o.YMax = 4;
    DrawGraph(Control(400, 300), series, o);
    const int left = GraphLeft(), right = 390, top = 22, bottom = 266;
    auto col = [&](double x) { return left + static_cast<int>(std::nearbyint((right - left) * x / 4)); };
    auto row = [&](double y) { return bottom - static_cast<int>(std::nearbyint((bottom - top) * y / 4)); };
    EXPECT_EQ(Px((col(0) + col(1)) / 2, row(1)), Rgb(255, 0, 0));
    EXPECT_EQ(Px((col(3) + col(4)) / 2, row(1)), Rgb(255, 0, 0));
    EXPECT_EQ(CountPixels(QRect(col(1) + 4, row(1) - 2, col(3) - col(1) - 8, 5), Rgb(255, 0, 0)), 0);
    EXPECT_EQ(Px(col(2), row(3)), Rgb(0, 0, 255));
    EXPECT_EQ(CountPixels(QRect(col(1) - 4, row(3) - 4, 9, 9), Rgb(0, 0, 255)), 0);
}

// A point 1e12 above a fixed range of 0..1 is drawn ten spans above it: the line leaves the
// plot at its top edge, and nothing is drawn outside the plot area.
TEST_F(DrawTest, GraphFarPointIsClampedAndClipped) {
    const TColor red = RgbColor(255, 0, 0);
    TGraphSeriesArray series{MakeGraphSeries({0, 1, 2}, {0.5, 1e12, 0.5}, red, 2, "")};
    TGraphOptions o = InitGraphOptions("Far", "x", "y");
    o.FixedY = true;
    o.YMin = 0;
    o.YMax = 1;
    DrawGraph(Control(400, 300), series, o);
    const int left = GraphLeft(), right = 390, top = 22, bottom = 266;
    EXPECT_GT(CountPixels(QRect(left, top, right - left, 3), Rgb(255, 0, 0)), 0);
    EXPECT_EQ(CountPixels(QRect(0, 0, 400, top), Rgb(255, 0, 0)), 0);
    EXPECT_EQ(CountPixels(QRect(0, bottom + 1, 400, 300 - bottom - 1), Rgb(255, 0, 0)), 0);
}

TEST_F(DrawTest, GraphLegendAndErrorBars) {
    const TColor blue = RgbColor(0, 0, 255), red = RgbColor(255, 0, 0);
    TGraphSeries pts = MakeGraphSeries({0, 1, 2}, {1, 2, 1}, red, 1, "measured");
    pts.Err = {0.5};  // only the first point has an error bar
    TGraphSeriesArray series{MakeGraphSeries({0, 1, 2}, {0, 1, 0}, blue, 0, "horizontal"), pts,
                             MakeGraphSeries({0, 2}, {2.5, 2.5}, RgbColor(128, 128, 128), 3, "")};
    TGraphOptions o = InitGraphOptions("Cross-sections", "radius", "nm");
    o.Markers = {1.0, 5.0};
    DrawGraph(Control(400, 300), series, o);
    const int left = GraphLeft(), top = 22;
    EXPECT_EQ(Px(left + 10, top + 2), Rgb(208, 208, 208));       // legend border
    EXPECT_EQ(Px(left + 14, top + 4 + 6), Rgb(0, 0, 255));       // first entry's line
    EXPECT_EQ(Px(left + 14, top + 4 + 13 + 6), Rgb(255, 0, 0));  // second entry
    int reddish = 0;  // its name, in the series colour (smoothed text)
    for (int y = top + 4 + 13; y < top + 4 + 26; ++y)
        for (int x = left + 26; x < left + 86; ++x)
            if (qRed(Px(x, y)) > 150 && qGreen(Px(x, y)) < 100) ++reddish;
    EXPECT_GT(reddish, 10);
    // Error bar of the first point: range 0..2.5 padded to -0.15..2.65, plot rows 22..266.
    const int bottom = 266;
    auto row = [&](double y) {
        return bottom - static_cast<int>(std::nearbyint((bottom - top) * (y + 0.15) / 2.8));
    };
    const int x0 = left;
    EXPECT_EQ(Px(x0 + 2, row(1.5)), Rgb(255, 0, 0));  // cap at y + e
    EXPECT_EQ(Px(x0 + 2, row(0.5)), Rgb(255, 0, 0));  // cap at y - e
}

// Ranges that doubles cannot resolve or span end the tick loops and draw without overflow.
TEST_F(DrawTest, GraphAbsurdRangesTerminate) {
    const TColor red = RgbColor(255, 0, 0);
    DrawGraph(Control(300, 200), {MakeGraphSeries({1e20, 1e20}, {1e20, 1e20}, red, 2, "a")},
              InitGraphOptions("T", "x", "y"));
    DrawGraph(Ctl, {MakeGraphSeries({-1e308, 1e308}, {-1e308, 1e308}, red, 2, "b")},
              InitGraphOptions("T", "x", "y"));
    TGraphOptions o = InitGraphOptions("T", "x", "y");
    o.FixedX = true;
    o.XMin = 0;
    o.XMax = 1;
    DrawGraph(Ctl, {MakeGraphSeries({0, 1e300}, {0, 1}, red, 0, "")}, o);
    EXPECT_EQ(Calls, 3);
}

TEST_F(DrawTest, GraphOnTinyControlGetsMinimumPicture) {
    TGraphSeriesArray series{MakeGraphSeries({0, 1}, {0, 1}, RgbColor(255, 0, 0), 2, "x")};
    DrawGraph(Control(5, 5), series, InitGraphOptions("T", "x", "y"));
    EXPECT_EQ(Shown.size(), QSize(40, 40));
}

// ---------------------------------------------------------------------------------------------

namespace {

TDoubleImage RampMap(int n) {
    TDoubleImage m(n, n, 0.0);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) m[r][c] = c;
    return m;
}

}  // namespace

// 50 x 50 cells in a 300 x 200 picture: scale min(158/50, 224/50) -> 158 x 158 pixels at (6, 22).
TEST_F(DrawTest, WavefrontMapPixelsAndColourBar) {
    const int n = 50;
    TDoubleImage map = RampMap(n);
    TByteMask mask(n, n, 1);
    mask[10][10] = 0;
    map[20][20] = kNaN;
    DrawWavefrontMap(Control(300, 200), map, mask, "Wavefront", 0, "nm", false);
    ASSERT_EQ(Calls, 1);
    const int w = 158;
    for (int x : {0, 3, 50, 100, 157}) {
        const int c = x * n / w;
        EXPECT_EQ(Px(6 + x, 22 + 100), Rgb(ColorMapColor(0, c / 49.0))) << x;
    }
    const int xm = 10 * w / n + 1, ym = 10 * w / n + 1;  // inside cell (10, 10)
    EXPECT_EQ(Px(6 + xm, 22 + ym), Rgb(255, 255, 255));
    EXPECT_EQ(Px(6 + 20 * w / n + 1, 22 + 20 * w / n + 1), Rgb(255, 255, 255));
    const int x0 = 6 + w + 8;
    EXPECT_EQ(Px(x0 + 5, 22), Rgb(255, 0, 0));                   // max at the top
    EXPECT_EQ(Px(x0 + 5, 22 + w - 1), Rgb(0, 0, 255));           // min at the bottom
    EXPECT_GT(CountNonWhite(QRect(6, 22 + w + 2, 80, 12)), 10);  // the PV line
}

TEST_F(DrawTest, WavefrontMapSymmetricRange) {
    TDoubleImage map(3, 1, 0.0);
    map[0][0] = -20;
    map[0][1] = 0;
    map[0][2] = 50;
    TByteMask mask(3, 1, 1);
    DrawWavefrontMap(Control(300, 200), map, mask, "Residual", 0, "nm", true);
    // 3 x 1 cells: scale min(158/1, 224/3) = 74.67 -> 224 x 75 pixels.
    EXPECT_EQ(Px(6 + 10, 40), Rgb(ColorMapColor(0, 30.0 / 100.0)));
    EXPECT_EQ(Px(6 + 112, 40), Rgb(ColorMapColor(0, 0.5)));
    EXPECT_EQ(Px(6 + 220, 40), Rgb(255, 0, 0));
    EXPECT_EQ(CountNonWhite(QRect(6, 22 + 75 + 2, 100, 12)), 0);  // no PV line

    DrawWavefrontMap(Ctl, map, mask, "Map", 0, "nm", false);
    EXPECT_EQ(Px(6 + 10, 40), Rgb(0, 0, 255));
    EXPECT_GT(CountNonWhite(QRect(6, 22 + 75 + 2, 100, 12)), 10);
}

TEST_F(DrawTest, WavefrontMapDegenerateInput) {
    TDoubleImage map = RampMap(20);
    DrawWavefrontMap(Control(200, 150), map, TByteMask(19, 20, 1), "Bad mask", 0, "nm", false);
    ASSERT_EQ(Calls, 1);
    EXPECT_EQ(CountNonWhite(QRect(0, 0, 200, 150)), 0);

    // No valid cell: white map, bar from -1 (blue) to +1 (red).
    DrawWavefrontMap(Ctl, map, TByteMask(20, 20, 0), "Empty", 0, "nm", false);
    const int h = 108;  // scale min(108/20, 124/20)
    EXPECT_EQ(CountNonWhite(QRect(6, 22, h, h)), 0);
    EXPECT_EQ(Px(6 + h + 8 + 3, 22), Rgb(255, 0, 0));
    EXPECT_EQ(Px(6 + h + 8 + 3, 22 + h - 1), Rgb(0, 0, 255));

    // A tiny control still gets a map of 10 x 10 pixels.
    DrawWavefrontMap(Control(20, 20), map, TByteMask(20, 20, 1), "Tiny", 2, "nm", false);
    EXPECT_EQ(Shown.size(), QSize(40, 40));
    EXPECT_EQ(Px(6, 31), Rgb(0, 0, 0));         // grey map: column 0 is the minimum
    EXPECT_EQ(Px(15, 22), Rgb(242, 242, 242));  // pixel 9 of 10 shows column 18: 255 * 18/19
}

TEST_F(DrawTest, PSFPictureSquareRootGrey) {
    TDoubleImage psf(4, 4, 0.0);
    psf[1][1] = 4.0;
    psf[2][2] = 1.0;
    psf[3][3] = -2.0;
    DrawPSFPicture(Control(212, 226), psf, "PSF");
    // Side min(200, 200) = 200, 50 pixels per cell, at (6, 22).
    EXPECT_EQ(Px(6 + 75, 22 + 75), Rgb(255, 255, 255));
    EXPECT_EQ(Px(6 + 125, 22 + 125), Rgb(128, 128, 148));
    EXPECT_EQ(Px(6 + 175, 22 + 175), Rgb(0, 0, 20));
    EXPECT_EQ(Px(6 + 10, 22 + 10), Rgb(0, 0, 20));
    EXPECT_EQ(Px(6 + 200, 22 + 100), Rgb(255, 255, 255));  // right of the picture

    DrawPSFPicture(Control(30, 30), TDoubleImage(8, 8, 0.0), "Zero");
    EXPECT_EQ(Px(6, 22), Rgb(0, 0, 20));            // peak taken as 1: black
    EXPECT_EQ(Px(6 + 19, 22 + 17), Rgb(0, 0, 20));  // at least 20 x 20 (clipped by the 40 x 40 bitmap)

    DrawPSFPicture(Control(100, 100), TDoubleImage(), "Empty");
    EXPECT_GT(CountNonWhite(QRect(6, 4, 60, 14)), 0);
    EXPECT_EQ(CountNonWhite(QRect(0, 22, 100, 78)), 0);
}

// ---------------------------------------------------------------------------------------------

namespace {

const QRgb kBarPos = qRgb(48, 128, 208) & 0xFFFFFF;
const QRgb kBarNeg = qRgb(208, 96, 48) & 0xFFFFFF;
const QRgb kBarRemoved = qRgb(200, 200, 200) & 0xFFFFFF;

struct TBar {
    int X0, X1;  // columns
    QRgb Colour;
    int TopRow;  // first row of the bar colour in its middle column
};

}  // namespace

class ZernikeBarsTest : public DrawTest {
  protected:
    // Bars found along the row one pixel above (positive bars) or below the zero line.
    std::vector<TBar> Bars(int row) const {
        std::vector<TBar> bars;
        int x = 0;
        while (x < Shown.width()) {
            const QRgb c = Px(x, row);
            if (c == kBarPos || c == kBarNeg || c == kBarRemoved) {
                int x1 = x;
                while (x1 + 1 < Shown.width() && Px(x1 + 1, row) == c) ++x1;
                TBar b{x, x1, c, row};
                // The left column: the error bar runs down the middle.
                while (b.TopRow > 0 && Px(x, b.TopRow - 1) == c) --b.TopRow;
                bars.push_back(b);
                x = x1 + 1;
            } else {
                ++x;
            }
        }
        return bars;
    }
    int ZeroRow() const {
        for (int y = 23; y < Shown.height() - 33; ++y)
            if (Px(Shown.width() - 9, y) == Rgb(128, 128, 128) &&
                Px(Shown.width() - 10, y) == Rgb(128, 128, 128))
                return y;
        return -1;
    }
};

// At the size the default window gives the bars, the long axis caption stays inside the
// picture instead of running off its right edge.
TEST_F(ZernikeBarsTest, AxisCaptionStaysInsideASmallPicture) {
    std::vector<double> coefs(15, 0.0);
    for (std::size_t j = 3; j < coefs.size(); ++j)
        coefs[j] = (j % 3 == 0 ? -5.0 : 10.0) + static_cast<double>(j);
    DrawZernikeBars(Control(283, 147), coefs, {}, {}, 3, false, "Zernike coefficients", "nm");
    const QRect band(0, 147 - 32 + 16, 283, 14);  // the caption's line below the labels
    EXPECT_GT(CountNonWhite(band), 50);
    EXPECT_EQ(CountNonWhite(QRect(0, band.top(), 2, band.height())), 0);
    EXPECT_EQ(CountNonWhite(QRect(281, band.top(), 2, band.height())), 0);
}

TEST_F(ZernikeBarsTest, FirstIndexAndNoData) {
    DrawZernikeBars(Control(400, 250), {5, 10, -20}, {}, {}, 1, false, "Zernike coefficients", "nm");
    const int zero = ZeroRow();
    ASSERT_GT(zero, 0);
    const auto up = Bars(zero - 1);
    const auto down = Bars(zero + 1);
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(up[0].Colour, kBarPos);
    EXPECT_EQ(down[0].Colour, kBarNeg);
    EXPECT_LT(up[0].X1, down[0].X0);  // term 1 left of term 2

    DrawZernikeBars(Ctl, {5, 10, -20}, {}, {}, 2, false, "Zernike coefficients", "nm");
    EXPECT_GT(CountNonWhite(QRect(8, 8, 150, 16)), 10);
    EXPECT_EQ(CountNonWhite(QRect(0, 30, 400, 220)), 0);
}

// 15 ANSI terms in the Fringe order: Fringe 1 to 13, 17 and 18. Each bar's height is its
// Fringe index, so the bars must rise from left to right.
TEST_F(ZernikeBarsTest, FringeOrderOfFifteenTerms) {
    TDoubleVector coefs(15, 0.0);
    for (int j = 0; j < 15; ++j) {
        int n = 0, m = 0;
        ZernikeNM(j, n, m);
        coefs[j] = FringeIndex(n, m);
    }
    DrawZernikeBars(Control(600, 300), coefs, {}, {}, 0, true, "Fringe", "nm");
    const int zero = ZeroRow();
    ASSERT_GT(zero, 0);
    const auto bars = Bars(zero - 1);
    ASSERT_EQ(bars.size(), 15u);
    for (std::size_t i = 1; i < bars.size(); ++i) EXPECT_LT(bars[i].TopRow, bars[i - 1].TopRow) << i;
    // Heights 17 and 18 after 13: the step from bar 12 to 13 is four times the others.
    const double unit = (bars[0].TopRow - bars[12].TopRow) / 12.0;
    EXPECT_NEAR(bars[12].TopRow - bars[13].TopRow, 4 * unit, 2);
}

TEST_F(ZernikeBarsTest, RemovedTermIsGreyWithoutErrorBarAndKeepsRange) {
    DrawZernikeBars(Control(400, 250), {0, 10, 1000, 5}, {0, 2, 50, 1}, {false, false, true}, 1, false,
                    "Zernike coefficients", "nm");
    const int zero = ZeroRow();
    ASSERT_GT(zero, 0);
    const auto bars = Bars(zero - 1);
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(bars[0].Colour, kBarPos);
    EXPECT_EQ(bars[1].Colour, kBarRemoved);
    EXPECT_EQ(bars[2].Colour, kBarPos);
    // Range 0..12 (10 + sigma 2) padded by 8 %: the removed 1000 is clamped to the top.
    const int top = 22;
    EXPECT_EQ(bars[1].TopRow, top);
    EXPECT_GT(bars[0].TopRow, top + 10);
    // Error bar of term 1: black above its bar; none over the removed bar.
    const int cx0 = bars[0].X0 + (bars[0].X1 - bars[0].X0 + 1) / 2;  // cx: b div 2 right of the left edge
    EXPECT_EQ(Px(cx0, bars[0].TopRow - 3), Rgb(0, 0, 0));
    EXPECT_EQ(CountPixels(QRect(bars[1].X0, top, bars[1].X1 - bars[1].X0 + 1, zero - top), Rgb(0, 0, 0)), 0);
}

// ---------------------------------------------------------------------------------------------

TEST_F(DrawTest, ImageFitLayoutOfCameraFrame) {
    double s = 0, ox = 0, oy = 0;
    ImageFitLayout(Control(400, 300), 4000, 3000, s, ox, oy);
    EXPECT_DOUBLE_EQ(s, 278.0 / 3000.0);
    EXPECT_EQ(ox, (400 - 371) / 2);
    EXPECT_EQ(oy, 20);
    ImageFitLayout(Ctl, 0, 0, s, ox, oy);
    EXPECT_EQ(s, 1.0);
    EXPECT_EQ(ox, 0.0);
    EXPECT_EQ(oy, 20.0);
    ImageFitLayout(Control(10, 10), 18, 18, s, ox, oy);  // taken as 40 x 40
    EXPECT_DOUBLE_EQ(s, 1.0);
    EXPECT_EQ(ox, 11);
}

namespace {

// 10 x 5 camera pixels in a 104 x 72 control: 10 screen pixels per camera pixel at (2, 20).
TDoubleImage Ramp10x5() {
    TDoubleImage img(10, 5, 0.0);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 10; ++c) img[r][c] = r * 10 + c;
    return img;
}

}  // namespace

TEST_F(DrawTest, CameraImageLinearStretch) {
    DrawGrayImage(Control(104, 72), Ramp10x5(), "Frame", {}, 0, 100, false, 1, 0, 0, false);
    ASSERT_EQ(Calls, 1);
    EXPECT_FALSE(LastDirect);
    auto at = [&](int r, int c) { return Px(2 + 10 * c + 5, 20 + 10 * r + 5); };
    EXPECT_EQ(at(0, 0), Rgb(0, 0, 0));
    EXPECT_EQ(at(4, 9), Rgb(255, 255, 255));
    EXPECT_EQ(at(2, 3), Rgb(120, 120, 120));   // round(255 * 23/49)
    EXPECT_EQ(Px(1, 40), Rgb(255, 255, 255));  // left of the image
    EXPECT_EQ(Px(102, 40), Rgb(255, 255, 255));

    // A flat frame: both percentile points equal, stretched against lo + 1: black.
    DrawGrayImage(Ctl, TDoubleImage(10, 5, 100.0), "Flat", {}, 0.5, 99.8, false, 1, 0, 0, false);
    EXPECT_EQ(at(2, 3), Rgb(0, 0, 0));
}

TEST_F(DrawTest, CameraImageLogDisplayClampsNegativePixels) {
    TDoubleImage img(10, 5, 0.0);
    img[0][0] = -5.0;
    img[0][1] = std::exp(2.0) - 1.0;  // ln(v + 1) = 2: the maximum
    img[0][2] = std::exp(1.0) - 1.0;  // 1: half way
    DrawGrayImage(Control(104, 72), img, "Log", {}, 0, 100, true, 1, 0, 0, false);
    auto at = [&](int r, int c) { return Px(2 + 10 * c + 5, 20 + 10 * r + 5); };
    EXPECT_EQ(at(0, 0), Rgb(0, 0, 0));
    EXPECT_EQ(at(0, 1), Rgb(255, 255, 255));
    EXPECT_NEAR(qRed(at(0, 2)), 128, 1);
}

TEST_F(DrawTest, CameraImageColourPlanesAndCommonStretch) {
    TDoubleImage red = Ramp10x5(), green(10, 5, 0.0), blue(10, 5, 49.0);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 10; ++c) green[r][c] = 49.0 - red[r][c];
    DrawCameraImage(Control(104, 72), {red, green, blue}, "RGB", {}, 0, 100, false, 1, 0, 0, false, true);
    auto at = [&](int r, int c) { return Px(2 + 10 * c + 5, 20 + 10 * r + 5); };
    EXPECT_EQ(at(0, 0), Rgb(0, 255, 255));
    EXPECT_EQ(at(4, 9), Rgb(255, 0, 255));
    // Each plane on its own range: the flat blue plane goes black (hi = lo + 1).
    DrawCameraImage(Ctl, {red, green, blue}, "RGB", {}, 0, 100, false, 1, 0, 0, false, false);
    EXPECT_EQ(at(0, 0), Rgb(0, 255, 0));
    // Planes of another size than the first are not used: grey from the first.
    DrawCameraImage(Ctl, {red, TDoubleImage(3, 3, 1.0), blue}, "Mixed", {}, 0, 100, false, 1, 0, 0, false,
                    true);
    EXPECT_EQ(at(4, 9), Rgb(255, 255, 255));
}

// Dark sky: the median shows at level 0.25; bright fringes over 40 % get a linear stretch that
// shows them at 1/1.05 of white.
TEST_F(DrawTest, CameraImageAutoStretch) {
    TDoubleImage sky(100, 100, 0.0);
    for (int r = 0; r < 100; ++r)
        for (int c = 0; c < 100; ++c) sky[r][c] = 1000.0 + ((r * 7 + c * 13) % 21) - 10;  // 990..1010
    sky[0][0] = 5000.0;  // a hot pixel sets the top of the range
    sky[50][50] = 1000.0;
    DrawGrayImage(Control(204, 222), sky, "Sky", {}, 0, 100, false, 1, 0, 0, true);
    // 2 screen pixels per camera pixel at (2, 20).
    const int level = qRed(Px(2 + 100 + 1, 20 + 100 + 1));
    EXPECT_NEAR(level, 64, 2);

    TDoubleImage fringes = sky;
    for (int r = 0; r < 100; ++r)
        for (int c = 0; c < 40; ++c) fringes[r][c] = 50000.0;
    fringes[0][0] = fringes[0][1] = 60000.0;  // above the 99.95 % point
    DrawGrayImage(Ctl, fringes, "Fringes", {}, 0, 100, false, 1, 0, 0, true);
    EXPECT_NEAR(qRed(Px(2 + 20 * 2, 20 + 100)), 243, 1);  // 255 / 1.05
}

TEST_F(DrawTest, CameraImageOverlayMarks) {
    TGrayOverlay ov;
    AddOverlayCircle(ov, 4.5, 2.0, 2.0, RgbColor(255, 0, 0));
    AddOverlayPoint(ov, 4.5, 2.0, RgbColor(0, 255, 0));
    AddOverlayCircle(ov, kNaN, 2.0, 1e300, RgbColor(255, 0, 0));  // ignored
    ASSERT_EQ(ov.Circles.size(), 2u);
    DrawGrayImage(Control(104, 72), TDoubleImage(10, 5, 0.0), "Marks", ov, 0, 100, false, 1, 0, 0, false);
    // Centre (4.5, 2) -> screen (52, 45); the circle's box runs from column 32 to 72.
    const QRgb green = Rgb(0, 255, 0);
    EXPECT_EQ(Px(52, 45), green);
    EXPECT_EQ(Px(47, 45), green);
    EXPECT_EQ(Px(57, 45), green);
    EXPECT_EQ(Px(52, 40), green);
    EXPECT_EQ(Px(52, 50), green);
    EXPECT_NE(Px(58, 45), green);
    EXPECT_GT(CountPixels(QRect(32, 40, 1, 10), Rgb(255, 0, 0)), 0);
    EXPECT_EQ(CountPixels(QRect(0, 0, 31, 72), Rgb(255, 0, 0)), 0);
}

TEST_F(DrawTest, CameraImageZoomedViewGoesDirect) {
    TGrayOverlay ov;
    DrawGrayImage(Control(104, 72), Ramp10x5(), "Z", ov, 0, 100, false, 1.0001, 52, 45, false);
    EXPECT_FALSE(LastDirect);
    const QImage unzoomed = Shown;
    // Zoom 2 about the picture centre (52, 45) of the unzoomed picture: 20 screen pixels per
    // camera pixel, the image's top-left corner at 52 + (2 - 52) * 2 = -48.
    DrawGrayImage(Ctl, Ramp10x5(), "Z", ov, 0, 100, false, 2.0, 52, 36, false);
    EXPECT_TRUE(LastDirect);
    const double ox = 52 + (2 - 52) * 2.0, oy = 36 + (20 - 36) * 2.0;
    const int c = static_cast<int>(std::floor((60 - ox) / 20)),
              r = static_cast<int>(std::floor((50 - oy) / 20));
    EXPECT_EQ(Px(60, 50), unzoomed.pixel(2 + 10 * c + 5, 20 + 10 * r + 5) & 0xFFFFFF);
    EXPECT_EQ(Px(1, 10), Rgb(255, 255, 255));  // the title band over the image
}

TEST_F(DrawTest, CameraImageEmptyShowsTitle) {
    DrawCameraImage(Control(200, 100), {}, "No image", {}, 0, 100, false, 3, 0, 0, false, true);
    ASSERT_EQ(Calls, 1);
    EXPECT_FALSE(LastDirect);
    EXPECT_GT(CountNonWhite(QRect(8, 8, 80, 14)), 0);
    DrawGrayImage(Ctl, TDoubleImage(), "No image", {}, 0, 100, false, 3, 0, 0, false);
    EXPECT_EQ(Calls, 2);
}

// A full-size camera frame in a small control: about 100000 samples and 8 x 8 boxes keep it
// quick. Columns alternate between 0 and 100 (the samples, every 11th column, see both); each
// screen pixel averages 8 columns, four of each, and shows level round(255 / 2).
TEST_F(DrawTest, CameraImageLargeFrameIsBoxAveraged) {
    TDoubleImage img(4000, 3000, 0.0);
    for (int r = 0; r < 3000; ++r)
        for (int c = 1; c < 4000; c += 2) img[r][c] = 100.0;
    DrawGrayImage(Control(400, 300), img, "Large", {}, 0.5, 99.8, false, 1, 0, 0, false);
    // s0 = 278/3000, displayed 371 x 278 at (14, 20).
    EXPECT_EQ(CountNonWhite(QRect(13, 20, 1, 280)), 0);
    EXPECT_EQ(CountPixels(QRect(14, 20, 371, 278), Rgb(128, 128, 128)), 371 * 278);
    EXPECT_EQ(CountNonWhite(QRect(385, 20, 1, 280)), 0);
    EXPECT_EQ(CountNonWhite(QRect(0, 298, 400, 2)), 0);
}

// Pixel ends of the screen canvas: the legend box ends one pixel before its far corner, and a
// Zernike error line runs from the row of c - s up to one pixel short of the row of c + s.
TEST_F(DrawTest, LegendBoxAndErrorLineEnds) {
    TGraphSeriesArray series{MakeGraphSeries({0, 1}, {0, 1}, RgbColor(0, 0, 255), 0, "one"),
                             MakeGraphSeries({0, 1}, {1, 0}, RgbColor(255, 0, 0), 0, "second")};
    DrawGraph(Control(400, 300), series, InitGraphOptions("G", "x", "y"));
    int w = 0;
    {
        QImage probe(10, 10, QImage::Format_RGB32);
        QPainter p(&probe);
        p.setFont(draw_detail::ArialFont(7));
        w = std::max(p.fontMetrics().horizontalAdvance(QStringLiteral("one")),
                     p.fontMetrics().horizontalAdvance(QStringLiteral("second")));
    }
    const int left = GraphLeft(), top = 22;
    const QRgb border = Rgb(208, 208, 208);
    int lastX = -1, lastY = -1;
    for (int x = left + 2; x < 400; ++x)
        if (Px(x, top + 2) == border) lastX = x;
    for (int y = top + 2; y < 300; ++y)
        if (Px(left + 2, y) == border) lastY = y;
    EXPECT_EQ(lastX, left + w + 31);
    EXPECT_EQ(lastY, top + 13 * 2 + 4);

    // Zernike bars: term 1 at 10 with sigma 2 on the range -0.96..12.96.
    DrawZernikeBars(Control(400, 250), {0, 10}, {0, 2}, {}, 0, false, "Z", "nm");
    int zl = 0;
    {
        QImage probe(10, 10, QImage::Format_RGB32);
        QPainter p(&probe);
        p.setFont(draw_detail::ArialFont(8));
        zl = p.fontMetrics().horizontalAdvance(QStringLiteral("-0000.0")) + 12;
    }
    const int zr = 400 - 8, zt = 22, zb = 250 - 32;
    auto row = [&](double v) { return zb - RoundToInt((zb - zt) * (v + 0.96) / 13.92); };
    const int cx = zl + RoundToInt((zr - zl) * 1.5 / 2);
    std::vector<int> black;
    for (int y = zt + 1; y < zb; ++y)
        if (Px(cx, y) == Rgb(0, 0, 0)) black.push_back(y);
    ASSERT_FALSE(black.empty());
    EXPECT_EQ(black.front(), row(12.0) + 1);
    EXPECT_EQ(black.back(), row(8.0));
    EXPECT_EQ(static_cast<int>(black.size()), row(8.0) - row(12.0));
    // The bar is b columns wide, from cx - b div 2, and reaches both its end rows.
    const int b = std::max(RoundToInt(0.7 * (zr - zl) / 2), 2);
    const QRgb pos = Rgb(48, 128, 208);
    std::vector<int> cols;
    for (int x = zl + 1; x < zr; ++x)
        if (Px(x, row(0.0) - 1) == pos) cols.push_back(x);
    ASSERT_FALSE(cols.empty());
    EXPECT_EQ(cols.front(), cx - b / 2);
    EXPECT_EQ(cols.back(), cx - b / 2 + b - 1);
    EXPECT_EQ(static_cast<int>(cols.size()), b);
    EXPECT_EQ(Px(cx - b / 2, row(10.0)), pos);
    EXPECT_NE(Px(cx - b / 2, row(10.0) - 1), pos);
}

// Only y is pulled in to ten spans: a point far left of a fixed x range keeps its true column,
// so the visible piece of its line keeps its slope.
TEST_F(DrawTest, GraphPointLeftOfFixedXRangeKeepsItsSlope) {
    TGraphOptions o = InitGraphOptions("Fixed", "x", "y");
    o.FixedX = o.FixedY = true;
    o.XMin = 0;
    o.XMax = 1;
    o.YMin = 0;
    o.YMax = 1;
    DrawGraph(Control(400, 300), {MakeGraphSeries({-50, 1}, {0, 1}, RgbColor(255, 0, 0), 0, "")}, o);
    const int left = GraphLeft(), top = 22, bottom = 300 - 34;
    const int x = left + 5;
    const double xv = 5.0 / (400 - 10 - left);
    const double yv = (xv + 50.0) / 51.0;  // on the line from (-50, 0) to (1, 1)
    const int expected = bottom - RoundToInt((bottom - top) * yv);
    int found = -1;
    for (int y = top + 1; y < bottom; ++y)
        if (Px(x, y) == Rgb(255, 0, 0)) {
            found = y;
            break;
        }
    ASSERT_GE(found, 0);
    EXPECT_NEAR(found, expected, 2);
}
