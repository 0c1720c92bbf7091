#include "IFWavefrontMath.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <vector>

#include "IFFFT.h"
#include "VexoParallel.h"
#include "VexoZernike.h"

namespace vexo {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;
constexpr int kFitSamples = 60000;
constexpr int kAnnularPoints = 40000;
constexpr int kMaxGridSize = 512;
// Largest grid a resampling or synthesis may ask for; beyond it the request is absurd.
constexpr int kMaxAnyGrid = 4096;

inline double GridX(int col, int n) { return (col + 0.5) / n * 2.0 - 1.0; }
inline double GridY(int row, int n) { return 1.0 - (row + 0.5) / n * 2.0; }

bool SameShape(const TDoubleImage& img, const TByteMask& mask) {
    return !img.empty() && img.width() == mask.width() && img.height() == mask.height();
}

int CountValid(const TByteMask& mask) {
    int n = 0;
    for (std::uint8_t v : mask) n += v != 0;
    return n;
}

// The four cells and weights that SampleBilinear reads at (col, row).
struct TBilinearCell {
    int C0 = 0, C1 = 0, R0 = 0, R1 = 0;
    double Fc = 0.0, Fr = 0.0;
};

TBilinearCell BilinearCell(int cols, int rows, double col, double row) {
    TBilinearCell b;
    if (std::isnan(col)) col = 0.0;
    if (std::isnan(row)) row = 0.0;
    col = std::clamp(col, 0.0, std::max(0.0, cols - 1.000001));
    row = std::clamp(row, 0.0, std::max(0.0, rows - 1.000001));
    b.C0 = FloorToInt(col);
    b.R0 = FloorToInt(row);
    b.Fc = col - b.C0;
    b.Fr = row - b.R0;
    // A one-cell-wide image has no second column (or row) to blend with.
    b.C1 = std::min(b.C0 + 1, cols - 1);
    b.R1 = std::min(b.R0 + 1, rows - 1);
    return b;
}

// Solves the k x k system a x = b (row-major, k <= 6) by elimination with partial pivoting;
// false when a pivot falls below tol times the largest diagonal element (the system does not fix
// the solution).
bool SolveSmall(double* a, double* b, int k, double tol) {
    double scale = 0.0;
    for (int i = 0; i < k; ++i) scale = std::max(scale, std::fabs(a[i * k + i]));
    if (!(scale > 0)) return false;
    for (int col = 0; col < k; ++col) {
        int piv = col;
        for (int r = col + 1; r < k; ++r)
            if (std::fabs(a[r * k + col]) > std::fabs(a[piv * k + col])) piv = r;
        if (!(std::fabs(a[piv * k + col]) > tol * scale)) return false;
        if (piv != col) {
            for (int c = 0; c < k; ++c) std::swap(a[col * k + c], a[piv * k + c]);
            std::swap(b[col], b[piv]);
        }
        for (int r = col + 1; r < k; ++r) {
            const double f = a[r * k + col] / a[col * k + col];
            for (int c = col; c < k; ++c) a[r * k + c] -= f * a[col * k + c];
            b[r] -= f * b[col];
        }
    }
    for (int r = k - 1; r >= 0; --r) {
        double v = b[r];
        for (int c = r + 1; c < k; ++c) v -= a[r * k + c] * b[c];
        b[r] = v / a[r * k + r];
    }
    return true;
}

// The value at (r, c) extrapolated from the cells that hold data in its 7 x 7 neighbourhood: a
// least-squares quadratic surface through them, evaluated at the cell, so that a steep and curved
// phase is continued along its slope and curvature instead of lagging behind it (as a mean of
// the neighbours does at a rim). Where they do not fix a quadratic, a plane; where they fix no
// plane either (fewer than three, or all on one line), the mean of the 3 x 3 neighbours.
double ExtrapolatedValue(const TDoubleImage& img, const TByteMask& reached, int r, int c) {
    const int w = img.width(), h = img.height();
    constexpr int kReach = 3;
    double xs[(2 * kReach + 1) * (2 * kReach + 1)], ys[(2 * kReach + 1) * (2 * kReach + 1)],
        vs[(2 * kReach + 1) * (2 * kReach + 1)];
    int n = 0;
    double near = 0.0;
    int nearCount = 0;
    for (int rr = std::max(0, r - kReach); rr <= std::min(h - 1, r + kReach); ++rr)
        for (int cc = std::max(0, c - kReach); cc <= std::min(w - 1, c + kReach); ++cc) {
            if (reached[rr][cc] == 0) continue;
            xs[n] = cc - c;
            ys[n] = rr - r;
            vs[n] = img[rr][cc];
            if (std::abs(rr - r) <= 1 && std::abs(cc - c) <= 1) {
                near += vs[n];
                ++nearCount;
            }
            ++n;
        }
    if (nearCount == 0) return 0.0;
    const double mean = near / nearCount;
    // Terms 1, x, y, x^2, x y, y^2; the value at the cell (x = y = 0) is the first coefficient.
    for (int k : {6, 3}) {
        if (n < k + 2 && k == 6) continue;  // a quadratic needs some redundancy against noise
        if (n < k) continue;
        double a[36] = {}, b[6] = {};
        for (int i = 0; i < n; ++i) {
            const double t[6] = {1.0, xs[i], ys[i], xs[i] * xs[i], xs[i] * ys[i], ys[i] * ys[i]};
            for (int p = 0; p < k; ++p) {
                b[p] += t[p] * vs[i];
                for (int q = 0; q < k; ++q) a[p * k + q] += t[p] * t[q];
            }
        }
        if (SolveSmall(a, b, k, 1e-6) && std::isfinite(b[0])) return b[0];
    }
    return mean;
}

// FillPhaseHoles that also reports which cells hold data afterwards (valid or filled).
void FillHoles(TDoubleImage& img, const TByteMask& mask, int passes, TByteMask& reached) {
    reached = mask;
    if (!SameShape(img, mask)) return;
    const int w = img.width(), h = img.height();
    TByteMask next = reached;
    std::vector<double> values;
    std::vector<int> cells;
    for (int pass = 0; pass < passes; ++pass) {
        values.clear();
        cells.clear();
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                if (reached[r][c] != 0) continue;
                bool touches = false;
                for (int rr = std::max(0, r - 1); rr <= std::min(h - 1, r + 1) && !touches; ++rr)
                    for (int cc = std::max(0, c - 1); cc <= std::min(w - 1, c + 1); ++cc)
                        if (reached[rr][cc] != 0) {
                            touches = true;
                            break;
                        }
                if (!touches) continue;
                // Read from the state before the pass: the new values are written afterwards.
                values.push_back(ExtrapolatedValue(img, reached, r, c));
                cells.push_back(r * w + c);
            }
        if (cells.empty()) break;
        for (std::size_t k = 0; k < cells.size(); ++k) {
            img[cells[k] / w][cells[k] % w] = values[k];
            next[cells[k] / w][cells[k] % w] = 1;
        }
        reached = next;
    }
}

