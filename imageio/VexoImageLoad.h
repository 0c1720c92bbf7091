// Image files into double-precision planes of raw counts, and the operations on one plane
// that every caller shares: channel choice, hot-pixel removal, dark subtraction, binning,
// percentiles and the range quicksort.
#pragma once

#include <string>

#include "ImageTypes.h"
#include "VexoTypes.h"

namespace vexo {

// A loaded image: R alone (monochrome) or R, G, B (colour), samples as the file's counts.
struct TVexoRawImage {
    TDoubleImage R;
    TDoubleImage G;  // empty for a monochrome image
    TDoubleImage B;  // empty for a monochrome image
    bool IsColour = false;
    double MaxValue = 0.0;  // full-scale sample value; 0 = unknown
};

// ---- sorting --------------------------------------------------------------------------

// Sorts values[lo..hi] ascending in place (the system's quicksort).
void QuickSortRange(double* values, int lo, int hi);
inline void QuickSortRange(TDoubleVector& values, int lo, int hi) { QuickSortRange(values.data(), lo, hi); }
// Sorts the whole vector ascending.
void SortDoubles(TDoubleVector& values);

// ---- channel, hot pixels, dark, binning -----------------------------------------------

// The plane to evaluate for a channel choice (0 auto, 1 luminance, 2 red, 3 green, 4 blue);
// Used = the channel actually taken (never 0 on success).
// False with an empty plane when the image has no pixels.
bool SelectChannel(const TVexoRawImage& img, int channel, TDoubleImage& plane, int& used);
// "auto", "luminance", "red", "green", "blue"; "?" for other values.
std::string ChannelName(int channel);
// Percentile (0..100) of about 200000 samples on a regular grid, NaN and infinities left
// out; 0 for an empty image or when no finite sample remains.
double ImagePercentile(const TDoubleImage& img, double percent);
// Replaces isolated hot pixels (K times the robust pixel noise above every neighbour) by
// the median of their 8 neighbours; returns how many were replaced.
int RemoveHotPixels(TDoubleImage& img, double k);
// Subtracts a dark frame keeping its median level; saturated pixels (>= 0.995 MaxValue)
// stay. False with Error when the sizes differ or the image is empty.
bool SubtractDark(TDoubleImage& img, const TDoubleImage& dark, double maxValue, std::string& error);
// The smallest factor that brings the larger side to at most Limit; 1 when Limit < 16.
int BinFactor(int width, int height, int limit);
// Block means of Factor x Factor cells; incomplete blocks at the right and bottom dropped.
TDoubleImage BinImage(const TDoubleImage& img, int factor);

}  // namespace vexo
