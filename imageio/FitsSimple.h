// FITS primary images: 80-character header cards in 2880-byte blocks, big-endian samples.
// The grey reader takes the first plane with a lenient header scan; the colour reader scans
// strictly and delivers red, green and blue from a cube, an interleaved cube or a Bayer mosaic.
// Samples are returned after BSCALE/BZERO, row 0 at the top. Failures raise EVexoError.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "ImageTypes.h"
#include "VexoTypes.h"

namespace vexo {

struct TFitsHeader {
    std::int32_t BITPIX = 0;
    std::int32_t NAXIS = 0;
    std::int32_t NAXIS1 = 0;
    std::int32_t NAXIS2 = 0;
    double BSCALE = 1.0;
    double BZERO = 0.0;
    std::string OBJECT;
    std::string DATE_OBS;
    std::string FILTER;
    std::int32_t NAXIS3 = 0;    // lenient scan only; 0 when absent
    std::string BAYERPAT;       // trimmed, upper case; lenient scan only
    std::int32_t XBINNING = 0;  // lenient scan only
    std::int32_t YBINNING = 0;
    double XPIXSZ = 0.0;  // lenient scan only
    double YPIXSZ = 0.0;
    std::string ROWORDER;  // trimmed, upper case
    double EXPTIME = 0.0;  // seconds, from EXPTIME, else EXPOSURE
    bool HasBlank = false;
    std::int64_t BLANK = 0;
};

// Layout values of the colour reader.
enum : std::int32_t {
    fclAutomatic = 0,
    fclSinglePlane = 1,
    fclPlanarRGB = 2,
    fclInterleavedRGB = 3,
    fclBayer = 4,
};

struct TFitsColorInfo {
    std::int32_t Layout = 0;
    std::int32_t NAXIS1 = 0;
    std::int32_t NAXIS2 = 0;
    std::int32_t NAXIS3 = 0;
    std::string BAYERPAT;  // trimmed, upper case
    std::string CTYPE3;
    std::string ROWORDER;
    std::int32_t XBAYROFF = 0;  // only the lowest bit counts
    std::int32_t YBAYROFF = 0;
};

struct TFitsColorOptions {
    std::int32_t Layout = 0;   // 0 = from the header
    std::string BayerPattern;  // empty = the file's
    std::int32_t XBayerOffset = 0;
    std::int32_t YBayerOffset = 0;
};

struct TFitsRGBImage {
    TDoubleImage R, G, B;
};

// True for the extensions .fit, .fits and .fts (any letter case).
bool IsFitsFile(const std::string& fileName);

// Lenient header scan; leaves the stream at the first data byte. True when the header
// describes an image (NAXIS1, NAXIS2 > 0 and a supported BITPIX).
bool ReadFitsHeader(std::istream& stream, TFitsHeader& header);

// First image plane. True, or raises EVexoError with the reason.
bool ReadFitsGray(const std::string& fileName, TDoubleImage& image, TFitsHeader& header);

// Strict header scan; raises EVexoError on every defect. Leaves the stream at the data.
void ReadFitsColorHeader(std::istream& stream, TFitsHeader& header, TFitsColorInfo& info);

// Colour planes with the layout taken from the header. True, or raises EVexoError.
bool ReadFitsColor(const std::string& fileName, TFitsRGBImage& rgb, TFitsHeader& header,
                   TFitsColorInfo& info);
// Same with a forced layout, pattern or Bayer offsets.
bool ReadFitsColor(const std::string& fileName, const TFitsColorOptions& options, TFitsRGBImage& rgb,
                   TFitsHeader& header, TFitsColorInfo& info);

}  // namespace vexo
