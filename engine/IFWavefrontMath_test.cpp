#include "IFWavefrontMath.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>

#include "IFFFT.h"
#include "VexoParallel.h"
#include "VexoZernike.h"

using namespace vexo;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLambda = 632.8;

double GX(int c, int n) { return (c + 0.5) / n * 2 - 1; }
double GY(int r, int n) { return 1 - (r + 0.5) / n * 2; }

TByteMask DiscMask(int N, double outer = 1.0, double inner = 0.0) {
    TByteMask m(N, N, 0);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            const double r = std::hypot(GX(j, N), GY(i, N));
            if (r <= outer && r >= inner) m[i][j] = 1;
        }
    return m;
}

int Count(const TByteMask& m) {
    int n = 0;
    for (auto v : m) n += v != 0;
    return n;
}

// A phase result of a pupil of radius R centred in a square crop, with a linear phase (which
// bilinear sampling reproduces exactly) and a mask of the disc of radius maskR pixels.
TIFPhaseResult LinearPhase(double R, double maskR, double a = 0.01, double b = -0.02, double c = 0.5) {
    TIFPhaseResult p;
    p.Valid = true;
    const int S = 2 * static_cast<int>(std::ceil(R)) + 7;
    p.PupilX = (S - 1) / 2.0;
    p.PupilY = (S - 1) / 2.0;
    p.PupilR = R;
    AllocDoubleImage(p.Unwrapped, S, S, 0.0);
    p.Mask.assign(S, S, 0);
    for (int r = 0; r < S; ++r)
        for (int col = 0; col < S; ++col) {
            p.Unwrapped[r][col] = a * col + b * r + c;
            if (std::hypot(col - p.PupilX, r - p.PupilY) <= maskR) p.Mask[r][col] = 1;
        }
    return p;
}

struct FftHookScope {
    explicit FftHookScope(std::function<void(int)> h) {
        SetOwnFftEngineOnly(true);
        SetFftWorkerHook(std::move(h));
    }
    ~FftHookScope() {
        SetFftWorkerHook(nullptr);
        SetOwnFftEngineOnly(false);
    }
};

}  // namespace

// ---- phase to wavefront ------------------------------------------------------------------

TEST(IFWavefrontMath, BuildGridSizeFromRadius) {
    const struct {
        double R;
        int N;
    } cases[] = {{20, 64}, {300, 512}, {100.5, 200}, {101.5, 204}, {40, 80}};
    for (const auto& c : cases) {
        TIFPhaseResult p = LinearPhase(c.R, c.R);
        TIFWavefront wf = BuildWavefrontFromPhase(p, kLambda, 0, 1.0, 0, 0, 0);
        EXPECT_TRUE(wf.Valid);
        EXPECT_EQ(wf.N, c.N) << c.R;
        EXPECT_EQ(wf.Map.height(), c.N);
        EXPECT_EQ(wf.Mask.width(), c.N);
    }
    // The caller may fix the grid.
    TIFWavefront wf = BuildWavefrontFromPhase(LinearPhase(40, 40), kLambda, 0, 1.0, 128, 0, 0);
    EXPECT_EQ(wf.N, 128);
}

TEST(IFWavefrontMath, BuildSamplesThePhaseAsOpd) {
    const double R = 60;
    TIFPhaseResult p = LinearPhase(R, R + 1);
    TIFWavefront wf = BuildWavefrontFromPhase(p, kLambda, 0, 1.0, 0, 0, 0);
    ASSERT_TRUE(wf.Valid);
    const int N = wf.N;
    ASSERT_EQ(N, 120);
    int valid = 0;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            const double x = GX(j, N), y = GY(i, N);
            const bool inside = std::hypot(x, y) <= 0.99;
            ASSERT_EQ(wf.Mask[i][j] != 0, inside) << i << "," << j;
            if (!inside) {
                EXPECT_EQ(wf.Map[i][j], 0.0);
                continue;
            }
            ++valid;
            const double col = p.PupilX + x * R, row = p.PupilY - y * R;
            const double phase = 0.01 * col - 0.02 * row + 0.5;
            EXPECT_NEAR(wf.Map[i][j], phase * kLambda / (2 * kPi), 1e-9);
        }
    EXPECT_GT(valid, 10000);
}

TEST(IFWavefrontMath, BuildObstructionMarginsAndShadowOffsets) {
    const double R = 64;
    TIFPhaseResult p = LinearPhase(R, R + 1);
    TIFWavefront wf = BuildWavefrontFromPhase(p, kLambda, 0.3, 1.0, 0, 0, 0);
    const int N = wf.N;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            const double r = std::hypot(GX(j, N), GY(i, N));
            EXPECT_EQ(wf.Mask[i][j] != 0, r <= 0.99 && r >= 0.303) << i << "," << j;
        }
    // 0.97 is treated as 0.95 (times the margin).
    wf = BuildWavefrontFromPhase(p, kLambda, 0.97, 1.0, 0, 0, 0);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            const double r = std::hypot(GX(j, N), GY(i, N));
            EXPECT_EQ(wf.Mask[i][j] != 0, r <= 0.99 && r >= 0.9595) << i << "," << j;
        }
    // Shadow offsets in image directions: ObsDY > 0 moves the shadow down (towards -y).
    wf = BuildWavefrontFromPhase(p, kLambda, 0.2, 0.0, 0, 0.3, 0.25);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            const double x = GX(j, N), y = GY(i, N);
            const bool inShadow = std::hypot(x - 0.3, y + 0.25) < 0.2;
            if (std::hypot(x, y) <= 1.0) {
                EXPECT_EQ(wf.Mask[i][j] == 0, inShadow) << i << "," << j;
            }
        }
}

