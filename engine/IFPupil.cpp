/*
 * Finds the circular outline of a bright or fringe-covered disc in an image, and the relative
 * radius of a dark shadow at its centre. DetectPupil drives the detection on a reduced, blurred
 * copy: a brightness search and a fringe-modulation search each propose a circle, the chosen one
 * is refined along rays, and the shadow is then read from radial profiles. RefinePupilEdges
 * finally repeats the edge search on a finer image. Nearly all steps share three tools: TSampler
 * for values along rays, FitCircleRobust for turning rim points into a circle, and BoxBlurMean for
 * smoothing. Positions are in pixels with pixel centres at whole numbers.
 */
#include "IFPupil.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "IFFFT.h"
#include "VexoImageLoad.h"
#include "VexoParallel.h"

namespace vexo {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The bilinear sample of SampleImageClamped without the per-call size lookups of the
// public entry; every ray walk of the module goes through here.
struct TSampler {
    // A borrowed pointer to the pixels, so the image must outlive the sampler and must not be
    // resized while it is in use.
    const double* data = nullptr;
    int w = 0;
    int h = 0;
    // Just below the last column, so that the truncated index is at most w - 2 and its right
    // neighbour exists. With w = 100 a request for x = 99 becomes 98.999999, which blends columns
    // 98 and 99 with nearly all the weight on 99.
    double xMax = 0.0;
    double yMax = 0.0;

    explicit TSampler(const TDoubleImage& img)
        : data(img.data()), w(img.width()), h(img.height()), xMax(w - 1.000001), yMax(h - 1.000001) {}

    // Callers use this to drop a ray before sampling, because the sampler itself repeats the
    // border value outside the image and would report a flat profile there. A NaN coordinate
    // counts as outside.
    bool Inside(double x, double y) const { return x >= 0.0 && x <= w - 1 && y >= 0.0 && y <= h - 1; }

    double operator()(double x, double y) const {
        if (w <= 0 || h <= 0) return 0.0;
        // A single column or row has no neighbour to blend with: the sample stays on it
        // instead of reading the cell beyond the image.
        int ix = 0, ix1 = 0, iy = 0, iy1 = 0;
        double fx = 0.0, fy = 0.0;
        // The negated test also sends a NaN coordinate to 0; converting NaN to an int would be
        // undefined.
        if (w > 1) {
            if (!(x > 0.0))
                x = 0.0;
            else if (x > xMax)
                x = xMax;
            ix = static_cast<int>(x);
            fx = x - ix;
            ix1 = ix + 1;
        }
        if (h > 1) {
            if (!(y > 0.0))
                y = 0.0;
            else if (y > yMax)
                y = yMax;
            iy = static_cast<int>(y);
            fy = y - iy;
            iy1 = iy + 1;
        }
        const double* r0 = data + static_cast<std::size_t>(iy) * w;
        const double* r1 = data + static_cast<std::size_t>(iy1) * w;
        return (1.0 - fy) * ((1.0 - fx) * r0[ix] + fx * r0[ix1]) + fy * ((1.0 - fx) * r1[ix] + fx * r1[ix1]);
    }
};

// A total order with NaN last, so that selection never meets an inconsistent comparison.
inline bool LessNaNLast(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// The value MedianOf would return, by selection instead of a full sort (large pixel lists).
// Reorders values.
double FastMedian(std::vector<double>& values) {
    const std::size_t n = values.size();
    if (n == 0) return kNaN;
    auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    // After the selection everything before mid is no larger than *mid, so the lower middle value
    // is simply the maximum of that part. For {4, 1, 3, 2} mid is 3, the lower maximum is 2 and
    // the median 2.5. NaN entries count in n and sit at the top, so they push the median upwards.
    std::nth_element(values.begin(), mid, values.end(), LessNaNLast);
    const double upper = *mid;
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), mid, LessNaNLast);
    return (lower + upper) / 2.0;
}

// Where a level lies between two samples a step apart, as the fraction of the step from the
// sample v (above the level) towards p. When p is above the level too (the walk started
// inside the edge) the crossing is at the start of the step, never beyond it: an unclamped
// quotient would throw the point arbitrarily far along the ray.
inline double CrossingFraction(double v, double p, double level) {
    // With level 40, v = 50 and p = 30 the fraction is 10 / 20 = 0.5. With p = 45 the quotient
    // would be 2 and is cut to 1, the position of p. The floor of 1e-12 covers p equal to or above
    // v.
    return std::clamp((v - level) / std::max(v - p, 1e-12), 0.0, 1.0);
}

struct TRayDir {
    double c;
    double s;
};

// Directions at equal angles over the full turn, starting along +x. They are computed once and
// reused for each pass over the rays.
std::vector<TRayDir> RaySet(int n) {
    std::vector<TRayDir> rays(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double th = i * 2.0 * kPi / n;
        rays[static_cast<std::size_t>(i)] = {std::cos(th), std::sin(th)};
    }
    return rays;
}

// Largest 4-connected component of the cells above Level. Labels holds the component
// number of every cell (0 = below the level); Best is the winner's number.
struct TComponent {
    std::vector<std::int32_t> Labels;
    std::int32_t Best = 0;
    int Count = 0;
    double CX = 0.0;
    double CY = 0.0;
};

// Breadth-first flood fill from each unlabelled cell above the level, in scan order. The centroid
// is accumulated while cells leave the queue. With no cell above the level Count and Best stay 0,
// so callers must test Count before they use the centre. NaN cells fail the comparison and belong
// to no component.
TComponent LargestComponent(const TDoubleImage& img, double level) {
    TComponent out;
    const int w = img.width(), h = img.height();
    const std::size_t total = static_cast<std::size_t>(w) * h;
    out.Labels.assign(total, 0);
    // One slot per cell is enough for any component, because a cell is labelled before it is
    // queued and so enters only once. Cell indices are held in 32 bits, which limits the image
    // size.
    std::vector<std::int32_t> queue(total);
    const double* d = img.data();
    std::int32_t next = 0;
    for (std::size_t start = 0; start < total; ++start) {
        if (out.Labels[start] != 0 || !(d[start] > level)) continue;
        ++next;
        std::size_t head = 0, tail = 0;
        queue[tail++] = static_cast<std::int32_t>(start);
        out.Labels[start] = next;
        double sx = 0.0, sy = 0.0;
        while (head < tail) {
            const std::int32_t p = queue[head++];
            const int y = p / w, x = p - y * w;
            sx += x;
            sy += y;
            auto visit = [&](int q) {
                if (out.Labels[static_cast<std::size_t>(q)] == 0 && d[q] > level) {
                    out.Labels[static_cast<std::size_t>(q)] = next;
                    queue[tail++] = q;
                }
            };
            // The column tests stop the fill from wrapping round the image edge: with w = 10, cell
            // 19 is the end of row 1 and cell 20 already the start of row 2.
            if (x + 1 < w) visit(p + 1);
            if (x > 0) visit(p - 1);
            if (y + 1 < h) visit(p + w);
            if (y > 0) visit(p - w);
        }
        const int count = static_cast<int>(tail);
        // Strictly greater, so among components of equal size the first in scan order wins.
        if (count > out.Count) {
            out.Count = count;
            out.Best = next;
            out.CX = sx / count;
            out.CY = sy / count;
        }
    }
    return out;
}

void DebugCircle(const char* what, const TIFPupilInfo& p) {
    if constexpr (PupilDebugLog) {
        std::cout << "  [pupil] " << what << ": valid=" << (p.Valid ? 1 : 0)
                  << " cx=" << FormatFixedInv(p.CX, 2) << " cy=" << FormatFixedInv(p.CY, 2)
                  << " r=" << FormatFixedInv(p.R, 2) << " obs=" << FormatFixedInv(p.Obstruction, 4) << '\n';
    } else {
        (void)what;
        (void)p;
    }
}

// Kept only for inspection when the debug switch is on.
TDoubleImage gDebugModulation;

}  // namespace

// ---- primitives ----------------------------------------------------------------------------

