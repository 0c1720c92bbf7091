#include "IFPsi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "IFCarrier.h"
#include "VexoImageLoad.h"
#include "VexoTypes.h"

namespace vexo {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

// cos and sin of every step, computed once for all pixels.
struct TStepTable {
    std::vector<double> c, s;
    explicit TStepTable(const TDoubleVector& d) : c(d.size()), s(d.size()) {
        for (std::size_t i = 0; i < d.size(); ++i) {
            c[i] = std::cos(d[i]);
            s[i] = std::sin(d[i]);
        }
    }
};

inline void FitWithTable(const std::vector<TDoubleVector>& samples, std::size_t p, const TStepTable& t,
                         const T3x3Matrix& inv, double& a0, double& a1, double& a2) {
    double s0 = 0.0, sc = 0.0, ss = 0.0;
    const std::size_t m = samples.size();
    for (std::size_t i = 0; i < m; ++i) {
        const double v = samples[i][p];
        s0 += v;
        sc += t.c[i] * v;
        ss += t.s[i] * v;
    }
    a0 = inv[0][0] * s0 + inv[0][1] * sc + inv[0][2] * ss;
    a1 = inv[1][0] * s0 + inv[1][1] * sc + inv[1][2] * ss;
    a2 = inv[2][0] * s0 + inv[2][1] * sc + inv[2][2] * ss;
}

// t moved by whole turns to within pi of ref. The number of turns is computed rather than
// counted so that an absurd entered step cannot keep a loop turning.
double OntoBranch(double t, double ref) {
    const double d = t - ref;
    if (d > kPi) return t - kTwoPi * std::ceil((d - kPi) / kTwoPi);
    if (d < -kPi) return t + kTwoPi * std::ceil((-kPi - d) / kTwoPi);
    return t;
}

// The checks that need no frame: enough frames and a usable outline.
bool CheckPsiInputs(TIFPhaseResult& res, int frameCount, const TIFPupilInfo& pupil) {
    if (frameCount < 3) {
        res.Error = "PSI needs at least 3 frames";
        return false;
    }
    // Outline values come from files and hands: anything not finite is no pupil at all.
    if (!pupil.Valid || !std::isfinite(pupil.R) || !(pupil.R >= 10)) {
        res.Error = "no pupil";
        return false;
    }
    return true;
}

// Entered steps in radians; a missing, NaN or infinite entry is a step not entered, guessed 90
// degrees on from the frame before. True when every step was entered.
bool ReadEnteredSteps(const TDoubleVector& stepsDeg, int frameCount, TDoubleVector& delta) {
    delta.assign(frameCount, 0.0);
    bool allKnown = true;
    for (int i = 0; i < frameCount; ++i) {
        if (i < static_cast<int>(stepsDeg.size()) && std::isfinite(stepsDeg[i])) {
            delta[i] = stepsDeg[i] * kPi / 180.0;
        } else {
            allKnown = false;
            delta[i] = i == 0 ? 0.0 : delta[i - 1] + kPi / 2.0;
        }
    }
    return allKnown;
}

// Crop, masks and the samples of the pupil cells (raster order of the crop, one vector per
// frame), fetching one frame at a time from the source; the saturated fraction on the way.
bool GatherPupilSamples(TIFPhaseResult& res, int frameCount, const TPsiFrameSource& source, double saturation,
                        const TIFPupilInfo& pupil, const TIFOptics& optics, const TIFAnalysisOptions& options,
                        std::vector<TDoubleVector>& samples) {
    TDoubleImage scratch, binnedFrame;
    int fw = 0, fh = 0, n = 0;
    std::vector<char> saturated;
    for (int i = 0; i < frameCount; ++i) {
        const TDoubleImage* frame = source(i, scratch);
        if (!frame) {
            res.Error = "the PSI frames differ in size";
            return false;
        }
        if (i == 0) {
            fw = frame->width();
            fh = frame->height();
            if (!PupilCrop(res, fw, fh, pupil, optics, options)) return false;
            for (std::uint8_t v : res.PupilMask)
                if (v) ++n;
            if (n < 200) {
                res.Error = "too small pupil";
                return false;
            }
            samples.assign(frameCount, TDoubleVector(n));
            saturated.assign(n, 0);
        } else if (frame->width() != fw || frame->height() != fh) {
            res.Error = "the PSI frames differ in size";
            return false;
        }
        const TDoubleImage* b = frame;
        if (res.BinFactor >= 2) {
            binnedFrame = BinImage(*frame, res.BinFactor);
            b = &binnedFrame;
        }
        const int x0 = res.CropX, y0 = res.CropY;
        const int w = res.PupilMask.width(), h = res.PupilMask.height();
        TDoubleVector& si = samples[i];
        int p = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (!res.PupilMask[y][x]) continue;
                const double v = (*b)[y0 + y][x0 + x];
                si[p] = v;
                if (saturation > 0 && v >= 0.995 * saturation) saturated[p] = 1;
                ++p;
            }
    }
    int count = 0;
    for (char c : saturated) count += c;
    res.SaturatedFraction = static_cast<double>(count) / n;
    return true;
}

