// Synthetic interferograms for tests and benchmarks: a mirror disc with carrier fringes, an
// optional central shadow (off-centre if asked) with spider vanes, vignetting, a tilted
// background and Gaussian noise. Pixels that an edge crosses are integrated over the pixel
// area by supersampling, so the true outline is known to a small fraction of a pixel.
//
// Header-only so every test program and benchmark can use it without linking anything.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>

#include "ImageTypes.h"

namespace vexo::synth {

struct TSynthInterferogram {
    int Width = 1024;
    int Height = 768;
    // Outline in pixels: x the column, y the row, integer values at pixel centres.
    double CX = 512.0;
    double CY = 384.0;
    double R = 300.0;
    // Central shadow: radius / R, and its centre offset in units of R. 0 = none.
    double Obstruction = 0.0;
    double ObsDX = 0.0;
    double ObsDY = 0.0;
    // Spider: Vanes arms of width SpiderWidthPx from the shadow centre outwards, the first at
    // SpiderAngleDeg. They cross the whole pupil, as the vanes of a telescope do.
    int SpiderVanes = 0;
    double SpiderWidthPx = 0.0;
    double SpiderAngleDeg = 45.0;
    // Carrier fringes: period in pixels (0 = none) and direction of the fringe normal.
    double PeriodPx = 20.0;
    double FringeAngleDeg = 30.0;
    double Contrast = 0.7;       // fringe visibility, 1 = dark fringes fall to zero
    double PhaseAtRimRad = 0.0;  // defocus-like curvature: extra phase PhaseAtRimRad * rho^2
    double AstigAtRimRad = 0.0;  // astigmatism: extra phase AstigAtRimRad * rho^2 cos(2 theta)
    double PhaseOffsetRad = 0.0;
    // Levels: mean pupil brightness, vignetting (relative drop at the rim, quadratic in rho),
    // background level outside and its gradient per pixel.
    double Brightness = 1000.0;
    double Vignetting = 0.0;
    double Background = 40.0;
    double BackgroundSlopeX = 0.0;
    double BackgroundSlopeY = 0.0;
    double NoiseSigma = 0.0;
    // An unfringed lit ring around the mirror (its bevel or cell catching light): outer radius
    // in units of R (0 = none) and its brightness.
    double HaloOuter = 0.0;
    double HaloLevel = 0.0;
    int Supersample = 8;
    std::uint64_t Seed = 12345;
    // Optional replacement of the phase (radians) at a point; rho and theta in pupil units.
    std::function<double(double x, double y, double rho, double theta)> Phase;
};

namespace detail {

inline std::uint64_t SplitMix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline double Uniform01(std::uint64_t& s) { return ((SplitMix(s) >> 11) + 0.5) * (1.0 / 9007199254740992.0); }

}  // namespace detail

// The geometry of one rendering, with the directions computed once.
class TSynthRenderer {
  public:
    explicit TSynthRenderer(const TSynthInterferogram& s) : s_(s) {
        constexpr double pi = 3.14159265358979323846;
        ox_ = s.CX + s.ObsDX * s.R;
        oy_ = s.CY + s.ObsDY * s.R;
        ro_ = s.Obstruction * s.R;
        vanes_ = (s.SpiderVanes > 0 && s.SpiderWidthPx > 0.0) ? (s.SpiderVanes > 16 ? 16 : s.SpiderVanes) : 0;
        for (int k = 0; k < vanes_; ++k) {
            const double a = (s.SpiderAngleDeg + 360.0 * k / s.SpiderVanes) * pi / 180.0;
            vc_[k] = std::cos(a);
            vs_[k] = std::sin(a);
        }
        const double a = s.FringeAngleDeg * pi / 180.0;
        fx_ = s.PeriodPx > 0.0 ? 2.0 * pi * std::cos(a) / s.PeriodPx : 0.0;
        fy_ = s.PeriodPx > 0.0 ? 2.0 * pi * std::sin(a) / s.PeriodPx : 0.0;
    }

    // Whether (x, y) lies on the mirror surface that reflects: inside the disc, outside the
    // shadow, off the spider vanes.
    bool Lit(double x, double y) const {
        const double dx = x - s_.CX, dy = y - s_.CY;
        if (dx * dx + dy * dy > s_.R * s_.R) return false;
        const double ex = x - ox_, ey = y - oy_;
        if (ro_ > 0.0 && ex * ex + ey * ey < ro_ * ro_) return false;
        for (int k = 0; k < vanes_; ++k) {
            const double along = ex * vc_[k] + ey * vs_[k], across = -ex * vs_[k] + ey * vc_[k];
            if (along > 0.0 && std::fabs(across) < s_.SpiderWidthPx / 2.0) return false;
        }
        return true;
    }

