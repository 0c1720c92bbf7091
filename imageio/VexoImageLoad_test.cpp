// Image loading and the operations on one plane: channel choice, percentiles, hot pixels,
// dark subtraction, binning and the range sort.
#include "VexoImageLoad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "VexoParallel.h"

using namespace vexo;

namespace {

// Sizes go in as width then height, while pixels are read back as [row][column]. Filled(5, 4, 0)
// therefore has rows 0 to 3 and columns 0 to 4.
TDoubleImage Filled(int w, int h, double v) {
    TDoubleImage img;
    AllocDoubleImage(img, w, h, v);
    return img;
}

// The fixed seed gives the same picture on every run, and different seeds give unrelated noise of
// the same kind. The C++ standard fixes the output of mt19937 but not that of normal_distribution,
// so exact pixel values may differ between standard libraries. Expected values should be derived
// from the picture itself, not typed in as constants.
TDoubleImage Noisy(int w, int h, double level, double sigma, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(level, sigma);
    TDoubleImage img = Filled(w, h, 0);
    for (double& v : img) v = nd(rng);
    return img;
}

// The pixel must lie at least one row and one column inside the picture, because the indices are
// not checked. The centre is left out, so a hot pixel does not influence its own replacement
// value.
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
    // Both bounds are included: indices 1 to 4 hold 8, 7, 3, 2 and become 2, 3, 7, 8, while 9 in
    // front and 1, 0 behind stay in place.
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
    // A picture with no finite sample is answered like an empty one, with 0 and not NaN.
    EXPECT_EQ(ImagePercentile(Filled(3, 3, std::numeric_limits<double>::quiet_NaN()), 50), 0);
    for (double p : {0.0, 37.0, 100.0}) EXPECT_EQ(ImagePercentile(Filled(1, 1, 5), p), 5);

    // 100 x 100 ramp 0..9999, every sample taken: index round(9999 * p / 100), ties to even.
    TDoubleImage ramp = Filled(100, 100, 0);
    // The ramp runs downwards so that the largest value, 9999, sits at [0][0], where the infinity
    // is written further down.
    for (int i = 0; i < 10000; ++i) ramp.data()[i] = 9999 - i;
    EXPECT_EQ(ImagePercentile(ramp, 50), 5000);  // 4999.5 rounds to 5000
    EXPECT_EQ(ImagePercentile(ramp, 0), 0);
    EXPECT_EQ(ImagePercentile(ramp, 100), 9999);
    // Unclamped, the index would be about 9999 * 1.5 = 14998, far past the last sample.
    EXPECT_EQ(ImagePercentile(ramp, 150), 9999) << "index clamped";
    // This overwrites the 9999, leaving 9999 finite samples 0 to 9998. The top index becomes 9998,
    // and so does the value found there.
    ramp[0][0] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(ImagePercentile(ramp, 100), 9998) << "infinite samples are left out";

    // 1000 x 1000: step round(sqrt(5)) = 2, so only even rows and columns count.
    TDoubleImage big = Filled(1000, 1000, 0);
    // A single sample taken from an odd row or column would bring in 1e9, and the 100th percentile
    // would show it at once.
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
    // A value no call is expected to return, so the check below proves that used is written even
    // when the call fails.
    int used = -5;
    // With no data the call returns false, empties the plane that held a 2 x 2 picture, and still
    // reports the channel asked for.
    EXPECT_FALSE(SelectChannel(none, 3, plane, used));
    EXPECT_TRUE(plane.empty());
    EXPECT_EQ(used, 3);

    TVexoRawImage mono;
    mono.R = Noisy(20, 20, 100, 5, 1);
    // Blue is asked for, but a picture that is not colour has one plane to give, and the channel
    // reported back is 1 whatever was requested.
    ASSERT_TRUE(SelectChannel(mono, 4, plane, used));
    EXPECT_EQ(used, 1);
    EXPECT_EQ(plane, mono.R);

    TVexoRawImage col;
    col.IsColour = true;
    // Three identical planes make a perfect tie for the automatic choice.
    col.R = col.G = col.B = Noisy(20, 20, 100, 5, 2);
    ASSERT_TRUE(SelectChannel(col, 0, plane, used));
    EXPECT_EQ(used, 2) << "equal spreads keep the first (red)";

    // The spreads are now 5 for red, 1 for green and 20 for blue. Channel 0 takes the plane with
    // the widest spread, hence 4.
    col.G = Noisy(20, 20, 100, 1, 3);
    col.B = Noisy(20, 20, 100, 20, 4);
    ASSERT_TRUE(SelectChannel(col, 0, plane, used));
    EXPECT_EQ(used, 4);
    EXPECT_EQ(plane, col.B);

    // Numbers outside 0 to 4 fall back to the red plane, yet used returns them unchanged: 9 stays
    // 9 and -3 stays -3. A caller cannot take used as a valid channel index without checking it.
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
    // Compared with a tolerance of a few units in the last place, because the order in which the
    // three products are added may change the rounding.
    EXPECT_DOUBLE_EQ(plane[7][3], 0.299 * col.R[7][3] + 0.587 * col.G[7][3] + 0.114 * col.B[7][3]);
}

