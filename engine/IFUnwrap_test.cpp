/*
 * Checks the unwrapping against known surfaces, against a second implementation of the fill and
 * against separate counts of residues and jumps. MakeField wraps a true surface into a Field,
 * which the tests pass to UnwrapPhase or UnwrapSmallSteps. ReferenceUnwrap repeats the fill with a
 * full scan for each seed, and its result must match bit for bit, so its arithmetic and tie rules
 * have to follow those of UnwrapPhase. Other tests compare one thread with several and the
 * shortcut with the full fill. The random inputs use fixed seeds.
 */
#include "IFUnwrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "VexoParallel.h"
#include "VexoTypes.h"

using namespace vexo;

namespace {

// One input set for UnwrapPhase; the three images must share one shape.
struct Field {
    TDoubleImage phase, modulation;
    TByteMask mask;
};

// Width comes first in the arguments, but truth and inMask are called with row, then column. They
// are plain function pointers, so only lambdas without captures fit. The phase is set outside the
// mask as well, and modulation is 1 everywhere until a test changes it.
Field MakeField(int w, int h, double (*truth)(int, int), bool (*inMask)(int, int)) {
    Field f;
    f.phase.assign(w, h);
    f.modulation.assign(w, h, 1.0);
    f.mask.assign(w, h, 0);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            f.phase[r][c] = WrapPhase(truth(r, c));
            f.mask[r][c] = inMask(r, c) ? 1 : 0;
        }
    return f;
}

// The fill as first described, written independently: a whole-image scan for every region's
// seed and a linear search of the border for the best cell.
double RefSpread(const std::vector<double>& d) {
    if (d.size() < 2) return 0;
    double s = 0, s2 = 0;
    for (double v : d) s += v, s2 += v * v;
    const double m = s / d.size();
    // The cast to float has to stay: UnwrapPhase takes this root in single precision too, and a
    // double root would change the qualities, and with them possibly the fill order.
    return std::sqrt(static_cast<float>(std::max(0.0, s2 / d.size() - m * m)));
}

// Pairs are gathered in the same loop order as in UnwrapPhase, so the sums round alike. State has
// the same meaning: 0 untouched, 1 queued, 2 unwrapped. Regions receives the number of seeds used.
TDoubleImage ReferenceUnwrap(const Field& f, int& regions) {
    const int h = f.phase.height(), w = f.phase.width();
    const auto& P = f.phase;
    const auto& M = f.mask;
    TDoubleImage q(w, h, 0.0), out(w, h, 0.0);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            if (!M[r][c]) continue;
            std::vector<double> dv, dh;
            for (int i = std::max(r - 1, 0); i <= std::min(r + 1, h - 2); ++i)
                for (int j = std::max(c - 1, 0); j <= std::min(c + 1, w - 1); ++j)
                    if (M[i][j] && M[i + 1][j]) dv.push_back(WrapPhase(P[i + 1][j] - P[i][j]));
            for (int i = std::max(r - 1, 0); i <= std::min(r + 1, h - 1); ++i)
                for (int j = std::max(c - 1, 0); j <= std::min(c + 1, w - 2); ++j)
                    if (M[i][j] && M[i][j + 1]) dh.push_back(WrapPhase(P[i][j + 1] - P[i][j]));
            q[r][c] = std::max(f.modulation[r][c], 1e-6) / (3 * (RefSpread(dv) + RefSpread(dh)) + 1);
        }
    TByteMask state(w, h, 0);
    regions = 0;
    const int dx[4] = {1, -1, 0, 0}, dy[4] = {0, 0, 1, -1};
    for (;;) {
        int sr = -1, sc = -1;
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                if (M[r][c] && state[r][c] == 0 && (sr < 0 || q[r][c] > q[sr][sc])) sr = r, sc = c;
        if (sr < 0) break;
        ++regions;
        // The border lives in the same THeap, filled in the same neighbour order, so cells of
        // equal quality leave it in the same order as in UnwrapPhase. The seed choice is what
        // differs between the two.
        THeap heap;
        HeapPush(heap, q[sr][sc], sr * w + sc);
        state[sr][sc] = 1;
        while (heap.Count > 0) {
            const int cell = HeapPop(heap), y = cell / w, x = cell % w;
            int by = -1, bx = -1;
            for (int k = 0; k < 4; ++k) {
                const int nx = x + dx[k], ny = y + dy[k];
                if (nx < 0 || ny < 0 || nx >= w || ny >= h || state[ny][nx] != 2) continue;
                if (by < 0 || q[ny][nx] > q[by][bx]) by = ny, bx = nx;
            }
            out[y][x] = by < 0 ? P[y][x] : out[by][bx] + WrapPhase(P[y][x] - P[by][bx]);
            state[y][x] = 2;
            for (int k = 0; k < 4; ++k) {
                const int nx = x + dx[k], ny = y + dy[k];
                if (nx < 0 || ny < 0 || nx >= w || ny >= h || !M[ny][nx] || state[ny][nx] != 0) continue;
                HeapPush(heap, q[ny][nx], ny * w + nx);
                state[ny][nx] = 1;
            }
        }
    }
    return out;
}

