// Bayer mosaics: the four 2 x 2 patterns and bilinear demosaicing into red, green and blue.
// A pattern names the filters of the cell at the origin in the order (0,0), (0,1), (1,0),
// (1,1); R is red, B blue, any other letter green.
#pragma once

#include <string>
#include <string_view>

#include "ImageTypes.h"

namespace vexo {

// The upper-cased text is RGGB, BGGR, GRBG or GBRG.
bool IsBayerPattern(std::string_view text);

// Bilinear: every colour of a pixel is its own value or the mean of that colour in the
// 3 x 3 block around it (clipped at the border). False with empty planes for an invalid
// pattern or a mosaic smaller than 2 x 2.
bool DebayerImage(const TDoubleImage& mosaic, std::string_view pattern, TDoubleImage& r, TDoubleImage& g,
                  TDoubleImage& b);

}  // namespace vexo