double MedianOf(double* values, int n) {
    // Sorts the caller's array in place, so the original order is lost. An empty or null list
    // gives NaN, which callers have to expect.
    if (n <= 0 || values == nullptr) return kNaN;
    QuickSortDoubles(values, 0, n - 1);
    if (n % 2 == 1) return values[n / 2];
    return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// A count larger than the vector is cut to its size; only the first n entries are sorted and used.
double MedianOf(TDoubleVector& values, int n) {
    n = std::min(n, static_cast<int>(values.size()));
    return MedianOf(values.data(), n);
}

// Separable mean that repeats the border pixel for places outside the image, so each window has 2r
// + 1 terms. With radius 1 a row starting 10, 20 gives (10 + 10 + 20) / 3 = 13.33 at its first
// cell. The cost grows with the radius, unlike that of BoxBlurMean.
TDoubleImage BoxBlurClamped(const TDoubleImage& img, int radius) {
    const int w = img.width(), h = img.height();
    if (w == 0 || h == 0) return TDoubleImage();
    const int r = std::max(radius, 0);
    const double scale = 1.0 / (2.0 * r + 1.0);
    TDoubleImage t(w, h), out(w, h);
    for (int y = 0; y < h; ++y) {
        const double* src = img[y];
        double* dst = t[y];
        for (int x = 0; x < w; ++x) {
            double s = 0.0;
            for (int k = -r; k <= r; ++k) s += src[std::clamp(x + k, 0, w - 1)];
            dst[x] = s * scale;
        }
    }
    for (int y = 0; y < h; ++y) {
        double* dst = out[y];
        for (int x = 0; x < w; ++x) dst[x] = 0.0;
        // Whole rows are added one after another instead of walking down each column, which keeps
        // the memory access sequential.
        for (int k = -r; k <= r; ++k) {
            const double* src = t[std::clamp(y + k, 0, h - 1)];
            for (int x = 0; x < w; ++x) dst[x] += src[x];
        }
        for (int x = 0; x < w; ++x) dst[x] *= scale;
    }
    return out;
}

namespace {

bool AllFinite(const TDoubleImage& img) {
    const int w = img.width();
    // One flag per row, so bands running in parallel write to separate elements. It must stay
    // char: std::vector<bool> packs several flags into one byte, and neighbouring bands would then
    // race.
    std::vector<char> bad(static_cast<std::size_t>(img.height()), 0);
    ParallelRows(img.height(), static_cast<std::size_t>(w), [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const double* row = img[y];
            for (int x = 0; x < w; ++x)
                if (!std::isfinite(row[x])) {
                    bad[static_cast<std::size_t>(y)] = 1;
                    break;
                }
        }
    });
    return std::find(bad.begin(), bad.end(), 1) == bad.end();
}

// BoxBlurMean over the finite cells of each window only. Prefix sums carry a NaN or an
// infinity on to every later window of the row and then of the column, so one blank pixel
// near the top-left corner of a float frame would blank most of the image.
TDoubleImage BoxBlurMeanFinite(const TDoubleImage& img, int r) {
    const int w = img.width(), h = img.height();
    // One line of the blur, along a row or a column depending on the strides. s[i] and k[i] hold
    // the sum and the number of finite values before position i, so a window is the difference of
    // two entries. For 1, NaN, 3 with r = 1 the middle cell becomes (1 + 3) / 2 = 2.
    auto pass = [r](const double* src, std::ptrdiff_t stride, int len, double* dst, std::ptrdiff_t dstStride,
                    std::vector<double>& s, std::vector<int>& k) {
        s[0] = 0.0;
        k[0] = 0;
        for (int i = 0; i < len; ++i) {
            const double v = src[i * stride];
            const bool ok = std::isfinite(v);
            s[i + 1] = s[i] + (ok ? v : 0.0);
            k[i + 1] = k[i] + (ok ? 1 : 0);
        }
        for (int i = 0; i < len; ++i) {
            const int lo = std::max(0, i - r), hi = std::min(len - 1, i + r);
            const int cnt = k[hi + 1] - k[lo];
            // A window without a finite value stays NaN, and the column pass then skips it as
            // blank. The final value is therefore a mean of row means, in which each row with data
            // weighs the same however many cells it contributed.
            dst[i * dstStride] = cnt > 0 ? (s[hi + 1] - s[lo]) / cnt : kNaN;
        }
    };
    const std::size_t len = static_cast<std::size_t>(std::max(w, h)) + 1;
    TDoubleImage t(w, h), out(w, h);
    ParallelRows(h, static_cast<std::size_t>(w), [&](int y0, int y1) {
        // The scratch arrays are created inside the band function so that each band owns its own
        // pair.
        std::vector<double> s(len);
        std::vector<int> k(len);
        for (int y = y0; y < y1; ++y) pass(img[y], 1, w, t[y], 1, s, k);
    });
    ParallelRows(w, static_cast<std::size_t>(h), [&](int x0, int x1) {
        std::vector<double> s(len);
        std::vector<int> k(len);
        for (int x = x0; x < x1; ++x) pass(t.data() + x, w, h, out.data() + x, w, s, k);
    });
    return out;
}

}  // namespace

// Separable mean whose cost does not depend on the radius. At the border the window shrinks
// instead of repeating pixels: a row starting 10, 20 with radius 1 gives (10 + 20) / 2 = 15 at its
// first cell. An empty image gives an empty result, and a negative radius counts as 0.
TDoubleImage BoxBlurMean(const TDoubleImage& img, int radius) {
    const int w = img.width(), h = img.height();
    if (w == 0 || h == 0) return TDoubleImage();
    const int r = std::max(radius, 0);
    if (!AllFinite(img)) return BoxBlurMeanFinite(img, r);
    // Rows, then columns as prefix sums of whole rows (so the pass runs along memory), each
    // cut into bands: every cell gets the arithmetic of the single-threaded pass.
    TDoubleImage t(w, h);
    ParallelRows(h, static_cast<std::size_t>(w), [&](int y0, int y1) {
        std::vector<double> s(static_cast<std::size_t>(w) + 1);
        for (int y = y0; y < y1; ++y) {
            const double* src = img[y];
            s[0] = 0.0;
            for (int x = 0; x < w; ++x) s[x + 1] = s[x] + src[x];
            double* dst = t[y];
            for (int x = 0; x < w; ++x) {
                // Clipped to the image, and the divisor below is the clipped width, so border
                // cells remain true means.
                const int lo = std::max(0, x - r), hi = std::min(w - 1, x + r);
                dst[x] = (s[hi + 1] - s[lo]) / (hi - lo + 1);
            }
        }
    });
    TDoubleImage p;
    // Row y of p holds the column sums of the rows above y, hence the extra row. The memory starts
    // undefined, so row 0 must be zeroed before the running sums begin.
    p.assignUninitialized(w, h + 1);
    // This pass is split by columns, not rows, because each row of sums needs the one before it
    // while the columns are independent of each other.
    ParallelRows(w, static_cast<std::size_t>(h), [&](int x0, int x1) {
        double* first = p[0];
        for (int x = x0; x < x1; ++x) first[x] = 0.0;
        for (int y = 0; y < h; ++y) {
            const double* prev = p[static_cast<std::size_t>(y)];
            double* cur = p[static_cast<std::size_t>(y) + 1];
            const double* src = t[y];
            for (int x = x0; x < x1; ++x) cur[x] = prev[x] + src[x];
        }
    });
    TDoubleImage out;
    out.assignUninitialized(w, h);
    ParallelRows(h, static_cast<std::size_t>(w), [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const int lo = std::max(0, y - r), hi = std::min(h - 1, y + r);
            const double* a = p[static_cast<std::size_t>(hi) + 1];
            const double* b = p[static_cast<std::size_t>(lo)];
            const double inv = 1.0 / (hi - lo + 1);
            double* dst = out[y];
            for (int x = 0; x < w; ++x) dst[x] = (a[x] - b[x]) * inv;
        }
    });
    return out;
}

// Three box passes approximate a smooth bell-shaped blur. Together they spread a pixel over at
// most 3 * radius cells on each side, and the margins of the form 3 * b + constant further down
// rest on that reach. The radius is at least 1, so this always blurs.
TDoubleImage BoxBlur3(const TDoubleImage& img, int radius) {
    const int r = std::max(1, radius);
    return BoxBlurMean(BoxBlurMean(BoxBlurMean(img, r), r), r);
}

double SampleImageClamped(const TDoubleImage& img, double x, double y) { return TSampler(img)(x, y); }

// Gaussian elimination with row exchange, on copies of the inputs. On failure x is left as it was,
// so callers must check the result.
bool Solve3x3(const T3x3Matrix& a0, const T3Vector& b0, double pivotLimit, T3Vector& x) {
    T3x3Matrix a = a0;
    T3Vector b = b0;
    for (int c = 0; c < 3; ++c) {
        // The largest remaining entry of the column becomes the pivot; this avoids dividing by a
        // zero or tiny diagonal element when another row offers a better one.
        int piv = c;
        for (int row = c + 1; row < 3; ++row)
            if (std::fabs(a[row][c]) > std::fabs(a[piv][c])) piv = row;
        if (piv != c) {
            std::swap(a[piv], a[c]);
            std::swap(b[piv], b[c]);
        }
        // Written as a negation so that a NaN pivot is rejected as well.
        if (!(std::fabs(a[c][c]) >= pivotLimit)) return false;
        for (int row = c + 1; row < 3; ++row) {
            const double f = a[row][c] / a[c][c];
            for (int k = c; k < 3; ++k) a[row][k] -= f * a[c][k];
            b[row] -= f * b[c];
        }
    }
    for (int row = 2; row >= 0; --row) {
        double s = b[row];
        for (int k = row + 1; k < 3; ++k) s -= a[row][k] * x[k];
        x[row] = s / a[row][row];
    }
    return true;
}

