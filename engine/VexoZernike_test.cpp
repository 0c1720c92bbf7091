/*
 * Checks the Zernike engine against values worked out by other means: index arithmetic,
 * closed-form polynomials, numerical integrals over the disc and normal equations summed by hand.
 * The TEST bodies share no mutable state. Random samples come from generators with fixed seeds, so
 * a failure can be repeated. Two local helpers supply quadrature nodes and ring-shaped masks. The
 * fit cases build samples from known coefficients with ZernikeSum or ZernikeValue and compare what
 * the fit returns, while the annular cases rebuild the surface from the basis and its
 * coefficients.
 */
#include "VexoZernike.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "VexoParallel.h"
#include "VexoTypes.h"

using namespace vexo;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Gauss-Legendre nodes and weights on [-1, 1] (Newton on the Legendre recurrence).
void GaussLegendre(int n, std::vector<double>& x, std::vector<double>& w) {
    // Both outputs are overwritten, so whatever the caller's vectors held before is lost.
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    for (int i = 0; i < n; ++i) {
        // Starting guess for the i-th root, counted down from +1. With n = 20 and i = 0 it is
        // cos(0.115) = 0.9934, close enough for Newton to settle on that root and not on a
        // neighbour.
        double z = std::cos(kPi * (i + 0.75) / (n + 0.5));
        double dp = 0.0;
        for (int it = 0; it < 100; ++it) {
            // p0 and p1 hold two successive Legendre polynomials at z. After the loop p1 is the
            // one of degree n and p0 the one of degree n - 1, which the derivative below needs.
            double p0 = 1.0, p1 = z;
            for (int k = 2; k <= n; ++k) {
                double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            // Derivative from the identity P_n' = n(z P_n - P_(n-1)) / (z^2 - 1). The roots lie
            // strictly inside (-1, 1), so the divisor is not zero there.
            dp = n * (z * p1 - p0) / (z * z - 1.0);
            double dz = p1 / dp;
            z -= dz;
            // Stops at rounding level. The cap of 100 passes ends the loop even if the step keeps
            // flickering just above the limit.
            if (std::fabs(dz) < 1e-15) break;
        }
        x[i] = z;
        // dp was taken just before the last Newton step. On convergence that step is below 1e-15,
        // so it still serves as the derivative at the root.
        w[i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
}

}  // namespace

TEST(VexoZernike, IndexFunctions) {
    EXPECT_EQ(ZernikeTermCount(8), 45);
    EXPECT_EQ(ZernikeTermCount(14), 120);
    EXPECT_EQ(ZernikeTermCount(0), 1);
    // A negative order has no terms. The closed formula also gives 0 at n = -1, since (n+1)
    // vanishes.
    EXPECT_EQ(ZernikeTermCount(-1), 0);

    // The three rejections have different causes: n - m is odd for (2, 1), |m| exceeds n for (1,
    // 3), and n is negative for (-2, 0). The last would otherwise yield (-2 * 0 + 0)/2 = 0 and
    // pass for piston.
    EXPECT_EQ(ZernikeIndex(2, 1), -1);
    EXPECT_EQ(ZernikeIndex(1, 3), -1);
    EXPECT_EQ(ZernikeIndex(-2, 0), -1);
    EXPECT_EQ(ZernikeIndex(4, 0), 12);
    EXPECT_EQ(ZernikeIndex(1, -1), 1);
    EXPECT_EQ(ZernikeIndex(1, 1), 2);
    EXPECT_EQ(ZernikeIndex(2, -2), 3);
    EXPECT_EQ(ZernikeIndex(2, 2), 5);
    // Last entry of the table: (14 * 16 + 14)/2 = 119.
    EXPECT_EQ(ZernikeIndex(14, 14), 119);

    // Every table index maps to a valid (n, m) and back, in ANSI order.
    int prevN = -1, prevM = 0;
    // prevN starts at -1, so j = 0 takes the branch for a new order. Within one order m must rise
    // by 2, and a new order must start at m = -n.
    for (int j = 0; j < 120; ++j) {
        // -5 is not a valid order, so outputs left unwritten would make ZernikeIndex return -1 and
        // fail the round trip.
        int n = -5, m = -5;
        ZernikeNM(j, n, m);
        ASSERT_EQ(ZernikeIndex(n, m), j) << j;
        if (n == prevN)
            EXPECT_EQ(m, prevM + 2) << j;
        else
            EXPECT_EQ(m, -n) << j;
        prevN = n;
        prevM = m;
    }
    int n = -1, m = -1;
    ZernikeNM(12, n, m);
    EXPECT_EQ(std::make_pair(n, m), std::make_pair(4, 0));
    ZernikeNM(0, n, m);
    EXPECT_EQ(std::make_pair(n, m), std::make_pair(0, 0));
    ZernikeNM(119, n, m);
    EXPECT_EQ(std::make_pair(n, m), std::make_pair(14, 14));
}

TEST(VexoZernike, Names) {
    EXPECT_EQ(ZernikeName(0, 0), "Piston");
    EXPECT_EQ(ZernikeName(1, -1), "Tilt Y");
    EXPECT_EQ(ZernikeName(1, 1), "Tilt X");
    EXPECT_EQ(ZernikeName(2, -2), "Astigmatism 45 deg");
    EXPECT_EQ(ZernikeName(2, 0), "Defocus");
    EXPECT_EQ(ZernikeName(2, 2), "Astigmatism 0 deg");
    EXPECT_EQ(ZernikeName(3, -3), "Trefoil Y");
    EXPECT_EQ(ZernikeName(3, -1), "Coma Y");
    EXPECT_EQ(ZernikeName(3, 1), "Coma X");
    EXPECT_EQ(ZernikeName(3, 3), "Trefoil X");
    EXPECT_EQ(ZernikeName(4, 0), "Spherical aberration");
    EXPECT_EQ(ZernikeName(5, 1), "Z(5,1)");
    EXPECT_EQ(ZernikeName(4, -2), "Z(4,-2)");
    // The fallback format also covers a pair that is no Zernike term, here |m| > n.
    EXPECT_EQ(ZernikeName(0, 99), "Z(0,99)");
}

TEST(VexoZernike, FringeOrder) {
    // Written out by hand so the order is checked against a list independent of the engine.
    // Element F - 1 belongs to index F. After (10, 0) the list jumps straight to (12, 0).
    const std::pair<int, int> expected[37] = {
        {0, 0},  {1, 1},  {1, -1}, {2, 0},  {2, 2},  {2, -2}, {3, 1},  {3, -1}, {4, 0},  {3, 3},
        {3, -3}, {4, 2},  {4, -2}, {5, 1},  {5, -1}, {6, 0},  {4, 4},  {4, -4}, {5, 3},  {5, -3},
        {6, 2},  {6, -2}, {7, 1},  {7, -1}, {8, 0},  {5, 5},  {5, -5}, {6, 4},  {6, -4}, {7, 3},
        {7, -3}, {8, 2},  {8, -2}, {9, 1},  {9, -1}, {10, 0}, {12, 0}};
    for (int F = 1; F <= 37; ++F) {
        int n = -1, m = -1;
        // ASSERT, because a failed lookup leaves no meaningful pair to compare below.
        ASSERT_TRUE(FringeNM(F, n, m)) << F;
        EXPECT_EQ(std::make_pair(n, m), expected[F - 1]) << "F=" << F;
        EXPECT_EQ(FringeIndex(n, m), F);
    }
    for (int F : {0, 38, -1}) {
        // Starting from 7 shows that a refused index really resets both outputs to 0.
        int n = 7, m = 7;
        EXPECT_FALSE(FringeNM(F, n, m));
        EXPECT_EQ(n, 0);
        EXPECT_EQ(m, 0);
    }
    EXPECT_EQ(FringeIndex(5, 1), 14);
    // (14, 0) and (11, 1) are valid terms outside the 37, while (2, 1) is no term at all. Both
    // kinds give 0.
    EXPECT_EQ(FringeIndex(14, 0), 0);
    EXPECT_EQ(FringeIndex(11, 1), 0);
    EXPECT_EQ(FringeIndex(2, 1), 0);
}

TEST(VexoZernike, AnsiToFringeUsesElementFMinusOne) {
    TDoubleVector ansi(120, 0.0);
    ansi[1] = 1.0;  // Tilt Y (1, -1) = Fringe Z3
    TDoubleVector f = AnsiToFringe(ansi);
    ASSERT_EQ(f.size(), 37u);
    // The size is sqrt(2 * (1 + 1)) = 2, the normalisation of a term with m != 0. The sign flips
    // because the sine changes sign when the angle runs the other way.
    for (int i = 0; i < 37; ++i) EXPECT_DOUBLE_EQ(f[i], i == 2 ? -2.0 : 0.0) << i;

    ansi.assign(120, 0.0);
    ansi[84] = 1.0;  // (12, 0) = Fringe Z37
    f = AnsiToFringe(ansi);
    // For m = 0 the normalisation is sqrt(n + 1), here with n = 12, and there is no angle to
    // reverse.
    EXPECT_DOUBLE_EQ(f[36], std::sqrt(13.0));

    // Every Fringe element takes its ANSI term times the normalisation, sine terms negated.
    for (int F = 1; F <= 37; ++F) {
        int n = 0, m = 0;
        FringeNM(F, n, m);
        const int j = ZernikeIndex(n, m);
        ansi.assign(120, 0.0);
        ansi[j] = 1.5;
        f = AnsiToFringe(ansi);
        // Peak factor of the unit-RMS form: sqrt(n + 1) without an angular part. With one it gains
        // sqrt(2), because cos^2 and sin^2 average to 1/2.
        const double norm = m == 0 ? std::sqrt(n + 1.0) : std::sqrt(2.0 * (n + 1.0));
        EXPECT_NEAR(f[F - 1], (m < 0 ? -1.5 : 1.5) * norm, 1e-12) << F;
        // The Fringe polynomial (value 1 at the rim for m = 0, counter-clockwise angle) times
        // its coefficient reproduces the ANSI term at a point.
        const double x = 0.31, y = -0.57, rho = std::hypot(x, y), th = std::atan2(y, x);
        // Here th is counter-clockwise, unlike the engine's theta. For m < 0 the factor is sin(|m|
        // th), written with -m.
        const double ang = m > 0 ? std::cos(m * th) : (m < 0 ? std::sin(-m * th) : 1.0);
        // At the point (rho, 0) the engine's angle is 0, so the cosine term equals the
        // normalisation times the radial polynomial. Dividing by norm leaves the radial part
        // alone, and the angle is then put back by hand.
        const double fringePoly = ZernikeValue(ZernikeIndex(n, std::abs(m)), rho, 0.0) / norm * ang;
        EXPECT_NEAR(f[F - 1] * fringePoly, 1.5 * ZernikeValue(j, x, y), 1e-9) << F;
    }
    // Short vectors count as zeros beyond their end.
    f = AnsiToFringe(TDoubleVector{2.0});
    // The piston normalisation is sqrt(1), so 2.0 passes through unchanged.
    EXPECT_DOUBLE_EQ(f[0], 2.0);
    EXPECT_DOUBLE_EQ(f[36], 0.0);
    EXPECT_EQ(AnsiToFringe({}).size(), 37u);
}

TEST(VexoZernike, ClosedForms) {
    const double s3 = std::sqrt(3.0), s5 = std::sqrt(5.0), s6 = std::sqrt(6.0), s8 = std::sqrt(8.0);
    EXPECT_NEAR(ZernikeValue(4, 0.6, 0), s3 * (2 * 0.36 - 1), 1e-14);
    // The closed form is 2 r sin(theta). At (0, 0.5) theta = atan2(-0.5, 0) = -pi/2, giving 2 *
    // 0.5 * -1 = -1: this term falls as y rises.
    EXPECT_NEAR(ZernikeValue(1, 0, 0.5), -1.0, 1e-14);
    EXPECT_NEAR(ZernikeValue(2, 0.5, 0), 1.0, 1e-14);
    EXPECT_NEAR(ZernikeValue(0, 0.3, 0.2), 1.0, 1e-14);
    // The points cover several quadrants, the centre region and the rim, so a wrong sign of x, y
    // or theta shows up in the odd terms.
    const double pts[][2] = {{0.3, 0.4}, {-0.7, 0.1}, {0.05, -0.9}, {-0.5, -0.5}, {1.0, 0.0}};
    for (const auto& p : pts) {
        // Same clockwise angle as the engine: y is negated before atan2.
        const double x = p[0], y = p[1], r = std::hypot(x, y), th = std::atan2(-y, x);
        EXPECT_NEAR(ZernikeValue(3, x, y), s6 * r * r * std::sin(2 * th), 1e-12);
        EXPECT_NEAR(ZernikeValue(5, x, y), s6 * r * r * std::cos(2 * th), 1e-12);
        EXPECT_NEAR(ZernikeValue(7, x, y), s8 * (3 * r * r * r - 2 * r) * std::sin(th), 1e-12);
        EXPECT_NEAR(ZernikeValue(8, x, y), s8 * (3 * r * r * r - 2 * r) * std::cos(th), 1e-12);
        EXPECT_NEAR(ZernikeValue(9, x, y), s8 * r * r * r * std::cos(3 * th), 1e-12);
        EXPECT_NEAR(ZernikeValue(12, x, y), s5 * (6 * std::pow(r, 4) - 6 * r * r + 1), 1e-12);
        EXPECT_NEAR(ZernikeValue(24, x, y),
                    std::sqrt(7.0) * (20 * std::pow(r, 6) - 30 * std::pow(r, 4) + 12 * r * r - 1), 1e-12);
    }
    // Every m = 0 term is sqrt(n+1) at the rim; every m != 0 term vanishes at the centre.
    for (int j = 0; j < 120; ++j) {
        int n = 0, m = 0;
        ZernikeNM(j, n, m);
        // A term with m != 0 carries a factor r^|m|, so at the centre it must be exactly 0, not
        // just small. The m = 0 terms do not depend on the angle, so one rim point is enough.
        if (m == 0)
            EXPECT_NEAR(ZernikeValue(j, 0.0, -1.0), std::sqrt(n + 1.0), 1e-9) << j;
        else
            EXPECT_EQ(ZernikeValue(j, 0.0, 0.0), 0.0) << j;
    }
    // The first index past the table and the last before it both give 0.
    EXPECT_EQ(ZernikeValue(120, 0.3, 0.2), 0.0);
    EXPECT_EQ(ZernikeValue(-1, 0.3, 0.2), 0.0);
}

TEST(VexoZernike, OrthonormalOverTheUnitDisc) {
    // Quadrature exact for these polynomials: Gauss-Legendre in rho, uniform in theta.
    std::vector<double> gx, gw;
    // 20 nodes integrate polynomials up to degree 39 exactly. Two terms of order 14 multiply to
    // degree 28, and the area factor r makes it 29.
    GaussLegendre(20, gx, gw);
    // 64 equal steps integrate angular harmonics below 64 exactly. The product of two terms
    // reaches at most 14 + 14 = 28.
    const int nth = 64;
    std::vector<std::vector<double>> vals(120);
    std::vector<double> wts;
    for (int i = 0; i < 20; ++i) {
        // Maps the node from [-1, 1] to a radius in [0, 1]. The weight is halved for the same
        // reason and gains r from the area element r dr dtheta.
        const double r = 0.5 * (gx[i] + 1.0);
        const double wr = 0.5 * gw[i] * r;
        for (int k = 0; k < nth; ++k) {
            const double th = 2 * kPi * (k + 0.25) / nth;
            // Dividing by pi turns the integral into a mean over the disc, so the weights add up
            // to 1 and a unit-RMS term has a mean square of 1.
            wts.push_back(wr * 2 * kPi / nth / kPi);  // area of the disc is pi
            for (int j = 0; j < 120; ++j)
                vals[j].push_back(ZernikeValue(j, r * std::cos(th), r * std::sin(th)));
        }
    }
    double worst = 0.0;
    // Only pairs with b >= a are formed, as the product is symmetric. The expected value is 1 on
    // the diagonal and 0 elsewhere.
    for (int a = 0; a < 120; ++a)
        for (int b = a; b < 120; ++b) {
            double s = 0.0;
            for (std::size_t p = 0; p < wts.size(); ++p) s += wts[p] * vals[a][p] * vals[b][p];
            worst = std::max(worst, std::fabs(s - (a == b ? 1.0 : 0.0)));
        }
    EXPECT_LT(worst, 1e-9);

    // On the pupil grid itself (cell centres inside the disc, each of equal weight), as the fits
    // sample it, the terms up to order 8 stay orthonormal to a few 1e-3 at 512 x 512: only the
    // half-covered rim cells differ from the disc.
    const int N = 512;
    std::vector<TDoubleVector> g(45);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            // Cell centre in disc coordinates, with row 0 at the top. For N = 512, column 0 gives
            // x = -0.998 and row 0 gives y = +0.998.
            const double x = (j + 0.5) / N * 2 - 1, y = 1 - (i + 0.5) / N * 2;
            if (x * x + y * y > 1.0) continue;
            for (int t = 0; t < 45; ++t) g[t].push_back(ZernikeValue(t, x, y));
        }
    // The number of cells kept. Dividing the sums by it gives a mean with equal weights, the
    // discrete form of the integral above.
    const double P = static_cast<double>(g[0].size());
    worst = 0.0;
    for (int a = 0; a < 45; ++a)
        for (int b = a; b < 45; ++b) {
            double s = 0.0;
            for (std::size_t p = 0; p < g[a].size(); ++p) s += g[a][p] * g[b][p];
            worst = std::max(worst, std::fabs(s / P - (a == b ? 1.0 : 0.0)));
        }
    EXPECT_LT(worst, 3e-3);
}

TEST(VexoZernike, SumSkipsExactZerosOnly) {
    TDoubleVector c = {0.5, 0.0, -2.0, 0.0, 3.0};
    const double x = 0.2, y = -0.6;
    EXPECT_NEAR(ZernikeSum(c, x, y),
                0.5 * ZernikeValue(0, x, y) - 2.0 * ZernikeValue(2, x, y) + 3.0 * ZernikeValue(4, x, y),
                1e-14);
    // NaN does not equal 0, so it must not be dropped with the zeros. A bad coefficient has to
    // show in the sum.
    c[1] = std::nan("");
    EXPECT_TRUE(std::isnan(ZernikeSum(c, x, y)));
    // The table ends at 120 terms.
    TDoubleVector longer(130, 0.0);
    // Index 125 lies beyond the 120 terms, so its non-zero coefficient must be ignored and not
    // read past the table.
    longer[125] = 1.0;
    EXPECT_EQ(ZernikeSum(longer, x, y), 0.0);
    EXPECT_EQ(ZernikeSum({}, x, y), 0.0);
    // The whole table, against the terms one by one (also at the centre, where theta is 0).
    TDoubleVector all(120);
    // None of these coefficients is exactly 0, so no term is skipped and the whole table takes
    // part.
    for (int j = 0; j < 120; ++j) all[j] = std::cos(0.37 * j);
    for (const auto& p : {std::pair{0.0, 0.0}, std::pair{0.41, -0.77}, std::pair{-0.99, 0.05}}) {
        double direct = 0.0;
        for (int j = 0; j < 120; ++j) direct += all[j] * ZernikeValue(j, p.first, p.second);
        EXPECT_NEAR(ZernikeSum(all, p.first, p.second), direct, 1e-9);
    }
}

TEST(VexoZernike, FitRecoversKnownCoefficients) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int K : {45, 120}) {
        TDoubleVector truth(K);
        for (double& c : truth) c = 100.0 * u(rng);
        TDoubleVector X, Y, V;
        // Rejection sampling: points of the square that fall outside the unit disc are drawn again
        // until 20000 remain.
        while (X.size() < 20000) {
            const double x = u(rng), y = u(rng);
            if (x * x + y * y > 1) continue;
            X.push_back(x);
            Y.push_back(y);
            // The samples lie exactly in the span of the fitted terms, so least squares must
            // return the coefficients themselves, up to rounding.
            V.push_back(ZernikeSum(truth, x, y));
        }
        TDoubleVector c;
        ASSERT_TRUE(FitZernikeFirst(X, Y, V, K, c));
        ASSERT_EQ(c.size(), static_cast<std::size_t>(K));
        for (int j = 0; j < K; ++j) EXPECT_NEAR(c[j], truth[j], 1e-6) << "K=" << K << " j=" << j;
    }
}