TEST(IFWavefrontMath, BuildHolesStayHolesButTheRimIsFilled) {
    const double R = 64;
    TIFPhaseResult p = LinearPhase(R, R + 1);
    const int cx = static_cast<int>(p.PupilX), cy = static_cast<int>(p.PupilY);
    // A masked pixel in the middle of the pupil, and one just inside the rim (within 2/R).
    for (int dr = 0; dr <= 1; ++dr)
        for (int dc = 0; dc <= 1; ++dc) p.Mask[cy + dr][cx + dc] = 0;
    const int rimCol = cx + 62;  // about 0.97 R from the centre
    p.Mask[cy][rimCol] = 0;
    p.Unwrapped[cy][cx] = p.Unwrapped[cy][rimCol] = 1e6;  // what the hole held
    TIFWavefront wf = BuildWavefrontFromPhase(p, kLambda, 0, 1.0, 0, 0, 0);
    const int N = wf.N;
    auto cellOf = [&](double col, double row, int& i, int& j) {
        j = RoundToInt(((col - p.PupilX) / R + 1) * N / 2 - 0.5);
        i = RoundToInt((1 - (p.PupilY - row) / R) * N / 2 - 0.5);
    };
    int i = 0, j = 0;
    cellOf(cx, cy, i, j);
    bool holeFound = false;
    for (int di = -1; di <= 1; ++di)
        for (int dj = -1; dj <= 1; ++dj) {
            const double col = p.PupilX + GX(j + dj, N) * R, row = p.PupilY - GY(i + di, N) * R;
            const int nc = RoundToInt(col), nr = RoundToInt(row);
            if (p.Mask[nr][nc] == 0) {
                EXPECT_EQ(wf.Mask[i + di][j + dj], 0);
                holeFound = true;
            }
        }
    EXPECT_TRUE(holeFound);
    // Near the rim the filled phase (mean of the neighbours) stands in; nothing of the hole's
    // own value reaches the map.
    double pv = 0, rms = 0;
    MapPVAndRMS(wf.Map, wf.Mask, pv, rms);
    EXPECT_LT(pv, 1e3);
    cellOf(rimCol, cy, i, j);
    EXPECT_NE(wf.Mask[i][j], 0);

    // Beside a shadow the filled phase stands in as well (within 2/R of its edge), while a hole
    // far from both edges stays a hole.
    TIFPhaseResult q = LinearPhase(R, R + 1);
    const int shadowCol = cx + 20;  // 0.3 R + 0.8 .. 1.8 px from the centre
    const int farCol = cx - 40;
    for (int dr = 0; dr <= 1; ++dr)
        for (int dc = 0; dc <= 1; ++dc) q.Mask[cy + dr][shadowCol + dc] = q.Mask[cy + dr][farCol + dc] = 0;
    wf = BuildWavefrontFromPhase(q, kLambda, 0.3, 0.0, 0, 0, 0);
    int nearShadow = 0, far = 0;
    for (int a = 0; a < N; ++a)
        for (int b = 0; b < N; ++b) {
            const int nc = RoundToInt(q.PupilX + GX(b, N) * R), nr = RoundToInt(q.PupilY - GY(a, N) * R);
            if (q.Mask[nr][nc] != 0 || std::hypot(GX(b, N), GY(a, N)) < 0.3) continue;
            if (std::hypot(GX(b, N), GY(a, N)) <= 0.3 + 2 / R) {
                EXPECT_NE(wf.Mask[a][b], 0);
                ++nearShadow;
            } else {
                EXPECT_EQ(wf.Mask[a][b], 0);
                ++far;
            }
        }
    EXPECT_GT(nearShadow, 0);
    EXPECT_GT(far, 0);
}

TEST(IFWavefrontMath, BuildLeavesCellsTheFillNeverReachedInvalid) {
    // The contrast mask removed 5 pixels at the rim; outside the mask the phase image holds junk.
    const double R = 64;
    TIFPhaseResult p = LinearPhase(R, R - 5);
    for (int r = 0; r < p.Unwrapped.height(); ++r)
        for (int c = 0; c < p.Unwrapped.width(); ++c)
            if (!p.Mask[r][c]) p.Unwrapped[r][c] = 5000.0;
    TIFWavefront wf = BuildWavefrontFromPhase(p, kLambda, 0, 0.0, 0, 0, 0);
    ASSERT_TRUE(wf.Valid);
    const int N = wf.N;
    double pv = 0, rms = 0;
    MapPVAndRMS(wf.Map, wf.Mask, pv, rms);
    // The true phase spans 0.03 * 2R radians over the pupil.
    EXPECT_LT(pv, 0.03 * 2 * R * kLambda / (2 * kPi) + 1.0);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            const double r = std::hypot(GX(j, N), GY(i, N)) * R;
            if (r > R - 5 + 2 + 1.5) {
                EXPECT_EQ(wf.Mask[i][j], 0) << i << "," << j;  // beyond the two rings of the fill
            }
            if (r < R - 6) {
                EXPECT_NE(wf.Mask[i][j], 0) << i << "," << j;
            }
        }
}

TEST(IFWavefrontMath, BuildRejectsUnusablePhase) {
    TIFPhaseResult p = LinearPhase(30, 30);
    p.Valid = false;
    EXPECT_FALSE(BuildWavefrontFromPhase(p, kLambda, 0, 1, 0, 0, 0).Valid);
    p = LinearPhase(30, 30);
    p.Mask.assign(5, 5, 1);
    EXPECT_FALSE(BuildWavefrontFromPhase(p, kLambda, 0, 1, 0, 0, 0).Valid);
    p = LinearPhase(30, 30);
    p.PupilR = 0;
    EXPECT_FALSE(BuildWavefrontFromPhase(p, kLambda, 0, 1, 0, 0, 0).Valid);
    p = LinearPhase(30, 30);
    p.PupilR = std::nan("");
    EXPECT_FALSE(BuildWavefrontFromPhase(p, kLambda, 0, 1, 0, 0, 0).Valid);
    // A valid phase with no usable cell still gives a valid (empty) wavefront.
    p = LinearPhase(30, 30);
    p.Mask.assign(p.Mask.width(), p.Mask.height(), 0);
    TIFWavefront wf = BuildWavefrontFromPhase(p, kLambda, 0, 1, 0, 0, 0);
    EXPECT_TRUE(wf.Valid);
    EXPECT_EQ(Count(wf.Mask), 0);
}

// ---- sampling and filling -------------------------------------------------------------------