// Samples of a map for the fits: the valid cells on every step-th row and column.
void FitSamples(const TDoubleImage& map, const TByteMask& mask, TDoubleVector& X, TDoubleVector& Y,
                TDoubleVector& V) {
    X.clear();
    Y.clear();
    V.clear();
    if (!SameShape(map, mask)) return;
    const int n = CountValid(mask);
    const int step = std::max(1, CeilToInt(std::sqrt(n / static_cast<double>(kFitSamples))));
    const int cols = map.width(), rows = map.height();
    const std::size_t expect = static_cast<std::size_t>(n / (step * step) + cols + rows);
    X.reserve(expect);
    Y.reserve(expect);
    V.reserve(expect);
    for (int r = 0; r < rows; r += step)
        for (int c = 0; c < cols; c += step)
            if (mask[r][c] != 0) {
                X.push_back(GridX(c, cols));
                Y.push_back(GridY(r, rows));
                V.push_back(map[r][c]);
            }
}

}  // namespace

double SampleBilinear(const TDoubleImage& img, double col, double row) {
    if (img.empty() || img.width() <= 0) return 0.0;
    const TBilinearCell b = BilinearCell(img.width(), img.height(), col, row);
    return (1 - b.Fr) * ((1 - b.Fc) * img[b.R0][b.C0] + b.Fc * img[b.R0][b.C1]) +
           b.Fr * ((1 - b.Fc) * img[b.R1][b.C0] + b.Fc * img[b.R1][b.C1]);
}