// The fit sums its samples in blocks side by side: on noisy samples it gives the least-squares
// solution of all of them, and the same bits on one thread or eight.
TEST(VexoZernike, FitUsesEverySampleWhateverTheThreads) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int K = 15;
    TDoubleVector truth(K);
    for (double& c : truth) c = 10.0 * u(rng);
    TDoubleVector X, Y, V;
    while (X.size() < 10001) {  // three blocks, the last one short
        const double x = u(rng), y = u(rng);
        if (x * x + y * y > 1) continue;
        X.push_back(x);
        Y.push_back(y);
        // The noise keeps the samples out of the span of the 15 terms. On noise-free data a fit
        // that dropped some samples would still find the truth, whereas here it would give a
        // different solution.
        V.push_back(ZernikeSum(truth, x, y) + 3.0 * u(rng));
    }
    // The normal equations written out term by term.
    TDoubleMatrix a;
    AllocDoubleMatrix(a, K, K);
    TDoubleVector b(K, 0.0), ref;
    for (std::size_t i = 0; i < X.size(); ++i)
        for (int t = 0; t < K; ++t) {
            const double zt = ZernikeValue(t, X[i], Y[i]);
            // Adds this sample to b = sum of Z_t V and to the matrix a = sum of Z_t Z_s, the
            // system whose solution minimises the squared residual.
            b[t] += zt * V[i];
            for (int s = 0; s < K; ++s) a[t][s] += zt * ZernikeValue(s, X[i], Y[i]);
        }
    ASSERT_TRUE(SolveLinear(a, b, ref));
    TDoubleVector one, eight;
    {
        // The limit object lives in its own block, so it is destroyed before the one for eight
        // threads is created.
        TParallelLimit limit(1);
        ASSERT_TRUE(FitZernikeFirst(X, Y, V, K, one));
    }
    {
        TParallelLimit limit(8);
        ASSERT_TRUE(FitZernikeFirst(X, Y, V, K, eight));
    }
    // Compared bit for bit. Floating-point sums depend on how they are grouped, so this holds only
    // while the grouping does not depend on the thread count.
    EXPECT_EQ(one, eight);
    ASSERT_EQ(one.size(), static_cast<std::size_t>(K));
    for (int j = 0; j < K; ++j) EXPECT_NEAR(one[j], ref[j], 1e-9) << j;
}

