// Registration of the frames of a PSI series against the series outline, and the series
// outline found on the fringe modulation over the frames.
#include "IFPupilRegister.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "IFPupil.h"
#include "VexoImageLoad.h"
#include "VexoParallel.h"

namespace vexo {

TIFPupilInfo RegisterFramePupil(const TDoubleImage& frame, const TIFPupilInfo& pupil) {
    TIFPupilInfo res;
    res.Valid = false;
    // An outline from a file or a hand that is not finite cannot be refined.
    if (!pupil.Valid || !std::isfinite(pupil.CX) || !std::isfinite(pupil.CY) || !std::isfinite(pupil.R) ||
        !(pupil.R > 0.0) || frame.empty())
        return res;
    const TDoubleImage g = BoxBlur3(frame, 1);
    double step = 0.0;
    res = RefineRimOnBrightness(g, pupil, 4, pupil.Obstruction, true, step);
    const bool moved = res.CX != pupil.CX || res.CY != pupil.CY || res.R != pupil.R;
    res.Valid = step >= 0.1 && moved;
    if (res.Valid) {
        // The midpoint between the inner and the outer brightness follows the fringe that meets
        // the rim, and the fringes move from frame to frame: frames that stood still would show
        // shifts of several pixels. The steepest brightness step across the rim stays on the rim
        // whatever the fringe phase, so the registered circle is measured on that.
        TIFPupilInfo start = res;
        start.Obstruction = 0.0;
        const TIFPupilInfo edge = RefinePupilEdges(frame, start, 0.0);
        if (std::isfinite(edge.CX) && std::isfinite(edge.CY) && std::isfinite(edge.R)) {
            res.CX = edge.CX;
            res.CY = edge.CY;
            res.R = edge.R;
        }
    }
    res.Obstruction = pupil.Obstruction;
    res.ObsDX = pupil.ObsDX;
    res.ObsDY = pupil.ObsDY;
    res.Manual = pupil.Manual;
    return res;
}

}  // namespace vexo

// ---- series outline and registration -------------------------------------------------------

