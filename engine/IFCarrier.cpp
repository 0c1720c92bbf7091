#include "IFCarrier.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "VexoImageLoad.h"
#include "VexoParallel.h"
#include "VexoTypes.h"

namespace vexo {

namespace {

// Signed frequency of bin k of an n-point transform.
inline int SignedFreq(int k, int n) { return k <= n / 2 ? k : k - n; }

inline double Power(const TComplexImage& s, int n, int fx, int fy) {
    const int x = WrapMod(fx, n), y = WrapMod(fy, n);
    const double re = s.Re[y][x], im = s.Im[y][x];
    return re * re + im * im;
}

// Sum of the power over the 3 x 3 bins around (fx, fy), wrapping.
double Power3x3(const TComplexImage& s, int n, int fx, int fy) {
    double q = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) q += Power(s, n, fx + dx, fy + dy);
    return q;
}

double SubBinOffset(double pm, double pc, double pp) {
    const double den = pm + pp - 2.0 * pc;
    if (!(den < 0)) return 0.0;
    return std::clamp(0.5 * (pm - pp) / den, -0.5, 0.5);
}

// Upper middle element of the sorted values (no NaN among them), found by selection: the
// same element a full sort puts there.
double UpperMedian(std::vector<double>& v) {
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

double CarrierTaper(double d, double l) {
    if (d <= 0.75 * l) return 1.0;
    if (d >= l) return 0.0;
    return 0.5 + 0.5 * std::cos(M_PI * (d - 0.75 * l) / (0.25 * l));
}

double SpectrumNoiseFloor(const TComplexImage& s, int n, int kx, int ky, double rDc, double rExcl) {
    std::vector<double> v;
    const int lim = n / 2 - 1;
    for (int iy = 0; iy < n; iy += 2) {
        const int fy = SignedFreq(iy, n);
        if (std::abs(fy) >= lim) continue;
        for (int ix = 0; ix < n; ix += 2) {
            const int fx = SignedFreq(ix, n);
            if (std::abs(fx) >= lim) continue;
            const double r0 = double(fx) * fx + double(fy) * fy;
            const double r1 = double(fx - kx) * (fx - kx) + double(fy - ky) * (fy - ky);
            const double r2 = double(fx + kx) * (fx + kx) + double(fy + ky) * (fy + ky);
            if (r0 > rDc * rDc && r1 > rExcl * rExcl && r2 > rExcl * rExcl)
                v.push_back(s.Re[iy][ix] * s.Re[iy][ix] + s.Im[iy][ix] * s.Im[iy][ix]);
        }
    }
    if (v.size() < 100) return 0.0;
    return UpperMedian(v);
}

double SidebandEnergyRadius(const TComplexImage& s, int n, int kx, int ky, double l, double floor,
                            double frac) {
    double a[65] = {};
    const int c = CeilToInt(l);
    for (int i = -c; i <= c; ++i)
        for (int j = -c; j <= c; ++j) {
            const double h = std::sqrt(double(i) * i + double(j) * j);
            if (h > l) continue;
            a[std::min(TruncToInt(64.0 * h / l), 64)] += Power(s, n, kx + j, ky + i) - floor;
        }
    double total = 0;
    for (double v : a) total += v;
    if (total <= 0) return l;
    double run = 0;
    for (int k = 0; k <= 64; ++k) {
        run += a[k];
        if (run >= frac * total) return (k + 1) / 64.0 * l;
    }
    return l;
}

void ApplyModulationMask(TIFPhaseResult& res, const TByteMask& refMask, double frac) {
    res.RemovedFraction = 0;
    if (!(frac > 0)) return;
    const int h = std::min({res.Mask.height(), refMask.height(), res.Modulation.height()});
    const int w = std::min({res.Mask.width(), refMask.width(), res.Modulation.width()});
    // A NaN modulation (from a blank pixel) would break the sort's order; it stays out of the
    // median, and its cell is removed like a weak one.
    std::vector<double> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (refMask[y][x] && std::isfinite(res.Modulation[y][x])) v.push_back(res.Modulation[y][x]);
    if (v.size() < 100) return;
    const double limit = frac * UpperMedian(v);
    int counted = 0, removed = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!res.Mask[y][x]) continue;
            ++counted;
            if (!(res.Modulation[y][x] >= limit)) {
                res.Mask[y][x] = 0;
                ++removed;
            }
        }
    if (counted > 0) res.RemovedFraction = static_cast<double>(removed) / counted;
}