// Residues counted on their own: the winding of the wrapped phase around every 2 x 2 block
// inside the mask, from differences wrapped with std::remainder.
int IndependentResidues(const Field& f) {
    const int h = f.phase.height(), w = f.phase.width();
    auto d = [](double a, double b) { return std::remainder(b - a, 2 * M_PI); };
    int n = 0;
    for (int r = 0; r < h - 1; ++r)
        for (int c = 0; c < w - 1; ++c) {
            if (!f.mask[r][c] || !f.mask[r][c + 1] || !f.mask[r + 1][c] || !f.mask[r + 1][c + 1]) continue;
            const auto& p = f.phase;
            const double loop = d(p[r][c], p[r][c + 1]) + d(p[r][c + 1], p[r + 1][c + 1]) +
                                d(p[r + 1][c + 1], p[r + 1][c]) + d(p[r + 1][c], p[r][c]);
            // The loop sum divided by 2 pi is the number of turns around the block; rounding
            // removes the floating-point error. One turn either way counts as one residue.
            if (std::lround(loop / (2 * M_PI)) != 0) ++n;
        }
    return n;
}

// Cells with a neighbour (right or below) inside the mask whose unwrapped value differs by more
// than pi, both marked.
TByteMask IndependentJumps(const TDoubleImage& u, const TByteMask& mask) {
    const int h = u.height(), w = u.width();
    TByteMask marks(w, h, 0);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            if (!mask[r][c]) continue;
            if (c < w - 1 && mask[r][c + 1] && std::fabs(u[r][c + 1] - u[r][c]) > M_PI)
                marks[r][c] = marks[r][c + 1] = 1;
            if (r < h - 1 && mask[r + 1][c] && std::fabs(u[r + 1][c] - u[r][c]) > M_PI)
                marks[r][c] = marks[r + 1][c] = 1;
        }
    return marks;
}

}  // namespace

// The value stored with each key is its index in keys, so a popped value that lost its key would
// break the descending order. From an empty heap, 5000 pushes make the arrays grow four times, to
// 1024, 2048, 4096 and 8192. The start value 2 lies above every key drawn from 0 to 1.
TEST(Heap, PopsInDescendingKeyOrder) {
    THeap heap;
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> keys;
    for (int i = 0; i < 5000; ++i) {
        keys.push_back(u(rng));
        HeapPush(heap, keys.back(), i);
    }
    double last = 2;
    for (int i = 0; i < 5000; ++i) {
        const int v = HeapPop(heap);
        EXPECT_LE(keys[v], last);
        last = keys[v];
    }
    EXPECT_EQ(heap.Count, 0);
}