namespace vexo {

namespace {

// Camera pixels to the stack's binned pixels and back.
double ToStack(double c, int f) { return (c - (f - 1) / 2.0) / f; }
double FromStack(double c, int f) { return (f - 1) / 2.0 + f * c; }

}  // namespace

TIFSeriesStack BuildSeriesStack(const std::vector<const TDoubleImage*>& frames) {
    TIFSeriesStack st;
    if (frames.empty() || !frames[0] || frames[0]->empty()) return st;
    st.Factor = BinFactor(frames[0]->width(), frames[0]->height(), kSeriesStackSide);
    // Moments about the first frame's value (no cancellation between large sums), one binned
    // frame at a time.
    const TDoubleImage first = BinImage(*frames[0], st.Factor);
    const int w = first.width(), h = first.height();
    const std::size_t n = frames.size();
    TDoubleImage s1(w, h, 0.0), s2(w, h, 0.0), binned;
    for (std::size_t k = 1; k < n; ++k) {
        const TDoubleImage* b = frames[k];
        if (!b) return TIFSeriesStack{};
        if (st.Factor >= 2) {
            binned = BinImage(*frames[k], st.Factor);
            b = &binned;
        }
        if (!b->sameShape(w, h)) return TIFSeriesStack{};
        const double* v = b->data();
        const double* v0 = first.data();
        double* a1 = s1.data();
        double* a2 = s2.data();
        for (std::size_t i = 0; i < s1.size(); ++i) {
            const double d = v[i] - v0[i];
            a1[i] += d;
            a2[i] += d * d;
        }
    }
    st.Mean.assign(w, h, 0.0);
    st.Modulation.assign(w, h, 0.0);
    for (std::size_t i = 0; i < s1.size(); ++i) {
        const double m1 = s1.data()[i] / n;
        st.Mean.data()[i] = first.data()[i] + m1;
        const double var = s2.data()[i] / n - m1 * m1;
        st.Modulation.data()[i] = std::isfinite(var) ? std::sqrt(2.0 * std::max(var, 0.0)) : 0.0;
    }
    return st;
}

std::string SeriesOutlineCheck(const TIFSeriesStack& stack, const TIFPupilInfo& pupil) {
    const TDoubleImage& m0 = stack.Modulation;
    const int f = stack.Factor;
    if (!pupil.Valid || m0.width() < 16 || m0.height() < 16) return {};
    const double cx = ToStack(pupil.CX, f), cy = ToStack(pupil.CY, f), r = pupil.R / f;
    if (!(r >= 10.0)) return {};
    const TDoubleImage m = BoxBlur3(m0, 2);
    const int w = m.width(), h = m.height();
    auto inside = [&](double x, double y) { return x >= 0 && y >= 0 && x <= w - 1 && y <= h - 1; };
    // The modulation level inside the rim, clear of a central shadow.
    TDoubleVector level;
    for (int i = 0; i < 360; ++i) {
        const double a = i * 3.14159265358979323846 / 180.0;
        for (double t : {0.45 * r, 0.6 * r}) {
            const double x = cx + t * std::cos(a), y = cy + t * std::sin(a);
            if (inside(x, y)) level.push_back(SampleImageClamped(m, x, y));
        }
    }
    if (level.size() < 60) return {};
    const double half = 0.5 * MedianOf(level, static_cast<int>(level.size()));
    if (!(half > 0.0)) return {};
    // Where the modulation falls below half of that level, ray by ray, outwards from 0.5 R to
    // 1.3 R or the picture's edge; a ray counts when it reaches 1.05 R in the picture.
    TDoubleVector xs, ys;
    int rays = 0;
    for (int i = 0; i < 720; ++i) {
        const double a = i * 3.14159265358979323846 / 360.0, ca = std::cos(a), sa = std::sin(a);
        if (!inside(cx + 1.05 * r * ca, cy + 1.05 * r * sa) || !inside(cx + 0.5 * r * ca, cy + 0.5 * r * sa))
            continue;
        ++rays;
        double prev = SampleImageClamped(m, cx + 0.5 * r * ca, cy + 0.5 * r * sa);
        for (double t = 0.5 * r + 0.5; t <= 1.3 * r && inside(cx + t * ca, cy + t * sa); t += 0.5) {
            const double v = SampleImageClamped(m, cx + t * ca, cy + t * sa);
            if (v < half) {
                const double te = t - 0.5 + 0.5 * (prev - half) / std::max(prev - v, 1e-12);
                xs.push_back(cx + te * ca);
                ys.push_back(cy + te * sa);
                break;
            }
            prev = v;
        }
    }
    if (rays < 90) return {};  // too little of the rim in the picture to judge
    const double seen = static_cast<double>(xs.size()) / rays;
    double fx = 0.0, fy = 0.0, fr = 0.0;
    if (seen < 0.5 || !FitCircleRobust(xs, ys, fx, fy, fr))
        return "the mirror outline found automatically is doubtful: the fringes stop at its rim on only " +
               FormatFixedInv(100.0 * seen, 0) + " % of it - check the outline";
    const double off = f * (std::fabs(fr - r) + std::hypot(fx - cx, fy - cy));
    if (off > std::max(2.0, 0.03 * pupil.R))
        return "the mirror outline found automatically is doubtful: the fringes stop " +
               FormatFixedInv(off, 1) + " px from its rim - check the outline";
    return {};
}

TIFPupilInfo DetectSeriesPupil(const TIFSeriesStack& stack, double knownObstruction, std::string& check) {
    check.clear();
    const int f = stack.Factor;
    auto toCamera = [f](TIFPupilInfo p) {
        p.CX = FromStack(p.CX, f);
        p.CY = FromStack(p.CY, f);
        p.R *= f;
        p.Manual = false;
        return p;
    };
    // The mean frame first, as for a single picture. When the fringes do not stop at its rim
    // (a bright halo around the mirror taken for the mirror), the modulation decides: there the
    // mirror is the bright disc and the halo is dark.
    TIFPupilInfo p = DetectPupil(stack.Mean, knownObstruction);
    if (p.Valid) {
        p = toCamera(p);
        check = SeriesOutlineCheck(stack, p);
        if (check.empty()) return p;
    }
    TIFPupilInfo m = DetectPupil(stack.Modulation, knownObstruction);
    if (!m.Valid) return p;  // the mean frame's outline, doubt and all
    m = toCamera(m);
    check = SeriesOutlineCheck(stack, m);
    return m;
}

}  // namespace vexo