bool PupilCrop(TIFPhaseResult& res, int imageWidth, int imageHeight, const TIFPupilInfo& pupil,
               const TIFOptics& optics, const TIFAnalysisOptions& options) {
    if (!std::isfinite(pupil.CX) || !std::isfinite(pupil.CY)) {
        res.Error = "pupil outside the image";
        return false;
    }
    const double fd = std::max(1.0, std::ceil(2.0 * pupil.R / std::max(64, options.MaxPupilPx)));
    // A binning that leaves fewer than 16 pixels per side cannot give a 16-pixel crop.
    if (fd * 16 > imageWidth || fd * 16 > imageHeight) {
        res.Error = "pupil outside the image";
        return false;
    }
    const int f = static_cast<int>(fd);
    // BinImage keeps whole blocks only.
    const int bw = f >= 2 ? imageWidth / f : imageWidth, bh = f >= 2 ? imageHeight / f : imageHeight;
    const double cx = (pupil.CX - (f - 1) / 2.0) / f;
    const double cy = (pupil.CY - (f - 1) / 2.0) / f;
    const double r = pupil.R / f;
    const double x0d = std::max(std::floor(cx - r) - 6, 0.0);
    const double y0d = std::max(std::floor(cy - r) - 6, 0.0);
    const double x1d = std::min(std::ceil(cx + r) + 6, bw - 1.0);
    const double y1d = std::min(std::ceil(cy + r) + 6, bh - 1.0);
    if (!(x1d - x0d + 1 >= 16) || !(y1d - y0d + 1 >= 16)) {
        res.Error = "pupil outside the image";
        return false;
    }
    const int x0 = static_cast<int>(x0d), y0 = static_cast<int>(y0d);
    const int w = static_cast<int>(x1d) - x0 + 1, h = static_cast<int>(y1d) - y0 + 1;
    res.BinFactor = f;
    res.CropX = x0;
    res.CropY = y0;
    res.PupilX = cx - x0;
    res.PupilY = cy - y0;
    res.PupilR = r;

    const double o = std::clamp(std::max(optics.ObstructionRatio, pupil.Obstruction), 0.0, 0.95);
    const double scx = res.PupilX + pupil.ObsDX * r, scy = res.PupilY + pupil.ObsDY * r;
    const double e = options.EdgeMaskPct / 100.0;
    res.PupilMask.assign(w, h, 0);
    res.Mask.assign(w, h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double rho = std::hypot(x - res.PupilX, y - res.PupilY) / r;
            const double rhoS = std::hypot(x - scx, y - scy) / r;
            // Without a shadow there is no shadow edge to keep clear of: the centre is measured.
            if (rho > 1 - 0.7 / r || (o > 0 && rhoS < o + 0.7 / r)) continue;
            res.PupilMask[y][x] = 1;
            if (rho <= 1 - e && rhoS >= (1 + e) * o) res.Mask[y][x] = 1;
        }
    return true;
}

namespace {

// Counts of the pupil cells of the crop and the mean of their finite values.
struct TCropCounts {
    int Cells = 0;      // PupilMask cells (n)
    int Finite = 0;     // of those, with a finite value
    int Saturated = 0;  // of those, at 99.5 % of the saturation level or above
    double Sum = 0.0;   // of the finite values
};

// A NaN or infinite pixel (a blank cell of a float frame) would make the mean and then the
// whole spectrum NaN: it stays out of the mean and out of Mask, enters the transform as the
// mean level and is filled by the extrapolation like the outside.
TCropCounts CountCropCells(TIFPhaseResult& res, const TDoubleImage& b, double saturation) {
    TCropCounts k;
    const int x0 = res.CropX, y0 = res.CropY;
    const int w = res.PupilMask.width(), h = res.PupilMask.height();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!res.PupilMask[y][x]) continue;
            const double v = b[y0 + y][x0 + x];
            ++k.Cells;
            if (!std::isfinite(v)) {
                res.Mask[y][x] = 0;
                continue;
            }
            k.Sum += v;
            ++k.Finite;
            if (saturation > 0 && v >= 0.995 * saturation) ++k.Saturated;
        }
    return k;
}