// Fits a circle to points that may include many outliers. After a rough start, each of four rounds
// makes an algebraic fit, polishes it by least squares on the true distances, and reselects the
// points. At least 12 points must take part and survive. The outputs may already hold a partial
// result when false is returned.
bool FitCircleRobust(const TDoubleVector& xs, const TDoubleVector& ys, double& cx, double& cy, double& r) {
    cx = cy = r = 0.0;
    const int n = static_cast<int>(std::min(xs.size(), ys.size()));
    if (n < 12 || xs.size() != ys.size()) return false;
    std::vector<char> keep(static_cast<std::size_t>(n), 1);
    std::vector<double> res(static_cast<std::size_t>(n));
    double x0 = 0.0, y0 = 0.0;

    // Robust start. The algebraic fit is pulled hard by points far from the rim (rays that
    // ended inside the disc, on a fringe running into the rim, or at the centre), and when
    // many of them bias the first fit the median residual grows with the bias, so the
    // outlier test cannot recover. The first round therefore leaves out points far from a
    // circle about the coordinate medians; on a clean rim that circle keeps every point,
    // and from the second round on every point is judged against the fit alone.
    {
        std::vector<double> tmp(xs.begin(), xs.begin() + n);
        x0 = FastMedian(tmp);
        tmp.assign(ys.begin(), ys.begin() + n);
        y0 = FastMedian(tmp);
        std::vector<double> d(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) d[i] = std::hypot(xs[i] - x0, ys[i] - y0);
        tmp = d;
        const double r0 = FastMedian(tmp);
        for (int i = 0; i < n; ++i) tmp[i] = std::fabs(d[i] - r0);
        // Points may deviate by 4.4478 times the median deviation, but by no less than 0.7 pixel.
        // Without that floor a nearly perfect rim, with a median deviation of 0.01, would reject
        // points only 0.05 pixel off.
        const double lim = std::max(0.7, 4.4478 * FastMedian(tmp));
        int kept = 0;
        for (int i = 0; i < n; ++i) {
            keep[i] = std::fabs(d[i] - r0) <= lim ? 1 : 0;
            kept += keep[i];
        }
        // When the rough circle would drop more than half of the points, or leave fewer than 12,
        // it is not trusted and all points enter the first round.
        if (kept < 12 || 2 * kept < n) std::fill(keep.begin(), keep.end(), 1);
    }

    // The coordinates are centred only to keep the normal equations well conditioned; the
    // medians do that as well as the means and are not dragged away by a far outlier.
    const double mx = x0, my = y0;
    for (int round = 0; round < 4; ++round) {
        // Sums for the linear problem u² + v² + D·u + E·v + F = 0, solved for D, E and F in the
        // least-squares sense.
        double suu = 0, suv = 0, svv = 0, su = 0, sv = 0, suw = 0, svw = 0, sw = 0;
        int k = 0;
        for (int i = 0; i < n; ++i) {
            if (!keep[i]) continue;
            const double u = xs[i] - mx, v = ys[i] - my, w = u * u + v * v;  // centred for conditioning
            suu += u * u;
            suv += u * v;
            svv += v * v;
            su += u;
            sv += v;
            suw += u * w;
            svw += v * w;
            sw += w;
            ++k;
        }
        if (k < 12) return false;
        T3Vector def{};
        if (!Solve3x3({{{suu, suv, su}, {suv, svv, sv}, {su, sv, static_cast<double>(k)}}}, {-suw, -svw, -sw},
                      1e-300, def))
            return false;
        // Completing the square gives the centre (-D/2, -E/2) and r² = D²/4 + E²/4 - F. With D =
        // -6, E = 0 and F = -16 the centre lies at 3 and r² = 9 + 16 = 25.
        cx = mx - def[0] / 2.0;
        cy = my - def[1] / 2.0;
        const double r2 = def[0] * def[0] / 4.0 + def[1] * def[1] / 4.0 - def[2];
        if (!(r2 > 0.0)) return false;
        r = std::sqrt(r2);

        // Gauss-Newton steps on the distance error e = d - r. The algebraic fit minimises a
        // different error, so its circle serves only as the starting value here.
        for (int it = 0; it < 5; ++it) {
            double saa = 0, sab = 0, sbb = 0, sa = 0, sb = 0, sae = 0, sbe = 0, se = 0;
            int m = 0;
            for (int i = 0; i < n; ++i) {
                if (!keep[i]) continue;
                const double dx = xs[i] - cx, dy = ys[i] - cy;
                const double d = std::sqrt(dx * dx + dy * dy);
                // A point on the current centre has no direction, and dividing by its distance
                // would spoil all the sums.
                if (!(d >= 1e-9)) continue;
                // a and b are the derivatives of e with respect to the centre; the derivative with
                // respect to r is -1, which explains the minus signs in the matrix below.
                const double a = -dx / d, b = -dy / d, e = d - r;
                saa += a * a;
                sab += a * b;
                sbb += b * b;
                sa += a;
                sb += b;
                sae += a * e;
                sbe += b * e;
                se += e;
                ++m;
            }
            T3Vector step{};
            // If the system cannot be solved, the circle reached so far is kept and the round goes
            // on with it.
            if (!Solve3x3({{{saa, sab, -sa}, {sab, sbb, -sb}, {-sa, -sb, static_cast<double>(m)}}},
                          {-sae, -sbe, se}, 1e-300, step))
                break;
            cx += step[0];
            cy += step[1];
            r += step[2];
        }

        int k2 = 0;
        for (int i = 0; i < n; ++i) {
            res[i] = std::fabs(std::hypot(xs[i] - cx, ys[i] - cy) - r);
            if (keep[i]) ++k2;
        }
        std::vector<double> kr;
        kr.reserve(static_cast<std::size_t>(k2));
        for (int i = 0; i < n; ++i)
            if (keep[i]) kr.push_back(res[i]);
        // The limit comes from the points used in this round but is applied to all points, so one
        // that was dropped earlier can return once the circle has moved closer to it.
        const double t = std::max(0.7, 4.4478 * FastMedian(kr));
        for (int i = 0; i < n; ++i) keep[i] = res[i] <= t ? 1 : 0;
    }
    int kept = 0;
    for (int i = 0; i < n; ++i) kept += keep[i];
    return kept >= 12 && r > 0.0 && std::isfinite(cx) && std::isfinite(cy) && std::isfinite(r);
}

double OtsuThreshold(const TDoubleImage& img) {
    const double lo = ImagePercentile(img, 0.5), hi = ImagePercentile(img, 99.9);
    if (lo >= hi) return hi;
    const int w = img.width(), h = img.height();
    // Only every s-th pixel in both directions is counted, which keeps the work near 400000
    // samples: 1600 x 1000 pixels give sqrt(4) = 2.
    const int s = std::max(1, RoundToInt(std::sqrt(static_cast<double>(w) * h / 400000.0)));
    std::array<double, 256> hist{};
    for (int y = 0; y < h; y += s) {
        const double* row = img[y];
        for (int x = 0; x < w; x += s) {
            const double v = (row[x] - lo) / (hi - lo) * 256.0;
            int bin = 0;
            // Values beyond the percentiles land in the end bins, and a NaN fails the comparison
            // and lands in bin 0.
            if (v > 0.0) bin = v >= 255.0 ? 255 : static_cast<int>(v);
            hist[bin] += 1.0;
        }
    }
    double total = 0.0, sum = 0.0;
    for (int i = 0; i < 256; ++i) {
        total += hist[i];
        sum += i * hist[i];
    }
    double threshold = (lo + hi) / 2.0, best = -1.0, w0 = 0.0, m0 = 0.0;
    for (int j = 0; j < 255; ++j) {
        w0 += hist[j];
        m0 += j * hist[j];
        if (w0 > 0.0 && w0 < total) {
            // Difference of the mean bins of the two classes. Its square times both class sizes is
            // largest where the classes are far apart and both well filled.
            const double diff = m0 / w0 - (sum - m0) / (total - w0);
            const double score = diff * diff * (total - w0) * w0;
            if (score > best) {
                best = score;
                // The threshold is the upper edge of bin j, since bins 0 to j form the dark class.
                // With lo = 0, hi = 256 and j = 99 it is 100.
                threshold = lo + (j + 1) / 256.0 * (hi - lo);
            }
        }
    }
    return threshold;
}

