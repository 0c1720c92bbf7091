#include "VexoTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>

using namespace vexo;

TEST(ImageTypes, EmptyAndAllocated) {
    TDoubleImage img;
    EXPECT_EQ(ImageWidth(img), 0);
    EXPECT_EQ(ImageHeight(img), 0);
    AllocDoubleImage(img, 3, 2, 1.5);
    EXPECT_EQ(ImageWidth(img), 3);
    EXPECT_EQ(ImageHeight(img), 2);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(img[r][c], 1.5);
    TDoubleImage copy = img;
    copy[1][2] = 7;
    EXPECT_EQ(img[1][2], 1.5) << "value semantics";
}

TEST(InvariantText, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"  3,25 \t", true, 3.25}, {"12.5", true, 12.5},  {"1e3", true, 1000}, {"-0.5", true, -0.5},
        {"+2", true, 2},           {"nan", false, 0},     {"inf", false, 0},   {"", false, 0},
        {"   ", false, 0},         {"1,234.5", false, 0}, {"abc", false, 0},   {"1.5x", false, 0},
        {"1e999", false, 0},
    };
    for (const auto& c : cases) {
        double v = -99;
        EXPECT_EQ(TryStrToFloatInv(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_EQ(StrToFloatInvDef("abc", 7), 7);
}

TEST(InvariantText, FormatFixedIgnoresLocale) {
    // A comma locale must not leak into file text.
    const char* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    EXPECT_EQ(FormatFixedInv(1234.5678, 2), "1234.57");
    EXPECT_EQ(FormatFixedInv(-0.001, 2), "0.00");
    EXPECT_EQ(FormatFixedInv(2.0, 0), "2");
    double v;
    EXPECT_TRUE(TryStrToFloatInv("0.25", v));
    EXPECT_EQ(v, 0.25);
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(FormatFloatInv(0.1), "0.1");
}

TEST(SolveLinear, Cases) {
    TDoubleMatrix a;
    TDoubleVector x;
    AllocDoubleMatrix(a, 2, 2);
    a[0][0] = 1;
    a[0][1] = 2;
    a[1][0] = 1;
    a[1][1] = 2;
    EXPECT_FALSE(SolveLinear(a, {1, 2}, x));
    EXPECT_TRUE(x.empty());
    a[0][0] = 0;
    a[0][1] = 1;
    a[1][0] = 1;
    a[1][1] = 0;
    ASSERT_TRUE(SolveLinear(a, {3, 4}, x));
    EXPECT_DOUBLE_EQ(x[0], 4);
    EXPECT_DOUBLE_EQ(x[1], 3);
    EXPECT_FALSE(SolveLinear(a, {}, x));
    EXPECT_FALSE(SolveLinear(a, {1, 2, 3}, x));
    EXPECT_TRUE(x.empty());
}

TEST(Statistics, MedianSortMarechal) {
    EXPECT_EQ(MedianOfVector({3, 1, 2}), 2);
    EXPECT_EQ(MedianOfVector({4, 1, 3, 2}), 2.5);
    EXPECT_TRUE(std::isnan(MedianOfVector({})));
    std::vector<double> v = {5, 3, 9, 1, 1, 7, -2, 4};
    QuickSortDoubles(v, 0, 7);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    EXPECT_EQ(MarechalStrehl(0, 632.8), 1);
    EXPECT_EQ(MarechalStrehl(10, 0), 0);
    EXPECT_NEAR(MarechalStrehl(632.8 / (2 * M_PI), 632.8), std::exp(-1.0), 1e-15);
}

TEST(Rounding, HalfToEven) {
    EXPECT_EQ(RoundToInt(2.5), 2);
    EXPECT_EQ(RoundToInt(3.5), 4);
    EXPECT_EQ(RoundToInt(-2.5), -2);
    EXPECT_EQ(RoundToInt(1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(RoundToInt(NAN), 0);
    EXPECT_EQ(WrapMod(-1, 8), 7);
    EXPECT_NEAR(WrapPhase(3 * M_PI / 2), -M_PI / 2, 1e-12);
}