TEST(Unwrap, EdgeCases) {
    TDoubleImage u;
    TByteMask jm;
    // Starting at -1 shows that the counts are reset even when the call returns false.
    int jp = -1, res = -1, reg = -1;
    EXPECT_FALSE(UnwrapPhase(TDoubleImage(), TDoubleImage(), TByteMask(), u, jm, jp, res, reg));
    EXPECT_TRUE(u.empty());
    EXPECT_EQ(jp + res + reg, 0);

    TDoubleImage p(4, 3, 0.5), m(4, 3, 0.0);
    TByteMask none(4, 3, 0);
    EXPECT_FALSE(UnwrapPhase(p, m, none, u, jm, jp, res, reg));

    TByteMask one(4, 3, 0);
    // A lone cell has no neighbour pairs, so both spreads are 0 and its quality is the floor of
    // 1e-6. It is the seed and keeps its phase of 2.5 unchanged.
    one[1][2] = 1;
    p[1][2] = 2.5;
    ASSERT_TRUE(UnwrapPhase(p, m, one, u, jm, jp, res, reg));  // modulation 0 still unwraps
    EXPECT_EQ(u[1][2], 2.5);
    EXPECT_EQ(reg, 1);
    EXPECT_EQ(jp, 0);
    EXPECT_EQ(res, 0);

    TByteMask wrongShape(3, 3, 1);
    EXPECT_FALSE(UnwrapPhase(p, m, wrongShape, u, jm, jp, res, reg));
}

TEST(Unwrap, RampAndSmoothSurfaceRecoverTruthUpToConstant) {
    auto ramp = [](int, int c) { return 1.0 * c; };
    auto bowl = [](int r, int c) {
        const double x = (c - 40) / 40.0, y = (r - 40) / 40.0;
        return 30.0 * (x * x + y * y) + 5.0 * x * y;
    };
    auto disc = [](int r, int c) { return (r - 40) * (r - 40) + (c - 40) * (c - 40) <= 38 * 38; };
    auto all = [](int, int) { return true; };
    struct Case {
        double (*truth)(int, int);
        bool (*inMask)(int, int);
    } cases[] = {{+ramp, +all}, {+bowl, +disc}};
    for (const auto& cs : cases) {
        Field f = MakeField(81, 81, cs.truth, cs.inMask);
        TDoubleImage u;
        TByteMask jm;
        int jp, res, reg;
        ASSERT_TRUE(UnwrapPhase(f.phase, f.modulation, f.mask, u, jm, jp, res, reg));
        EXPECT_EQ(jp, 0);
        EXPECT_EQ(res, 0);
        EXPECT_EQ(reg, 1);
        // NAN stands for not yet set: the first mask cell fixes the offset and the others must
        // agree with it.
        double offset = NAN;
        for (int r = 0; r < 81; ++r)
            for (int c = 0; c < 81; ++c) {
                if (!f.mask[r][c]) continue;
                const double d = u[r][c] - cs.truth(r, c);
                if (std::isnan(offset)) offset = d;
                ASSERT_NEAR(d, offset, 1e-9) << r << "," << c;
            }
        // The seed keeps its wrapped value, so the offset must be a whole number of turns.
        EXPECT_NEAR(std::remainder(offset, 2 * M_PI), 0.0, 1e-9);
    }
}