// The AIA on a subsample of the pupil cells, the estimated and entered steps, and how well
// the estimate matches the entered steps. Est receives the estimate, Iterations its rounds.
void EstimateAndCompareSteps(TIFPhaseResult& res, const std::vector<TDoubleVector>& samples,
                             const TDoubleVector& stepsDeg, const TDoubleVector& delta, bool allKnown,
                             TDoubleVector& est, int& iterations) {
    const int M = static_cast<int>(samples.size());
    const int n = static_cast<int>(samples[0].size());
    const int s = std::max(1, n / 40000);
    const int q = (n + s - 1) / s;
    std::vector<TDoubleVector> sub(M, TDoubleVector(q));
    for (int i = 0; i < M; ++i)
        for (int k = 0; k < q; ++k) sub[i][k] = samples[i][std::min(k * s, n - 1)];

    est = delta;
    iterations = 0;
    res.AiaConverged = EstimatePsiSteps(sub, est, iterations);
    // Unknown steps are determined from five frames on only. With three the per-pixel fit is
    // exact for any steps, so the starting guess "converges" at once; with four the estimate
    // settles on steps tens of degrees off. Either would pass a wrong phase as a good one.
    if (!allKnown && M < 5) res.AiaConverged = false;
    res.AiaIterations = iterations;
    res.StepsEstimated.assign(M, 0.0);
    res.StepsGiven.assign(M, kIFNaN);
    for (int i = 0; i < M; ++i) {
        res.StepsEstimated[i] = est[i] * 180.0 / kPi;
        if (i < static_cast<int>(stepsDeg.size())) res.StepsGiven[i] = stepsDeg[i];
    }

    res.StepScale = kIFNaN;
    res.StepRmsDeg = kIFNaN;
    if (res.AiaConverged && allKnown) {
        double sgg = 0.0, sge = 0.0;
        for (int i = 1; i < M; ++i) {
            const double g = delta[i] - delta[0], ei = est[i] - est[0];
            sgg += g * g;
            sge += ei * g;
        }
        if (sgg > 0) {
            res.StepScale = sge / sgg;
            double sr = 0.0;
            for (int i = 1; i < M; ++i) {
                const double d = (est[i] - est[0]) - res.StepScale * (delta[i] - delta[0]);
                sr += d * d;
            }
            res.StepRmsDeg = std::sqrt(sr / std::max(M - 1, 1)) * 180.0 / kPi;
        }
    }
}

// The steps the phase is computed with and the method's name; false (with the error) when
// unknown steps could not be estimated.
bool ChoosePsiSteps(TIFPhaseResult& res, const TDoubleVector& delta, const TDoubleVector& est, bool allKnown,
                    int iterations, TDoubleVector& used, bool& hariharan) {
    const int M = static_cast<int>(delta.size());
    hariharan = false;
    if (allKnown) {
        used = delta;
        if (M == 5) {
            hariharan = true;
            for (int i = 1; i <= 4; ++i)
                if (!(std::fabs((delta[i] - delta[0]) - i * kPi / 2.0) <= kPi / 180.0)) hariharan = false;
        }
    } else {
        if (!res.AiaConverged) {
            res.Error =
                "the unknown PSI steps could not be estimated (too few tilt fringes or frames not "
                "consistent) - "
                "enter the steps";
            return false;
        }
        used = est;
    }
    if (hariharan)
        res.MethodText = "Hariharan 5-frame (90 deg)";
    else if (allKnown)
        res.MethodText = "least squares, " + std::to_string(M) + " known steps";
    else
        res.MethodText = "AIA (unknown steps), " + std::to_string(M) + " frames, " +
                         std::to_string(iterations) + " iterations";
    return true;
}