// With FFTW a product of small primes at about 1.4 times the crop, room for the extrapolation;
// without, a power of two with at least 15 % padding.
int CarrierFftSize(int w, int h) {
    const int mx = std::max(w, h);
    if (UseFftw && FftwAvailable()) return GoodFftSize(CeilToInt(1.4 * mx));
    int n = NextPow2(mx);
    if (n < 1.15 * mx) n *= 2;
    return n;
}

// The crop less its mean inside PupilMask, 0 elsewhere and at blank cells; projMask loses the
// blank cells (it is empty when there are none).
TDoubleImage CenteredCrop(const TIFPhaseResult& res, const TDoubleImage& b, double m, TByteMask& projMask) {
    const int x0 = res.CropX, y0 = res.CropY;
    const int w = res.PupilMask.width(), h = res.PupilMask.height();
    TDoubleImage c(w, h, 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!res.PupilMask[y][x]) continue;
            const double v = b[y0 + y][x0 + x];
            if (std::isfinite(v)) {
                c[y][x] = v - m;
            } else if (!projMask.empty()) {
                projMask[y][x] = 0;
            }
        }
    return c;
}

// Carrier: the strongest peak of one half plane above the low cut v, preferring high
// frequencies (a carrier beats its low-frequency background), then checked for a
// sub-harmonic. False when the half plane holds no power at all.
bool FindCarrierPeak(const TComplexImage& s, int N, double v, int& kx, int& ky) {
    const int lim = N / 2 - 1;
    const double maxR2 = double(N / 4) * (N / 4);
    double rawQ = -1, wQ = -1, wScore = -1;
    int rawX = 0, rawY = 0, wx = 0, wy = 0;
    for (int iy = 0; iy < N; ++iy) {
        const int fy = SignedFreq(iy, N);
        if (std::abs(fy) >= lim) continue;
        for (int ix = 0; ix < N; ++ix) {
            const int fx = SignedFreq(ix, N);
            if (fx < 0 || (fx == 0 && fy >= 0) || std::abs(fx) >= lim) continue;
            const double r2 = double(fx) * fx + double(fy) * fy;
            if (!(v * v < r2 && r2 <= maxR2)) continue;
            const double q = Power3x3(s, N, fx, fy);
            if (q > rawQ) {
                rawQ = q;
                rawX = fx;
                rawY = fy;
            }
            if (r2 * q > wScore) {
                wScore = r2 * q;
                wQ = q;
                wx = fx;
                wy = fy;
            }
        }
    }
    if (!(rawQ > 0)) return false;
    if (!(wQ >= 0.1 * rawQ)) {
        kx = rawX;
        ky = rawY;
        return true;
    }
    kx = wx;
    ky = wy;
    for (int d = 3; d >= 2; --d) {
        const int hx = RoundToInt(double(wx) / d), hy = RoundToInt(double(wy) / d);
        if (!(double(hx) * hx + double(hy) * hy > v * v)) continue;
        double best = 0;
        int bx = hx, by = hy;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const double q = Power3x3(s, N, hx + dx, hy + dy);
                if (q > best) {
                    best = q;
                    bx = hx + dx;
                    by = hy + dy;
                }
            }
        if (best >= 0.5 * wQ) {
            kx = bx;
            ky = by;
            break;
        }
    }
    return true;
}

// Sub-bin carrier position, fringe count and angle of the carrier at bin (kx, ky).
void SetCarrierFields(TIFPhaseResult& res, const TComplexImage& s, int N, int kx, int ky) {
    const double pc = Power(s, N, kx, ky);
    const double dxs = SubBinOffset(Power(s, N, kx - 1, ky), pc, Power(s, N, kx + 1, ky));
    const double dys = SubBinOffset(Power(s, N, kx, ky - 1), pc, Power(s, N, kx, ky + 1));
    res.CarrierX = kx + dxs;
    res.CarrierY = ky + dys;
    res.CarrierBinX = kx;
    res.CarrierBinY = ky;
    res.Fringes = 2.0 * res.PupilR * std::hypot(res.CarrierX, res.CarrierY) / N;
    res.CarrierAngleDeg = std::atan2(-res.CarrierY, res.CarrierX) * 180.0 / M_PI;
}

