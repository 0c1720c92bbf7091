#include "VexoStf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace vexo;

namespace {

void Append(std::vector<double>& v, double value, int count) { v.insert(v.end(), count, value); }

}  // namespace

TEST(VexoStf, MidtonesTransferValues) {
    EXPECT_DOUBLE_EQ(MidtonesTransfer(0.5, 0.3), 0.3);
    EXPECT_DOUBLE_EQ(MidtonesTransfer(0.25, 0.25), 0.5);
    EXPECT_DOUBLE_EQ(MidtonesTransfer(0.25, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(MidtonesTransfer(0.25, -3.0), 0.0);
    EXPECT_DOUBLE_EQ(MidtonesTransfer(0.25, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(MidtonesTransfer(0.25, 7.0), 1.0);
    EXPECT_DOUBLE_EQ(MidtonesTransfer(0.1, std::numeric_limits<double>::quiet_NaN()), 0.0);
    // (m - 1) x / ((2m - 1) x - m) with m = 0.2, x = 0.6: -0.48 / -0.56.
    EXPECT_NEAR(MidtonesTransfer(0.2, 0.6), 0.48 / 0.56, 1e-15);
    // The balance MTF(t, x) maps x onto t: the property the auto-stretch relies on.
    for (double x : {0.001, 0.05, 0.3, 0.9})
        EXPECT_NEAR(MidtonesTransfer(MidtonesTransfer(0.25, x), x), 0.25, 1e-12) << x;
}

TEST(VexoStf, HistogramQuantileBin) {
    TStfHistogram h(11, 0);
    h[2] = 3;
    h[5] = 4;
    h[9] = 3;                                             // N = 10
    EXPECT_EQ(HistogramQuantileBin(h, 10, 10, 0.5), 5);   // running count must exceed 5
    EXPECT_EQ(HistogramQuantileBin(h, 10, 10, 0.25), 2);  // exceeds round(2.5) = 2 at bin 2
    EXPECT_EQ(HistogramQuantileBin(h, 10, 10, 0.7), 9);   // 7 is not exceeded before bin 9
    EXPECT_EQ(HistogramQuantileBin(h, 10, 10, 1.0), 10);  // never exceeded: the last bin
}

// A dark-sky frame on the bin scale (Lo 0, Hi 65535, so a value is its bin): median 1000,
// MAD 10 bins; the midtones balance puts the median at level 0.25 and nothing is bright.
TEST(VexoStf, DarkSkyBalancesMedianToTarget) {
    std::vector<double> v;
    Append(v, 990, 250);
    Append(v, 1000, 500);
    Append(v, 1010, 250);
    const TStretchParams p = ComputeAutoStretch(v, 0.0, 65535.0, 0.25, -2.8);
    const double shadows = (1000.0 - 2.8 * 1.4826 * 10.0) / 65535.0;
    EXPECT_NEAR(p.Shadows, shadows, 1e-15);
    EXPECT_DOUBLE_EQ(p.Highlights, 1.0);
    const double m0 = (1000.0 / 65535.0 - shadows) / (1.0 - shadows);
    EXPECT_NEAR(p.Midtones, MidtonesTransfer(0.25, m0), 1e-15);
    EXPECT_NEAR(MidtonesTransfer(p.Midtones, m0), 0.25, 1e-9);
}

// Bright fringes over 40 % of the frame would be shown white by the balance: the stretch
// turns linear up to 1.05 times the 99.95 % point.
TEST(VexoStf, BrightFringesGetLinearStretch) {
    std::vector<double> v;
    Append(v, 990, 500);
    Append(v, 1000, 5000);
    Append(v, 1010, 500);
    Append(v, 50000, 4000);
    const TStretchParams p = ComputeAutoStretch(v, 0.0, 65535.0, 0.25, -2.8);
    const double shadows = (1000.0 - 2.8 * 1.4826 * 10.0) / 65535.0;
    EXPECT_NEAR(p.Shadows, shadows, 1e-15);
    EXPECT_DOUBLE_EQ(p.Midtones, 0.5);
    const double q = 50000.0 / 65535.0;
    const float expected = static_cast<float>(shadows + 1.05 * (q - shadows));
    EXPECT_EQ(p.Highlights, static_cast<double>(expected));
}

// Fewer than 100 bright values keep the balance.
TEST(VexoStf, FewBrightValuesKeepBalance) {
    std::vector<double> v;
    Append(v, 990, 500);
    Append(v, 1000, 5000);
    Append(v, 1010, 500);
    Append(v, 50000, 99);
    const TStretchParams p = ComputeAutoStretch(v, 0.0, 65535.0, 0.25, -2.8);
    EXPECT_DOUBLE_EQ(p.Highlights, 1.0);
    EXPECT_LT(p.Midtones, 0.01);
}

TEST(VexoStf, DegenerateInput) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const std::vector<double>& v : {std::vector<double>{}, std::vector<double>{nan, inf, -inf}}) {
        const TStretchParams p = ComputeAutoStretch(v, 0.0, 1.0, 0.25, -2.8);
        EXPECT_DOUBLE_EQ(p.Shadows, 0.0);
        EXPECT_DOUBLE_EQ(p.Highlights, 1.0);
        EXPECT_DOUBLE_EQ(p.Midtones, 0.5);
    }
    // A flat frame (Hi = Lo) is binned against Lo + 1: every value in bin 0, shadows clipped to 0
    // and the median at the black point, so midtones take their lower limit.
    const TStretchParams flat = ComputeAutoStretch(std::vector<double>(1000, 7.0), 7.0, 7.0, 0.25, -2.8);
    EXPECT_DOUBLE_EQ(flat.Shadows, 0.0);
    EXPECT_DOUBLE_EQ(flat.Midtones, 0.0001);
    // Values far outside the range land in the end bins instead of overflowing the index.
    const TStretchParams wide = ComputeAutoStretch({-1e300, 0.5, 1e300}, 0.0, 1.0, 0.25, -2.8);
    EXPECT_GE(wide.Shadows, 0.0);
    EXPECT_LE(wide.Shadows, 1.0);
}
