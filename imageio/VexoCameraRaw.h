// Camera raw files through LibRaw, which is loaded at run time (never linked). A plain 2 x 2
// Bayer sensor is delivered as its undemosaiced mosaic with the pattern; any other sensor is
// developed by LibRaw into linear 16-bit planes without white balance, gamma or brightening.
#pragma once

#include <string>

#include "ImageTypes.h"
#include "VexoTypes.h"

namespace vexo {

struct TVexoCameraRaw {
    bool IsBayer = false;  // true: Mosaic and Pattern; false: R, G, B
    TDoubleImage Mosaic;
    TDoubleImage R, G, B;
    std::string Pattern;    // RGGB, BGGR, GRBG or GBRG
    double MaxValue = 0.0;  // LibRaw's colour maximum for a mosaic, 65535 for developed planes
};

// The lower-cased extension is one of the known raw extensions.
bool IsCameraRawFile(const std::string& fileName);

// Loads and binds LibRaw at the first call; later calls return the remembered outcome.
bool LoadLibRaw();

bool ReadCameraRaw(const std::string& fileName, TVexoCameraRaw& raw, std::string& error);

// Shutter time in seconds without unpacking the pixels; NaN when unknown, not a raw file,
// or the file cannot be opened.
double ReadCameraRawExposure(const std::string& fileName);

// Tries to load and bind LibRaw from the given candidates into a throwaway binding, leaving
// the process-wide one alone; error gets the text LoadLibRaw would remember. For checking a
// library file (and for tests).
bool CheckLibRawCandidates(const TStringArray& candidates, std::string& error);

}  // namespace vexo