void FillPhaseHoles(TDoubleImage& img, const TByteMask& mask, int passes) {
    TByteMask reached;
    FillHoles(img, mask, passes, reached);
}

TIFWavefront BuildWavefrontFromPhase(const TIFPhaseResult& phase, double wavelengthNm, double obstruction,
                                     double edgeMarginPct, int gridSize, double obsDX, double obsDY) {
    TIFWavefront wf;
    if (!phase.Valid) return wf;
    const TDoubleImage& unwrapped = phase.Unwrapped;
    // A phase without its image, with a mask of another size or without a usable radius has no
    // map to give.
    if (!SameShape(unwrapped, phase.Mask)) return wf;
    const double R = phase.PupilR;
    if (!std::isfinite(R) || !(R > 0) || !std::isfinite(phase.PupilX) || !std::isfinite(phase.PupilY))
        return wf;

    const int N = gridSize > 0 ? std::clamp(gridSize, 8, kMaxGridSize)
                               : std::clamp(2 * RoundToInt(R), 64, kMaxGridSize);
    wf.N = N;
    AllocDoubleImage(wf.Map, N, N, 0.0);
    wf.Mask.assign(N, N, 0);

    TDoubleImage filled = unwrapped;
    TByteMask reached;
    FillHoles(filled, phase.Mask, 2, reached);

    if (!std::isfinite(obstruction)) obstruction = 0.0;
    if (!std::isfinite(edgeMarginPct)) edgeMarginPct = 0.0;
    if (!std::isfinite(obsDX)) obsDX = 0.0;
    if (!std::isfinite(obsDY)) obsDY = 0.0;
    obstruction = std::clamp(obstruction, 0.0, 0.95);
    const double e = edgeMarginPct / 100.0;
    const double rOut = 1.0 - e;
    const double rObs = (1.0 + e) * obstruction;
    const double inside = 2.0 / R;
    const double scale = wavelengthNm / kTwoPi;
    const int pw = unwrapped.width(), ph = unwrapped.height();
    int pupilCells = 0, outside = 0;

    for (int i = 0; i < N; ++i) {
        const double y = GridY(i, N);
        for (int j = 0; j < N; ++j) {
            const double x = GridX(j, N);
            const double rho = std::sqrt(x * x + y * y);
            const double u = std::sqrt((x - obsDX) * (x - obsDX) + (y + obsDY) * (y + obsDY));
            if (rho > rOut || u < rObs) continue;
            const double col = phase.PupilX + x * R;
            const double row = phase.PupilY - y * R;
            ++pupilCells;
            // Beyond the phase image (the mirror runs off the camera frame) nothing was measured;
            // the clamped sample would repeat the edge pixel's phase there.
            if (!(col >= 0.0 && col <= pw - 1.0 && row >= 0.0 && row <= ph - 1.0)) {
                ++outside;
                continue;
            }
            const int nc = std::clamp(RoundToInt(col), 0, pw - 1);
            const int nr = std::clamp(RoundToInt(row), 0, ph - 1);
            // A hole of the measured phase stays a hole; near the rim and the shadow edge the
            // filled phase stands in. Without a shadow there is no shadow edge, so a hole at the
            // pupil centre stays a hole too.
            const bool clearOfShadow = rObs <= 0.0 || u > rObs + inside;
            if (phase.Mask[nr][nc] == 0 && rho < rOut - inside && clearOfShadow) continue;
            // Every cell the sample reads must hold measured or filled phase: beyond the reach of
            // the fill the phase image holds raw or stale values that would pass for wavefront.
            const TBilinearCell b = BilinearCell(pw, ph, col, row);
            if (reached[b.R0][b.C0] == 0 || reached[b.R0][b.C1] == 0 || reached[b.R1][b.C0] == 0 ||
                reached[b.R1][b.C1] == 0)
                continue;
            wf.Map[i][j] = SampleBilinear(filled, col, row) * scale;
            wf.Mask[i][j] = 1;
        }
    }
    wf.OutsideFraction = pupilCells > 0 ? static_cast<double>(outside) / pupilCells : 0.0;
    wf.Valid = true;
    return wf;
}