TEST(RemoveHotPixels, IsolatedPixelsOnly) {
    TDoubleImage tiny = Filled(3, 3, 0);
    tiny[1][1] = 1e6;
    // A 3 x 3 picture has 9 pixels in all, too few to estimate the noise, so even 1e6 among zeros
    // is left alone and the count is 0.
    EXPECT_EQ(RemoveHotPixels(tiny, 8), 0) << "fewer than 16 noise samples";
    EXPECT_EQ(tiny[1][1], 1e6);

    const TDoubleImage base = Noisy(100, 100, 1000, 10, 7);
    TDoubleImage img = base;
    img[50][50] = 5000;  // isolated
    img[20][30] = 5000;  // two hot pixels one apart: each is tested on input values
    img[20][32] = 5000;
    for (int r = 70; r < 72; ++r)  // 2 x 2 cluster: every pixel has a bright neighbour
        for (int c = 70; c < 72; ++c) img[r][c] = 5000;
    img[0][40] = 5000;   // first row: never replaced
    img[60][99] = 5000;  // last column: never replaced
    // Snapshot with the planted pixels in it. The expected medians must come from here, since img
    // is changed in place by the next call.
    const TDoubleImage input = img;
    // The three are [50][50], [20][30] and [20][32]. The last two share the neighbour [20][31] but
    // are not neighbours of each other, so each counts as isolated.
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
    // Exactly three differing cells, together with the three replacements checked above, means the
    // rest of the picture is untouched.
    for (size_t i = 0; i < img.size(); ++i) changed += img.data()[i] != input.data()[i];
    EXPECT_EQ(changed, 3);

    // Plain noise has no pixel 8 sigma above all neighbours.
    TDoubleImage clean = base;
    EXPECT_EQ(RemoveHotPixels(clean, 8), 0);
    EXPECT_EQ(clean, base);

    // NaN cells (a float frame's empty margin) stay out of the noise estimate. A pixel 20
    // counts above a flat part is 2 sigma of the noise elsewhere: no hot pixel, with or
    // without NaN columns.
    for (const int nanColumns : {0, 1, 10}) {
        TDoubleImage part = base;
        // Columns 70 to 99 become flat at 1000, with the last nanColumns of them NaN. With 10 NaN
        // columns the finite part still reaches column 89, so the pixel at column 80 keeps eight
        // finite neighbours.
        for (int r = 0; r < 100; ++r)
            for (int c = 70; c < 100; ++c) part[r][c] = c < 100 - nanColumns ? 1000.0 : std::nan("");
        // With noise of 10 in the rest of the picture, a factor of 8 asks for about 80 counts. An
        // estimate pulled down by the flat or NaN cells would let these 20 counts pass as hot.
        part[50][80] = 1020;
        const TDoubleImage before = part;
        RemoveHotPixels(part, 8);
        int finiteChanged = 0;
        // NaN compares unequal to itself, so without the isfinite test every NaN cell would be
        // counted as changed.
        for (size_t i = 0; i < part.size(); ++i)
            finiteChanged += std::isfinite(before.data()[i]) && part.data()[i] != before.data()[i];
        EXPECT_EQ(finiteChanged, 0) << nanColumns << " NaN columns";
    }
}

TEST(SubtractDark, LevelKeptSaturationSpared) {
    TDoubleImage img = Filled(4, 4, 500);
    std::string err;
    const TDoubleImage other = Filled(5, 4, 0);
    EXPECT_FALSE(SubtractDark(img, other, 1000, err));
    EXPECT_EQ(err, "the dark frame has a different size (5 x 4, image 4 x 4)");
    // A refused dark frame leaves the picture as it was.
    EXPECT_EQ(img, Filled(4, 4, 500));
    TDoubleImage empty;
    // Both sizes are 0 x 0 and so agree, but an empty picture is still refused.
    EXPECT_FALSE(SubtractDark(empty, TDoubleImage(), 1000, err));

    // Dark 0..15: its median sample (index round(15 * 0.5) = 8) is 8.
    TDoubleImage dark = Filled(4, 4, 0);
    // Row by row this puts 0, 1, 2 at the first three pixels and 15 at [3][3], which are the
    // amounts subtracted in the checks below.
    for (int i = 0; i < 16; ++i) dark.data()[i] = i;
    img[0][0] = 995;  // saturated at 0.995 * 1000: kept
    img[0][1] = 994;  // corrected
    img[0][2] = 1;    // would go negative: clipped at 0
    // Each corrected pixel becomes value - dark + median of the dark, which keeps the overall
    // level. A pixel at or above 0.995 * MaxValue is passed over, since its true value is unknown.
    ASSERT_TRUE(SubtractDark(img, dark, 1000, err)) << err;
    EXPECT_TRUE(err.empty());
    EXPECT_EQ(img[0][0], 995);
    EXPECT_EQ(img[0][1], 994 - 1 + 8);
    // The median is added back before the limit at 0 applies: 1 - 2 is negative, but 1 - 2 + 8 = 7
    // is what is stored.
    EXPECT_EQ(img[0][2], 1 - 2 + 8);
    EXPECT_EQ(img[3][3], 500 - 15 + 8);
    TDoubleImage big = Filled(4, 4, 2);
    ASSERT_TRUE(SubtractDark(big, Filled(4, 4, 1e6), 0, err));  // no limit when MaxValue is 0
    EXPECT_EQ(big[2][2], 2.0);                                  // 2 - 1e6 + 1e6
    big = Filled(4, 4, 2);
    ASSERT_TRUE(SubtractDark(big, dark, 0, err));
    // Here the sum itself is below zero: 2 - 15 + 8 = -5, stored as 0.
    EXPECT_EQ(big[3][3], 0.0);
}