// IntensityNoise and PhaseNoise from the spectrum's noise floor (NaN when it cannot be
// measured), and the sideband radius l narrowed to the sideband's energy when the adaptive
// filter asks for it.
void EstimateNoise(TIFPhaseResult& res, const TComplexImage& s, int N, int kx, int ky, double v, int n,
                   double m, const TIFAnalysisOptions& options, double& l) {
    const double kAbs = std::hypot(double(kx), double(ky));
    res.IntensityNoise = std::nan("");
    res.PhaseNoise = std::nan("");
    const double f0 = SpectrumNoiseFloor(s, N, kx, ky, std::max(3 * v, kAbs / 2), 2 * l);
    if (!(f0 > 0)) return;
    const double sigma2 = f0 / (n * M_LN2);
    const double floorPower = f0 / M_LN2;
    double energy = 0;
    const int cl = CeilToInt(l);
    for (int i = -cl; i <= cl; ++i)
        for (int j = -cl; j <= cl; ++j)
            if (double(i) * i + double(j) * j <= l * l)
                energy += std::max(0.0, Power(s, N, kx + j, ky + i) - floorPower);
    const double a = std::sqrt(4 * energy / (double(n) * N * N));
    if (!(a > 0 && m > 0)) return;
    const double sigma = std::sqrt(sigma2);
    res.IntensityNoise = sigma / m;
    res.PhaseNoise = std::sqrt(2 * M_PI * l * l * sigma2 / (double(N) * N)) / a;
    if (options.AdaptiveFilter && res.PhaseNoise > 0.05) {
        const double lr = SidebandEnergyRadius(s, N, kx, ky, l, floorPower, 0.95);
        const double ln = std::min(std::max(1.2 * lr + 1.5, std::max(0.35 * kAbs, 2.0)), l);
        if (ln < 0.95 * l) {
            res.PhaseNoise = res.PhaseNoise * ln / l;
            res.NarrowedWindow = true;
            l = ln;
        }
    }
}

// Projection window: both sidebands (radius l around +-k) and the low frequencies of the
// fringe field (radius lc; none when lc <= 0).
TDoubleImage ProjectionWindow(int N, int kx, int ky, double l, double lc) {
    TDoubleImage wp(N, N, 0.0);
    ParallelRows(N, N, [&](int first, int end) {
        for (int iy = first; iy < end; ++iy) {
            const int fy = SignedFreq(iy, N);
            for (int ix = 0; ix < N; ++ix) {
                const int fx = SignedFreq(ix, N);
                double t = std::max(CarrierTaper(std::hypot(double(fx - kx), double(fy - ky)), l),
                                    CarrierTaper(std::hypot(double(fx + kx), double(fy + ky)), l));
                if (lc > 0) t = std::max(t, CarrierTaper(std::hypot(double(fx), double(fy)), lc));
                wp[iy][ix] = t;
            }
        }
    });
    return wp;
}

// Gerchberg extrapolation of the fringes beyond the pupil; s becomes the spectrum of the
// extrapolated field (it stays the crop's spectrum without iterations).
void ExtrapolateFringes(TComplexImage& s, const TDoubleImage& c, int N, const TDoubleImage& window,
                        const TByteMask& mask, int iterations) {
    TComplexImage x;
    EmbedInComplexImage(x, c, N, N, 0, 0);
    TComplexImage ref;
    ref.Re = c;
    ref.Im.assign(c.width(), c.height(), 0.0);
    FftProject(x, window, ref, mask, iterations, 1);
    if (iterations > 0) {
        s = std::move(x);
        Fft2D(s, false);
    }
}

// Display spectrum: log(1 + power/n^2) with the zero frequency in the centre.
void FillSpectrumImage(TIFPhaseResult& res, const TComplexImage& s, int N, int n) {
    res.Spectrum.assign(N, N, 0.0);
    const double nn = std::max(n, 1);
    ParallelRows(N, N, [&](int first, int end) {
        for (int y = first; y < end; ++y)
            for (int x = 0; x < N; ++x)
                res.Spectrum[(y + N / 2) % N][(x + N / 2) % N] =
                    std::log(1 + (s.Re[y][x] * s.Re[y][x] + s.Im[y][x] * s.Im[y][x]) / (nn * nn));
    });
}

