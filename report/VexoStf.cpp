/*
 * Derives shadows, midtones and highlights for displaying an image from a histogram of its values.
 * Values are binned and their median found, then the spread around the median sets the shadows and
 * the median's position sets the midtones. A last step may replace this curve by a linear one when
 * much of the bright part would come out nearly white. Apart from that step, which edits its
 * parameter object in place, results are returned and no state is kept.
 */
#include "VexoStf.h"

#include <algorithm>
#include <cmath>

#include "VexoTypes.h"

namespace vexo {

// The negated test also sends NaN to 0. With m = 0.25, x = 0.25 gives 0.5 and x = 0.5 gives 0.75.
double MidtonesTransfer(double m, double x) {
    if (!(x > 0.0)) return 0.0;
    if (x >= 1.0) return 1.0;
    if (m == 0.5) return x;
    return (m - 1.0) * x / ((2.0 * m - 1.0) * x - m);
}

int HistogramQuantileBin(const TStfHistogram& Hist, int LastBin, std::int64_t N, double Fraction) {
    const std::int64_t limit = RoundToInt64(Fraction * static_cast<double>(N));
    const int last = std::min<int>(LastBin, static_cast<int>(Hist.size()) - 1);
    std::int64_t run = 0;
    for (int b = 0; b <= last; ++b) {
        // The comparison is strict: with N = 10000 and Fraction 0.9995 the limit is 9995, so the
        // bin holding the 9996th value is returned.
        run += Hist[b];
        if (run > limit) return b;
    }
    return LastBin;
}

void BrightFringeStretch(TStretchParams& P, const TStfHistogram& Hist, int LastBin, std::int64_t N,
                         double Scale, int MedianBin, int Mad) {
    // The curve with 1 - m is the inverse of the curve with m, so e is the input shown at level
    // 0.98. For midtones 0.25 it is about 0.942.
    const double e = MidtonesTransfer(1.0 - P.Midtones, 0.98);
    const double wbf = std::ceil(Scale * (P.Shadows + e * (P.Highlights - P.Shadows)));
    // 7.413 is 5 x 1.4826, the factor that turns a MAD into the sigma of a normal distribution.
    const double sbf = std::ceil(MedianBin + 7.413 * Mad);
    if (!(sbf < wbf)) return;
    const int last = std::min<int>(LastBin, static_cast<int>(Hist.size()) - 1);
    // Both bins may lie beyond the histogram; clamping keeps the counts right (nothing above).
    const int sb = static_cast<int>(std::clamp(sbf, 0.0, static_cast<double>(last) + 1.0));
    const int wb = static_cast<int>(std::clamp(wbf, 0.0, static_cast<double>(last) + 1.0));
    std::int64_t L = 0;
    std::int64_t Wt = 0;
    for (int b = sb; b <= last; ++b) L += Hist[b];
    for (int b = wb; b <= last; ++b) Wt += Hist[b];
    if (Wt >= 100 && static_cast<double>(Wt) > 0.4 * static_cast<double>(L)) {
        const double q = HistogramQuantileBin(Hist, LastBin, N, 0.9995) / Scale;
        // With shadows 0.1 and q = 0.3 the highlights become 0.31. The lower bound keeps them at
        // least 0.01 above the shadows unless the cap of 1 applies.
        const double h = std::min(1.0, std::max(P.Shadows + 0.01, P.Shadows + 1.05 * (q - P.Shadows)));
        P.Highlights = static_cast<float>(h);
        P.Midtones = 0.5;
    }
}

TStretchParams StretchFromHistogram(const TStfHistogram& Hist, int LastBin, std::int64_t N, double Scale,
                                    int MedianBin, double TargetMidtone, double ShadowsClip) {
    TStretchParams P;
    const int last = std::min<int>(LastBin, static_cast<int>(Hist.size()) - 1);
    if (N <= 0 || last < 0) return P;
    const int med = std::clamp(MedianBin, 0, last);

    // MAD in bins: the narrowest window about the median holding more than half the values.
    const std::int64_t half = N / 2;
    int i = med;
    int j = med;
    std::int64_t inside = Hist[med];
    // The window widens by one bin on each side and stops at the histogram's ends, so the loop
    // finishes even if the counts never pass half of N.
    while (inside <= half && (i > 0 || j < last)) {
        if (i > 0) inside += Hist[--i];
        if (j < last) inside += Hist[++j];
    }
    // At least one bin, so that a flat image with a negative ShadowsClip still gets shadows below
    // a median above bin 0.
    const int mad = std::max(1, std::max(j - med, med - i));

    P.Shadows = std::clamp(med / Scale + ShadowsClip * 1.4826 * mad / Scale, 0.0, 1.0);
    P.Highlights = 1.0;
    // Position of the median between shadows and 1. Swapping the roles of m and x below yields the
    // midtones that send it to the target: m0 = 0.2 with target 0.25 gives about 0.4286, and that
    // curve maps 0.2 to 0.25.
    const double m0 = P.Shadows < 1.0 ? (med / Scale - P.Shadows) / (1.0 - P.Shadows) : 1.0;
    double mid;
    if (m0 <= 0.0)
        mid = 0.0;
    else if (m0 >= 1.0)
        mid = 1.0;
    else
        mid = MidtonesTransfer(TargetMidtone, m0);
    P.Midtones = std::clamp(mid, 0.0001, 0.9999);

    // Must come last, because it reads the finished curve to find which bins would appear nearly
    // white.
    BrightFringeStretch(P, Hist, LastBin, N, Scale, med, mad);
    return P;
}

TStretchParams ComputeAutoStretch(const std::vector<double>& Values, double Lo, double Hi,
                                  double TargetMidtone, double ShadowsClip) {
    if (!(Hi > Lo)) Hi = Lo + 1.0;
    TStfHistogram hist(kStfLastBin + 1, 0);
    std::int64_t n = 0;
    const double range = Hi - Lo;
    for (double v : Values) {
        if (!std::isfinite(v)) continue;
        const double pos = kStfLastBin * (v - Lo) / range;
        // Clamp in doubles first: a value far outside the range must not overflow the bin index.
        const int bin = RoundToInt(std::clamp(pos, 0.0, static_cast<double>(kStfLastBin)));
        ++hist[bin];
        ++n;
    }
    int median = 0;
    if (n > 0) {
        std::int64_t run = 0;
        for (int b = 0; b <= kStfLastBin; ++b) {
            run += hist[b];
            // For an even count this picks the upper of the two middle values: with n = 4, the
            // third.
            if (run > n / 2) {
                median = b;
                break;
            }
        }
    }
    return StretchFromHistogram(hist, kStfLastBin, n, kStfLastBin, median, TargetMidtone, ShadowsClip);
}

}  // namespace vexo