TEST(Binning, FactorsAndBlockMeans) {
    // The factor is the longer side divided by the limit, rounded up: 4000 / 1024 gives 4, 1025 /
    // 1024 gives 2, and 3000 / 1000 gives 3 from the height. A limit of 10 turns binning off
    // (factor 1) where 16 gives 800 / 16 = 50. An empty picture gives 1, so the result can be used
    // as a divisor.
    struct Case {
        int w, h, limit, factor;
    } cases[] = {{4000, 3000, 1024, 4}, {800, 600, 10, 1},   {800, 600, 16, 50}, {1024, 10, 1024, 1},
                 {1025, 10, 1024, 2},   {10, 3000, 1000, 3}, {0, 0, 512, 1}};
    for (const auto& c : cases) EXPECT_EQ(BinFactor(c.w, c.h, c.limit), c.factor) << c.w << "x" << c.h;

    TDoubleImage img = Filled(5, 5, 0);
    // Each value spells its position, so 23 is row 2, column 3, and a block taken from the wrong
    // place gives a different mean.
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) img[r][c] = r * 10 + c;
    // Factors 1 and 0 both return the picture unchanged.
    EXPECT_EQ(BinImage(img, 1), img);
    EXPECT_EQ(BinImage(img, 0), img);
    // Only whole blocks are averaged: 5 / 2 leaves two blocks each way, and the fifth row and
    // column are dropped.
    const TDoubleImage b = BinImage(img, 2);
    ASSERT_EQ(b.width(), 2);
    ASSERT_EQ(b.height(), 2);
    EXPECT_EQ(b[0][0], (0 + 1 + 10 + 11) / 4.0);
    EXPECT_EQ(b[1][1], (22 + 23 + 32 + 33) / 4.0);
    // The 1/9 of a 3 x 3 block is taken in single precision.
    const TDoubleImage b3 = BinImage(img, 3);
    ASSERT_EQ(b3.width(), 1);
    // The nine values sum to 9 + 90 = 99. The single-precision 1/9 is not exactly one ninth, so
    // the result is not exactly 11 and the expectation has to use the same factor.
    EXPECT_EQ(b3[0][0], 99.0 * static_cast<double>(1.0f / 9.0f));
    // A block larger than the picture fits nowhere, which yields an empty image and not a partial
    // mean.
    EXPECT_TRUE(BinImage(img, 6).empty());
}

// The large passes run on bands of rows: their results must not depend on how many threads
// there are, and the selections must give the values of a full sort.
TEST(ImagePercentile, SelectionGivesTheSortedSample) {
    std::mt19937 rng(11);
    // 41 distinct values spread over about 270000 samples make long runs of equal values, a hard
    // case for selection by partitioning. Multiples of 0.25 are exact in binary, so the comparison
    // can be exact.
    std::uniform_int_distribution<int> few(0, 40);  // many equal values
    TDoubleImage img = Filled(1200, 900, 0);
    for (double& v : img) v = few(rng) * 0.25 - 3.0;
    // Both non-finite cells lie on even rows and columns, so they are on the sampled grid and
    // really have to be skipped.
    img[0][0] = std::nan("");
    img[0][4] = -std::numeric_limits<double>::infinity();
    const int s = 2;  // round(sqrt(1200 * 900 / 200000)) = round(2.32)
    TDoubleVector samples;
    for (int r = 0; r < 900; r += s)
        for (int c = 0; c < 1200; c += s)
            if (std::isfinite(img[r][c])) samples.push_back(img[r][c]);
    SortDoubles(samples);
    // 450 rows by 600 columns less the two skipped cells is 269998 samples. For p = 0.5 the index
    // is 269997 * 0.5 / 100 = 1349.985, rounded to 1350.
    const int n = static_cast<int>(samples.size());
    for (double p : {0.0, 0.5, 5.0, 37.3, 50.0, 95.0, 99.5, 99.9, 100.0}) {
        const int idx = std::clamp(RoundToInt((n - 1) * p / 100.0), 0, n - 1);
        EXPECT_EQ(ImagePercentile(img, p), samples[static_cast<std::size_t>(idx)]) << p;
    }
}

TEST(SelectChannel, TakingThePlaneGivesTheSameAsCopying) {
    TVexoRawImage mono;
    mono.R = Noisy(30, 20, 100, 5, 21);
    // The address of the pixels is noted before the move. Finding the same address in plane
    // afterwards shows that the buffer changed hands, while the separate copy in expect serves to
    // compare the contents.
    const double* storage = mono.R.data();
    const TDoubleImage expect = mono.R;
    TDoubleImage plane;
    int used = 0;
    ASSERT_TRUE(SelectChannel(std::move(mono), 3, plane, used));
    EXPECT_EQ(used, 1);
    EXPECT_EQ(plane, expect);
    EXPECT_EQ(plane.data(), storage) << "the mono plane is moved, not copied";

    TVexoRawImage col;
    col.IsColour = true;
    col.R = Noisy(30, 20, 100, 5, 22);
    col.G = Noisy(30, 20, 100, 1, 23);
    col.B = Noisy(30, 20, 100, 20, 24);
    // Covers the automatic choice, the computed luminance, each single plane and a number out of
    // range, so every way of choosing is run both by copy and by move.
    for (int channel : {0, 1, 2, 3, 4, 9}) {
        TDoubleImage copied, taken;
        // Different starting values, so the two cannot agree merely because neither call wrote to
        // them.
        int usedCopy = -1, usedTaken = -2;
        ASSERT_TRUE(SelectChannel(col, channel, copied, usedCopy));
        // The moving call may take planes out of its argument, so it gets a fresh copy and col
        // stays whole for the next channel.
        TVexoRawImage scratch = col;
        ASSERT_TRUE(SelectChannel(std::move(scratch), channel, taken, usedTaken));
        EXPECT_EQ(usedTaken, usedCopy) << channel;
        EXPECT_EQ(taken, copied) << channel;
    }
    TVexoRawImage none;
    // plane still holds the mono picture from above, and the failed call has to empty it here too.
    EXPECT_FALSE(SelectChannel(std::move(none), 2, plane, used));
    EXPECT_TRUE(plane.empty());
}