TIFWavefront ResampleWavefront(const TIFWavefront& wf, int N) {
    if (N == wf.N || N < 8) return wf;
    TIFWavefront out = wf;
    out.N = N;
    out.Map.clear();
    out.Mask.clear();
    const int s = wf.N;
    if (N > kMaxAnyGrid || s <= 0 || !SameShape(wf.Map, wf.Mask) || wf.Map.width() != s ||
        wf.Map.height() != s) {
        out.Valid = false;
        return out;
    }
    AllocDoubleImage(out.Map, N, N, 0.0);
    out.Mask.assign(N, N, 0);
    for (int i = 0; i < N; ++i) {
        const double y = GridY(i, N);
        const double row = s * (1.0 - y) / 2.0 - 0.5;
        const int r0 = FloorToInt(row);
        const double fr = row - r0;
        if (r0 < 0 || r0 + 1 > s - 1) continue;
        for (int j = 0; j < N; ++j) {
            const double x = GridX(j, N);
            const double col = s * (x + 1.0) / 2.0 - 0.5;
            const int c0 = FloorToInt(col);
            if (c0 < 0 || c0 + 1 > s - 1) continue;
            if (wf.Mask[r0][c0] == 0 || wf.Mask[r0][c0 + 1] == 0 || wf.Mask[r0 + 1][c0] == 0 ||
                wf.Mask[r0 + 1][c0 + 1] == 0)
                continue;
            const double fc = col - c0;
            out.Map[i][j] = (1 - fr) * ((1 - fc) * wf.Map[r0][c0] + fc * wf.Map[r0][c0 + 1]) +
                            fr * ((1 - fc) * wf.Map[r0 + 1][c0] + fc * wf.Map[r0 + 1][c0 + 1]);
            out.Mask[i][j] = 1;
        }
    }
    TDoubleVector coefs;
    if (FitZernikeOnMap(out.Map, out.Mask, wf.Terms, coefs)) {
        out.Coefs = std::move(coefs);
    } else {
        out.Coefs.clear();
        out.Valid = false;
    }
    return out;
}

bool FitZernikeOnMap(const TDoubleImage& map, const TByteMask& mask, int K, TDoubleVector& coefs) {
    coefs.clear();
    TDoubleVector X, Y, V;
    FitSamples(map, mask, X, Y, V);
    return FitZernikeFirst(X, Y, V, K, coefs);
}

bool RemoveZernikeModes(TDoubleImage& map, const TByteMask& mask, const TIntArray& terms,
                        TDoubleVector& coefs) {
    coefs.clear();
    if (terms.empty()) return true;
    TDoubleVector X, Y, V;
    FitSamples(map, mask, X, Y, V);
    if (!FitZernike(X, Y, V, terms, coefs)) return false;
    const int cols = map.width(), rows = map.height();
    // Every cell on its own, dozens of terms each: rows side by side, a few at a time.
    ParallelFor(rows, 16, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const double y = GridY(r, rows);
            for (int c = 0; c < cols; ++c)
                if (mask[r][c] != 0) map[r][c] -= ZernikeSum(coefs, GridX(c, cols), y);
        }
    });
    return true;
}

TDoubleImage ZernikeToMap(const TDoubleVector& coefs, int N, const TByteMask& mask) {
    TDoubleImage out;
    if (N <= 0 || N > kMaxAnyGrid) return out;
    AllocDoubleImage(out, N, N, 0.0);
    const int mr = std::min(N, mask.height()), mc = std::min(N, mask.width());
    ParallelFor(mr, 16, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const double y = GridY(r, N);
            for (int c = 0; c < mc; ++c)
                if (mask[r][c] != 0) out[r][c] = ZernikeSum(coefs, GridX(c, N), y);
        }
    });
    return out;
}