TEST(Unwrap, SeparateAreasAndVortex) {
    auto split = [](int, int c) { return c < 10 || c > 20; };
    auto tilt = [](int r, int c) { return 0.7 * c + 0.3 * r; };
    Field f = MakeField(31, 15, tilt, split);
    // The best cell of each area is its seed and keeps its wrapped value; the ramp wraps
    // several times across each area, so a seed elsewhere (the worst cell, the first one in
    // the scan) would leave a multiple of 2 pi there.
    f.modulation[3][2] = 2.0;
    // Quality peaks at row 7, column 25 with 1.8 and drops by 0.05 per cell of distance. This
    // stays below the 2.0 of the first area, so that area is filled first.
    for (int r = 0; r < 15; ++r)
        for (int c = 21; c < 31; ++c) f.modulation[r][c] = 1.8 - 0.05 * std::hypot(r - 7.0, c - 25.0);
    TDoubleImage u;
    TByteMask jm;
    int jp, res, reg;
    ASSERT_TRUE(UnwrapPhase(f.phase, f.modulation, f.mask, u, jm, jp, res, reg));
    EXPECT_EQ(reg, 2);
    EXPECT_EQ(u[3][2], f.phase[3][2]);
    EXPECT_EQ(u[7][25], f.phase[7][25]);

    // The centre lies between four cells, so the phase makes one full turn around a single block.
    // No continuous surface fits that, and a cut with jumps must remain.
    auto vortex = [](int r, int c) { return std::atan2(r - 10.5, c - 10.5); };
    auto all = [](int, int) { return true; };
    Field v = MakeField(22, 22, vortex, all);
    ASSERT_TRUE(UnwrapPhase(v.phase, v.modulation, v.mask, u, jm, jp, res, reg));
    EXPECT_GE(res, 1);
    EXPECT_GT(jp, 0);
    EXPECT_EQ(res, 1);
    EXPECT_EQ(IndependentResidues(v), res);
    EXPECT_EQ(CountResidues(v.phase, v.mask), IndependentResidues(v));
}

TEST(Unwrap, VortexAtTheRightAndBottomEdges) {
    // A single vortex in the last block column, the last block row, or the corner block: one
    // residue, and the jump marks of the cut it leaves reach the last column or row.
    struct Case {
        const char* where;
        double cy, cx;
        int lastColumn, lastRow;  // jump marks there
    } cases[] = {{"right", 7.5, 18.5, 2, 0}, {"bottom", 12.5, 9.5, 0, 2}, {"corner", 12.5, 18.5, 2, 1}};
    for (const Case& k : cases) {
        Field f;
        f.phase.assign(20, 14);
        f.modulation.assign(20, 14, 1.0);
        f.mask.assign(20, 14, 1);
        for (int r = 0; r < 14; ++r)
            for (int c = 0; c < 20; ++c) f.phase[r][c] = std::atan2(r - k.cy, c - k.cx);
        TDoubleImage u;
        TByteMask jm;
        int jp = 0, res = 0, reg = 0;
        ASSERT_TRUE(UnwrapPhase(f.phase, f.modulation, f.mask, u, jm, jp, res, reg));
        EXPECT_EQ(res, 1) << k.where;
        EXPECT_EQ(CountResidues(f.phase, f.mask), 1) << k.where;
        EXPECT_EQ(IndependentResidues(f), 1) << k.where;
        // The marks are derived again from the unwrapped values, so jumpMask is checked cell by
        // cell and not only by its count.
        const TByteMask marks = IndependentJumps(u, f.mask);
        EXPECT_TRUE(jm == marks) << k.where;
        EXPECT_EQ(jp, static_cast<int>(std::count(marks.begin(), marks.end(), 1))) << k.where;
        int lastColumn = 0, lastRow = 0;
        for (int r = 0; r < 14; ++r) lastColumn += marks[r][19];
        for (int c = 0; c < 20; ++c) lastRow += marks[13][c];
        EXPECT_EQ(jp, 2) << k.where;
        EXPECT_EQ(lastColumn, k.lastColumn) << k.where;
        EXPECT_EQ(lastRow, k.lastRow) << k.where;
    }
}