// Fits a plane to the pixels below the threshold and subtracts its slope from the whole image, in
// place. The constant term stays in, so the brightness at the image centre does not change.
void RemoveDarkTilt(TDoubleImage& img, double threshold) {
    const int w = img.width(), h = img.height();
    if (w == 0 || h == 0) return;
    const int s = std::max(1, RoundToInt(std::sqrt(static_cast<double>(w) * h / 200000.0)));
    const double xc = (w - 1) / 2.0, yc = (h - 1) / 2.0;
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0, sv = 0, svx = 0, svy = 0;
    for (int y = 0; y < h; y += s) {
        const double* row = img[y];
        const double dy = y - yc;
        for (int x = 0; x < w; x += s) {
            const double v = row[x];
            // The negated test skips NaN pixels together with the bright ones; a single NaN would
            // otherwise ruin all the sums.
            if (!(v < threshold)) continue;
            const double dx = x - xc;
            n += 1;
            sx += dx;
            sy += dy;
            sxx += dx * dx;
            sxy += dx * dy;
            syy += dy * dy;
            sv += v;
            svx += v * dx;
            svy += v * dy;
        }
    }
    // Too few dark samples do not define a slope, so the image stays unchanged.
    if (n < 100) return;
    T3Vector c{};
    if (!Solve3x3({{{n, sx, sy}, {sx, sxx, sxy}, {sy, sxy, syy}}}, {sv, svx, svy}, 1e-300, c)) return;
    for (int y = 0; y < h; ++y) {
        double* row = img[y];
        const double dy = c[2] * (y - yc);
        for (int x = 0; x < w; ++x) row[x] -= c[1] * (x - xc) + dy;
    }
}

// Mean after dropping the lowest and highest fifth. It sorts the array in place by insertion,
// which suits short lists such as the 36 sector values of RadialEdgeProfile. An empty list gives
// 0, not NaN.
double TrimmedMean(double* values, int n) {
    if (n <= 0 || values == nullptr) return 0.0;
    for (int i = 1; i < n; ++i) {
        const double v = values[i];
        int j = i - 1;
        while (j >= 0 && values[j] > v) {
            values[j + 1] = values[j];
            --j;
        }
        values[j + 1] = v;
    }
    // With n = 36, 7 values fall off each end and 22 are averaged. With n below 5 nothing is
    // dropped and this is the plain mean.
    const int k = n / 5;
    double s = 0.0;
    for (int i = k; i <= n - 1 - k; ++i) s += values[i];
    return s / std::max(1, n - 2 * k);
}

double TrimmedMean(TDoubleVector& values, int n) {
    n = std::min(n, static_cast<int>(values.size()));
    return TrimmedMean(values.data(), n);
}

// ---- outline and shadow detection ------------------------------------------------------------

double EstimateFringePeriod(const TDoubleImage& img) {
    // Returns the fringe period in pixels of img, taken from the strongest weighted peak of the
    // spectrum, or 0 when no usable period is found. DetectPupil uses the 0 to switch off the
    // whole fringe branch.
    const int W = img.width(), H = img.height();
    if (W < 32 || H < 32) return 0.0;
    const int s = std::max(1, CeilToInt(std::max(W, H) / 512.0));
    const TDoubleImage a = BinImage(img, s);
    const int w = a.width(), h = a.height();
    if (w < 1 || h < 1) return 0.0;
    // Blank (non-finite) cells count as the mean level: one of them would make the whole
    // spectrum NaN.
    double m = 0.0;
    std::size_t finite = 0;
    for (double v : a)
        if (std::isfinite(v)) {
            m += v;
            ++finite;
        }
    if (finite == 0) return 0.0;
    m /= static_cast<double>(finite);
    const int n = NextPow2(std::max(w, h));
    TComplexImage z;
    AllocComplexImage(z, n, n);
    std::vector<double> hx(static_cast<std::size_t>(w)), hy(static_cast<std::size_t>(h));
    // A raised-cosine window fades the image to nearly zero at its borders. Without it the jump
    // between opposite borders, which the transform treats as neighbours, would add strong false
    // frequencies along the axes.
    for (int x = 0; x < w; ++x) hx[x] = 0.5 - 0.5 * std::cos(2.0 * kPi * (x + 0.5) / w);
    for (int y = 0; y < h; ++y) hy[y] = 0.5 - 0.5 * std::cos(2.0 * kPi * (y + 0.5) / h);
    for (int y = 0; y < h; ++y) {
        const double* src = a[y];
        double* dst = z.Re[y];
        for (int x = 0; x < w; ++x) dst[x] = std::isfinite(src[x]) ? (src[x] - m) * hx[x] * hy[y] : 0.0;
    }
    Fft2D(z, false);
    double best = 0.0;
    int bestKx = 0, bestV = 0;
    for (int ky = 0; ky < n; ++ky) {
        // Rows past the middle of the spectrum stand for negative frequencies: with n = 512, ky =
        // 500 means -12.
        const int v = ky > n / 2 ? ky - n : ky;
        const double* re = z.Re[ky];
        const double* im = z.Im[ky];
        // The input is real, so the other half of the spectrum mirrors this one and adds nothing.
        for (int kx = 0; kx <= n / 2; ++kx) {
            const int f2 = kx * kx + v * v;
            // Frequencies within 3 steps of zero are slow brightness changes, the disc itself
            // included. The test also guarantees that the larger component of the winner is at
            // least 3, so the division below cannot be by zero.
            if (f2 < 9) continue;
            // Weighting the power by the squared frequency offsets the strong low-frequency
            // content, so that fringes can win over the remains of the disc shape.
            const double score = f2 * (re[kx] * re[kx] + im[kx] * im[kx]);
            if (score > best) {
                best = score;
                bestKx = kx;
                bestV = v;
            }
        }
    }
    if (!(best > 0.0)) return 0.0;
    // The larger component, not the norm: the blur that follows works along rows and columns.
    const double p = static_cast<double>(s) * n / std::max(std::abs(bestKx), std::abs(bestV));
    // For a 1024 x 1024 image reduced by s = 2 to n = 512, a peak at (32, 10) gives 2 * 512 / 32 =
    // 32 pixels. Anything above 1024 / 4 = 256 would be rejected as too coarse to count as
    // fringes.
    if (p > 0.25 * std::min(W, H)) return 0.0;
    return p;
}

// Looks for a bright disc on a darker background. A threshold and the largest bright region give a
// first circle; rays walking inwards then locate the edge, and the fitted circle replaces the
// first one. Every failure returns a result that has not been filled in.
TIFPupilInfo FindBrightDisc(const TDoubleImage& img) {
    TIFPupilInfo res;
    const int W = img.width(), H = img.height();
    if (W < 16 || H < 16) return res;
    TDoubleImage g = BoxBlurClamped(img, 2);
    // Two rounds, because removing the tilt changes the threshold and with it the set of pixels
    // that counts as dark.
    for (int i = 0; i < 2; ++i) RemoveDarkTilt(g, OtsuThreshold(g));
    const double t = OtsuThreshold(g);

    std::vector<double> dark, bright;
    dark.reserve(g.size());
    bright.reserve(g.size());
    for (double v : g) {
        if (v <= t)
            dark.push_back(v);
        else if (v > t)
            bright.push_back(v);
    }
    if (dark.size() < 16 || bright.size() < 50) return res;
    const double md = FastMedian(dark), mb = FastMedian(bright);
    if (!(md < mb)) return res;
    dark = {};
    bright = {};

    // The level halfway between the class medians replaces the histogram threshold, which can lie
    // closer to one class.
    const TComponent comp = LargestComponent(g, (md + mb) / 2.0);
    if (comp.Count < 50) return res;
    // Radius of the circle with the same area as the region. The fit is compared with it further
    // down.
    double cx = comp.CX, cy = comp.CY, r0 = std::sqrt(comp.Count / kPi);
    // A low level, a quarter of the way from dark to bright, marks the first sign of the disc when
    // a ray comes from outside.
    const double le = md + 0.25 * (mb - md);

    const TSampler G(g);
    const std::vector<TRayDir> rays = RaySet(720);
    TDoubleVector xs, ys;
    // The second pass sends its rays from the fitted centre, so they meet the edge more squarely
    // than those from the region's centroid.
    for (int pass = 0; pass < 2; ++pass) {
        xs.clear();
        ys.clear();
        for (const TRayDir& ray : rays) {
            const double c = ray.c, sn = ray.s;
            auto at = [&](double tt) { return G(cx + tt * c, cy + tt * sn); };
            // Start well outside the expected edge, but cut the ray at the image border. The 1e-9
            // tests below avoid dividing by a direction component close to zero.
            double tmax = 1.5 * r0 + 10.0;
            if (c > 1e-9)
                tmax = std::min(tmax, (W - 1 - cx) / c);
            else if (c < -1e-9)
                tmax = std::min(tmax, -cx / c);
            if (sn > 1e-9)
                tmax = std::min(tmax, (H - 1 - cy) / sn);
            else if (sn < -1e-9)
                tmax = std::min(tmax, -cy / sn);
            // If the border leaves less than half the expected radius, the edge cannot be seen in
            // this direction.
            if (!(tmax >= 0.5 * r0)) continue;
            if (at(tmax) > le) continue;  // the ray must end in the dark
            double tt = tmax, p = at(tmax), v = 0.0;
            bool crossed = false;
            // Walking inwards stops at the outermost crossing, so dark structure inside the disc
            // is not taken for its rim.
            while (tt > 0.4 * r0) {
                tt -= 0.5;
                v = at(tt);
                if (v > le) {
                    crossed = true;
                    break;
                }
                p = v;
            }
            if (!crossed) continue;
            double te = tt + 0.5 * CrossingFraction(v, p, le);
            // Inner and outer brightness extrapolated linearly to the edge, then the crossing
            // of their mean: independent of the contrast the fixed level assumed.
            double a = at(te - 6.0);
            const double a2 = at(te - 10.0);
            // a and a2 are 4 pixels apart and the edge is 6 further out, hence the factor 6 / 4: a
            // = 100 and a2 = 104 give 100 - 6 = 94 at the edge. The test skips this when the inner
            // sample comes too close to the centre.
            if (te - 10.0 > 0.3 * r0) a += (a - a2) * 6.0 / 4.0;
            double b = at(te + 6.0);
            const double b2 = at(te + 10.0);
            if (tmax > te + 10.0) b += (b - b2) * 6.0 / 4.0;
            // Only when the inside is brighter does the mean level make sense; otherwise the first
            // crossing te is kept.
            if (b < a) {
                const double lm = (a + b) / 2.0;
                double u = std::min(te + 6.0, tmax);
                p = at(u);
                while (u > te - 6.0) {
                    u -= 0.25;
                    v = at(u);
                    if (v > lm) {
                        te = u + 0.25 * CrossingFraction(v, p, lm);
                        break;
                    }
                    p = v;
                }
            }
            xs.push_back(cx + te * c);
            ys.push_back(cy + te * sn);
        }
        double fx = 0.0, fy = 0.0, fr = 0.0;
        // At least an eighth of the 720 rays must have found an edge.
        if (xs.size() < 90 || !FitCircleRobust(xs, ys, fx, fy, fr)) return res;
        // A circle far from the size of the bright region follows something else than its rim.
        if (fr < 0.5 * r0 || fr > 2.0 * r0) return res;
        cx = fx;
        cy = fy;
        r0 = fr;
    }
    res.CX = cx;
    res.CY = cy;
    res.R = r0;
    res.Valid = r0 > 5.0;
    return res;
}

