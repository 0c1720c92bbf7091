// DFTFringe ".wft" wavefront files: a grid of values in waves, one per line, followed by a
// trailer (outline and obstruction ellipses, DIAM, ROC, Lambda, an optional no-null marker).
//
// Row order follows DFTFringe itself: the first stored value row is the TOP of the map as it is
// shown (map row 0), columns left to right. The ellipses of the trailer count y from the LAST
// stored row upward (y = 0 is the bottom of the map), so y grows upward like the pupil grid.
//
// The reader resamples the file onto a square N x N pupil grid in nanometres and can fit Zernike
// terms to it. It reports bad content through an error text and never raises for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "IFModel.h"
#include "ImageTypes.h"

namespace vexo {

struct TVexoWftData {
    std::int32_t N = 0;           // side of the square output grid
    TDoubleImage Map;             // N x N, nm; 0 outside the mask
    TByteMask Mask;               // N x N, 1 where Map holds a sampled value
    TDoubleVector Coefficients;   // ANSI, unit RMS, nm; empty without a fit
    std::int32_t TermCount = 0;   // fitted terms; 0 without a fit
    double LambdaNm = 0;          // as the file gives it; 0 without a usable "Lambda" line
    double DiamMm = 0;            // 0 when absent
    double RocMm = 0;             // 0 when absent
    double ObstructionRatio = 0;  // obstruction radius / outline radius, 0 when none
    double ObsOffsetX = 0;        // obstruction centre, units of the outline half-width, x right
    double ObsOffsetY = 0;        // units of the outline half-height, y up
    std::int32_t FileWidth = 0;
    std::int32_t FileHeight = 0;
    bool DoNotUseNull = false;
};

// Writes Map (nm) with Mask as a .wft file, replacing an existing one. Lambda not above 0 means
// 632.8 nm. The obstruction offsets are in units of the half-width / half-height, y up.
// Raises EVexoError ("No wavefront to export.", "The mask does not match the wavefront map.",
// or a file error); a failed write leaves the previous file as it was.
void WriteWftFile(const std::string& fileName, const TDoubleImage& map, const TByteMask& mask, double lambda,
                  double diam, double roc, double obstructionRatio, double obsOffsetX, double obsOffsetY,
                  bool doNotUseNull);

// Reads a .wft file. Error is empty on success; data is meaningful only then. GridSize < 1 picks
// the grid size from the outline; ZernikeOrder < 1 skips the Zernike fit. Bad content gives an
// error text; only a file that exists but cannot be read raises.
void ReadWftFile(std::string& error, const std::string& fileName, int gridSize, int zernikeOrder,
                 TVexoWftData& data);

// Least-squares fit of the first TermCount Zernike terms to at most about 60000 valid cells of a
// square map. False (and empty coefficients) when the fit cannot be solved.
bool FitZernikeToMapSamples(const TDoubleImage& map, const TByteMask& mask, int termCount,
                            TDoubleVector& coefficients);

// XORs every byte with bits 16..23 of a 32-bit linear congruential generator that is advanced
// once before each byte. The suite's scrambled variant uses this with its own built-in key; the
// operation is its own inverse.
std::string DescrambleWftText(std::string_view data, std::uint32_t seed, std::uint32_t multiplier,
                              std::uint32_t increment);

// First line of the suite's scrambled variant.
inline constexpr std::string_view kWftScrambledHeader = "VexoAnalyser internal wavefront 1";

// ---- import as an interferogram item ---------------------------------------------------
// The import lives beside the reader so the engine can load .wft items without depending on
// the report library.

// A .wft file read as an interferogram item.
struct TIFWftData {
    TIFWavefront Wavefront;  // valid only when the file was read without error
    double LambdaNm = 0;
    double DiamMm = 0;
    double RocMm = 0;
    double ObstructionRatio = 0;
    double ObsOffsetX = 0;
    double ObsOffsetY = 0;
    int FileWidth = 0;
    int FileHeight = 0;
};

// Reads a .wft file with a Zernike fit of at least order 2. Never raises: Error holds the
// reader's message and Data an invalid wavefront then.
void ImportWftFile(std::string& error, const std::string& fileName, int gridSize, int zernikeOrder,
                   TIFWftData& data);

}  // namespace vexo