// Wrapped phase and modulation of every pupil cell, and the mean modulation as the contrast.
void FitPhaseAndModulation(TIFPhaseResult& res, const std::vector<TDoubleVector>& samples,
                           const TStepTable& table, const T3x3Matrix& inv, bool hariharan) {
    const int M = static_cast<int>(samples.size());
    const int n = static_cast<int>(samples[0].size());
    const int w = res.PupilMask.width(), h = res.PupilMask.height();
    res.Phase.assign(w, h, 0.0);
    res.Modulation.assign(w, h, 0.0);
    double sumMod = 0.0;
    int p = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!res.PupilMask[y][x]) continue;
            double phi, bb, aa;
            if (hariharan) {
                const double i0 = samples[0][p], i1 = samples[1][p], i2 = samples[2][p], i3 = samples[3][p],
                             i4 = samples[4][p];
                const double num = 2.0 * (i1 - i3), den = 2.0 * i2 - i0 - i4;
                phi = std::atan2(num, den);
                bb = std::sqrt(num * num + den * den) / 4.0;
                aa = (i1 + i3) / 2.0;
            } else {
                double a0, a1, a2;
                FitWithTable(samples, p, table, inv, a0, a1, a2);
                phi = std::atan2(-a2, a1);
                bb = std::sqrt(a1 * a1 + a2 * a2);
                aa = a0;
            }
            double mod = aa <= 1e-12 ? 0.0 : std::clamp(bb / aa, 0.0, 2.0);
            bool blank = !std::isfinite(phi) || !std::isfinite(mod);
            for (int i = 0; i < M && !blank; ++i) blank = !std::isfinite(samples[i][p]);
            if (blank) {
                // A NaN or infinite frame value (a blank pixel of a float frame) has no
                // phase: the cell leaves the mask instead of carrying NaN into the
                // unwrapping, the contrast and the wavefront.
                phi = 0.0;
                mod = 0.0;
                res.Mask[y][x] = 0;
            }
            res.Phase[y][x] = phi;
            res.Modulation[y][x] = mod;
            sumMod += mod;
            ++p;
        }
    res.Contrast = sumMod / n;
}

// Intensity and phase noise from the residuals of the least-squares fit (four frames or more).
void EstimatePsiNoise(TIFPhaseResult& res, const std::vector<TDoubleVector>& samples, const TStepTable& table,
                      const T3x3Matrix& inv) {
    const int M = static_cast<int>(samples.size());
    const int n = static_cast<int>(samples[0].size());
    res.IntensityNoise = kIFNaN;
    res.PhaseNoise = kIFNaN;
    double sr2 = 0.0, sumB = 0.0, sumA = 0.0;
    int cells = 0;  // cells with finite values in every frame
    for (int p = 0; p < n; ++p) {
        double a0, a1, a2;
        FitWithTable(samples, p, table, inv, a0, a1, a2);
        double cell = 0.0;
        for (int i = 0; i < M; ++i) {
            const double rr = samples[i][p] - a0 - a1 * table.c[i] - a2 * table.s[i];
            cell += rr * rr;
        }
        if (!std::isfinite(cell)) continue;
        sr2 += cell;
        sumB += std::sqrt(a1 * a1 + a2 * a2);
        sumA += a0;
        ++cells;
    }
    if (cells > 0) {
        const double sd = std::sqrt(sr2 / ((M - 3.0) * cells));
        if (sumA > 0 && sumB > 0) {
            res.IntensityNoise = sd / (sumA / cells);
            res.PhaseNoise = std::sqrt(2.0 / M) * sd / (sumB / cells);
        }
    }
}

// Clears the parts of Mask (4-connected, as the unwrapping walks) that hold less than 1 % of the
// largest part: specks that the modulation mask cut off at the rim or around dust. Each would
// be unwrapped on its own at an unknown multiple of 2 pi, blow up the map's peak-to-valley and
// be graded as a pupil that falls apart, while a pupil that a spider or a shadow really splits
// keeps its large parts. Returns the number of cells cleared.
int DropMaskSpecks(TByteMask& mask) {
    const int w = mask.width(), h = mask.height();
    std::vector<int> label(static_cast<std::size_t>(w) * h, 0), sizes{0}, queue;
    for (int start = 0; start < w * h; ++start) {
        if (!mask.data()[start] || label[start]) continue;
        const int id = static_cast<int>(sizes.size());
        int count = 0;
        queue.assign(1, start);
        label[start] = id;
        while (!queue.empty()) {
            const int c = queue.back();
            queue.pop_back();
            ++count;
            const int x = c % w, y = c / w;
            const int next[4] = {x + 1 < w ? c + 1 : -1, x > 0 ? c - 1 : -1, y + 1 < h ? c + w : -1,
                                 y > 0 ? c - w : -1};
            for (int nb : next)
                if (nb >= 0 && mask.data()[nb] && !label[nb]) {
                    label[nb] = id;
                    queue.push_back(nb);
                }
        }
        sizes.push_back(count);
    }
    const int largest = *std::max_element(sizes.begin(), sizes.end());
    int cleared = 0;
    for (std::size_t c = 0; c < label.size(); ++c)
        if (label[c] && 100 * sizes[label[c]] < largest) {
            mask.data()[c] = 0;
            ++cleared;
        }
    return cleared;
}