TEST(RemoveHotPixels, BandsGiveTheResultOfOneThread) {
    // Hot pixels on every row near the band limits, some with hot pixels right above or below
    // them (each is tested on input values, so neither is replaced when they touch).
    TDoubleImage img = Noisy(700, 800, 1000, 10, 31);
    // Columns run from 5 to 694, clear of the left and right edges. Consecutive rows are 37
    // columns apart, or 653 where the remainder wraps, so these pixels never touch each other.
    for (int r = 2; r < 798; ++r) img[r][(r * 37) % 690 + 5] = 5000;
    // Rows 90, 190 and so on to 790 get two pairs each: at column 300 the pixels touch and protect
    // each other, at column 400 there is a row between them and both are isolated.
    for (int r = 90; r < 800; r += 100) {
        img[r][300] = 5000;
        img[r + 1][300] = 5000;
        img[r][400] = 5000;
        img[r + 2][400] = 5000;
    }
    // Across the limits of 7 bands (rows 1 + 798 b / 7): a hot pixel in a band's first row
    // below a bright pixel that is hot only once its neighbour is replaced, which must not
    // happen before the other band has tested it.
    for (int b = 1; b < 7; ++b) {
        // The 798 rows with a neighbour above and below split into 7 bands of 114, so the bands
        // after the first begin at rows 115, 229, 343, 457, 571 and 685.
        const int r = 1 + 798 * b / 7;
        // 1500 is 50 sigma above the level, but the 8000 below it keeps it from being isolated. If
        // the lower band wrote its median of about 1000 first, the upper band would take this
        // pixel for hot, and the result would depend on timing.
        img[r - 1][350] = 1500;
        img[r][350] = 8000;
    }
    TDoubleImage one = img, many = img;
    int countOne = 0, countMany = 0;
    {
        // Each limit object is confined to its own block, so the two never exist at the same time.
        TParallelLimit limit(1);
        countOne = RemoveHotPixels(one, 8);
    }
    {
        TParallelLimit limit(7);
        countMany = RemoveHotPixels(many, 8);
    }
    // Equal counts alone would also hold if both runs found nothing. 796 pixels were planted along
    // the rows; the bound leaves room for those that land beside one of the columns 300, 350 or
    // 400.
    EXPECT_GT(countOne, 780);
    EXPECT_EQ(countMany, countOne);
    EXPECT_EQ(many, one);
    EXPECT_EQ(one[90][300], 5000) << "touching hot pixels are not isolated";
    EXPECT_DOUBLE_EQ(one[90][400], MedianOf8Neighbours(img, 90, 400));
    EXPECT_EQ(one[114][350], 1500);
    // The median is worked out from img, where the 1500 just above is still among the eight
    // neighbours.
    EXPECT_DOUBLE_EQ(one[115][350], MedianOf8Neighbours(img, 115, 350));
}

TEST(Binning, BandsGiveTheResultOfOneThread) {
    // 1603 = 3 * 534 + 1 and 1201 = 3 * 400 + 1, so one column and one row are left over and must
    // be dropped however the rows are shared out.
    const TDoubleImage img = Noisy(1603, 1201, 500, 50, 41);
    TDoubleImage one, many;
    {
        TParallelLimit limit(1);
        one = BinImage(img, 3);
    }
    {
        TParallelLimit limit(6);
        many = BinImage(img, 3);
    }
    ASSERT_EQ(one.width(), 534);
    ASSERT_EQ(one.height(), 400);
    EXPECT_EQ(many, one);
    double s = 0;
    // Output pixel [1][2] covers rows 3 to 5 and columns 6 to 8. The sum is built row by row
    // because rounding depends on the order of additions and the check below is exact.
    for (int y = 3; y < 6; ++y)
        for (int x = 6; x < 9; ++x) s += img[y][x];
    EXPECT_EQ(one[1][2], s * static_cast<double>(1.0f / 9.0f));
}

// ---- loading ---------------------------------------------------------------------------

#include <zlib.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VexoIni.h"

namespace fs = std::filesystem;