// About three cells in four are in the mask, and modulation takes just the values 0, 1 and 2.
// Modulation 0 falls to the floor of 1e-6 in both implementations. The images are compared
// exactly, because one different choice of seed or source can shift cells by 2 pi.
TEST(Unwrap, SortedSeedsMatchScanPerRegion) {
    // Noisy phase on a mask of many islands, with quantised modulation so qualities tie.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-M_PI, M_PI);
    std::uniform_int_distribution<int> coin(0, 3), level(0, 2);
    Field f;
    f.phase.assign(40, 30);
    f.modulation.assign(40, 30);
    f.mask.assign(40, 30, 0);
    for (int r = 0; r < 30; ++r)
        for (int c = 0; c < 40; ++c) {
            f.phase[r][c] = u(rng);
            f.modulation[r][c] = level(rng);
            f.mask[r][c] = coin(rng) != 0;
        }
    int refRegions = 0;
    TDoubleImage expect = ReferenceUnwrap(f, refRegions);
    TDoubleImage got;
    TByteMask jm;
    int jp, res, reg;
    ASSERT_TRUE(UnwrapPhase(f.phase, f.modulation, f.mask, got, jm, jp, res, reg));
    EXPECT_EQ(reg, refRegions);
    EXPECT_GT(reg, 1);
    EXPECT_TRUE(got == expect);
}

// The cases fit rounding the number of turns to the nearest even integer on a tie. Pi and -pi are
// half a turn, which rounds to 0, so both stay. 3 pi is 1.5 turns, which rounds to 2 and leaves 3
// pi - 4 pi = -pi.
TEST(Unwrap, WrapConventionTiesToEven) {
    EXPECT_EQ(WrapPhase(M_PI), M_PI);
    EXPECT_EQ(WrapPhase(-M_PI), -M_PI);
    EXPECT_NEAR(WrapPhase(3 * M_PI), -M_PI, 1e-12);
}

// The quality map and the residue count run on bands of rows: the result is the one of a
// single thread, residues included.
TEST(UnwrapPhase, BandsGiveTheResultOfOneThread) {
    const int n = 600;
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 0.6);
    TDoubleImage phase(n, n, 0.0), modulation(n, n, 1.0);
    TByteMask mask(n, n, 0);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const double x = (c - 300.0) / 280.0, y = (r - 300.0) / 280.0;
            // Cells outside the disc are skipped before the noise is drawn, so changing the disc
            // also changes the noise of the cells after it.
            if (x * x + y * y > 1.0) continue;
            mask[r][c] = 1;
            phase[r][c] = WrapPhase(40.0 * (x * x + y * y) + 9.0 * x + noise(rng));
            modulation[r][c] = 0.2 + 0.8 * std::fabs(std::cos(7.0 * x * y));
        }
    TDoubleImage u1, u2;
    TByteMask j1, j2;
    int jp1 = 0, jp2 = 0, res1 = 0, res2 = 0, reg1 = 0, reg2 = 0;
    {
        // Each limit lives in its own block, so the first is gone before the second is created.
        TParallelLimit limit(1);
        ASSERT_TRUE(UnwrapPhase(phase, modulation, mask, u1, j1, jp1, res1, reg1));
    }
    {
        TParallelLimit limit(6);
        ASSERT_TRUE(UnwrapPhase(phase, modulation, mask, u2, j2, jp2, res2, reg2));
    }
    EXPECT_GT(res1, 100) << "the noise makes residues";
    EXPECT_EQ(res2, res1);
    EXPECT_EQ(CountResidues(phase, mask), res1);
    EXPECT_EQ(jp2, jp1);
    EXPECT_EQ(reg2, reg1);
    // Equality is exact: a cell's quality depends on the inputs alone, wherever the bands are cut,
    // and the fill that follows has a fixed order.
    EXPECT_TRUE(u2 == u1);
    EXPECT_TRUE(j2 == j1);
}