void RunPsiPhase(TIFPhaseResult& res, int frameCount, const TPsiFrameSource& source, double saturation,
                 const TDoubleVector& stepsDeg, const TIFPupilInfo& pupil, const TIFOptics& optics,
                 const TIFAnalysisOptions& options) {
    if (!CheckPsiInputs(res, frameCount, pupil)) return;
    TDoubleVector delta;
    const bool allKnown = ReadEnteredSteps(stepsDeg, frameCount, delta);
    std::vector<TDoubleVector> samples;
    if (!GatherPupilSamples(res, frameCount, source, saturation, pupil, optics, options, samples)) return;
    TDoubleVector est;
    int iterations = 0;
    EstimateAndCompareSteps(res, samples, stepsDeg, delta, allKnown, est, iterations);
    TDoubleVector used;
    bool hariharan = false;
    if (!ChoosePsiSteps(res, delta, est, allKnown, iterations, used, hariharan)) return;
    T3x3Matrix inv{};
    const bool haveInv = InverseNormalMatrix(used, inv);
    if (!hariharan && !haveInv) {
        res.Error = "the PSI steps are not distinct";
        return;
    }
    const TStepTable table(used);
    FitPhaseAndModulation(res, samples, table, inv, hariharan);
    if (frameCount >= 4 && haveInv)
        EstimatePsiNoise(res, samples, table, inv);
    else
        res.IntensityNoise = res.PhaseNoise = kIFNaN;
    ApplyModulationMask(res, res.PupilMask, options.MinContrastRel);
    DropMaskSpecks(res.Mask);
    res.Fringes = kIFNaN;
    res.CarrierAngleDeg = kIFNaN;
    res.Valid = true;
}

}  // namespace

bool InverseNormalMatrix(const TDoubleVector& deltas, T3x3Matrix& inv) {
    T3x3Matrix mx{};
    for (double d : deltas) {
        const double v[3] = {1.0, std::cos(d), std::sin(d)};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) mx[r][c] += v[r] * v[c];
    }
    for (int j = 0; j < 3; ++j) {
        T3Vector e{};
        e[j] = 1.0;
        T3Vector x{};
        if (!Solve3x3(mx, e, 1e-12, x)) return false;
        for (int r = 0; r < 3; ++r) inv[r][j] = x[r];
    }
    return true;
}

void FitPixelSinusoid(const std::vector<TDoubleVector>& samples, int p, const TDoubleVector& deltas,
                      const T3x3Matrix& inv, double& a0, double& a1, double& a2) {
    double s0 = 0.0, sc = 0.0, ss = 0.0;
    const std::size_t m = std::min(samples.size(), deltas.size());
    for (std::size_t i = 0; i < m; ++i) {
        const double v = samples[i][p];
        s0 += v;
        sc += std::cos(deltas[i]) * v;
        ss += std::sin(deltas[i]) * v;
    }
    a0 = inv[0][0] * s0 + inv[0][1] * sc + inv[0][2] * ss;
    a1 = inv[1][0] * s0 + inv[1][1] * sc + inv[1][2] * ss;
    a2 = inv[2][0] * s0 + inv[2][1] * sc + inv[2][2] * ss;
}

