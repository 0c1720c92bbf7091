// Raster files (PNG, TIFF, JPEG, BMP) checked against what they can hold before anything is
// decoded, and TIFF read with libtiff directly.
//
// A raster header may claim far more than the file holds (a huge size, a chunk longer than the
// file, an image cut short). The checks here read the header and the file's structure first
// and refuse such a file with a message, so no decoder allocates what a header merely claims
// and a truncated image is never returned as filler.
#pragma once

#include <cstdint>
#include <string>

#include "VexoImageLoad.h"

namespace vexo {

// Beyond this many pixels no camera image of ours is plausible.
inline constexpr long long kMaxRasterPixels = 120LL * 1000 * 1000;

// Size and structure of a PNG, JPEG or BMP file (format "png", "jpeg" or "bmp") against the
// file: true when a decoder may be given the file; false with the reason in error.
bool CheckRasterStructure(const std::string& fileName, const std::string& format, std::string& error);

enum class TTiffRead {
    tfrDone,    // the image is read
    tfrFailed,  // refused or damaged; the reason is in error
    tfrOther,   // a sound file of a layout read through the class library's decoder
};

// Reads a TIFF file with libtiff: 8- and 16-bit grey and RGB (with or without alpha, strips or
// tiles, contiguous or planar) are decoded here, 16-bit grey on a path of its own. The header is
// checked first (samples per pixel, bits per sample, size, data within the file and no more
// expansion than a codec can give), and libtiff's own allocations are limited by the file's
// size. The samples follow the raster rules of LoadStandardImage (an 8-bit sample v as
// 257 v / 257 in single precision, 16-bit when any sample is no multiple of 257, colour when
// any pixel's channels differ).
TTiffRead ReadTiffImage(const std::string& fileName, TVexoRawImage& img, std::string& error);

}  // namespace vexo