TEST(UnwrapSmallSteps, GivesTheFloodFillsResultOrDeclines) {
    // Residuals against a model: values up to nearly pi, steps well below it, two areas and a
    // hole in the mask. The flood fill keeps every wrapped step there, so both give the phase.
    auto residual = [](int r, int c) { return 3.1 * std::sin(0.11 * c + 0.05 * r) * std::cos(0.07 * r); };
    auto areas = [](int r, int c) {
        const bool hole = (r - 12) * (r - 12) + (c - 15) * (c - 15) < 16;
        return (c < 30 || c > 34) && !hole && r != 0;
    };
    // The amplitude of 3.1 is below pi, so WrapPhase leaves the residual as it is. Columns 30 to
    // 34 separate the two areas, which gives the two regions expected below.
    Field f = MakeField(61, 41, residual, areas);
    TDoubleImage u, uFill;
    TByteMask jm, jmFill;
    int jp = -1, res = -1, reg = -1;
    ASSERT_TRUE(UnwrapSmallSteps(f.phase, f.mask, u, jm));
    ASSERT_TRUE(UnwrapPhase(f.phase, f.modulation, f.mask, uFill, jmFill, jp, res, reg));
    EXPECT_EQ(reg, 2);
    EXPECT_EQ(jp, 0);
    EXPECT_EQ(res, 0);
    ASSERT_TRUE(u.sameShape(f.phase));
    ASSERT_TRUE(jm.sameShape(f.phase));
    EXPECT_TRUE(std::equal(jm.begin(), jm.end(), jmFill.begin()));
    for (int r = 0; r < 41; ++r)
        for (int c = 0; c < 61; ++c) {
            if (!f.mask[r][c]) {
                EXPECT_EQ(u[r][c], 0.0);
                continue;
            }
            // The shortcut copies the phase, so it matches exactly. The fill adds up many wrapped
            // steps and may differ by rounding.
            EXPECT_EQ(u[r][c], f.phase[r][c]);
            ASSERT_NEAR(u[r][c], uFill[r][c], 1e-12) << r << "," << c;
        }

    // Declined, outputs untouched: one step too large to the right or down only (a flat
    // phase that steps up along one column or one row), NaN, a wrapped ramp, an empty mask,
    // shapes that differ.
    struct Case {
        const char* what;
        int r0, c0;
        double value;
    } cases[] = {{"step right", 0, 5, kSmallPhaseStep + 1e-9},
                 {"step down", 4, 0, -kSmallPhaseStep - 1e-9},
                 {"nan", 3, 3, NAN}};
    for (const auto& cs : cases) {
        TDoubleImage flat(9, 7, 0.0);
        const TByteMask full(9, 7, 1);
        // A step case fills everything from (r0, c0) to the far corner. With r0 = 0 the only edge
        // lies between columns 4 and 5, with c0 = 0 only between rows 3 and 4, so each direction
        // is tested alone. NaN goes into a single cell. The negative step also needs the absolute
        // value to be noticed.
        for (int r = cs.r0; r < 7; ++r)
            for (int c = cs.c0; c < 9; ++c)
                if (!std::isnan(cs.value) || (r == cs.r0 && c == cs.c0)) flat[r][c] = cs.value;
        // The size 2 x 2 and the value 7 match nothing the function would write, so any change to
        // the outputs shows.
        TDoubleImage keep(2, 2, 7.0);
        TByteMask keepMask(2, 2, 1);
        EXPECT_FALSE(UnwrapSmallSteps(flat, full, keep, keepMask)) << cs.what;
        EXPECT_EQ(keep.width(), 2) << cs.what;
        EXPECT_EQ(keep[1][1], 7.0) << cs.what;
        EXPECT_EQ(keepMask[0][0], 1) << cs.what;
    }
    // The true steps are only 0.4, but from column 7 to 8 the phase goes from 2.8 to about -3.08.
    // The shortcut compares plain differences, so this wrap alone makes it decline.
    auto ramp = [](int, int c) { return 0.4 * c; };
    auto all = [](int, int) { return true; };
    Field wrapped = MakeField(40, 10, ramp, all);
    EXPECT_FALSE(UnwrapSmallSteps(wrapped.phase, wrapped.mask, u, jm));
    TByteMask none(61, 41, 0);
    EXPECT_FALSE(UnwrapSmallSteps(f.phase, none, u, jm));
    EXPECT_FALSE(UnwrapSmallSteps(f.phase, TByteMask(60, 41, 1), u, jm));
    EXPECT_FALSE(UnwrapSmallSteps(TDoubleImage(), TByteMask(), u, jm));
}
