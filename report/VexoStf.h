// Automatic display stretch of camera images (a screen transfer function): a 65536-bin
// histogram of the sampled values, median and MAD, a shadows clip below the median and a
// midtones balance that puts the median at a target level, switched to a linear stretch when
// bright fringes would otherwise be shown white.
#pragma once

#include <cstdint>
#include <vector>

namespace vexo {

// All three on the normalised scale 0..1 of the sampled value range [lo, hi].
struct TStretchParams {
    double Shadows = 0.0;
    double Highlights = 1.0;
    double Midtones = 0.5;
};

using TStfHistogram = std::vector<std::int64_t>;

inline constexpr int kStfLastBin = 65535;

// 0 for x <= 0, 1 for x >= 1, x when m = 0.5, else (m - 1) x / ((2m - 1) x - m).
double MidtonesTransfer(double m, double x);

// Stretch of Values (sorted or not; NaN and infinities skipped) on the range [Lo, Hi]
// (Hi = Lo + 1 when not above Lo). The camera drawing uses TargetMidtone 0.25, ShadowsClip -2.8.
TStretchParams ComputeAutoStretch(const std::vector<double>& Values, double Lo, double Hi,
                                  double TargetMidtone, double ShadowsClip);

// The stretch from a histogram of bins 0..LastBin holding N values, Scale the bin of the top of
// the range, MedianBin the median.
TStretchParams StretchFromHistogram(const TStfHistogram& Hist, int LastBin, std::int64_t N, double Scale,
                                    int MedianBin, double TargetMidtone, double ShadowsClip);

// Replaces P by a linear stretch to 1.05 times the 99.95 % point when the values above five
// sigma of the background would largely be shown at level 0.98 or above.
void BrightFringeStretch(TStretchParams& P, const TStfHistogram& Hist, int LastBin, std::int64_t N,
                         double Scale, int MedianBin, int Mad);

// The first bin at which the running count exceeds round(Fraction * N) (LastBin when none does).
int HistogramQuantileBin(const TStfHistogram& Hist, int LastBin, std::int64_t N, double Fraction);

}  // namespace vexo