namespace {

fs::path LoadDir() {
    // The initialiser runs once per process, so the directory is cleared at the first use and
    // files saved later stay available. The process id in the path keeps test programs running
    // side by side from deleting each other's files.
    static const fs::path d = [] {
        fs::path p = fs::path(VEXO_BINARY_DIR) / "test-tmp" / "imageload" / std::to_string(::getpid());
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return d;
}

std::string Fixture(const std::string& name) { return std::string(VEXO_TEST_DATA_DIR) + "/" + name; }

// Without a format Qt goes by the file's extension; naming one allows contents that do not match
// the name. A failed save is reported but does not stop the test, and the path is returned either
// way.
std::string Save(const QImage& img, const std::string& name, const char* format = nullptr, int quality = -1) {
    const std::string path = (LoadDir() / name).string();
    EXPECT_TRUE(img.save(QString::fromStdString(path), format, quality)) << name;
    return path;
}

// Binary mode keeps line ends and zero bytes as given. The stream is closed when the function
// returns, so the caller can open the complete file straight away.
std::string WriteBytes(const std::string& name, const std::string& bytes) {
    const std::string path = (LoadDir() / name).string();
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    return path;
}

// A file that cannot be opened gives an empty string and no error of its own.
std::string ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

QImage Grey8(int w, int h) {
    QImage img(w, h, QImage::Format_Grayscale8);
    // Rows are reached through scanLine because Qt pads each one to a multiple of four bytes, so a
    // width such as 15 would go wrong with one running index.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.scanLine(y)[x] = static_cast<uchar>((x * 7 + y * 13) % 256);
    return img;
}

// A chunk is length, type, data and checksum, with numbers high byte first. The length counts the
// data alone, while the checksum covers type and data together. type must have at least four
// characters.
std::string PngChunk(const char* type, const std::string& data) {
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    std::string body = std::string(type, 4) + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

std::string FitsHeader(const std::vector<std::string>& cards) {
    std::string h;
    // Appending 80 blanks and then cutting at 80 brings short and long cards alike to the fixed
    // card width, so a card longer than that loses its end.
    for (const auto& c : cards) h += (c + std::string(80, ' ')).substr(0, 80);
    // END takes a card of its own, then blanks fill up the 2880-byte block. One card plus END is
    // 160 bytes and grows to 2880, so data appended by the caller starts on a block boundary.
    h += (std::string("END") + std::string(80, ' ')).substr(0, 80);
    while (h.size() % 2880) h += ' ';
    return h;
}

}  // namespace

TEST(LoadRawImage, RoadAndErrors) {
    TVexoRawImage img;
    std::string err;
    EXPECT_FALSE(LoadRawImage("no/such/file.png", img, err));
    EXPECT_EQ(err, "File not found: no/such/file.png");

    // The bytes are a proper PNG, so it is the extension that gets the file refused.
    const std::string gif = Save(Grey8(20, 20), "pic.gif", "png");
    EXPECT_FALSE(LoadRawImage(gif, img, err));
    EXPECT_EQ(err, "Unsupported image format .gif.");

    // One side below 16 is enough for refusal, however long the other is. The next check shows
    // that 16 x 16 is accepted, and an upper-case extension too.
    EXPECT_FALSE(LoadRawImage(Save(Grey8(15, 400), "narrow.png"), img, err));
    EXPECT_EQ(err, "The image is too small.");
    EXPECT_TRUE(LoadRawImage(Save(Grey8(16, 16), "min.PNG"), img, err)) << err;

    // XISF is recognised by content, whatever the extension.
    const std::string xisfAsFits =
        WriteBytes("xisf_named.fits", ReadBytes(Fixture("xisf_u16_rgb_zlib.xisf")));
    ASSERT_TRUE(LoadRawImage(xisfAsFits, img, err)) << err;
    TVexoRawImage direct;
    ASSERT_TRUE(LoadXisfImage(Fixture("xisf_u16_rgb_zlib.xisf"), direct, err)) << err;
    EXPECT_TRUE(img.IsColour);
    EXPECT_EQ(img.R, direct.R);
    EXPECT_EQ(img.B, direct.B);
}

TEST(LoadStandardImage, BitDepthColourAndScale) {
    TVexoRawImage img;
    std::string err;
    const QImage g8 = Grey8(40, 30);
    ASSERT_TRUE(LoadRawImage(Save(g8, "g8.png"), img, err)) << err;
    EXPECT_FALSE(img.IsColour);
    EXPECT_TRUE(img.G.empty() && img.B.empty());
    EXPECT_EQ(img.MaxValue, 255);
    ASSERT_EQ(img.R.width(), 40);
    ASSERT_EQ(img.R.height(), 30);
    // An 8-bit sample v comes through as 257 * v and is scaled back by a single-precision 1/257.
    // For the pixel below v = 35 + 39 = 74, and the result is only close to 74, so the exact check
    // repeats the arithmetic and the next one allows 1e-6.
    const double k = static_cast<double>(1.0f / 257.0f);
    EXPECT_EQ(img.R[3][5], 257.0 * ((5 * 7 + 3 * 13) % 256) * k);
    EXPECT_NEAR(img.R[3][5], (5 * 7 + 3 * 13) % 256, 1e-6);

    // 16-bit grey with one sample that is no multiple of 257: the samples stay as they are.
    QImage g16(40, 30, QImage::Format_Grayscale16);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            reinterpret_cast<quint16*>(g16.scanLine(y))[x] = static_cast<quint16>(257 * x);
    // 12345 = 48 * 257 + 9. This one sample keeps the whole picture from being read as 8-bit.
    reinterpret_cast<quint16*>(g16.scanLine(29))[39] = 12345;
    for (const char* ext : {".png", ".tif"}) {
        ASSERT_TRUE(LoadRawImage(Save(g16, std::string("g16") + ext), img, err)) << err;
        EXPECT_EQ(img.MaxValue, 65535) << ext;
        EXPECT_FALSE(img.IsColour);
        EXPECT_EQ(img.R[0][10], 2570);
        EXPECT_EQ(img.R[29][39], 12345);
    }
    // Every sample a multiple of 257: read as the 8-bit picture it is.
    reinterpret_cast<quint16*>(g16.scanLine(29))[39] = 0;
    ASSERT_TRUE(LoadRawImage(Save(g16, "g16as8.png"), img, err)) << err;
    EXPECT_EQ(img.MaxValue, 255);
    EXPECT_NEAR(img.R[0][10], 10, 1e-6);

    // 16-bit colour TIFF.
    QImage c16(32, 20, QImage::Format_RGBX64);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 32; ++x)
            reinterpret_cast<QRgba64*>(c16.scanLine(y))[x] = QRgba64::fromRgba64(
                static_cast<quint16>(1000 + x), static_cast<quint16>(2000 + y), 3001, 65535);
    // Blue is 3001 throughout, between 11 * 257 = 2827 and 12 * 257 = 3084, so the picture cannot
    // pass for an 8-bit one.
    ASSERT_TRUE(LoadRawImage(Save(c16, "c16.tiff"), img, err)) << err;
    EXPECT_TRUE(img.IsColour);
    EXPECT_EQ(img.MaxValue, 65535);
    EXPECT_EQ(img.R[4][7], 1007);
    EXPECT_EQ(img.G[4][7], 2004);
    EXPECT_EQ(img.B[4][7], 3001);

    // BMP and JPEG samples are the high bytes; a colour JPEG of a grey picture is grey.
    QImage rgb(24, 24, QImage::Format_RGB32);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) rgb.setPixel(x, y, qRgb(x * 10, 255 - y * 10, 77));
    ASSERT_TRUE(LoadRawImage(Save(rgb, "c8.bmp"), img, err)) << err;
    EXPECT_TRUE(img.IsColour);
    EXPECT_EQ(img.MaxValue, 255);
    // These samples are exact integers, unlike the 8-bit PNG values, which need a tolerance.
    EXPECT_EQ(img.R[2][3], 30);
    EXPECT_EQ(img.G[2][3], 235);
    EXPECT_EQ(img.B[2][3], 77);