void MapPVAndRMS(const TDoubleImage& map, const TByteMask& mask, double& PV, double& RMS) {
    PV = 0.0;
    RMS = 0.0;
    if (!SameShape(map, mask)) return;
    double lo = 0.0, hi = 0.0, sum = 0.0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < map.size(); ++k) {
        if (mask.data()[k] == 0) continue;
        const double v = map.data()[k];
        if (n == 0) lo = hi = v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
        ++n;
    }
    if (n == 0) return;
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (std::size_t k = 0; k < map.size(); ++k)
        if (mask.data()[k] != 0) ss += (map.data()[k] - mean) * (map.data()[k] - mean);
    PV = hi - lo;
    RMS = std::sqrt(ss / static_cast<double>(n));
}

double ConicNullOPD(double K, double R, double h) {
    if (!(R > 0) || !std::isfinite(R) || !std::isfinite(K) || !std::isfinite(h)) return 0.0;
    const double t = 1.0 - (h / R) * (h / R) * (1.0 + K);
    if (t <= 0) return 0.0;
    const double z = h * h / (R * (1.0 + std::sqrt(t)));
    const double d = std::sqrt((R - z) * (R - z) + h * h);
    // d - R rewritten without the cancellation of two nearly equal lengths:
    // (R - z)^2 + h^2 - R^2 = -K z^2 for a point of the conic, so d - R = -K z^2 / (d + R).
    return 2.0 * (-K * z * z / (d + R)) * 1e6;
}

TDoubleImage ArtificialNullMap(int N, const TByteMask& mask, double conic, double rocMm, double diameterMm) {
    TDoubleImage out;
    if (N <= 0 || N > kMaxAnyGrid) return out;
    AllocDoubleImage(out, N, N, 0.0);
    if (!(rocMm > 0) || !(diameterMm > 0)) return out;
    const int mr = std::min(N, mask.height()), mc = std::min(N, mask.width());
    for (int r = 0; r < mr; ++r) {
        const double y = GridY(r, N);
        for (int c = 0; c < mc; ++c)
            if (mask[r][c] != 0) {
                const double x = GridX(c, N);
                out[r][c] = ConicNullOPD(conic, rocMm, std::sqrt(x * x + y * y) * diameterMm / 2.0);
            }
    }
    return out;
}

TDoubleVector BathAstigmatismCoefs(double separationMm, double angleDeg, double distanceMm,
                                   double diameterMm) {
    TDoubleVector coefs(6, 0.0);
    const double s = separationMm, R = distanceMm, D = diameterMm;
    if (!std::isfinite(s) || !std::isfinite(R) || !std::isfinite(D) || !std::isfinite(angleDeg) || !(s > 0) ||
        !(R > 0) || !(D > 0))
        return coefs;
    // A mirror point M of the sphere about the centre C, with u its component along the
    // separation: |S - M|^2 = q - s u and |M - P|^2 = q + s u with q = R^2 + s^2/4, so the path
    // S -> M -> P is sqrt(q - s u) + sqrt(q + s u) = 2 sqrt(q) - s^2 u^2 / (4 q^1.5) - O(s^4 u^4 / q^3.5).
    // With u = (D/2) rho cos(t - angle) (t counter-clockwise), u^2 holds
    // (D/2)^2 rho^2 cos(2 (t - angle)) / 2: astigmatism of amplitude -s^2 D^2 / (32 q^1.5), the
    // peak-to-valley s^2 D^2 / (16 R^3). The quartic remainder is below 1e-6 of it for any real
    // interferometer and is left out.
    const double q = R * R + s * s / 4.0;
    const double amplitudeNm = -s * s * D * D / (32.0 * q * std::sqrt(q)) * 1e6;
    const double unit = amplitudeNm / std::sqrt(6.0);  // on the unit-RMS term sqrt(6) rho^2 cos(2 theta)
    // The terms count their angle theta clockwise (atan2(-y, x)), so t = -theta and
    // cos(2 (t - angle)) = cos(2 theta) cos(2 angle) - sin(2 theta) sin(2 angle).
    const double a2 = 2.0 * angleDeg * kPi / 180.0;
    coefs[5] = unit * std::cos(a2);
    coefs[3] = -unit * std::sin(a2);
    return coefs;
}