bool EstimatePsiSteps(const std::vector<TDoubleVector>& samples, TDoubleVector& deltas, int& iterations) {
    iterations = 0;
    const int M = static_cast<int>(samples.size());
    if (M < 3 || static_cast<int>(deltas.size()) != M) return false;
    std::size_t P = samples[0].size();
    for (const TDoubleVector& v : samples) P = std::min(P, v.size());
    if (P < 50) return false;

    std::vector<double> A(P), B(P), cp(P), sp(P);
    TDoubleVector fresh(M);
    const double detLimit = static_cast<double>(P) * static_cast<double>(P) * 1e-6;
    double change = 0.0;
    for (int k = 1; k <= 60; ++k) {
        iterations = k;
        T3x3Matrix inv;
        if (!InverseNormalMatrix(deltas, inv)) return false;
        const TStepTable table(deltas);
        for (std::size_t p = 0; p < P; ++p) {
            double a0, a1, a2;
            FitWithTable(samples, p, table, inv, a0, a1, a2);
            double bp = std::sqrt(a1 * a1 + a2 * a2);
            // A sample with a NaN or infinite frame value takes no part in the step fits.
            if (!std::isfinite(bp) || !std::isfinite(a0)) bp = 0.0;
            A[p] = a0;
            B[p] = bp;
            if (bp <= 1e-12) {
                cp[p] = 1.0;
                sp[p] = 0.0;
            } else {
                cp[p] = a1 / bp;
                sp[p] = -a2 / bp;
            }
        }
        for (int i = 0; i < M; ++i) {
            double suu = 0.0, svv = 0.0, suv = 0.0, suy = 0.0, svy = 0.0;
            const TDoubleVector& si = samples[i];
            for (std::size_t p = 0; p < P; ++p) {
                if (!(B[p] > 1e-12)) continue;
                const double y = (si[p] - A[p]) / B[p], u = cp[p], v = -sp[p];
                suu += u * u;
                svv += v * v;
                suv += u * v;
                suy += u * y;
                svy += v * y;
            }
            const double det = suu * svv - suv * suv;
            // Also false for a NaN determinant (non-finite samples).
            if (!(det >= detLimit)) return false;
            const double c = (suy * svv - svy * suv) / det, s = (svy * suu - suy * suv) / det;
            fresh[i] = std::atan2(s, c);
        }
        change = 0.0;
        TDoubleVector t(M);
        for (int i = 0; i < M; ++i) {
            const double prev = deltas[i] - deltas[0];
            t[i] = OntoBranch(fresh[i] - fresh[0], prev);
            change = std::max(change, std::fabs(t[i] - prev));
        }
        deltas = t;
        if (change < 1e-6) return true;
    }
    return change < 0.001;
}

void ComputePsiPhase(TIFPhaseResult& res, int frameCount, const TPsiFrameSource& source, double saturation,
                     const TDoubleVector& stepsDeg, const TIFPupilInfo& pupil, const TIFOptics& optics,
                     const TIFAnalysisOptions& options) {
    res = TIFPhaseResult{};
    res.IsPsi = true;
    res.PsiFrames = frameCount;
    try {
        RunPsiPhase(res, frameCount, source, saturation, stepsDeg, pupil, optics, options);
    } catch (const std::bad_alloc&) {
        // A series too large for memory is this series' failure only.
        res.Valid = false;
        res.Error = "not enough memory for the PSI phase";
    }
}

void ComputePsiPhase(TIFPhaseResult& res, const std::vector<const TDoubleImage*>& frames, double saturation,
                     const TDoubleVector& stepsDeg, const TIFPupilInfo& pupil, const TIFOptics& optics,
                     const TIFAnalysisOptions& options) {
    const int M = static_cast<int>(frames.size());
    // The sizes are checked before anything else, as for a series handed over whole.
    bool sameSize = M >= 3 && frames[0];
    for (int i = 0; i < M && sameSize; ++i)
        sameSize = frames[i] && frames[i]->width() == frames[0]->width() &&
                   frames[i]->height() == frames[0]->height();
    if (M >= 3 && !sameSize && pupil.Valid && std::isfinite(pupil.R) && pupil.R >= 10) {
        res = TIFPhaseResult{};
        res.IsPsi = true;
        res.PsiFrames = M;
        res.Error = "the PSI frames differ in size";
        return;
    }
    ComputePsiPhase(
        res, M, [&frames](int k, TDoubleImage&) { return frames[k]; }, saturation, stepsDeg, pupil, optics,
        options);
}

void ComputePsiPhase(TIFPhaseResult& res, const std::vector<TDoubleImage>& frames, double saturation,
                     const TDoubleVector& stepsDeg, const TIFPupilInfo& pupil, const TIFOptics& optics,
                     const TIFAnalysisOptions& options) {
    std::vector<const TDoubleImage*> ptrs;
    ptrs.reserve(frames.size());
    for (const TDoubleImage& f : frames) ptrs.push_back(&f);
    ComputePsiPhase(res, ptrs, saturation, stepsDeg, pupil, optics, options);
}

}  // namespace vexo