    QImage greyRgb(24, 24, QImage::Format_RGB32);
    greyRgb.fill(qRgb(128, 128, 128));
    const std::string jpg = Save(greyRgb, "grey.jpg", "jpeg", 95);
    ASSERT_TRUE(LoadRawImage(jpg, img, err)) << err;
    EXPECT_FALSE(img.IsColour);
    EXPECT_EQ(img.MaxValue, 255);
    // JPEG is lossy, so one level of difference is allowed.
    EXPECT_NEAR(img.R[5][5], 128, 1);

    // A palette picture takes its palette colours.
    QImage pal(20, 20, QImage::Format_Indexed8);
    pal.setColorTable({qRgb(0, 0, 0), qRgb(200, 100, 50)});
    // For an indexed picture fill and setPixel take palette indices, not colours: everything is
    // entry 0, and entry 1 stands at x = 3, y = 2, which is read back as [2][3].
    pal.fill(0);
    pal.setPixel(3, 2, 1);
    ASSERT_TRUE(LoadRawImage(Save(pal, "pal.png"), img, err)) << err;
    EXPECT_TRUE(img.IsColour);
    EXPECT_NEAR(img.R[2][3], 200, 1e-6);
    EXPECT_NEAR(img.G[2][3], 100, 1e-6);
    EXPECT_EQ(img.B[0][0], 0);
}

TEST(LoadStandardImage, LargeSixteenBitColourTiff) {
    // 24 megapixels of 16-bit colour: above the raster codec's default allocation limit.
    const int w = 6000, h = 4000;
    QImage big(w, h, QImage::Format_RGBX64);
    for (int y = 0; y < h; ++y) {
        auto* p = reinterpret_cast<QRgba64*>(big.scanLine(y));
        for (int x = 0; x < w; ++x)
            p[x] = QRgba64::fromRgba64(static_cast<quint16>(x), static_cast<quint16>(y),
                                       static_cast<quint16>(x ^ y), 65535);
    }
    const std::string path = Save(big, "big16.tif");
    // Frees the source picture, 24 million pixels of 8 bytes or 192 million bytes, before the
    // loader needs memory of its own.
    big = QImage();
    TVexoRawImage img;
    std::string err;
    ASSERT_TRUE(LoadRawImage(path, img, err)) << err;
    EXPECT_EQ(img.R.width(), w);
    EXPECT_EQ(img.R.height(), h);
    EXPECT_EQ(img.MaxValue, 65535);
    EXPECT_EQ(img.R[3999][5999], 5999);
    EXPECT_EQ(img.G[3999][5999], 3999);
    EXPECT_EQ(img.B[123][456], 123 ^ 456);
    // The directory is not cleared at the end of a run, so this large file is removed here.
    fs::remove(path);
}