void SmoothMapGaussian(TDoubleImage& map, const TByteMask& mask, double sigma) {
    if (!(sigma > 0.05) || !SameShape(map, mask)) return;
    const int w = map.width(), ht = map.height();
    // The window never needs to reach beyond the map, however large sigma is.
    const int h = std::min(std::max(1, CeilToInt(std::min(3.0 * sigma, 1e6))), std::max(w, ht));
    std::vector<double> wt(2 * h + 1);
    for (int d = -h; d <= h; ++d) wt[d + h] = std::exp(-(double)d * d / (2.0 * sigma * sigma));
    TDoubleImage S, T;
    AllocDoubleImage(S, w, ht, 0.0);
    AllocDoubleImage(T, w, ht, 0.0);
    for (int r = 0; r < ht; ++r)
        for (int c = 0; c < w; ++c) {
            double s = 0.0, t = 0.0;
            for (int cc = std::max(0, c - h); cc <= std::min(w - 1, c + h); ++cc)
                if (mask[r][cc] != 0) {
                    s += wt[cc - c + h] * map[r][cc];
                    t += wt[cc - c + h];
                }
            S[r][c] = s;
            T[r][c] = t;
        }
    for (int r = 0; r < ht; ++r)
        for (int c = 0; c < w; ++c) {
            if (mask[r][c] == 0) continue;
            double num = 0.0, den = 0.0;
            for (int rr = std::max(0, r - h); rr <= std::min(ht - 1, r + h); ++rr) {
                num += wt[rr - r + h] * S[rr][c];
                den += wt[rr - r + h] * T[rr][c];
            }
            if (den > 0) map[r][c] = num / den;
        }
}

void RotateMap(const TDoubleImage& map, const TByteMask& mask, double angleDeg, TDoubleImage& outMap,
               TByteMask& outMask) {
    outMap.clear();
    outMask.clear();
    const int N = map.height();
    if (N <= 0 || map.width() != N || !SameShape(map, mask)) return;
    AllocDoubleImage(outMap, N, N, 0.0);
    outMask.assign(N, N, 0);
    const double a = angleDeg * kPi / 180.0;
    const double c = std::cos(a), s = std::sin(a);
    // Every output cell reads the source alone: rows side by side.
    ParallelRows(N, static_cast<std::size_t>(N), [&](int i0, int i1) {
        for (int i = i0; i < i1; ++i) {
            const double y = GridY(i, N);
            for (int j = 0; j < N; ++j) {
                if (mask[i][j] == 0) continue;
                const double x = GridX(j, N);
                const double xs = c * x - s * y, ys = s * x + c * y;
                const double col = N * (xs + 1.0) / 2.0 - 0.5;
                const double row = N * (1.0 - ys) / 2.0 - 0.5;
                const int c0 = FloorToInt(col), r0 = FloorToInt(row);
                if (c0 >= 0 && r0 >= 0 && c0 + 1 <= N - 1 && r0 + 1 <= N - 1 && mask[r0][c0] != 0 &&
                    mask[r0][c0 + 1] != 0 && mask[r0 + 1][c0] != 0 && mask[r0 + 1][c0 + 1] != 0) {
                    const double fc = col - c0, fr = row - r0;
                    outMap[i][j] = (1 - fr) * ((1 - fc) * map[r0][c0] + fc * map[r0][c0 + 1]) +
                                   fr * ((1 - fc) * map[r0 + 1][c0] + fc * map[r0 + 1][c0 + 1]);
                    outMask[i][j] = 1;
                    continue;
                }
                const int nc = std::clamp(RoundToInt(col), 0, N - 1);
                const int nr = std::clamp(RoundToInt(row), 0, N - 1);
                if (mask[nr][nc] != 0) {
                    outMap[i][j] = map[nr][nc];
                    outMask[i][j] = 1;
                }
            }
        }
    });
}