// The sideband moved to zero frequency under a taper of radius l (z1) and the background
// under a taper of radius lb (z0), both transformed back.
void Demodulate(const TComplexImage& s, int N, int kx, int ky, double l, double lb, TComplexImage& z1,
                TComplexImage& z0) {
    AllocComplexImage(z1, N, N);
    AllocComplexImage(z0, N, N);
    ParallelRows(N, N, [&](int first, int end) {
        for (int iy = first; iy < end; ++iy) {
            const int fy = SignedFreq(iy, N);
            for (int ix = 0; ix < N; ++ix) {
                const int fx = SignedFreq(ix, N);
                const double d = std::hypot(double(fx), double(fy));
                const double t1 = CarrierTaper(d, l);
                if (t1 > 0) {
                    const int sx = WrapMod(kx + fx, N), sy = WrapMod(ky + fy, N);
                    z1.Re[iy][ix] = t1 * s.Re[sy][sx];
                    z1.Im[iy][ix] = t1 * s.Im[sy][sx];
                }
                const double t0 = CarrierTaper(d, lb);
                if (t0 > 0) {
                    z0.Re[iy][ix] = t0 * s.Re[iy][ix];
                    z0.Im[iy][ix] = t0 * s.Im[iy][ix];
                }
            }
        }
    });
}

// Phase, Background, Modulation and Contrast at the PupilMask cells.
void FillPhaseAndModulation(TIFPhaseResult& res, const TComplexImage& z1, const TComplexImage& z0, double m,
                            int n) {
    const int w = res.PupilMask.width(), h = res.PupilMask.height();
    res.Phase.assign(w, h, 0.0);
    res.Modulation.assign(w, h, 0.0);
    res.Background.assign(w, h, 0.0);
    double modSum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!res.PupilMask[y][x]) continue;
            const double re = z1.Re[y][x], im = z1.Im[y][x];
            res.Phase[y][x] = std::atan2(im, re);
            const double bg = m + z0.Re[y][x];
            res.Background[y][x] = bg;
            const double mod = bg <= 1e-12 ? 0.0 : std::clamp(2 * std::hypot(re, im) / bg, 0.0, 2.0);
            res.Modulation[y][x] = mod;
            modSum += mod;
        }
    res.Contrast = modSum / n;
}

}  // namespace

void ExtractCarrierPhase(TIFPhaseResult& res, const TDoubleImage& img, double saturation,
                         const TIFPupilInfo& pupil, const TIFOptics& optics,
                         const TIFAnalysisOptions& options) {
    res = TIFPhaseResult{};
    // Outline values come from files and hands: anything not finite is no pupil at all.
    if (!pupil.Valid || !std::isfinite(pupil.R) || !(pupil.R >= 10)) {
        res.Error = "no pupil";
        return;
    }
    if (!PupilCrop(res, img.width(), img.height(), pupil, optics, options)) return;
    const int f = res.BinFactor;
    try {
        TDoubleImage binned;
        if (f >= 2) binned = BinImage(img, f);
        const TDoubleImage& b = f >= 2 ? binned : img;
        const double r = res.PupilR;

        const TCropCounts counts = CountCropCells(res, b, saturation);
        const int n = counts.Cells;
        if (n < 200) {
            res.Error = "too small pupil";
            return;
        }
        const double m = counts.Finite > 0 ? counts.Sum / counts.Finite : 0.0;
        TByteMask projMask;  // the pupil less its blank cells, only when there are any
        if (counts.Finite < n) projMask = res.PupilMask;
        res.CropMean = m;
        res.SaturatedFraction = static_cast<double>(counts.Saturated) / n;

        const int N = CarrierFftSize(res.PupilMask.width(), res.PupilMask.height());
        res.FftSize = N;
        TDoubleImage c = CenteredCrop(res, b, m, projMask);
        TComplexImage s;
        EmbedInComplexImage(s, c, N, N, 0, 0);
        Fft2D(s, false);

        const double v = std::max(N * options.DCRadius / (2.0 * r), 1.5);
        int kx = 0, ky = 0;
        if (!FindCarrierPeak(s, N, v, kx, ky)) {
            res.Error = "no carrier fringes found";
            return;
        }
        SetCarrierFields(res, s, N, kx, ky);

        const double kAbs = std::hypot(double(kx), double(ky));
        double l = std::max(std::clamp(options.FilterRel, 0.1, 0.95) * kAbs, 2.0);
        EstimateNoise(res, s, N, kx, ky, v, n, m, options, l);
        res.SidebandRadius = l;
        res.LowCut = v;

        const int iterations = std::max(0, options.ExtrapolateIter);
        ExtrapolateFringes(s, c, N, ProjectionWindow(N, kx, ky, l, std::min(0.8 * kAbs - l, v)),
                           projMask.empty() ? res.PupilMask : projMask, iterations);
        FillSpectrumImage(res, s, N, n);

        const double lb = std::max(std::min(kAbs - l, v), 1.5);
        TComplexImage z1, z0;
        Demodulate(s, N, kx, ky, l, lb, z1, z0);
        s = TComplexImage{};
        Fft2D(z1, true);
        Fft2D(z0, true);
        FillPhaseAndModulation(res, z1, z0, m, n);

        res.MaskCopy = res.Mask;
        ApplyModulationMask(res, res.PupilMask, options.MinContrastRel);
        res.Crop = std::move(c);
        res.Valid = true;
    } catch (const std::bad_alloc&) {
        // A very large transform that does not fit is this interferogram's failure only.
        res.Valid = false;
        res.Error = "not enough memory for the phase extraction";
    }
}