// ---- frame offsets on what the fringes do not move ------------------------------------------

namespace vexo {

namespace {

// The annulus around the mirror whose structure registers the frames, in outline radii: clear
// of the rim's blur inside, and within the bright halo that real Bath photographs show.
constexpr double kStaticInner = 1.03;
constexpr double kStaticOuter = 1.4;
// The working resolution: the outline radius is brought to at most this many pixels.
constexpr double kWorkRadius = 320.0;
// Coarse search: +-kSearchSteps pixels on the coarsest level of the pyramid.
constexpr int kSearchSteps = 4;
// A static-structure match is taken when the frames correlate at least this well and the
// offset's standard error stays below kStaticMaxError working pixels.
constexpr double kStaticMinCorrelation = 0.5;
constexpr double kStaticMaxError = 0.02;
// A camera that moved moves everything around the mirror by the same amount; a light source
// that moves with the phase steps changes the halo's brightness and shape instead, which
// parts of the structure read as different "shifts". A frame's shift is taken only when the
// parts agree: every two of them within kAgreePx plus kAgreeRel of the shift (camera pixels).
constexpr double kAgreePx = 0.3;
constexpr double kAgreeRel = 0.1;
// A part counts when it correlates at least kStaticMinCorrelation after the fit and its
// offset's standard error stays below kPartMaxError working pixels; at least kMinParts must.
constexpr double kPartMaxError = 0.05;
constexpr std::size_t kMinParts = 3;

// A window of the frames around the outline, binned by Factor: cell (i, j) is the mean of the
// camera pixels X0 + Factor i .. X0 + Factor i + Factor - 1 (columns), rows likewise.
struct TWindow {
    int X0 = 0, Y0 = 0, Factor = 1, W = 0, H = 0;
    double CX = 0.0, CY = 0.0, R = 0.0;  // the outline in cells
};

TWindow MakeWindow(int width, int height, const TIFPupilInfo& outline) {
    TWindow w;
    w.Factor = std::max(1, static_cast<int>(std::ceil(outline.R / kWorkRadius)));
    const double half = (kStaticOuter + 0.15) * outline.R + 8.0 * w.Factor;
    const int x0 = std::max(0, static_cast<int>(std::floor(outline.CX - half)));
    const int y0 = std::max(0, static_cast<int>(std::floor(outline.CY - half)));
    const int x1 = std::min(width, static_cast<int>(std::ceil(outline.CX + half)) + 1);
    const int y1 = std::min(height, static_cast<int>(std::ceil(outline.CY + half)) + 1);
    w.X0 = x0;
    w.Y0 = y0;
    w.W = std::max(0, (x1 - x0) / w.Factor);
    w.H = std::max(0, (y1 - y0) / w.Factor);
    w.CX = (outline.CX - x0 - (w.Factor - 1) / 2.0) / w.Factor;
    w.CY = (outline.CY - y0 - (w.Factor - 1) / 2.0) / w.Factor;
    w.R = outline.R / w.Factor;
    return w;
}

TDoubleImage CutWindow(const TDoubleImage& frame, const TWindow& w) {
    TDoubleImage out(w.W, w.H, 0.0);
    const int f = w.Factor;
    const double inv = 1.0 / (static_cast<double>(f) * f);
    // A camera frame is read once here, as fast as the memory allows: bands of rows in parallel.
    ParallelRows(w.H, static_cast<std::size_t>(w.W) * f * f, [&](int j0, int j1) {
        for (int j = j0; j < j1; ++j) {
            double* o = out[j];
            for (int dy = 0; dy < f; ++dy) {
                const double* in = frame[static_cast<std::size_t>(w.Y0 + j * f + dy)] + w.X0;
                for (int i = 0; i < w.W; ++i) {
                    double s = 0.0;
                    for (int dx = 0; dx < f; ++dx) s += in[i * f + dx];
                    o[i] += s;
                }
            }
            for (int i = 0; i < w.W; ++i) o[i] *= inv;
        }
    });
    return out;
}

// One level of the pyramid: the image, the outline in its cells and the cells of the annulus
// that keep Margin cells from the border.
struct TLevel {
    TDoubleImage Img;
    double CX = 0.0, CY = 0.0, R = 0.0;
    std::vector<int> Cells;
};

std::vector<int> AnnulusCells(int w, int h, double cx, double cy, double r, int margin, int stride,
                              double clear) {
    std::vector<int> cells;
    const double a = std::max(kStaticInner * r, r + clear);
    const double a2 = a * a, b2 = kStaticOuter * kStaticOuter * r * r;
    for (int y = margin; y < h - margin; y += stride)
        for (int x = margin; x < w - margin; x += stride) {
            const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            if (d2 >= a2 && d2 <= b2) cells.push_back(y * w + x);
        }
    return cells;
}

// The normalised correlation of Ref over Cells with Mov moved by (dx, dy) whole cells; the
// fitted gain and offset Mov = gain Ref + offset come along.
double Correlation(const TLevel& ref, const TDoubleImage& mov, int dx, int dy, double* gain = nullptr,
                   double* offset = nullptr, const std::vector<int>* only = nullptr) {
    const std::vector<int>& cells = only ? *only : ref.Cells;
    const int w = ref.Img.width();
    const double* a = ref.Img.data();
    const double* b = mov.data();
    const std::ptrdiff_t d = static_cast<std::ptrdiff_t>(dy) * w + dx;
    double sa = 0.0, sb = 0.0, saa = 0.0, sbb = 0.0, sab = 0.0;
    for (int c : cells) {
        const double va = a[c], vb = b[c + d];
        sa += va;
        sb += vb;
        saa += va * va;
        sbb += vb * vb;
        sab += va * vb;
    }
    const double n = static_cast<double>(cells.size());
    if (n < 1.0) return 0.0;
    const double vaa = saa - sa * sa / n, vbb = sbb - sb * sb / n, vab = sab - sa * sb / n;
    if (!(vaa > 0.0) || !(vbb > 0.0)) return 0.0;
    if (gain) *gain = vab / vaa;
    if (offset) *offset = (sb - vab / vaa * sa) / n;
    return vab / std::sqrt(vaa * vbb);
}

// Catmull-Rom weights of the four samples around a position with fraction t.
void CubicWeights(double t, double* w) {
    const double t2 = t * t, t3 = t2 * t;
    w[0] = -0.5 * t3 + t2 - 0.5 * t;
    w[1] = 1.5 * t3 - 2.5 * t2 + 1.0;
    w[2] = -1.5 * t3 + 2.0 * t2 + 0.5 * t;
    w[3] = 0.5 * t3 - 0.5 * t2;
}

// Bicubic sample of Img and of its two derivatives at (x, y); false when the 4 x 4
// neighbourhood leaves the image.
bool SampleCubic(const TDoubleImage& img, double x, double y, double& v, double& gx, double& gy) {
    const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    if (ix < 1 || iy < 1 || ix + 2 >= img.width() || iy + 2 >= img.height()) return false;
    const double tx = x - ix, ty = y - iy;
    double wx[4], wy[4], dwx[4], dwy[4];
    CubicWeights(tx, wx);
    CubicWeights(ty, wy);
    // The derivatives of the weights.
    auto dweights = [](double t, double* w) {
        const double t2 = t * t;
        w[0] = -1.5 * t2 + 2.0 * t - 0.5;
        w[1] = 4.5 * t2 - 5.0 * t;
        w[2] = -4.5 * t2 + 4.0 * t + 0.5;
        w[3] = 1.5 * t2 - t;
    };
    dweights(tx, dwx);
    dweights(ty, dwy);
    v = gx = gy = 0.0;
    for (int j = 0; j < 4; ++j) {
        const double* row = img[static_cast<std::size_t>(iy - 1 + j)] + (ix - 1);
        double s = 0.0, sd = 0.0;
        for (int i = 0; i < 4; ++i) {
            s += wx[i] * row[i];
            sd += dwx[i] * row[i];
        }
        v += wy[j] * s;
        gx += wy[j] * sd;
        gy += dwy[j] * s;
    }
    return true;
}

// Gauss-Jordan inversion of a symmetric 4 x 4 matrix; false when it is singular.
bool Invert4(std::array<std::array<double, 4>, 4> a, std::array<std::array<double, 4>, 4>& inv) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) inv[i][j] = i == j ? 1.0 : 0.0;
    double scale = 0.0;
    for (int i = 0; i < 4; ++i) scale = std::max(scale, std::fabs(a[i][i]));
    if (!(scale > 0.0)) return false;
    for (int c = 0; c < 4; ++c) {
        int p = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        if (!(std::fabs(a[p][c]) > 1e-12 * scale)) return false;
        std::swap(a[p], a[c]);
        std::swap(inv[p], inv[c]);
        const double d = 1.0 / a[c][c];
        for (int j = 0; j < 4; ++j) {
            a[c][j] *= d;
            inv[c][j] *= d;
        }
        for (int r = 0; r < 4; ++r) {
            if (r == c) continue;
            const double m = a[r][c];
            if (m == 0.0) continue;
            for (int j = 0; j < 4; ++j) {
                a[r][j] -= m * a[c][j];
                inv[r][j] -= m * inv[c][j];
            }
        }
    }
    return true;
}