    double Intensity(double x, double y) const {
        if (s_.HaloOuter > 1.0) {
            const double hx = x - s_.CX, hy = y - s_.CY, d2 = hx * hx + hy * hy;
            if (d2 > s_.R * s_.R && d2 < s_.HaloOuter * s_.HaloOuter * s_.R * s_.R) return s_.HaloLevel;
        }
        if (!Lit(x, y))
            return s_.Background + s_.BackgroundSlopeX * (x - s_.CX) + s_.BackgroundSlopeY * (y - s_.CY);
        const double dx = x - s_.CX, dy = y - s_.CY;
        const double rr = s_.R * s_.R;
        const double rho2 = (dx * dx + dy * dy) / rr;
        double fringes = 0.0;
        if (s_.Phase) {
            fringes = s_.Contrast * std::cos(s_.Phase(x, y, std::sqrt(rho2), std::atan2(dy, dx)));
        } else if (s_.PeriodPx > 0.0) {
            const double phase = fx_ * dx + fy_ * dy + s_.PhaseAtRimRad * rho2 + s_.PhaseOffsetRad +
                                 s_.AstigAtRimRad * (dx * dx - dy * dy) / rr;
            fringes = s_.Contrast * std::cos(phase);
        }
        return s_.Brightness * (1.0 - s_.Vignetting * rho2) * (1.0 + fringes);
    }

    // A lower bound of the distance from (x, y) to an edge of the lit area: a pixel farther
    // than its half diagonal from every edge is uniform in coverage.
    double EdgeDistance(double x, double y) const {
        const double dx = x - s_.CX, dy = y - s_.CY;
        double d = std::fabs(std::sqrt(dx * dx + dy * dy) - s_.R);
        if (s_.HaloOuter > 1.0)
            d = std::fmin(d, std::fabs(std::sqrt(dx * dx + dy * dy) - s_.HaloOuter * s_.R));
        const double ex = x - ox_, ey = y - oy_;
        const double de = std::sqrt(ex * ex + ey * ey);
        if (ro_ > 0.0) d = std::fmin(d, std::fabs(de - ro_));
        for (int k = 0; k < vanes_; ++k) {
            const double along = ex * vc_[k] + ey * vs_[k], across = -ex * vs_[k] + ey * vc_[k];
            if (along > -1.0) d = std::fmin(d, std::fabs(std::fabs(across) - s_.SpiderWidthPx / 2.0));
            d = std::fmin(d, de);  // the root of the vanes
        }
        return d;
    }

  private:
    const TSynthInterferogram& s_;
    double ox_ = 0.0, oy_ = 0.0, ro_ = 0.0, fx_ = 0.0, fy_ = 0.0;
    int vanes_ = 0;
    double vc_[16] = {};
    double vs_[16] = {};
};

// The rendered image, [row][column].
inline TDoubleImage RenderInterferogram(const TSynthInterferogram& s) {
    TDoubleImage img(s.Width, s.Height, 0.0);
    const TSynthRenderer g(s);
    const int ss = s.Supersample < 1 ? 1 : s.Supersample;
    for (int y = 0; y < s.Height; ++y) {
        double* row = img[y];
        for (int x = 0; x < s.Width; ++x) {
            if (ss > 1 && g.EdgeDistance(x, y) < 0.75) {
                double sum = 0.0;
                for (int j = 0; j < ss; ++j)
                    for (int i = 0; i < ss; ++i)
                        sum += g.Intensity(x - 0.5 + (i + 0.5) / ss, y - 0.5 + (j + 0.5) / ss);
                row[x] = sum / (ss * ss);
            } else {
                row[x] = g.Intensity(x, y);
            }
        }
    }
    if (s.NoiseSigma > 0.0) {
        // Box-Muller pairs from a fixed generator: the same image on every platform.
        std::uint64_t seed = s.Seed;
        double* d = img.data();
        const std::size_t n = img.size();
        for (std::size_t i = 0; i < n; i += 2) {
            const double u1 = detail::Uniform01(seed), u2 = detail::Uniform01(seed);
            const double m = std::sqrt(-2.0 * std::log(u1));
            d[i] += s.NoiseSigma * m * std::cos(2.0 * 3.14159265358979323846 * u2);
            if (i + 1 < n) d[i + 1] += s.NoiseSigma * m * std::sin(2.0 * 3.14159265358979323846 * u2);
        }
    }
    return img;
}

}  // namespace vexo::synth