// Subtracts the smoothed image g from img, leaving the fringes. Images of different shape give an
// empty result.
TDoubleImage HighPassImage(const TDoubleImage& img, const TDoubleImage& g, int b) {
    if (!img.sameShape(g)) return TDoubleImage();
    TDoubleImage d(img.width(), img.height());
    const double* a = img.data();
    const double* c = g.data();
    double* o = d.data();
    for (std::size_t i = 0; i < d.size(); ++i) o[i] = a[i] - c[i];
    // A light blur, about a third of the large one, lowers pixel noise. It starts at b = 3, where
    // the radius becomes 1.
    if (b > 2) d = BoxBlurMean(d, b / 3);
    return d;
}

// Local fringe strength: square, average over the neighbourhood, take the root. The radius is at
// least 4 so that fine fringes average out as well.
TDoubleImage LocalRmsImage(const TDoubleImage& d, int b) {
    TDoubleImage sq(d.width(), d.height());
    for (std::size_t i = 0; i < d.size(); ++i) sq.data()[i] = d.data()[i] * d.data()[i];
    TDoubleImage m = BoxBlur3(sq, std::max(b, 4));
    // Rounding in the running sums can leave a tiny negative mean, whose root would be NaN. With
    // this argument order std::max also turns a NaN into 0.
    for (double& v : m) v = std::sqrt(std::max(0.0, v));
    // A few very strong spots would stretch the range in which FindModulationDisc has to place its
    // threshold, so values stop at 1.5 times the 95th percentile.
    const double cap = 1.5 * ImagePercentile(m, 95.0);
    if (cap > 0.0)
        for (double& v : m)
            if (v > cap) v = cap;
    return m;
}

// Finds the disc as the largest region of high fringe strength, for images in which brightness
// alone does not show the outline. The rim is searched from the region's centroid outwards.
TIFPupilInfo FindModulationDisc(const TDoubleImage& m) {
    TIFPupilInfo res;
    const int W = m.width(), H = m.height();
    if (W < 16 || H < 16) return res;
    const double t = OtsuThreshold(m);
    const TComponent comp = LargestComponent(m, t);
    if (comp.Count < 200) return res;
    const double cx = comp.CX, cy = comp.CY;
    const double diag = std::sqrt(static_cast<double>(W) * W + static_cast<double>(H) * H);
    const TSampler M(m);
    auto pixelInside = [&](int px, int py) { return px >= 0 && px < W && py >= 0 && py < H; };

    TDoubleVector xs, ys;
    for (const TRayDir& ray : RaySet(720)) {
        double last = -1.0;
        // The walk continues to the image border and remembers the last sample inside the region.
        // Gaps on the way, such as a central shadow, therefore do not end it early.
        for (int i = 0;; ++i) {
            const double tt = 0.5 * i;
            if (!(tt < diag)) break;
            const int px = RoundToInt(cx + tt * ray.c), py = RoundToInt(cy + tt * ray.s);
            if (!pixelInside(px, py)) break;
            if (comp.Labels[static_cast<std::size_t>(py) * W + px] == comp.Best) last = tt;
        }
        // A ray that never leaves the centroid inside the region (the region does not reach
        // out along it) has no rim point; a point at the centre would only drag the fit.
        if (!(last > 0.0)) continue;
        const int nx = RoundToInt(cx + (last + 1.0) * ray.c), ny = RoundToInt(cy + (last + 1.0) * ray.s);
        // Refine below the half-pixel step only if the image goes on past the region. At the image
        // border there is no outer side to interpolate with, and the coarse point is kept.
        if (pixelInside(nx, ny)) {
            // Start outside and come back across the boundary in quarter-pixel steps, from 1.5
            // beyond the last inside sample to about 2 before it.
            double u = last + 1.5;
            double p = M(cx + u * ray.c, cy + u * ray.s);
            while (u > last - 2.0) {
                u -= 0.25;
                const double v = M(cx + u * ray.c, cy + u * ray.s);
                if (v > t) {
                    last = u + 0.25 * CrossingFraction(v, p, t);
                    break;
                }
                p = v;
            }
        }
        xs.push_back(cx + last * ray.c);
        ys.push_back(cy + last * ray.s);
    }
    double fx = 0.0, fy = 0.0, fr = 0.0;
    if (xs.size() < 180 || !FitCircleRobust(xs, ys, fx, fy, fr)) return res;
    res.CX = fx;
    res.CY = fy;
    res.R = fr;
    res.Valid = fr > 5.0;
    return res;
}

// Moves a known circle to the place where the image falls halfway from its inner to its outer
// level. On failure the input circle is returned unchanged, even if the first pass succeeded. step
// receives the median relative drop across the rim from the latest pass, which tells the caller
// how real the edge is.
TIFPupilInfo RefineRimOnBrightness(const TDoubleImage& img, const TIFPupilInfo& pupil, int b, double obs,
                                   bool extrapolate, double& step) {
    TIFPupilInfo res = pupil;
    step = 0.0;
    // The triple blur smears the rim over 3 * b pixels on each side; with 4 more, the samples at r
    // - w and r + w lie clear of that smear.
    const double w = 3.0 * b + 4.0;
    double cx = pupil.CX, cy = pupil.CY, r = pupil.R;
    const TSampler S(img);
    const std::vector<TRayDir> rays = RaySet(720);
    TDoubleVector xs, ys, steps;
    for (int pass = 0; pass < 2; ++pass) {
        xs.clear();
        ys.clear();
        steps.clear();
        const double tin = r - w, tout = r + w;
        // For a disc too small for this margin no ray is used, so the function ends below with the
        // input circle and a step of 0.
        if (tin >= 0.3 * r) {
            for (const TRayDir& ray : rays) {
                auto at = [&](double tt) { return S(cx + tt * ray.c, cy + tt * ray.s); };
                if (!S.Inside(cx + tout * ray.c, cy + tout * ray.s)) continue;
                double vin = at(tin);
                // Distance to a second inner sample for the slope. It stays at least 1.1 * w
                // outside a central shadow, or at 0.2 * r. With r = 100, w = 10 and obs = 0.3 the
                // limit is 41, and d = min(90 - 41, 5) = 5.
                const double d = obs > 0.0 ? std::min(tin - std::max(1.1 * w + obs * r, 0.2 * r), 0.5 * w)
                                           : std::min(tin - 0.2 * r, 0.5 * w);
                // Continues the inner slope over w to the rim: vin = 100 and 98 at d = 5 further
                // in give 100 + 2 * 10 / 5 = 104. A small or negative d is refused, as it would
                // amplify noise or divide by zero.
                if (extrapolate && d > 0.15 * w) vin = vin + (vin - at(tin - d)) * w / d;
                double vout = at(tout);
                if (extrapolate && S.Inside(cx + (tout + 0.5 * w) * ray.c, cy + (tout + 0.5 * w) * ray.s))
                    vout = vout + 2.0 * (vout - at(tout + 0.5 * w));
                // Recorded for rays without a falling edge too, so that a rim visible on only a
                // few rays gives a small median.
                steps.push_back(vin > 1e-12 ? std::max(0.0, (vin - vout) / vin) : 0.0);
                if (vout < vin) {
                    const double lm = (vin + vout) / 2.0;
                    double tt = tout, p = vout;
                    while (tt > tin) {
                        tt -= 0.25;
                        const double v = at(tt);
                        if (v >= lm) {
                            const double te = tt + 0.25 * CrossingFraction(v, p, lm);
                            xs.push_back(cx + te * ray.c);
                            ys.push_back(cy + te * ray.s);
                            break;
                        }
                        p = v;
                    }
                }
            }
        }
        step = steps.empty() ? 0.0 : FastMedian(steps);
        double fx = 0.0, fy = 0.0, fr = 0.0;
        // Besides the number of points, the radius may change by no more than a fifth in a pass; a
        // larger jump means that the rays locked on to another edge.
        if (xs.size() < 90 || !FitCircleRobust(xs, ys, fx, fy, fr) || std::fabs(fr - r) > 0.2 * r) return res;
        cx = fx;
        cy = fy;
        r = fr;
    }
    res.CX = cx;
    res.CY = cy;
    res.R = r;
    return res;
}