namespace {

// Sums over a box of 2 half + 1 cells centred on each cell (clipped at the borders), three
// times along each row of [first, end): a row's passes need that row only.
void BoxSumRows(TDoubleImage& img, int half, int first, int end, std::vector<double>& prefix) {
    const int w = img.width();
    prefix.resize(static_cast<std::size_t>(w) + 1);
    for (int y = first; y < end; ++y) {
        double* row = img[y];
        for (int pass = 0; pass < 3; ++pass) {
            prefix[0] = 0.0;
            for (int x = 0; x < w; ++x) prefix[x + 1] = prefix[x] + row[x];
            for (int x = 0; x < w; ++x)
                row[x] = prefix[std::min(w, x + half + 1)] - prefix[std::max(0, x - half)];
        }
    }
}

// Columns side by side in one block: the same sums down each column as one column at a time,
// walked row by row so that every pass reads whole cache lines.
constexpr int kColumnBlock = 16;

// The three box passes down the columns of block b.
void BoxSumColumns(TDoubleImage& img, int half, int b, std::vector<double>& prefix) {
    const int h = img.height(), w = img.width();
    const int x0 = b * kColumnBlock, n = std::min(kColumnBlock, w - x0);
    prefix.resize((static_cast<std::size_t>(h) + 1) * kColumnBlock);
    for (int pass = 0; pass < 3; ++pass) {
        for (int j = 0; j < n; ++j) prefix[j] = 0.0;
        for (int y = 0; y < h; ++y) {
            const double* row = img[y] + x0;
            const double* before = prefix.data() + static_cast<std::size_t>(y) * kColumnBlock;
            double* after = prefix.data() + static_cast<std::size_t>(y + 1) * kColumnBlock;
            for (int j = 0; j < n; ++j) after[j] = before[j] + row[j];
        }
        for (int y = 0; y < h; ++y) {
            double* row = img[y] + x0;
            const double* hi =
                prefix.data() + static_cast<std::size_t>(std::min(h, y + half + 1)) * kColumnBlock;
            const double* lo = prefix.data() + static_cast<std::size_t>(std::max(0, y - half)) * kColumnBlock;
            for (int j = 0; j < n; ++j) row[j] = hi[j] - lo[j];
        }
    }
}

// Standard deviation in cells of a window with the noise bandwidth of the sideband taper of
// radius l in an n-point transform: the taper passes the share sum(t^2) / n^2 of white noise,
// a Gaussian of deviation s the share 1 / (4 pi s^2).
double EquivalentWindowSigma(int n, double l) {
    double sum = 0.0;
    const int c = CeilToInt(l);
    for (int i = -c; i <= c; ++i)
        for (int j = -c; j <= c; ++j) {
            const double t = CarrierTaper(std::hypot(double(i), double(j)), l);
            sum += t * t;
        }
    return sum > 0 ? n / std::sqrt(4 * M_PI * sum) : 1.0;
}

}  // namespace