TEST(IFWavefrontMath, SampleBilinearAndFill) {
    TDoubleImage img;
    AllocDoubleImage(img, 4, 3, 0.0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) img[r][c] = 10 * r + c;
    EXPECT_NEAR(SampleBilinear(img, 1.25, 0.5), 6.25, 1e-12);
    EXPECT_NEAR(SampleBilinear(img, -3, -1), 0.0, 1e-12);
    EXPECT_NEAR(SampleBilinear(img, 9, 9), 23.0, 1e-4);
    EXPECT_EQ(SampleBilinear(TDoubleImage{}, 0, 0), 0.0);
    TDoubleImage one;
    AllocDoubleImage(one, 1, 1, 7.0);
    EXPECT_EQ(SampleBilinear(one, 0.4, 3.0), 7.0);
    EXPECT_EQ(SampleBilinear(img, std::nan(""), 1.0), 10.0);

    // Each pass grows the valid region by one ring, from the values before the pass.
    TDoubleImage row;
    AllocDoubleImage(row, 5, 1, -1.0);
    row[0][0] = 4.0;
    row[0][4] = 8.0;
    TByteMask m(5, 1, 0);
    m[0][0] = m[0][4] = 1;
    const TByteMask before = m;
    FillPhaseHoles(row, m, 1);
    EXPECT_EQ(row[0][1], 4.0);
    EXPECT_EQ(row[0][2], -1.0);
    EXPECT_EQ(row[0][3], 8.0);
    FillPhaseHoles(row, m, 2);
    EXPECT_EQ(row[0][2], 6.0);
    EXPECT_EQ(m, before);
    // Three valid cells fix a plane, which the filled cell continues: 1 at (-1, -1), 2 at
    // (+1, -1) and 6 at (0, +1) (column, row offsets) give 3.75 at the centre (their mean is 3).
    TDoubleImage sq;
    AllocDoubleImage(sq, 3, 3, 0.0);
    TByteMask sm(3, 3, 0);
    sq[0][0] = 1;
    sq[0][2] = 2;
    sq[2][1] = 6;
    sm[0][0] = sm[0][2] = sm[2][1] = 1;
    sq[1][1] = 99;
    FillPhaseHoles(sq, sm, 1);
    EXPECT_DOUBLE_EQ(sq[1][1], 3.75);
    // A plane is continued exactly, two rings beyond the valid cells.
    TDoubleImage pl;
    AllocDoubleImage(pl, 9, 9, 0.0);
    TByteMask pm(9, 9, 0);
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 9; ++c)
            if (r < 5 && c < 6) {
                pl[r][c] = 3.0 * c - 2.0 * r + 1.0;
                pm[r][c] = 1;
            }
    FillPhaseHoles(pl, pm, 2);
    for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 8; ++c) EXPECT_NEAR(pl[r][c], 3.0 * c - 2.0 * r + 1.0, 1e-9) << r << "," << c;
    EXPECT_EQ(pl[8][8], 0.0);  // beyond the reach of two passes
}

TEST(IFWavefrontMath, BuildKeepsTheRimOfASteepPhase) {
    // The phase of a conic seen against its artificial null (13 waves of spherical aberration
    // balanced by defocus: up to 0.3 waves per pixel at the rim) on top of a small figure error,
    // with the outer 1.5 pixels left out of the mask, as the contrast mask does at a soft rim.
    // Once the null is taken off, the filled rim must not add an edge of its own: the map's PV
    // stays within 2 % of the figure error's on the same cells (a mean of the neighbours lags the
    // slope by a pixel and more than triples it).
    const double R = 100, wavesAtRim = 13.0;
    auto null = [&](double x, double y) {
        const double r2 = x * x + y * y;
        return wavesAtRim * kLambda * (r2 * r2 - r2);
    };
    TDoubleVector figure(13, 0.0);
    figure[5] = 20;
    figure[12] = 15;
    const int n = static_cast<int>(2 * R) + 10;
    TIFPhaseResult p;
    p.Valid = true;
    p.PupilX = p.PupilY = (n - 1) / 2.0;
    p.PupilR = R;
    p.Mask.assign(n, n, 0);
    p.Unwrapped.assign(n, n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double x = (j - p.PupilX) / R, y = (p.PupilY - i) / R;
            if (std::hypot(x, y) * R <= R - 1.5) {
                p.Unwrapped[i][j] = 2 * kPi * (null(x, y) + ZernikeSum(figure, x, y)) / kLambda;
                p.Mask[i][j] = 1;
            } else {
                p.Unwrapped[i][j] = -1e3;  // what a low-contrast rim holds
            }
        }
    TIFWavefront wf = BuildWavefrontFromPhase(p, kLambda, 0, 0.0, 0, 0, 0);
    ASSERT_TRUE(wf.Valid);
    TDoubleImage truth(wf.N, wf.N, 0.0);
    double rimMax = 0;
    for (int i = 0; i < wf.N; ++i)
        for (int j = 0; j < wf.N; ++j)
            if (wf.Mask[i][j]) {
                const double x = GX(j, wf.N), y = GY(i, wf.N);
                wf.Map[i][j] -= null(x, y);
                truth[i][j] = ZernikeSum(figure, x, y);
                rimMax = std::max(rimMax, std::hypot(x, y));
            }
    EXPECT_GT(rimMax, 1 - 0.6 / R);  // the filled ring is in the map
    double pv = 0, rms = 0, tpv = 0, trms = 0;
    MapPVAndRMS(wf.Map, wf.Mask, pv, rms);
    MapPVAndRMS(truth, wf.Mask, tpv, trms);
    EXPECT_NEAR(pv, tpv, 0.02 * tpv);
}

// ---- fits, removal, synthesis, figures ----------------------------------------------------------

TEST(IFWavefrontMath, FitOnMapRecoversCoefficients) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-50, 50);
    TDoubleVector truth(45);
    for (double& c : truth) c = u(rng);
    for (int N : {64, 512}) {
        TByteMask mask = DiscMask(N);
        TDoubleImage map = ZernikeToMap(truth, N, mask);
        TDoubleVector c;
        ASSERT_TRUE(FitZernikeOnMap(map, mask, 45, c));
        ASSERT_EQ(c.size(), 45u);
        for (int j = 0; j < 45; ++j) EXPECT_NEAR(c[j], truth[j], 1e-7) << N << " " << j;
    }
    // An empty or mismatched mask fails with no coefficients.
    TDoubleVector c{1.0};
    TDoubleImage map;
    AllocDoubleImage(map, 16, 16, 0.0);
    EXPECT_FALSE(FitZernikeOnMap(map, TByteMask(16, 16, 0), 6, c));
    EXPECT_TRUE(c.empty());
    EXPECT_FALSE(FitZernikeOnMap(map, TByteMask(8, 8, 1), 6, c));
}

