// The plain-text protocol of an evaluation with its tab tables, the short result texts of the
// result page and the protocol header, the Zernike CSV table, and the .wft export and import
// that connect a result or an interferogram item with DFTFringe files.
//
// Every protocol and CSV line ends with CR LF; numbers are invariant ('.' separator, no
// grouping) and a missing value (NaN, infinity) is printed as "-".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "IFModel.h"
#include "VexoWft.h"

namespace vexo {

// ---- short texts -------------------------------------------------------------------------

// "-" for NaN or infinity, else the value with Decimals decimals.
std::string FloatOrDash(double x, int decimals);
// "lambda/" + wavelength/value (1 decimal); "lambda/inf" for values <= 1e-9; "-" without data.
std::string LambdaFractionText(double value, double wavelengthNm);
// Strehl, RMS and PV of the Zernike part, three lines joined by CR LF (none at the end).
std::string ResultSummaryText(const TIFResult& result, const TIFOptics& optics);
// "Reliability LOW|LIMITED: reasons; ..." for a valid result of level 0 or 1, else "".
std::string ReliabilityLine(const TIFResult& result);
// RMS of the coefficients from term 1 on whose removed flag is not set (terms beyond the flags
// count as kept).
double RmsOfKeptTerms(const TDoubleVector& coefs, const TBoolArray& removedFlags);
// The test arrangement in words.
std::string TestTypeText(const TIFOptics& optics);

// ---- the protocol ------------------------------------------------------------------------

// Local time of the protocol's date line.
struct TProtocolTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0;
};
using TProtocolClock = std::function<TProtocolTime()>;
// Replaces the clock the date line reads (tests fix it); an empty function restores the
// system's local time.
void SetProtocolClock(TProtocolClock clock);

// The whole protocol. PhaseResults and Wavefronts are indexed like Measurement.Images and may be
// shorter (missing entries print dashes).
std::string BuildProtocolText(const TIFMeasurement& measurement,
                              const std::vector<TIFPhaseResult>& phaseResults,
                              const std::vector<TIFWavefront>& wavefronts, const TIFResult& result,
                              const TOpticsResult& opticsResult, const std::string& programVersion);

// ---- CSV and .wft ------------------------------------------------------------------------

// The shown coefficients as a semicolon table (Fringe or ANSI order), replacing FileName.
// Raises EVexoError "No result to export." for an invalid result, or a file error.
void ExportZernikeCsv(const std::string& fileName, const TIFResult& result, const TIFOptics& optics,
                      bool fringe);
// The result's map without the removed terms as a .wft file, with the central hole estimated
// from the mask. Raises "No result to export." or the writer's error.
void ExportWftFile(const std::string& fileName, const TIFResult& result, const TIFOptics& optics);
// WriteWftFile with the set's wavelength, diameter, radius of curvature (2 x focal length
// unless at the centre of curvature) and no-null marker (absent only for a centre-of-curvature
// test without the artificial null).
void WriteWftForSet(const std::string& fileName, const TDoubleImage& map, const TByteMask& mask,
                    const TIFOptics& optics, double obstructionRatio, double obsOffsetX, double obsOffsetY);
// The open-images dialog's filter text.
std::string ImageOpenFilter(const std::string& baseFilter);

}  // namespace vexo