TEST(VexoZernike, FitFailuresAndTermLists) {
    std::mt19937 rng(3);
    // A corner of this square lies at radius 0.7 * sqrt(2) = 0.99, so the points need no check
    // against the disc.
    std::uniform_real_distribution<double> u(-0.7, 0.7);
    TDoubleVector X, Y, V;
    for (int i = 0; i < 200; ++i) {
        X.push_back(u(rng));
        Y.push_back(u(rng));
        V.push_back(3.0 * ZernikeValue(4, X.back(), Y.back()) - 2.0 * ZernikeValue(12, X.back(), Y.back()));
    }
    TDoubleVector c;
    ASSERT_TRUE(FitZernike(X, Y, V, {4, 12}, c));
    // The size follows the largest listed term, 12 + 1, not the number of terms. The unlisted
    // elements between must be 0.
    ASSERT_EQ(c.size(), 13u);
    for (int j = 0; j < 13; ++j) EXPECT_NEAR(c[j], j == 4 ? 3.0 : (j == 12 ? -2.0 : 0.0), 1e-9) << j;

    // As many samples as terms fails; one more succeeds.
    TDoubleVector x3(X.begin(), X.begin() + 3), y3(Y.begin(), Y.begin() + 3), v3(V.begin(), V.begin() + 3);
    // Three samples fix three terms without any left over, which counts as a failure, and c from
    // the earlier fit must be emptied.
    EXPECT_FALSE(FitZernikeFirst(x3, y3, v3, 3, c));
    EXPECT_TRUE(c.empty());
    x3.push_back(X[3]);
    y3.push_back(Y[3]);
    v3.push_back(V[3]);
    EXPECT_TRUE(FitZernikeFirst(x3, y3, v3, 3, c));

    // Samples on one line through the centre cannot separate the tilt pair.
    TDoubleVector lx, ly, lv;
    for (int i = 0; i < 50; ++i) {
        // The points run from -0.9 to 0.864 along y = 0. There the (1, -1) term is 0 up to
        // rounding, so its row and column of the normal matrix vanish and the matrix is singular.
        lx.push_back(-0.9 + 0.036 * i);
        ly.push_back(0.0);
        lv.push_back(lx.back());
    }
    // Filled beforehand, so an empty vector afterwards proves that the failing call cleared it.
    c = {1.0};
    EXPECT_FALSE(FitZernike(lx, ly, lv, {1, 2}, c));
    EXPECT_TRUE(c.empty());

    c = {1.0};
    EXPECT_FALSE(FitZernike(X, Y, V, {}, c));
    EXPECT_TRUE(c.empty());
    // 120 is the first index outside the table. One bad entry rejects the whole list, although 0
    // is valid.
    EXPECT_FALSE(FitZernike(X, Y, V, {0, 120}, c));
    EXPECT_FALSE(FitZernike(X, Y, V, {-1}, c));
    // One element short, so that the three vectors no longer match in length.
    TDoubleVector shortY(Y.begin(), Y.end() - 1);
    EXPECT_FALSE(FitZernike(X, shortY, V, {0, 1}, c));
    EXPECT_TRUE(c.empty());

    // K is clamped to 1..120.
    EXPECT_TRUE(FitZernikeFirst(X, Y, V, 0, c));
    // K = 0 is raised to 1, so the fit returns the piston term alone.
    EXPECT_EQ(c.size(), 1u);
}