TEST(IFWavefrontMath, RemoveModesAndSynthesis) {
    const int N = 96;
    TByteMask mask = DiscMask(N, 1.0, 0.2);
    TDoubleVector pt = {12.0, -3.0, 7.5};
    TDoubleImage map = ZernikeToMap(pt, N, mask);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            if (!mask[i][j])
                EXPECT_EQ(map[i][j], 0.0);
            else
                EXPECT_NEAR(map[i][j], ZernikeSum(pt, GX(j, N), GY(i, N)), 1e-12);
    TDoubleVector c;
    ASSERT_TRUE(RemoveZernikeModes(map, mask, {0, 1, 2}, c));
    ASSERT_EQ(c.size(), 3u);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(c[j], pt[j], 1e-9);
    double pv = 1, rms = 1;
    MapPVAndRMS(map, mask, pv, rms);
    EXPECT_LT(pv, 1e-9);

    // Only the listed terms are removed.
    TDoubleVector mixed(13, 0.0);
    mixed[4] = 20;
    mixed[12] = -10;
    mixed[1] = 5;
    map = ZernikeToMap(mixed, N, mask);
    ASSERT_TRUE(RemoveZernikeModes(map, mask, {0, 1, 2, 4}, c));
    TDoubleVector rest;
    ASSERT_TRUE(FitZernikeOnMap(map, mask, 13, rest));
    // On the annulus defocus and spherical aberration overlap, so the removed defocus takes part
    // of the spherical term; the map keeps exactly what the removed fit did not explain.
    ASSERT_EQ(c.size(), 5u);
    EXPECT_NEAR(rest[12], -10, 1e-8);
    EXPECT_NEAR(rest[4], 20 - c[4], 1e-8);
    EXPECT_NEAR(rest[0], -c[0], 1e-8);
    EXPECT_NEAR(rest[1], 0, 1e-8);
    EXPECT_NEAR(c[1], 5, 1e-8);

    // Nothing to remove succeeds at once.
    TDoubleImage copy = map;
    c = {1.0};
    EXPECT_TRUE(RemoveZernikeModes(copy, mask, {}, c));
    EXPECT_TRUE(c.empty());
    EXPECT_EQ(copy, map);
    // A failing fit leaves the map alone.
    EXPECT_FALSE(RemoveZernikeModes(copy, TByteMask(N, N, 0), {0}, c));
    EXPECT_EQ(copy, map);
}

// The map syntheses and the rotation run on row bands; each cell is that of one thread.
TEST(IFWavefrontMath, MapPassesOnAllCoresGiveTheResultOfOneThread) {
    const int N = 300;
    const TByteMask mask = DiscMask(N, 1.0, 0.15);
    TDoubleVector coefs(45);
    for (std::size_t j = 0; j < coefs.size(); ++j) coefs[j] = std::sin(1.7 * j + 0.3) * (j + 1);
    const auto run = [&](int threads, TDoubleImage& map, TDoubleImage& removed, TDoubleImage& turned,
                         TByteMask& turnedMask) {
        TParallelLimit limit(threads);
        map = ZernikeToMap(coefs, N, mask);
        removed = map;
        TDoubleVector c;
        ASSERT_TRUE(RemoveZernikeModes(removed, mask, {0, 1, 2, 4}, c));
        RotateMap(map, mask, 33.0, turned, turnedMask);
    };
    TDoubleImage m1, r1, t1, m8, r8, t8;
    TByteMask k1, k8;
    run(1, m1, r1, t1, k1);
    run(8, m8, r8, t8, k8);
    EXPECT_TRUE(m1 == m8);
    EXPECT_TRUE(r1 == r8);
    EXPECT_TRUE(t1 == t8);
    EXPECT_TRUE(k1 == k8);
    EXPECT_GT(Count(k1), Count(mask) / 2);
}

TEST(IFWavefrontMath, PVAndRMS) {
    TDoubleImage map;
    AllocDoubleImage(map, 3, 2, 100.0);
    TByteMask m(3, 2, 0);
    map[0][0] = 1;
    map[0][1] = 3;
    map[1][2] = 5;
    m[0][0] = m[0][1] = m[1][2] = 1;
    double pv = 0, rms = 0;
    MapPVAndRMS(map, m, pv, rms);
    EXPECT_DOUBLE_EQ(pv, 4.0);
    EXPECT_NEAR(rms, std::sqrt(8.0 / 3.0), 1e-12);
    MapPVAndRMS(map, TByteMask(3, 2, 0), pv, rms);
    EXPECT_EQ(pv, 0.0);
    EXPECT_EQ(rms, 0.0);
}

