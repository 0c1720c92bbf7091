// Image files into double-precision planes of raw counts, and the operations on one plane
// that every caller shares: channel choice, hot-pixel removal, dark subtraction, binning,
// percentiles and the range quicksort.
#pragma once

#include <string>
#include <string_view>

#include "FitsSimple.h"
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

// ---- loading -------------------------------------------------------------------------

// Recognises the format (XISF by content, camera raw and FITS by extension, else PNG, TIFF,
// JPEG or BMP) and reads the file; mosaics are demosaiced. False with Error on failure (Img
// must then not be used). Failures of the FITS reader and file-system errors while a raw
// file is opened are raised (EVexoError) as they come from those readers.
bool LoadRawImage(const std::string& fileName, TVexoRawImage& img, std::string& error);
// The raster reader; Ext is the lower-case extension with its dot.
bool LoadStandardImage(const std::string& fileName, const std::string& ext, TVexoRawImage& img,
                       std::string& error);
bool LoadFitsImage(const std::string& fileName, TVexoRawImage& img, std::string& error);
bool LoadXisfImage(const std::string& fileName, TVexoRawImage& img, std::string& error);
bool LoadCameraRawImage(const std::string& fileName, TVexoRawImage& img, std::string& error);

// Full-scale value of a FITS image from BITPIX, BSCALE and BZERO; 0 for floating point.
double FitsFullScale(const TFitsHeader& header);
// The keywords of a FITS or XISF header as "KEY=value" lines (cleared first); false when
// the file is neither or its header cannot be read.
bool ReadHeaderKeys(const std::string& fileName, TStringArray& lines);
// Exposure time in seconds from the raw file or the EXPTIME / EXPOSURE keyword; 0 = unknown.
double GetExposureTime(const std::string& fileName);

// The upper-cased pattern when it is a Bayer pattern, else "" (no mosaic).
std::string ChooseBayerPattern(std::string_view filePattern);
// Demosaiced planes when the pattern is valid and the mosaic large enough, else the mosaic
// as a monochrome image. MaxValue is left to the caller.
void ApplyBayerPattern(const TDoubleImage& mosaic, const std::string& pattern, TVexoRawImage& img);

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
// The same, taking the chosen plane out of Img instead of copying it (Img is used up).
bool SelectChannel(TVexoRawImage&& img, int channel, TDoubleImage& plane, int& used);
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