// The rows of all images, then the column blocks of all images, are the parts for the threads.
void WindowSums(std::vector<TDoubleImage>& images, int half) {
    if (images.empty()) return;
    const int count = static_cast<int>(images.size());
    const int h = images[0].height(), w = images[0].width();
    if (h == 0 || w == 0) return;
    ParallelFor(count * h, 64, [&](int first, int end) {
        std::vector<double> prefix;
        for (int i = first; i < end;) {
            const int k = i / h, y = i % h, stop = std::min(end - k * h, h);
            BoxSumRows(images[static_cast<std::size_t>(k)], half, y, stop, prefix);
            i = k * h + stop;
        }
    });
    const int blocks = (w + kColumnBlock - 1) / kColumnBlock;
    ParallelFor(count * blocks, 1, [&](int first, int end) {
        std::vector<double> prefix;
        for (int i = first; i < end; ++i)
            BoxSumColumns(images[static_cast<std::size_t>(i / blocks)], half, i % blocks, prefix);
    });
}

void RefineCarrierPhase(TIFPhaseResult& res, const TDoubleImage& model, const TIFAnalysisOptions& options) {
    (void)options;
    if (!res.Valid || res.Crop.empty()) return;
    const int N = res.FftSize;
    const int h = res.Crop.height(), w = res.Crop.width();
    if (N <= 0 || !model.sameShape(res.Crop) || !res.PupilMask.sameShape(res.Crop)) return;

    // The fringes against the total model phase phi (carrier and model): within a window around
    // each pupil cell, and over the pupil cells only, the crop is fitted by least squares as
    // a + p cos(phi) + q sin(phi). Near the model the residual phase changes slowly, so the
    // three are nearly constant in the window; the fit needs no continuation of the fringes
    // beyond the rim and no filter against the background and the conjugate term, whose leakage
    // at the rim (where a steep wavefront moves the local fringe frequency off the carrier) a
    // filtered spectrum leaves in the phase. The window has the sideband filter's noise
    // bandwidth, and boxes of at least five cells: a window of fewer cells, cut in half by the
    // rim, no longer fixes the three and turns noise into spikes of the phase there.
    const double sigma = EquivalentWindowSigma(N, res.SidebandRadius);
    const int half = std::max(2, RoundToInt((std::sqrt(1 + 4 * sigma * sigma) - 1) / 2));
    enum { kOne, kC, kS, kCC, kCS, kSS, kV, kVC, kVS, kX, kY, kSums };
    // Every cell of the sums is written below (0 outside the pupil): the threads touch their
    // pages first instead of one thread clearing eleven images.
    std::vector<TDoubleImage> sums(kSums);
    for (auto& img : sums) img.assignUninitialized(w, h);
    ParallelRows(h, w, [&](int first, int end) {
        for (int y = first; y < end; ++y)
            for (int x = 0; x < w; ++x) {
                if (!res.PupilMask[y][x]) {
                    for (auto& img : sums) img[y][x] = 0.0;
                    continue;
                }
                const double p =
                    2 * M_PI * (double(x) * res.CarrierBinX + double(y) * res.CarrierBinY) / N + model[y][x];
                const double c = std::cos(p), sn = std::sin(p), v = res.Crop[y][x];
                sums[kOne][y][x] = 1;
                sums[kC][y][x] = c;
                sums[kS][y][x] = sn;
                sums[kCC][y][x] = c * c;
                sums[kCS][y][x] = c * sn;
                sums[kSS][y][x] = sn * sn;
                sums[kV][y][x] = v;
                sums[kVC][y][x] = v * c;
                sums[kVS][y][x] = v * sn;
                sums[kX][y][x] = x;
                sums[kY][y][x] = y;
            }
    });
    WindowSums(sums, half);

    // The fitted fringe (p - i q) at every pupil cell; zero where the window does not fix the
    // three (no fringe: modulation 0, so the mask drops the cell).
    TDoubleImage fp, fq;
    fp.assignUninitialized(w, h);
    fq.assignUninitialized(w, h);
    ParallelRows(h, w, [&](int first, int end) {
        for (int y = first; y < end; ++y)
            for (int x = 0; x < w; ++x) {
                fp[y][x] = fq[y][x] = 0.0;
                if (!res.PupilMask[y][x]) continue;
                // The normal equations of (a, p, q), solved by cofactors.
                const double m = sums[kOne][y][x], c = sums[kC][y][x], sn = sums[kS][y][x];
                const double cc = sums[kCC][y][x], cs = sums[kCS][y][x], ss = sums[kSS][y][x];
                const double v = sums[kV][y][x], vc = sums[kVC][y][x], vs = sums[kVS][y][x];
                const double k00 = cc * ss - cs * cs, k01 = sn * cs - c * ss, k02 = c * cs - sn * cc;
                const double k11 = m * ss - sn * sn, k12 = c * sn - m * cs, k22 = m * cc - c * c;
                const double det = m * k00 + c * k01 + sn * k02;
                if (det > 1e-9 * m * m * m) {
                    fp[y][x] = (k01 * v + k11 * vc + k12 * vs) / det;
                    fq[y][x] = (k02 * v + k12 * vc + k22 * vs) / det;
                }
            }
    });
    auto inside = [&](int y, int x) {
        return y >= 0 && y < h && x >= 0 && x < w && res.PupilMask[y][x] != 0;
    };
    // Residual phase at cell a less that at cell b.
    auto phaseStep = [&](int ya, int xa, int yb, int xb) {
        const double ar = fp[ya][xa], ai = -fq[ya][xa], br = fp[yb][xb], bi = -fq[yb][xb];
        return std::atan2(ai * br - ar * bi, ar * br + ai * bi);
    };
    // Slope of the residual phase per cell along (sx, sy) at (x, y): over half cells each way,
    // or one way where the pupil ends, over fewer where it ends sooner; 0 without a neighbour.
    auto slope = [&](int y, int x, int sx, int sy) {
        for (int k = half; k >= 1; --k) {
            const bool ahead = inside(y + sy * k, x + sx * k), behind = inside(y - sy * k, x - sx * k);
            if (ahead && behind) return phaseStep(y + sy * k, x + sx * k, y - sy * k, x - sx * k) / (2 * k);
            if (ahead) return phaseStep(y + sy * k, x + sx * k, y, x) / k;
            if (behind) return phaseStep(y, x, y - sy * k, x - sx * k) / k;
        }
        return 0.0;
    };
    const bool haveBg = res.Background.sameShape(res.Crop);
    const bool haveMod = res.Modulation.sameShape(res.Crop);
    if (!res.Phase.sameShape(res.Crop)) res.Phase.assign(w, h, 0.0);
    ParallelRows(h, w, [&](int first, int end) {
        for (int y = first; y < end; ++y)
            for (int x = 0; x < w; ++x) {
                if (!res.PupilMask[y][x]) {
                    res.Phase[y][x] = 0;
                    continue;
                }
                const double p = fp[y][x], q = fq[y][x];
                // The crop is a + A cos(phi + residual): p = A cos(residual), q = -A sin(residual).
                // Where the rim (or the shadow) cuts the window, the fit is that of the window's
                // centroid, a few cells inwards: it is moved back to the cell along the slope.
                const double m = sums[kOne][y][x];
                const double dx = sums[kX][y][x] / m - x, dy = sums[kY][y][x] / m - y;
                const double shift = slope(y, x, 1, 0) * dx + slope(y, x, 0, 1) * dy;
                res.Phase[y][x] = std::remainder(std::atan2(-q, p) - shift, 2 * M_PI);
                if (haveBg && haveMod && res.Background[y][x] > 1e-12)
                    res.Modulation[y][x] = std::clamp(std::hypot(p, q) / res.Background[y][x], 0.0, 2.0);
            }
    });
    // The contrast is summed in row order, as one pass over the crop would.
    double modSum = 0;
    int cells = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!res.PupilMask[y][x]) continue;
            if (haveMod) modSum += res.Modulation[y][x];
            ++cells;
        }
    if (cells > 0 && haveMod) res.Contrast = modSum / cells;
    res.Refined = true;
}

}  // namespace vexo