TEST(LoadStandardImage, BadFilesGiveClearErrors) {
    TVexoRawImage img;
    std::string err;
    QImage noise(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            noise.setPixel(x, y, qRgb((x * 37) & 255, (y * 91) & 255, (x * y) & 255));
    const std::string whole = ReadBytes(Save(noise, "noise.png"));
    // png_named.jpg holds a complete PNG and must still fail: for these formats the extension
    // decides, unlike XISF. The 40 bytes of header_only.png stop just after the 33 bytes of
    // signature and first chunk.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"half.png", whole.substr(0, whole.size() / 2)},
        {"empty.png", ""},
        {"empty.tif", ""},
        {"empty.jpg", ""},
        {"empty.bmp", ""},
        {"garbage.jpg", std::string(5000, '\x5a')},
        {"png_named.jpg", whole},
        {"header_only.png", whole.substr(0, 40)},
    };
    for (const auto& c : cases) {
        const std::string path = WriteBytes(c.name, c.bytes);
        EXPECT_FALSE(LoadRawImage(path, img, err)) << c.name;
        // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
        // test. What follows the prefix is left open except for empty files, whose wording is
        // fixed.
        EXPECT_EQ(err.rfind(std::string("Cannot read ") + c.name + ": ", 0), 0u) << c.name << ": " << err;
        if (c.bytes.empty()) {
            EXPECT_EQ(err, std::string("Cannot read ") + c.name + ": empty file");
        }
    }

    // A header that declares 100000 x 100000 pixels in a file of a few bytes.
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // The explicit length 5 is needed because the literal contains zero bytes, at which a plain
    // conversion would stop. With the two sizes the chunk has its full 13 bytes.
    const std::string ihdr = be32(100000) + be32(100000) + std::string("\x08\x02\x00\x00\x00", 5);
    // Lengths and checksums are correct, so the declared size of 10^10 pixels is what the loader
    // has to turn down.
    const std::string hostile = std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) +
                                PngChunk("IDAT", "x") + PngChunk("IEND", "");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(LoadRawImage(WriteBytes("huge.png", hostile), img, err));
    EXPECT_EQ(err.rfind("Cannot read huge.png: ", 0), 0u) << err;
    // The time limit would expose a loader that first prepares memory for all the declared pixels.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(LoadFitsImage, LayoutsAndFullScale) {
    TVexoRawImage img;
    std::string err;
    ASSERT_TRUE(LoadRawImage(Fixture("fits_u16_gray.fits"), img, err)) << err;
    EXPECT_FALSE(img.IsColour);
    EXPECT_EQ(img.MaxValue, 65535);
    EXPECT_EQ(img.R[0][0], 65535);

    ASSERT_TRUE(LoadRawImage(Fixture("fits_u16_rgb.fits"), img, err)) << err;
    EXPECT_TRUE(img.IsColour);
    // The difference between two planes at the same pixel shows that they were read from different
    // parts of the file.
    EXPECT_EQ(img.G[0][0] - img.R[0][0], 10000);

    // NAXIS3 = 1 with a Bayer pattern: demosaiced, not three copies of the mosaic.
    ASSERT_TRUE(LoadRawImage(Fixture("fits_bayer_cube.fits"), img, err)) << err;
    EXPECT_TRUE(img.IsColour);
    EXPECT_EQ(img.R[5][5], 1000);
    EXPECT_EQ(img.G[5][5], 2000);
    EXPECT_EQ(img.B[5][5], 3000);

    // NAXIS3 = 2 is monochrome (its first plane); lower-case pattern with blanks is colour.
    auto fits = [](const std::string& name, const std::vector<std::string>& extra, int planes) {
        std::vector<std::string> cards = {
            "SIMPLE  =                    T", "BITPIX  =                    8",
            planes > 0 ? "NAXIS   =                    3" : "NAXIS   =                    2",
            "NAXIS1  =                   16", "NAXIS2  =                   16"};
        if (planes > 0) cards.push_back("NAXIS3  =                    " + std::to_string(planes));
        for (const auto& e : extra) cards.push_back(e);
        std::string data;
        for (int p = 0; p < std::max(planes, 1); ++p)
            for (int i = 0; i < 256; ++i)
                data += static_cast<char>(p * 100 + (i % 2) * 10 + (i / 16) % 2 * 20);
        while (data.size() % 2880) data += '\0';
        return WriteBytes(name, FitsHeader(cards) + data);
    };
    ASSERT_TRUE(LoadRawImage(fits("two.fits", {}, 2), img, err)) << err;
    EXPECT_FALSE(img.IsColour);
    EXPECT_EQ(img.MaxValue, 255);
    // Row 1, column 1 of the first plane is 10 + 20 = 30; the second plane would give 130.
    EXPECT_EQ(img.R[1][1], 30);
    ASSERT_TRUE(LoadRawImage(fits("pat.fit", {"BAYERPAT= ' rggb '"}, 1), img, err)) << err;
    EXPECT_TRUE(img.IsColour);
    // With RGGB, red sits on even rows and columns, where samples are 0, and blue on odd ones,
    // where they are 30. Blue at [4][4] is interpolated from its four diagonal neighbours, all 30.
    EXPECT_EQ(img.R[4][4], 0);
    EXPECT_EQ(img.B[4][4], 30);
    ASSERT_TRUE(LoadRawImage(fits("pat2d.fts", {"BAYERPAT= 'GBRG'"}, 0), img, err)) << err;
    EXPECT_TRUE(img.IsColour);

    // The FITS reader's failures reach the caller as exceptions with its message.
    const std::string bad = WriteBytes("bad.fits", std::string(100, 'x'));
    // Other failures return false with a text in err, so a caller of LoadRawImage has to handle
    // both ways.
    EXPECT_THROW(LoadRawImage(bad, img, err), EVexoError);

    struct Case {
        int bitpix;
        double bscale, bzero, full;
    } cases[] = {{16, 0, 32768, 65535}, {16, 1, 0, 32767}, {8, 1, 0, 255},     {32, 1, 0, 2147483647},
                 {-32, 1, 0, 0},        {-64, 1, 0, 0},    {16, 1, -40000, 0}, {8, 2, 10, 520}};
    // Full scale is the largest stored integer * BSCALE + BZERO: 255 * 2 + 10 = 520. A BSCALE of 0
    // counts as 1, giving 32767 + 32768 = 65535. Floating-point data gives 0 for unknown, and so
    // does a negative result such as 32767 - 40000.
    for (const auto& c : cases) {
        TFitsHeader h;
        h.BITPIX = c.bitpix;
        h.BSCALE = c.bscale;
        h.BZERO = c.bzero;
        EXPECT_EQ(FitsFullScale(h), c.full) << c.bitpix << " " << c.bzero;
    }
}