// Sub-cell offset of Mov against Ref from the start (dx, dy): least squares of
// Mov(p + d) = gain Ref(p) + offset over the annulus (or over the cells Only), Gauss-Newton on
// a bicubic Mov. Error receives the offset's standard error (cells), Corr the final
// correlation.
bool RefineOffset(const TLevel& ref, const TDoubleImage& mov, double& dx, double& dy, double& error,
                  double& corr, const std::vector<int>* only = nullptr) {
    const std::vector<int>& cells = only ? *only : ref.Cells;
    const int w = ref.Img.width();
    double gain = 1.0, offset = 0.0;
    corr = Correlation(ref, mov, static_cast<int>(std::nearbyint(dx)), static_cast<int>(std::nearbyint(dy)),
                       &gain, &offset, &cells);
    std::array<std::array<double, 4>, 4> inv{};
    double rss = 0.0;
    std::size_t used = 0;
    for (int it = 0; it < 8; ++it) {
        std::array<std::array<double, 4>, 4> n{};
        std::array<double, 4> rhs{};
        rss = 0.0;
        used = 0;
        for (int c : cells) {
            const int x = c % w, y = c / w;
            double v = 0.0, gx = 0.0, gy = 0.0;
            if (!SampleCubic(mov, x + dx, y + dy, v, gx, gy)) continue;
            const double a = ref.Img.data()[c];
            const double r = v - gain * a - offset;
            const double j[4] = {gx, gy, -a, -1.0};
            for (int p = 0; p < 4; ++p) {
                rhs[p] -= j[p] * r;
                for (int q = p; q < 4; ++q) n[p][q] += j[p] * j[q];
            }
            rss += r * r;
            ++used;
        }
        for (int p = 0; p < 4; ++p)
            for (int q = 0; q < p; ++q) n[p][q] = n[q][p];
        if (used < 200 || !Invert4(n, inv)) return false;
        double step[4] = {};
        for (int p = 0; p < 4; ++p)
            for (int q = 0; q < 4; ++q) step[p] += inv[p][q] * rhs[q];
        // A step of more than a cell leaves the start the search found: no match there.
        if (!(std::fabs(step[0]) < 1.5 && std::fabs(step[1]) < 1.5)) return false;
        dx += step[0];
        dy += step[1];
        gain += step[2];
        offset += step[3];
        if (std::hypot(step[0], step[1]) < 1e-3) break;
    }
    const double s2 = rss / std::max<double>(1.0, static_cast<double>(used) - 4.0);
    error = std::sqrt(s2 * std::max(inv[0][0], inv[1][1]));
    // The correlation that the fitted gain leaves: 1 - residual / total variance of Mov.
    double sb = 0.0, sbb = 0.0;
    std::size_t m = 0;
    for (int c : cells) {
        double v = 0.0, gx = 0.0, gy = 0.0;
        if (!SampleCubic(mov, c % w + dx, c / w + dy, v, gx, gy)) continue;
        sb += v;
        sbb += v * v;
        ++m;
    }
    const double var = m > 0 ? sbb - sb * sb / m : 0.0;
    corr = var > 0.0 ? std::sqrt(std::max(0.0, 1.0 - rss / var)) : 0.0;
    return std::isfinite(dx) && std::isfinite(dy) && std::isfinite(error);
}