// Both the radii and the centres must lie within tol times the larger radius. With radii 100 and
// 110 and tol = 0.12 each difference may reach 13.2. An invalid circle agrees with nothing.
bool PupilsAgree(const TIFPupilInfo& a, const TIFPupilInfo& b, double tol) {
    if (!a.Valid || !b.Valid) return false;
    const double lim = tol * std::max(a.R, b.R);
    return std::fabs(a.R - b.R) <= lim && std::hypot(a.CX - b.CX, a.CY - b.CY) <= lim;
}

// Measures the central shadow as a fraction of the radius from ring medians, or returns 0 if there
// is none. plateau is set as soon as the outer level is known, even when the result is 0. The
// image may hold brightness or fringe strength; frac says how dark the centre must be relative to
// the plateau.
double ObstructionFromProfile(const TDoubleImage& img, const TIFPupilInfo& pupil, double frac, int b,
                              double& plateau) {
    plateau = 0.0;
    if (!pupil.Valid || !(pupil.R >= 20.0)) return 0.0;
    const int W = img.width(), H = img.height();
    const double cx = pupil.CX, cy = pupil.CY, r = pupil.R;
    const int y0 = std::max(0, FloorToInt(cy - r)), y1 = std::min(CeilToInt(cy + r), H - 1);
    const int x0 = std::max(0, FloorToInt(cx - r)), x1 = std::min(CeilToInt(cx + r), W - 1);
    std::vector<std::vector<double>> bins(100);
    for (int y = y0; y <= y1; ++y) {
        const double* row = img[y];
        const double dy = y - cy;
        for (int x = x0; x <= x1; ++x) {
            const double dx = x - cx;
            // Distance from the centre in percent of the radius, so each ring is 1 % wide.
            const double q = 100.0 * std::sqrt(dx * dx + dy * dy) / r;
            if (q < 100.0) bins[static_cast<std::size_t>(q)].push_back(row[x]);
        }
    }
    std::array<double, 100> level{};
    for (int k = 0; k < 100; ++k) level[k] = FastMedian(bins[k]);
    bins = {};

    auto medianOfBins = [&](int lo, int hi, int& count) {
        TDoubleVector v;
        for (int k = lo; k <= hi; ++k)
            if (!std::isnan(level[k])) v.push_back(level[k]);
        count = static_cast<int>(v.size());
        return MedianOf(v, count);
    };
    int count = 0;
    // The rings from 60 to 90 % of the radius serve as the undisturbed level, away from both the
    // rim and a usual shadow.
    const double pl = medianOfBins(60, 89, count);
    if (count < 10) return 0.0;
    plateau = pl;
    const double centre = medianOfBins(0, 5, count);
    if (count < 2) return 0.0;
    if (!(plateau > 0.0 && centre <= frac * plateau)) return 0.0;

    // The first round takes the level halfway up to the plateau. The second replaces the plateau
    // with the brightness just outside the shadow, which suits a disc whose illumination varies
    // with the radius.
    double up = plateau, previous = 0.0;
    for (int iter = 0; iter < 2; ++iter) {
        const double lc = (centre + up) / 2.0;
        double ratio = 0.0;
        for (int i = 1; i <= 75; ++i) {
            if (std::isnan(level[i]) || std::isnan(level[i - 1]) || !(level[i] >= lc)) continue;
            int above = 0;
            for (int j = i; j <= std::min(i + 5, 99); ++j)
                if (!std::isnan(level[j]) && level[j] >= lc) ++above;
            // At least 5 of the 6 rings from here on must reach the level, so a single bright ring
            // inside the shadow is passed over.
            if (above < 5) continue;
            // The crossing lies between the centres of bins i - 1 and i (clamped like the ray
            // crossings: an earlier bin above the level must not push it out of that span).
            const double frac =
                std::clamp((lc - level[i - 1]) / std::max(level[i] - level[i - 1], 1e-12), 0.0, 1.0);
            // Ring i - 1 has its centre at i - 0.5 percent. With levels 20 and 60 in rings 19 and
            // 20 and lc = 50, the fraction is 0.75 and the ratio 0.2025.
            ratio = (frac + i - 0.5) / 100.0;
            break;
        }
        // An implausible crossing, or none at all, falls back to the previous round, which is 0 in
        // the first one.
        if (ratio < 0.06 || ratio > 0.75) return previous;
        // The bin just outside the blurred shadow edge gives the level of the next round.
        const int j = RoundToInt(100.0 * ((3.0 * b + 2.0) / r + ratio));
        if (j > 89 || j < 0 || std::isnan(level[j]) || level[j] <= centre || iter == 1) return ratio;
        up = level[j];
        previous = ratio;
    }
    return previous;
}

// Tells which radius the half-level method of ObstructionFromProfile would read for a perfect dark
// disc of radius r after BoxBlur3 with radius b. DetectPupil uses it to undo the shift caused by
// the blur.
double BlurredShadowRadius(double r, int b) {
    if (!std::isfinite(r)) return r;
    // Half the width of the test strip: the disc plus room on each side for the blur and for the
    // outer level sample read below.
    const double hd = std::ceil(2.0 * (3.0 * b + 2.0) + r + 4.0);
    const int bb = std::max(1, b);
    // Real calls stay near a few million cells; absurd radii get no correction rather than a
    // huge allocation.
    if (!(hd < 1.0e6) || (2.0 * hd + 1.0) * (6.0 * bb + 3.0) > 8.0e6) return r;
    const int h = std::max(1, static_cast<int>(hd));
    // Only the samples along the axes are read. The disc and the separable blur are
    // symmetric under a swap of rows and columns, so the vertical axis equals the
    // horizontal one, and the horizontal axis depends only on the rows within three blur
    // radii of the centre row: a strip of those rows, of full width, gives the same values.
    const int half = std::min(h, 3 * bb + 1);
    const int n = 2 * h + 1;
    TDoubleImage disc(n, 2 * half + 1);
    for (int y = 0; y < 2 * half + 1; ++y) {
        const double dy = y - half;
        double* row = disc[y];
        for (int x = 0; x < n; ++x) {
            const double dx = x - h;
            // Zero inside and one outside, with a ramp one pixel wide: for r = 10 a distance of
            // 9.4 gives 0, 10 gives 0.5 and 10.6 gives 1.
            row[x] = std::clamp(std::sqrt(dx * dx + dy * dy) - r + 0.5, 0.0, 1.0);
        }
    }
    const TDoubleImage blurred = BoxBlur3(disc, b);
    std::vector<double> q(static_cast<std::size_t>(h) + 1);
    const double* mid = blurred[half];
    for (int k = 0; k <= h; ++k) q[k] = (mid[h + k] + mid[h - k]) / 2.0;
    double up = 1.0, measured = r;
    // Same two rounds as in the measurement, first against the full level and then against the
    // level just outside the edge. The two procedures must stay alike, or the correction no longer
    // matches what was measured.
    for (int iter = 0; iter < 2; ++iter) {
        const double lc = (q[0] + up) / 2.0;
        for (int k = 1; k <= h; ++k) {
            if (q[k] >= lc) {
                measured = (lc - q[k - 1]) / std::max(q[k] - q[k - 1], 1e-12) + k - 1;
                break;
            }
        }
        const int j = std::clamp(RoundToInt(3.0 * b + measured + 2.0), 0, h);
        up = q[j];
    }
    return measured;
}