namespace {

// Marks the cells of an N x N grid whose centre lies at a radius from inner to 1, both ends
// included. The surface check further down repeats this cell-to-point formula, so the two must
// stay the same.
TByteMask AnnulusMask(int N, double inner) {
    TByteMask m(N, N, 0);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            const double x = (j + 0.5) / N * 2 - 1, y = 1 - (i + 0.5) / N * 2;
            const double r = std::hypot(x, y);
            if (r <= 1.0 && r >= inner) m[i][j] = 1;
        }
    return m;
}

}  // namespace

TEST(VexoZernike, AnnularBasisIsOrthonormalAndKeepsTheSurface) {
    const int N = 96;
    TByteMask mask = AnnulusMask(N, 0.35);
    TZAnnularBasis basis;
    ASSERT_TRUE(InitZAnnularBasis(mask, 28, basis));  // orders 0..6, the full polynomial space
    ASSERT_TRUE(basis.Valid);
    const int P = basis.PointCount, K = basis.TermCount;
    EXPECT_EQ(K, 28);
    // Cols, Rows and the columns of Q share one point index p, so their lengths must agree.
    ASSERT_EQ(static_cast<int>(basis.Cols.size()), P);
    // Row-major order of the points.
    for (int p = 1; p < P; ++p)
        EXPECT_TRUE(basis.Rows[p] > basis.Rows[p - 1] ||
                    (basis.Rows[p] == basis.Rows[p - 1] && basis.Cols[p] > basis.Cols[p - 1]));
    double worst = 0.0;
    for (int a = 0; a < K; ++a)
        for (int b = a; b < K; ++b) {
            double s = 0.0;
            for (int p = 0; p < P; ++p) s += basis.Q[a][p] * basis.Q[b][p];
            // The rows of Q are orthonormal in the mean over the points: the sum is divided by P,
            // so a row has mean square 1 and not unit length.
            worst = std::max(worst, std::fabs(s / P - (a == b ? 1.0 : 0.0)));
        }
    EXPECT_LT(worst, 1e-10);

    // The annular coefficients describe the same surface over the points, and their squares add
    // up to its mean square.
    TDoubleVector c(28, 0.0);
    c[0] = 5.0;
    c[4] = -20.0;
    c[7] = 8.0;
    c[12] = 30.0;
    // Index 27 is (6, 6), the last of the 28 terms, so both ends of the transfer matrix are used.
    c[27] = -4.0;
    TDoubleVector ann = ZAnnularFromZernike(basis, c);
    ASSERT_EQ(ann.size(), 28u);
    double ms = 0.0, ss = 0.0, maxErr = 0.0;
    for (int p = 0; p < P; ++p) {
        const int col = basis.Cols[p], row = basis.Rows[p];
        // The surface from circular terms at the centre of the cell, to be met by r, the same
        // surface built from the annular rows.
        const double w = ZernikeSum(c, (col + 0.5) / N * 2 - 1, 1 - (row + 0.5) / N * 2);
        double r = 0.0;
        for (int a = 0; a < K; ++a) r += ann[a] * basis.Q[a][p];
        maxErr = std::max(maxErr, std::fabs(r - w));
        ms += w * w;
    }
    for (double a : ann) ss += a * a;
    EXPECT_LT(maxErr, 1e-8);
    // With an orthonormal basis the mean square equals the sum of the squared coefficients. The
    // tolerance scales with the value itself.
    EXPECT_NEAR(ss, ms / P, 1e-8 * ms / P);

    // Fewer coefficients than terms count as zeros; an invalid basis gives nothing.
    EXPECT_EQ(ZAnnularFromZernike(basis, {1.0}).size(), 28u);
    // A default-constructed basis has Valid false, and the coefficients are then empty, not zeros.
    EXPECT_TRUE(ZAnnularFromZernike(TZAnnularBasis{}, c).empty());
}