// The binomial blur [1 4 6 4 1] / 16 along rows and columns (a Gaussian of one cell), border
// cells repeated: it takes the pixel noise and the JPEG blocks off the structure.
TDoubleImage Binomial5(const TDoubleImage& img) {
    const int w = img.width(), h = img.height();
    TDoubleImage t(w, h), out(w, h);
    auto cl = [](int i, int n) { return std::clamp(i, 0, n - 1); };
    for (int y = 0; y < h; ++y) {
        const double* s = img[y];
        double* d = t[y];
        for (int x = 0; x < w; ++x)
            d[x] = (s[cl(x - 2, w)] + 4.0 * s[cl(x - 1, w)] + 6.0 * s[x] + 4.0 * s[cl(x + 1, w)] +
                    s[cl(x + 2, w)]) *
                   0.0625;
    }
    for (int y = 0; y < h; ++y) {
        const double* a = t[cl(y - 2, h)];
        const double* b = t[cl(y - 1, h)];
        const double* c = t[y];
        const double* e = t[cl(y + 1, h)];
        const double* f = t[cl(y + 2, h)];
        double* d = out[y];
        for (int x = 0; x < w; ++x) d[x] = (a[x] + 4.0 * b[x] + 6.0 * c[x] + 4.0 * e[x] + f[x]) * 0.0625;
    }
    return out;
}