TEST(IFWavefrontMath, ConicNullAgainstClosedForms) {
    const double R = 2000, D = 200;
    for (double h : {10.0, 50.0, 100.0}) {
        // Paraboloid: the point (h, h^2/2R) lies sqrt(R^2 + (h^2/2R)^2) from the centre.
        const double z = h * h / (2 * R);
        const double exact = 2 * (z * z / (std::sqrt(R * R + z * z) + R)) * 1e6;
        EXPECT_NEAR(ConicNullOPD(-1, R, h), exact, 1e-9 * exact + 1e-12) << h;
        EXPECT_GT(ConicNullOPD(-1, R, h), 0.0);
        EXPECT_NEAR(ConicNullOPD(-1, R, h), h * h * h * h / (4 * R * R * R) * 1e6, 1e-3 * exact);
        // A sphere against itself: no difference.
        EXPECT_EQ(ConicNullOPD(0, R, h), 0.0);
        // Any conic: the difference of the two path lengths, taken directly in long double.
        for (double K : {-2.5, -0.5, 0.7}) {
            const long double t = 1.0L - (long double)(h / R) * (h / R) * (1 + K);
            const long double zz = (long double)h * h / (R * (1 + std::sqrt(t)));
            const long double d = std::sqrt((R - zz) * (R - zz) + (long double)h * h) - R;
            EXPECT_NEAR(ConicNullOPD(K, R, h), (double)(2 * d * 1e6L),
                        1e-6 * std::fabs((double)d * 2e6) + 1e-9);
        }
    }
    EXPECT_GT(ConicNullOPD(-1, R, 100), ConicNullOPD(-1, R, 50));
    EXPECT_EQ(ConicNullOPD(5, 10, 9), 0.0);  // t <= 0: no point on the conic
    EXPECT_EQ(ConicNullOPD(-1, 0, 9), 0.0);

    const int N = 64;
    TByteMask mask = DiscMask(N);
    TDoubleImage null = ArtificialNullMap(N, mask, -1, R, D);
    ASSERT_EQ(null.height(), N);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            const double rho = std::hypot(GX(j, N), GY(i, N));
            EXPECT_DOUBLE_EQ(null[i][j], mask[i][j] ? ConicNullOPD(-1, R, rho * D / 2) : 0.0);
        }
    for (const TDoubleImage& z :
         {ArtificialNullMap(N, mask, -1, 0, D), ArtificialNullMap(N, mask, -1, R, -1)}) {
        ASSERT_EQ(z.height(), N);
        for (double v : z) EXPECT_EQ(v, 0.0);
    }
}

namespace {

struct TVec3 {
    double X, Y, Z;
};
double Dist(const TVec3& a, const TVec3& b) {
    return std::sqrt((a.X - b.X) * (a.X - b.X) + (a.Y - b.Y) * (a.Y - b.Y) + (a.Z - b.Z) * (a.Z - b.Z));
}

// Astigmatism (terms 3 and 5, nm) fitted to a path-length map over the unit disc: path(x, y)
// in mm for the pupil point (x, y), x right, y up.
void FittedAstigmatism(const std::function<double(double, double)>& path, double& a45, double& a0) {
    const int N = 128;
    const TByteMask mask = DiscMask(N);
    TDoubleImage map(N, N, 0.0);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            if (mask[i][j]) map[i][j] = path(GX(j, N), GY(i, N)) * 1e6;
    TDoubleVector c;
    ASSERT_TRUE(FitZernikeOnMap(map, mask, 15, c));
    a45 = c[3];
    a0 = c[5];
}

}  // namespace

TEST(IFWavefrontMath, BathAstigmatismAtTheCentreOfCurvatureMatchesPathIntegration) {
    // Source and return point at +-s/2 about the centre of curvature of the sphere.
    const double D = 152.2, R = 1215.0, s = 14.0;
    for (double angle : {0.0, 30.0, -30.0, 90.0, 135.0}) {
        SCOPED_TRACE(angle);
        const double ca = std::cos(angle * kPi / 180), sa = std::sin(angle * kPi / 180);
        const TVec3 src{s / 2 * ca, s / 2 * sa, 0}, ret{-s / 2 * ca, -s / 2 * sa, 0};
        double a45 = 0, a0 = 0;
        FittedAstigmatism(
            [&](double x, double y) {
                const double hx = x * D / 2, hy = y * D / 2;
                const TVec3 m{hx, hy, -std::sqrt(R * R - hx * hx - hy * hy)};
                return Dist(src, m) + Dist(m, ret) - 2 * R;
            },
            a45, a0);
        const TDoubleVector c = BathAstigmatismCoefs(s, angle, R, D);
        ASSERT_EQ(c.size(), 6u);
        EXPECT_NEAR(c[5], a0, 0.01);
        EXPECT_NEAR(c[3], a45, 0.01);
        for (int t : {0, 1, 2, 4}) EXPECT_EQ(c[t], 0.0);
    }
    // The published figure: 32.29 nm on the unit-RMS term (0.0494 waves at 654 nm), the path
    // shorter along the separation; PV s^2 D^2 / (16 R^3).
    const TDoubleVector c = BathAstigmatismCoefs(s, 0.0, R, D);
    EXPECT_NEAR(c[5], -32.29, 0.01);
    EXPECT_NEAR(-c[5] / 654.0, 0.0494, 0.0001);
    EXPECT_NEAR(2 * std::sqrt(6.0) * std::fabs(c[5]), s * s * D * D / (16 * R * R * R) * 1e6, 0.01);
    // At 30 degrees counter-clockwise the 45-degree term is negative (its angle runs clockwise).
    const TDoubleVector c30 = BathAstigmatismCoefs(s, 30.0, R, D);
    EXPECT_NEAR(c30[5], -32.29 * 0.5, 0.01);
    EXPECT_NEAR(c30[3], 32.29 * std::sqrt(3.0) / 2, 0.01);
    EXPECT_NEAR(BathAstigmatismCoefs(s, 90.0, R, D)[5], 32.29, 0.01);
}

TEST(IFWavefrontMath, BathAstigmatismInAutocollimationMatchesDoublePassIntegration) {
    // Bath at the focus of a paraboloid, a flat square to the axis: the source at s/2 in the
    // focal plane, the collimated beam leaves tilted, the flat sends it back and it focuses at
    // -s/2. Path: source -> mirror -> plane wave -> flat -> mirror -> return point (the small
    // walk of the return beam across the mirror left out).
    const double D = 152.2, f = 600.0, s = 14.0;
    for (double angle : {0.0, 30.0, 90.0}) {
        SCOPED_TRACE(angle);
        const double ca = std::cos(angle * kPi / 180), sa = std::sin(angle * kPi / 180);
        const TVec3 src{s / 2 * ca, s / 2 * sa, f}, ret{-s / 2 * ca, -s / 2 * sa, f};
        const double wz = f / std::sqrt(f * f + s * s / 4);  // axial part of the collimated direction
        double a45 = 0, a0 = 0;
        FittedAstigmatism(
            [&](double x, double y) {
                const double hx = x * D / 2, hy = y * D / 2;
                const TVec3 m{hx, hy, (hx * hx + hy * hy) / (4 * f)};
                return Dist(src, m) + Dist(m, ret) - 2 * wz * m.Z;
            },
            a45, a0);
        const TDoubleVector c = BathAstigmatismCoefs(s, angle, f, D);
        // Higher orders of the f/2 paraboloid's off-axis image differ from the one-mirror model by 1 %.
        EXPECT_NEAR(c[5], a0, 0.02 * std::hypot(a0, a45) + 0.01);
        EXPECT_NEAR(c[3], a45, 0.02 * std::hypot(a0, a45) + 0.01);
        EXPECT_GT(std::hypot(a0, a45), 250.0);
    }
}