TEST(HeaderKeys, FitsCardsXisfAndExposure) {
    const std::string f = WriteBytes(
        "keys.fits",
        FitsHeader({"SIMPLE  =                    T", "BITPIX  =                   16",
                    "OBJECT  = 'it''s'               / quoted", "EXPTIME =                    0 / s",
                    "EXPOSURE=                  2.5", "COMMENT   no value here", "        = 'blank key'",
                    "BADCARD =no blank after equals"}) +
            std::string(2880, '\0'));
    // The old entry must be gone afterwards: the list is replaced, not appended to.
    TStringArray lines = {"stale"};
    ASSERT_TRUE(ReadHeaderKeys(f, lines));
    // A doubled quote inside a string becomes one, and the text after the slash is dropped. Cards
    // with no keyword, or without an equals sign followed by a blank, are left out.
    EXPECT_EQ(lines, (TStringArray{"SIMPLE=T", "BITPIX=16", "OBJECT=it's", "EXPTIME=0", "EXPOSURE=2.5"}));
    // EXPTIME is present but 0, so the search goes on to EXPOSURE.
    EXPECT_EQ(GetExposureTime(f), 2.5);

    const std::string comma =
        WriteBytes("comma.fits", FitsHeader({"SIMPLE  =                    T", "EXPTIME = '2,5'"}) +
                                     std::string(2880, '\0'));
    // A decimal comma makes the whole text invalid; the result is 0 and not the 2 in front of the
    // comma.
    EXPECT_EQ(GetExposureTime(comma), 0.0);

    // No END card before the file ends: not a readable header.
    const std::string cut =
        WriteBytes("cut.fits", FitsHeader({"SIMPLE  =                    T"}).substr(0, 2000));
    // The file stops at byte 2000, 880 bytes short of a full header block, and that alone makes
    // the header unreadable. The list, which held five entries, is emptied.
    EXPECT_FALSE(ReadHeaderKeys(cut, lines));
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(GetExposureTime(cut), 0.0);

    EXPECT_FALSE(ReadHeaderKeys(Save(Grey8(16, 16), "k.png"), lines));
    EXPECT_EQ(GetExposureTime((LoadDir() / "k.png").string()), 0.0);
    EXPECT_EQ(GetExposureTime("/no/such.fits"), 0.0);

    ASSERT_TRUE(ReadHeaderKeys(Fixture("xisf_u16_rgb_zlib.xisf"), lines));
    // Stops the test here if the list is short, since the lines below index into it.
    ASSERT_GE(lines.size(), 3u);
    // An XISF file is listed with FITS-style size keys, NAXIS1 first and NAXIS3 third.
    EXPECT_EQ(lines[0].rfind("NAXIS1=", 0), 0u);
    EXPECT_EQ(lines[2], "NAXIS3=3");
    EXPECT_EQ(GetExposureTime(Fixture("fits_u8_gray.fits")), 1.5);
}

TEST(InvariantText, NumbersUnderCommaLocaleAfterQtStart) {
    // The application object adopts the environment's locale; number text in files must not.
    const char* oldEnv = std::getenv("LC_ALL");
    // The text is copied because setenv may invalidate what getenv returned. From here on oldEnv
    // serves just to tell whether the variable was set at all.
    const std::string saved = oldEnv ? oldEnv : "";
    // This has to come before the application object, whose constructor reads the locale from the
    // environment.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // Qt keeps a reference to argc and uses argv for the life of the application, so both are
    // declared outside its block.
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    {
        QCoreApplication app(argc, argv);
        const std::string active = std::setlocale(LC_NUMERIC, nullptr);
        if (active.find("de_DE") == std::string::npos) {
            // GTEST_SKIP returns from the test, so the environment and locale have to be restored
            // before it; the code at the end is not reached.
            if (oldEnv)
                setenv("LC_ALL", saved.c_str(), 1);
            else
                unsetenv("LC_ALL");
            std::setlocale(LC_ALL, "C");
            GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
        }
        // Confirms that the C library now really writes a decimal comma. Without that the checks
        // below would pass and prove nothing.
        EXPECT_EQ(std::string(std::localeconv()->decimal_point), ",");
        EXPECT_EQ(FormatFixedInv(1234.5, 2), "1234.50");
        EXPECT_EQ(FormatFloatInv(0.25), "0.25");
        EXPECT_EQ(StrToFloatInvDef("2.5", 0), 2.5);
        TVexoIni ini;
        ini.WriteFloat("S", "x", 1.5);
        EXPECT_EQ(ini.ToText(), "[S]\r\nx=1.5\r\n");
        const std::string f = WriteBytes(
            "locale.fits", FitsHeader({"SIMPLE  =                    T", "EXPTIME =                 0.75"}) +
                               std::string(2880, '\0'));
        EXPECT_EQ(GetExposureTime(f), 0.75);
    }
    // Unset and empty are different states for an environment variable, so the one that was found
    // is put back and later tests are not affected.
    if (oldEnv)
        setenv("LC_ALL", saved.c_str(), 1);
    else
        unsetenv("LC_ALL");
    std::setlocale(LC_ALL, "C");
}
