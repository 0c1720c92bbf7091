// Registration of the frames of a PSI series against the series outline, and the series
// outline found on the fringe modulation over the frames.
#include "IFPupilRegister.h"

#include <algorithm>
#include <cmath>

#include "IFPupil.h"
#include "VexoImageLoad.h"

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