TEST(IFWavefrontMath, BathAstigmatismWithoutUsableInput) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& v : {std::array<double, 4>{0, 0, 1000, 150},
                          {-5, 0, 1000, 150},
                          {10, 0, 0, 150},
                          {10, 0, 1000, 0},
                          {10, nan, 1000, 150},
                          {10, 0, nan, 150}}) {
        const TDoubleVector c = BathAstigmatismCoefs(v[0], v[1], v[2], v[3]);
        ASSERT_EQ(c.size(), 6u);
        for (double x : c) EXPECT_EQ(x, 0.0);
    }
}

TEST(IFWavefrontMath, SmoothMapGaussian) {
    const int N = 48;
    TByteMask mask = DiscMask(N, 1.0, 0.3);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    TDoubleImage map;
    AllocDoubleImage(map, N, N, 0.0);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) map[i][j] = mask[i][j] ? 3.0 : 77.0 + u(rng);
    const TDoubleImage orig = map;
    SmoothMapGaussian(map, mask, 0.05);
    EXPECT_EQ(map, orig);
    // A constant map stays constant up to the rim (normalised by the valid weights); invalid
    // cells never change.
    SmoothMapGaussian(map, mask, 2.5);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            if (mask[i][j])
                EXPECT_NEAR(map[i][j], 3.0, 1e-12);
            else
                EXPECT_EQ(map[i][j], orig[i][j]);
        }
    // Inside, a single peak becomes the 2-D Gaussian normalised by its weights.
    TByteMask full(N, N, 1);
    AllocDoubleImage(map, N, N, 0.0);
    map[24][24] = 1.0;
    const double s = 1.5;
    SmoothMapGaussian(map, full, s);
    double w1 = 0;
    for (int d = -5; d <= 5; ++d) w1 += std::exp(-d * d / (2 * s * s));
    for (int di = -3; di <= 3; ++di)
        for (int dj = -3; dj <= 3; ++dj)
            EXPECT_NEAR(map[24 + di][24 + dj], std::exp(-(di * di + dj * dj) / (2 * s * s)) / (w1 * w1),
                        1e-12);
    // A huge sigma is bounded by the map.
    SmoothMapGaussian(map, full, 1e9);
    EXPECT_NEAR(map[0][0], 1.0 / (N * N), 1e-9);
}

// ---- rotation ----------------------------------------------------------------------------

TEST(IFWavefrontMath, RotateCoefficients) {
    TDoubleVector c(6, 0.0);
    c[5] = 1.0;
    TDoubleVector r = RotateZernikeCoefs(c, 90);
    EXPECT_NEAR(r[5], -1.0, 1e-12);
    EXPECT_NEAR(r[3], 0.0, 1e-12);
    TDoubleVector big(45);
    for (int j = 0; j < 45; ++j) big[j] = std::sin(j * 1.7) * 10;
    r = RotateZernikeCoefs(big, 360);
    ASSERT_EQ(r.size(), 45u);
    for (int j = 0; j < 45; ++j) EXPECT_NEAR(r[j], big[j], 1e-9);
    // Rotation keeps the RMS of every order and the m = 0 terms.
    r = RotateZernikeCoefs(big, 37);
    for (int j : {0, 4, 12, 24, 40}) EXPECT_EQ(r[j], big[j]);
    EXPECT_NEAR(std::hypot(r[7], r[8]), std::hypot(big[7], big[8]), 1e-12);
    // A partner beyond the end leaves the term alone.
    TDoubleVector part = {0, 0, 1.0};
    part.resize(3);
    r = RotateZernikeCoefs({0, 0, 1.0}, 90);
    EXPECT_NEAR(r[1], 1.0, 1e-12);  // tilt X turned clockwise by 90 deg shows as tilt Y
    r = RotateZernikeCoefs({0, 5.0}, 90);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], 5.0);
}

TEST(IFWavefrontMath, RotatingTheMapMatchesRotatingTheCoefficients) {
    const int N = 256;
    TByteMask mask = DiscMask(N, 0.98);
    TDoubleVector c(28, 0.0);
    c[1] = 40;
    c[2] = -25;
    c[3] = 30;
    c[5] = 15;
    c[7] = -20;
    c[8] = 10;
    c[9] = 12;
    c[12] = 25;
    c[14] = -8;
    c[17] = 6;
    c[23] = 5;
    TDoubleImage map = ZernikeToMap(c, N, mask);
    for (double angle : {30.0, 90.0, -123.0}) {
        TDoubleImage rm;
        TByteMask rk;
        RotateMap(map, mask, angle, rm, rk);
        ASSERT_EQ(rm.height(), N);
        TDoubleVector fit;
        ASSERT_TRUE(FitZernikeOnMap(rm, rk, 28, fit));
        TDoubleVector expect = RotateZernikeCoefs(c, angle);
        for (int j = 0; j < 28; ++j) EXPECT_NEAR(fit[j], expect[j], 0.05) << angle << " j=" << j;
    }
    // The content turns clockwise as shown: a bump on the right moves to the bottom.
    TDoubleImage bump;
    AllocDoubleImage(bump, N, N, 0.0);
    TByteMask full(N, N, 1);
    bump[N / 2][N - 40] = 1.0;
    TDoubleImage rm;
    TByteMask rk;
    RotateMap(bump, full, 90, rm, rk);
    EXPECT_NEAR(rm[N - 40][N / 2 - 1], 1.0, 1e-9);
    // Cells invalid at their own place stay invalid; sources off the mask stay invalid.
    TByteMask half(N, N, 0);
    for (int i = 0; i < N / 2; ++i)
        for (int j = 0; j < N; ++j) half[i][j] = 1;  // top half
    RotateMap(bump, half, 180, rm, rk);
    EXPECT_EQ(Count(rk), 0);
    RotateMap(bump, TByteMask(3, 3, 1), 10, rm, rk);
    EXPECT_TRUE(rm.empty());
}