// Second estimate of the shadow radius: on each ray, the first place where the fringe signal d
// becomes strong. o is the estimate so far and a the RMS of the undisturbed fringes; with either
// not positive the result is 0.
double ObstructionOnRays(const TDoubleImage& d, const TIFPupilInfo& pupil, double o, double a) {
    if (!(o > 0.0 && a > 0.0)) return 0.0;
    const TSampler D(d);
    const double r = pupil.R;
    // The walk starts at half the estimated shadow radius and ends somewhat beyond it. For o = 0.3
    // it covers 0.15 to 0.53 of the radius, and it never passes 0.85.
    const double t0 = 0.5 * o * r, lim = std::min(1.6 * o + 0.05, 0.85) * r;
    // A sine of RMS a peaks at a * sqrt(2), and 0.6 * 1.414214 gives the factor.
    const double thr = 0.848528137423857 * a;  // 60 % of the peak of fringes of RMS a
    TDoubleVector vals;
    for (const TRayDir& ray : RaySet(360)) {
        for (int i = 0;; ++i) {
            const double tt = t0 + 0.5 * i;
            if (!(tt < lim)) break;
            const double x = pupil.CX + tt * ray.c, y = pupil.CY + tt * ray.s;
            if (!D.Inside(x, y)) break;
            if (std::fabs(D(x, y)) >= thr) {
                vals.push_back(tt / r);
                break;
            }
        }
    }
    // A third of the 360 rays must have met a fringe; the median then ignores those that met one
    // late or hit noise.
    if (vals.size() < 120) return 0.0;
    return MedianOf(vals, static_cast<int>(vals.size()));
}

// Runs the complete detection. knownObstruction is a hint: it keeps slope samples out of the
// shadow and gives RefinePupilEdges a place to search, but it is never returned as a measured
// value. An image that is too small or has no outline gives an invalid result.
TIFPupilInfo DetectPupil(const TDoubleImage& img, double knownObstruction) {
    const TIFPupilInfo none;
    const int W = img.width(), H = img.height();
    if (W < 16 || H < 16) return none;
    const int f = BinFactor(W, H, 1200);
    TDoubleImage binned;
    if (f >= 2) binned = BinImage(img, f);
    const TDoubleImage& B = f >= 2 ? binned : img;
    const int w = B.width(), h = B.height();
    if (w < 16 || h < 16) return none;

    const double period = EstimateFringePeriod(B);
    // The box width 2 * b + 1 is matched to the period, because a mean over one full period
    // cancels the fringes: a period of 21 gives b = 10. The limits keep b between 2 and an eighth
    // of the smaller side, and without fringes a light blur of 3 is used.
    const int b = period > 0.0 ? std::min(std::max(RoundToInt((period - 1.0) / 2.0), 2),
                                          std::max(std::min(w, h) / 8, 2))
                               : 3;
    const TDoubleImage G = BoxBlur3(B, b);
    if constexpr (PupilDebugLog)
        std::cout << "  [pupil] bin " << f << " period " << FormatFixedInv(period, 2) << " blur " << b
                  << '\n';

    double step = 0.0;
    TIFPupilInfo bright = FindBrightDisc(G);
    DebugCircle("bright", bright);
    if (bright.Valid) {
        bright = RefineRimOnBrightness(G, bright, b, knownObstruction, true, step);
        DebugCircle("bright refined", bright);
    }

    TDoubleImage D, M;
    // D and M are filled only with a known period. The shadow search below reads them under the
    // same condition, so the two tests must stay in step.
    if (period > 0.0) {
        D = HighPassImage(B, G, b);
        M = LocalRmsImage(D, b);
        if constexpr (PupilDebugLog) gDebugModulation = M;
        const TIFPupilInfo fringe = FindModulationDisc(M);
        DebugCircle("modulation", fringe);
        // The fringe disc takes over when no bright disc was found or when the bright one sticks
        // out of it by more than 4 %. Radii 104 and 100 with centres 3 apart give 3 + 4 = 7, above
        // the limit of 4. A bright disc lying inside the fringe disc is kept.
        if (fringe.Valid &&
            (!bright.Valid || std::hypot(bright.CX - fringe.CX, bright.CY - fringe.CY) + bright.R - fringe.R >
                                  0.04 * fringe.R)) {
            double s1 = 0.0;
            const TIFPupilInfo rim1 = RefineRimOnBrightness(G, fringe, 2 * b + 1, knownObstruction, true, s1);
            // First test with a wide margin whether brightness has a real step near the fringe
            // outline. If so, that rim is refined on brightness with the normal margin; otherwise
            // the edge of the modulation itself is used, without extrapolating slopes.
            if (s1 >= 0.15 && PupilsAgree(rim1, fringe, 0.12))
                bright = RefineRimOnBrightness(G, rim1, b, knownObstruction, true, step);
            else
                bright = RefineRimOnBrightness(M, fringe, b, knownObstruction, false, step);
            DebugCircle("rim after modulation", bright);
        }
    }
    if (!bright.Valid) return none;

    double o = 0.0;
    if (period > 0.0) {
        double plateau = 0.0;
        o = ObstructionFromProfile(G, bright, 0.5, b, plateau);
        if (o > 0.0) {
            // The profile crossing of a blurred dark disc lies off its true edge; invert that
            // by fixed-point iteration on the ideal disc.
            const double m = o * bright.R;
            double c = m;
            // Corrects the trial radius by the error of its predicted reading. If a disc of 20
            // would read 18 where 20 was measured, the next trial is 22.
            for (int i = 0; i < 3; ++i) c = c + (m - BlurredShadowRadius(c, b));
            // A correction that runs out of a sensible range is dropped, and the uncorrected ratio
            // stays.
            if (c > 0.0 && c < 0.8 * bright.R) o = c / bright.R;
        } else {
            // The brightness shows no shadow, so look for a centre without fringes instead. The
            // radius max(b, 4) is the one LocalRmsImage used, and plateau is now a fringe RMS, as
            // ObstructionOnRays expects.
            o = ObstructionFromProfile(M, bright, 0.35, std::max(b, 4), plateau);
            if (o > 0.0) {
                const double o2 = ObstructionOnRays(D, bright, o, plateau);
                // The ray estimate may only enlarge the shadow, and by less than 30 %; otherwise
                // the profile value stands.
                if (o < o2 && o2 < 1.3 * o) o = o2;
            }
        }
    }
    bright.Obstruction = o;
    bright.ObsDX = bright.ObsDY = 0.0;
    bright.Manual = false;
    if (f > 1) {
        // Back to full-size pixels. Reduced pixel i covers f * i to f * i + f - 1, whose middle is
        // f * i + (f - 1) / 2: for f = 3, pixel 10 covers 30 to 32 and maps to 31.
        bright.CX = (f - 1) / 2.0 + f * bright.CX;
        bright.CY = (f - 1) / 2.0 + f * bright.CY;
        bright.R = f * bright.R;
    }
    DebugCircle("detected", bright);
    const TIFPupilInfo refined = RefinePupilEdges(img, bright, knownObstruction);
    DebugCircle("refined", refined);
    return refined;
}

// ---- edge refinement at full resolution --------------------------------------------------

bool RadialEdgeProfile(const TDoubleImage& img, double cx, double cy, double rStart, int n, int sign,
                       int rays, TDoubleVector& profile) {
    // Builds a profile of brightness differences against radius about a given centre. Sample k
    // lies at rStart + 0.5 * k, and entry k compares samples k and k + 4, so it belongs to the
    // radius rStart + 0.5 * (k + 2). With sign +1 a bright inside counts as positive, with -1 a
    // dark one.
    const int m = n - 4;
    if (m < 3) return false;
    const int per = rays / 36;
    if (per < 1) return false;
    const int total = 36 * per;
    const TSampler S(img);
    std::vector<double> sums(static_cast<std::size_t>(36) * m, 0.0);
    std::array<int, 36> counts{};
    std::vector<double> s(static_cast<std::size_t>(n));
    const double rEnd = rStart + (n - 1) / 2.0;
    for (int i = 0; i < total; ++i) {
        const double th = i * 2.0 * kPi / total;
        const double c = std::cos(th), sn = std::sin(th);
        // Testing both ends is enough, since a straight line between two points of a rectangle
        // stays inside it. A ray that leaves the image is dropped as a whole, so all entries of a
        // sector average the same rays.
        if (!S.Inside(cx + rEnd * c, cy + rEnd * sn) || !S.Inside(cx + rStart * c, cy + rStart * sn))
            continue;
        for (int k = 0; k < n; ++k) {
            const double t = rStart + 0.5 * k;
            s[k] = S(cx + t * c, cy + t * sn);
        }
        const int sec = i / per;
        ++counts[sec];
        double* row = sums.data() + static_cast<std::size_t>(sec) * m;
        for (int k = 0; k < m; ++k) row[k] += sign * (s[k] - s[k + 4]);
    }
    // A sector needs at least one ray even when it holds a single one.
    const int need = std::max(1, per / 2);
    std::array<int, 36> good{};
    int ngood = 0;
    for (int sec = 0; sec < 36; ++sec)
        if (counts[sec] >= need) good[ngood++] = sec;
    // At least half of the circle must be covered; a shorter arc leaves the centre poorly
    // determined.
    if (ngood < 18) return false;
    profile.assign(static_cast<std::size_t>(m), 0.0);
    std::array<double, 36> vals{};
    for (int k = 0; k < m; ++k) {
        for (int g = 0; g < ngood; ++g) {
            const int sec = good[g];
            vals[g] = sums[static_cast<std::size_t>(sec) * m + k] / counts[sec];
        }
        // Averaging sectors with the extremes trimmed keeps a few disturbed directions from
        // creating or hiding an edge. A wrong centre smears the edge over several radii and lowers
        // the peak, which is what EdgeSearch exploits.
        profile[k] = TrimmedMean(vals.data(), ngood);
    }
    return true;
}