// The pyramid of a blurred window: level 0 the window itself, each further level half the
// size, down to an outline radius of about 60 cells (at most 4 levels).
std::vector<TDoubleImage> Pyramid(const TDoubleImage& img, double r) {
    std::vector<TDoubleImage> levels;
    levels.push_back(Binomial5(img));
    while (levels.size() < 4 && r / 2.0 >= 60.0 && levels.back().width() >= 64 &&
           levels.back().height() >= 64) {
        levels.push_back(BinImage(levels.back(), 2));
        r /= 2.0;
    }
    return levels;
}

// The reference levels of frame 0 with their annulus cells; empty when the annulus is too
// small at any level.
std::vector<TLevel> ReferenceLevels(const std::vector<TDoubleImage>& pyr, const TWindow& win) {
    std::vector<TLevel> levels(pyr.size());
    const int last = static_cast<int>(pyr.size()) - 1;
    for (int l = 0; l <= last; ++l) {
        TLevel& lv = levels[l];
        lv.Img = pyr[l];
        const double s = static_cast<double>(1 << l);
        lv.CX = (win.CX - (s - 1.0) / 2.0) / s;
        lv.CY = (win.CY - (s - 1.0) / 2.0) / s;
        lv.R = win.R / s;
        // Room for the search: the coarse range on the last level, a cell and the cubic's
        // reach on the others, plus the offset carried down from above.
        const int margin = l == last ? kSearchSteps + 3 : (kSearchSteps + 2) * (1 << (last - l)) + 3;
        // The finest level samples every second cell of every second row (the blurred image
        // varies little from cell to cell, and the offset stays as sharp). The rim's light,
        // spread by the blur, stays out of the annulus.
        lv.Cells = AnnulusCells(lv.Img.width(), lv.Img.height(), lv.CX, lv.CY, lv.R, margin, l == 0 ? 2 : 1,
                                l == 0 ? 4.0 : 3.0);
        if (lv.Cells.size() < 200) return {};
    }
    return levels;
}

// What the structure around the mirror tells of a frame.
enum class TStaticFit { None, Unconfirmed, Measured };

// The parts of the annulus that are measured on their own: the left, right, upper and lower
// halves and the inner and outer band.
constexpr int kParts = 6;
int PartsOfCell(double x, double y, double r) {
    const double rho = std::hypot(x, y) / r;
    return (x < 0.0 ? 1 : 2) | (y < 0.0 ? 4 : 8) | (rho < 0.5 * (kStaticInner + kStaticOuter) ? 16 : 32);
}