TEST(IFWavefrontMath, ResampleWavefront) {
    const int N = 128;
    TIFWavefront wf;
    wf.Valid = true;
    wf.N = N;
    wf.Mask = DiscMask(N, 0.97);
    wf.Terms = 15;
    TDoubleVector c(15, 0.0);
    c[4] = 30;
    c[7] = -12;
    c[12] = 9;
    c[3] = 4;
    wf.Map = ZernikeToMap(c, N, wf.Mask);
    wf.Coefs = c;
    wf.Notes = "note\r\n";
    EXPECT_EQ(ResampleWavefront(wf, N).Map, wf.Map);
    EXPECT_EQ(ResampleWavefront(wf, 4).N, N);
    for (int M : {256, 90}) {
        TIFWavefront r = ResampleWavefront(wf, M);
        ASSERT_TRUE(r.Valid);
        EXPECT_EQ(r.N, M);
        EXPECT_EQ(r.Notes, wf.Notes);
        ASSERT_EQ(r.Map.height(), M);
        ASSERT_EQ(r.Coefs.size(), 15u);
        for (int j = 0; j < 15; ++j) EXPECT_NEAR(r.Coefs[j], c[j], 0.05) << M << " " << j;
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < M; ++j) {
                const double rho = std::hypot(GX(j, M), GY(i, M));
                if (rho > 0.975) {
                    EXPECT_EQ(r.Mask[i][j], 0);
                }
                if (rho < 0.94) {
                    EXPECT_NE(r.Mask[i][j], 0);
                }
                if (r.Mask[i][j]) {
                    EXPECT_NEAR(r.Map[i][j], ZernikeSum(c, GX(j, M), GY(i, M)), 1.0);
                }
            }
    }
    // A map that no longer allows the refit marks the result invalid.
    wf.Mask.assign(N, N, 0);
    EXPECT_FALSE(ResampleWavefront(wf, 64).Valid);
    wf.Map.clear();
    EXPECT_FALSE(ResampleWavefront(wf, 64).Valid);
}

TEST(IFWavefrontMath, ObstructionEstimateAndAnnularCoefficients) {
    EXPECT_NEAR(EstimateObstructionRatio(DiscMask(64)), std::sqrt(2.0) / 64, 1e-12);
    EXPECT_NEAR(EstimateObstructionRatio(DiscMask(64)), 0.0221, 1e-4);
    EXPECT_EQ(EstimateObstructionRatio(DiscMask(72)), 0.0);
    EXPECT_EQ(EstimateObstructionRatio(TByteMask(16, 16, 0)), 0.0);
    EXPECT_EQ(EstimateObstructionRatio(TByteMask{}), 0.0);
    EXPECT_NEAR(EstimateObstructionRatio(DiscMask(256, 1.0, 0.3)), 0.3, 0.005);

    const int N = 256;
    TByteMask mask = DiscMask(N, 1.0, 0.35);
    TDoubleVector c(45, 0.0);
    c[4] = -30;
    c[7] = 12;
    c[12] = 20;
    c[11] = -5;
    TDoubleVector ann;
    ASSERT_TRUE(BuildAnnularBasis(c, mask, ann));
    ASSERT_EQ(ann.size(), 45u);
    // The squares of the annular coefficients add up to the mean square of the map over the
    // (subsampled) pupil.
    TDoubleImage map = ZernikeToMap(c, N, mask);
    double ms = 0;
    int n = 0;
    for (int i = 0; i < N; i += 2)
        for (int j = 0; j < N; j += 2)
            if (mask[i][j]) {
                ms += map[i][j] * map[i][j];
                ++n;
            }
    double ss = 0;
    for (double a : ann) ss += a * a;
    EXPECT_NEAR(ss, ms / n, 1e-6 * ms / n);

    ann = {1.0};
    EXPECT_FALSE(BuildAnnularBasis({}, mask, ann));
    EXPECT_TRUE(ann.empty());
    EXPECT_FALSE(BuildAnnularBasis(c, TByteMask{}, ann));
    EXPECT_FALSE(BuildAnnularBasis(c, TByteMask(N, N, 0), ann));
}

// ---- PSF, MTF, Strehl ---------------------------------------------------------------------

TEST(IFWavefrontMath, PerfectPupilGivesAiryPatternAndDiffractionMtf) {
    const int N = 128;
    TByteMask mask = DiscMask(N);
    TDoubleImage zero;
    AllocDoubleImage(zero, N, N, 0.0);
    TOpticsResult o = ComputeOpticsResult(zero, mask, kLambda);
    ASSERT_TRUE(o.Valid) << o.Error;
    EXPECT_TRUE(o.Error.empty());
    EXPECT_NEAR(o.Strehl, 1.0, 1e-12);
    ASSERT_EQ(o.PSF.height(), 96);
    ASSERT_EQ(o.PSF.width(), 96);
    EXPECT_NEAR(o.PerfectPSF[48][48], 1.0, 1e-12);
    EXPECT_EQ(o.PSF, o.PerfectPSF);
    EXPECT_EQ(o.MTF, o.PerfectMTF);
    EXPECT_EQ(o.AiryRadiusPx, 4.88);
    ASSERT_EQ(o.Freq.size(), 129u);
    EXPECT_EQ(o.Freq[64], 0.5);
    EXPECT_EQ(o.Freq[128], 1.0);
    // Airy pattern: one cell is lambda/(4D), so v = pi * r / 4 and the first zero lies at 4.88.
    for (int k = 1; k <= 12; ++k) {
        const double v = kPi * k / 4;
        const double airy = std::pow(2 * std::cyl_bessel_j(1.0, v) / v, 2);
        EXPECT_NEAR(o.PerfectPSF[48][48 + k], airy, 0.01) << k;
        EXPECT_NEAR(o.PerfectPSF[48 - k][48], airy, 0.01) << k;
    }
    EXPECT_LT(o.PerfectPSF[48][53], 0.002);
    EXPECT_LT(o.PerfectPSF[48][53], o.PerfectPSF[48][52]);
    EXPECT_LT(o.PerfectPSF[48][53], o.PerfectPSF[48][54]);
    // Diffraction-limited MTF of a circular pupil.
    ASSERT_EQ(o.PerfectMTF.size(), 129u);
    EXPECT_NEAR(o.PerfectMTF[0], 1.0, 1e-12);
    EXPECT_EQ(o.PerfectMTF[128], 0.0);
    double worst = 0;
    for (int k = 0; k < 128; ++k) {
        const double nu = k / 128.0;
        const double exact = 2 / kPi * (std::acos(nu) - nu * std::sqrt(1 - nu * nu));
        worst = std::max(worst, std::fabs(o.PerfectMTF[k] - exact));
    }
    EXPECT_LT(worst, 0.01);
}