// Tries a square grid of centres, k steps each way, and keeps the centre and radius with the
// strongest edge. The cost grows with the square of search / step, so callers begin coarse. Valid
// stays false if no centre gives a profile.
TEdgeSearchResult EdgeSearch(const TDoubleImage& img, double cx, double cy, double rLo, double rHi,
                             double search, double step, int sign, int rays) {
    TEdgeSearchResult res;
    res.Score = -std::numeric_limits<double>::max();
    if (!(rLo < rHi)) return res;
    // The margin of 1.5 pixels places the first usable entry, j = 1, exactly on rLo; the same
    // margin past rHi leaves room for the sample differences and for the neighbours of the
    // parabola.
    const double rs = std::max(rLo - 1.5, 0.5);
    const double nd = std::ceil(2.0 * (rHi + 1.5 - rs)) + 1.0;
    if (!(nd <= 1.0e6)) return res;  // absurd radii: no profile of that length is sampled
    const int n = static_cast<int>(nd);
    // The grid is bounded for absurd search/step ratios; real callers stay far below.
    const int k = std::min(std::max(0, RoundToInt(search / std::max(step, 1e-6))), 200);
    TDoubleVector profile, mag;
    for (int iy = -k; iy <= k; ++iy) {
        for (int ix = -k; ix <= k; ++ix) {
            const double ccx = cx + ix * step, ccy = cy + iy * step;
            if (!RadialEdgeProfile(img, ccx, ccy, rs, n, sign, rays, profile)) continue;
            const int m = static_cast<int>(profile.size());
            bool raised = false;
            for (int j = 1; j <= m - 2; ++j) {
                const double rj = rs + 0.5 * (j + 2);
                if (rj < rLo || rj > rHi || !(profile[j] > res.Score)) continue;
                res.Score = profile[j];
                res.CX = ccx;
                res.CY = ccy;
                res.Valid = true;
                const double a = profile[j - 1], c = profile[j], b = profile[j + 1];
                const double curv = a - 2.0 * c + b;
                double delta = 0.0;
                // Vertex of the parabola through the three entries, in steps of half a pixel.
                // Entries 6, 10, 8 give a curvature of -6 and delta = -2 / -12 = 0.17, so R grows
                // by 0.08. Without a downward curve the entry itself is used.
                if (curv < 0.0) delta = std::clamp((a - b) / (2.0 * curv), -0.5, 0.5);
                res.R = rj + 0.5 * delta;
                raised = true;
            }
            // Done after the scan over radii, when the best score for this centre is final.
            // Prominence compares it with the typical size of the profile, so noise that is strong
            // everywhere does not pass for an edge.
            if (raised) {
                mag.resize(profile.size());
                for (std::size_t i = 0; i < profile.size(); ++i) mag[i] = std::fabs(profile[i]);
                res.Prominence = res.Score / std::max(MedianOf(mag, m), 1e-12);
            }
        }
    }
    return res;
}

// Coarse to fine edge search: one wide search, on the half-size image if there is one, followed by
// narrower ones on the full image. If a fine search fails, the last good result is returned.
TEdgeSearchResult RefineEdge(const TDoubleImage& full, const TDoubleImage& half, double cx, double cy,
                             double rLo, double rHi, double search, int sign) {
    TEdgeSearchResult e;
    double s = 0.0;
    if (!half.empty()) {
        s = std::clamp(search / 8.0, 1.0, 8.0);
        // Averaging pixel pairs puts half-size pixel i at 2 * i + 0.5, hence the shift by 0.5 here
        // and its inverse on the way back.
        e = EdgeSearch(half, (cx - 0.5) / 2.0, (cy - 0.5) / 2.0, rLo / 2.0, rHi / 2.0, search / 2.0, s, sign,
                       360);
        if (!e.Valid) return e;
        e.CX = 2.0 * e.CX + 0.5;
        e.CY = 2.0 * e.CY + 0.5;
        e.R = 2.0 * e.R;
        s = 2.0 * s;
    } else {
        s = std::clamp(search / 5.0, 1.0, 8.0);
        e = EdgeSearch(full, cx, cy, rLo, rHi, search, s, sign, 720);
        if (!e.Valid) return e;
    }
    do {
        // Each round looks only about the last result, within the distance the previous grid could
        // have missed, and inside the original radius range. Starting at s = 6 the rounds use 6, 2
        // and 0.67, then stop at 0.5.
        const double w = std::max(1.5 * s, 2.0);
        const double sub = std::max(s / 3.0, 0.5);
        const TEdgeSearchResult f =
            EdgeSearch(full, e.CX, e.CY, std::max(e.R - w, rLo), std::min(e.R + w, rHi), s, sub, sign, 720);
        if (!f.Valid) return e;
        // Prominence is not copied: it keeps its value from the wide search, and RefinePupilEdges
        // tests that one.
        e.CX = f.CX;
        e.CY = f.CY;
        e.R = f.R;
        e.Score = f.Score;
        s = std::max(s / 3.0, 0.5);
    } while (s > 0.5);
    return e;
}

// Sharpens a detected circle and its shadow on a less reduced image. Each edge is accepted or
// refused on its own, so a weak one leaves the earlier value in place. The input image is not
// changed.
TIFPupilInfo RefinePupilEdges(const TDoubleImage& img, const TIFPupilInfo& pupil, double knownObstruction) {
    TIFPupilInfo res = pupil;
    if (!pupil.Valid) return res;
    const int f = BinFactor(img.width(), img.height(), 1600);
    TDoubleImage a = BoxBlurMean(BoxBlurMean(f >= 2 ? BinImage(img, f) : img, 1), 1);
    TDoubleImage half;
    // The coarse search runs on half-size data only if enough pixels remain; an empty half sends
    // RefineEdge to the full image.
    if (std::min(a.width(), a.height()) >= 400) half = BinImage(a, 2);

    const double off = (f - 1) / 2.0;
    double cx = (pupil.CX - off) / f, cy = (pupil.CY - off) / f, r = pupil.R / f;
    // Below 20 pixels the search ranges, which are fractions of r, shrink to about a pixel or
    // less, so the circle is returned as it came.
    if (!(r >= 20.0)) return res;

    const TSampler A(a);
    // Typical brightness inside the disc, from a circle at three quarters of the radius. The edge
    // scores are measured against it, which makes the limits independent of exposure.
    TDoubleVector samples;
    for (int i = 0; i < 360; ++i) {
        const double th = i * kPi / 180.0;
        const double x = cx + 0.75 * r * std::cos(th), y = cy + 0.75 * r * std::sin(th);
        if (A.Inside(x, y)) samples.push_back(A(x, y));
    }
    if (samples.size() < 60) return res;
    const double level = std::max(MedianOf(samples, static_cast<int>(samples.size())), 1e-12);

    const TEdgeSearchResult e = RefineEdge(a, half, cx, cy, 0.85 * r, 1.05 * r, 0.05 * r, +1);
    // The edge must stand out 2.5 times from its profile and reach 4 % of the disc brightness;
    // otherwise the earlier circle continues to be used.
    if (e.Valid && e.Prominence >= 2.5 && e.Score >= 0.04 * level) {
        cx = e.CX;
        cy = e.CY;
        r = e.R;
    }

    double o = pupil.Obstruction;
    // The hint only says where to look. If no shadow edge is confirmed there, Obstruction keeps
    // the value it came with.
    if (!(o > 0.0) && knownObstruction >= 0.05) o = knownObstruction;
    if (o > 0.0) {
        // Searched after the rim, because the ranges and the stored ratios refer to the final
        // centre and radius. For o = 0.3 the range is 0.24 to 0.365 of r, and the sign -1 asks for
        // an edge that is dark on the inside.
        const TEdgeSearchResult sh = RefineEdge(a, half, cx, cy, std::max(0.8 * o, 0.04) * r,
                                                std::min(1.15 * o + 0.02, 0.85) * r, 0.08 * r, -1);
        if (sh.Valid && sh.Prominence >= 2.5 && sh.Score >= 0.04 * level) {
            res.Obstruction = sh.R / r;
            // The shadow may sit off centre; its shift is stored as a fraction of the radius, so
            // it needs no scaling back to full size.
            res.ObsDX = (sh.CX - cx) / r;
            res.ObsDY = (sh.CY - cy) / r;
        }
    }
    res.CX = off + f * cx;
    res.CY = off + f * cy;
    res.R = f * r;
    return res;
}

}  // namespace vexo
