// Image loading and the operations on one plane: channel choice, percentiles, hot pixels,
// dark subtraction, binning and the range sort.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "VexoImageLoad.h"

using namespace vexo;

namespace {

TDoubleImage Filled(int w, int h, double v) {
    TDoubleImage img;
    AllocDoubleImage(img, w, h, v);
    return img;
}

TDoubleImage Noisy(int w, int h, double level, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(level, sigma);
    TDoubleImage img = Filled(w, h, 0);
    for (double& v : img) v = nd(rng);
    return img;
}

double MedianOf8Neighbours(const TDoubleImage& img, int r, int c) {
    TDoubleVector v;
    for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc)
            if (dr || dc) v.push_back(img[r + dr][c + dc]);
    return MedianOfVector(v);
}

}  // namespace

TEST(ImageSort, RangeAndWhole) {
    TDoubleVector v = {9, 8, 7, 3, 2, 1, 0};
    QuickSortRange(v, 1, 4);
    EXPECT_EQ(v, (TDoubleVector{9, 2, 3, 7, 8, 1, 0}));
    SortDoubles(v);
    EXPECT_EQ(v, (TDoubleVector{0, 1, 2, 3, 7, 8, 9}));
    TDoubleVector empty;
    SortDoubles(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(ImagePercentile, SamplesAndTies) {
    EXPECT_EQ(ImagePercentile(TDoubleImage(), 50), 0);
    EXPECT_EQ(ImagePercentile(Filled(3, 3, std::numeric_limits<double>::quiet_NaN()), 50), 0);
    for (double p : {0.0, 37.0, 100.0}) EXPECT_EQ(ImagePercentile(Filled(1, 1, 5), p), 5);

    // 100 x 100 ramp 0..9999, every sample taken: index round(9999 * p / 100), ties to even.
    TDoubleImage ramp = Filled(100, 100, 0);
    for (int i = 0; i < 10000; ++i) ramp.data()[i] = 9999 - i;
    EXPECT_EQ(ImagePercentile(ramp, 50), 5000);  // 4999.5 rounds to 5000
    EXPECT_EQ(ImagePercentile(ramp, 0), 0);
    EXPECT_EQ(ImagePercentile(ramp, 100), 9999);
    EXPECT_EQ(ImagePercentile(ramp, 150), 9999) << "index clamped";
    ramp[0][0] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(ImagePercentile(ramp, 100), 9998) << "infinite samples are left out";

    // 1000 x 1000: step round(sqrt(5)) = 2, so only even rows and columns count.
    TDoubleImage big = Filled(1000, 1000, 0);
    for (int r = 0; r < 1000; ++r)
        for (int c = 0; c < 1000; ++c) big[r][c] = (r % 2 || c % 2) ? 1e9 : 1.0;
    EXPECT_EQ(ImagePercentile(big, 100), 1.0);
}

TEST(SelectChannel, ChoicesAndNames) {
    const char* names[] = {"auto", "luminance", "red", "green", "blue"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ChannelName(i), names[i]);
    EXPECT_EQ(ChannelName(7), "?");
    EXPECT_EQ(ChannelName(-1), "?");

    TVexoRawImage none;
    TDoubleImage plane = Filled(2, 2, 1);
    int used = -5;
    EXPECT_FALSE(SelectChannel(none, 3, plane, used));
    EXPECT_TRUE(plane.empty());
    EXPECT_EQ(used, 3);

    TVexoRawImage mono;
    mono.R = Noisy(20, 20, 100, 5, 1);
    ASSERT_TRUE(SelectChannel(mono, 4, plane, used));
    EXPECT_EQ(used, 1);
    EXPECT_EQ(plane, mono.R);

    TVexoRawImage col;
    col.IsColour = true;
    col.R = col.G = col.B = Noisy(20, 20, 100, 5, 2);
    ASSERT_TRUE(SelectChannel(col, 0, plane, used));
    EXPECT_EQ(used, 2) << "equal spreads keep the first (red)";

    col.G = Noisy(20, 20, 100, 1, 3);
    col.B = Noisy(20, 20, 100, 20, 4);
    ASSERT_TRUE(SelectChannel(col, 0, plane, used));
    EXPECT_EQ(used, 4);
    EXPECT_EQ(plane, col.B);

    struct Case {
        int asked, used;
        const TDoubleImage* expect;
    } cases[] = {{2, 2, &col.R}, {3, 3, &col.G}, {4, 4, &col.B}, {9, 9, &col.R}, {-3, -3, &col.R}};
    for (const auto& c : cases) {
        ASSERT_TRUE(SelectChannel(col, c.asked, plane, used));
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(plane, *c.expect) << c.asked;
    }
    ASSERT_TRUE(SelectChannel(col, 1, plane, used));
    EXPECT_EQ(used, 1);
    EXPECT_DOUBLE_EQ(plane[7][3], 0.299 * col.R[7][3] + 0.587 * col.G[7][3] + 0.114 * col.B[7][3]);
}

TEST(RemoveHotPixels, IsolatedPixelsOnly) {
    TDoubleImage tiny = Filled(3, 3, 0);
    tiny[1][1] = 1e6;
    EXPECT_EQ(RemoveHotPixels(tiny, 8), 0) << "fewer than 16 noise samples";
    EXPECT_EQ(tiny[1][1], 1e6);

    const TDoubleImage base = Noisy(100, 100, 1000, 10, 7);
    TDoubleImage img = base;
    img[50][50] = 5000;  // isolated
    img[20][30] = 5000;  // two hot pixels one apart: each is tested on input values
    img[20][32] = 5000;
    for (int r = 70; r < 72; ++r)  // 2 x 2 cluster: every pixel has a bright neighbour
        for (int c = 70; c < 72; ++c) img[r][c] = 5000;
    img[0][40] = 5000;  // first row: never replaced
    img[60][99] = 5000;  // last column: never replaced
    const TDoubleImage input = img;
    EXPECT_EQ(RemoveHotPixels(img, 8), 3);
    EXPECT_DOUBLE_EQ(img[50][50], MedianOf8Neighbours(input, 50, 50));
    EXPECT_DOUBLE_EQ(img[20][30], MedianOf8Neighbours(input, 20, 30));
    EXPECT_DOUBLE_EQ(img[20][32], MedianOf8Neighbours(input, 20, 32));
    for (int r = 70; r < 72; ++r)
        for (int c = 70; c < 72; ++c) EXPECT_EQ(img[r][c], 5000);
    EXPECT_EQ(img[0][40], 5000);
    EXPECT_EQ(img[60][99], 5000);
    // Nothing else moved.
    int changed = 0;
    for (size_t i = 0; i < img.size(); ++i) changed += img.data()[i] != input.data()[i];
    EXPECT_EQ(changed, 3);

    // Plain noise has no pixel 8 sigma above all neighbours.
    TDoubleImage clean = base;
    EXPECT_EQ(RemoveHotPixels(clean, 8), 0);
    EXPECT_EQ(clean, base);
}

TEST(SubtractDark, LevelKeptSaturationSpared) {
    TDoubleImage img = Filled(4, 4, 500);
    std::string err;
    const TDoubleImage other = Filled(5, 4, 0);
    EXPECT_FALSE(SubtractDark(img, other, 1000, err));
    EXPECT_EQ(err, "the dark frame has a different size (5 x 4, image 4 x 4)");
    EXPECT_EQ(img, Filled(4, 4, 500));
    TDoubleImage empty;
    EXPECT_FALSE(SubtractDark(empty, TDoubleImage(), 1000, err));

    // Dark 0..15: its median sample (index round(15 * 0.5) = 8) is 8.
    TDoubleImage dark = Filled(4, 4, 0);
    for (int i = 0; i < 16; ++i) dark.data()[i] = i;
    img[0][0] = 995;  // saturated at 0.995 * 1000: kept
    img[0][1] = 994;  // corrected
    img[0][2] = 1;    // would go negative: clipped at 0
    ASSERT_TRUE(SubtractDark(img, dark, 1000, err)) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(img[0][0], 995);
    EXPECT_EQ(img[0][1], 994 - 1 + 8);
    EXPECT_EQ(img[0][2], 1 - 2 + 8);
    EXPECT_EQ(img[3][3], 500 - 15 + 8);
    TDoubleImage big = Filled(4, 4, 2);
    ASSERT_TRUE(SubtractDark(big, Filled(4, 4, 1e6), 0, err));  // no limit when MaxValue is 0
    EXPECT_EQ(big[2][2], 2.0);                                   // 2 - 1e6 + 1e6
    big = Filled(4, 4, 2);
    ASSERT_TRUE(SubtractDark(big, dark, 0, err));
    EXPECT_EQ(big[3][3], 0.0);
}

TEST(Binning, FactorsAndBlockMeans) {
    struct Case {
        int w, h, limit, factor;
    } cases[] = {{4000, 3000, 1024, 4}, {800, 600, 10, 1}, {800, 600, 16, 50}, {1024, 10, 1024, 1},
                 {1025, 10, 1024, 2},   {10, 3000, 1000, 3}, {0, 0, 512, 1}};
    for (const auto& c : cases) EXPECT_EQ(BinFactor(c.w, c.h, c.limit), c.factor) << c.w << "x" << c.h;

    TDoubleImage img = Filled(5, 5, 0);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) img[r][c] = r * 10 + c;
    EXPECT_EQ(BinImage(img, 1), img);
    EXPECT_EQ(BinImage(img, 0), img);
    const TDoubleImage b = BinImage(img, 2);
    ASSERT_EQ(b.width(), 2);
    ASSERT_EQ(b.height(), 2);
    EXPECT_EQ(b[0][0], (0 + 1 + 10 + 11) / 4.0);
    EXPECT_EQ(b[1][1], (22 + 23 + 32 + 33) / 4.0);
    // The 1/9 of a 3 x 3 block is taken in single precision.
    const TDoubleImage b3 = BinImage(img, 3);
    ASSERT_EQ(b3.width(), 1);
    EXPECT_EQ(b3[0][0], 99.0 * static_cast<double>(1.0f / 9.0f));
    EXPECT_TRUE(BinImage(img, 6).empty());
}