TDoubleVector RotateZernikeCoefs(const TDoubleVector& coefs, double angleDeg) {
    TDoubleVector out = coefs;
    const int len = static_cast<int>(coefs.size());
    for (int j = 0; j < len; ++j) {
        int n = 0, m = 0;
        ZernikeNM(j, n, m);
        if (m <= 0) continue;
        const int jp = ZernikeIndex(n, -m);
        if (jp < 0 || jp >= len) continue;
        const double a = coefs[j], b = coefs[jp];
        const double phi = angleDeg * kPi / 180.0 * m;
        const double cp = std::cos(phi), sp = std::sin(phi);
        out[j] = cp * a - sp * b;
        out[jp] = cp * b + sp * a;
    }
    return out;
}

double EstimateObstructionRatio(const TByteMask& mask) {
    const int rows = mask.height(), cols = mask.width();
    double best = 1.0;
    for (int r = 0; r < rows; ++r) {
        const double y = GridY(r, rows);
        for (int c = 0; c < cols; ++c)
            if (mask[r][c] != 0) {
                const double x = GridX(c, cols);
                best = std::min(best, std::sqrt(x * x + y * y));
            }
    }
    if (best >= 1.0 || best < 0.02) return 0.0;
    return best;
}

bool BuildAnnularBasis(const TDoubleVector& coefs, const TByteMask& mask, TDoubleVector& annular) {
    annular.clear();
    if (mask.empty() || coefs.empty()) return false;
    const int n = CountValid(mask);
    const int step = std::max(1, CeilToInt(std::sqrt(n / static_cast<double>(kAnnularPoints))));
    TByteMask sub(mask.width(), mask.height(), 0);
    for (int r = 0; r < mask.height(); r += step)
        for (int c = 0; c < mask.width(); c += step)
            if (mask[r][c] != 0) sub[r][c] = 1;
    TZAnnularBasis basis;
    if (!InitZAnnularBasis(sub, static_cast<int>(std::min<std::size_t>(coefs.size(), kZernikeMaxTerms)),
                           basis))
        return false;
    annular = ZAnnularFromZernike(basis, coefs);
    if (annular.size() != coefs.size()) {
        annular.clear();
        return false;
    }
    return true;
}

// ---- optical figures ----------------------------------------------------------------------

TDoubleImage ComputePSF(const TDoubleImage& map, const TByteMask& mask, double wavelengthNm, bool perfect) {
    TDoubleImage out;
    const int N = map.height();
    if (N <= 0 || map.width() != N || !SameShape(map, mask)) return out;
    if (!perfect && !(wavelengthNm > 0)) return out;
    constexpr int F = kOpticsFieldSize, P = kOpticsPupilSamples, off = (F - P) / 2;
    TComplexImage z;
    AllocComplexImage(z, F, F);
    for (int i = 0; i < P; ++i) {
        const int r = std::min(N - 1, TruncToInt(N * (i + 0.5) / P));
        for (int j = 0; j < P; ++j) {
            const int c = std::min(N - 1, TruncToInt(N * (j + 0.5) / P));
            if (mask[r][c] == 0) continue;
            const double phi = perfect ? 0.0 : kTwoPi * map[r][c] / wavelengthNm;
            z.Re[off + i][off + j] = std::cos(phi);
            z.Im[off + i][off + j] = std::sin(phi);
        }
    }
    // An FFT that did not run leaves the pupil in the field, whose "intensity" would pass for a
    // PSF with a perfect Strehl ratio: no PSF then.
    try {
        if (!TryFft2D(z, false, 0)) return out;
    } catch (const std::exception&) {
        return out;
    }
    AllocDoubleImage(out, F, F, 0.0);
    const int half = F / 2;
    for (int u = 0; u < F; ++u)
        for (int v = 0; v < F; ++v) {
            const double re = z.Re[u][v], im = z.Im[u][v];
            out[(u + half) % F][(v + half) % F] = re * re + im * im;
        }
    return out;
}