// The offset of one frame against the reference on the annulus, coarse to fine, then on each
// part of the annulus from there. None when the structure does not register the frame,
// Unconfirmed when the parts do not move together or too few of them register (no camera
// motion that can be told then, and no shift);
// Measured gives the whole annulus' offset. CellPx is the size of a working cell in camera
// pixels.
TStaticFit StaticOffset(const std::vector<TLevel>& ref, const std::vector<TDoubleImage>& pyr, double cellPx,
                        double& dx, double& dy) {
    const int last = static_cast<int>(ref.size()) - 1;
    int bx = 0, by = 0;
    double best = -2.0;
    for (int y = -kSearchSteps; y <= kSearchSteps; ++y)
        for (int x = -kSearchSteps; x <= kSearchSteps; ++x) {
            const double c = Correlation(ref[last], pyr[last], x, y);
            if (c > best) {
                best = c;
                bx = x;
                by = y;
            }
        }
    for (int l = last - 1; l >= 0; --l) {
        const int cx = 2 * bx, cy = 2 * by;
        best = -2.0;
        for (int y = cy - 1; y <= cy + 1; ++y)
            for (int x = cx - 1; x <= cx + 1; ++x) {
                const double c = Correlation(ref[l], pyr[l], x, y);
                if (c > best) {
                    best = c;
                    bx = x;
                    by = y;
                }
            }
    }
    if (!(best >= kStaticMinCorrelation)) return TStaticFit::None;
    dx = bx;
    dy = by;
    double error = 0.0, corr = 0.0;
    if (!RefineOffset(ref[0], pyr[0], dx, dy, error, corr)) return TStaticFit::None;
    if (!(corr >= kStaticMinCorrelation && error <= kStaticMaxError)) return TStaticFit::None;

    // Each part on its own, from the whole annulus' offset.
    const TLevel& whole = ref[0];
    const int w = whole.Img.width();
    // Every second cell of the annulus serves the parts: they only have to agree within a few
    // tenths of a pixel, and half the cells halve their cost.
    std::array<std::vector<int>, kParts> parts;
    for (std::size_t i = 0; i < whole.Cells.size(); i += 2) {
        const int c = whole.Cells[i];
        const int m = PartsOfCell(c % w - whole.CX, c / w - whole.CY, whole.R);
        for (int b = 0; b < kParts; ++b)
            if (m & (1 << b)) parts[b].push_back(c);
    }
    // The parts are measured side by side (each is a few fits over a few thousand cells).
    std::array<std::array<double, 2>, kParts> at{};
    std::array<bool, kParts> ok{};
    ParallelFor(kParts, 1, [&](int p0, int p1) {
        for (int p = p0; p < p1; ++p) {
            double px = dx, py = dy, e = 0.0, pc = 0.0;
            ok[p] = parts[p].size() >= 200 && RefineOffset(whole, pyr[0], px, py, e, pc, &parts[p]) &&
                    pc >= kStaticMinCorrelation && e <= kPartMaxError;
            at[p] = {px, py};
        }
    });
    std::vector<std::array<double, 2>> found;
    for (int p = 0; p < kParts; ++p)
        if (ok[p]) found.push_back(at[p]);
    if (found.size() < kMinParts) return TStaticFit::Unconfirmed;
    const double tol = (kAgreePx + kAgreeRel * cellPx * std::hypot(dx, dy)) / cellPx;
    for (std::size_t i = 0; i < found.size(); ++i)
        for (std::size_t j = i + 1; j < found.size(); ++j)
            if (std::hypot(found[i][0] - found[j][0], found[i][1] - found[j][1]) > tol)
                return TStaticFit::Unconfirmed;
    return TStaticFit::Measured;
}