TEST(IFWavefrontMath, StrehlOfSmallAberrationFollowsMarechal) {
    const int N = 200;
    TByteMask mask = DiscMask(N, 0.99);
    for (double rmsWaves : {1.0 / 40, 1.0 / 20}) {
        TDoubleVector c(13, 0.0);
        c[5] = rmsWaves * kLambda * 0.6;   // astigmatism
        c[12] = rmsWaves * kLambda * 0.8;  // spherical
        TDoubleImage map = ZernikeToMap(c, N, mask);
        double pv = 0, rms = 0;
        MapPVAndRMS(map, mask, pv, rms);
        TOpticsResult o = ComputeOpticsResult(map, mask, kLambda);
        ASSERT_TRUE(o.Valid);
        const double marechal = std::exp(-std::pow(2 * kPi * rms / kLambda, 2));
        EXPECT_NEAR(o.Strehl, marechal, 0.02) << rmsWaves;
        EXPECT_LT(o.Strehl, 1.0);
        EXPECT_NEAR(o.MTF[0], 1.0, 1e-12);
        EXPECT_EQ(o.MTF[128], 0.0);
        // The aberration lowers the contrast of the middle frequencies.
        EXPECT_LT(o.MTF[40], o.PerfectMTF[40]);
        EXPECT_NEAR(o.PSF[48][48] / o.PerfectPSF[48][48], o.Strehl, 0.02);
    }
}

TEST(IFWavefrontMath, TiltMovesThePeakButKeepsTheStrehlRatio) {
    const int N = 128;
    TByteMask mask = DiscMask(N);
    TDoubleImage map;
    AllocDoubleImage(map, N, N, 0.0);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j)
            if (mask[i][j]) map[i][j] = kLambda * GX(j, N);  // two waves across the pupil
    TOpticsResult o = ComputeOpticsResult(map, mask, kLambda);
    ASSERT_TRUE(o.Valid);
    EXPECT_NEAR(o.Strehl, 1.0, 1e-9);
    int bi = 0, bj = 0;
    for (int i = 0; i < 96; ++i)
        for (int j = 0; j < 96; ++j)
            if (o.PSF[i][j] > o.PSF[bi][bj]) {
                bi = i;
                bj = j;
            }
    EXPECT_EQ(bi, 48);
    EXPECT_EQ(bj, 56);  // one wave per pupil radius is 8 cells
    EXPECT_LT(o.PSF[48][48], 0.01);
}

TEST(IFWavefrontMath, ObstructionIsPartOfBothPupils) {
    const int N = 128;
    TByteMask mask = DiscMask(N, 1.0, 0.3);
    TDoubleImage zero;
    AllocDoubleImage(zero, N, N, 0.0);
    TOpticsResult o = ComputeOpticsResult(zero, mask, kLambda);
    ASSERT_TRUE(o.Valid);
    EXPECT_NEAR(o.Strehl, 1.0, 1e-12);
    EXPECT_NEAR(o.MTF[0], 1.0, 1e-12);
    // The obstruction moves light out of the core into the rings.
    TOpticsResult full = ComputeOpticsResult(zero, DiscMask(N), kLambda);
    EXPECT_GT(o.PerfectPSF[48][55], full.PerfectPSF[48][55]);
}

TEST(IFWavefrontMath, OpticsResultRejectsBadInput) {
    TDoubleImage m7;
    AllocDoubleImage(m7, 7, 7, 0.0);
    TOpticsResult o = ComputeOpticsResult(m7, TByteMask(7, 7, 1), kLambda);
    EXPECT_FALSE(o.Valid);
    EXPECT_FALSE(o.Error.empty());
    EXPECT_TRUE(o.PSF.empty());
    EXPECT_TRUE(o.MTF.empty());

    TDoubleImage m;
    AllocDoubleImage(m, 64, 64, 0.0);
    TByteMask mask = DiscMask(64);
    for (double wl : {0.0, -5.0, std::nan("")}) EXPECT_FALSE(ComputeOpticsResult(m, mask, wl).Valid);
    o = ComputeOpticsResult(m, TByteMask(64, 64, 0), kLambda);
    EXPECT_FALSE(o.Valid);
    EXPECT_EQ(o.Strehl, 0.0);
    EXPECT_FALSE(ComputeOpticsResult(m, TByteMask(64, 32, 1), kLambda).Valid);
    m[32][32] = std::nan("");
    o = ComputeOpticsResult(m, mask, kLambda);
    EXPECT_FALSE(o.Valid);
    EXPECT_FALSE(o.Error.empty());
    EXPECT_TRUE(ComputePSF(m7, TByteMask(5, 5, 1), kLambda, true).empty());
    EXPECT_TRUE(ComputeMTF(m7).empty());
}

TEST(IFWavefrontMath, FailedFftGivesNoStrehlRatio) {
    if (DefaultFftThreads() < 2) GTEST_SKIP() << "the worker hook needs worker threads";
    const int N = 64;
    TByteMask mask = DiscMask(N);
    TDoubleImage zero;
    AllocDoubleImage(zero, N, N, 0.0);
    {
        FftHookScope hook([](int) { throw std::runtime_error("device lost"); });
        TOpticsResult o = ComputeOpticsResult(zero, mask, kLambda);
        EXPECT_FALSE(o.Valid);
        EXPECT_EQ(o.Strehl, 0.0);
        EXPECT_FALSE(o.Error.empty());
        EXPECT_TRUE(ComputePSF(zero, mask, kLambda, true).empty());
    }
    EXPECT_TRUE(ComputeOpticsResult(zero, mask, kLambda).Valid);
}