TDoubleVector ComputeMTF(const TDoubleImage& psf) {
    constexpr int F = kOpticsFieldSize, K = kOpticsMtfPoints - 1;
    if (psf.width() != F || psf.height() != F) return {};
    TComplexImage z;
    AllocComplexImage(z, F, F);
    std::copy(psf.begin(), psf.end(), z.Re.begin());
    try {
        if (!TryFft2D(z, false, 0)) return {};
    } catch (const std::exception&) {
        return {};
    }
    std::vector<double> sum(K + 1, 0.0), count(K + 1, 0.0);
    for (int a = 0; a < F; ++a) {
        const int fy = a <= F / 2 ? a : a - F;
        for (int b = 0; b < F; ++b) {
            const int fx = b <= F / 2 ? b : b - F;
            const int k = RoundToInt(std::sqrt(static_cast<double>(fx * fx + fy * fy)));
            if (k > K) continue;
            sum[k] += std::hypot(z.Re[a][b], z.Im[a][b]);
            count[k] += 1.0;
        }
    }
    const double ref = sum[0] / std::max(count[0], 1.0);
    TDoubleVector mtf(K + 1, 0.0);
    for (int k = 0; k <= K; ++k)
        if (count[k] > 0 && ref > 0) mtf[k] = (sum[k] / count[k]) / ref;
    mtf[K] = 0.0;
    return mtf;
}

TOpticsResult ComputeOpticsResult(const TDoubleImage& map, const TByteMask& mask, double wavelengthNm) {
    TOpticsResult res;
    if (map.height() < 8 || mask.height() != map.height() || !(wavelengthNm > 0)) {
        res.Error = "no usable wavefront map";
        return res;
    }
    if (map.width() != map.height() || !SameShape(map, mask)) {
        res.Error = "wavefront map and mask differ in size";
        return res;
    }
    for (std::size_t k = 0; k < map.size(); ++k)
        if (mask.data()[k] != 0 && !std::isfinite(map.data()[k])) {
            res.Error = "wavefront map holds invalid values";
            return res;
        }
    const TDoubleImage psf = ComputePSF(map, mask, wavelengthNm, false);
    const TDoubleImage ref = psf.empty() ? TDoubleImage{} : ComputePSF(map, mask, wavelengthNm, true);
    if (psf.empty() || ref.empty()) {
        res.Error = "FFT of 512 x 512 failed";
        return res;
    }
    double pmax = 0.0, rmax = 0.0;
    for (double v : psf) pmax = std::max(pmax, v);
    for (double v : ref) rmax = std::max(rmax, v);
    if (!(rmax > 0)) {
        res.Error = "no valid pupil cell";
        return res;
    }
    TDoubleVector mtf = ComputeMTF(psf);
    TDoubleVector pmtf = mtf.empty() ? TDoubleVector{} : ComputeMTF(ref);
    if (mtf.empty() || pmtf.empty()) {
        res.Error = "FFT of 512 x 512 failed";
        return res;
    }
    constexpr int C = kOpticsCropSize, c0 = kOpticsFieldSize / 2 - C / 2;
    res.Strehl = pmax / rmax;
    AllocDoubleImage(res.PSF, C, C, 0.0);
    AllocDoubleImage(res.PerfectPSF, C, C, 0.0);
    for (int i = 0; i < C; ++i)
        for (int j = 0; j < C; ++j) {
            res.PSF[i][j] = psf[c0 + i][c0 + j] / rmax;
            res.PerfectPSF[i][j] = ref[c0 + i][c0 + j] / rmax;
        }
    res.AiryRadiusPx = 4.88;
    res.MTF = std::move(mtf);
    res.PerfectMTF = std::move(pmtf);
    res.Freq.resize(kOpticsMtfPoints);
    for (int k = 0; k < kOpticsMtfPoints; ++k) res.Freq[k] = k / 128.0;
    res.Valid = true;
    return res;
}

}  // namespace vexo