// The centroid of the frame's lit area within 1.1 outline radii: every cell at or above a
// level between the background and the darkest part of the mirror counts fully, cells in
// between in proportion. False when the mirror's dark parts come too near the background
// (dark fringes would then shape the lit area) or the disc leaves the window.
bool LitCentroid(const TDoubleImage& img, const TWindow& win, double obstruction, double& cx, double& cy) {
    const int w = img.width(), h = img.height();
    const double r = win.R, lim = 1.1 * r;
    if (win.CX - lim < 0.0 || win.CY - lim < 0.0 || win.CX + lim > w - 1 || win.CY + lim > h - 1)
        return false;
    TDoubleVector outside, inside;
    const double in0 = std::clamp(obstruction, 0.0, 0.9) + 0.1, in1 = 0.9;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double rho = std::hypot(x - win.CX, y - win.CY) / r;
            if (!std::isfinite(img[y][x])) continue;
            if (rho >= 1.2 && rho <= kStaticOuter)
                outside.push_back(img[y][x]);
            else if (rho >= in0 && rho <= in1)
                inside.push_back(img[y][x]);
        }
    if (outside.size() < 100 || inside.size() < 100) return false;
    const double bg = MedianOf(outside, static_cast<int>(outside.size()));
    for (double& v : outside) v = std::fabs(v - bg);
    const double sigma = 1.4826 * MedianOf(outside, static_cast<int>(outside.size()));
    std::sort(inside.begin(), inside.end());
    const double dark = inside[inside.size() / 50];  // 2nd percentile: the dark fringes
    const double span = dark - bg;
    if (!(span > 10.0 * sigma) || !(span > 0.0)) return false;
    const double lo = bg + 0.2 * span, hi = bg + 0.4 * span;
    double s = 0.0, sx = 0.0, sy = 0.0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x - win.CX, dy = y - win.CY;
            if (dx * dx + dy * dy > lim * lim) continue;
            const double v = img[y][x];
            const double m = std::isfinite(v) ? std::clamp((v - lo) / (hi - lo), 0.0, 1.0) : 0.0;
            s += m;
            sx += m * x;
            sy += m * y;
        }
    if (!(s > 0.5 * 3.14159265358979323846 * r * r)) return false;
    cx = sx / s;
    cy = sy / s;
    return true;
}

}  // namespace

std::vector<TIFFrameOffset> MeasureFrameOffsets(const std::vector<const TDoubleImage*>& frames,
                                                const TIFPupilInfo& outline,
                                                const std::function<void(int k)>& beforeFrame) {
    std::vector<TIFFrameOffset> res;
    if (!outline.Valid || !std::isfinite(outline.CX) || !std::isfinite(outline.CY) ||
        !std::isfinite(outline.R) || !(outline.R >= 10.0) || frames.empty() || !frames[0] ||
        frames[0]->empty())
        return res;
    const int width = frames[0]->width(), height = frames[0]->height();
    for (const TDoubleImage* f : frames)
        if (!f || !f->sameShape(width, height)) return res;
    const TWindow win = MakeWindow(width, height, outline);
    if (win.W < 32 || win.H < 32) return res;
    res.assign(frames.size(), TIFFrameOffset{});
    if (beforeFrame) beforeFrame(0);
    const TDoubleImage w0 = CutWindow(*frames[0], win);
    const std::vector<TLevel> ref = ReferenceLevels(Pyramid(w0, win.R), win);
    double lx0 = 0.0, ly0 = 0.0;
    const bool lit0 = LitCentroid(w0, win, outline.Obstruction, lx0, ly0);
    const double f = win.Factor;
    for (std::size_t k = 1; k < frames.size(); ++k) {
        if (beforeFrame) beforeFrame(static_cast<int>(k));
        const TDoubleImage wk = CutWindow(*frames[k], win);
        TIFFrameOffset& o = res[k];
        double dx = 0.0, dy = 0.0;
        const TStaticFit fit =
            ref.empty() ? TStaticFit::None : StaticOffset(ref, Pyramid(wk, win.R), f, dx, dy);
        if (fit == TStaticFit::Measured) {
            o.Valid = o.OnStatic = true;
            o.DX = f * dx;
            o.DY = f * dy;
            res[0].Valid = res[0].OnStatic = true;
        } else if (fit == TStaticFit::None && lit0 && LitCentroid(wk, win, outline.Obstruction, dx, dy)) {
            o.Valid = true;
            o.DX = f * (dx - lx0);
            o.DY = f * (dy - ly0);
            res[0].Valid = true;
        }
    }
    return res;
}

double LargestFrameShift(const std::vector<TIFFrameOffset>& offsets) {
    double shift = 0.0;
    for (std::size_t i = 0; i < offsets.size(); ++i)
        for (std::size_t j = i + 1; j < offsets.size(); ++j)
            if (offsets[i].Valid && offsets[j].Valid)
                shift =
                    std::max(shift, std::hypot(offsets[i].DX - offsets[j].DX, offsets[i].DY - offsets[j].DY));
    return shift;
}

}  // namespace vexo