TEST(VexoZernike, AnnularBasisFailures) {
    TZAnnularBasis basis;
    EXPECT_FALSE(InitZAnnularBasis(TByteMask{}, 10, basis));
    EXPECT_FALSE(basis.Valid);

    TByteMask few(8, 8, 0);
    // Five points on the diagonal for six terms: one too few, whatever their position.
    for (int i = 0; i < 5; ++i) few[i][i] = 1;
    EXPECT_FALSE(InitZAnnularBasis(few, 6, basis));
    EXPECT_FALSE(basis.Valid);

    // One row of points: every term in y collapses onto the earlier ones.
    TByteMask line(32, 1, 1);
    // 32 points are plenty for 3 terms, so the count is not the cause. Along a single row the (1,
    // -1) term is constant and thus a multiple of piston.
    EXPECT_FALSE(InitZAnnularBasis(line, 3, basis));
    EXPECT_FALSE(basis.Valid);

    // A previous valid basis is cleared by a failing call.
    ASSERT_TRUE(InitZAnnularBasis(AnnulusMask(32, 0.3), 6, basis));
    EXPECT_FALSE(InitZAnnularBasis(TByteMask(4, 4, 0), 6, basis));
    EXPECT_FALSE(basis.Valid);
    // The earlier call left TermCount at 6, so 0 shows that more than the Valid flag was reset.
    EXPECT_EQ(basis.TermCount, 0);
}
